#include "asv.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "approx.hpp"
#include "cache.hpp"
#include "dag_dp.hpp"
#include "dag_dp_sparse.hpp"
#include "topo.hpp"
#include "tree.hpp"

namespace velmora {

namespace {

// Methods whose algorithms have not landed yet answer with a clear refusal.
Result<AsvResult> not_available(const char* method) {
  return std::unexpected(
      VelmoraError::invalid_config(std::string(method) + " is not available in this build"));
}

// Graphs of up to this many nodes keep their values in a table indexed by mask (2^n slots,
// at most 512 KiB) instead of a hash map: the walk looks a value up at every step of every
// order, and a direct index is several times cheaper than a hash probe.
constexpr std::size_t kDenseValueNodes = 16;

// Evaluates one coalition, its ascending ids built on the stack: a miss costs the value
// function's own work and nothing of ours on the heap.
Result<double> evaluate_mask(const ValueFunction& f, CoalitionMask mask) {
  std::array<NodeId, kMaskNodes> ids;
  std::size_t count = 0;
  for (std::size_t v : set_bits(mask)) ids[count++] = NodeId(v);
  return f(std::span<const NodeId>(ids.data(), count));
}

class DenseValueCache {
 public:
  explicit DenseValueCache(std::size_t n)
      : known_(((std::size_t{1} << n) + 63) / 64, 0), values_(new double[std::size_t{1} << n]) {}

  // The cached value of `mask`, evaluating and storing it on a miss; a failure stores nothing.
  Result<double> get(const ValueFunction& f, CoalitionMask mask) {
    if ((known_[mask / 64] >> (mask % 64)) & 1U) return values_[mask];
    VELMORA_ASSIGN_OR_RETURN(const double value, evaluate_mask(f, mask));
    values_[mask] = value;
    known_[mask / 64] |= std::uint64_t{1} << (mask % 64);
    return value;
  }

 private:
  std::vector<std::uint64_t> known_;
  std::unique_ptr<double[]> values_;  // left uninitialised: only known slots are read
};

class HashValueCache {
 public:
  explicit HashValueCache(std::size_t) {}
  Result<double> get(const ValueFunction& f, CoalitionMask mask) {
    if (auto it = cache_.find(mask); it != cache_.end()) return it->second;
    VELMORA_ASSIGN_OR_RETURN(const double value, evaluate_mask(f, mask));
    cache_.emplace(mask, value);
    return value;
  }

 private:
  ValueCache cache_;
};

// Exact ASV walked along the enumeration: each node's "with" value is looked up when it is
// pushed, its "without" value is the one its parent level looked up, and every complete
// order adds the marginal of each position to that node's sum. The value-function calls
// and the floating-point operations are those of walking every stored order in turn
// (with before without, (with - without) + sum per position, orders in lexicographic
// order), at O(n) memory.
template <typename Cache>
struct ExactWalk {
  const ValueFunction& f;
  Cache cache;
  std::vector<CoalitionMask> masks;  // masks[d]: the first d nodes of the prefix
  std::vector<double> values;        // values[d]: v(masks[d]); values[0] known once fetched
  std::vector<double> deltas;        // deltas[d]: the marginal of the node at position d
  std::vector<double> sums;
  std::size_t orders = 0;
  bool have_empty = false;

  ExactWalk(const ValueFunction& fn, std::size_t n)
      : f(fn), cache(n), masks(n + 1, 0), values(n + 1, 0.0), deltas(n, 0.0), sums(n, 0.0) {}

  Status enter(std::span<const NodeId> prefix, NodeId c) {
    const std::size_t d = prefix.size();
    const CoalitionMask with = masks[d] | node_bit(c);
    VELMORA_ASSIGN_OR_RETURN(const double v_with, cache.get(f, with));
    if (!have_empty) {
      // The empty coalition is the very first "without" lookup.
      VELMORA_ASSIGN_OR_RETURN(values[0], cache.get(f, 0));
      have_empty = true;
    }
    masks[d + 1] = with;
    values[d + 1] = v_with;
    deltas[d] = v_with - values[d];
    return {};
  }

  Status complete(std::span<const NodeId> order) {
    for (std::size_t d = 0; d < order.size(); ++d) {
      double& sum = sums[order[d].index()];
      sum = deltas[d] + sum;
    }
    ++orders;
    return {};
  }
};

template <typename Cache>
Result<AsvResult> exact_walk(const Dag& dag, const ValueFunction& f) {
  const std::size_t n = dag.size();
  ExactWalk<Cache> walk(f, n);
  VELMORA_RETURN_IF_ERROR(visit_topos(dag, walk));
  AsvResult result;
  const double scale = 1.0 / static_cast<double>(walk.orders);
  result.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) result.values[i] = walk.sums[i] * scale;
  result.n_samples = walk.orders;
  result.is_exact = true;
  return result;
}

// Automatic selection: the sparse programme's settings and the ideal budgets that bound
// exact work at each size.
constexpr SparseConfig kAutoSparse{28, 2147483648ULL};
constexpr std::uint64_t kAutoMidIdealBudget = 26843545;  // 21 to 28 nodes
constexpr std::uint64_t kAutoLargeIdealBudget = 250000;  // 29 to 63 nodes, and trees

// Failures of the sparse programme after which selection moves on to the next method.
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
  return widest >= 64 || (std::uint64_t{1} << widest) > budget;
}

Result<AsvResult> chosen(Result<AsvResult> r, const char* method) {
  if (r) r->selected_method = method;
  return r;
}

Result<AsvResult> fell_back(Result<AsvResult> r, const char* method, const char* from,
                            std::string reason) {
  if (r) {
    r->selected_method = method;
    r->fallback_from = from;
    r->fallback_reason = std::move(reason);
  }
  return r;
}

}  // namespace

AsvExplainer::AsvExplainer(Dag dag) : dag_(std::move(dag)) {
  const std::size_t n = dag_.size();
  if (n <= kCountingMaskNodes) {
    parent_masks_.resize(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
      for (NodeId p : dag_.parents(NodeId(v))) parent_masks_[v] |= node_bit(p);
    }
  }
  is_rooted_tree_ = find_rooted_tree_root(dag_).has_value();
}

Result<AsvResult> AsvExplainer::exact(ValueFunction f) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  const std::size_t n = dag_.size();
  VELMORA_RETURN_IF_ERROR(require_mask(n));
  return n <= kDenseValueNodes ? exact_walk<DenseValueCache>(dag_, f)
                               : exact_walk<HashValueCache>(dag_, f);
}
Result<AsvResult> AsvExplainer::exact_dag(ValueFunction f) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return dag_exact_asv(dag_, parent_masks_, f);
}
Result<AsvResult> AsvExplainer::exact_dag_sparse(ValueFunction f) const {
  return exact_dag_sparse_with_config(std::move(f), SparseConfig{});
}
Result<AsvResult> AsvExplainer::exact_dag_sparse_with_config(ValueFunction f,
                                                             const SparseConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return dag_exact_asv_sparse(dag_, config, parent_masks_, f);
}
Result<AsvResult> AsvExplainer::exact_tree(ValueFunction f) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  VELMORA_ASSIGN_OR_RETURN(const NodeId root, find_rooted_tree_root(dag_));
  const TreeCostEstimate cost =
      estimate_tree_exact_cost(dag_, root, kTreeSideBudget, kTreeWorkBudget);
  if (!cost.feasible) {
    return std::unexpected(VelmoraError::tree_budget_exceeded(
        cost.largest_side_product, cost.side_budget, cost.total_work, cost.work_budget));
  }
  return tree_exact_asv(dag_, f);
}
Result<AsvResult> AsvExplainer::approximate(ValueFunction f, const SamplingConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv(dag_, f, config.seed, config.num_threads, config.n_samples,
                         config.parallel);
}
Result<AsvResult> AsvExplainer::approximate_batched(BatchValueFunction f,
                                                    const SamplingConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv_batched(dag_, f, config.seed, config.batch_size, config.n_samples);
}
Result<AsvResult> AsvExplainer::approximate_uniform_sparse(ValueFunction,
                                                           const SamplingConfig&) const {
  return not_available("uniform_sparse");
}
Result<AsvResult> AsvExplainer::approximate_adaptive(ValueFunction, const AdaptiveConfig&) const {
  return not_available("approx_adaptive");
}
Result<AsvResult> AsvExplainer::approximate_adaptive_batched(BatchValueFunction,
                                                             const AdaptiveConfig&) const {
  return not_available("approx_adaptive_batch");
}
Result<AsvResult> AsvExplainer::approximate_uniform_sparse_adaptive(ValueFunction,
                                                                    const AdaptiveConfig&) const {
  return not_available("uniform_sparse_adaptive");
}
Result<AsvResult> AsvExplainer::approximate_uniform_sparse_adaptive_batched(
    BatchValueFunction, const AdaptiveConfig&) const {
  return not_available("uniform_sparse_adaptive_batch");
}
Result<AsvResult> AsvExplainer::auto_select(ValueFunction f, const SamplingConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  const std::size_t n = dag_.size();
  // Every attempt borrows the one function; none of them copies what it wraps.
  const auto fn = [&f]() -> ValueFunction { return std::cref(f); };
  const auto sparse_feasible = [this](std::uint64_t budget) {
    return !surely_over_ideal_budget(dag_, budget) &&
           estimate_sparse_feasible(dag_, parent_masks_, budget);
  };

  if (n <= 8) return chosen(exact(fn()), "exact");

  if (!is_rooted_tree_) {
    if (n <= 20) {
      // The dense programme (2^n states) is the fallback, taken silently.
      if (sparse_feasible(std::uint64_t{1} << (n - 1))) {
        auto sparse = exact_dag_sparse_with_config(fn(), kAutoSparse);
        if (sparse || !sparse_may_fall_back(sparse.error())) {
          return chosen(std::move(sparse), "exact_dag_sparse");
        }
      }
      return chosen(exact_dag(fn()), "exact_dag");
    }
    if (n <= 28) {
      if (!sparse_feasible(kAutoMidIdealBudget)) {
        return fell_back(approximate(fn(), config), "approx", "exact_dag_sparse",
                         "order ideal count exceeds sparse memory budget (" +
                             std::to_string(kAutoMidIdealBudget) + " states)");
      }
      auto sparse = exact_dag_sparse_with_config(fn(), kAutoSparse);
      if (sparse || !sparse_may_fall_back(sparse.error())) {
        return chosen(std::move(sparse), "exact_dag_sparse");
      }
      return fell_back(approximate(fn(), config), "approx", "exact_dag_sparse",
                       sparse.error().detail());
    }
    if (n <= kCountingMaskNodes && sparse_feasible(kAutoLargeIdealBudget)) {
      auto sparse =
          exact_dag_sparse_with_config(fn(), SparseConfig{n, kAutoSparse.memory_limit_bytes});
      if (sparse || !sparse_may_fall_back(sparse.error())) {
        return chosen(std::move(sparse), "exact_dag_sparse");
      }
      return fell_back(approximate(fn(), config), "approx", "exact_dag_sparse",
                       sparse.error().detail());
    }
    return chosen(approximate(fn(), config), "approx");
  }

  // A rooted tree of at least 9 nodes: the closed form when its budget allows, then the
  // sparse programme, then sampling.
  std::string reason;
  const NodeId root = *find_rooted_tree_root(dag_);
  const TreeCostEstimate cost =
      estimate_tree_exact_cost(dag_, root, kTreeSideBudget, kTreeWorkBudget);
  Result<AsvResult> tree =
      cost.feasible
          ? tree_exact_asv(dag_, f)
          : std::unexpected(VelmoraError::tree_budget_exceeded(
                cost.largest_side_product, cost.side_budget, cost.total_work, cost.work_budget));
  if (tree) return chosen(std::move(tree), "exact_tree");
  switch (tree.error().kind()) {
    case ErrorKind::TreeBudgetExceeded:
      reason = "tree shape exceeded exact_tree's feasibility budget";
      break;
    case ErrorKind::InvalidConfig:
      reason = "tree exceeds exact_tree's n \u2264 64 bitmask limit";
      break;
    default:
      return tree;
  }
  if (n <= kCountingMaskNodes && sparse_feasible(kAutoLargeIdealBudget)) {
    auto sparse =
        exact_dag_sparse_with_config(fn(), SparseConfig{n, kAutoSparse.memory_limit_bytes});
    if (sparse) return fell_back(std::move(sparse), "exact_dag_sparse", "exact_tree", reason);
    if (!sparse_may_fall_back(sparse.error())) return sparse;
  }
  if (n <= kCountingMaskNodes) reason += "; exact_dag_sparse also infeasible for this DAG";
  return fell_back(approximate(fn(), config), "approx", "exact_tree", std::move(reason));
}
Result<AsvResult> AsvExplainer::auto_quality(ValueFunction, const AdaptiveConfig&) const {
  return not_available("auto_quality");
}

}  // namespace velmora
