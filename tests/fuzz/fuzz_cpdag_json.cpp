// libFuzzer target for reading a CPDAG document (the reader behind CausalCPDAG.from_json),
// writing it out again, and extending the graph to a DAG. Run through `make fuzz`.
//
// Checks, besides the sanitizers:
// - the reader agrees with a plain model of the document (names by first appearance, the
//   members read as "nodes", "directed_edges", "undirected_edges", the first self-loop,
//   duplicate or conflicting edge refused) on acceptance, the nodes, the edge lists and the
//   refusal's message;
// - an accepted graph's store is consistent (index, both directions of each directed edge,
//   both ends of each undirected edge, edge counts);
// - to_json of it reads back into the same graph and writes out identically;
// - consistent_extension either gives a DAG with the same names that keeps every directed
//   edge, orients every undirected one, is acyclic and has exactly the graph's v-structures,
//   or refuses; with few undirected edges, a refusal is checked against every orientation.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cpdag_exchange.hpp"
#include "json.hpp"

namespace {

using velmora::Cpdag;
using velmora::Dag;
using velmora::Edge;
using velmora::NodeId;

void check(bool ok) {
  if (!ok) std::abort();
}

using Pair = std::pair<std::size_t, std::size_t>;

// What the document says, worked out with ordinary containers.
struct Model {
  std::vector<std::string> names;
  std::map<std::string, std::size_t, std::less<>> ids;
  std::set<Pair> directed;    // (from, to)
  std::set<Pair> undirected;  // (smaller, larger)
  std::vector<Pair> directed_order;
  std::vector<Pair> undirected_order;  // as given in the document

  std::size_t add(std::string_view name) {
    if (auto it = ids.find(name); it != ids.end()) return it->second;
    ids.emplace(std::string(name), names.size());
    names.emplace_back(name);
    return names.size() - 1;
  }
  bool adjacent(std::size_t a, std::size_t b) const {
    return directed.contains({a, b}) || directed.contains({b, a}) ||
           undirected.contains({std::min(a, b), std::max(a, b)});
  }
};

std::string id(std::size_t k) { return "NodeId(" + std::to_string(k) + ")"; }

std::string conflict(std::size_t a, std::size_t b) {
  return "conflicting edge between " + id(a) + " and " + id(b) +
         ": an edge with a different orientation already exists";
}

// Fills `m` from the document; returns the refusal, empty when the document is accepted.
std::string read_model(std::string_view text, Model& m) {
  velmora::json::ParseError error;
  auto doc = velmora::json::Document::parse(text, error);
  if (!doc) return "malformed JSON: " + error.describe();
  const auto root = doc->root();
  if (auto nodes = root.find("nodes")) {
    if (!nodes->is_array()) return "malformed JSON: \"nodes\" must be an array";
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      if (!nodes->at(i).is_string()) return "malformed JSON: \"nodes\" entries must be strings";
      m.add(nodes->at(i).as_string());
    }
  }
  if (auto edges = root.find("directed_edges")) {
    if (!edges->is_array()) return "malformed JSON: \"directed_edges\" must be an array";
    for (std::size_t i = 0; i < edges->size(); ++i) {
      const auto from = edges->at(i).find("from");
      if (!from || !from->is_string())
        return "malformed JSON: directed edge missing string \"from\"";
      const auto to = edges->at(i).find("to");
      if (!to || !to->is_string()) return "malformed JSON: directed edge missing string \"to\"";
      const std::size_t u = m.add(from->as_string());
      const std::size_t v = m.add(to->as_string());
      if (u == v) return "self-loop on node " + id(u);
      if (m.directed.contains({u, v})) return "duplicate edge " + id(u) + " -> " + id(v);
      if (m.adjacent(u, v)) return conflict(u, v);
      m.directed.emplace(u, v);
      m.directed_order.emplace_back(u, v);
    }
  }
  if (auto edges = root.find("undirected_edges")) {
    if (!edges->is_array()) return "malformed JSON: \"undirected_edges\" must be an array";
    for (std::size_t i = 0; i < edges->size(); ++i) {
      const auto a = edges->at(i).find("a");
      if (!a || !a->is_string()) return "malformed JSON: undirected edge missing string \"a\"";
      const auto b = edges->at(i).find("b");
      if (!b || !b->is_string()) return "malformed JSON: undirected edge missing string \"b\"";
      const std::size_t u = m.add(a->as_string());
      const std::size_t v = m.add(b->as_string());
      if (u == v) return "self-loop on node " + id(u);
      if (m.undirected.contains({std::min(u, v), std::max(u, v)})) {
        return "duplicate edge " + id(u) + " -> " + id(v);
      }
      if (m.adjacent(u, v)) return conflict(u, v);
      m.undirected.emplace(std::min(u, v), std::max(u, v));
      m.undirected_order.emplace_back(u, v);
    }
  }
  return {};
}

std::vector<NodeId> list(std::span<const NodeId> s) { return {s.begin(), s.end()}; }

// The graph holds what the model says, list orders included.
void check_against_model(const Cpdag& g, const Model& m) {
  check(g.names() == m.names);
  const std::size_t n = m.names.size();
  std::vector<std::vector<NodeId>> children(n), neighbours(n);
  for (auto [u, v] : m.directed_order) children[u].push_back(NodeId(v));
  for (auto [u, v] : m.undirected_order) {
    neighbours[u].push_back(NodeId(v));
    neighbours[v].push_back(NodeId(u));
  }
  for (std::size_t u = 0; u < n; ++u) {
    check(list(g.children(NodeId(u))) == children[u]);
    check(list(g.undirected(NodeId(u))) == neighbours[u]);
  }
}

void check_store(const Cpdag& g) {
  std::vector<Edge> down, up;
  std::size_t ends = 0;
  for (std::size_t u = 0; u < g.size(); ++u) {
    const auto found = g.find(g.name(NodeId(u)));
    check(found && *found == NodeId(u));
    for (NodeId c : g.children(NodeId(u))) down.emplace_back(NodeId(u), c);
    for (NodeId p : g.parents(NodeId(u))) up.emplace_back(p, NodeId(u));
    for (NodeId w : g.undirected(NodeId(u))) {
      const auto back = g.undirected(w);
      check(std::count(back.begin(), back.end(), NodeId(u)) == 1);
      ++ends;
    }
  }
  check(down.size() == g.num_directed_edges() && ends == 2 * g.num_undirected_edges());
  std::sort(down.begin(), down.end());
  std::sort(up.begin(), up.end());
  check(down == up);
}

// (a, c, b) with a < b for every a -> c <- b whose ends are not adjacent in `skeleton`.
using VStructures = std::set<std::tuple<std::size_t, std::size_t, std::size_t>>;
VStructures v_structures(std::size_t n, const std::set<Pair>& directed, const Model& skeleton) {
  std::vector<std::vector<std::size_t>> parents(n);
  for (auto [u, v] : directed) parents[v].push_back(u);
  VStructures out;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t a : parents[c]) {
      for (std::size_t b : parents[c]) {
        if (a < b && !skeleton.adjacent(a, b)) out.emplace(a, c, b);
      }
    }
  }
  return out;
}

bool acyclic(std::size_t n, const std::set<Pair>& edges) {
  std::vector<std::size_t> pending(n, 0);
  std::vector<std::vector<std::size_t>> out(n);
  for (auto [u, v] : edges) {
    out[u].push_back(v);
    ++pending[v];
  }
  std::vector<std::size_t> ready;
  for (std::size_t v = 0; v < n; ++v) {
    if (pending[v] == 0) ready.push_back(v);
  }
  for (std::size_t head = 0; head < ready.size(); ++head) {
    for (std::size_t w : out[ready[head]]) {
      if (--pending[w] == 0) ready.push_back(w);
    }
  }
  return ready.size() == n;
}

// Whether the oriented edges `dag` are an extension of the model's graph.
bool extends(const Model& m, const std::set<Pair>& dag) {
  const std::size_t n = m.names.size();
  if (dag.size() != m.directed.size() + m.undirected.size()) return false;
  for (const Pair& e : m.directed) {
    if (!dag.contains(e)) return false;
  }
  for (auto [a, b] : m.undirected) {
    if (dag.contains({a, b}) == dag.contains({b, a})) return false;
  }
  return acyclic(n, dag) && v_structures(n, dag, m) == v_structures(n, m.directed, m);
}

void check_extension(const Cpdag& g, const Model& m) {
  const auto dag = g.consistent_extension();
  if (dag) {
    check(dag->names() == m.names && dag->validate().has_value());
    std::set<Pair> edges;
    for (std::size_t u = 0; u < dag->size(); ++u) {
      for (NodeId v : dag->children(NodeId(u))) edges.emplace(u, v.index());
    }
    check(extends(m, edges));
    return;
  }
  if (m.names.empty()) {
    check(dag.error().kind() == velmora::ErrorKind::EmptyGraph);
    return;
  }
  check(dag.error().kind() == velmora::ErrorKind::NoConsistentExtension);
  // With few undirected edges, no orientation of them may fit either.
  const std::vector<Pair> open(m.undirected.begin(), m.undirected.end());
  if (open.size() > 10) return;
  for (std::uint32_t bits = 0; bits < (1u << open.size()); ++bits) {
    std::set<Pair> edges = m.directed;
    for (std::size_t k = 0; k < open.size(); ++k) {
      const auto [a, b] = open[k];
      edges.insert(bits >> k & 1 ? Pair{b, a} : Pair{a, b});
    }
    check(!extends(m, edges));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Model model;
  const std::string refusal = read_model(text, model);
  auto graph = velmora::cpdag_from_json(text);
  if (!graph) {
    check(graph.error().message == refusal);
    return 0;
  }
  check(refusal.empty());
  check_against_model(*graph, model);
  check_store(*graph);

  const std::string once = velmora::cpdag_to_json(*graph);
  auto again = velmora::cpdag_from_json(once);
  check(again.has_value());
  check(again->names() == graph->names());
  check(again->directed_edges() == graph->directed_edges());
  check(again->undirected_edges() == graph->undirected_edges());
  check(velmora::cpdag_to_json(*again) == once);
  check_extension(*graph, model);
  return 0;
}
