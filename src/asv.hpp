// The native explainer: a private validated graph copy, the facts derived from it once,
// and one entry point per computation method.
#pragma once

#include <cstdint>
#include <vector>

#include "accurate.hpp"
#include "asv_result.hpp"
#include "coalition.hpp"
#include "exact_ideals.hpp"
#include "graph.hpp"
#include "proposal.hpp"

namespace velmora {

class AsvExplainer {
 public:
  // Takes a graph the caller has validated; never fails.
  explicit AsvExplainer(Dag dag);

  const Dag& dag() const { return dag_; }
  // One mask of parents per node; empty for graphs of more than 63 nodes.
  const std::vector<CoalitionMask>& parent_masks() const { return parent_masks_; }
  bool is_rooted_tree() const { return is_rooted_tree_; }

  // Entry points: each validates, checks its own limits, runs its algorithm.
  Result<AsvResult> exact(ValueFunction f) const;
  Result<AsvResult> exact_dag(ValueFunction f) const;
  Result<AsvResult> exact_dag_sparse(ValueFunction f) const;
  Result<AsvResult> exact_dag_sparse_with_config(ValueFunction f, const SparseConfig& config) const;
  Result<AsvResult> exact_tree(ValueFunction f) const;
  Result<AsvResult> approximate(ValueFunction f, const SamplingConfig& config) const;
  Result<AsvResult> approximate_batched(BatchValueFunction f, const SamplingConfig& config) const;
  Result<AsvResult> approximate_uniform_sparse(ValueFunction f, const SamplingConfig& config) const;
  Result<AsvResult> approximate_adaptive(ValueFunction f, const AdaptiveConfig& config) const;
  Result<AsvResult> approximate_adaptive_batched(BatchValueFunction f,
                                                 const AdaptiveConfig& config) const;
  Result<AsvResult> approximate_uniform_sparse_adaptive(ValueFunction f,
                                                        const AdaptiveConfig& config) const;
  Result<AsvResult> approximate_uniform_sparse_adaptive_batched(BatchValueFunction f,
                                                                const AdaptiveConfig& config) const;
  Result<AsvResult> auto_select(ValueFunction f, const SamplingConfig& config) const;
  Result<AsvResult> auto_quality(ValueFunction f, const AdaptiveConfig& config) const;
  // Beyond the specified methods: adaptive importance sampling from a proposal, any node count.
  Result<AsvResult> approximate_importance(ValueFunction f, const AdaptiveConfig& config,
                                           Proposal proposal) const;
  Result<AsvResult> approximate_importance_batched(BatchValueFunction f,
                                                   const AdaptiveConfig& config,
                                                   Proposal proposal) const;
  // The method that meets a relative-error target and/or a budget of value calls cheapest.
  Result<AccurateResult> accurate(ValueFunction f, const AccurateConfig& config) const;

  // Over the order ideals, any node count: exact values, and adaptive uniform sampling.
  Result<IdealsResult> exact_ideals(ValueFunction f, const IdealsConfig& config) const;
  Result<IdealsResult> exact_ideals_batched(BatchValueFunction f, const IdealsConfig& config) const;
  Result<IdealsResult> uniform_ideals(ValueFunction f, const AdaptiveConfig& config,
                                      const IdealsConfig& ideals) const;
  Result<IdealsResult> uniform_ideals_batched(BatchValueFunction f, const AdaptiveConfig& config,
                                              const IdealsConfig& ideals) const;

 private:
  Dag dag_;
  std::vector<CoalitionMask> parent_masks_;
  bool is_rooted_tree_ = false;
};

}  // namespace velmora
