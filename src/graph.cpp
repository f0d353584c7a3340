#include "graph.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace velmora {

namespace {
// The system Abseil may carry its own string_view type; convert for heterogeneous lookup.
absl::string_view absl_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }
}  // namespace

NodeId Dag::add_node(std::string_view name) {
  if (auto it = index_.find(absl_view(name)); it != index_.end()) return it->second;
  // Everything that can fail (the strings, the arrays' growth, the index's growth) happens
  // before the first change, so a failed allocation leaves the store as it was.
  // Ids are 32 bits wide: one node more would silently share id 0.
  if (names_.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("a graph holds at most 4294967296 nodes");
  }
  const NodeId id(names_.size());
  grow_before_push(names_);
  children_.reserve_node();
  parents_.reserve_node();
  grow_before_insert(index_, 1);
  std::string key(name);
  std::string copy(name);
  index_.try_emplace(std::move(key), id);
  names_.push_back(std::move(copy));
  children_.add_node();
  parents_.add_node();
  return id;
}

std::optional<NodeId> Dag::find(std::string_view name) const {
  auto it = index_.find(absl_view(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

Status Dag::add_edge(NodeId from, NodeId to) {
  // Self-loop first, so the same out-of-range id at both ends reports the loop.
  if (from == to) return std::unexpected(VelmoraError::self_loop(from));
  if (!contains(from)) return std::unexpected(VelmoraError::invalid_node(from));
  if (!contains(to)) return std::unexpected(VelmoraError::invalid_node(to));
  if (children_.contains(from, to)) {
    return std::unexpected(VelmoraError::duplicate_edge(from, to));
  }
  // Room first, so that a failed allocation leaves the store as it was.
  children_.reserve_append(from);
  parents_.reserve_append(to);
  children_.append(from, to);
  parents_.append(to, from);
  ++num_edges_;
  return {};
}

Status Dag::validate() const {
  const std::size_t n = size();
  if (n == 0) return std::unexpected(VelmoraError::empty_graph());
  std::vector<std::size_t> pending(n);
  std::vector<NodeId> queue;
  queue.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    pending[v] = parents_[NodeId(v)].size();
    if (pending[v] == 0) queue.push_back(NodeId(v));
  }
  // The queue only grows at the back, so a vector with a read cursor is FIFO.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (NodeId c : children_[queue[head]]) {
      if (--pending[c.index()] == 0) queue.push_back(c);
    }
  }
  if (queue.size() != n) return std::unexpected(VelmoraError::cycle());
  return {};
}

Result<Dag> Dag::induced_subgraph(std::span<const NodeId> ids) const {
  const std::size_t n = size();
  std::vector<char> keep(n, 0);
  for (NodeId id : ids) {
    if (!contains(id)) return std::unexpected(VelmoraError::invalid_node(id));
    keep[id.index()] = 1;
  }
  Dag out;
  std::vector<NodeId> new_id(n);
  for (std::size_t u = 0; u < n; ++u) {
    if (keep[u]) new_id[u] = out.add_node(names_[u]);
  }
  for (std::size_t u = 0; u < n; ++u) {
    if (!keep[u]) continue;
    for (NodeId v : children_[NodeId(u)]) {
      if (!keep[v.index()]) continue;
      VELMORA_RETURN_IF_ERROR(out.add_edge(new_id[u], new_id[v.index()]));
    }
  }
  return out;
}

}  // namespace velmora
