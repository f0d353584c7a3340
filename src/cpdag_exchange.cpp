#include "cpdag_exchange.hpp"

namespace velmora {

namespace {

// One edge object: its two members, keys already in ascending order.
void write_edge(json::Writer& w, std::string_view first_key, std::string_view first,
                std::string_view second_key, std::string_view second) {
  w.begin_object();
  w.key(first_key);
  w.string(first);
  w.key(second_key);
  w.string(second);
  w.end_object();
}

}  // namespace

std::string cpdag_to_json(const Cpdag& graph) {
  std::string out;
  // Roughly what a graph with short names needs, so the buffer grows once or twice at most.
  out.reserve(48 + 32 * (graph.num_directed_edges() + graph.num_undirected_edges()) +
              8 * graph.size());
  json::Writer w(out);
  w.begin_object();
  w.key("directed_edges");
  w.begin_array();
  for (std::size_t u = 0; u < graph.size(); ++u) {
    for (NodeId v : graph.children(NodeId(u))) {
      write_edge(w, "from", graph.name(NodeId(u)), "to", graph.name(v));
    }
  }
  w.end_array();
  w.key("nodes");
  w.begin_array();
  for (const std::string& name : graph.names()) w.string(name);
  w.end_array();
  w.key("undirected_edges");
  w.begin_array();
  for (std::size_t u = 0; u < graph.size(); ++u) {
    for (NodeId v : graph.undirected(NodeId(u))) {
      if (NodeId(u) < v) write_edge(w, "a", graph.name(NodeId(u)), "b", graph.name(v));
    }
  }
  w.end_array();
  w.end_object();
  return out;
}

std::expected<Cpdag, ReadError> cpdag_from_json(std::string_view text) {
  VELMORA_ASSIGN_OR_RETURN(const json::Document doc, parse_graph_document(text));
  // Built aside and handed out only when the whole document was accepted.
  Cpdag graph;
  const json::Value root = doc.root();
  const auto add_node = [&](std::string_view name) { return graph.add_node(name); };
  static constexpr EdgeListShape kDirected{"directed_edges", "from", "to", "directed edge"};
  static constexpr EdgeListShape kUndirected{"undirected_edges", "a", "b", "undirected edge"};
  VELMORA_RETURN_IF_ERROR(read_document_nodes(root, add_node));
  VELMORA_RETURN_IF_ERROR(read_document_edges(root, kDirected, add_node, [&](NodeId u, NodeId v) {
    return graph.add_directed_edge(u, v);
  }));
  VELMORA_RETURN_IF_ERROR(read_document_edges(root, kUndirected, add_node, [&](NodeId u, NodeId v) {
    return graph.add_undirected_edge(u, v);
  }));
  return graph;
}

}  // namespace velmora
