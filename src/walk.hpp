// The walk along one sampled ordering, the coalition traits it is written over, and the
// accumulator policies every sampling estimator adds into.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "cache.hpp"
#include "coalition.hpp"
#include "error.hpp"

namespace velmora {

// ---- The walk ---------------------------------------------------------------------------

// Walks one ordering: the value of the empty coalition, then of every prefix, handing each
// node's marginal contribution to `add(node, delta)`. `value(coalition)` returns a Result;
// the first failure ends the walk.
template <typename CoalitionT, typename Value, typename Add>
Status walk_ordering(std::span<const NodeId> order, CoalitionT& coalition, Value&& value,
                     Add&& add) {
  coalition.clear();
  VELMORA_ASSIGN_OR_RETURN(double prev, value(coalition));
  for (NodeId v : order) {
    coalition.insert(v);
    VELMORA_ASSIGN_OR_RETURN(const double after, value(coalition));
    add(v, after - prev);
    prev = after;
  }
  return {};
}

// ---- Coalition traits -------------------------------------------------------------------

// How an estimator holds, evaluates and batches coalitions. Estimators are written once over
// a traits type; the mask path and the word-array path (LargeCoalition with a bounded cache)
// are its instances.
//   Running         the coalition a walk grows: clear(), insert(NodeId); make_running(n)
//   Cache           one per run, chunk or pool piece: make_cache(n)
//   Value           cached single evaluation: Value(cache, f, n), then value(running)
//   BatchValues     what the walks of a batch read, one per run: BatchValues(n, batch).
//                   The batch prefetch fills it: start_batch(requests), request(running) for
//                   each of those coalitions, in the order the walks will read them, settle()
//                   -> the count m of those to evaluate, put in ascending order;
//                   append_nodes(i, ids) and resolve(i, value) for i < m. Then the walks'
//                   value(running) answers every requested coalition, in request order.
//   kMaxBatchCall   most coalitions in one call of a batch value function
template <typename T>
concept CoalitionTraits = requires(typename T::Running& running, const typename T::Running& walked,
                                   typename T::Cache& cache, typename T::BatchValues& values,
                                   const ValueFunction& f, std::size_t n, std::size_t i,
                                   Coalition& out, NodeId v) {
  running.clear();
  running.insert(v);
  { T::make_running(n) } -> std::same_as<typename T::Running>;
  { T::make_cache(n) } -> std::same_as<typename T::Cache>;
  { T::kMaxBatchCall } -> std::convertible_to<std::size_t>;
  requires std::constructible_from<typename T::Value, typename T::Cache&, const ValueFunction&,
                                   std::size_t>;
  requires std::constructible_from<typename T::BatchValues, std::size_t, std::size_t>;
  values.start_batch(i);
  values.request(walked);
  { values.settle() } -> std::same_as<std::size_t>;
  values.append_nodes(i, out);
  values.resolve(i, 0.0);
  { values(walked) } -> std::same_as<Result<double>>;
};

// Most coalitions a run's mask cache is reserved for up front (about 1.2 MB).
inline constexpr std::size_t kReservedCoalitions = std::size_t{1} << 16;

// Cached evaluation of a mask coalition: one probe finds the value or the slot a miss fills,
// and the node list of a miss is built on the stack.
class MaskValue {
 public:
  MaskValue(ValueCache& cache, const ValueFunction& f, std::size_t) : cache_(cache), f_(f) {}
  Result<double> operator()(const MaskCoalition& c) {
    const auto [slot, missed] = cache_.try_emplace(c.bits, 0.0);
    if (!missed) return slot->second;
    Result<double> v = evaluate_mask(f_, c.bits);
    // The value function cannot reach this cache, so the slot is still where it was.
    if (v) {
      slot->second = *v;
    } else {
      cache_.erase(slot);  // a failure stores nothing
    }
    return v;
  }

 private:
  ValueCache& cache_;
  const ValueFunction& f_;
};

// The batched mask estimators keep every value in their one unbounded cache. Collecting a
// batch's coalitions probes the cache once per prefix: a missing mask gets its slot at once
// (room for the whole batch is reserved first, so no slot moves until the walks are done),
// and the walks read the slots in the order they were collected, without a second lookup.
// Only the missing masks are sorted, each of them met once.
class MaskBatchValues {
 public:
  // The cache is reserved up front for the coalitions a run is likely to reach (as a single
  // stream's is), so that it rarely rehashes as batches fill it.
  MaskBatchValues(std::size_t n, std::size_t) : bits_(n) {
    cache_.reserve(n < 16 ? std::size_t{1} << n : kReservedCoalitions);
  }

  void start_batch(std::size_t requests) {
    missing_.clear();
    slots_.clear();
    cursor_ = 0;
    // Grown geometrically: reserving just this batch's room would rehash at every batch.
    const std::size_t need = cache_.size() + requests;
    if (need > cache_.capacity() / 8 * 7) {
      cache_.reserve(std::max(need, 2 * cache_.size()));
    }
  }
  // Inlined into the collecting loop: it runs once per prefix.
  [[gnu::always_inline]] void request(const MaskCoalition& c) {
    const auto [slot, missed] =
        cache_.try_emplace(c.bits, std::numeric_limits<double>::quiet_NaN());
    slots_.push_back(&slot->second);
    if (missed) missing_.push_back({c.bits, &slot->second});
  }
  std::size_t settle() {
    radix_sort_missing();
    cursor_ = 0;
    return missing_.size();
  }
  void append_nodes(std::size_t i, std::vector<NodeId>& out) const {
    for (std::size_t v : set_bits(missing_[i].mask)) out.push_back(NodeId(v));
  }
  void resolve(std::size_t i, double value) { *missing_[i].slot = value; }
  // The walks ask for exactly the coalitions collected, in the same order. After a failed
  // batch the run ends, so the unfilled slots are never read.
  Result<double> operator()(const MaskCoalition&) { return *slots_[cursor_++]; }

 private:
  struct Missing {
    CoalitionMask mask;
    double* slot;
  };
  // Ascending masks, byte by byte from the lowest (the masks of n nodes have n bits): a few
  // linear passes instead of a comparison sort. One pass counts every byte; a byte that all
  // masks share moves nothing and is skipped.
  void radix_sort_missing() {
    if (missing_.size() < 64) {
      std::ranges::sort(missing_, {}, &Missing::mask);
      return;
    }
    spare_.resize(missing_.size());
    std::array<std::array<std::size_t, 257>, 8> start{};
    for (const Missing& m : missing_) {
      for (std::size_t k = 0; k < bytes_; ++k) ++start[k][((m.mask >> (8 * k)) & 0xFF) + 1];
    }
    for (std::size_t k = 0; k < bytes_; ++k) {
      const std::size_t shift = 8 * k;
      std::array<std::size_t, 257>& at = start[k];
      if (at[((missing_.front().mask >> shift) & 0xFF) + 1] == missing_.size()) continue;
      for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
      for (const Missing& m : missing_) spare_[at[(m.mask >> shift) & 0xFF]++] = m;
      missing_.swap(spare_);
    }
  }

  std::size_t bits_;
  std::size_t bytes_ = (bits_ + 7) / 8;
  ValueCache cache_;
  std::vector<Missing> missing_;
  std::vector<Missing> spare_;  // the radix sort's other buffer
  std::vector<double*> slots_;  // one per collected coalition, in collection order
  std::size_t cursor_ = 0;
};

// Graphs of at most 64 nodes: 64-bit masks and the unbounded ValueCache.
struct MaskTraits {
  using Running = MaskCoalition;
  using Cache = ValueCache;
  using Value = MaskValue;
  using BatchValues = MaskBatchValues;
  // A batch's missing coalitions go to the batch value function in one call.
  static constexpr std::size_t kMaxBatchCall = std::numeric_limits<std::size_t>::max();

  static MaskCoalition make_running(std::size_t) { return {}; }
  static ValueCache make_cache(std::size_t) { return {}; }
};
static_assert(CoalitionTraits<MaskTraits>);

// Cached evaluation of a word-array coalition through the bounded cache, the node list built
// in a reused buffer (value_cached_large without its allocation).
class LargeValue {
 public:
  LargeValue(LargeCoalitionCache& cache, const ValueFunction& f, std::size_t n)
      : cache_(cache), f_(f) {
    nodes_.reserve(n);
  }
  Result<double> operator()(const LargeCoalition& c) {
    if (const auto hit = cache_.find(c.words())) return *hit;
    words_to_sorted_nodes(c.words(), nodes_);
    VELMORA_ASSIGN_OR_RETURN(const double v, f_(std::span<const NodeId>(nodes_)));
    cache_.store(c.words(), v);
    return v;
  }

 private:
  LargeCoalitionCache& cache_;
  const ValueFunction& f_;
  Coalition nodes_;
};

// The batched word-array estimators: the bounded cache across batches, and a map local to the
// batch for what it evaluates, since the cache may have no room for it. A batch evaluates the
// arrays neither holds, each once, in lexicographic order of their words (word 0 first).
class LargeBatchValues {
 public:
  LargeBatchValues(std::size_t n, std::size_t)
      : cache_(coalition_words(n)), pending_(coalition_words(n)) {}

  void start_batch(std::size_t) {
    // A large map would give its storage back on clear(); the next batch is about as large.
    const std::size_t last = local_.size();
    local_.clear();
    local_.reserve(last);
    missing_.clear();
    pending_.clear();
  }
  void request(const LargeCoalition& c) {
    if (cache_.find(c.words())) return;
    // One probe; a new array is copied once and waits for its value.
    local_.lazy_emplace(WordsKey{c.words()}, [&](const auto& construct) {
      const std::span<const std::uint64_t> copy = pending_.push(c.words());
      missing_.push_back(copy);
      construct(WordsKey{copy}, std::numeric_limits<double>::quiet_NaN());
    });
  }
  std::size_t settle() {
    std::sort(missing_.begin(), missing_.end(),
              [](auto a, auto b) { return std::ranges::lexicographical_compare(a, b); });
    return missing_.size();
  }
  void append_nodes(std::size_t i, std::vector<NodeId>& out) const {
    append_sorted_nodes(missing_[i], out);
  }
  void resolve(std::size_t i, double value) {
    local_.find(WordsKey{missing_[i]})->second = value;
    cache_.store(missing_[i], value);
  }
  Result<double> operator()(const LargeCoalition& c) const {
    const WordsKey key{c.words()};
    if (auto it = local_.find(key); it != local_.end()) return it->second;
    return *cache_.find(key.words);
  }

  const LargeCoalitionCache& cache() const { return cache_; }
  LargeCoalitionCache& cache() { return cache_; }

 private:
  LargeCoalitionCache cache_;
  WordArrays pending_;                                   // the batch's evaluated arrays
  absl::flat_hash_map<WordsKey, double> local_;          // keys point into pending_
  std::vector<std::span<const std::uint64_t>> missing_;  // into pending_, sorted by settle()
};

// Graphs of any size: word arrays of coalition_words(n) words and the bounded cache.
struct LargeTraits {
  using Running = LargeCoalition;
  using Cache = LargeCoalitionCache;
  using Value = LargeValue;
  using BatchValues = LargeBatchValues;
  // Bounds the size of one call of the batch value function.
  static constexpr std::size_t kMaxBatchCall = 4096;

  static LargeCoalition make_running(std::size_t n) { return LargeCoalition(coalition_words(n)); }
  static LargeCoalitionCache make_cache(std::size_t n) {
    return LargeCoalitionCache(coalition_words(n));
  }
};
static_assert(CoalitionTraits<LargeTraits>);

// ---- Accumulator policies -------------------------------------------------------------

struct PlainSum {
  double sum = 0.0;
  void add(double x) { sum += x; }
  void scale(double f) { sum *= f; }
};

// Kahan summation: keeps sums over hundreds of thousands of orderings accurate. Once the sum
// is infinite or NaN there is no rounding error left to carry: the compensation would be
// inf - inf, so it is dropped and the sum keeps what plain addition gives (an infinity stays,
// an overflow becomes one, an opposite infinity or a NaN makes NaN).
struct CompensatedSum {
  double sum = 0.0;
  double comp = 0.0;
  void add(double x) {
    const double y = x - comp;
    const double t = sum + y;
    comp = std::isfinite(t) ? (t - sum) - y : 0.0;
    sum = t;
  }
  void scale(double f) {
    sum *= f;
    comp *= f;
  }
};

// Which sums an importance accumulator carries besides Σ w·Δv per node, Σ w and Σ w².
enum class Moments {
  kFirst,  // the estimate S1/W and the ESS W²/W2
  // Also Σ w²Δv² and Σ w²Δv per node: the delta-method standard error of the ratio,
  // sqrt(Σ w²(Δv − μ)²) / W with μ = S1/W, expands into these and W2.
  kSecond,
};

// Importance-weighted sums of one run, chunk or pool piece under one summation policy. With
// PlainSum it is also what pieces hand on and merge (SampleTotals).
template <typename Sum, Moments M = Moments::kFirst>
struct ImportanceSums {
  static constexpr bool kSecondOrder = M == Moments::kSecond;

  std::vector<Sum> sums;   // Σ w·Δv
  std::vector<Sum> sq;     // Σ w²Δv² (second order only)
  std::vector<Sum> cross;  // Σ w²Δv (second order only)
  Sum w;
  Sum w2;

  explicit ImportanceSums(std::size_t n) : sums(n) {
    if constexpr (kSecondOrder) {
      sq.resize(n);
      cross.resize(n);
    }
  }

  // Node v's weighted contribution w·Δv of one ordering.
  void add_contribution(NodeId v, double weighted_delta) requires(!kSecondOrder) {
    sums[v.index()].add(weighted_delta);
  }
  // Node v's contribution `delta` in an ordering of weight `weight`.
  void add_contribution(NodeId v, double delta, double weight) {
    const double d = delta * weight;
    sums[v.index()].add(d);
    if constexpr (kSecondOrder) {
      sq[v.index()].add(d * d);
      cross[v.index()].add(d * weight);
    }
  }
  void add_weight(double weight) {
    w.add(weight);
    w2.add(weight * weight);
  }

  // Rescales to a log-weight shift raised by -ln f: sums first order in w by f, second order
  // by f².
  void scale(double f) {
    for (Sum& s : sums) s.scale(f);
    w.scale(f);
    w2.scale(f * f);
    if constexpr (kSecondOrder) {
      const double f2 = f * f;
      for (Sum& s : sq) s.scale(f2);
      for (Sum& s : cross) s.scale(f2);
    }
  }

  // Merges another piece's sums into these (its compensations dropped). Callers keep the
  // lower chunk on the left, so that seeded results round the same on every run.
  template <typename OtherSum>
  void add(const ImportanceSums<OtherSum, M>& rhs) {
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i].add(rhs.sums[i].sum);
    if constexpr (kSecondOrder) {
      for (std::size_t i = 0; i < sq.size(); ++i) sq[i].add(rhs.sq[i].sum);
      for (std::size_t i = 0; i < cross.size(); ++i) cross[i].add(rhs.cross[i].sum);
    }
    w.add(rhs.w.sum);
    w2.add(rhs.w2.sum);
  }

  // The running values without their compensations.
  ImportanceSums<PlainSum, M> totals() const {
    ImportanceSums<PlainSum, M> out(sums.size());
    const auto copy = [](const std::vector<Sum>& from, std::vector<PlainSum>& to) {
      for (std::size_t i = 0; i < from.size(); ++i) to[i].sum = from[i].sum;
    };
    copy(sums, out.sums);
    copy(sq, out.sq);
    copy(cross, out.cross);
    out.w.sum = w.sum;
    out.w2.sum = w2.sum;
    return out;
  }
};

// What a run, chunk or pool piece of a fixed-budget estimator hands on.
using SampleTotals = ImportanceSums<PlainSum>;

// Sums of orderings that all count the same (the uniform sampler): Σ Δv per node and, second
// order, Σ Δv². No weights: the number of orderings divides them.
template <typename Sum, Moments M = Moments::kFirst>
struct EqualWeightSums {
  static constexpr bool kSecondOrder = M == Moments::kSecond;

  std::vector<Sum> sums;  // Σ Δv
  std::vector<Sum> sq;    // Σ Δv² (second order only)

  explicit EqualWeightSums(std::size_t n) : sums(n) {
    if constexpr (kSecondOrder) sq.resize(n);
  }

  void add_contribution(NodeId v, double delta) {
    sums[v.index()].add(delta);
    if constexpr (kSecondOrder) sq[v.index()].add(delta * delta);
  }
};

}  // namespace velmora
