// Method selection: the exact ladder that both selections climb, and the sampling fallbacks
// of each: fixed-budget for the automatic selection, adaptive for the quality-first one. The
// selections differ only where the ladder ends in sampling and, for graphs of 21 to 28 nodes, in
// the sparse programme's budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "asv_result.hpp"
#include "coalition.hpp"
#include "graph.hpp"

namespace velmora {

// What the selections read of the graph: the explainer's facts.
struct GraphFacts {
  const Dag& dag;  // validated
  std::span<const CoalitionMask> parent_masks;
  bool is_rooted_tree;
};

// The sparse programme's rung for mid-sized graphs that are not rooted trees.
struct MidSizeSparseRule {
  std::uint64_t ideal_budget;
  SparseConfig config;
};

// Where the two selections' exact ladders differ.
struct ExactLadderRules {
  // Graphs of 21 nodes up to config.max_nodes that are not rooted trees: the budget and
  // settings of their sparse attempt; a graph over the budget gives the programme up with a
  // recorded reason. Absent: these graphs follow the rule up to 63 nodes (budget 250000,
  // max_nodes n, and no recorded reason when the budget rules the programme out).
  std::optional<MidSizeSparseRule> mid_size;
  // memory_limit_bytes of the sparse attempts outside the mid-size rule.
  std::uint64_t sparse_memory_bytes = 2147483648ULL;
};

// The automatic selection's ladder.
inline constexpr ExactLadderRules kAutoLadder{MidSizeSparseRule{26843545, {28, 2147483648ULL}}};
// The quality-first selection's ladder.
inline constexpr ExactLadderRules kQualityLadder{};

// The exact method a selection gave up and why; `from` is null when it gave none up.
struct Fallback {
  const char* from = nullptr;
  std::string reason;
};

// How the exact ladder ended: an exact method decided (its result, or a failure that ends the
// selection), or sampling follows, after giving up `fallback`.
struct LadderEnd {
  std::optional<Result<AsvResult>> decided;
  Fallback fallback;
};

// Climbs the exact ladder: enumeration up to 8 nodes; for other graphs the sparse programme
// where its order ideals stay within budget and the dense programme up to 20 nodes; for
// rooted trees the closed form within its budget, then the sparse programme. Only
// InvalidConfig and LinearExtensionOverflow of the sparse programme and TreeBudgetExceeded or
// InvalidConfig of the closed form move the ladder on. Decided results carry
// `selected_method` and, after a fallback, `fallback_from` and `fallback_reason`.
LadderEnd exact_ladder(const GraphFacts& graph, const ValueFunction& f,
                       const ExactLadderRules& rules);

// Marks a successful result as produced by `method` after giving up `fallback`; a failure
// passes unchanged.
Result<AsvResult> mark_selected(Result<AsvResult> result, const char* method,
                                const Fallback& fallback = {});

// `auto`: the exact ladder, then fixed-budget sampling with `config` ("approx").
Result<AsvResult> select_auto(const GraphFacts& graph, const ValueFunction& f,
                              const SamplingConfig& config);

// Memory limits of the quality-first selection that its settings do not carry; the explainer
// passes the standard ones, tests lower them to reach every fallback.
struct QualityBudgets {
  std::uint64_t sparse_memory_bytes = 2147483648ULL;  // each sparse attempt
  std::uint64_t count_memo_bytes = 2147483648ULL;     // the uniform sampler's count memo
};

// `auto_quality`: the exact ladder, then adaptive sampling with `config`. Graphs of 21 to 63
// nodes that are not rooted trees get uniform orderings ("uniform_sparse_adaptive") and, when
// those overflow their counts or their memo, importance-sampled ones; every other graph gets
// importance-sampled orderings ("approx_adaptive"). The adaptive settings are checked only
// when sampling is reached.
Result<AsvResult> select_quality(const GraphFacts& graph, const ValueFunction& f,
                                 const AdaptiveConfig& config, const QualityBudgets& budgets = {});

}  // namespace velmora
