// The steps sampling estimators are built from: drawing orderings (importance-weighted or
// exactly uniform), the running log-weight shift, the importance step (weigh, walk, add the
// weight), batches drawn before they are walked, the batch prefetch of a batch value function,
// the two ways a batch gets its values (single or batched evaluation), and the result. Plans
// (sequential, chunks, pool pieces) and stopping rules are the estimators' own.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "asv_result.hpp"
#include "coalition.hpp"
#include "dag_dp_sparse.hpp"
#include "graph.hpp"
#include "interrupt.hpp"
#include "rng.hpp"
#include "sampler.hpp"
#include "walk.hpp"

namespace velmora {

// ---- Drawing ----------------------------------------------------------------------------

// Read-only inputs of the sequential sampler, shared by every chunk or piece of one run.
struct SamplerInputs {
  explicit SamplerInputs(const Dag& d)
      : dag(d), children(d), indegree(initial_indegree(d)), n(d.size()) {}

  const Dag& dag;
  ChildLists children;
  std::vector<std::uint64_t> indegree;
  std::size_t n;
};

// One stream of orderings from the sequential sampler: its own generator and scratch.
class ImportanceDraws {
 public:
  ImportanceDraws(const SamplerInputs& in, std::optional<std::uint64_t> seed)
      : in_(in), rng_(make_rng(seed)), scratch_(in.n) {}

  // Draws the next ordering (see order()) and returns its log-weight, -log_prob.
  double draw() { return -sample_one_into(in_.children, rng_, scratch_, in_.indegree, in_.n); }
  std::span<const NodeId> order() const { return scratch_.order; }

 private:
  const SamplerInputs& in_;
  ChaCha12Rng rng_;
  SamplerScratch scratch_;
};

// One stream of exactly uniform orderings (graphs of at most 63 nodes): its generator, the
// count memo that every draw after the first reuses, and the ordering buffer, all made once
// per run. The memo is charged kSparseBytesPerState bytes per entry against `memo_budget`.
class UniformDraws {
 public:
  // The failure of a run whose memo outgrew its budget: the budget in whole MB, the entries.
  using OverBudget = VelmoraError (*)(std::uint64_t budget_mb, std::size_t entries);

  UniformDraws(std::span<const CoalitionMask> parent_masks, std::optional<std::uint64_t> seed,
               std::uint64_t memo_budget, OverBudget over_budget)
      : parent_masks_(parent_masks),
        rng_(make_rng(seed)),
        memo_budget_(memo_budget),
        max_entries_(memo_budget / kSparseBytesPerState),
        over_budget_(over_budget) {
    order_.reserve(parent_masks.size());
  }

  // Draws the next ordering (see order()). Fails with `over_budget` once the memo holds more
  // entries than the budget pays for: checked after every draw and also while a draw counts,
  // so that no single draw can run far past the budget.
  Status draw();
  std::span<const NodeId> order() const { return order_; }

 private:
  std::span<const CoalitionMask> parent_masks_;
  ChaCha12Rng rng_;
  CountMemo memo_;
  std::vector<NodeId> order_;
  std::uint64_t memo_budget_;
  std::size_t max_entries_;
  OverBudget over_budget_;
};

// ---- Weighing ---------------------------------------------------------------------------

// Running shift M of the log-weights: every weight exp(λ - M) stays in (0, 1] whatever the
// size of the graph. Starts at -infinity, so the first raise rescales zeros.
class LogWeightShift {
 public:
  // Moves M up to `log_weight` when that is larger (never for NaN) and rescales `acc` to it.
  template <typename Acc>
  void raise_to(double log_weight, Acc& acc) {
    if (log_weight > shift_) {
      acc.scale(std::exp(shift_ - log_weight));
      shift_ = log_weight;
    }
  }
  double weight(double log_weight) const { return std::exp(log_weight - shift_); }

 private:
  double shift_ = -std::numeric_limits<double>::infinity();
};

// Shift of the parallel plans (seeded chunks, pool pieces), each of which has its own. It
// stays at 0, so that weights are exp(λ) exactly, until a log-weight passes it by more than
// kSlack; then it moves up to that log-weight. No graph of at most 64 nodes gets there (λ is
// at most ln 64! ≈ 205.2), so their results are those of unshifted weights bit for bit, while
// wider graphs, whose weights and squares would leave the double range (an edgeless graph of
// 99 nodes already has λ > 354.9), keep weights below e^256 and squares below e^512. Pieces
// in different shifts are brought to the larger one when they are merged.
class ParallelShift {
 public:
  static constexpr double kSlack = 256.0;

  template <typename Acc>
  void raise_to(double log_weight, Acc& acc) {
    if (log_weight - shift_ > kSlack) lift(log_weight, acc);  // never for NaN
  }
  double weight(double log_weight) const { return std::exp(log_weight - shift_); }

  // Moves the shift up to `to` when that is larger, rescaling `acc` to it.
  template <typename Acc>
  void lift(double to, Acc& acc) {
    if (to > shift_) {
      acc.scale(std::exp(shift_ - to));
      shift_ = to;
    }
  }
  double value() const { return shift_; }

 private:
  double shift_ = 0.0;
};

// Merges the sums `rhs` of a piece in shift `rhs_shift` into `acc` in shift `shift`: both are
// brought to the larger shift first (a no-op when they agree, as they do on graphs of at most
// 64 nodes), then added with `acc` on the left.
template <typename Acc, typename Rhs>
void merge_shifted(Acc& acc, ParallelShift& shift, Rhs& rhs, ParallelShift& rhs_shift) {
  shift.lift(rhs_shift.value(), acc);
  rhs_shift.lift(shift.value(), rhs);
  acc.add(rhs);
}

// The importance step: walks `order` with weight `w`, adding w·Δv for every node, then adds
// `w` to the weight sums (separate sums, so the place of that addition changes no bit).
template <typename Running, typename Value, typename Acc>
Status add_weighted_ordering(std::span<const NodeId> order, double w, Running& coalition,
                             Value&& value, Acc& acc) {
  VELMORA_RETURN_IF_ERROR(walk_ordering(
      order, coalition, value, [&](NodeId v, double delta) { acc.add_contribution(v, delta, w); }));
  acc.add_weight(w);
  return {};
}

// Draw, weigh and walk one ordering at a time through a cache of its own: a sequential run, a
// seeded chunk or a pool piece. Not copyable: the evaluator refers to the cache.
template <CoalitionTraits Traits>
class ImportanceStream {
 public:
  // `orderings`: how many the stream will draw, if known; a mask cache is reserved for the
  // coalitions they can reach (up to kReservedCoalitions), so it does not rehash as it grows.
  ImportanceStream(const SamplerInputs& in, const ValueFunction& f,
                   std::optional<std::uint64_t> seed, std::size_t orderings = 0)
      : draws_(in, seed),
        cache_(Traits::make_cache(in.n)),
        value_(cache_, f, in.n),
        coalition_(Traits::make_running(in.n)) {
    if constexpr (std::is_same_v<typename Traits::Cache, ValueCache>) {
      std::size_t reach = kReservedCoalitions;
      if (in.n < 63) reach = std::min(reach, (std::size_t{1} << in.n));
      if (orderings < reach / (in.n + 1)) reach = orderings * (in.n + 1);
      cache_.reserve(reach);
    }
  }
  ImportanceStream(const ImportanceStream&) = delete;
  ImportanceStream& operator=(const ImportanceStream&) = delete;

  template <typename Shift, typename Acc>
  Status step(Shift& shift, Acc& acc) {
    const double log_weight = draws_.draw();
    shift.raise_to(log_weight, acc);
    return add_weighted_ordering(draws_.order(), shift.weight(log_weight), coalition_, value_, acc);
  }

 private:
  ImportanceDraws draws_;
  typename Traits::Cache cache_;
  typename Traits::Value value_;
  typename Traits::Running coalition_;
};

// Most coalitions the orderings held at once may ask for: a batch larger than
// held_orderings(n) is drawn, evaluated and walked in pieces of at most that many orderings,
// so that its buffers stay bounded whatever batch size was asked for.
inline constexpr std::size_t kHeldCoalitions = std::size_t{1} << 20;
constexpr std::size_t held_orderings(std::size_t n) {
  return std::max<std::size_t>(1, kHeldCoalitions / (n + 1));
}

// Orderings drawn as one batch and walked after all of them are drawn: the batched plans
// evaluate the batch's coalitions in between, and every batch moves the shift once.
class ImportanceBatch {
 public:
  // Room for `capacity` orderings of `n` nodes, allocated once.
  ImportanceBatch(std::size_t capacity, std::size_t n) : drawn_(capacity) {
    for (SampledOrdering& d : drawn_) d.order.resize(n);
  }

  // Draws `count` (at most the capacity) orderings, replacing the previous batch. `Draws` is
  // any stream with draw() -> log-weight and order(), such as ImportanceDraws.
  template <typename Draws>
  void draw(Draws& draws, std::size_t count) {
    count_ = count;
    max_log_weight_ = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
      const double log_weight = draws.draw();
      drawn_[i].log_prob = -log_weight;
      std::ranges::copy(draws.order(), drawn_[i].order.begin());
      max_log_weight_ = std::fmax(max_log_weight_, log_weight);  // NaN ignored
    }
  }

  std::span<const SampledOrdering> orderings() const { return {drawn_.data(), count_}; }

  // Moves the shift to the batch's largest log-weight, then walks every ordering in draw
  // order with its weight.
  template <typename Shift, typename Running, typename Value, typename Acc>
  Status walk(Shift& shift, Running& coalition, Value&& value, Acc& acc) const {
    shift.raise_to(max_log_weight_, acc);
    for (const SampledOrdering& d : orderings()) {
      VELMORA_RETURN_IF_ERROR(poll_.check(d.order.size() + 1));
      VELMORA_RETURN_IF_ERROR(
          add_weighted_ordering(d.order, shift.weight(-d.log_prob), coalition, value, acc));
    }
    return {};
  }

 private:
  std::vector<SampledOrdering> drawn_;
  std::size_t count_ = 0;
  double max_log_weight_ = -std::numeric_limits<double>::infinity();
  mutable InterruptPoll poll_;  // counts across batches, which may each be short
};

// ---- Batch prefetch ---------------------------------------------------------------------

// "value_fn_batch returned {k} values for {m} coalitions".
VelmoraError batch_count_mismatch(std::size_t returned, std::size_t asked);

// Evaluates what the walks of a batch will ask for before they start: the empty coalition
// and every prefix of every ordering that the batch values lack, each once, in ascending
// order, in calls of at most Traits::kMaxBatchCall coalitions. The node ids of a call sit in
// one flat buffer that the coalitions view; both are reused from call to call.
template <CoalitionTraits Traits>
class BatchPrefetch {
 public:
  explicit BatchPrefetch(std::size_t n) : running_(Traits::make_running(n)) {}

  Status fill(std::span<const SampledOrdering> batch, const BatchValueFunction& f,
              typename Traits::BatchValues& values) {
    const std::size_t per_ordering = batch.empty() ? 0 : batch.front().order.size() + 1;
    values.start_batch(batch.size() * per_ordering);
    for (const SampledOrdering& d : batch) {
      running_.clear();
      values.request(running_);
      for (NodeId v : d.order) {
        running_.insert(v);
        values.request(running_);
      }
    }
    const std::size_t missing = values.settle();
    for (std::size_t start = 0; start < missing;) {
      const std::size_t count = std::min(missing - start, Traits::kMaxBatchCall);
      ids_.clear();
      ends_.clear();
      for (std::size_t i = 0; i < count; ++i) {
        values.append_nodes(start + i, ids_);
        ends_.push_back(ids_.size());
      }
      // Views are taken once the buffer has stopped growing.
      views_.resize(count);
      for (std::size_t i = 0, begin = 0; i < count; begin = ends_[i], ++i) {
        views_[i] = CoalitionView(ids_.data() + begin, ends_[i] - begin);
      }
      VELMORA_ASSIGN_OR_RETURN(const std::vector<double> got,
                               f(std::span<const CoalitionView>(views_.data(), count)));
      if (got.size() != count) return std::unexpected(batch_count_mismatch(got.size(), count));
      for (std::size_t i = 0; i < count; ++i) values.resolve(start + i, got[i]);
      start += count;
    }
    return {};
  }

 private:
  typename Traits::Running running_;
  std::vector<NodeId> ids_;           // the node ids of one call, coalition after coalition
  std::vector<std::size_t> ends_;     // where each coalition's ids end in ids_
  std::vector<CoalitionView> views_;  // what the call receives
};

// ---- Evaluation -------------------------------------------------------------------------

// Where the walks of a batch get their values: single evaluations through the run's one
// cache, asked while walking.
template <CoalitionTraits Traits>
class SingleEvaluation {
 public:
  static constexpr bool kPrefetches = false;

  SingleEvaluation(const ValueFunction& f, std::size_t n, std::size_t /*batch*/)
      : cache_(Traits::make_cache(n)), value_(cache_, f, n) {}
  SingleEvaluation(const SingleEvaluation&) = delete;
  SingleEvaluation& operator=(const SingleEvaluation&) = delete;

  Status prefetch(std::span<const SampledOrdering>) { return {}; }
  typename Traits::Value& values() { return value_; }

 private:
  typename Traits::Cache cache_;
  typename Traits::Value value_;  // refers to cache_
};

// Where the walks of a batch get their values: one prefetch of the batch's missing
// coalitions by the batch value function before the walks.
template <CoalitionTraits Traits>
class BatchEvaluation {
 public:
  static constexpr bool kPrefetches = true;

  BatchEvaluation(const BatchValueFunction& f, std::size_t n, std::size_t batch)
      : f_(f), prefetch_(n), values_(n, batch) {}

  Status prefetch(std::span<const SampledOrdering> batch) {
    return prefetch_.fill(batch, f_, values_);
  }
  typename Traits::BatchValues& values() { return values_; }

 private:
  const BatchValueFunction& f_;
  BatchPrefetch<Traits> prefetch_;
  typename Traits::BatchValues values_;
};

// The two value-function contracts. Evaluations keep a reference to the function they are
// given, so estimators take exactly these types, never something that converts to them.
template <typename F>
concept ValueFunctionContract =
    std::same_as<F, ValueFunction> || std::same_as<F, BatchValueFunction>;

// The evaluation that serves a value function of type F.
template <CoalitionTraits Traits, ValueFunctionContract F>
using EvaluationFor = std::conditional_t<std::is_same_v<F, BatchValueFunction>,
                                         BatchEvaluation<Traits>, SingleEvaluation<Traits>>;

// ---- Result -----------------------------------------------------------------------------

// values = sums / W, ESS = W² / W2 (Kish).
AsvResult importance_result(const SampleTotals& totals, std::size_t n_samples,
                            std::optional<std::uint64_t> seed);

}  // namespace velmora
