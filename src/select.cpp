#include "select.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "approx.hpp"
#include "dag_dp.hpp"
#include "dag_dp_sparse.hpp"
#include "topo_exact.hpp"
#include "tree.hpp"

namespace velmora {

namespace {

// Largest graph whose orders are enumerated.
constexpr std::size_t kEnumeratedNodes = 8;
// max_nodes of the sparse attempts on at most 20 nodes.
constexpr std::uint64_t kSmallSparseMaxNodes = 28;
// Ideal budget of the sparse attempts beyond 20 nodes (from 29 nodes for auto), and of trees.
constexpr std::uint64_t kLargeIdealBudget = 250000;

// Failures of the sparse programme after which the ladder moves on.
bool sparse_may_fall_back(const VelmoraError& e) {
  return e.kind() == ErrorKind::InvalidConfig || e.kind() == ErrorKind::LinearExtensionOverflow;
}

// True when the graph certainly has more than `budget` order ideals: the nodes of one depth
// (longest path from a source) form an antichain, and every subset of an antichain of k
// nodes generates its own ideal, so there are at least 2^k. Cheap next to counting ideals
// one by one up to a budget of tens of millions.
bool surely_over_ideal_budget(const Dag& dag, std::uint64_t budget) {
  const std::size_t n = dag.size();
  std::vector<std::size_t> depth(n, 0), pending(n), per_depth(n, 0), queue;
  queue.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    pending[v] = dag.parents(NodeId(v)).size();
    if (pending[v] == 0) queue.push_back(v);
  }
  std::size_t widest = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::size_t v = queue[i];
    widest = std::max(widest, ++per_depth[depth[v]]);
    for (NodeId c : dag.children(NodeId(v))) {
      depth[c.index()] = std::max(depth[c.index()], depth[v] + 1);
      if (--pending[c.index()] == 0) queue.push_back(c.index());
    }
  }
  // 2^64 and more ideals exceed every budget.
  return widest >= 64 || (std::uint64_t{1} << widest) > budget;
}

// At most `budget` order ideals; callers guarantee a graph that fits the parent masks.
bool within_ideal_budget(const GraphFacts& graph, std::uint64_t budget) {
  return !surely_over_ideal_budget(graph.dag, budget) &&
         estimate_sparse_feasible(graph.dag, graph.parent_masks, budget);
}

LadderEnd decided(Result<AsvResult> result) { return LadderEnd{std::move(result), {}}; }
LadderEnd to_sampling(Fallback fallback) { return LadderEnd{std::nullopt, std::move(fallback)}; }

// The one sparse attempt: its success (marked as given up `abandoned`) or a failure that
// ends the selection decides; a failure the ladder may step past is given up with its detail.
LadderEnd sparse_rung(const GraphFacts& graph, const ValueFunction& f, const SparseConfig& config,
                      const Fallback& abandoned = {}) {
  Result<AsvResult> sparse = dag_exact_asv_sparse(graph.dag, config, graph.parent_masks, f);
  if (sparse || !sparse_may_fall_back(sparse.error())) {
    return decided(mark_selected(std::move(sparse), "exact_dag_sparse", abandoned));
  }
  return to_sampling({"exact_dag_sparse", sparse.error().detail()});
}

// Graphs that are not rooted trees.
LadderEnd general_ladder(const GraphFacts& graph, const ValueFunction& f,
                         const ExactLadderRules& rules) {
  const std::size_t n = graph.dag.size();
  if (n <= kDenseMaxNodes) {
    // The dense programme (2^n states) is the fallback, taken silently.
    if (within_ideal_budget(graph, std::uint64_t{1} << (n - 1))) {
      LadderEnd sparse =
          sparse_rung(graph, f, SparseConfig{kSmallSparseMaxNodes, rules.sparse_memory_bytes});
      if (sparse.decided) return sparse;
    }
    return decided(mark_selected(dag_exact_asv(graph.dag, graph.parent_masks, f), "exact_dag"));
  }
  if (rules.mid_size && n <= rules.mid_size->config.max_nodes) {
    const MidSizeSparseRule& rule = *rules.mid_size;
    if (!within_ideal_budget(graph, rule.ideal_budget)) {
      return to_sampling({"exact_dag_sparse", "order ideal count exceeds sparse memory budget (" +
                                                  std::to_string(rule.ideal_budget) + " states)"});
    }
    return sparse_rung(graph, f, rule.config);
  }
  if (n <= kCountingMaskNodes && within_ideal_budget(graph, kLargeIdealBudget)) {
    return sparse_rung(graph, f, SparseConfig{n, rules.sparse_memory_bytes});
  }
  return to_sampling({});
}

// Rooted trees of more than 8 nodes: the closed form when its budget allows, then the sparse
// programme.
LadderEnd tree_ladder(const GraphFacts& graph, const ValueFunction& f,
                      const ExactLadderRules& rules) {
  const std::size_t n = graph.dag.size();
  Result<AsvResult> tree = tree_exact_asv_within_budget(graph.dag, f);
  if (tree) return decided(mark_selected(std::move(tree), "exact_tree"));
  Fallback fallback{"exact_tree", {}};
  switch (tree.error().kind()) {
    case ErrorKind::TreeBudgetExceeded:
      fallback.reason = "tree shape exceeded exact_tree's feasibility budget";
      break;
    case ErrorKind::InvalidConfig:
      fallback.reason = "tree exceeds exact_tree's n \u2264 64 bitmask limit";
      break;
    default:
      return decided(std::move(tree));
  }
  if (n <= kCountingMaskNodes) {
    if (within_ideal_budget(graph, kLargeIdealBudget)) {
      LadderEnd sparse =
          sparse_rung(graph, f, SparseConfig{n, rules.sparse_memory_bytes}, fallback);
      if (sparse.decided) return sparse;
    }
    fallback.reason += "; exact_dag_sparse also infeasible for this DAG";
  }
  return to_sampling(std::move(fallback));
}

}  // namespace

Result<AsvResult> mark_selected(Result<AsvResult> result, const char* method,
                                const Fallback& fallback) {
  if (result) {
    result->selected_method = method;
    if (fallback.from) {
      result->fallback_from = fallback.from;
      result->fallback_reason = fallback.reason;
    }
  }
  return result;
}

LadderEnd exact_ladder(const GraphFacts& graph, const ValueFunction& f,
                       const ExactLadderRules& rules) {
  if (graph.dag.size() <= kEnumeratedNodes) {
    return decided(mark_selected(topo_exact_asv(graph.dag, f), "exact"));
  }
  return graph.is_rooted_tree ? tree_ladder(graph, f, rules) : general_ladder(graph, f, rules);
}

Result<AsvResult> select_auto(const GraphFacts& graph, const ValueFunction& f,
                              const SamplingConfig& config) {
  LadderEnd end = exact_ladder(graph, f, kAutoLadder);
  if (end.decided) return std::move(*end.decided);
  return mark_selected(approximate_asv(graph.dag, f, config.seed, config.num_threads,
                                       config.n_samples, config.parallel),
                       "approx", end.fallback);
}

Result<AsvResult> select_quality(const GraphFacts& graph, const ValueFunction& f,
                                 const AdaptiveConfig& config, const QualityBudgets& budgets) {
  ExactLadderRules rules = kQualityLadder;
  rules.sparse_memory_bytes = budgets.sparse_memory_bytes;
  LadderEnd end = exact_ladder(graph, f, rules);
  if (end.decided) return std::move(*end.decided);
  if (graph.is_rooted_tree || graph.dag.size() > kCountingMaskNodes) {
    return mark_selected(approximate_asv_adaptive(graph.dag, f, config), "approx_adaptive",
                         end.fallback);
  }
  // 21 to 63 nodes, not a rooted tree: uniform orderings while their counts fit.
  Result<AsvResult> uniform = approximate_asv_uniform_sparse_adaptive(f, config, graph.parent_masks,
                                                                      budgets.count_memo_bytes);
  if (uniform || uniform.error().kind() != ErrorKind::LinearExtensionOverflow) {
    return mark_selected(std::move(uniform), "uniform_sparse_adaptive", end.fallback);
  }
  // The first method given up is the one reported; the reason is the uniform sampler's.
  const Fallback gave_up{end.fallback.from ? end.fallback.from : "uniform_sparse_adaptive",
                         uniform.error().detail()};
  return mark_selected(approximate_asv_adaptive(graph.dag, f, config), "approx_adaptive", gave_up);
}

}  // namespace velmora
