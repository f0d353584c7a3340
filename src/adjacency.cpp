/*
 * Builds the hash index of a list once it reaches hub length.
 */
#include "adjacency.hpp"

namespace velmora {

void NeighbourLists::index_hub(NodeId u) {
  for (NodeId w : lists_[u.index()]) hub_entries_.insert(key(u, w));
}

}  // namespace velmora
