#include "cpdag.hpp"

#include <array>
#include <functional>
#include <queue>

namespace velmora {

NodeId Cpdag::add_node(std::string_view name) {
  // Room first: once the DAG store has taken the name nothing may fail.
  undirected_.reserve_node();
  const NodeId id = directed_.add_node(name);
  if (id.index() == undirected_.size()) undirected_.add_node();
  return id;
}

Status Cpdag::add_directed_edge(NodeId from, NodeId to) {
  if (from == to) return std::unexpected(VelmoraError::self_loop(from));
  if (!contains(from)) return std::unexpected(VelmoraError::invalid_node(from));
  if (!contains(to)) return std::unexpected(VelmoraError::invalid_node(to));
  // At most one edge joins two nodes, so whichever of the duplicate and conflict tests comes
  // first finds the same failure; the DAG store's own test reports the duplicate last. The
  // reverse edge is looked up among from's parents, next to from's other lists.
  if (directed_.has_parent(from, to) || undirected_.contains(from, to)) {
    return std::unexpected(VelmoraError::conflicting_edge(from, to));
  }
  return directed_.add_edge(from, to);
}

Status Cpdag::add_undirected_edge(NodeId a, NodeId b) {
  if (a == b) return std::unexpected(VelmoraError::self_loop(a));
  if (!contains(a)) return std::unexpected(VelmoraError::invalid_node(a));
  if (!contains(b)) return std::unexpected(VelmoraError::invalid_node(b));
  // Each undirected edge sits in both lists, so one lookup finds it whichever end came first.
  if (undirected_.contains(a, b)) return std::unexpected(VelmoraError::duplicate_edge(a, b));
  if (directed_.has_edge(a, b) || directed_.has_parent(a, b)) {
    return std::unexpected(VelmoraError::conflicting_edge(a, b));
  }
  const std::array<NodeId, 2> ends{a, b};
  undirected_.reserve_append(ends);
  undirected_.append(a, b);
  undirected_.append(b, a);
  ++num_undirected_;
  return {};
}

bool Cpdag::adjacent(NodeId a, NodeId b) const {
  return directed_.has_edge(a, b) || directed_.has_parent(a, b) || undirected_.contains(a, b);
}

std::vector<Edge> Cpdag::directed_edges() const {
  std::vector<Edge> out;
  out.reserve(num_directed_edges());
  for (std::size_t u = 0; u < size(); ++u) {
    for (NodeId v : children(NodeId(u))) out.emplace_back(NodeId(u), v);
  }
  return out;
}

std::vector<Edge> Cpdag::undirected_edges() const {
  std::vector<Edge> out;
  out.reserve(num_undirected_);
  for (std::size_t u = 0; u < size(); ++u) {
    for (NodeId v : undirected(NodeId(u))) {
      if (NodeId(u) < v) out.emplace_back(NodeId(u), v);
    }
  }
  return out;
}

Result<Dag> Cpdag::consistent_extension() const {
  const std::size_t n = size();
  if (n == 0) return std::unexpected(VelmoraError::empty_graph());
  // Dor and Tarsi: repeatedly remove the lowest-id remaining node x that is a sink of the
  // remaining graph and whose undirected neighbours are each adjacent to all of x's other
  // remaining neighbours, orienting those undirected edges into x. Only the edges of removed
  // nodes change, so the adjacency test reads the store's own lists, and a node's remaining
  // undirected neighbours are its list without the removed ones.
  std::vector<char> alive(n, 1);
  std::vector<std::size_t> alive_children(n);
  for (std::size_t u = 0; u < n; ++u) alive_children[u] = children(NodeId(u)).size();
  std::vector<NodeId> around;  // x's remaining parents, then its remaining undirected neighbours
  const auto passes = [&](NodeId x) {
    if (alive_children[x.index()] != 0) return false;
    around.clear();
    for (NodeId p : parents(x)) {
      if (alive[p.index()]) around.push_back(p);
    }
    const std::size_t first_undirected = around.size();
    for (NodeId y : undirected(x)) {
      if (alive[y.index()]) around.push_back(y);
    }
    for (std::size_t i = first_undirected; i < around.size(); ++i) {
      const NodeId y = around[i];
      for (std::size_t j = 0; j < first_undirected; ++j) {
        if (!adjacent(y, around[j])) return false;
      }
      // Undirected neighbours before y were already tested against y.
      for (std::size_t j = i + 1; j < around.size(); ++j) {
        if (!adjacent(y, around[j])) return false;
      }
    }
    return true;
  };
  // Removing a node only drops constraints from the others, so a node that passes keeps
  // passing until it is taken, and only the removed node's remaining parents and undirected
  // neighbours can start to pass. The passing nodes therefore wait in a min-heap, whose top
  // is the node a scan from id 0 would pick, without rescanning every node in each sweep.
  std::priority_queue<NodeId, std::vector<NodeId>, std::greater<>> passing;
  std::vector<char> queued(n, 0);
  const auto offer = [&](NodeId v) {
    if (alive[v.index()] && !queued[v.index()] && passes(v)) {
      queued[v.index()] = 1;
      passing.push(v);
    }
  };
  for (std::size_t v = 0; v < n; ++v) offer(NodeId(v));

  std::vector<Edge> oriented;
  oriented.reserve(num_undirected_);
  for (std::size_t sweep = 0; sweep < n; ++sweep) {
    if (passing.empty()) return std::unexpected(VelmoraError::no_consistent_extension());
    const NodeId x = passing.top();
    passing.pop();
    for (NodeId y : undirected(x)) {
      if (alive[y.index()]) oriented.emplace_back(y, x);
    }
    alive[x.index()] = 0;
    for (NodeId p : parents(x)) --alive_children[p.index()];
    for (NodeId p : parents(x)) offer(p);
    for (NodeId y : undirected(x)) offer(y);
  }

  Dag dag;
  for (const std::string& name : names()) dag.add_node(name);
  for (std::size_t u = 0; u < n; ++u) {
    for (NodeId v : children(NodeId(u))) {
      VELMORA_RETURN_IF_ERROR(dag.add_edge(NodeId(u), v));
    }
  }
  for (const auto& [u, v] : oriented) {
    VELMORA_RETURN_IF_ERROR(dag.add_edge(u, v));
  }
  VELMORA_RETURN_IF_ERROR(dag.validate());
  return dag;
}

Result<Cpdag> Cpdag::induced_subgraph(std::span<const NodeId> ids) const {
  const std::size_t n = size();
  std::vector<char> keep(n, 0);
  for (NodeId id : ids) {
    if (!contains(id)) return std::unexpected(VelmoraError::invalid_node(id));
    keep[id.index()] = 1;
  }
  Cpdag out;
  std::vector<NodeId> new_id(n);
  for (std::size_t u = 0; u < n; ++u) {
    if (keep[u]) new_id[u] = out.add_node(name(NodeId(u)));
  }
  const auto kept = [&](NodeId v) { return keep[v.index()] != 0; };
  for (const auto& [u, v] : directed_edges()) {
    if (!kept(u) || !kept(v)) continue;
    VELMORA_RETURN_IF_ERROR(out.add_directed_edge(new_id[u.index()], new_id[v.index()]));
  }
  for (const auto& [u, v] : undirected_edges()) {
    if (!kept(u) || !kept(v)) continue;
    VELMORA_RETURN_IF_ERROR(out.add_undirected_edge(new_id[u.index()], new_id[v.index()]));
  }
  return out;
}

}  // namespace velmora
