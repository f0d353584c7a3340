// Fixed-budget importance-sampling estimates of the ASV. The walk, the accumulators and the
// estimator steps they are built from live in walk.hpp and sampling.hpp, the plans in
// importance_plans.hpp. Graphs of more than 64 nodes go on to approx_large.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "asv_result.hpp"
#include "coalition.hpp"
#include "graph.hpp"
#include "sampling.hpp"
#include "walk.hpp"

namespace velmora {

// Self-normalised importance-sampling estimate from `n_samples` orderings of the sequential
// sampler. Plans: sequential (seed, not parallel), seeded chunks on the default task arena
// (seed, parallel; `num_threads` chunks, default the arena's concurrency) and unseeded pool
// pieces (no seed). The DAG has been validated.
Result<AsvResult> approximate_asv(const Dag& dag, const ValueFunction& f,
                                  std::optional<std::uint64_t> seed,
                                  std::optional<std::size_t> num_threads, std::size_t n_samples,
                                  bool parallel);

// The same estimate drawn in batches of `batch_size` orderings (absent: 256, 0 counts as 1);
// each batch's missing coalitions go to `f` in one call, in ascending mask order.
Result<AsvResult> approximate_asv_batched(const Dag& dag, const BatchValueFunction& f,
                                          std::optional<std::uint64_t> seed,
                                          std::optional<std::size_t> batch_size,
                                          std::size_t n_samples);

}  // namespace velmora
