#include "sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace velmora {

std::vector<std::uint64_t> initial_indegree(const Dag& dag) {
  std::vector<std::uint64_t> out(dag.size());
  for (std::size_t v = 0; v < out.size(); ++v) out[v] = dag.parents(NodeId(v)).size();
  return out;
}

ChildLists::ChildLists(const Dag& dag) : start_(dag.size() + 1, 0) {
  for (std::size_t v = 0; v < dag.size(); ++v) {
    start_[v + 1] = start_[v] + dag.children(NodeId(v)).size();
  }
  flat_.reserve(start_.back());
  for (std::size_t v = 0; v < dag.size(); ++v) {
    const auto children = dag.children(NodeId(v));
    flat_.insert(flat_.end(), children.begin(), children.end());
  }
}

namespace {

// The draw over `children_of(v)`, the children list of node v.
template <typename ChildrenOf>
double draw_ordering(ChildrenOf&& children_of, ChaCha12Rng& rng, SamplerScratch& scratch,
                     std::span<const std::uint64_t> initial, std::size_t n) {
  std::copy(initial.begin(), initial.end(), scratch.indegree.begin());
  scratch.ready.resize(n);
  scratch.order.resize(n);
  std::uint64_t* const indegree = scratch.indegree.data();
  std::size_t* const ready = scratch.ready.data();
  NodeId* const order = scratch.order.data();
  std::size_t r = 0;  // the length of the ready list
  for (std::size_t v = 0; v < n; ++v) {
    if (indegree[v] == 0) ready[r++] = v;
  }
  // The product of the ready-list sizes, with one logarithm at the end instead of one per
  // step. It is kept below 2^512 by moving whole powers of two into `halvings`, which is
  // exact, so no graph of any size overflows it.
  double product = 1.0;
  std::int64_t halvings = 0;
  for (std::size_t step = 0; step < n; ++step) {
    product *= static_cast<double>(r);
    if (product > 0x1p512) [[unlikely]] {
      product = std::ldexp(product, -512);
      halvings += 512;
    }
    const std::size_t k = rng.uniform_index(r);
    const std::size_t v = ready[k];
    ready[k] = ready[--r];
    order[step] = NodeId(v);
    for (NodeId c : children_of(v)) {
      if (--indegree[c.index()] == 0) ready[r++] = c.index();
    }
  }
  return -(std::log(product) + static_cast<double>(halvings) * std::numbers::ln2);
}

}  // namespace

double sample_one_into(const Dag& dag, ChaCha12Rng& rng, SamplerScratch& scratch,
                       std::span<const std::uint64_t> initial, std::size_t n) {
  return draw_ordering([&](std::size_t v) { return dag.children(NodeId(v)); }, rng, scratch,
                       initial, n);
}

double sample_one_into(const ChildLists& children, ChaCha12Rng& rng, SamplerScratch& scratch,
                       std::span<const std::uint64_t> initial, std::size_t n) {
  return draw_ordering([&](std::size_t v) { return children[v]; }, rng, scratch, initial, n);
}

Status sample_uniform_sparse_into(ChaCha12Rng& rng, std::span<const CoalitionMask> parent_masks,
                                  std::size_t n, CountMemo& memo, std::vector<NodeId>& out,
                                  std::size_t max_memo_entries) {
  const CoalitionMask full = low_bits(n);
  CoalitionMask placed = 0;
  out.clear();
  for (std::size_t step = 0; step < n; ++step) {
    const CoalitionMask remaining = full ^ placed;
    VELMORA_ASSIGN_OR_RETURN(const std::uint64_t count,
                             dp_ind_lazy(remaining, parent_masks, n, memo, max_memo_entries));
    // Counts of 0 or 1 leave nothing to choose: no randomness is spent on them.
    const std::uint64_t target = count < 2 ? 0 : rng.uniform_u64(count);
    if (remaining == 0) continue;
    std::uint64_t cumulative = 0;
    for (std::size_t v : set_bits(remaining)) {
      if ((parent_masks[v] & ~placed) != 0) continue;
      VELMORA_ASSIGN_OR_RETURN(
          const std::uint64_t rest,
          dp_ind_lazy(remaining & ~node_bit(v), parent_masks, n, memo, max_memo_entries));
      cumulative += rest;
      if (target < cumulative) {
        out.push_back(NodeId(v));
        placed |= node_bit(v);
        break;
      }
    }
  }
  return {};
}

}  // namespace velmora
