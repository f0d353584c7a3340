// libFuzzer target for reading a DAG document (the reader behind CausalDAG.from_json) and for
// writing it out again. Run through `make fuzz`.
//
// Checks, besides the sanitizers:
// - the reader agrees with a plain model of the document (names by first appearance, edges in
//   document order, the first self-loop or duplicate refused) on acceptance, the nodes, the
//   children and parents lists and the refusal's message;
// - an accepted graph's store is consistent (index, both edge directions, edge count);
// - to_json of it reads back into the same graph and writes out identically;
// - to_dot of it, read back by a model of Graphviz's scanner, gives the same edges by name
//   (unless a name holds NUL, which no DOT form carries).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_exchange.hpp"
#include "json.hpp"

namespace {

using velmora::Dag;
using velmora::NodeId;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the document says, worked out with ordinary containers.
struct Model {
  std::vector<std::string> names;
  std::map<std::string, std::size_t, std::less<>> ids;
  std::set<std::pair<std::size_t, std::size_t>> edges;
  std::vector<std::pair<std::size_t, std::size_t>> edge_order;

  std::size_t add(std::string_view name) {
    if (auto it = ids.find(name); it != ids.end()) return it->second;
    ids.emplace(std::string(name), names.size());
    names.emplace_back(name);
    return names.size() - 1;
  }
};

// Fills `m` from the document; returns the refusal, empty when the document is accepted.
std::string read_model(std::string_view text, Model& m) {
  velmora::json::ParseError error;
  auto doc = velmora::json::Document::parse(text, error);
  if (!doc) return "malformed JSON: " + error.describe();
  const auto root = doc->root();
  if (auto nodes = root.find("nodes")) {
    if (!nodes->is_array()) return "malformed JSON: \"nodes\" must be an array";
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      if (!nodes->at(i).is_string()) {
        return "malformed JSON: \"nodes\" entries must be strings";
      }
      m.add(nodes->at(i).as_string());
    }
  }
  if (auto edges = root.find("edges")) {
    if (!edges->is_array()) return "malformed JSON: \"edges\" must be an array";
    for (std::size_t i = 0; i < edges->size(); ++i) {
      const auto from = edges->at(i).find("from");
      if (!from || !from->is_string()) {
        return "malformed JSON: edge missing string \"from\"";
      }
      const auto to = edges->at(i).find("to");
      if (!to || !to->is_string()) {
        return "malformed JSON: edge missing string \"to\"";
      }
      const std::size_t u = m.add(from->as_string());
      const std::size_t v = m.add(to->as_string());
      const std::string ids = "NodeId(" + std::to_string(u) + ")";
      if (u == v) return "self-loop on node " + ids;
      if (!m.edges.emplace(u, v).second) {
        return "duplicate edge " + ids + " -> NodeId(" + std::to_string(v) + ")";
      }
      m.edge_order.emplace_back(u, v);
    }
  }
  return {};
}

void check_store(const Dag& dag) {
  std::vector<std::pair<NodeId, NodeId>> down, up;
  for (std::size_t u = 0; u < dag.size(); ++u) {
    const auto found = dag.find(dag.name(NodeId(u)));
    check(found && *found == NodeId(u));
    for (NodeId c : dag.children(NodeId(u))) down.emplace_back(NodeId(u), c);
    for (NodeId p : dag.parents(NodeId(u))) up.emplace_back(p, NodeId(u));
  }
  check(down.size() == dag.num_edges());
  std::sort(down.begin(), down.end());
  std::sort(up.begin(), up.end());
  check(down == up);
}

// `b` was read from to_json of `a`: same names with the same ids and the same children lists;
// parents hold the same ids, and in `b` they come in ascending order since to_json writes the
// edges grouped by source in id order.
void check_reread(const Dag& a, const Dag& b) {
  check(a.names() == b.names());
  for (std::size_t u = 0; u < a.size(); ++u) {
    const auto ca = a.children(NodeId(u)), cb = b.children(NodeId(u));
    check(std::vector<NodeId>(ca.begin(), ca.end()) == std::vector<NodeId>(cb.begin(), cb.end()));
    const auto pa = a.parents(NodeId(u)), pb = b.parents(NodeId(u));
    check(std::multiset<NodeId>(pa.begin(), pa.end()) ==
          std::multiset<NodeId>(pb.begin(), pb.end()));
    check(std::is_sorted(pb.begin(), pb.end()));
  }
}

// Graphviz's scanner (version 2.43) for what to_dot writes. Within a quoted string: \" is a
// quotation mark, a backslash pair stays a pair, backslash-newline vanishes, other characters
// stand for themselves. An HTML string <...> keeps its text, brackets nesting. Strings joined by
// " + " make one name. No single match may exceed 16381 bytes.
class DotScanner {
 public:
  explicit DotScanner(std::string_view text) : rest_(text) {}

  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }
  bool at_end() const { return rest_.empty(); }

  std::optional<std::string> id() {
    std::string name;
    if (!rest_.empty() && is_word(rest_.front())) {
      while (!rest_.empty() && is_word(rest_.front())) name.push_back(take());
      if (name.size() > kLongest || (name[0] >= '0' && name[0] <= '9')) return std::nullopt;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (std::string_view kw : {"node", "edge", "graph", "digraph", "subgraph", "strict"}) {
        if (lower == kw) return std::nullopt;
      }
      return name;
    }
    do {
      if (!string_part(name)) return std::nullopt;
    } while (literal(" + "));
    return name;
  }

 private:
  static constexpr std::size_t kLongest = 16381;
  static bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  char take() {
    const char c = rest_.front();
    rest_.remove_prefix(1);
    return c;
  }
  bool string_part(std::string& name) {
    if (literal("\"")) {
      for (std::size_t run = 0; !rest_.empty();) {
        const char c = take();
        if (c == '"') return true;
        if (c == '\\') {
          run = 0;
          if (literal("\"")) {
            name.push_back('"');
          } else if (literal("\\")) {
            name.append("\\\\");
          } else if (!literal("\n")) {
            name.push_back('\\');
          }
          continue;
        }
        name.push_back(c);
        if (++run > kLongest) return false;
      }
      return false;
    }
    if (literal("<")) {
      for (std::size_t depth = 1, run = 0; !rest_.empty();) {
        const char c = take();
        if (c == '>' && --depth == 0) return true;
        if (c == '<') ++depth;
        name.push_back(c);
        run = c == '<' || c == '>' || c == '\n' ? 0 : run + 1;
        if (run > kLongest) return false;
      }
    }
    return false;
  }

  std::string_view rest_;
};

// The edges of `dag` by name, as Graphviz reads them from to_dot.
void check_dot(const Dag& dag) {
  for (const std::string& name : dag.names()) {
    if (name.find('\0') != std::string::npos) return;
  }
  const std::string dot = velmora::dag_to_dot(dag);
  DotScanner scan(dot);
  check(scan.literal("digraph {\n"));
  for (std::size_t u = 0; u < dag.size(); ++u) {
    for (NodeId v : dag.children(NodeId(u))) {
      check(scan.literal("  "));
      check(scan.id() == dag.name(NodeId(u)));
      check(scan.literal(" -> "));
      check(scan.id() == dag.name(v));
      check(scan.literal(";\n"));
    }
  }
  check(scan.literal("}") && scan.at_end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Model model;
  const std::string refusal = read_model(text, model);
  auto dag = velmora::dag_from_json(text);
  if (!dag) {
    check(dag.error().message == refusal);
    return 0;
  }
  check(refusal.empty());
  check(dag->names() == model.names);
  // Children in edge order per source.
  std::vector<std::vector<NodeId>> children(model.names.size());
  for (auto [u, v] : model.edge_order) children[u].push_back(NodeId(v));
  for (std::size_t u = 0; u < dag->size(); ++u) {
    const auto c = dag->children(NodeId(u));
    check(std::vector<NodeId>(c.begin(), c.end()) == children[u]);
  }
  check_store(*dag);

  const std::string once = velmora::dag_to_json(*dag);
  auto again = velmora::dag_from_json(once);
  check(again.has_value());
  check_reread(*dag, *again);
  check(velmora::dag_to_json(*again) == once);
  check_dot(*dag);
  return 0;
}
