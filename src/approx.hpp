// Fixed-budget importance-sampling estimates of the ASV. The walk, the accumulators and the
// estimator steps they are built from live in walk.hpp and sampling.hpp, the plans in
// importance_plans.hpp. Graphs of more than 64 nodes go on to approx_large.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// ---- Adaptive importance sampling -------------------------------------------------------

// Importance-sampled estimate from batches of `config.batch_size` orderings until the largest
// relative change of the estimates between two tests is below `config.rel_tol` or
// `config.max_samples` orderings are drawn, with per-node standard errors (delta method of the
// ratio) and the convergence flag. The DAG has been validated.
Result<AsvResult> approximate_asv_adaptive(const Dag& dag, const ValueFunction& f,
                                           const AdaptiveConfig& config);

// The same run with each batch's missing coalitions sent to `f` in one call, in ascending mask
// order; the same seed gives the same result as approximate_asv_adaptive.
Result<AsvResult> approximate_asv_adaptive_batched(const Dag& dag, const BatchValueFunction& f,
                                                   const AdaptiveConfig& config);

// ---- Uniform sparse sampling -------------------------------------------------------------

// Memory budget of the uniform sampler's count memo from every entry point: 2^31 bytes.
inline constexpr std::uint64_t kCountMemoBudget = 2147483648ULL;

// Estimate from `n_samples` exactly uniform orderings of a validated graph of at most 63 nodes
// (one parent mask per node): every ordering counts the same, so the ESS is n_samples. The
// count memo may take `memo_budget` bytes at kSparseBytesPerState bytes per entry.
Result<AsvResult> approximate_asv_uniform_sparse(const ValueFunction& f,
                                                 std::optional<std::uint64_t> seed,
                                                 std::size_t n_samples,
                                                 std::span<const CoalitionMask> parent_masks,
                                                 std::uint64_t memo_budget);

// Uniform orderings in batches until the estimates settle, as approximate_asv_adaptive (the
// ESS gate aside: the ESS ratio of uniform orderings is 1), with the plain sample errors.
Result<AsvResult> approximate_asv_uniform_sparse_adaptive(
    const ValueFunction& f, const AdaptiveConfig& config,
    std::span<const CoalitionMask> parent_masks, std::uint64_t memo_budget);

// The same with each batch's missing coalitions sent to `f` in one call; the same seed gives
// the same result as approximate_asv_uniform_sparse_adaptive.
Result<AsvResult> approximate_asv_uniform_sparse_adaptive_batched(
    const BatchValueFunction& f, const AdaptiveConfig& config,
    std::span<const CoalitionMask> parent_masks, std::uint64_t memo_budget);

}  // namespace velmora
