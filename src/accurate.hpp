// The entry point that picks by predicted cost: given a relative-error target and/or a budget
// of value calls, exact over the order ideals when there are fewer of them than the calls
// sampling would need, exactly uniform orderings where the order counts fit, and otherwise
// importance sampling with the proposal whose weights are best on this graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "asv_result.hpp"
#include "coalition.hpp"
#include "proposal.hpp"
#include "select.hpp"

namespace velmora {

struct AccurateConfig {
  // Target: the `ci` interval of every node within rel_error × the largest |value|.
  std::optional<double> rel_error = 0.01;
  // Budget of value-function calls, never exceeded.
  std::optional<std::uint64_t> max_calls;
  double ci = 0.95;
  std::optional<std::uint64_t> seed;
  // Most orderings between two checks of the target.
  std::size_t batch_size = 1000;
  // Most orderings of a sampling run, a guard for targets the value function cannot meet.
  std::size_t max_samples = 10000000;
};

// Orderings of the pilot that measures the spread of the contributions before the choice
// between exact and sampling; the same orderings count towards the sampled estimate.
inline constexpr std::size_t kPilotOrderings = 200;
// Orderings per proposal in the weights-only pilot that ranks the proposals (no value calls).
inline constexpr std::size_t kProposalPilotDraws = 1000;
// Least effective sample size at which a sampled run may declare the target met: the
// delta-method error of fewer weighted orderings is itself too uncertain.
inline constexpr double kLeastTargetEss = 100.0;

struct AccurateResult {
  // Values; per-node standard errors (0 for an exact result); ESS and n_samples of a sampled
  // result; n_order_ideals when they were counted; selected_method.
  AsvResult result;
  std::optional<Proposal> proposal;  // the importance proposal, when one was used
  std::string reason;                // why this method
  std::uint64_t value_calls = 0;
  // z × the largest standard error / the largest |value| (0 for exact).
  double relative_half_width = 0.0;
  bool target_met = false;
  // Value calls sampling was predicted to need for the target, when a pilot ran.
  std::optional<double> predicted_calls;
};

// Refuses settings that leave nothing to aim at or cannot be met, before any value is asked
// for: neither a target nor a budget, a target that is not a positive finite number, a budget
// of 0, a ci outside (0, 1), no orderings per batch or in all.
Status check_accurate(const AccurateConfig& config);

Result<AccurateResult> select_accurate(const GraphFacts& graph, const ValueFunction& f,
                                       const AccurateConfig& config);

}  // namespace velmora
