// Graph builders, coalition helpers and brute-force oracles shared by the C++ tests.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "coalition.hpp"
#include "graph.hpp"

namespace velmora::support {

// ---- Graph builders ------------------------------------------------------------------------

// A graph with a name to report it by.
struct GraphCase {
  const char* name;
  Dag dag;
};

using NamedEdges = std::vector<std::pair<std::string, std::string>>;
using IdEdges = std::vector<std::pair<int, int>>;

// The `lone` names first, then each edge's ends in order of first appearance.
Dag dag_from_names(const NamedEdges& edges, const std::vector<std::string>& lone = {});
// Nodes n0 .. n(n-1), then the edges between their ids in the given order.
Dag dag_from_ids(std::size_t n, const IdEdges& edges);
// n0 -> n1 -> ... -> n(n-1).
Dag chain_dag(std::size_t n);
// n0 -> n1, n0 -> n2, ..., n0 -> n(leaves).
Dag star_dag(std::size_t leaves);
// `count` disjoint chains of `length` nodes; chain k holds the ids k, k + count, k + 2 count,
// ... so that the chains interleave in id order.
Dag interleaved_chains(std::size_t count, std::size_t length);
// `d` with lone nodes added after its own (ids d.size() .. total - 1), `total` nodes in all.
Dag padded_with_lone_nodes(Dag d, std::size_t total);
// Random DAG whose edges do not follow id order: each pair perm[i] -> perm[j], i < j, with
// probability p, added in shuffled order so that children lists are out of id order too.
Dag random_dag(std::size_t n, double p, std::uint64_t seed);
// Random rooted tree; `reach` bounds how far back (in a shuffled order) a node looks for its
// parent: small reach gives deep trees.
Dag random_tree(std::size_t n, std::size_t reach, std::uint64_t seed);

// ---- Coalitions ----------------------------------------------------------------------------

CoalitionMask mask_of(std::span<const NodeId> ids);
// For each node, the mask of its parents.
std::vector<CoalitionMask> parent_masks_of(const Dag& d);

using MaskGame = std::function<double(CoalitionMask)>;

// A game over masks as a single and as a batch value function.
ValueFunction single_fn(MaskGame game);
BatchValueFunction batch_fn(MaskGame game);
// Every node v adds 1 + v/4 wherever it stands; over node lists, for graphs of any size.
ValueFunction additive_fn();

// A value function that records every coalition it is asked for, in order, and checks that
// each arrives in ascending ids. It hands out a function that refers to it: keep it in place.
struct Recorder {
  explicit Recorder(MaskGame game) : v(std::move(game)) {}
  MaskGame v;
  std::vector<CoalitionMask> calls;
  ValueFunction fn();
};

// ---- Brute-force oracles -------------------------------------------------------------------

using Order = std::vector<NodeId>;

// Every topological order, in lexicographic order of ids: all the ways to place the nodes one
// after another, each once its parents are placed (graphs of at most 64 nodes).
std::vector<Order> brute_force_orders(const Dag& d);
// Every prefix of every order, the empty set included: the order ideals.
std::set<CoalitionMask> prefix_sets(const std::vector<Order>& orders);
// ASV from the definition: the marginal contributions along each order, summed in the given
// order of orders as (with - without) + sum and scaled by 1 / count, so that a computation
// that walks the same orders the same way matches it bit for bit.
std::vector<double> brute_force_asv(std::size_t n, const MaskGame& v,
                                    const std::vector<Order>& orders);
inline std::vector<double> brute_force_asv(const Dag& d, const MaskGame& v) {
  return brute_force_asv(d.size(), v, brute_force_orders(d));
}

}  // namespace velmora::support
