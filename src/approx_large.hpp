// Importance-sampling estimates for graphs of any size: the fixed-budget and adaptive
// estimators of approx.hpp over word-array coalitions (LargeTraits) and a cache bounded to
// kLargeCacheEntries per run, chunk or pool piece. The mask estimators hand graphs of more
// than 64 nodes to these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "asv_result.hpp"
#include "coalition.hpp"
#include "graph.hpp"

namespace velmora {

// approximate_asv over word arrays: the same settings, checks, plans and result.
Result<AsvResult> approximate_asv_large(const Dag& dag, const ValueFunction& f,
                                        std::optional<std::uint64_t> seed,
                                        std::optional<std::size_t> num_threads,
                                        std::size_t n_samples, bool parallel);

// approximate_asv_batched over word arrays. A batch's missing coalitions go to `f` in
// lexicographic order of their words, in calls of at most 4096.
Result<AsvResult> approximate_asv_batched_large(const Dag& dag, const BatchValueFunction& f,
                                                std::optional<std::uint64_t> seed,
                                                std::optional<std::size_t> batch_size,
                                                std::size_t n_samples);

// approximate_asv_adaptive over word arrays: the same checks, stopping rule, standard errors
// and result.
Result<AsvResult> approximate_asv_adaptive_large(const Dag& dag, const ValueFunction& f,
                                                 const AdaptiveConfig& config);

// approximate_asv_adaptive_batched over word arrays, each batch's missing coalitions sent as
// in approximate_asv_batched_large.
Result<AsvResult> approximate_asv_adaptive_batched_large(const Dag& dag,
                                                         const BatchValueFunction& f,
                                                         const AdaptiveConfig& config);

}  // namespace velmora
