/*
 * Implements a uniform draw that fails once its count memo outgrows the budget, the error for a
 * batch value function returning the wrong count, and the self-normalized importance result.
 */
#include "sampling.hpp"

namespace velmora {

Status UniformDraws::draw() {
  Status drawn = sample_uniform_sparse_into(rng_, parent_masks_, parent_masks_.size(), memo_,
                                            order_, max_entries_);
  // A draw cut short by the entry limit fails here too, with the run's own message.
  if (memo_.size() > max_entries_) {
    // The budget check runs before the draw's own status is returned, so an overrun reports the
    // run's budget error; >> 20 gives whole MB, 3,145,728 bytes as 3.
    return std::unexpected(over_budget_(memo_budget_ >> 20, memo_.size()));
  }
  return drawn;
}

VelmoraError batch_count_mismatch(std::size_t returned, std::size_t asked) {
  return VelmoraError::value_function_failed("value_fn_batch returned " + std::to_string(returned) +
                                             " values for " + std::to_string(asked) +
                                             " coalitions");
}

AsvResult importance_result(const SampleTotals& totals, std::size_t n_samples,
                            std::optional<std::uint64_t> seed) {
  AsvResult result;
  result.values.resize(totals.sums.size());
  for (std::size_t v = 0; v < totals.sums.size(); ++v) {
    result.values[v] = totals.sums[v].sum / totals.w.sum;
  }
  result.ess = totals.w.sum * totals.w.sum / totals.w2.sum;
  result.n_samples = n_samples;
  result.seed = seed;
  result.is_exact = false;
  return result;
}

}  // namespace velmora
