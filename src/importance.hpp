// Adaptive importance sampling over the orderings of a proposal (proposal.hpp), on graphs of
// any size: the adaptive estimator of approx.hpp with another stream of orderings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asv_result.hpp"
#include "coalition.hpp"
#include "graph.hpp"
#include "proposal.hpp"

namespace velmora {

// Batches of orderings drawn from `proposal` until the largest relative change of the
// estimates between two tests is below config.rel_tol (tests gated by ess_ratio_min) or
// max_samples orderings are drawn; self-normalised values, delta-method standard errors, the
// ESS. Masks up to 64 nodes, word arrays beyond. Checks the settings first; the DAG has been
// validated.
Result<AsvResult> approximate_asv_importance(const Dag& dag, const ValueFunction& f,
                                             const AdaptiveConfig& config, Proposal proposal);
// The same with each batch's missing coalitions sent to `f` in calls of at most 4096 (one call
// up to 64 nodes); the same seed gives the same result as the single form.
Result<AsvResult> approximate_asv_importance_batched(const Dag& dag, const BatchValueFunction& f,
                                                     const AdaptiveConfig& config,
                                                     Proposal proposal);

// Kish's ESS / n of the importance weights of `draws` orderings of `in`: what the proposal is
// worth on this graph before any value is asked for.
double proposal_ess_ratio(const ProposalInputs& in, std::uint64_t seed, std::size_t draws);

}  // namespace velmora
