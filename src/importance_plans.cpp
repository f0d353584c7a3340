/*
 * Checks the sampling settings and hands out blocks of orderings to unseeded pool pieces through
 * one shared counter.
 */
#include "importance_plans.hpp"

namespace velmora {

Status check_n_samples(std::size_t n_samples) {
  if (n_samples == 0) return std::unexpected(VelmoraError::invalid_config("n_samples must be > 0"));
  return {};
}

Status check_sampling_settings(std::size_t n_samples, std::optional<std::uint64_t> seed,
                               std::optional<std::size_t> num_threads, bool parallel) {
  VELMORA_RETURN_IF_ERROR(check_n_samples(n_samples));
  // Zero chunks would leave every weight sum at 0 and every value at 0/0.
  if (parallel && seed && num_threads == std::size_t{0}) {
    return std::unexpected(VelmoraError::invalid_config("num_threads must be > 0"));
  }
  return {};
}

Result<std::size_t> checked_batch_size(std::size_t n_samples,
                                       std::optional<std::size_t> batch_size) {
  VELMORA_RETURN_IF_ERROR(check_n_samples(n_samples));
  // An absent batch size becomes kDefaultBatchSize, 0 becomes 1, and the result is capped at
  // n_samples; for example, a batch size of 1000 with 300 orderings gives 300.
  return std::min(std::max<std::size_t>(batch_size.value_or(kDefaultBatchSize), 1), n_samples);
}

std::size_t claim_orderings(std::atomic<std::size_t>& next, std::size_t total) {
  std::size_t start = next.load(std::memory_order_relaxed);
  std::size_t count = 0;
  do {
    if (start >= total) return 0;
    count = std::min(kPoolClaim, total - start);
  } while (!next.compare_exchange_weak(start, start + count, std::memory_order_relaxed));
  return count;
}

}  // namespace velmora
