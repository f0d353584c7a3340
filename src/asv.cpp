/*
 * Gives each explainer method a thin dispatcher over one algorithm or selector. The constructor
 * derives two facts once from its private graph copy: a parent mask per node (only up to
 * kCountingMaskNodes nodes) and whether the graph is a rooted tree. Every method then validates
 * the stored graph and passes it to its algorithm, adding those facts where that algorithm reads
 * them. The three uniform-sparse methods first reject graphs too large for a counting mask. All
 * methods are const, so they may be called in any order and any number of times.
 */
#include "asv.hpp"

#include <string>
#include <string_view>

#include "approx.hpp"
#include "dag_dp.hpp"
#include "dag_dp_sparse.hpp"
#include "importance.hpp"
#include "select.hpp"
#include "topo_exact.hpp"
#include "tree.hpp"
#include "uniform_ideals.hpp"

namespace velmora {

namespace {

// The uniform sampler's size check, made before validation: InvalidConfig with `text`, whose
// "{}" becomes the node count.
Status require_counting_mask(std::size_t n, std::string_view text) {
  // Graphs within kCountingMaskNodes pass without a message being built. Otherwise the first "{}"
  // in `text` is replaced by n: with n = 70, "requires n ≤ 63, got {}" becomes "requires n ≤ 63,
  // got 70".
  if (n <= kCountingMaskNodes) return {};
  const std::size_t at = text.find("{}");
  return std::unexpected(VelmoraError::invalid_config(
      std::string(text.substr(0, at)) + std::to_string(n) + std::string(text.substr(at + 2))));
}

}  // namespace

// The graph is moved in and not checked here, so an invalid graph is reported only when an entry
// point calls validate().
AsvExplainer::AsvExplainer(Dag dag) : dag_(std::move(dag)) {
  const std::size_t n = dag_.size();
  // Beyond kCountingMaskNodes nodes, parent_masks_ stays empty and node_bit is never asked for a
  // bit past the mask. Any algorithm handed parent_masks_ for such a graph receives an empty
  // vector.
  if (n <= kCountingMaskNodes) {
    parent_masks_.resize(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
      // Sets bit p for each parent p: parents 0 and 2 of node 3 give parent_masks_[3] = 0b101.
      for (NodeId p : dag_.parents(NodeId(v))) parent_masks_[v] |= node_bit(p);
    }
  }
  // Stored for the selectors, which receive it in GraphFacts together with the graph and its
  // masks.
  is_rooted_tree_ = find_rooted_tree_root(dag_).has_value();
}

Result<AsvResult> AsvExplainer::exact(ValueFunction f) const {
  // Each entry point validates before anything else, so a bad graph fails with its own error and
  // `f` is never invoked.
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return topo_exact_asv(dag_, f);
}
Result<AsvResult> AsvExplainer::exact_dag(ValueFunction f) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return dag_exact_asv(dag_, parent_masks_, f);
}
Result<AsvResult> AsvExplainer::exact_dag_sparse(ValueFunction f) const {
  // The same as exact_dag_sparse_with_config under SparseConfig's defaults: at most 28 nodes and a
  // 2147483648-byte memory limit.
  return exact_dag_sparse_with_config(std::move(f), SparseConfig{});
}
Result<AsvResult> AsvExplainer::exact_dag_sparse_with_config(ValueFunction f,
                                                             const SparseConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return dag_exact_asv_sparse(dag_, config, parent_masks_, f);
}
Result<AsvResult> AsvExplainer::exact_tree(ValueFunction f) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return tree_exact_asv_within_budget(dag_, f);
}
Result<AsvResult> AsvExplainer::approximate(ValueFunction f, const SamplingConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  // SamplingConfig is unpacked here; its batch_size is not read, since only approximate_batched
  // uses it.
  return approximate_asv(dag_, f, config.seed, config.num_threads, config.n_samples,
                         config.parallel);
}
Result<AsvResult> AsvExplainer::approximate_batched(BatchValueFunction f,
                                                    const SamplingConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  // `parallel` and `num_threads` are not passed to the batched estimator.
  return approximate_asv_batched(dag_, f, config.seed, config.batch_size, config.n_samples);
}
Result<AsvResult> AsvExplainer::approximate_uniform_sparse(ValueFunction f,
                                                           const SamplingConfig& config) const {
  // The size check comes before validation and the n_samples test, so an oversized graph reports
  // its size even when it is also invalid or has a zero budget.
  VELMORA_RETURN_IF_ERROR(require_counting_mask(
      dag_.size(),
      "approximate_uniform_sparse requires n ≤ 63 (u64 bitmask), got {}; use approximate() for "
      "larger DAGs"));
  // Of the fixed-budget methods, only this one refuses a zero n_samples itself; approximate and
  // approximate_batched pass it on unchanged.
  if (config.n_samples == 0) {
    return std::unexpected(VelmoraError::invalid_config("n_samples must be > 0"));
  }
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  // parent_masks_ is filled here, because the size check above passed.
  return approximate_asv_uniform_sparse(f, config.seed, config.n_samples, parent_masks_,
                                        kCountMemoBudget);
}
Result<AsvResult> AsvExplainer::approximate_adaptive(ValueFunction f,
                                                     const AdaptiveConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv_adaptive(dag_, f, config);
}
Result<AsvResult> AsvExplainer::approximate_adaptive_batched(BatchValueFunction f,
                                                             const AdaptiveConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv_adaptive_batched(dag_, f, config);
}
Result<AsvResult> AsvExplainer::approximate_uniform_sparse_adaptive(
    ValueFunction f, const AdaptiveConfig& config) const {
  VELMORA_RETURN_IF_ERROR(require_counting_mask(
      dag_.size(), "approximate_uniform_sparse_adaptive requires n ≤ 63, got {}"));
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv_uniform_sparse_adaptive(f, config, parent_masks_, kCountMemoBudget);
}
Result<AsvResult> AsvExplainer::approximate_uniform_sparse_adaptive_batched(
    BatchValueFunction f, const AdaptiveConfig& config) const {
  VELMORA_RETURN_IF_ERROR(require_counting_mask(
      dag_.size(), "approximate_uniform_sparse_adaptive_batched requires n ≤ 63, got {}"));
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv_uniform_sparse_adaptive_batched(f, config, parent_masks_,
                                                         kCountMemoBudget);
}
Result<AsvResult> AsvExplainer::auto_select(ValueFunction f, const SamplingConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  // The selector receives the graph together with the masks and the tree flag derived in the
  // constructor.
  return select_auto(GraphFacts{dag_, parent_masks_, is_rooted_tree_}, f, config);
}
Result<AsvResult> AsvExplainer::auto_quality(ValueFunction f, const AdaptiveConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return select_quality(GraphFacts{dag_, parent_masks_, is_rooted_tree_}, f, config);
}

// The ideals methods take the graph alone, without parent masks, and return IdealsResult instead
// of AsvResult.
Result<IdealsResult> AsvExplainer::exact_ideals(ValueFunction f, const IdealsConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return exact_asv_ideals(dag_, config, f);
}
Result<IdealsResult> AsvExplainer::exact_ideals_batched(BatchValueFunction f,
                                                        const IdealsConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return exact_asv_ideals_batched(dag_, config, f);
}
Result<IdealsResult> AsvExplainer::uniform_ideals(ValueFunction f, const AdaptiveConfig& config,
                                                  const IdealsConfig& ideals) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return uniform_asv_ideals(dag_, ideals, config, f);
}
Result<IdealsResult> AsvExplainer::uniform_ideals_batched(BatchValueFunction f,
                                                          const AdaptiveConfig& config,
                                                          const IdealsConfig& ideals) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return uniform_asv_ideals_batched(dag_, ideals, config, f);
}
Result<AsvResult> AsvExplainer::approximate_importance(ValueFunction f,
                                                       const AdaptiveConfig& config,
                                                       Proposal proposal) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv_importance(dag_, f, config, proposal);
}
Result<AsvResult> AsvExplainer::approximate_importance_batched(BatchValueFunction f,
                                                               const AdaptiveConfig& config,
                                                               Proposal proposal) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return approximate_asv_importance_batched(dag_, f, config, proposal);
}
Result<AccurateResult> AsvExplainer::accurate(ValueFunction f, const AccurateConfig& config) const {
  VELMORA_RETURN_IF_ERROR(dag_.validate());
  return select_accurate(GraphFacts{dag_, parent_masks_, is_rooted_tree_}, f, config);
}

}  // namespace velmora
