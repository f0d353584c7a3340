/*
 * Runs the fixed-budget, batched and adaptive importance estimators with LargeTraits, the
 * coalition form used for graphs too big for a single mask. Each entry point checks its settings
 * and then calls the same templated estimator as the mask path, so the two paths differ only in
 * how coalitions are held.
 */
#include "approx_large.hpp"

#include "adaptive.hpp"
#include "importance_plans.hpp"

namespace velmora {

Result<AsvResult> approximate_asv_large(const Dag& dag, const ValueFunction& f,
                                        std::optional<std::uint64_t> seed,
                                        std::optional<std::size_t> num_threads,
                                        std::size_t n_samples, bool parallel) {
  // Repeats the check approximate_asv made, so this entry point refuses bad settings on its own.
  VELMORA_RETURN_IF_ERROR(check_sampling_settings(n_samples, seed, num_threads, parallel));
  return estimate_fixed_budget<LargeTraits>(dag, f, seed, num_threads, n_samples, parallel);
}

Result<AsvResult> approximate_asv_batched_large(const Dag& dag, const BatchValueFunction& f,
                                                std::optional<std::uint64_t> seed,
                                                std::optional<std::size_t> batch_size,
                                                std::size_t n_samples) {
  // Resolves the batch size here too, because the batched mask entry point passes the raw
  // optional.
  VELMORA_ASSIGN_OR_RETURN(const std::size_t batch, checked_batch_size(n_samples, batch_size));
  return estimate_fixed_budget_batched<LargeTraits>(dag, f, seed, batch, n_samples);
}

Result<AsvResult> approximate_asv_adaptive_large(const Dag& dag, const ValueFunction& f,
                                                 const AdaptiveConfig& config) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  const SamplerInputs in(dag);
  return adaptive_importance<LargeTraits>(in, f, config);
}

Result<AsvResult> approximate_asv_adaptive_batched_large(const Dag& dag,
                                                         const BatchValueFunction& f,
                                                         const AdaptiveConfig& config) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  const SamplerInputs in(dag);
  // Identical to the unbatched large path apart from F; the evaluation that adaptive_importance
  // picks for a batch function prefetches each batch in one call.
  return adaptive_importance<LargeTraits>(in, f, config);
}

}  // namespace velmora
