// The DAG's text forms: the JSON document in both directions and Graphviz DOT.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>

#include "graph.hpp"
#include "json.hpp"

namespace velmora {

// A refused graph document; `message` is the complete text the caller reports, such as
// "malformed JSON: trailing comma at line 1 column 9" or "duplicate edge NodeId(0) -> NodeId(1)".
struct ReadError {
  std::string message;
};

// Parses a graph document; parse failures read "malformed JSON: {reader message and position}".
std::expected<json::Document, ReadError> parse_graph_document(std::string_view text);
// "malformed JSON: {detail}", for documents whose members have the wrong shape.
ReadError malformed_json(std::string_view detail);

// The member checks every graph document shares. Each reads one member of the document's
// top-level value, does nothing when it is absent (or the value is not an object), and hands
// the entries to the store in array order, stopping at the first refusal.
using ReadStatus = std::expected<void, ReadError>;
using AddNode = absl::FunctionRef<NodeId(std::string_view)>;
using AddEdge = absl::FunctionRef<Status(NodeId, NodeId)>;

// "nodes": an array of strings, each added as a node.
ReadStatus read_document_nodes(const json::Value& root, AddNode add_node);

// How one edge list is spelled: the member holding the array, the keys of the two ends in the
// order they are checked, and the edge's name in messages ("edge", "directed edge").
struct EdgeListShape {
  std::string_view member;
  std::string_view first;
  std::string_view second;
  std::string_view what;
};
// An array of objects with string members `first` and `second`: both ends are added as nodes,
// then the edge; a refused edge fails with the store's message.
ReadStatus read_document_edges(const json::Value& root, const EdgeListShape& shape,
                               AddNode add_node, AddEdge add_edge);

// {"edges":[{"from":..,"to":..},...],"nodes":[...]}: nodes by id, edges by source id and
// then in the order they were added; compact, keys ascending.
std::string dag_to_json(const Dag& dag);
// Rebuilds a graph from a document: "nodes" first, then "edges", each in array order. A
// top-level value that is not an object is an empty graph. Never returns a partial graph.
std::expected<Dag, ReadError> dag_from_json(std::string_view text);

// Graphviz text: "digraph {", one "  from -> to;" line per edge in JSON order, "}".
std::string dag_to_dot(const Dag& dag);
// A name as a DOT identifier that Graphviz reads back as exactly that name: plain identifiers
// (ASCII letters, digits and underscores, not starting with a digit, not a DOT keyword) as
// they are; other names without a backslash double-quoted, quotation marks escaped; names
// with a backslash (which no quoted string carries faithfully) and names too long for
// Graphviz's scanner as quoted parts and HTML-string parts joined with " + ", such as
// "C:" + <\> + "dir". A NUL byte cannot be written in any DOT form: it goes out as it is,
// and Graphviz refuses the text.
void append_dot_id(std::string& out, std::string_view name);

}  // namespace velmora
