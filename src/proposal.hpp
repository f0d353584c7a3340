// Importance proposals for topological orderings: how the next node is chosen among the ready
// ones, and the probability of the whole ordering so drawn, for importance weights. The hook
// proposals draw exactly uniform orderings on forests and stay close to uniform on the sparse
// graphs of real causal models, where picking uniformly among ready nodes collapses the
// effective sample size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "rng.hpp"
#include "sampler.hpp"

namespace velmora {

enum class Proposal {
  // Uniform among the ready nodes (the sequential sampler of the fixed-budget methods).
  kUniform,
  // Ready node v with probability proportional to h(v) = 1 + #descendants(v): the hook-length
  // ratio e(R \ v) / e(R) of a forest, exact there.
  kDescendants,
  // The connected component C of the remaining nodes with probability |C| / |R| (exact for any
  // graph: orderings of disjoint parts interleave freely), then v within C by h(v). Sparse
  // graphs fall apart as they are placed, and each part gets its own normalisation.
  kComponents,
};

std::optional<Proposal> parse_proposal(std::string_view name);
std::string_view proposal_name(Proposal p);

// Per node, 1 + its number of descendants. Counted 64 target nodes at a time over a reverse
// topological order, so memory stays linear in the graph whatever its size. The graph is
// acyclic.
std::vector<std::uint64_t> descendant_hooks(const Dag& dag);

// Read-only inputs of one proposal, shared by every stream of a run.
struct ProposalInputs {
  ProposalInputs(const Dag& d, Proposal p);

  const Dag& dag;
  Proposal proposal;
  std::size_t n;
  std::vector<std::uint64_t> indegree;  // length of each parents list
  std::vector<std::uint64_t> hook;      // 1 + #descendants (hook proposals)
  // Components proposal: the weakly connected components of the whole graph.
  std::vector<std::uint32_t> component;   // label per node
  std::vector<std::uint32_t> comp_size;   // nodes per label
  std::vector<std::uint64_t> comp_ready;  // Σ h over the sources of each label
};

// One stream of orderings from a proposal: its own generator and scratch, sized once, so a
// draw never allocates. Same shape as ImportanceDraws.
class ProposalDraws {
 public:
  ProposalDraws(const ProposalInputs& in, std::optional<std::uint64_t> seed);

  // Draws the next ordering (see order()) and returns its log-weight, -ln q(ordering).
  double draw();
  std::span<const NodeId> order() const { return scratch_.order; }

 private:
  double draw_descendants();
  double draw_components();
  // After `placed` left component `c`: relabels the parts it fell into, if any.
  void split(std::uint32_t c, NodeId placed);

  const ProposalInputs& in_;
  ChaCha12Rng rng_;
  SamplerScratch scratch_;
  // Components proposal.
  std::vector<std::uint32_t> label_;  // kPlaced once placed
  std::vector<std::uint32_t> size_;   // remaining nodes per label
  std::vector<std::uint64_t> ready_;  // Σ h over the ready nodes per label
  std::vector<std::uint32_t> remaining_;
  std::vector<std::uint32_t> position_;  // of each remaining node in remaining_
  std::vector<std::uint32_t> seen_;
  std::vector<std::uint32_t> queue_;
  std::uint32_t stamp_ = 0;
  std::uint32_t next_label_ = 0;
};

}  // namespace velmora
