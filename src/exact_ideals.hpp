// Exact ASV over the order ideals of a graph of any size, with order counts that cannot
// overflow: the sparse programme's weighted sum without its 63-node and 64-bit limits.
#pragma once

#include <cstdint>
#include <optional>

#include "asv_result.hpp"
#include "coalition.hpp"
#include "graph.hpp"

namespace velmora {

// Settings of the programmes over order ideals.
struct IdealsConfig {
  // Most ideals to enumerate; absent: default_max_ideals(n), what 2 GiB holds.
  std::optional<std::uint64_t> max_ideals;
};

// What the programmes over ideals report besides the common result.
struct IdealsResult {
  // values, n_samples (the ideal count for the exact programme), is_exact, n_order_ideals,
  // state_ratio (ideals / 2^n) and memory_mb (ideals · ideal_bytes(n) / 2^20), and for the
  // sampler the fields of an adaptive result.
  AsvResult asv;
  // log2 of the number of topological orders of the graph.
  double log2_orders = 0.0;
  // Bound on the relative error of every weight (exact programme: each order count product
  // f(S)·b(S ∪ {u}) / L as used, rounded to double; sampler: each draw probability); 0 only
  // for a graph whose every ideal has a single order on each side.
  double weight_error_bound = 0.0;
};

// Exact values of a validated graph: every order ideal S and node u addable to it weigh
// v(S ∪ {u}) − v(S) by f(S)·b(S ∪ {u}) / L, f counting the orders of S, b those of the rest,
// L those of the graph. Every ideal is enumerated before the first value is asked for, so a
// budget failure asks for none; each ideal is asked for once. Values are summed with
// compensation in a fixed order, so results repeat bit for bit.
Result<IdealsResult> exact_asv_ideals(const Dag& dag, const IdealsConfig& config,
                                      const ValueFunction& f);
// The same with the ideals' values asked in calls of at most 4096 coalitions, in ideal order
// (by size, then order of discovery); the same values as exact_asv_ideals bit for bit.
Result<IdealsResult> exact_asv_ideals_batched(const Dag& dag, const IdealsConfig& config,
                                              const BatchValueFunction& f);

// Most coalitions in one call of a batch value function from the programmes over ideals.
inline constexpr std::size_t kIdealsBatchCall = 4096;

}  // namespace velmora
