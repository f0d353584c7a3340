/*
 * Runs adaptive importance sampling for both value-function forms through one template, and rates
 * a proposal on a graph without asking for any value. The two public entry points only pass their
 * own function type to importance_run. It checks the settings, builds the proposal inputs and a
 * stream of draws seeded by config.seed, then uses mask coalitions when the node count fits a mask
 * and word arrays otherwise.
 */
#include "importance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "adaptive.hpp"

namespace velmora {

namespace {

template <ValueFunctionContract F>
Result<AsvResult> importance_run(const Dag& dag, const F& f, const AdaptiveConfig& config,
                                 Proposal proposal) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  const ProposalInputs in(dag, proposal);
  ProposalDraws draws(in, config.seed);
  if (fits_mask(in.n)) return adaptive_importance_from<MaskTraits>(draws, in.n, f, config);
  return adaptive_importance_from<LargeTraits>(draws, in.n, f, config);
}

}  // namespace

Result<AsvResult> approximate_asv_importance(const Dag& dag, const ValueFunction& f,
                                             const AdaptiveConfig& config, Proposal proposal) {
  return importance_run(dag, f, config, proposal);
}

Result<AsvResult> approximate_asv_importance_batched(const Dag& dag, const BatchValueFunction& f,
                                                     const AdaptiveConfig& config,
                                                     Proposal proposal) {
  return importance_run(dag, f, config, proposal);
}

double proposal_ess_ratio(const ProposalInputs& in, std::uint64_t seed, std::size_t draws) {
  if (draws == 0) return std::numeric_limits<double>::quiet_NaN();
  ProposalDraws stream(in, seed);
  std::vector<double> log_weights(draws);
  for (double& l : log_weights) l = stream.draw();
  // Each weight is scaled by the largest, so the largest becomes exp(0) = 1 and none overflows;
  // the scale cancels in w * w / w2. For example, two equal log weights give w = 2 and w2 = 2, so
  // the ratio is 4 / 2 / 2 = 1.
  const double top = *std::ranges::max_element(log_weights);
  double w = 0.0, w2 = 0.0;
  for (double l : log_weights) {
    const double x = std::exp(l - top);
    w += x;
    w2 += x * x;
  }
  return w * w / w2 / static_cast<double>(draws);
}

}  // namespace velmora
