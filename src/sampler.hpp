// Random topological orderings: the sequential sampler (with the probability of what it drew,
// for importance weights) and the scratch it reuses across draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "coalition.hpp"
#include "dag_dp_sparse.hpp"
#include "graph.hpp"
#include "rng.hpp"

namespace velmora {

// Reused for every draw of one generator; sized once so that a draw never allocates.
struct SamplerScratch {
  explicit SamplerScratch(std::size_t n) : indegree(n, 0), ready(n), order(n) {}

  std::vector<std::uint64_t> indegree;  // parents not yet placed, per node
  std::vector<std::size_t> ready;       // room for the ready list of a draw (n entries)
  std::vector<NodeId> order;            // the last ordering drawn
};

// What the batched estimators keep of one draw.
struct SampledOrdering {
  std::vector<NodeId> order;
  double log_prob = 0.0;
};

// The children lists of a graph in one array, in the order the graph keeps them: what a run
// of draws reads at every step, built once per run.
class ChildLists {
 public:
  explicit ChildLists(const Dag& dag);
  std::span<const NodeId> operator[](std::size_t v) const {
    return {flat_.data() + start_[v], flat_.data() + start_[v + 1]};
  }

 private:
  std::vector<std::size_t> start_;  // node v's children are flat_[start_[v], start_[v + 1])
  std::vector<NodeId> flat_;
};

// Per node, the length of its parents list; computed once per run.
std::vector<std::uint64_t> initial_indegree(const Dag& dag);

// Draws an ordering by taking, at every step, a uniformly random node among those whose
// parents are placed. Leaves it in `scratch.order` and returns the natural log of the
// probability of drawing exactly it. `initial` and `scratch` are sized for `n` nodes.
double sample_one_into(const Dag& dag, ChaCha12Rng& rng, SamplerScratch& scratch,
                       std::span<const std::uint64_t> initial, std::size_t n);
// The same over the graph's children lists as a run keeps them.
double sample_one_into(const ChildLists& children, ChaCha12Rng& rng, SamplerScratch& scratch,
                       std::span<const std::uint64_t> initial, std::size_t n);

// Draws an ordering exactly uniformly among all topological orderings of a graph of at most
// 63 nodes: each next node with probability proportional to the orderings of what remains,
// counts from `dp_ind_lazy` through the caller's memo (kept across draws), which may grow to
// `max_memo_entries`. Clears `out` and fills it; on an overflow of a count or of the memo
// `out` holds a partial ordering.
Status sample_uniform_sparse_into(
    ChaCha12Rng& rng, std::span<const CoalitionMask> parent_masks, std::size_t n, CountMemo& memo,
    std::vector<NodeId>& out,
    std::size_t max_memo_entries = std::numeric_limits<std::size_t>::max());

}  // namespace velmora
