/*
 * Builds the DAGs the tests run on, from names, from integer ids or from a seed, and provides
 * brute-force oracles over node bitmasks. Every id-based builder sends its edges through
 * dag_from_ids, which names the nodes n0 .. n(n-1) and adds the edges in the order given. Masks
 * set bit i for the node with index i. brute_force_orders enumerates topological orders, and
 * prefix_sets and brute_force_asv then walk those orders. Recorder, single_fn and batch_fn adapt a
 * MaskGame to the library's value-function signatures.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace velmora::support {

namespace {

// Built by appending: g++ 12 warns falsely on "n" + to_string.
std::string node_name(std::size_t i) {
  std::string s = "n";
  s += std::to_string(i);
  return s;
}

std::vector<int> shuffled_ids(std::size_t n, std::mt19937_64& rng) {
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  return perm;
}

}  // namespace

Dag dag_from_names(const NamedEdges& edges, const std::vector<std::string>& lone) {
  Dag d;
  for (const std::string& name : lone) d.add_node(name);
  for (const auto& [a, b] : edges) {
    const NodeId u = d.add_node(a);
    const NodeId v = d.add_node(b);
    // A refused edge is a nonfatal test failure that names both ends, and building continues with
    // the rest.
    EXPECT_TRUE(d.add_edge(u, v).has_value()) << a << " -> " << b;
  }
  return d;
}

Dag dag_from_ids(std::size_t n, const IdEdges& edges) {
  Dag d;
  for (std::size_t i = 0; i < n; ++i) d.add_node(node_name(i));
  for (auto [a, b] : edges) {
    EXPECT_TRUE(d.add_edge(NodeId(a), NodeId(b)).has_value()) << a << " -> " << b;
  }
  return d;
}

Dag chain_dag(std::size_t n) {
  IdEdges edges;
  for (std::size_t i = 0; i + 1 < n; ++i) edges.emplace_back(i, i + 1);
  return dag_from_ids(n, edges);
}

Dag star_dag(std::size_t leaves) {
  IdEdges edges;
  for (std::size_t i = 1; i <= leaves; ++i) edges.emplace_back(0, i);
  return dag_from_ids(leaves + 1, edges);
}

Dag interleaved_chains(std::size_t count, std::size_t length) {
  IdEdges edges;
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t i = 0; i + 1 < length; ++i) {
      // Node at step i of chain k has id k + count * i. For count 2 and length 3 this gives 0 -> 2
      // -> 4 and 1 -> 3 -> 5.
      edges.emplace_back(k + count * i, k + count * (i + 1));
    }
  }
  return dag_from_ids(count * length, edges);
}

Dag padded_with_lone_nodes(Dag d, std::size_t total) {
  for (std::size_t i = d.size(); i < total; ++i) {
    std::string name = "lone";
    // For i = 5 the name is "lonen5", which cannot clash with the builders' own n-names.
    name += node_name(i);
    d.add_node(name);
  }
  return d;
}

Dag random_dag(std::size_t n, double p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<int> perm = shuffled_ids(n, rng);
  std::bernoulli_distribution coin(p);
  IdEdges edges;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Edges only run from an earlier to a later position of perm, so the graph is acyclic
      // whatever the ids are. For perm {2, 0, 1}, the pair (i = 0, j = 2) gives the edge 2 -> 1.
      if (coin(rng)) edges.emplace_back(perm[i], perm[j]);
    }
  }
  std::shuffle(edges.begin(), edges.end(), rng);
  return dag_from_ids(n, edges);
}

Dag random_tree(std::size_t n, std::size_t reach, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<int> perm = shuffled_ids(n, rng);
  IdEdges edges;
  for (int k = 1; k < static_cast<int>(n); ++k) {
    // The parent comes from the positions max(0, k - reach) .. k - 1 of perm. For k = 5 and reach
    // 2 that is position 3 or 4, and reach 1 gives a single path.
    std::uniform_int_distribution<int> pick(std::max(0, k - static_cast<int>(reach)), k - 1);
    edges.emplace_back(perm[pick(rng)], perm[k]);
  }
  return dag_from_ids(n, edges);
}

CoalitionMask mask_of(std::span<const NodeId> ids) {
  CoalitionMask m = 0;
  for (NodeId id : ids) m |= CoalitionMask{1} << id.index();
  return m;
}

std::vector<CoalitionMask> parent_masks_of(const Dag& d) {
  std::vector<CoalitionMask> masks(d.size(), 0);
  for (std::size_t v = 0; v < d.size(); ++v) {
    for (NodeId p : d.parents(NodeId(v))) masks[v] |= CoalitionMask{1} << p.index();
  }
  return masks;
}

ValueFunction Recorder::fn() {
  return [this](std::span<const NodeId> c) -> Result<double> {
    // Each call is recorded as a mask and then answered by the game on that same mask.
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
    calls.push_back(mask_of(c));
    return v(calls.back());
  };
}

std::vector<Order> brute_force_orders(const Dag& d) {
  const std::size_t n = d.size();
  const std::vector<CoalitionMask> parents = parent_masks_of(d);
  std::vector<Order> out;
  Order order;
  // Place next, in turn, each unplaced node whose parents are all placed.
  auto extend = [&](auto&& self, CoalitionMask placed) -> void {
    if (order.size() == n) {
      out.push_back(order);
      return;
    }
    for (std::size_t u = 0; u < n; ++u) {
      // A node is skipped if it is already placed or if any of its parents is still unplaced.
      // Trying u in ascending order yields the orders lexicographically.
      if ((placed >> u) & 1U || (parents[u] & ~placed) != 0) continue;
      order.push_back(NodeId(u));
      self(self, placed | (CoalitionMask{1} << u));
      order.pop_back();
    }
  };
  extend(extend, CoalitionMask{0});
  return out;
}

std::set<CoalitionMask> prefix_sets(const std::vector<Order>& orders) {
  // The set is seeded with the empty mask. Each step then inserts the growing prefix, so an order
  // of n nodes adds n masks.
  std::set<CoalitionMask> out{0};
  for (const Order& order : orders) {
    CoalitionMask prefix = 0;
    for (NodeId u : order) out.insert(prefix |= CoalitionMask{1} << u.index());
  }
  return out;
}

std::vector<double> brute_force_asv(std::size_t n, const MaskGame& v,
                                    const std::vector<Order>& orders) {
  std::vector<double> sums(n, 0.0);
  for (const Order& order : orders) {
    CoalitionMask p = 0;
    for (NodeId u : order) {
      const CoalitionMask with = p | (CoalitionMask{1} << u.index());
      sums[u.index()] = (v(with) - v(p)) + sums[u.index()];
      p = with;
    }
  }
  const double scale = 1.0 / static_cast<double>(orders.size());
  for (double& s : sums) s *= scale;
  return sums;
}

ValueFunction single_fn(MaskGame game) {
  return [game](std::span<const NodeId> c) -> Result<double> { return game(mask_of(c)); };
}

BatchValueFunction batch_fn(MaskGame game) {
  return [game](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    std::vector<double> out;
    for (CoalitionView c : cs) out.push_back(game(mask_of(c)));
    return out;
  };
}

ValueFunction additive_fn() {
  return [](std::span<const NodeId> c) -> Result<double> {
    double x = 0.0;
    // For the coalition {0, 2} the value is 1.0 + 1.5 = 2.5, independent of the graph.
    for (NodeId v : c) x += 1.0 + 0.25 * static_cast<double>(v.index());
    return x;
  };
}

}  // namespace velmora::support
