// Allocations under control. Failures inside the graph store: a node that cannot be added must
// leave the store exactly as it was (in Python the caller sees MemoryError and keeps using the
// graph). And the word-array estimators and the importance proposals allocate nothing per
// ordering once their storage is sized.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "approx_large.hpp"
#include "cpdag.hpp"
#include "graph.hpp"
#include "proposal.hpp"

namespace {
// Allocations left before the next one fails on this thread; negative: never fail.
thread_local long g_allocations_left = -1;
// Allocations made on this thread.
thread_local long g_allocations_made = 0;
}  // namespace

// The replacements below pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++g_allocations_made;
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms are released by the same deletes, so they are replaced as well.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velmora {
namespace {

// Every node is findable under its name, and every id has its name and both edge lists.
void expect_consistent(const Dag& d, std::size_t nodes) {
  ASSERT_EQ(d.size(), nodes);
  ASSERT_EQ(d.names().size(), nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    const auto id = d.find(d.name(NodeId(i)));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->index(), i);
    (void)d.children(NodeId(i)).size();
    (void)d.parents(NodeId(i)).size();
  }
}

TEST(DagAllocation, FailedAddNodeLeavesTheStoreUnchanged) {
  // Sizes that make the next node grow the index and every per-node array at once, and a
  // name too long for the short-string buffer.
  for (std::size_t start : {7u, 8u, 14u, 15u, 16u, 31u, 32u}) {
    for (long fail_at = 0;; ++fail_at) {
      Dag d;
      for (std::size_t i = 0; i < start; ++i) d.add_node("node number " + std::to_string(i));
      const std::string name = "a name well beyond the short string buffer";
      bool threw = false;
      g_allocations_left = fail_at;
      try {
        d.add_node(name);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      g_allocations_left = -1;
      SCOPED_TRACE("start " + std::to_string(start) + ", failing allocation " +
                   std::to_string(fail_at));
      if (threw) {
        expect_consistent(d, start);
        EXPECT_FALSE(d.find(name).has_value());
        // The store keeps working after the failure.
        EXPECT_EQ(d.add_node(name).index(), start);
        expect_consistent(d, start + 1);
      } else {
        expect_consistent(d, start + 1);
        break;
      }
    }
  }
}

// Every edge is listed once from each end, and the duplicate test still refuses it.
void expect_edges_consistent(Dag& d, std::size_t edges) {
  std::size_t out = 0, in = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    out += d.children(NodeId(i)).size();
    in += d.parents(NodeId(i)).size();
  }
  EXPECT_EQ(out, edges);
  EXPECT_EQ(in, edges);
  EXPECT_EQ(d.num_edges(), edges);
  for (std::size_t u = 0; u < d.size(); ++u) {
    const std::vector<NodeId> kids(d.children(NodeId(u)).begin(), d.children(NodeId(u)).end());
    for (NodeId v : kids) {
      EXPECT_FALSE(d.add_edge(NodeId(u), v).has_value());
      EXPECT_TRUE(d.has_parent(v, NodeId(u)));
    }
  }
}

TEST(DagAllocation, FailedAddEdgeLeavesTheStoreUnchanged) {
  // A hub's membership tests move into a hash set when it reaches 32 children (or 32
  // parents); the cases cover ordinary nodes, that switch, and hubs whose set grows, with the
  // hub at either end of the edges.
  for (const bool into_hub : {false, true}) {
    for (std::size_t children : {0u, 3u, 4u, 31u, 32u, 33u, 47u, 48u, 64u}) {
      for (long fail_at = 0;; ++fail_at) {
        Dag d;
        const NodeId hub = d.add_node("hub");
        const auto add = [&](NodeId other) {
          return into_hub ? d.add_edge(other, hub) : d.add_edge(hub, other);
        };
        for (std::size_t i = 0; i < children; ++i) {
          ASSERT_TRUE(add(d.add_node(std::to_string(i))).has_value());
        }
        const NodeId last = d.add_node("last");
        bool threw = false;
        g_allocations_left = fail_at;
        try {
          EXPECT_TRUE(add(last).has_value());
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        g_allocations_left = -1;
        SCOPED_TRACE(std::string(into_hub ? "into" : "out of") + " the hub, edges " +
                     std::to_string(children) + ", failing allocation " + std::to_string(fail_at));
        if (threw) {
          expect_edges_consistent(d, children);
          EXPECT_TRUE(add(last).has_value());
          expect_edges_consistent(d, children + 1);
        } else {
          expect_edges_consistent(d, children + 1);
          break;
        }
      }
    }
  }
}

// The partially directed store: a node or an undirected edge that cannot be added leaves
// the names, both edge kinds and the duplicate and conflict tests as they were.
void expect_cpdag_consistent(Cpdag& g, std::size_t nodes, std::size_t undirected) {
  ASSERT_EQ(g.size(), nodes);
  std::size_t ends = 0;
  for (std::size_t i = 0; i < nodes; ++i) {
    EXPECT_EQ(g.find(g.name(NodeId(i))), NodeId(i));
    ends += g.undirected(NodeId(i)).size();
  }
  EXPECT_EQ(ends, 2 * undirected);
  EXPECT_EQ(g.num_undirected_edges(), undirected);
  for (const auto& [a, b] : g.undirected_edges()) {
    EXPECT_EQ(g.add_undirected_edge(b, a).error().kind(), ErrorKind::DuplicateEdge);
    EXPECT_EQ(g.add_directed_edge(a, b).error().kind(), ErrorKind::ConflictingEdge);
  }
}

TEST(CpdagAllocation, FailedAdditionsLeaveTheStoreUnchanged) {
  // Both ends of the new edge reach the hub threshold (32 neighbours) at once, or pass it,
  // so the edge needs room in both lists and in the hub index together.
  for (std::size_t degree : {0u, 3u, 30u, 31u, 32u, 47u, 63u}) {
    for (long fail_at = 0;; ++fail_at) {
      Cpdag g;
      const NodeId a = g.add_node("a");
      const NodeId b = g.add_node("b");
      for (std::size_t i = 0; i < degree; ++i) {
        ASSERT_TRUE(
            g.add_undirected_edge(a, g.add_node(std::string("x") + std::to_string(i))).has_value());
        ASSERT_TRUE(
            g.add_undirected_edge(g.add_node(std::string("y") + std::to_string(i)), b).has_value());
      }
      const std::size_t nodes = g.size();
      const std::string name = "a name well beyond the short string buffer";
      bool threw = false;
      g_allocations_left = fail_at;
      try {
        ASSERT_EQ(g.add_node(name).index(), nodes);
        EXPECT_TRUE(g.add_undirected_edge(a, b).has_value());
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      g_allocations_left = -1;
      SCOPED_TRACE("degree " + std::to_string(degree) + ", failing allocation " +
                   std::to_string(fail_at));
      if (!threw) {
        expect_cpdag_consistent(g, nodes + 1, 2 * degree + 1);
        break;
      }
      // Either the node or the edge failed; whatever was not added is missing entirely.
      const bool has_node = g.size() == nodes + 1;
      expect_cpdag_consistent(g, has_node ? nodes + 1 : nodes, 2 * degree);
      EXPECT_EQ(g.add_node(name).index(), nodes);
      EXPECT_TRUE(g.add_undirected_edge(b, a).has_value());
      expect_cpdag_consistent(g, nodes + 1, 2 * degree + 1);
    }
  }
}

// ---- Word-array estimators --------------------------------------------------------------

template <typename Run>
long allocations_of(Run&& run) {
  const long before = g_allocations_made;
  run();
  return g_allocations_made - before;
}

Dag dag_of(std::size_t n, bool chain) {
  Dag d;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "n";  // appended: g++ 12 warns falsely on "n" + to_string
    name += std::to_string(i);
    d.add_node(name);
  }
  for (std::size_t i = 0; chain && i + 1 < n; ++i) {
    EXPECT_TRUE(d.add_edge(NodeId(i), NodeId(i + 1)).has_value());
  }
  return d;
}

TEST(WordArrayAllocation, NothingPerOrderingOnceTheStorageIsSized) {
  // A chain has 101 coalitions, all cached after the first ordering; 100 lone nodes fill the
  // cache within a few hundred orderings. From there on, the running word array, the node
  // list and the cache keys live in per-run storage: 3000 orderings allocate exactly what the
  // first 1500 of them do. A batch allocates its map and the calls' results, and the node
  // lists of a call grow their reused storage less and less often; the 1500 more orderings
  // of lone nodes send about 150000 coalitions, and allocate for fewer than 1 in 100.
  const ValueFunction size = [](std::span<const NodeId> s) -> Result<double> {
    return static_cast<double>(s.size());
  };
  const BatchValueFunction batch_size =
      [](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    std::vector<double> out;
    out.reserve(cs.size());
    for (CoalitionView c : cs) out.push_back(static_cast<double>(c.size()));
    return out;
  };
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain ? "chain of 100" : "100 lone nodes");
    const Dag dag = dag_of(100, chain);
    auto single = [&](std::size_t orderings) {
      return allocations_of([&] {
        ASSERT_TRUE(approximate_asv_large(dag, size, 3, std::nullopt, orderings, false));
      });
    };
    EXPECT_EQ(single(3000), single(1500));
    auto batched = [&](std::size_t orderings) {
      return allocations_of(
          [&] { ASSERT_TRUE(approximate_asv_batched_large(dag, batch_size, 3, 100, orderings)); });
    };
    EXPECT_LT(batched(3000) - batched(1500), 1500);
  }
}

TEST(ProposalAllocation, NothingPerDraw) {
  // A tree with a hub and a diamond beside it: the components proposal searches the parts a
  // node with two or more children leaves, in its own sized storage.
  Dag d = dag_of(40, false);
  for (std::size_t i = 1; i < 30; ++i) {
    EXPECT_TRUE(d.add_edge(NodeId((i - 1) / 3), NodeId(i)).has_value());
  }
  for (auto [a, b] : {std::pair{30, 31}, {30, 32}, {31, 33}, {32, 33}, {33, 34}}) {
    EXPECT_TRUE(d.add_edge(NodeId(a), NodeId(b)).has_value());
  }
  for (Proposal p : {Proposal::kUniform, Proposal::kDescendants, Proposal::kComponents}) {
    const ProposalInputs in(d, p);
    ProposalDraws draws(in, 1);
    double sum = 0.0;
    EXPECT_EQ(allocations_of([&] {
                for (int i = 0; i < 2000; ++i) sum += draws.draw();
              }),
              0)
        << proposal_name(p);
    EXPECT_TRUE(std::isfinite(sum));
  }
}

}  // namespace
}  // namespace velmora
