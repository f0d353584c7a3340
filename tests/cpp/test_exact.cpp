/*
 * Checks that enumerate_topos lists every topological order of small graphs in lexicographic
 * order, and that it rejects empty and cyclic graphs. It also checks that AsvExplainer::exact
 * matches a brute-force average over those same orders exactly, to the last bit. Games are written
 * over bitmask coalitions, and native wraps them so the explainer sees node spans. A Recorder logs
 * each coalition the explainer asks for. From that log the tests confirm that each order ideal is
 * asked exactly once and that the first two calls are fixed. They also confirm that invalid graphs
 * fail before any call, and that a 64-node graph still fits the mask.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "asv.hpp"
#include "test_support.hpp"
#include "topo.hpp"

namespace velmora {
namespace {

using support::brute_force_asv;
using support::brute_force_orders;
using support::dag_from_names;
using support::GraphCase;
using support::mask_of;
using support::Recorder;

// Adapts a mask game to the span-based ValueFunction by converting the coalition with mask_of; the
// wrapper itself never returns an error.
ValueFunction native(std::function<double(CoalitionMask)> v) {
  return [v](std::span<const NodeId> c) -> Result<double> { return v(mask_of(c)); };
}

const std::vector<std::pair<const char*, std::function<double(CoalitionMask)>>> kGames = {
    {"additive",
     [](CoalitionMask m) {
       double s = 0;
       // Each member i contributes 1.5*i - 2, so mask 0b101 gives -2 + 1 = -1; the loop covers all
       // 64 mask bits.
       for (int i = 0; i < 64; ++i) s += ((m >> i) & 1U) ? 1.5 * i - 2.0 : 0.0;
       return s;
     }},
    {"interacting",
     [](CoalitionMask m) {
       // Squared coalition size plus a bonus of 10 when bits 0 and 1 are both set, so mask 0b111
       // scores 9 + 10 = 19.
       const double k = std::popcount(m);
       return k * k + ((m & 3U) == 3U ? 10.0 : 0.0);
     }},
    {"non-monotone",
     [](CoalitionMask m) {
       // An arbitrary table: a mixed hash of the mask.
       std::uint64_t h = (m + 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
       h ^= h >> 31;
       // h % 2001 lies in 0..2000, so every value falls in [-10, 10] in steps of 0.01.
       return static_cast<double>(h % 2001) / 100.0 - 10.0;
     }},
};

// Graph set shared by the Topo and Exact tests, each case compared against brute force.
std::vector<GraphCase> graph_cases() {
  std::vector<GraphCase> cases;
  cases.push_back({"single", dag_from_names({}, {"a"})});
  cases.push_back({"chain", dag_from_names({{"a", "b"}, {"b", "c"}})});
  cases.push_back({"collider", dag_from_names({{"a", "c"}, {"b", "c"}})});
  cases.push_back({"independent5", dag_from_names({}, {"a", "b", "c", "d", "e"})});
  cases.push_back({"diamond", dag_from_names({{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}})});
  // Parents with larger ids than their children, and a disconnected part.
  cases.push_back(
      {"mixed", dag_from_names({{"x", "y"}, {"z", "x"}, {"w", "y"}, {"z", "v"}, {"u", "t"}})});
  return cases;
}

TEST(Topo, OrdersComeOutLexicographicallyAndComplete) {
  // Node 0 must precede node 2, which leaves three of the six permutations, listed in
  // lexicographic order of ids.
  const Dag d = dag_from_names({{"a", "c"}}, {"a", "b"});
  auto orders = enumerate_topos(d);
  ASSERT_TRUE(orders.has_value());
  const std::vector<std::vector<NodeId>> want = {{NodeId(0), NodeId(1), NodeId(2)},
                                                 {NodeId(0), NodeId(2), NodeId(1)},
                                                 {NodeId(1), NodeId(0), NodeId(2)}};
  EXPECT_EQ(*orders, want);
  for (const auto& c : graph_cases()) {
    auto got = enumerate_topos(c.dag);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, brute_force_orders(c.dag)) << c.name;
  }
}

TEST(Topo, InvalidGraphsFailValidation) {
  EXPECT_EQ(enumerate_topos(Dag()).error().kind(), ErrorKind::EmptyGraph);
  EXPECT_EQ(enumerate_topos(dag_from_names({{"a", "b"}, {"b", "a"}})).error().kind(),
            ErrorKind::Cycle);
}

TEST(Exact, MatchesTheDefinitionBitForBit) {
  auto cases = graph_cases();
  // Beyond the directly indexed value table: 18 nodes, a chain of 15 beside three loose ones.
  support::IdEdges tail;
  // Edges 3->4 through 16->17 form the chain of nodes 3..17, leaving nodes 0, 1 and 2
  // unconstrained.
  for (int i = 3; i + 1 < 18; ++i) tail.emplace_back(i, i + 1);
  cases.push_back({"18 nodes", support::dag_from_ids(18, tail)});
  for (const auto& c : cases) {
    const AsvExplainer explainer(c.dag);
    // The stored enumeration is checked against the brute-force orders in the Topo tests.
    const auto orders = enumerate_topos(c.dag).value();
    for (const auto& [game, v] : kGames) {
      auto r = explainer.exact(native(v));
      ASSERT_TRUE(r.has_value()) << c.name << " " << game;
      // Same orders, same operations: identical doubles, not merely close ones.
      EXPECT_EQ(r->values, brute_force_asv(c.dag.size(), v, orders)) << c.name << " " << game;
      // Each enumerated order counts as one sample.
      EXPECT_EQ(r->n_samples, orders.size());
      EXPECT_TRUE(r->is_exact);
      // An exact result leaves every sampling and diagnostic field empty.
      EXPECT_FALSE(r->ess || r->stderr_ || r->converged || r->seed || r->selected_method ||
                   r->fallback_from || r->fallback_reason || r->n_order_ideals || r->state_ratio ||
                   r->memory_mb);
    }
  }
}

TEST(Exact, CallsOncePerOrderIdealWithTheSingletonFirst) {
  for (const auto& c : graph_cases()) {
    // The empty coalition is always an ideal; every prefix of every order adds a downward-closed
    // set.
    std::set<CoalitionMask> ideals{0};
    for (const auto& order : brute_force_orders(c.dag)) {
      for (std::size_t k = 1; k <= order.size(); ++k) {
        ideals.insert(mask_of(std::span(order).first(k)));
      }
    }
    Recorder rec{kGames[1].second};
    ASSERT_TRUE(AsvExplainer(c.dag).exact(rec.fn()).has_value());
    EXPECT_EQ(std::set<CoalitionMask>(rec.calls.begin(), rec.calls.end()), ideals) << c.name;
    // Comparing the call count with the size of the set catches any repeated request.
    EXPECT_EQ(rec.calls.size(), ideals.size()) << c.name << ": a coalition was asked twice";
    // With before without: the smallest-id source, then the empty coalition.
    const auto first = brute_force_orders(c.dag).front().front();
    ASSERT_GE(rec.calls.size(), 2u);
    // The first call is the singleton holding the first node of the lexicographically first order.
    EXPECT_EQ(rec.calls[0], CoalitionMask{1} << first.index());
    EXPECT_EQ(rec.calls[1], 0u);
  }
}

TEST(Exact, FailuresComeBeforeAnyCallOrStopTheWalk) {
  const Dag wide = support::star_dag(64);  // 65 nodes: one past the mask width
  struct Case {
    const char* name;
    Dag dag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", Dag(), "graph is empty"},
      {"cycle", dag_from_names({{"a", "b"}, {"b", "c"}, {"c", "a"}}), "cycle detected in graph"},
      {"65 nodes", wide, "invalid configuration: bitmask coalitions require n \u2264 64, got 65"},
  };
  for (const auto& c : cases) {
    Recorder rec{kGames[0].second};
    auto r = AsvExplainer(c.dag).exact(rec.fn());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(rec.calls.empty()) << c.name;
  }

  // A failing evaluation ends the walk at once and is returned unchanged.
  const Dag d = dag_from_names({}, {"a", "b", "c", "d"});
  // Failing on the first call, the second, and a later one; calls == fail_at + 1 shows that
  // nothing is evaluated after the failure.
  for (std::size_t fail_at : {0u, 1u, 7u}) {
    std::size_t calls = 0;
    auto r = AsvExplainer(d).exact([&](std::span<const NodeId>) -> Result<double> {
      if (calls++ == fail_at) return std::unexpected(VelmoraError::value_function_failed("boom"));
      return 1.0;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "value function error: boom");
    EXPECT_EQ(calls, fail_at + 1);
  }
}

TEST(Exact, SixtyFourNodesFitTheMask) {
  // A 64-chain has a single order, so the 65 prefixes are the only coalitions asked for.
  const Dag chain = support::chain_dag(64);
  Recorder rec{
      [](CoalitionMask m) { return static_cast<double>(std::popcount(m)) * std::popcount(m); }};
  auto r = AsvExplainer(chain).exact(rec.fn());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->n_samples, 1u);
  // The 65 prefixes, each once, the empty set second.
  EXPECT_EQ(rec.calls.size(), 65u);
  EXPECT_EQ(std::set<CoalitionMask>(rec.calls.begin(), rec.calls.end()).size(), 65u);
  EXPECT_EQ(rec.calls[1], 0u);
  // Node i's value is (i+1)^2 - i^2 = 2i + 1; for example, node 3 gets 16 - 9 = 7.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(r->values[i], 2.0 * i + 1.0);
}

}  // namespace
}  // namespace velmora
