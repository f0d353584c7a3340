// The partially directed graph's JSON document in both directions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cpdag.hpp"
#include "graph_exchange.hpp"

namespace velmora {

// {"directed_edges":[{"from":..,"to":..},...],"nodes":[...],"undirected_edges":[{"a":..,"b":..},
// ...]}: nodes by id, each edge list in the store's listing order (undirected edges smaller id
// first, as "a"); compact, keys ascending.
std::string cpdag_to_json(const Cpdag& graph);
// Rebuilds a graph from a document: "nodes", then "directed_edges", then "undirected_edges",
// each in array order, whatever their order in the text. A top-level value that is not an
// object is an empty graph. Never returns a partial graph.
std::expected<Cpdag, ReadError> cpdag_from_json(std::string_view text);

}  // namespace velmora
