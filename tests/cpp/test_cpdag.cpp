/*
 * Exercises the Cpdag store and its JSON exchange. It covers edge insertion rules and their error
 * texts, the order edges are listed in, PDAG validation, induced subgraphs and the consistent DAG
 * extension. Small helpers build graphs from name pairs and turn listings back into name pairs, so
 * expectations are written with names rather than ids. The extension is checked three ways:
 * against worked examples, against reference_extension on random graphs, and against
 * some_orientation_extends, which tries every orientation. JSON tests cover the written form,
 * round trips, the order members are read in, and refused documents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cpdag.hpp"
#include "cpdag_exchange.hpp"

namespace velmora {
namespace {

using NamePairs = std::vector<std::pair<std::string, std::string>>;

// Directed edges first, then undirected ones, each creating its end nodes in order.
Cpdag make(const NamePairs& directed, const NamePairs& undirected = {}) {
  Cpdag g;
  for (const auto& [a, b] : directed) {
    // add_node returns the existing id for a known name, so a name repeated across pairs is one
    // node, and ids follow each name's first appearance.
    const NodeId u = g.add_node(a);
    const NodeId v = g.add_node(b);
    // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
    // void; the streamed pair shows which edge was refused.
    EXPECT_TRUE(g.add_directed_edge(u, v).has_value()) << a << " -> " << b;
  }
  for (const auto& [a, b] : undirected) {
    const NodeId u = g.add_node(a);
    const NodeId v = g.add_node(b);
    EXPECT_TRUE(g.add_undirected_edge(u, v).has_value()) << a << " -- " << b;
  }
  return g;
}

// Maps each id pair to names through the names vector, indexed by NodeId::index(), keeping the
// order of the listing given.
NamePairs named(const std::vector<std::string>& names, const std::vector<Edge>& edges) {
  NamePairs out;
  for (const auto& [u, v] : edges) out.emplace_back(names[u.index()], names[v.index()]);
  return out;
}
NamePairs directed_of(const Cpdag& g) { return named(g.names(), g.directed_edges()); }
NamePairs undirected_of(const Cpdag& g) { return named(g.names(), g.undirected_edges()); }
// Lists a Dag's edges by tail id, then in each node's children order. reference_extension builds
// its expected output in this same order.
NamePairs edges_of(const Dag& d) {
  NamePairs out;
  for (std::size_t u = 0; u < d.size(); ++u) {
    for (NodeId v : d.children(NodeId(u))) out.emplace_back(d.name(NodeId(u)), d.name(v));
  }
  return out;
}

// ---- edge rules --------------------------------------------------------------------------

TEST(Cpdag, EdgeRefusalsLeaveTheStoreUnchanged) {
  enum Kind { kDirected, kUndirected };
  struct Case {
    const char* what;
    Kind kind;
    std::uint32_t a, b;
    const char* message;
  };
  // Nodes x, y, z, w (ids 0-3) with x -> y and z -- w.
  const Case cases[] = {
      {"directed self-loop", kDirected, 0, 0, "self-loop on node NodeId(0)"},
      {"undirected self-loop", kUndirected, 2, 2, "self-loop on node NodeId(2)"},
      {"self-loop outside the store", kDirected, 9, 9, "self-loop on node NodeId(9)"},
      {"undirected self-loop outside", kUndirected, 7, 7, "self-loop on node NodeId(7)"},
      {"unknown tail", kDirected, 5, 0, "invalid node id: NodeId(5)"},
      {"unknown head", kDirected, 0, 6, "invalid node id: NodeId(6)"},
      {"unknown first end", kUndirected, 8, 1, "invalid node id: NodeId(8)"},
      {"unknown second end", kUndirected, 1, 8, "invalid node id: NodeId(8)"},
      {"same directed edge", kDirected, 0, 1, "duplicate edge NodeId(0) -> NodeId(1)"},
      {"same undirected edge", kUndirected, 2, 3, "duplicate edge NodeId(2) -> NodeId(3)"},
      {"undirected edge reversed", kUndirected, 3, 2, "duplicate edge NodeId(3) -> NodeId(2)"},
      {"reverse directed edge", kDirected, 1, 0,
       "conflicting edge between NodeId(1) and NodeId(0): an edge with a different orientation "
       "already exists"},
      {"directed over undirected", kDirected, 2, 3,
       "conflicting edge between NodeId(2) and NodeId(3): an edge with a different orientation "
       "already exists"},
      {"directed over undirected, other way", kDirected, 3, 2,
       "conflicting edge between NodeId(3) and NodeId(2): an edge with a different orientation "
       "already exists"},
      {"undirected over directed", kUndirected, 0, 1,
       "conflicting edge between NodeId(0) and NodeId(1): an edge with a different orientation "
       "already exists"},
      {"undirected over directed, other way", kUndirected, 1, 0,
       "conflicting edge between NodeId(1) and NodeId(0): an edge with a different orientation "
       "already exists"},
  };
  // Each case starts from a fresh graph, so one refusal cannot hide a change left behind by
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cpdag g = make({{"x", "y"}}, {{"z", "w"}});
    // The messages show the order of checks. A self-loop is reported even for ids outside the
    // store, then unknown ids, then an identical edge (undirected in either order counts as
    // identical), then an edge of another kind or direction between the same pair.
    const auto st = c.kind == kDirected ? g.add_directed_edge(NodeId(c.a), NodeId(c.b))
                                        : g.add_undirected_edge(NodeId(c.a), NodeId(c.b));
    // Besides the error text, the node count, both listings, w's undirected list and x's parents
    // are compared with the starting graph, so an edge stored in only one end's list would show.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(g.size(), 4u);
    EXPECT_EQ(directed_of(g), (NamePairs{{"x", "y"}}));
    EXPECT_EQ(undirected_of(g), (NamePairs{{"z", "w"}}));
    EXPECT_EQ(g.undirected(NodeId(3)).size(), 1u);
    EXPECT_EQ(g.parents(NodeId(0)).size(), 0u);
  }
}

TEST(Cpdag, HubsFindDuplicatesAndConflictsToo) {
  // Past a few dozen neighbours the membership tests become hash probes; the answers must not
  // change, whichever end of an edge is the hub.
  Cpdag g;
  const NodeId hub = g.add_node("hub");
  // 80 leaves, alternating which end is passed first, so the hub's list passes the size the
  // comment above mentions, with entries added from both sides.
  for (int i = 0; i < 80; ++i) {
    const NodeId leaf = g.add_node(std::string("leaf") + std::to_string(i));
    ASSERT_TRUE((i % 2 == 0 ? g.add_undirected_edge(hub, leaf) : g.add_undirected_edge(leaf, hub))
                    .has_value());
  }
  // Leaf ids 1, 14, 27, 40, 53, 66 and 79 are spread over the whole list; each is tried in both
  // argument orders and with both edge kinds.
  for (std::uint32_t leaf = 1; leaf <= 80; leaf += 13) {
    EXPECT_EQ(g.add_undirected_edge(hub, NodeId(leaf)).error().kind(), ErrorKind::DuplicateEdge);
    EXPECT_EQ(g.add_undirected_edge(NodeId(leaf), hub).error().kind(), ErrorKind::DuplicateEdge);
    EXPECT_EQ(g.add_directed_edge(hub, NodeId(leaf)).error().kind(), ErrorKind::ConflictingEdge);
    EXPECT_EQ(g.add_directed_edge(NodeId(leaf), hub).error().kind(), ErrorKind::ConflictingEdge);
  }
  // Counts still at 80 show that none of the 28 refused attempts (7 leaves times 4) was stored.
  EXPECT_EQ(g.num_undirected_edges(), 80u);
  EXPECT_EQ(g.undirected(hub).size(), 80u);
  // Directed hubs, with many children or many parents, refuse the reverse edge and undirected
  // edges on their pairs, in both orders.
  for (const bool into_hub : {false, true}) {
    Cpdag d;
    const NodeId hub = d.add_node("hub");
    for (int i = 0; i < 80; ++i) {
      const NodeId other = d.add_node(std::string("c") + std::to_string(i));
      ASSERT_TRUE((into_hub ? d.add_directed_edge(other, hub) : d.add_directed_edge(hub, other))
                      .has_value());
    }
    // With the hub at id 0, these are the nodes c1, c39 and c69.
    for (const NodeId other : {NodeId(2), NodeId(40), NodeId(70)}) {
      SCOPED_TRACE(into_hub ? "into the hub" : "out of the hub");
      // tail and head give the stored edge's direction, so the same four checks serve both hub
      // shapes.
      const auto [tail, head] = into_hub ? std::pair(other, hub) : std::pair(hub, other);
      EXPECT_EQ(d.add_directed_edge(tail, head).error().kind(), ErrorKind::DuplicateEdge);
      EXPECT_EQ(d.add_directed_edge(head, tail).error().kind(), ErrorKind::ConflictingEdge);
      EXPECT_EQ(d.add_undirected_edge(head, tail).error().kind(), ErrorKind::ConflictingEdge);
      EXPECT_EQ(d.add_undirected_edge(tail, head).error().kind(), ErrorKind::ConflictingEdge);
      EXPECT_TRUE(d.adjacent(head, tail) && d.adjacent(tail, head));
    }
    // Nodes 70 and 71 share the hub but are not adjacent to each other, so an undirected edge
    // between them is accepted. The directed count stays at 80.
    EXPECT_FALSE(d.adjacent(NodeId(70), NodeId(71)));
    EXPECT_TRUE(d.add_undirected_edge(NodeId(70), NodeId(71)).has_value());
    EXPECT_EQ(d.num_directed_edges(), 80u);
  }
}

TEST(Cpdag, ListingsFollowIdsAndKeepTheSmallerIdFirst) {
  Cpdag g;
  const NodeId c = g.add_node("c");
  const NodeId a = g.add_node("a");
  // A known name gives back its id and adds no node.
  EXPECT_EQ(g.add_node("c"), c);
  ASSERT_TRUE(g.add_undirected_edge(a, c).has_value());
  // Listed as c, a because the pair is ordered by id (c=0, a=1), not by name or by argument order.
  EXPECT_EQ(undirected_of(g), (NamePairs{{"c", "a"}}));
  // Directed: by tail id, then in the order added; undirected: by smaller id, then in order.
  Cpdag h = make({{"b", "c"}, {"a", "d"}, {"b", "a"}}, {{"d", "b"}, {"c", "d"}, {"e", "a"}});
  // Ids follow first appearance across make's pairs: b=0, c=1, a=2, d=3, e=4.
  EXPECT_EQ(h.names(), (std::vector<std::string>{"b", "c", "a", "d", "e"}));
  // b -> a (tail 0) is listed before a -> d (tail 2), even though it was added later.
  EXPECT_EQ(directed_of(h), (NamePairs{{"b", "c"}, {"b", "a"}, {"a", "d"}}));
  // d -- b lists as b -- d since 0 < 3; e -- a lists as a -- e since 2 < 4.
  EXPECT_EQ(undirected_of(h), (NamePairs{{"b", "d"}, {"c", "d"}, {"a", "e"}}));
}

TEST(Cpdag, ValidatePdagLooksAtTheDirectedEdgesOnly) {
  // An empty graph is refused before any cycle check.
  EXPECT_EQ(Cpdag().validate_pdag().error().message(), "graph is empty");
  EXPECT_EQ(make({{"a", "b"}, {"b", "c"}, {"c", "a"}}).validate_pdag().error().message(),
            "cycle detected in graph");
  // A directed cycle below an acyclic part.
  EXPECT_EQ(make({{"r", "a"}, {"a", "b"}, {"b", "c"}, {"c", "a"}}, {{"r", "z"}})
                .validate_pdag()
                .error()
                .kind(),
            ErrorKind::Cycle);
  // Undirected cycles, chordless or not, are no concern of this check.
  EXPECT_TRUE(
      make({}, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "a"}}).validate_pdag().has_value());
  // One node with no edges passes; only zero nodes is refused.
  Cpdag single;
  single.add_node("x");
  EXPECT_TRUE(single.validate_pdag().has_value());
}

// ---- consistent extension ----------------------------------------------------------------

TEST(Cpdag, ExtensionExamples) {
  struct Case {
    const char* what;
    NamePairs directed, undirected;
    NamePairs edges;  // of the extension, in edges() order
  };
  const Case cases[] = {
      {"undirected chain", {}, {{"a", "b"}, {"b", "c"}}, {{"b", "a"}, {"c", "b"}}},
      // a passes first (b and c are adjacent): b -> a, c -> a; then b: c -> b.
      {"undirected triangle",
       {},
       {{"a", "b"}, {"b", "c"}, {"c", "a"}},
       {{"b", "a"}, {"c", "a"}, {"c", "b"}}},
      {"directed edge then undirected", {{"a", "b"}}, {{"b", "c"}}, {{"a", "b"}, {"b", "c"}}},
      {"directed only", {{"b", "c"}, {"a", "c"}}, {}, {{"b", "c"}, {"a", "c"}}},
      // A v-structure a -> c <- b keeps its edges; c -- d must point away from c.
      {"v-structure with a tail",
       {{"a", "c"}, {"b", "c"}},
       {{"c", "d"}},
       {{"a", "c"}, {"c", "d"}, {"b", "c"}}},
      {"isolated nodes", {}, {{"x", "y"}}, {{"y", "x"}}},
  };
  // Chain trace: a's only neighbour is b, so a qualifies first and gives b -> a; then b gives c ->
  // b. Listed by tail: b -> a, c -> b.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Cpdag g = make(c.directed, c.undirected);
    auto dag = g.consistent_extension();
    ASSERT_TRUE(dag.has_value()) << dag.error().message();
    // The extension keeps every node with its id and name.
    EXPECT_EQ(dag->names(), g.names());
    // Expectations follow tail order. In the v-structure case the ids are a=0, c=1, b=2, d=3,
    // giving a -> c, c -> d, b -> c.
    EXPECT_EQ(edges_of(*dag), c.edges);
    // validate confirms the produced Dag has no cycle.
    EXPECT_TRUE(dag->validate().has_value());
  }
}

TEST(Cpdag, ExtensionRefusals) {
  struct Case {
    const char* what;
    NamePairs directed, undirected;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"no nodes", {}, {}, ErrorKind::EmptyGraph},
      {"chordless undirected 4-cycle",
       {},
       {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "a"}},
       ErrorKind::NoConsistentExtension},
      {"chordless undirected 5-cycle beside a good part",
       {{"p", "q"}},
       {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}, {"e", "a"}},
       ErrorKind::NoConsistentExtension},
      // Cyclic directed part: no sink, so no extension rather than a cycle report.
      {"directed cycle",
       {{"a", "b"}, {"b", "c"}, {"c", "a"}},
       {},
       ErrorKind::NoConsistentExtension},
      {"directed cycle beside an undirected edge",
       {{"a", "b"}, {"b", "c"}, {"c", "a"}},
       {{"c", "d"}},
       ErrorKind::NoConsistentExtension},
      // a -> b -- c <- d with a, d not adjacent to c's other side: b -- c either way makes a
      // new v-structure.
      {"forced new v-structure",
       {{"a", "b"}, {"d", "c"}},
       {{"b", "c"}},
       ErrorKind::NoConsistentExtension},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Cpdag g = make(c.directed, c.undirected);
    auto dag = g.consistent_extension();
    ASSERT_FALSE(dag.has_value());
    EXPECT_EQ(dag.error().kind(), c.kind);
  }
  // The refusal for a chordless cycle carries a general text that names no node.
  EXPECT_EQ(make({}, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "a"}})
                .consistent_extension()
                .error()
                .message(),
            "PDAG has no consistent DAG extension (undirected edges can't be oriented without "
            "creating a cycle or a new v-structure)");
}

// The procedure exactly as written down: n sweeps, each scanning every node from id 0, with a
// working copy of the undirected lists. The store's version must give the same DAG.
Result<NamePairs> reference_extension(const Cpdag& g) {
  const std::size_t n = g.size();
  // Zero nodes gives the same EmptyGraph error as the store.
  if (n == 0) return std::unexpected(VelmoraError::empty_graph());
  // alive marks nodes not yet removed. work[u] holds u's undirected neighbours that are still
  // present, and it shrinks as nodes are removed.
  std::vector<char> alive(n, 1);
  std::vector<std::vector<NodeId>> work(n);
  for (std::size_t u = 0; u < n; ++u) {
    work[u].assign(g.undirected(NodeId(u)).begin(), g.undirected(NodeId(u)).end());
  }
  // Directed edges come first, so within each tail's group they precede the edges oriented below.
  std::vector<Edge> edges = g.directed_edges();
  const auto in = [](std::span<const NodeId> list, NodeId v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  // Each sweep removes exactly one node, so n sweeps empty the graph. A sweep that finds no
  // candidate ends with NoConsistentExtension.
  for (std::size_t sweep = 0; sweep < n; ++sweep) {
    std::optional<NodeId> pick;
    // The scan restarts at id 0 each sweep and takes the lowest id that qualifies.
    for (std::size_t xi = 0; xi < n && !pick; ++xi) {
      const NodeId x(xi);
      if (!alive[xi]) continue;
      bool ok = true;
      // x must be a sink among the live nodes: no live child through a directed edge.
      for (NodeId c : g.children(x)) ok = ok && !alive[c.index()];
      // around gathers x's live parents and its remaining undirected neighbours.
      std::vector<NodeId> around;
      for (NodeId p : g.parents(x)) {
        if (alive[p.index()]) around.push_back(p);
      }
      around.insert(around.end(), work[xi].begin(), work[xi].end());
      // Each remaining undirected neighbour y must be adjacent in g, by either edge kind, to every
      // other member of around. In the triangle, a qualifies because b and c are adjacent; in a
      // chordless 4-cycle no node does, since each node's two neighbours are not adjacent.
      for (NodeId y : work[xi]) {
        for (NodeId z : around) {
          if (z == y) continue;
          ok = ok && (in(g.children(y), z) || in(g.children(z), y) || in(g.undirected(y), z));
        }
      }
      if (ok) pick = x;
    }
    if (!pick) return std::unexpected(VelmoraError::no_consistent_extension());
    const NodeId x = *pick;
    // Every remaining undirected edge at x becomes y -> x, and x leaves y's working list so the
    // pair is not oriented again from y's side.
    for (NodeId y : work[x.index()]) {
      edges.emplace_back(y, x);
      std::erase(work[y.index()], x);
    }
    work[x.index()].clear();
    alive[x.index()] = 0;
  }
  // The DAG's children lists: the edges grouped by tail, in the order they were produced.
  std::vector<std::vector<NodeId>> kids(n);
  // Grouping by tail keeps the production order within each tail, which matches a Dag's children
  // lists as edges_of reads them.
  for (const auto& [u, v] : edges) kids[u.index()].push_back(v);
  NamePairs out;
  for (std::size_t u = 0; u < n; ++u) {
    for (NodeId v : kids[u]) out.emplace_back(g.name(NodeId(u)), g.name(v));
  }
  return out;
}

TEST(Cpdag, ExtensionMatchesTheSweepProcedureOnRandomGraphs) {
  // A fixed seed makes the 600 rounds the same on every run.
  std::mt19937_64 rng(20261212);
  int extended = 0, refused = 0;
  for (int round = 0; round < 600; ++round) {
    // n ranges from 1 to 9 nodes; p_edge from 0.15 up to 0.744 in steps of 0.006.
    const std::size_t n = 1 + rng() % 9;
    const double p_edge = 0.15 + 0.6 * static_cast<double>(rng() % 100) / 100.0;
    // A random order of the nodes; edges mostly follow it, so many graphs are extensible,
    // and a few go against it to give directed cycles too.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    Cpdag g;
    for (std::size_t i = 0; i < n; ++i) g.add_node(std::string("n") + std::to_string(i));
    for (std::size_t i = 0; i < n; ++i) {
      // Each unordered pair is visited once, so no insertion here can be a duplicate or a
      // conflict, and the ASSERTs expect success.
      for (std::size_t j = i + 1; j < n; ++j) {
        if (std::uniform_real_distribution<>(0, 1)(rng) >= p_edge) continue;
        const NodeId u(order[i]), v(order[j]);
        // Values 0-8 (9 in 20) give undirected edges with a random argument order, 9-18 (10 in 20)
        // a directed edge along the order, and 19 (1 in 20) one against it.
        const auto kind = rng() % 20;
        if (kind < 9) {
          ASSERT_TRUE(
              (rng() % 2 ? g.add_undirected_edge(u, v) : g.add_undirected_edge(v, u)).has_value());
        } else if (kind < 19) {
          ASSERT_TRUE(g.add_directed_edge(u, v).has_value());
        } else {
          ASSERT_TRUE(g.add_directed_edge(v, u).has_value());
        }
      }
    }
    const auto want = reference_extension(g);
    const auto got = g.consistent_extension();
    // Printing the graph as JSON lets a failing round be replayed.
    ASSERT_EQ(got.has_value(), want.has_value()) << cpdag_to_json(g);
    if (!want) {
      EXPECT_EQ(got.error().kind(), want.error().kind());
      ++refused;
      continue;
    }
    ++extended;
    // Comparing tail-ordered listings checks both the direction chosen for each undirected edge
    // and the order within each tail, so the store must pick the same node as the reference in
    // every sweep.
    EXPECT_EQ(edges_of(*got), *want) << cpdag_to_json(g);
  }
  // Both outcomes were exercised well.
  EXPECT_GT(extended, 150);
  // Both thresholds guard against the generator drifting toward one outcome.
  EXPECT_GT(refused, 150);
}

// (a, c, b) with a < b for every a -> c <- b whose ends a and b are not adjacent.
using VStructures = std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>;
VStructures v_structures(std::size_t n, const std::vector<Edge>& directed,
                         const std::vector<Edge>& undirected) {
  // adjacent holds both orders of every pair joined by an edge of either kind. Only directed edges
  // supply parents.
  std::set<std::pair<std::uint32_t, std::uint32_t>> adjacent;
  std::vector<std::vector<std::uint32_t>> parents(n);
  for (const auto& edges : {directed, undirected}) {
    for (const auto& [u, v] : edges) {
      adjacent.emplace(u.value, v.value);
      adjacent.emplace(v.value, u.value);
    }
  }
  for (const auto& [u, v] : directed) parents[v.index()].push_back(u.value);
  VStructures out;
  for (std::uint32_t c = 0; c < n; ++c) {
    for (std::uint32_t a : parents[c]) {
      for (std::uint32_t b : parents[c]) {
        // a < b records each unordered parent pair once. For example, parents {2, 0} of node 1,
        // with 0 and 2 not adjacent, give (0, 1, 2).
        if (a < b && !adjacent.contains({a, b})) out.emplace(a, c, b);
      }
    }
  }
  return out;
}

bool acyclic(std::size_t n, const std::vector<Edge>& edges) {
  Dag d;
  for (std::size_t i = 0; i < n; ++i) d.add_node(std::to_string(i));
  for (const auto& [u, v] : edges) {
    // Any edge the Dag refuses counts as not acyclic; otherwise validate decides.
    if (!d.add_edge(u, v)) return false;
  }
  return d.validate().has_value();
}

// Whether some orientation of the undirected edges is acyclic and has exactly the graph's
// v-structures: every orientation is tried.
bool some_orientation_extends(const Cpdag& g) {
  const auto directed = g.directed_edges();
  const auto undirected = g.undirected_edges();
  const VStructures want = v_structures(g.size(), directed, undirected);
  // Bit k picks the direction of undirected edge k: set gives b -> a, clear gives a -> b. With n
  // at most 6 there are at most 15 pairs, so at most 2^15 orientations.
  for (std::uint32_t bits = 0; bits < (1u << undirected.size()); ++bits) {
    std::vector<Edge> edges = directed;
    for (std::size_t k = 0; k < undirected.size(); ++k) {
      const auto [a, b] = undirected[k];
      edges.push_back(bits >> k & 1 ? Edge{b, a} : Edge{a, b});
    }
    // want counts undirected edges only for adjacency. An orientation fits when it is acyclic and
    // adds or loses no v-structure.
    if (acyclic(g.size(), edges) && v_structures(g.size(), edges, {}) == want) return true;
  }
  return false;
}

TEST(Cpdag, ExtensionExistsExactlyWhenSomeOrientationFits) {
  // Small random graphs with both edge kinds, few enough undirected edges to try every
  // orientation: the procedure must find an extension whenever one exists, and what it finds
  // must be one (acyclic, every directed edge kept, no v-structure gained or lost).
  std::mt19937_64 rng(20261213);
  int extended = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    // n ranges from 2 to 6, small enough for the exhaustive search above.
    const std::size_t n = 2 + rng() % 5;
    Cpdag g;
    for (std::size_t i = 0; i < n; ++i) g.add_node(std::string("n") + std::to_string(i));
    for (std::uint32_t a = 0; a < n; ++a) {
      for (std::uint32_t b = a + 1; b < n; ++b) {
        // Per pair: 2 in 5 undirected, 1 in 5 for each direction, 1 in 5 none. Directed edges from
        // a higher id to a lower one let directed cycles arise.
        switch (rng() % 5) {
          case 0:
          case 1:
            ASSERT_TRUE(g.add_undirected_edge(NodeId(a), NodeId(b)).has_value());
            break;
          case 2:
            ASSERT_TRUE(g.add_directed_edge(NodeId(a), NodeId(b)).has_value());
            break;
          case 3:
            ASSERT_TRUE(g.add_directed_edge(NodeId(b), NodeId(a)).has_value());
            break;
          default:
            break;
        }
      }
    }
    const bool exists = some_orientation_extends(g);
    const auto dag = g.consistent_extension();
    ASSERT_EQ(dag.has_value(), exists) << cpdag_to_json(g);
    if (!dag) {
      EXPECT_EQ(dag.error().kind(), ErrorKind::NoConsistentExtension);
      ++refused;
      continue;
    }
    ++extended;
    std::vector<Edge> edges;
    for (std::size_t u = 0; u < n; ++u) {
      for (NodeId v : dag->children(NodeId(u))) edges.emplace_back(NodeId(u), v);
    }
    // Equal counts plus the checks below mean each input edge appears once: directed edges as
    // given, each undirected pair in exactly one direction.
    EXPECT_EQ(edges.size(), g.num_directed_edges() + g.num_undirected_edges());
    for (const Edge& e : g.directed_edges()) {
      EXPECT_NE(std::find(edges.begin(), edges.end(), e), edges.end());
    }
    for (const auto& [a, b] : g.undirected_edges()) {
      EXPECT_TRUE(dag->has_edge(a, b) != dag->has_edge(b, a));
    }
    EXPECT_TRUE(acyclic(n, edges));
    EXPECT_EQ(v_structures(n, edges, {}), v_structures(n, g.directed_edges(), g.undirected_edges()))
        << cpdag_to_json(g);
  }
  EXPECT_GT(extended, 100);
  EXPECT_GT(refused, 100);
}

// ---- induced subgraph --------------------------------------------------------------------

TEST(Cpdag, InducedSubgraphKeepsSourceOrderAndEdgeKinds) {
  // ids a=0, b=1, c=2, d=3.
  const Cpdag g = make({{"a", "b"}, {"c", "a"}}, {{"c", "b"}, {"a", "d"}, {"d", "c"}});
  // Ids 3, 2, 0, 3 (with a repeat) yield nodes in source id order a, c, d, with the repeat
  // dropped.
  auto sub = g.induced_subgraph(std::vector<NodeId>{NodeId(3), NodeId(2), NodeId(0), NodeId(3)});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->names(), (std::vector<std::string>{"a", "c", "d"}));
  // a -> b goes with b; c -> a stays directed.
  EXPECT_EQ(directed_of(*sub), (NamePairs{{"c", "a"}}));
  // In the subgraph a=0, c=1, d=2, so d -- c lists as c -- d, after a -- d.
  EXPECT_EQ(undirected_of(*sub), (NamePairs{{"a", "d"}, {"c", "d"}}));
  auto two = g.induced_subgraph(std::vector<NodeId>{NodeId(2), NodeId(0)});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->names(), (std::vector<std::string>{"a", "c"}));
  // An empty selection gives an empty graph, not an error.
  auto none = g.induced_subgraph({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size(), 0u);
  // 9 is reported, the first invalid id in the given order, although 4 is invalid too.
  EXPECT_EQ(
      g.induced_subgraph(std::vector<NodeId>{NodeId(1), NodeId(9), NodeId(4)}).error().message(),
      "invalid node id: NodeId(9)");
}

// ---- JSON --------------------------------------------------------------------------------

TEST(CpdagJson, WrittenForm) {
  // Keys appear in alphabetical order; nodes are listed in id order.
  EXPECT_EQ(cpdag_to_json(Cpdag()), R"({"directed_edges":[],"nodes":[],"undirected_edges":[]})");
  Cpdag g = make({{"a", "b"}}, {{"b", "c"}});
  // Directed edges are written with from/to and undirected ones with a/b.
  EXPECT_EQ(cpdag_to_json(g), R"({"directed_edges":[{"from":"a","to":"b"}],"nodes":["a","b","c"],)"
                              R"("undirected_edges":[{"a":"b","b":"c"}]})");
  // The smaller id is "a", whichever end was named first; names are escaped.
  Cpdag h;
  // q gets id 0, so it is written as "a" although p was passed first.
  const NodeId q = h.add_node("q\"\n");
  const NodeId p = h.add_node("p");
  ASSERT_TRUE(h.add_undirected_edge(p, q).has_value());
  EXPECT_EQ(
      cpdag_to_json(h),
      R"({"directed_edges":[],"nodes":["q\"\n","p"],"undirected_edges":[{"a":"q\"\n","b":"p"}]})");
}

TEST(CpdagJson, RoundTripKeepsIdsAndBothListings) {
  Cpdag g = make({{"d", "a"}, {"b", "a"}, {"d", "c"}}, {{"c", "b"}, {"e", "d"}, {"b", "e"}});
  // A node with no edges survives the round trip through the nodes list alone.
  g.add_node("isolated");
  auto again = cpdag_from_json(cpdag_to_json(g));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->names(), g.names());
  EXPECT_EQ(directed_of(*again), directed_of(g));
  EXPECT_EQ(undirected_of(*again), undirected_of(g));
  // The text written again is identical, so ids and both listings were rebuilt in the same order.
  EXPECT_EQ(cpdag_to_json(*again), cpdag_to_json(g));
}

TEST(CpdagJson, ReadsMembersInFixedOrderAndIgnoresTheRest) {
  // The text gives members in another order than they are read. The ids show the reading order: n
  // from nodes, then m and x from the directed edge, then y.
  auto g = cpdag_from_json(R"( {"undirected_edges": [{"b": "y", "a": "x", "w": 1}],
      "extra": {"nodes": 5}, "directed_edges": [{"to": "x", "from": "m", "x": [[]]}],
      "nodes": ["n"]} )");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->names(), (std::vector<std::string>{"n", "m", "x", "y"}));
  EXPECT_EQ(directed_of(*g), (NamePairs{{"m", "x"}}));
  EXPECT_EQ(undirected_of(*g), (NamePairs{{"x", "y"}}));
  // A non-object top level, an empty object, and an object with only unknown members all read as
  // an empty graph.
  for (const char* text : {"[]", "{}", "42", "null", R"({"edges":[{"from":"a","to":"b"}]})"}) {
    auto empty = cpdag_from_json(text);
    ASSERT_TRUE(empty.has_value()) << text;
    EXPECT_EQ(empty->size(), 0u) << text;
  }
}

TEST(CpdagJson, RefusedDocuments) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "malformed JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"nodes":["a",]})", "malformed JSON: trailing comma at line 1 column 15"},
      {R"({"nodes":"a"})", R"(malformed JSON: "nodes" must be an array)"},
      {R"({"nodes":["a",1]})", R"(malformed JSON: "nodes" entries must be strings)"},
      {R"({"directed_edges":{}})", R"(malformed JSON: "directed_edges" must be an array)"},
      {R"({"directed_edges":[{"to":"b"}]})",
       R"(malformed JSON: directed edge missing string "from")"},
      {R"({"directed_edges":[["a","b"]]})",
       R"(malformed JSON: directed edge missing string "from")"},
      {R"({"directed_edges":[{"from":"a"}]})",
       R"(malformed JSON: directed edge missing string "to")"},
      {R"({"directed_edges":[{"from":"a","to":null}]})",
       R"(malformed JSON: directed edge missing string "to")"},
      {R"({"undirected_edges":"x"})", R"(malformed JSON: "undirected_edges" must be an array)"},
      {R"({"undirected_edges":[{"b":"x"}]})",
       R"(malformed JSON: undirected edge missing string "a")"},
      {R"({"undirected_edges":[{"a":"x","b":2}]})",
       R"(malformed JSON: undirected edge missing string "b")"},
      {R"({"undirected_edges":[7]})", R"(malformed JSON: undirected edge missing string "a")"},
      // The DAG document's spellings are not this document's.
      {R"({"directed_edges":[{"a":"x","b":"y"}]})",
       R"(malformed JSON: directed edge missing string "from")"},
      {R"({"undirected_edges":[{"from":"x","to":"y"}]})",
       R"(malformed JSON: undirected edge missing string "a")"},
      {R"({"directed_edges":[{"from":"a","to":"a"}]})", "self-loop on node NodeId(0)"},
      {R"({"undirected_edges":[{"a":"a","b":"b"},{"a":"b","b":"a"}]})",
       "duplicate edge NodeId(1) -> NodeId(0)"},
      {R"({"directed_edges":[{"from":"a","to":"b"}],"undirected_edges":[{"a":"b","b":"a"}]})",
       "conflicting edge between NodeId(1) and NodeId(0): an edge with a different orientation "
       "already exists"},
      {R"({"directed_edges":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})",
       "conflicting edge between NodeId(1) and NodeId(0): an edge with a different orientation "
       "already exists"},
      // Members are checked in their fixed order, not in the order of the text.
      {R"({"undirected_edges":5,"directed_edges":5,"nodes":5})",
       R"(malformed JSON: "nodes" must be an array)"},
      {R"({"undirected_edges":5,"directed_edges":5})",
       R"(malformed JSON: "directed_edges" must be an array)"},
  };
  // The store errors in the last cases use ids given in reading order; for example, b -- a after a
  // -- b is refused as NodeId(1) -> NodeId(0).
  for (const Case& c : cases) {
    auto g = cpdag_from_json(c.text);
    ASSERT_FALSE(g.has_value()) << c.text;
    // Reader errors expose message as a field, whereas the store's errors above use message().
    EXPECT_EQ(g.error().message, c.message) << c.text;
  }
  // The nesting limit is the reader's.
  std::string deep(128, '[');
  // The limit error is reported at column 128, the last bracket, rather than an end-of-input
  // error.
  EXPECT_EQ(cpdag_from_json(deep).error().message,
            "malformed JSON: recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace velmora
