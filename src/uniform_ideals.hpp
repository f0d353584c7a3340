// Adaptive estimates from uniformly drawn topological orders of a graph of any size, drawn
// from order counts over its ideals that cannot overflow.
#pragma once

#include "asv_result.hpp"
#include "coalition.hpp"
#include "exact_ideals.hpp"
#include "graph.hpp"

namespace velmora {

// Enumerates the ideals of a validated graph (within config.max_ideals), counts the orders of
// the up-set each leaves, then draws orders in batches under the adaptive stopping rule:
// each next node u among those addable to the placed ideal S with probability
// b(S ∪ {u}) / b(S). While the graph's order count fits 64 bits the choice is an exact integer
// draw and the orders are exactly uniform; beyond, it compares a 64-bit uniform fraction with
// the count ratios, which are right to weight_error_bound relative. Every prefix of an order is
// an ideal, so values are cached by ideal number: each ideal reaches the value function once.
// values = S1 / N, stderr the plain sample error, ess = N, converged as in the adaptive
// methods; the settings are checked (as the adaptive methods do) before anything else.
Result<IdealsResult> uniform_asv_ideals(const Dag& dag, const IdealsConfig& ideals,
                                        const AdaptiveConfig& config, const ValueFunction& f);
// The same with each batch's ideals not yet known asked in calls of at most 4096, in ideal
// order; the same seed gives the same result as uniform_asv_ideals bit for bit.
Result<IdealsResult> uniform_asv_ideals_batched(const Dag& dag, const IdealsConfig& ideals,
                                                const AdaptiveConfig& config,
                                                const BatchValueFunction& f);

}  // namespace velmora
