#include "graph_exchange.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace velmora {

std::expected<json::Document, ReadError> parse_graph_document(std::string_view text) {
  json::ParseError error;
  auto doc = json::Document::parse(text, error);
  if (!doc) return std::unexpected(malformed_json(error.describe()));
  return std::move(*doc);
}

ReadError malformed_json(std::string_view detail) {
  return ReadError{"malformed JSON: " + std::string(detail)};
}

std::string dag_to_json(const Dag& dag) {
  std::string out;
  // Roughly what a graph with short names needs, so the buffer grows once or twice at most.
  out.reserve(32 + 32 * dag.num_edges() + 8 * dag.size());
  json::Writer w(out);
  w.begin_object();
  w.key("edges");
  w.begin_array();
  for (std::size_t u = 0; u < dag.size(); ++u) {
    const std::string& from = dag.name(NodeId(u));
    for (NodeId v : dag.children(NodeId(u))) {
      w.begin_object();
      w.key("from");
      w.string(from);
      w.key("to");
      w.string(dag.name(v));
      w.end_object();
    }
  }
  w.end_array();
  w.key("nodes");
  w.begin_array();
  for (const std::string& name : dag.names()) w.string(name);
  w.end_array();
  w.end_object();
  return out;
}

ReadStatus read_document_nodes(const json::Value& root, AddNode add_node) {
  const auto nodes = root.find("nodes");
  if (!nodes) return {};
  if (!nodes->is_array()) return std::unexpected(malformed_json("\"nodes\" must be an array"));
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const json::Value entry = nodes->at(i);
    if (!entry.is_string()) {
      return std::unexpected(malformed_json("\"nodes\" entries must be strings"));
    }
    add_node(entry.as_string());
  }
  return {};
}

ReadStatus read_document_edges(const json::Value& root, const EdgeListShape& shape,
                               AddNode add_node, AddEdge add_edge) {
  const auto edges = root.find(shape.member);
  if (!edges) return {};
  // Messages are appended piece by piece: g++ 12 warns (-Wrestrict) wrongly about a literal
  // added to a temporary string.
  const auto missing = [&](std::string_view key) {
    std::string detail(shape.what);
    detail.append(" missing string \"").append(key).append("\"");
    return std::unexpected(malformed_json(detail));
  };
  if (!edges->is_array()) {
    std::string detail("\"");
    detail.append(shape.member).append("\" must be an array");
    return std::unexpected(malformed_json(detail));
  }
  // Edges mostly come grouped by their first end, as the writers emit them: a first end equal
  // to the previous one reuses its id instead of a second lookup.
  std::optional<std::pair<std::string_view, NodeId>> last_first;
  for (std::size_t i = 0; i < edges->size(); ++i) {
    const json::Value edge = edges->at(i);
    const auto first = edge.find(shape.first);
    if (!first || !first->is_string()) return missing(shape.first);
    const auto second = edge.find(shape.second);
    if (!second || !second->is_string()) return missing(shape.second);
    const std::string_view first_name = first->as_string();
    const NodeId u =
        last_first && last_first->first == first_name ? last_first->second : add_node(first_name);
    last_first.emplace(first_name, u);
    const NodeId v = add_node(second->as_string());
    if (auto st = add_edge(u, v); !st) return std::unexpected(ReadError{st.error().message()});
  }
  return {};
}

std::expected<Dag, ReadError> dag_from_json(std::string_view text) {
  VELMORA_ASSIGN_OR_RETURN(const json::Document doc, parse_graph_document(text));
  // Built aside and handed out only when the whole document was accepted.
  Dag dag;
  const json::Value root = doc.root();
  const auto add_node = [&](std::string_view name) { return dag.add_node(name); };
  VELMORA_RETURN_IF_ERROR(read_document_nodes(root, add_node));
  static constexpr EdgeListShape kEdges{"edges", "from", "to", "edge"};
  VELMORA_RETURN_IF_ERROR(read_document_edges(
      root, kEdges, add_node, [&](NodeId u, NodeId v) { return dag.add_edge(u, v); }));
  return dag;
}

namespace {

bool is_plain_dot_id(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  // Keywords are reserved in any letter case.
  static constexpr std::array<std::string_view, 6> kKeywords{"node",    "edge",     "graph",
                                                             "digraph", "subgraph", "strict"};
  for (std::string_view kw : kKeywords) {
    if (kw.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kw.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == kw[i];
    }
    if (same) return false;
  }
  return true;
}

// Graphviz's scanner works in a fixed 16 KiB buffer and refuses any single match longer than
// this many bytes: a whole plain identifier, or a stretch of a quoted string between escapes.
constexpr std::size_t kLongestDotToken = 16381;
// Parts of a joined name stay well below that.
constexpr std::size_t kDotPart = 4096;

// Inside double quotes Graphviz turns \" into a quotation mark, drops a backslash before a line
// break and keeps every other backslash, backslash pairs included. So a quoted string carries
// any name without backslashes (quotation marks escaped) but cannot say a backslash before a
// quotation mark, before a line break or at the end.
bool fits_quoted(std::string_view name) {
  std::size_t stretch = 0;
  for (char c : name) {
    if (c == '\\') return false;
    stretch = c == '"' ? 0 : stretch + 1;
    if (stretch > kLongestDotToken) return false;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Bytes of `text` in a part of at most `limit` bytes, ending on a UTF-8 character boundary.
std::size_t part_size(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n > 0 ? n : limit;  // not UTF-8 at all: any cut will do
}

// Graphviz joins strings written `a + b` into one name, and takes the text of an HTML string
// <...> as it stands. So: backslash runs as HTML strings, everything between them quoted,
// long stretches cut into parts.
void append_joined(std::string& out, std::string_view name) {
  for (bool first = true; !name.empty(); first = false) {
    if (!first) out.append(" + ");
    if (name.front() == '\\') {
      const std::size_t n = std::min({name.find_first_not_of('\\'), name.size(), kDotPart});
      out.push_back('<');
      out.append(name.substr(0, n));
      out.push_back('>');
      name.remove_prefix(n);
    } else {
      const std::size_t n = part_size(name.substr(0, name.find('\\')), kDotPart);
      append_quoted(out, name.substr(0, n));
      name.remove_prefix(n);
    }
  }
}

}  // namespace

void append_dot_id(std::string& out, std::string_view name) {
  if (is_plain_dot_id(name) && name.size() <= kLongestDotToken) {
    out.append(name);
  } else if (fits_quoted(name)) {
    append_quoted(out, name);
  } else {
    append_joined(out, name);
  }
}

std::string dag_to_dot(const Dag& dag) {
  std::string out = "digraph {\n";
  for (std::size_t u = 0; u < dag.size(); ++u) {
    for (NodeId v : dag.children(NodeId(u))) {
      out.append("  ");
      append_dot_id(out, dag.name(NodeId(u)));
      out.append(" -> ");
      append_dot_id(out, dag.name(v));
      out.append(";\n");
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace velmora
