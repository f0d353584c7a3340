/*
 * Collects every topological order into a vector by running the backtracking walk with a visitor
 * that accepts each candidate and copies each complete order.
 */
#include "topo.hpp"

namespace velmora {

namespace {

struct Collect {
  std::vector<std::vector<NodeId>>* out;
  Status enter(std::span<const NodeId>, NodeId) { return {}; }
  Status complete(std::span<const NodeId> order) {
    out->emplace_back(order.begin(), order.end());
    return {};
  }
};

}  // namespace

Result<std::vector<std::vector<NodeId>>> enumerate_topos(const Dag& dag) {
  std::vector<std::vector<NodeId>> orders;
  Collect collect{&orders};
  // On a validation failure the partly filled vector is dropped and only the error is returned.
  VELMORA_RETURN_IF_ERROR(visit_topos(dag, collect));
  return orders;
}

}  // namespace velmora
