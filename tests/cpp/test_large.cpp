#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adaptive.hpp"
#include "approx.hpp"
#include "approx_large.hpp"
#include "asv.hpp"
#include "cache.hpp"
#include "sampling.hpp"
#include "test_support.hpp"
#include "walk.hpp"

namespace velmora {
namespace {

using support::chain_dag;
using support::dag_from_ids;
using support::GraphCase;
using support::padded_with_lone_nodes;

// ---- Games and fixtures -------------------------------------------------------------------

using Game = double (*)(std::span<const NodeId>);

// Non-additive on ids 0 to 5 (weights, a pair bonus, a size term) and blind to every other
// id: padding a graph with lone nodes leaves the ASV of its first six nodes as it was and
// gives the lone ones 0.
double small_game(std::span<const NodeId> s) {
  double x = 0.0, size = 0.0;
  bool has0 = false, has1 = false;
  for (NodeId v : s) {
    if (v.index() >= 6) break;  // ascending ids
    x += 1.0 + 0.5 * static_cast<double>(v.index());
    size += 1.0;
    has0 |= v.index() == 0;
    has1 |= v.index() == 1;
  }
  return x + (has0 && has1 ? 3.0 : 0.0) + 0.25 * size * size;
}

// Every node counts: 1 + id/100 each, and 3 more once nodes 0 and 1 are both in. Any node
// but 0 and 1 contributes its own weight in every ordering.
double wide_game(std::span<const NodeId> s) {
  double x = 0.0;
  bool has0 = false, has1 = false;
  for (NodeId v : s) {
    x += 1.0 + 0.01 * static_cast<double>(v.index());
    has0 |= v.index() == 0;
    has1 |= v.index() == 1;
  }
  return x + (has0 && has1 ? 3.0 : 0.0);
}

ValueFunction as_fn(Game g) {
  return [g](std::span<const NodeId> s) -> Result<double> { return g(s); };
}

BatchValueFunction as_batch(Game g) {
  return [g](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    std::vector<double> out;
    for (CoalitionView c : cs) out.push_back(g(c));
    return out;
  };
}

// A batch function that keeps every call it receives.
struct BatchLog {
  Game game;
  std::vector<std::vector<Coalition>> calls;

  BatchValueFunction fn() {
    return [this](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
      std::vector<Coalition>& call = calls.emplace_back();
      for (CoalitionView c : cs) call.emplace_back(c.begin(), c.end());
      std::vector<double> out;
      for (CoalitionView c : cs) out.push_back(game(c));
      return out;
    };
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& call : calls) out.push_back(call.size());
    return out;
  }
};

// The words of a node list in a graph of `n` nodes.
std::vector<std::uint64_t> words_of(const Coalition& c, std::size_t n) {
  LargeCoalition words(coalition_words(n));
  for (NodeId v : c) words.insert(v);
  return {words.words().begin(), words.words().end()};
}

// The plans of the single-function estimator, and the batched one.
struct Plan {
  const char* name;
  std::optional<std::uint64_t> seed;
  bool parallel;
  std::optional<std::size_t> threads;
  bool batched = false;
};

const Plan kPlans[] = {
    {"sequential", 1, false, {}},
    {"seeded chunks", 1, true, 3},
    {"unseeded pool", std::nullopt, true, {}},
    {"batched", 1, false, {}, true},
};

Result<AsvResult> run_large(const Plan& plan, const Dag& dag, Game g, std::size_t n_samples,
                            std::uint64_t rep = 0) {
  const auto seed = plan.seed ? std::optional<std::uint64_t>(*plan.seed + rep) : std::nullopt;
  if (plan.batched) return approximate_asv_batched_large(dag, as_batch(g), seed, 64, n_samples);
  return approximate_asv_large(dag, as_fn(g), seed, plan.threads, n_samples, plan.parallel);
}

std::vector<GraphCase> small_graphs() {
  return {
      {"chain with a lone node", dag_from_ids(5, {{0, 1}, {1, 2}, {2, 3}})},
      {"diamond and tail", dag_from_ids(6, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}, {5, 4}})},
      {"two roots", dag_from_ids(6, {{0, 2}, {1, 2}, {1, 3}, {3, 4}, {2, 5}})},
  };
}

// ---- Word arrays and the bounded cache ----------------------------------------------------

TEST(LargeCoalition, NodeListsAscendAcrossWords) {
  LargeCoalition c(2);
  c.insert(NodeId(64));
  c.insert(NodeId(1));
  EXPECT_EQ(c.to_sorted_nodes(), (Coalition{NodeId(1), NodeId(64)}));
  // The buffer form replaces what the buffer held.
  Coalition reused{NodeId(7), NodeId(8), NodeId(9)};
  words_to_sorted_nodes(c.words(), reused);
  EXPECT_EQ(reused, (Coalition{NodeId(1), NodeId(64)}));
  c.clear();
  words_to_sorted_nodes(c.words(), reused);
  EXPECT_TRUE(reused.empty());
  EXPECT_EQ(coalition_words(64), 1u);
  EXPECT_EQ(coalition_words(65), 2u);
}

TEST(LargeCoalitionCache, KeepsItsFirstEntriesAndEvaluatesLaterOnesEachTime) {
  const std::size_t n = 130;  // three words
  // Coalition k: the set bits of k as ids, and node 129 in the last word.
  auto coalition = [&](std::size_t k) {
    LargeCoalition c(coalition_words(n));
    for (std::size_t b : set_bits(k)) c.insert(NodeId(b));
    c.insert(NodeId(129));
    return c;
  };
  std::size_t calls = 0;
  ValueFunction f = [&](std::span<const NodeId> s) -> Result<double> {
    ++calls;
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    return static_cast<double>(s.size());
  };
  LargeCoalitionCache cache(coalition_words(n));
  for (std::size_t k = 0; k < kLargeCacheEntries; ++k) {
    auto v = value_cached_large(cache, f, coalition(k));
    ASSERT_TRUE(v);
    ASSERT_EQ(*v, static_cast<double>(std::popcount(k) + 1));
  }
  EXPECT_EQ(calls, kLargeCacheEntries);
  EXPECT_EQ(cache.size(), kLargeCacheEntries);
  EXPECT_TRUE(cache.full());

  // Past the limit: computed, never stored, so asked twice it is computed twice.
  const LargeCoalition late = coalition(kLargeCacheEntries);
  ASSERT_TRUE(value_cached_large(cache, f, late));
  ASSERT_TRUE(value_cached_large(cache, f, late));
  EXPECT_EQ(calls, kLargeCacheEntries + 2);
  EXPECT_EQ(cache.size(), kLargeCacheEntries);
  EXPECT_FALSE(cache.find(late.words()));
  // The first entries stay and answer without a call.
  ASSERT_TRUE(value_cached_large(cache, f, coalition(0)));
  ASSERT_TRUE(value_cached_large(cache, f, coalition(kLargeCacheEntries - 1)));
  EXPECT_EQ(calls, kLargeCacheEntries + 2);

  // A failure stores nothing; the next success is stored.
  LargeCoalitionCache fresh(coalition_words(n));
  ValueFunction fails = [](std::span<const NodeId>) -> Result<double> {
    return std::unexpected(VelmoraError::value_function_failed("KeyError: 'x'"));
  };
  auto r = value_cached_large(fresh, fails, coalition(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "value function error: KeyError: 'x'");
  EXPECT_EQ(fresh.size(), 0u);
  ASSERT_TRUE(value_cached_large(fresh, f, coalition(3)));
  EXPECT_EQ(fresh.find(coalition(3).words()), std::optional<double>(3.0));
}

// ---- The batch step over word arrays -------------------------------------------------------

// 100 rotations k, k+1, ..., k+100 (mod 101) of a 101-node graph: their non-empty proper
// prefixes are distinct arcs, 100 · 100 of them, plus the empty and the full set.
std::vector<SampledOrdering> rotations(std::size_t n, std::size_t count) {
  std::vector<SampledOrdering> batch(count);
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t i = 0; i < n; ++i) batch[k].order.push_back(NodeId((k + i) % n));
  }
  return batch;
}

TEST(LargeBatch, TenThousandMissingCoalitionsGoOutInThreeSortedCalls) {
  const std::size_t n = 101;
  const auto batch = rotations(n, 100);
  LargeBatchValues values(n, batch.size());
  // The empty and the full set are cached already: 10000 are missing.
  LargeCoalition all(coalition_words(n));
  for (std::size_t v = 0; v < n; ++v) all.insert(NodeId(v));
  values.cache().store(LargeCoalition(coalition_words(n)).words(), 0.0);
  values.cache().store(all.words(), wide_game(all.to_sorted_nodes()));

  BatchPrefetch<LargeTraits> prefetch(n);
  BatchLog log{wide_game, {}};
  ASSERT_TRUE(prefetch.fill(batch, log.fn(), values));
  EXPECT_EQ(log.sizes(), (std::vector<std::size_t>{4096, 4096, 1808}));
  // Strictly ascending in word order, word 0 first, within and across calls.
  std::vector<std::uint64_t> last;
  for (const auto& call : log.calls) {
    for (const Coalition& c : call) {
      ASSERT_TRUE(std::is_sorted(c.begin(), c.end()));
      auto words = words_of(c, n);
      ASSERT_TRUE(last.empty() || std::ranges::lexicographical_compare(last, words));
      last = std::move(words);
    }
  }
  // The walks read every coalition of the batch.
  LargeCoalition running(coalition_words(n));
  for (const SampledOrdering& d : batch) {
    running.clear();
    EXPECT_EQ(*values(running), 0.0);
    for (NodeId v : d.order) {
      running.insert(v);
      ASSERT_EQ(*values(running), wide_game(running.to_sorted_nodes()));
    }
  }

  // Everything fitted into the cache: the same batch again makes no call at all.
  log.calls.clear();
  ASSERT_TRUE(prefetch.fill(batch, log.fn(), values));
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(values.cache().size(), 10002u);
}

TEST(LargeBatch, WordZeroIsComparedFirst) {
  // 65 nodes: {64} has words (0, 1) and {0} has words (1, 0), so {64} comes first.
  const std::size_t n = 65;
  std::vector<SampledOrdering> batch(2);
  for (std::size_t i = 0; i < n; ++i) batch[0].order.push_back(NodeId(i));
  batch[1].order.push_back(NodeId(64));
  for (std::size_t i = 0; i + 1 < n; ++i) batch[1].order.push_back(NodeId(i));
  LargeBatchValues values(n, batch.size());
  BatchPrefetch<LargeTraits> prefetch(n);
  BatchLog log{wide_game, {}};
  ASSERT_TRUE(prefetch.fill(batch, log.fn(), values));
  ASSERT_EQ(log.calls.size(), 1u);
  const auto& call = log.calls[0];
  EXPECT_EQ(call.size(), 2u * n);  // the empty and the full set shared
  EXPECT_TRUE(call[0].empty());
  EXPECT_EQ(call[1], (Coalition{NodeId(64)}));
  const auto at = [&](const Coalition& c) { return std::ranges::find(call, c) - call.begin(); };
  EXPECT_LT(at({NodeId(64)}), at({NodeId(0)}));
  EXPECT_LT(at({NodeId(0), NodeId(64)}), at({NodeId(0), NodeId(1)}));
}

TEST(LargeBatch, AWrongCountFailsItsSliceAndStoresNothingOfIt) {
  const std::size_t n = 101;
  const auto batch = rotations(n, 100);
  LargeBatchValues values(n, batch.size());
  std::size_t calls = 0;
  BatchValueFunction short_second =
      [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    ++calls;
    return std::vector<double>(calls == 2 ? cs.size() - 1 : cs.size(), 1.0);
  };
  BatchPrefetch<LargeTraits> prefetch(n);
  auto st = prefetch.fill(batch, short_second, values);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "value function error: value_fn_batch returned 4095 values for 4096 coalitions");
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(values.cache().size(), 4096u);  // the first slice only
}

// ---- Estimators: which path, and agreement ------------------------------------------------

TEST(LargePath, SixtyFourNodesStayOnMasksAndSixtyFiveUseWords) {
  // 100 orderings of an edgeless graph ask for about 6300 distinct coalitions: one call on
  // the mask path, slices of at most 4096 on words.
  for (std::size_t n : {std::size_t{64}, std::size_t{65}}) {
    BatchLog log{wide_game, {}};
    auto r = approximate_asv_batched(dag_from_ids(n, {}), log.fn(), 3, 100, 100);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->values.size(), n);
    const auto sizes = log.sizes();
    if (n == 64) {
      EXPECT_EQ(sizes.size(), 1u);
      EXPECT_GT(sizes[0], 4096u);
    } else {
      EXPECT_EQ(sizes.size(), 2u);
      EXPECT_EQ(sizes[0], 4096u);
    }
  }
}

TEST(LargePath, SameOrderingsSameBitsAsTheMaskPathOnSmallGraphs) {
  // Both instances walk the same orderings with the same values: only the way coalitions are
  // held differs, so every seeded plan gives the same bits.
  for (const auto& [name, dag] : small_graphs()) {
    for (std::size_t threads : {1, 3}) {
      auto mask = approximate_asv(dag, as_fn(small_game), 9, threads, 700, true);
      auto words = approximate_asv_large(dag, as_fn(small_game), 9, threads, 700, true);
      ASSERT_TRUE(mask && words);
      EXPECT_EQ(mask->values, words->values) << name << " chunks " << threads;
      EXPECT_EQ(mask->ess, words->ess);
    }
    auto mask = approximate_asv(dag, as_fn(small_game), 9, {}, 700, false);
    auto words = approximate_asv_large(dag, as_fn(small_game), 9, {}, 700, false);
    ASSERT_TRUE(mask && words);
    EXPECT_EQ(mask->values, words->values) << name << " sequential";
    EXPECT_EQ(mask->ess, words->ess);
    for (std::size_t bs : {1, 50, 256}) {
      auto mb = approximate_asv_batched(dag, as_batch(small_game), 9, bs, 700);
      auto wb = approximate_asv_batched_large(dag, as_batch(small_game), 9, bs, 700);
      ASSERT_TRUE(mb && wb);
      EXPECT_EQ(mb->values, wb->values) << name << " batch " << bs;
      EXPECT_EQ(mb->ess, wb->ess);
    }
  }
}

TEST(LargePath, PaddedGraphsAgreeWithTheExactValuesOfTheirOwnNodes) {
  // The diamond and tail padded with lone nodes past one mask, and past the size (171 nodes
  // and more) where unshifted weights leave the double range.
  const Dag small = small_graphs()[1].dag;
  const auto exact = support::brute_force_asv(
      small, [](CoalitionMask m) { return small_game(mask_to_coalition(m)); });
  for (std::size_t total : {70, 180}) {
    const Dag dag = padded_with_lone_nodes(small, total);
    for (const Plan& plan : kPlans) {
      std::vector<std::vector<double>> runs;
      for (std::uint64_t rep = 0; rep < 10; ++rep) {
        auto r = run_large(plan, dag, small_game, 300, 100 * rep);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(std::isfinite(*r->ess) && *r->ess > 10) << plan.name << " " << *r->ess;
        for (std::size_t v = small.size(); v < total; ++v) ASSERT_EQ(r->values[v], 0.0);
        runs.push_back(r->values);
      }
      for (std::size_t v = 0; v < small.size(); ++v) {
        double mean = 0, var = 0;
        for (auto& r : runs) mean += r[v] / runs.size();
        for (auto& r : runs) var += (r[v] - mean) * (r[v] - mean) / (runs.size() - 1);
        const double se = std::sqrt(var / runs.size()) + 1e-9;
        EXPECT_NEAR(mean, exact[v], 7 * se) << total << " nodes, " << plan.name << ", node " << v;
      }
    }
  }
}

TEST(LargePath, WideGraphsStayFiniteInEveryPlan) {
  // All orderings of these graphs weigh the same, far beyond e^354.9 (where squared weights
  // overflow) for the edgeless graphs of 200 and 500 nodes.
  struct Case {
    const char* name;
    Dag dag;
    bool chain;
  };
  const Case cases[] = {
      {"edgeless 100", dag_from_ids(100, {}), false},
      {"edgeless 200", dag_from_ids(200, {}), false},
      {"edgeless 500", dag_from_ids(500, {}), false},
      {"chain 300", chain_dag(300), true},
  };
  for (const Case& c : cases) {
    for (const Plan& plan : kPlans) {
      auto r = run_large(plan, c.dag, wide_game, 60);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NEAR(*r->ess, 60.0, 1e-9) << c.name << ", " << plan.name;
      for (std::size_t v = 0; v < c.dag.size(); ++v) {
        ASSERT_TRUE(std::isfinite(r->values[v])) << c.name << ", " << plan.name << ", " << v;
        const double own = 1.0 + 0.01 * static_cast<double>(v);
        if (v >= 2) {
          ASSERT_NEAR(r->values[v], own, 1e-12) << c.name << ", " << plan.name << ", " << v;
        } else if (c.chain) {
          ASSERT_NEAR(r->values[v], own + (v == 1 ? 3.0 : 0.0), 1e-12) << c.name;
        }
      }
      if (!c.chain) {
        EXPECT_NEAR(r->values[0] + r->values[1], 1.0 + 1.01 + 3.0, 1e-12);
      }
    }
  }
}

TEST(LargePath, SeededChunksDoNotDependOnScheduling) {
  // Weights vary over hundreds of orders of magnitude here, so chunks end in different shifts.
  const Dag dag = padded_with_lone_nodes(small_graphs()[2].dag, 206);
  auto run = [&] { return approximate_asv_large(dag, as_fn(small_game), 41, 5, 500, true); };
  auto a = run();
  tbb::task_arena one_thread(1);
  auto b = one_thread.execute(run);
  auto c = run();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->values, b->values);
  EXPECT_EQ(a->values, c->values);
  EXPECT_EQ(a->ess, b->ess);
  auto other = approximate_asv_large(dag, as_fn(small_game), 41, 4, 500, true);
  ASSERT_TRUE(other);
  EXPECT_NE(a->values, other->values);
}

TEST(LargePath, TheCacheLimitCanCostRepeatedCalls) {
  // 1000 orderings of 100 lone nodes meet about 97000 distinct coalitions: the first 50000 are
  // kept, and the later ones that come back are evaluated again.
  const Dag dag = dag_from_ids(100, {});
  std::set<Coalition> distinct;
  std::size_t calls = 0;
  ValueFunction f = [&](std::span<const NodeId> s) -> Result<double> {
    ++calls;
    distinct.emplace(s.begin(), s.end());
    return wide_game(s);
  };
  auto r = approximate_asv_large(dag, f, 5, {}, 1000, false);
  ASSERT_TRUE(r);
  EXPECT_GT(distinct.size(), kLargeCacheEntries);
  EXPECT_GT(calls, distinct.size());
}

// ---- Adaptive estimators -------------------------------------------------------------------

AdaptiveConfig adaptive_settings(std::uint64_t seed, std::size_t min_samples = 1000,
                                 std::size_t max_samples = 20000, std::size_t batch_size = 500) {
  return AdaptiveConfig{seed, min_samples, max_samples, batch_size, 0.01, 0.10};
}

Result<AsvResult> run_adaptive_large(bool batched, const Dag& dag, Game g,
                                     const AdaptiveConfig& config) {
  return batched ? approximate_asv_adaptive_batched_large(dag, as_batch(g), config)
                 : approximate_asv_adaptive_large(dag, as_fn(g), config);
}

TEST(LargeAdaptive, SameOrderingsSameBitsAsTheMaskPathOnSmallGraphs) {
  for (const auto& [name, dag] : small_graphs()) {
    for (bool batched : {false, true}) {
      const AdaptiveConfig config = adaptive_settings(4, 500, 5000, 250);
      auto mask = batched ? approximate_asv_adaptive_batched(dag, as_batch(small_game), config)
                          : approximate_asv_adaptive(dag, as_fn(small_game), config);
      auto words = run_adaptive_large(batched, dag, small_game, config);
      ASSERT_TRUE(mask && words) << name;
      EXPECT_EQ(mask->values, words->values) << name << (batched ? " batched" : "");
      EXPECT_EQ(mask->stderr_, words->stderr_) << name;
      EXPECT_EQ(mask->ess, words->ess) << name;
      EXPECT_EQ(mask->n_samples, words->n_samples) << name;
      EXPECT_EQ(mask->converged, words->converged) << name;
    }
  }
}

TEST(LargeAdaptive, PaddedGraphsAgreeWithTheExactValuesWithinTheirStandardErrors) {
  // The reported standard error is the delta-method one of the ratio: over six seeds and six
  // nodes, every estimate lies within 5 of its own errors of the exact value, and most within 2.
  const Dag small = small_graphs()[1].dag;
  const auto exact = support::brute_force_asv(
      small, [](CoalitionMask m) { return small_game(mask_to_coalition(m)); });
  for (std::size_t total : {70, 180}) {
    const Dag dag = padded_with_lone_nodes(small, total);
    for (bool batched : {false, true}) {
      std::size_t within_two = 0, checked = 0;
      for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        auto r = run_adaptive_large(batched, dag, small_game, adaptive_settings(seed, 500, 1000));
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(std::isfinite(*r->ess));
        for (std::size_t v = 0; v < small.size(); ++v) {
          const double se = (*r->stderr_)[v];
          ASSERT_TRUE(std::isfinite(se)) << total << " node " << v;
          // Node 4 comes after every other node of the small graph: no spread at all.
          EXPECT_NEAR(r->values[v], exact[v], 5 * se + 1e-9)
              << total << " seed " << seed << " node " << v;
          within_two += std::fabs(r->values[v] - exact[v]) < 2 * se + 1e-9;
          ++checked;
        }
        for (std::size_t v = small.size(); v < total; ++v) {
          ASSERT_EQ(r->values[v], 0.0);
          ASSERT_EQ((*r->stderr_)[v], 0.0);
        }
      }
      EXPECT_GE(within_two, checked * 8 / 10) << total << (batched ? " batched" : "");
    }
  }
}

TEST(LargeAdaptive, WideGraphsStayFiniteAndSettle) {
  struct Case {
    const char* name;
    Dag dag;
  };
  const Case cases[] = {
      {"edgeless 200", dag_from_ids(200, {})},
      {"edgeless 500", dag_from_ids(500, {})},
      {"chain 300", chain_dag(300)},
  };
  for (const Case& c : cases) {
    for (bool batched : {false, true}) {
      auto r = run_adaptive_large(batched, c.dag, wide_game, adaptive_settings(3, 20, 200, 20));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NEAR(*r->ess, static_cast<double>(r->n_samples), 1e-9) << c.name;
      for (std::size_t v = 2; v < c.dag.size(); ++v) {
        ASSERT_NEAR(r->values[v], 1.0 + 0.01 * static_cast<double>(v), 1e-12) << c.name;
        ASSERT_LT((*r->stderr_)[v], 1e-7) << c.name;  // no spread but rounding
      }
      for (std::size_t v = 0; v < 2; ++v) ASSERT_TRUE(std::isfinite((*r->stderr_)[v]));
    }
  }
}

TEST(LargeAdaptive, BatchesGoOutInSlicesAndSettingsAreCheckedFirst) {
  const Dag dag = dag_from_ids(130, {});
  BatchLog log{wide_game, {}};
  auto r = approximate_asv_adaptive_batched_large(dag, log.fn(), adaptive_settings(1, 64, 64, 64));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->n_samples, 64u);
  ASSERT_EQ(log.sizes().size(), 3u);
  EXPECT_EQ(log.sizes()[0], 4096u);
  EXPECT_EQ(log.sizes()[1], 4096u);

  std::size_t calls = 0;
  ValueFunction counting = [&](std::span<const NodeId>) -> Result<double> {
    return double(++calls);
  };
  AdaptiveConfig zero_batch = adaptive_settings(1);
  zero_batch.batch_size = 0;
  AdaptiveConfig min_over_max = adaptive_settings(1, 10, 5);
  EXPECT_EQ(approximate_asv_adaptive_large(dag, counting, zero_batch).error().message(),
            "invalid configuration: batch_size must be > 0");
  EXPECT_EQ(approximate_asv_adaptive_large(dag, counting, min_over_max).error().message(),
            "invalid configuration: min_samples must be ≤ max_samples");
  EXPECT_EQ(calls, 0u);
}

// ---- Failures -------------------------------------------------------------------------------

TEST(LargePath, BadSettingsAreRefusedWithTheMaskPathTexts) {
  const Dag dag = dag_from_ids(70, {{0, 1}});
  std::size_t calls = 0;
  ValueFunction counting = [&](std::span<const NodeId>) -> Result<double> {
    return double(++calls);
  };
  BatchValueFunction batch_counting =
      [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    ++calls;
    return std::vector<double>(cs.size(), 0.0);
  };
  const std::string no_samples = "invalid configuration: n_samples must be > 0";
  const std::string no_threads = "invalid configuration: num_threads must be > 0";
  struct Case {
    Result<AsvResult> got;
    const std::string& want;
  };
  const Case cases[] = {
      {approximate_asv_large(dag, counting, 1, {}, 0, false), no_samples},
      {approximate_asv_large(dag, counting, std::nullopt, {}, 0, true), no_samples},
      {approximate_asv_large(dag, counting, 1, 0, 10, true), no_threads},
      {approximate_asv_batched_large(dag, batch_counting, 1, {}, 0), no_samples},
      {approximate_asv(dag, counting, 1, {}, 0, false), no_samples},
      {approximate_asv(dag, counting, 1, 0, 10, true), no_threads},
      {approximate_asv_batched(dag, batch_counting, 1, 3, 0), no_samples},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_EQ(calls, 0u);
}

TEST(LargePath, AValueFunctionFailureStopsEveryPlan) {
  const Dag dag = dag_from_ids(80, {{0, 1}, {2, 3}});
  for (int plan = 0; plan < 3; ++plan) {
    std::atomic<std::size_t> calls{0};
    ValueFunction f = [&](std::span<const NodeId> s) -> Result<double> {
      if (calls.fetch_add(1) + 1 == 1000) {
        return std::unexpected(VelmoraError::value_function_failed("RuntimeError: boom"));
      }
      return wide_game(s);
    };
    auto r = plan == 0   ? approximate_asv_large(dag, f, 5, {}, 100000, false)
             : plan == 1 ? approximate_asv_large(dag, f, 5, 4, 100000, true)
                         : approximate_asv_large(dag, f, std::nullopt, {}, 100000, true);
    ASSERT_FALSE(r) << plan;
    EXPECT_EQ(r.error().message(), "value function error: RuntimeError: boom");
    // Other workers finish at most the ordering they are walking.
    EXPECT_LT(calls.load(), 1000 + 64 * (dag.size() + 1)) << plan;
  }
}

// ---- The parallel plans' shift --------------------------------------------------------------

TEST(ParallelShift, StaysAtZeroWithinItsSlackAndMergesIntoTheLargerShift) {
  SampleTotals acc(1);
  ParallelShift shift;
  // ln 64! ≈ 205.17: no graph of one mask moves the shift, so weights are exp(λ) exactly.
  shift.raise_to(std::lgamma(65.0), acc);
  EXPECT_EQ(shift.value(), 0.0);
  EXPECT_EQ(shift.weight(205.0), std::exp(205.0));
  shift.raise_to(std::numeric_limits<double>::quiet_NaN(), acc);
  EXPECT_EQ(shift.value(), 0.0);
  acc.add_weight(shift.weight(100.0));
  shift.raise_to(400.0, acc);
  EXPECT_EQ(shift.value(), 400.0);
  EXPECT_DOUBLE_EQ(acc.w.sum, std::exp(-300.0));
  acc.add_weight(shift.weight(400.0));

  // A piece still at 0 is brought up to 400 before the two add; so is the left one when the
  // right one is higher.
  SampleTotals other(1);
  ParallelShift other_shift;
  other.add_weight(other_shift.weight(50.0));
  merge_shifted(acc, shift, other, other_shift);
  EXPECT_EQ(shift.value(), 400.0);
  EXPECT_DOUBLE_EQ(acc.w.sum, std::exp(-300.0) + 1.0 + std::exp(-350.0));

  SampleTotals low(1), high(1);
  ParallelShift low_shift, high_shift;
  low.add_weight(1.0);
  high_shift.raise_to(700.0, high);
  high.add_weight(high_shift.weight(710.0));
  merge_shifted(low, low_shift, high, high_shift);
  EXPECT_EQ(low_shift.value(), 700.0);
  EXPECT_DOUBLE_EQ(low.w.sum, std::exp(-700.0) + std::exp(10.0));
  EXPECT_TRUE(std::isfinite(low.w2.sum));
}

// ---- The explainer ----------------------------------------------------------------------------

TEST(Explainer, GraphsBeyondOneMaskAreSampledOnWords) {
  const AsvExplainer ex(padded_with_lone_nodes(small_graphs()[1].dag, 70));
  SamplingConfig cfg;
  cfg.n_samples = 300;
  cfg.seed = 2;
  auto a = ex.approximate(as_fn(small_game), cfg);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->values.size(), 70u);
  auto s = ex.auto_select(as_fn(small_game), cfg);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->selected_method, std::optional<std::string>("approx"));
  EXPECT_FALSE(s->fallback_from.has_value());
  EXPECT_EQ(s->values, a->values);
  cfg.batch_size = 32;
  auto b = ex.approximate_batched(as_batch(small_game), cfg);
  ASSERT_TRUE(b) << b.error().message();
  for (std::size_t v = 0; v < 70; ++v) EXPECT_NEAR(b->values[v], a->values[v], 1e-9);
}

}  // namespace
}  // namespace velmora
