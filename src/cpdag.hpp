// The partially directed graph: compelled (directed) and unresolved (undirected) edges over
// named nodes, and its consistent DAG extension.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adjacency.hpp"
#include "error.hpp"
#include "graph.hpp"

namespace velmora {

using Edge = std::pair<NodeId, NodeId>;

// CPDAG validation, and where it stops. validate_pdag checks that the graph has nodes and that
// its directed part is acyclic. A successful consistent_extension (what the Python
// validate_cpdag adds) shows that some DAG has the same skeleton, keeps every directed edge,
// and has exactly the graph's v-structures; all such DAGs are Markov equivalent, so questions
// answered on one of them (the strong d-convex hull) have the same answer on each.
// Neither check shows that the graph is the completed PDAG of that equivalence class: that
// every directed edge is compelled and every undirected one reversible (closed under Meek's
// orientation rules, chordal undirected components). A graph that orients more than its class
// compels, such as a single directed edge a -> b, passes both; it then describes a subset of
// its class.
class Cpdag {
 public:
  Cpdag() = default;

  // Id of `name`, creating the node when it is new; as Dag::add_node, a throw (bad_alloc,
  // length_error) leaves the store unchanged.
  NodeId add_node(std::string_view name);
  // Adds from -> to. Refuses, before changing anything: a self-loop, an unknown id, the same
  // edge again, and the reverse edge or an undirected edge on the pair (conflicting).
  Status add_directed_edge(NodeId from, NodeId to);
  // Adds a -- b. Refuses, before changing anything: a self-loop, an unknown id, the same edge
  // again in either order, and a directed edge on the pair either way (conflicting).
  Status add_undirected_edge(NodeId a, NodeId b);

  // Non-empty and no directed cycle; undirected edges are not looked at.
  Status validate_pdag() const { return directed_.validate(); }
  // One DAG with the same names and ids that keeps every directed edge, orients every
  // undirected one and adds no cycle or v-structure (Dor and Tarsi). The store's directed
  // edges come first in every children list, then the oriented ones. A store whose directed
  // part is cyclic has no extension.
  Result<Dag> consistent_extension() const;
  // New store with only `ids` (ascending old-id order) and the edges among them, kinds kept.
  Result<Cpdag> induced_subgraph(std::span<const NodeId> ids) const;

  std::size_t size() const { return directed_.size(); }
  bool empty() const { return directed_.empty(); }
  bool contains(NodeId id) const { return directed_.contains(id); }
  const std::string& name(NodeId id) const { return directed_.name(id); }
  const std::vector<std::string>& names() const { return directed_.names(); }
  std::optional<NodeId> find(std::string_view name) const { return directed_.find(name); }
  std::span<const NodeId> children(NodeId id) const { return directed_.children(id); }
  std::span<const NodeId> parents(NodeId id) const { return directed_.parents(id); }
  // Every node joined to `id` by an undirected edge, in the order those edges were added.
  std::span<const NodeId> undirected(NodeId id) const { return undirected_[id]; }
  std::size_t num_directed_edges() const { return directed_.num_edges(); }
  std::size_t num_undirected_edges() const { return num_undirected_; }
  // Joined by an edge of either kind; both ids must be nodes.
  bool adjacent(NodeId a, NodeId b) const;

  // The directed edges alone as a DAG store with the same names and ids (not validated). It
  // answers name lookups for the whole graph.
  const Dag& directed_part() const { return directed_; }

  // (u, v) for u ascending and v in u's children order.
  std::vector<Edge> directed_edges() const;
  // (u, v) with u < v, for u ascending and v in u's undirected order: each edge once.
  std::vector<Edge> undirected_edges() const;

 private:
  // Names, ids and the directed edges with their own checks.
  Dag directed_;
  NeighbourLists undirected_;
  std::size_t num_undirected_ = 0;
};

}  // namespace velmora
