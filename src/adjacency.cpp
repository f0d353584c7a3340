#include "adjacency.hpp"

#include <algorithm>

namespace velmora {

namespace {
// Lists this long index their entries; shorter ones are scanned.
constexpr std::size_t kHubDegree = 32;
}  // namespace

bool NeighbourLists::contains(NodeId u, NodeId v) const {
  const auto& list = lists_[u.index()];
  if (list.size() < kHubDegree) return std::find(list.begin(), list.end(), v) != list.end();
  return hub_entries_.contains(key(u, v));
}

void NeighbourLists::reserve_append(std::span<const NodeId> owners) {
  std::size_t hub_inserts = 0;
  for (NodeId u : owners) {
    auto& list = lists_[u.index()];
    grow_before_push(list);
    // The append that makes a list a hub indexes all its entries at once.
    if (list.size() + 1 == kHubDegree) hub_inserts += kHubDegree;
    if (list.size() + 1 > kHubDegree) hub_inserts += 1;
  }
  if (hub_inserts != 0) grow_before_insert(hub_entries_, hub_inserts);
}

void NeighbourLists::append(NodeId u, NodeId v) {
  auto& list = lists_[u.index()];
  list.push_back(v);
  if (list.size() == kHubDegree) {
    for (NodeId w : list) hub_entries_.insert(key(u, w));
  } else if (list.size() > kHubDegree) {
    hub_entries_.insert(key(u, v));
  }
}

}  // namespace velmora
