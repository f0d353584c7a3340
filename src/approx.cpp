/*
 * Sends the fixed-budget, batched and adaptive importance estimators to the mask path or, for
 * graphs too large for a mask, to the large path, and implements the exactly uniform sparse
 * samplers. UniformRun holds the uniform draws, the value evaluation and the sums.
 * uniform_adaptive drives it through the shared batch loop, and uniform_result turns its sums into
 * values and errors. Each entry point checks its settings before anything is drawn.
 */
#include "approx.hpp"

#include "adaptive.hpp"
#include "approx_large.hpp"
#include "importance_plans.hpp"

namespace velmora {

namespace {

// ---- Uniform sparse sampling -----------------------------------------------------------

// The memo-budget failures, one text per function: each steers to the importance sampler
// that needs no counts.
VelmoraError fixed_over_budget(std::uint64_t budget_mb, std::size_t entries) {
  // Reports the entry count at which the memo ran out; the two adaptive texts ignore their second
  // argument and name only the budget.
  return VelmoraError::linear_extension_overflow(
      "approximate_uniform_sparse: dp_ind cache exceeded " + std::to_string(budget_mb) + "MB at " +
      std::to_string(entries) + " entries; use approximate() for this DAG");
}
VelmoraError adaptive_over_budget(std::uint64_t budget_mb, std::size_t) {
  return VelmoraError::linear_extension_overflow(
      "approximate_uniform_sparse_adaptive: dp_ind cache exceeded " + std::to_string(budget_mb) +
      "MB; use approximate_adaptive() for this DAG");
}
VelmoraError adaptive_batched_over_budget(std::uint64_t budget_mb, std::size_t) {
  return VelmoraError::linear_extension_overflow(
      "uniform_sparse_adaptive_batch: dp_ind cache exceeded " + std::to_string(budget_mb) +
      "MB; use approximate_adaptive_batched() for this DAG");
}

// The state of one uniform run: the draws with their memo, the value cache (or the batch
// values), the ordering buffers and the sums, all made once; nothing is allocated per draw
// beyond what the memo and the cache keep.
template <ValueFunctionContract F, Moments M>
class UniformRun {
 public:
  UniformRun(const F& f, std::span<const CoalitionMask> parent_masks,
             std::optional<std::uint64_t> seed, std::uint64_t memo_budget,
             UniformDraws::OverBudget over_budget, std::size_t capacity)
      : draws_(parent_masks, seed, memo_budget, over_budget),
        eval_(f, parent_masks.size(), capacity),
        sums_(parent_masks.size()) {
    // Only a prefetching evaluation keeps orderings; each slot is sized to n once, so the copies
    // made in add never allocate.
    if constexpr (Evaluation::kPrefetches) {
      kept_.resize(capacity);
      for (SampledOrdering& k : kept_) k.order.resize(parent_masks.size());
    }
  }

  // Draws `count` orderings and adds every node's contribution. A single value function is
  // asked while each ordering is walked, right after its draw; a batch value function gets
  // the missing coalitions of all `count` orderings (at most the capacity) in one call first.
  Status add(std::size_t count) {
    const auto add = [this](NodeId v, double delta) { sums_.add_contribution(v, delta); };
    // Each poll check is charged n + 1 units, the same for every ordering in both branches.
    const std::size_t units = sums_.sums.size() + 1;
    if constexpr (!Evaluation::kPrefetches) {
      for (std::size_t i = 0; i < count; ++i) {
        VELMORA_RETURN_IF_ERROR(poll_.check(units));
        VELMORA_RETURN_IF_ERROR(draws_.draw());
        VELMORA_RETURN_IF_ERROR(walk_ordering(draws_.order(), coalition_, eval_.values(), add));
      }
    } else {
      // Pieces hold at most kept_.size() orderings: with batch_size 1000 and a capacity of 1000, a
      // batch is one piece and one prefetch call.
      return in_pieces(count, kept_.size(), [&](std::size_t piece) -> Status {
        for (std::size_t i = 0; i < piece; ++i) {
          VELMORA_RETURN_IF_ERROR(poll_.check(units));
          VELMORA_RETURN_IF_ERROR(draws_.draw());
          // draws_ exposes only the current ordering, so each one is copied into its slot before
          // the next draw; the prefetch needs every ordering of the piece at once.
          std::ranges::copy(draws_.order(), kept_[i].order.begin());
        }
        const std::span<const SampledOrdering> batch(kept_.data(), piece);
        // All coalitions of the piece are fetched before any walk, so the walks that follow only
        // read eval_.values().
        VELMORA_RETURN_IF_ERROR(eval_.prefetch(batch));
        for (const SampledOrdering& d : batch) {
          // Polled again in the walk phase, so a large piece can still be stopped between
          // orderings.
          VELMORA_RETURN_IF_ERROR(poll_.check(units));
          VELMORA_RETURN_IF_ERROR(walk_ordering(d.order, coalition_, eval_.values(), add));
        }
        return {};
      });
    }
    return {};
  }

  const EqualWeightSums<CompensatedSum, M>& sums() const { return sums_; }

 private:
  using Evaluation = EvaluationFor<MaskTraits, F>;

  UniformDraws draws_;
  Evaluation eval_;
  std::vector<SampledOrdering> kept_;  // a batch value function's batch
  MaskCoalition coalition_;
  EqualWeightSums<CompensatedSum, M> sums_;
  InterruptPoll poll_;  // counts across batches, which may each be short
};

// values = S1 / N and ESS = N; second order also stderr = sqrt(max(0, S2/N - (S1/N)²) / N).
template <Moments M>
AsvResult uniform_result(const EqualWeightSums<CompensatedSum, M>& sums, std::size_t drawn,
                         std::optional<std::uint64_t> seed) {
  const std::size_t n = sums.sums.size();
  const double count = static_cast<double>(drawn);
  AsvResult result;
  result.values.resize(n);
  for (std::size_t v = 0; v < n; ++v) result.values[v] = sums.sums[v].sum / count;
  // First-order sums carry no squares, so a fixed-budget run returns values without stderr.
  if constexpr (M == Moments::kSecond) {
    std::vector<double> stderr_(n);
    for (std::size_t v = 0; v < n; ++v) {
      const double mean = sums.sums[v].sum / count;
      // Example: two draws with contributions 1 and 3 give mean 2, S2/N = 5, variance 1 and stderr
      // sqrt(1/2) ≈ 0.707.
      stderr_[v] = floored_sqrt((sums.sq[v].sum / count - mean * mean) / count);
    }
    result.stderr_ = std::move(stderr_);
  }
  result.ess = count;
  result.n_samples = drawn;
  result.seed = seed;
  result.is_exact = false;
  return result;
}

// The adaptive uniform estimators: batches of uniform draws under the shared stopping rule,
// with no ESS gate.
template <ValueFunctionContract F>
Result<AsvResult> uniform_adaptive(const F& f, const AdaptiveConfig& config,
                                   std::span<const CoalitionMask> parent_masks,
                                   std::uint64_t memo_budget,
                                   UniformDraws::OverBudget over_budget) {
  // Checked here because the two uniform adaptive entry points reach this function without any
  // earlier check.
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  UniformRun<F, Moments::kSecond> uniform(f, parent_masks, config.seed, memo_budget, over_budget,
                                          adaptive_batch_capacity(config, parent_masks.size()));
  // Mirrors run.drawn so that the estimate lambda can divide by the orderings added so far; it
  // grows only after a batch succeeds.
  std::size_t drawn = 0;
  const auto add_batch = [&](std::size_t b) -> Status {
    VELMORA_RETURN_IF_ERROR(uniform.add(b));
    drawn += b;
    return {};
  };
  const auto estimate = [&](std::size_t v) {
    return uniform.sums().sums[v].sum / static_cast<double>(drawn);
  };
  VELMORA_ASSIGN_OR_RETURN(const AdaptiveRun run, run_until_settled(
                                                      config, parent_masks.size(), add_batch,
                                                      [](std::size_t) { return true; }, estimate));
  AsvResult result = uniform_result(uniform.sums(), run.drawn, config.seed);
  // uniform_result leaves converged at its default, so the outcome of the loop is set here.
  result.converged = run.converged;
  return result;
}

}  // namespace

Result<AsvResult> approximate_asv(const Dag& dag, const ValueFunction& f,
                                  std::optional<std::uint64_t> seed,
                                  std::optional<std::size_t> num_threads, std::size_t n_samples,
                                  bool parallel) {
  // Checked before the size split, so the mask path and the large path refuse the same settings.
  VELMORA_RETURN_IF_ERROR(check_sampling_settings(n_samples, seed, num_threads, parallel));
  if (!fits_mask(dag.size())) {
    return approximate_asv_large(dag, f, seed, num_threads, n_samples, parallel);
  }
  return estimate_fixed_budget<MaskTraits>(dag, f, seed, num_threads, n_samples, parallel);
}

Result<AsvResult> approximate_asv_batched(const Dag& dag, const BatchValueFunction& f,
                                          std::optional<std::uint64_t> seed,
                                          std::optional<std::size_t> batch_size,
                                          std::size_t n_samples) {
  // Resolves an absent or zero batch size before the dispatch; the large path gets the raw
  // optional and resolves it again.
  VELMORA_ASSIGN_OR_RETURN(const std::size_t batch, checked_batch_size(n_samples, batch_size));
  if (!fits_mask(dag.size())) {
    return approximate_asv_batched_large(dag, f, seed, batch_size, n_samples);
  }
  return estimate_fixed_budget_batched<MaskTraits>(dag, f, seed, batch, n_samples);
}

Result<AsvResult> approximate_asv_adaptive(const Dag& dag, const ValueFunction& f,
                                           const AdaptiveConfig& config) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  // Graphs that do not fit a mask run the same adaptive estimator with LargeTraits.
  if (!fits_mask(dag.size())) return approximate_asv_adaptive_large(dag, f, config);
  const SamplerInputs in(dag);
  return adaptive_importance<MaskTraits>(in, f, config);
}

Result<AsvResult> approximate_asv_adaptive_batched(const Dag& dag, const BatchValueFunction& f,
                                                   const AdaptiveConfig& config) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  if (!fits_mask(dag.size())) return approximate_asv_adaptive_batched_large(dag, f, config);
  const SamplerInputs in(dag);
  // The same adaptive_importance serves the batch function; EvaluationFor picks its evaluation
  // from the type of F, so the same seed walks the same orderings.
  return adaptive_importance<MaskTraits>(in, f, config);
}

Result<AsvResult> approximate_asv_uniform_sparse(const ValueFunction& f,
                                                 std::optional<std::uint64_t> seed,
                                                 std::size_t n_samples,
                                                 std::span<const CoalitionMask> parent_masks,
                                                 std::uint64_t memo_budget) {
  VELMORA_RETURN_IF_ERROR(check_n_samples(n_samples));
  // First-order sums are enough, because this fixed run reports values without stderr.
  UniformRun<ValueFunction, Moments::kFirst> uniform(f, parent_masks, seed, memo_budget,
                                                     fixed_over_budget, 0);
  // Draws exactly n_samples orderings, which is also the count uniform_result divides by.
  VELMORA_RETURN_IF_ERROR(uniform.add(n_samples));
  return uniform_result(uniform.sums(), n_samples, seed);
}

Result<AsvResult> approximate_asv_uniform_sparse_adaptive(
    const ValueFunction& f, const AdaptiveConfig& config,
    std::span<const CoalitionMask> parent_masks, std::uint64_t memo_budget) {
  // The two adaptive uniform entry points differ only in the over-budget text, which names the
  // matching importance-sampling entry point.
  return uniform_adaptive(f, config, parent_masks, memo_budget, adaptive_over_budget);
}

Result<AsvResult> approximate_asv_uniform_sparse_adaptive_batched(
    const BatchValueFunction& f, const AdaptiveConfig& config,
    std::span<const CoalitionMask> parent_masks, std::uint64_t memo_budget) {
  return uniform_adaptive(f, config, parent_masks, memo_budget, adaptive_batched_over_budget);
}

}  // namespace velmora
