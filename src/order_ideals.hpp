// Order ideals (sets closed under taking parents) of a graph of any size, held as word arrays,
// and counts of topological orders over them that cannot overflow. The exact programme and the
// uniform sampler over ideals are built on this unit; a selecting entry point can ask it how
// many ideals a graph has before it commits to either.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "cache.hpp"
#include "coalition.hpp"
#include "graph.hpp"
#include "interrupt.hpp"

namespace velmora {

// ---- Wide counts ----------------------------------------------------------------------------

// A nonnegative count m · 2^(kStep·e) with a 64-bit long double mantissa: integers below 2^64
// are held exactly and sums of them stay exact while they fit; beyond, every sum, product or
// quotient is rounded once, to a relative error of at most 2^-64. The exponent e makes
// overflow impossible (500 unrelated nodes already have more than 10^1134 orders, past even
// the long double range). Mantissas of nonzero counts stay in [1, 2^kStep).
class WideCount {
 public:
  static constexpr int kStep = 8000;
  // Relative rounding error of one operation.
  static constexpr double kUnit = 0x1p-64;

  constexpr WideCount() = default;
  constexpr explicit WideCount(std::uint64_t integer) : m_(static_cast<long double>(integer)) {}

  WideCount& operator+=(const WideCount& b) {
    if (e_ == b.e_) {
      m_ += b.m_;
    } else if (e_ + 1 == b.e_) {
      m_ = std::ldexp(m_, -kStep) + b.m_;
      e_ = b.e_;
    } else if (b.e_ + 1 == e_) {
      m_ += std::ldexp(b.m_, -kStep);
    } else if (b.e_ > e_) {
      *this = b;  // the other term is below 2^-kStep of this one
    }
    normalise();
    return *this;
  }
  friend WideCount operator*(const WideCount& a, const WideCount& b) {
    WideCount p;
    p.m_ = a.m_ * b.m_;  // below 2^(2·kStep), inside the long double range
    p.e_ = a.e_ + b.e_;
    p.normalise();
    return p;
  }
  // a / b as a plain number (0 when b is 0; underflows to 0, overflows to infinity).
  friend long double ratio(const WideCount& a, const WideCount& b) {
    if (b.m_ == 0) return 0;
    const std::int64_t de = a.e_ - b.e_;
    if (de == 0) return a.m_ / b.m_;
    if (de < -2) return 0;
    if (de > 2) return HUGE_VALL;
    return std::ldexp(a.m_ / b.m_, static_cast<int>(de) * kStep);
  }

  // Exact as an unsigned 64-bit integer (and so held exactly).
  bool fits_u64() const { return e_ == 0 && m_ < 0x1p64L; }
  std::uint64_t to_u64() const { return static_cast<std::uint64_t>(m_); }
  double log2() const { return static_cast<double>(std::log2(m_)) + double(kStep) * double(e_); }
  // The count as a double: infinity beyond the double range.
  double to_double() const;

 private:
  void normalise() {
    while (m_ >= 0x1p8000L) {
      m_ = std::ldexp(m_, -kStep);
      ++e_;
    }
  }

  long double m_ = 0;
  std::int64_t e_ = 0;
};

// ---- Order ideals ---------------------------------------------------------------------------

// Bytes charged per ideal against a memory budget: its words, its hash, its count, a value
// and the index entry. The default budget of ideals is what kIdealMemoryBytes holds.
constexpr std::uint64_t ideal_bytes(std::size_t n) { return 8 * coalition_words(n) + 64; }
inline constexpr std::uint64_t kIdealMemoryBytes = 2147483648ULL;  // 2 GiB
// Ideals are numbered with 32-bit indices.
inline constexpr std::uint64_t kMaxIdealIndex = 0xFFFFFFFFULL;
// kIdealMemoryBytes / ideal_bytes(n): 26843545 ideals up to 64 nodes, as the sparse programme.
std::uint64_t default_max_ideals(std::size_t n);

// The order ideals of a DAG, numbered breadth first: all ideals of k nodes come before any of
// k + 1, and within a level in order of discovery (from each ideal in number order, nodes
// ascending). Ideal 0 is the empty set, the last one the full set. Not copyable or movable:
// the index refers to the ideals' storage.
class OrderIdeals {
 public:
  // Reads the parents of `dag`, which the caller has validated (a cycle leaves nodes out).
  explicit OrderIdeals(const Dag& dag);
  OrderIdeals(const OrderIdeals&) = delete;
  OrderIdeals& operator=(const OrderIdeals&) = delete;

  // Finds every ideal, calling on_edge(s, u, t) for each ideal s and node u addable to it, t
  // being the number of s ∪ {u} (already numbered). Fails with InvalidConfig once more than
  // `max_ideals` ideals are found (at most kMaxIdealIndex count), naming `who`, the budget and
  // the count reached; nothing is called after that. Call once.
  template <typename OnEdge>
  Status enumerate(std::uint64_t max_ideals, std::string_view who, OnEdge&& on_edge);

  std::size_t nodes() const { return n_; }
  std::size_t words() const { return w_; }
  std::size_t size() const { return arena_.size() / w_; }
  std::span<const std::uint64_t> ideal(std::size_t i) const { return {&arena_[i * w_], w_}; }
  // Ideals of k nodes are those numbered [level_begin(k), level_begin(k + 1)), k <= nodes().
  std::size_t level_begin(std::size_t k) const { return level_begin_[k]; }

  // Calls f(u) for every node u addable to `ideal` (not in it, all its parents in it),
  // ascending.
  template <typename F>
  void for_each_addable(std::span<const std::uint64_t> ideal, F&& f) const;
  // The number of the ideal with these words; they must form one.
  std::uint32_t find(std::span<const std::uint64_t> words) const {
    return *index_.find(WordsKey{words});
  }

 private:
  // Ideals are hashed and compared by their words in the arena; lookups by a borrowed array.
  // Each ideal's hash is kept, so that growing the index reads no words.
  struct Hash {
    using is_transparent = void;
    const OrderIdeals* self;
    std::size_t operator()(std::uint32_t i) const { return self->hashes_[i]; }
    std::size_t operator()(WordsKey k) const { return absl::Hash<WordsKey>{}(k); }
  };
  struct Eq {
    using is_transparent = void;
    const OrderIdeals* self;
    std::span<const std::uint64_t> key(std::uint32_t i) const { return self->ideal(i); }
    std::span<const std::uint64_t> key(WordsKey k) const { return k.words; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const auto x = key(a), y = key(b);
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k] != y[k]) return false;
      }
      return true;
    }
  };
  // A node's parents as (word, bits) pairs over the words that hold any.
  struct ParentWord {
    std::uint32_t word;
    std::uint64_t bits;
  };

  std::size_t n_;
  std::size_t w_;
  std::vector<std::uint32_t> parent_begin_;  // node v's pairs: [begin[v], begin[v + 1])
  std::vector<ParentWord> parent_words_;
  std::vector<std::uint64_t> arena_;  // ideal i is words [i·w, (i + 1)·w)
  std::vector<std::size_t> hashes_;   // of ideal i's words
  std::vector<std::size_t> level_begin_;
  absl::flat_hash_set<std::uint32_t, Hash, Eq> index_;
};

// The number of order ideals of a validated DAG (the empty and the full set included), or
// InvalidConfig naming the count reached once there are more than `max_ideals`. Stores the
// ideals' words and a 4-byte index entry each, nothing else.
Result<std::uint64_t> count_order_ideals(const Dag& dag, std::uint64_t max_ideals);

// ---- Counts over the ideals ---------------------------------------------------------------

// A bound on the relative error of counts computed level by level: each count is a sum of at
// most `terms` counts of the previous level, one rounding per addition, and no rounding at all
// while the level's counts fit 64 bits (integer sums below 2^64 are exact). Counts only grow
// from level to level, so once inexact a table stays inexact.
class CountErrorBound {
 public:
  void add_level(std::size_t terms, bool exact) {
    if (exact || terms < 2) return;
    log1p_ += static_cast<double>(terms - 1) * std::log1p(WideCount::kUnit);
  }
  // (1 + ε) of every count so far, as log1p(ε).
  double log1p() const { return log1p_; }

 private:
  double log1p_ = 0.0;
};

// Number of topological orders of the up-set left by each ideal (its complement), indexed by
// ideal: 1 for the full set, the order count of the graph for the empty one. Level by level
// from the full set down, each a sum over the nodes addable to the ideal.
struct UpSetCounts {
  std::vector<WideCount> counts;
  CountErrorBound bound;
};
Result<UpSetCounts> count_up_sets(const OrderIdeals& ideals);

// ---- Template definitions -----------------------------------------------------------------

template <typename F>
void OrderIdeals::for_each_addable(std::span<const std::uint64_t> ideal, F&& f) const {
  for (std::size_t k = 0; k < w_; ++k) {
    std::uint64_t open = ~ideal[k];
    if (k + 1 == w_ && n_ % 64 != 0) open &= low_bits(n_ % 64);
    for (std::size_t b : set_bits(open)) {
      const std::size_t u = k * 64 + b;
      bool ready = true;
      for (std::uint32_t p = parent_begin_[u]; p < parent_begin_[u + 1]; ++p) {
        if ((parent_words_[p].bits & ~ideal[parent_words_[p].word]) != 0) {
          ready = false;
          break;
        }
      }
      if (ready) f(u);
    }
  }
}

// Names the budget and the count reached: "{who}: more than {max} order ideals (stopped at
// {count}); raise max_ideals or use a sampling method".
VelmoraError ideal_budget_exceeded(std::string_view who, std::uint64_t max_ideals,
                                   std::uint64_t reached);

template <typename OnEdge>
Status OrderIdeals::enumerate(std::uint64_t max_ideals, std::string_view who, OnEdge&& on_edge) {
  const std::uint64_t budget = std::min(max_ideals, kMaxIdealIndex);
  if (budget == 0) return std::unexpected(ideal_budget_exceeded(who, 0, 1));  // the empty set
  arena_.assign(w_, 0);
  hashes_.assign(1, Hash{this}(WordsKey{ideal(0)}));
  index_.insert(0);
  level_begin_.assign(1, 0);
  std::vector<std::uint64_t> s(w_);
  std::size_t level = 0;  // nodes in the ideal at `head`
  InterruptPoll poll;
  for (std::size_t head = 0; head < size(); ++head) {
    VELMORA_RETURN_IF_ERROR(poll.check(n_ + 1));
    if (level + 1 < level_begin_.size() && head == level_begin_[level + 1]) ++level;
    std::ranges::copy(ideal(head), s.begin());
    Status failed;
    for_each_addable(s, [&](std::size_t u) {
      if (!failed) return;
      // The candidate goes to the end of the arena; it stays there only if it is new.
      const std::size_t t = size();
      arena_.insert(arena_.end(), s.begin(), s.end());
      arena_[t * w_ + u / 64] |= std::uint64_t{1} << (u % 64);
      hashes_.push_back(Hash{this}(WordsKey{ideal(t)}));
      const auto [it, fresh] = index_.insert(static_cast<std::uint32_t>(t));
      if (!fresh) {
        arena_.resize(t * w_);
        hashes_.pop_back();
      } else {
        if (t + 1 > budget) {
          failed = std::unexpected(ideal_budget_exceeded(who, budget, t + 1));
          return;
        }
        if (level_begin_.size() == level + 1) level_begin_.push_back(t);
      }
      on_edge(head, u, *it);
    });
    VELMORA_RETURN_IF_ERROR(failed);
  }
  level_begin_.resize(n_ + 2, size());
  return {};
}

}  // namespace velmora
