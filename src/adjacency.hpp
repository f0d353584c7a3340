// Per-node neighbour lists with a cheap membership test, and the growth helpers that let the
// graph stores leave themselves unchanged when an allocation fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "error.hpp"

namespace velmora {

// absl's tables set their new capacity before allocating the larger array, so a growth
// that fails inside an insertion leaves them unusable. A table about to need room for
// `count` more entries is instead grown into a separately built one, whose construction
// is the only step that can fail, and its entries are moved over without allocating.
template <typename Table>
void grow_before_insert(Table& table, std::size_t count) {
  // Never later than the table's own growth point (7/8 of the capacity).
  if (table.size() + count <= table.capacity() / 8 * 7) return;
  Table bigger(2 * (table.size() + count) + 16);
  for (auto it = table.begin(); it != table.end();) {
    auto next = std::next(it);
    bigger.insert(table.extract(it));
    it = next;
  }
  table.swap(bigger);
}

// Room for one more element at the vector's usual geometric pace.
template <typename Vec>
void grow_before_push(Vec& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() < 4 ? 4 : 2 * v.size());
}

// One list of neighbour ids per node, each in the order the neighbours were added. Lists that
// grow long also index their entries in one hash set, so the membership test stays a short
// scan for ordinary nodes and a hash probe for hubs, and building a star is linear.
class NeighbourLists {
 public:
  std::size_t size() const { return lists_.size(); }
  std::span<const NodeId> operator[](NodeId u) const { return lists_[u.index()]; }
  // Whether v is in u's list.
  bool contains(NodeId u, NodeId v) const {
    const auto& list = lists_[u.index()];
    if (list.size() < kHubDegree) {
      for (NodeId w : list) {
        if (w == v) return true;
      }
      return false;
    }
    return hub_entries_.contains(key(u, v));
  }

  // Room for one more node's list; may throw, and then changes nothing observable.
  void reserve_node() { grow_before_push(lists_); }
  // Appends an empty list; cannot fail after reserve_node.
  void add_node() { lists_.emplace_back(); }

  // Room to append one entry to the list of each of `owners` (distinct ids); may throw, and
  // then changes nothing observable.
  void reserve_append(std::span<const NodeId> owners) {
    std::size_t hub_inserts = 0;
    for (NodeId u : owners) {
      auto& list = lists_[u.index()];
      grow_before_push(list);
      // The append that makes a list a hub indexes all its entries at once.
      if (list.size() + 1 >= kHubDegree) {
        hub_inserts += list.size() + 1 == kHubDegree ? kHubDegree : 1;
      }
    }
    if (hub_inserts != 0) grow_before_insert(hub_entries_, hub_inserts);
  }
  void reserve_append(NodeId owner) { reserve_append(std::span<const NodeId>(&owner, 1)); }
  // Appends v to u's list; cannot fail after reserve_append covered u.
  void append(NodeId u, NodeId v) {
    auto& list = lists_[u.index()];
    list.push_back(v);
    if (list.size() == kHubDegree) {
      index_hub(u);
    } else if (list.size() > kHubDegree) {
      hub_entries_.insert(key(u, v));
    }
  }

 private:
  // Lists this long index their entries; shorter ones are scanned.
  static constexpr std::size_t kHubDegree = 32;
  static std::uint64_t key(NodeId u, NodeId v) { return std::uint64_t{u.value} << 32 | v.value; }
  // Enters all of u's entries into the index, when its list reaches kHubDegree.
  void index_hub(NodeId u);

  std::vector<std::vector<NodeId>> lists_;
  // Entries of the lists that reached kHubDegree, keyed owner << 32 | entry.
  absl::flat_hash_set<std::uint64_t> hub_entries_;
};

}  // namespace velmora
