// Adaptive estimators (importance-sampled and uniform), the fixed uniform estimator, their
// entry points, the normal quantile and the quality-first selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <string>

#include "adaptive.hpp"
#include "approx.hpp"
#include "asv.hpp"
#include "numerics.hpp"
#include "select.hpp"
#include "test_support.hpp"
#include "tree.hpp"

namespace velmora {
namespace {

using support::additive_fn;
using support::batch_fn;
using support::chain_dag;
using support::dag_from_ids;
using support::IdEdges;
using support::mask_of;
using support::MaskGame;
using support::parent_masks_of;
using support::random_dag;
using support::single_fn;

// ---- Fixtures ---------------------------------------------------------------------------

// Contributions depend on what came before: a size term and a bonus for nodes 0 and 1.
double interacting(CoalitionMask m) {
  // Worked example for nodes 0 and 1 (m = 0b11): the node terms give 1 + 1.5 = 2.5, the size term
  // 0.25·2·2 = 1 and the bonus 3, so v = 6.5.
  const double k = std::popcount(m);
  double x = 0.0;
  // Each member node v adds 1 + 0.5·v on its own, whatever came before it.
  for (std::size_t v : set_bits(m)) x += 1.0 + 0.5 * static_cast<double>(v);
  // The 0.25·k² term makes a node's contribution depend on how many came before it: joining a
  // coalition of k nodes adds 0.25·(2k + 1). The bonus of 3 goes to whichever of nodes 0 and 1
  // arrives second. Both terms make the estimators' sampled values differ from ordering to
  // ordering.
  return x + 0.25 * k * k + ((m & 3U) == 3U ? 3.0 : 0.0);
}
// Every node adds 1 wherever it stands.
double size_game(CoalitionMask m) { return std::popcount(m); }
// Every node adds its own weight wherever it stands.
double additive(CoalitionMask m) {
  double x = 0.0;
  // Node v adds 1 + 0.25·v in every ordering (node 4 adds 2.0), so every estimator should return
  // exactly these weights.
  for (std::size_t v : set_bits(m)) x += 1.0 + 0.25 * static_cast<double>(v);
  return x;
}

// The positional initialiser follows AdaptiveConfig's member order (seed, min_samples,
// max_samples, batch_size, rel_tol, ess_ratio_min). Reordering those members would silently swap
// settings here. The default seed of 7 keeps every sample count and bit-for-bit comparison below
// reproducible.
AdaptiveConfig settings(std::size_t min_samples, std::size_t max_samples, std::size_t batch_size,
                        double rel_tol = 0.01, double ess_ratio_min = 0.10,
                        std::optional<std::uint64_t> seed = 7) {
  return AdaptiveConfig{seed, min_samples, max_samples, batch_size, rel_tol, ess_ratio_min};
}
AdaptiveConfig defaults(std::uint64_t seed = 7) {
  // Only the seed is set. The other fields keep AdaptiveConfig's defaults, under which the tests
  // below expect a settling run to stop at 2000 orderings.
  AdaptiveConfig c;
  c.seed = seed;
  return c;
}

// The four adaptive estimators, each with a single or a batch value function built from the
// same game.
struct Estimator {
  const char* name;
  bool importance;
  bool batched;
  // Importance estimators take the Dag itself. The uniform ones take parent masks, and only they
  // receive memo_budget.
  Result<AsvResult> run(const Dag& dag, const MaskGame& game, const AdaptiveConfig& c,
                        std::uint64_t memo_budget = kCountMemoBudget) const {
    if (importance) {
      return batched ? approximate_asv_adaptive_batched(dag, batch_fn(game), c)
                     : approximate_asv_adaptive(dag, single_fn(game), c);
    }
    // The uniform sparse estimators never see the Dag, only each node's parent mask, so the graph
    // is converted here on every run.
    const auto masks = parent_masks_of(dag);
    return batched
               ? approximate_asv_uniform_sparse_adaptive_batched(batch_fn(game), c, masks,
                                                                 memo_budget)
               : approximate_asv_uniform_sparse_adaptive(single_fn(game), c, masks, memo_budget);
  }
};
// The order matters. Tests pick entries by index: 0 and 1 are importance single and batched, 2 and
// 3 uniform single and batched.
const Estimator kEstimators[] = {
    {"importance", true, false},
    {"importance batched", true, true},
    {"uniform", false, false},
    {"uniform batched", false, true},
};

// 0 -> 1 -> 2 beside a lone 3, and a diamond with a tail: orderings of unequal weight.
Dag lopsided() { return dag_from_ids(4, {{0, 1}, {1, 2}}); }
Dag diamond_tail() {
  // Node 3 joins two paths out of 0, node 4 has parents 3 and 5, and node 6 is a second parent of
  // 2. This spreads out how many orderings continue from each prefix.
  return dag_from_ids(7, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}, {5, 4}, {6, 2}});
}

// A chain over the first `length` ids beside `loose` unconnected nodes.
Dag chain_beside_loose(std::size_t length, std::size_t loose) {
  IdEdges edges;
  // Edges i → i+1 for i < length − 1; the loose ids get no edges. For (4, 17): 21 nodes with 5 ·
  // 2^17 = 655360 ideals and 21!/4! orders.
  for (std::size_t i = 0; i + 1 < length; ++i) edges.emplace_back(i, i + 1);
  return dag_from_ids(length + loose, edges);
}

// Success maps to "ok", so one EXPECT_EQ on strings compares outcomes and prints a failure's
// message when it differs.
std::string message_of(const Result<AsvResult>& r) { return r ? "ok" : r.error().message(); }

// ---- Normal quantile --------------------------------------------------------------------

TEST(NormalQuantile, ReferenceValuesAndAccuracy) {
  struct Case {
    double p, want, tolerance;
  };
  // The first three expectations are the function's own outputs (note −1e-7 at p = 0.5, not 0).
  // The last three check it against true quantiles.
  const Case cases[] = {
      {0.975, 1.96039, 5e-6},
      {0.95, 1.64521, 5e-6},
      {0.5, -1.0e-7, 5e-9},
      // Against the true quantiles: within the approximation's 4.5e-4.
      {0.9, 1.2815516, 4.5e-4},
      {0.995, 2.5758293, 4.5e-4},
      {0.9995, 3.2905267, 4.5e-4},
  };
  for (const Case& c : cases) EXPECT_NEAR(normal_quantile(c.p), c.want, c.tolerance) << c.p;
}

// ---- Settings -----------------------------------------------------------------------------

TEST(Adaptive, BadSettingsAreRefusedInOrderBeforeAnyCall) {
  struct Case {
    std::size_t min_samples, max_samples, batch_size;
    const char* message;
  };
  // The cases fix the order of the checks. batch_size is tested first, even when min > max or
  // everything is 0. Then min ≤ max: (1, 0, 100) reports that, not max > 0. max_samples > 0 comes
  // last.
  const Case cases[] = {
      {10, 5, 0, "invalid configuration: batch_size must be > 0"},
      {0, 0, 0, "invalid configuration: batch_size must be > 0"},
      {10, 5, 100, "invalid configuration: min_samples must be ≤ max_samples"},
      {1, 0, 100, "invalid configuration: min_samples must be ≤ max_samples"},
      {0, 0, 100, "invalid configuration: max_samples must be > 0"},
  };
  const Dag dag = lopsided();
  for (const Estimator& e : kEstimators) {
    for (const Case& c : cases) {
      std::size_t calls = 0;
      // Each call bumps `calls`, so any evaluation made before a settings check shows as a nonzero
      // count.
      const MaskGame counting = [&](CoalitionMask) { return double(++calls); };
      auto r = e.run(dag, counting, settings(c.min_samples, c.max_samples, c.batch_size));
      EXPECT_EQ(message_of(r), c.message)
          << e.name << " " << c.min_samples << "/" << c.max_samples << "/" << c.batch_size;
      EXPECT_EQ(calls, 0u) << e.name;
    }
  }
  // Equal bounds pass.
  for (const Estimator& e : kEstimators) {
    // min_samples equal to max_samples is accepted.
    EXPECT_TRUE(e.run(dag, interacting, settings(50, 50, 10))) << e.name;
  }
}

TEST(Adaptive, GraphsBeyondOneMaskAreCheckedThenSampledOnWords) {
  // 65 nodes do not fit one 64-bit mask, so the importance estimators must run on word arrays. The
  // uniform estimators are skipped below: they require n ≤ 63.
  const Dag big = dag_from_ids(65, {});
  ValueFunction size = [](std::span<const NodeId> c) -> Result<double> {
    return static_cast<double>(c.size());
  };
  BatchValueFunction batch_size =
      [](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    std::vector<double> out;
    for (CoalitionView c : cs) out.push_back(static_cast<double>(c.size()));
    return out;
  };
  for (const Estimator& e : kEstimators) {
    if (!e.importance) continue;
    auto run = [&](const AdaptiveConfig& c) {
      return e.batched ? approximate_asv_adaptive_batched(big, batch_size, c)
                       : approximate_asv_adaptive(big, size, c);
    };
    // The settings are still refused before any sampling on this size of graph.
    EXPECT_EQ(message_of(run(settings(10, 5, 1))),
              "invalid configuration: min_samples must be ≤ max_samples")
        << e.name;
    // Every node adds 1 wherever it stands: the estimates settle at the second test.
    auto r = run(defaults());
    ASSERT_TRUE(r) << e.name << ": " << message_of(r);
    ASSERT_EQ(r->values.size(), 65u);
    for (std::size_t v = 0; v < 65; ++v) EXPECT_NEAR(r->values[v], 1.0, 1e-12) << e.name;
    EXPECT_EQ(r->converged, std::optional<bool>(true)) << e.name;
    // Under the defaults the second test comes after 2000 orderings; the constant contributions
    // make it settle there.
    EXPECT_EQ(r->n_samples, 2000u) << e.name;
  }
}

// ---- Stopping -----------------------------------------------------------------------------

TEST(Adaptive, ChainIsExactAndSettlesAtTheSecondTest) {
  // One ordering of weight 1: the values are the contributions along it, the errors 0, and
  // the second test (after 2000 orderings with the defaults) settles.
  const Dag line = chain_dag(6);
  // Exact reference values over every ordering of the 6-node chain.
  const auto exact = support::brute_force_asv(line, interacting);
  for (const Estimator& e : kEstimators) {
    auto r = e.run(line, interacting, defaults());
    ASSERT_TRUE(r) << e.name << " " << message_of(r);
    EXPECT_EQ(r->n_samples, 2000u) << e.name;
    EXPECT_EQ(r->converged, std::optional<bool>(true)) << e.name;
    // All weight sits on one ordering, so the effective sample size equals the number of draws.
    EXPECT_EQ(*r->ess, 2000.0) << e.name;
    EXPECT_EQ(r->seed, std::optional<std::uint64_t>(7));
    EXPECT_FALSE(r->is_exact);
    for (std::size_t v = 0; v < 6; ++v) {
      EXPECT_NEAR(r->values[v], exact[v], 1e-12) << e.name << " node " << v;
      // The error bound is relative to each exact value, allowing only rounding noise.
      EXPECT_LE((*r->stderr_)[v], 1e-9 * std::fabs(exact[v])) << e.name << " node " << v;
    }
  }
}

TEST(Adaptive, RunsThatNeverSettleStopAtMaxSamples) {
  struct Case {
    const char* name;
    Dag dag;
    AdaptiveConfig config;
    std::size_t importance_samples, uniform_samples;
    bool importance_converged, uniform_converged;
  };
  // Expected sample counts and convergence differ between importance and uniform estimators only
  // where the ESS gate applies.
  const Case cases[] = {
      {"min = max = batch: one batch, one failing test", diamond_tail(), settings(1000, 1000, 1000),
       1000, 1000, false, false},
      {"max below the batch size: one short batch", diamond_tail(), settings(100, 100, 1000), 100,
       100, false, false},
      {"rel_tol 0, max not a multiple of the batch size", chain_dag(5),
       settings(1000, 2500, 1000, 0.0), 2500, 2500, false, false},
      // ESS never exceeds N: no test is ever made. The uniform estimators have no such gate.
      {"ess_ratio_min above 1", chain_dag(5), settings(1000, 3000, 1000, 0.01, 1.5), 3000, 2000,
       false, true},
      {"ess_ratio_min exactly 1 on equal weights", chain_dag(5),
       settings(1000, 3000, 1000, 0.01, 1.0), 2000, 2000, true, true},
      // A batch whose test is gated off leaves the previous estimates untouched: the first
      // test comes after 2000 orderings, the second one batch later.
      {"min_samples delays the first test", chain_dag(5), settings(1500, 9000, 500), 2000, 2000,
       true, true},
  };
  for (const Case& c : cases) {
    for (const Estimator& e : kEstimators) {
      // Every case is run through all four estimators with the interacting game.
      auto r = e.run(c.dag, interacting, c.config);
      ASSERT_TRUE(r) << c.name << " " << e.name << " " << message_of(r);
      EXPECT_EQ(r->n_samples, e.importance ? c.importance_samples : c.uniform_samples)
          << c.name << " " << e.name;
      // converged is dereferenced, so every adaptive result must set it, settled or not.
      EXPECT_EQ(*r->converged, e.importance ? c.importance_converged : c.uniform_converged)
          << c.name << " " << e.name;
    }
  }
}

TEST(Adaptive, ImportanceErrorOfAnOrderFreeGameIsZero) {
  // v(S) = |S|: every node adds exactly 1 in every ordering, whatever its weight, so the
  // estimate is exact and its error is 0, although the weights (and so the spread of the
  // weighted terms w·Δv) vary.
  for (const Dag& dag : {lopsided(), diamond_tail(), random_dag(12, 0.3, 5)}) {
    for (const Estimator& e : kEstimators) {
      auto r = e.run(dag, size_game, defaults());
      ASSERT_TRUE(r) << e.name;
      if (e.importance) {
        // For importance estimators an ESS below 99% of the draws shows the weights really vary on
        // these graphs. The errors must still be near zero.
        EXPECT_LT(*r->ess, 0.99 * static_cast<double>(r->n_samples));
      }
      for (std::size_t v = 0; v < dag.size(); ++v) {
        EXPECT_NEAR(r->values[v], 1.0, 1e-12) << e.name;
        EXPECT_LT((*r->stderr_)[v], 1e-6) << e.name << " node " << v;
      }
    }
  }
}

TEST(Adaptive, EstimatesLieWithinTheirStandardErrors) {
  // Over many graphs and seeds, about 95% of the errors lie within 2 standard errors and none
  // beyond 5. The weights of the importance sampler vary on these graphs.
  for (const Estimator& e : kEstimators) {
    // Batched runs give the same bits as single ones (checked in the batched test), so they would
    // only repeat these numbers.
    if (e.batched) continue;  // the same numbers, see below
    std::size_t within2 = 0, total = 0;
    double worst = 0.0;
    for (std::uint64_t g = 0; g < 4; ++g) {
      const Dag dag = random_dag(7, 0.3, 100 + g);
      const auto exact = support::brute_force_asv(dag, interacting);
      for (std::uint64_t seed = 0; seed < 10; ++seed) {
        // rel_tol 0.01 with up to 20000 orderings per seed. Across 4 graphs, 10 seeds and 7 nodes
        // there are at most 280 checks.
        auto r = e.run(dag, interacting, settings(500, 20000, 500, 0.01, 0.1, seed));
        ASSERT_TRUE(r);
        for (std::size_t v = 0; v < dag.size(); ++v) {
          const double err = std::fabs(r->values[v] - exact[v]);
          const double se = (*r->stderr_)[v];
          // A node whose contribution is the same in every ordering gets a zero error estimate. It
          // is checked for exactness and left out of the ratio, which would divide by zero.
          if (se < 1e-12) {
            EXPECT_LT(err, 1e-9) << e.name;  // a node whose contribution never changes
            continue;
          }
          worst = std::max(worst, err / se);
          within2 += err <= 2 * se;
          ++total;
        }
      }
    }
    // At least 200 nodes must have a nonzero error for the coverage fraction to mean anything.
    ASSERT_GT(total, 200u);
    // The floor of 0.88 sits below the nominal 95%, leaving room for the randomness of about 280
    // checks.
    EXPECT_GT(static_cast<double>(within2) / total, 0.88) << e.name;
    EXPECT_LT(worst, 5.0) << e.name;
  }
}

// ---- Evaluation ---------------------------------------------------------------------------

TEST(Adaptive, BatchedWalksTheSameOrderingsAndAsksEachCoalitionOnce) {
  for (const Dag& dag : {diamond_tail(), random_dag(10, 0.25, 3)}) {
    for (bool importance : {true, false}) {
      const Estimator& single = kEstimators[importance ? 0 : 2];
      const Estimator& batched = kEstimators[importance ? 1 : 3];
      // The second config has rel_tol 0 and never settles. It stops at 730 = 11·64 + 26, so the
      // last batch is a short one of 26.
      for (const AdaptiveConfig& c : {settings(200, 5000, 200), settings(100, 730, 64, 0.0)}) {
        std::multiset<CoalitionMask> asked;
        const MaskGame recording = [&](CoalitionMask m) {
          asked.insert(m);
          return interacting(m);
        };
        auto one = single.run(dag, recording, c);
        ASSERT_TRUE(one);
        const std::set<CoalitionMask> distinct(asked.begin(), asked.end());
        // The single value function is cached: no coalition reaches it twice within a run.
        EXPECT_EQ(asked.size(), distinct.size()) << single.name << ": one call per coalition";

        // The batch function gets each missing coalition once, ascending, never an empty list.
        std::set<CoalitionMask> sent;
        std::size_t calls = 0;
        BatchValueFunction f =
            [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
          ++calls;
          EXPECT_FALSE(cs.empty());
          std::vector<double> out;
          for (std::size_t i = 0; i < cs.size(); ++i) {
            const CoalitionMask m = mask_of(cs[i]);
            // Strictly ascending masks within a call also rule out duplicates inside one call.
            EXPECT_TRUE(i == 0 || m > mask_of(cs[i - 1]));
            EXPECT_TRUE(sent.insert(m).second) << "sent twice";
            out.push_back(interacting(m));
          }
          return out;
        };
        auto many = importance ? approximate_asv_adaptive_batched(dag, f, c)
                               : approximate_asv_uniform_sparse_adaptive_batched(
                                     f, c, parent_masks_of(dag), kCountMemoBudget);
        ASSERT_TRUE(many);
        // The batched run must ask for exactly the coalitions the single run asked for.
        EXPECT_EQ(sent, distinct) << batched.name;
        // At most one call per batch: ceil(n_samples / batch_size), e.g. 12 for 730 draws in
        // batches of 64.
        EXPECT_LE(calls, (many->n_samples + c.batch_size - 1) / c.batch_size);
        // Same seed, same orderings, same sums in the same order: the same bits.
        EXPECT_EQ(many->values, one->values) << batched.name;
        EXPECT_EQ(*many->stderr_, *one->stderr_) << batched.name;
        EXPECT_EQ(*many->ess, *one->ess) << batched.name;
        EXPECT_EQ(many->n_samples, one->n_samples) << batched.name;
        EXPECT_EQ(many->converged, one->converged) << batched.name;
      }
    }
  }
}

TEST(Adaptive, SameSeedSameResultAndSeedsDiffer) {
  const Dag dag = diamond_tail();
  for (const Estimator& e : kEstimators) {
    auto a = e.run(dag, interacting, settings(100, 3000, 100, 0.0, 0.1, 11));
    auto b = e.run(dag, interacting, settings(100, 3000, 100, 0.0, 0.1, 11));
    auto c = e.run(dag, interacting, settings(100, 3000, 100, 0.0, 0.1, 12));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->values, b->values) << e.name;
    EXPECT_EQ(*a->stderr_, *b->stderr_) << e.name;
    // A different seed draws different orderings, so the estimates differ.
    EXPECT_NE(a->values, c->values) << e.name;
    // Without a seed the run still succeeds, and the result records no seed.
    auto unseeded = e.run(dag, interacting, settings(100, 300, 100, 0.0, 0.1, std::nullopt));
    ASSERT_TRUE(unseeded);
    EXPECT_FALSE(unseeded->seed.has_value());
  }
}

TEST(Adaptive, FailuresEndTheRun) {
  // Unconnected nodes: every batch meets coalitions never seen before.
  const Dag dag = dag_from_ids(14, {});
  // rel_tol 0 keeps the run going until a failure. With 14 unconnected nodes there are 2^14
  // coalitions, so fresh ones keep arriving batch after batch.
  const AdaptiveConfig c = settings(100, 5000, 100, 0.0);
  // A single value function failing on a late call: no call after it.
  for (const Estimator& e : kEstimators) {
    if (e.batched) continue;
    std::size_t calls = 0;
    ValueFunction f = [&](std::span<const NodeId> s) -> Result<double> {
      // The 400th call fails. The run must stop there without asking again.
      if (++calls == 400) return std::unexpected(VelmoraError::value_function_failed("E: late"));
      return interacting(mask_of(s));
    };
    auto r = e.importance ? approximate_asv_adaptive(dag, f, c)
                          : approximate_asv_uniform_sparse_adaptive(f, c, parent_masks_of(dag),
                                                                    kCountMemoBudget);
    EXPECT_EQ(message_of(r), "value function error: E: late") << e.name;
    EXPECT_EQ(calls, 400u) << e.name;
  }
  // Batch functions: a late failure, and counts one off either way.
  for (const Estimator& e : kEstimators) {
    if (!e.batched) continue;
    // fault 0 fails the third call outright. +1 and −1 return one value too many or too few on the
    // second call.
    for (int fault : {0, +1, -1}) {
      std::size_t calls = 0, last_asked = 0;
      BatchValueFunction f = [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
        ++calls;
        last_asked = cs.size();
        if (fault == 0 && calls == 3) {
          return std::unexpected(VelmoraError::value_function_failed("E: third"));
        }
        // Only the second call returns the wrong count; other calls answer with zeros of the right
        // length.
        std::vector<double> out(cs.size() + (calls == 2 ? fault : 0), 0.0);
        return out;
      };
      auto r = e.importance ? approximate_asv_adaptive_batched(dag, f, c)
                            : approximate_asv_uniform_sparse_adaptive_batched(
                                  f, c, parent_masks_of(dag), kCountMemoBudget);
      // The miscount message quotes the size of the call that went wrong, taken from last_asked.
      const std::string want = fault == 0
                                   ? "value function error: E: third"
                                   : "value function error: value_fn_batch returned " +
                                         std::to_string(last_asked + fault) + " values for " +
                                         std::to_string(last_asked) + " coalitions";
      EXPECT_EQ(message_of(r), want) << e.name << " fault " << fault;
      // A miscount on the second call ends the run there, so no third call happens.
      EXPECT_EQ(calls, fault == 0 ? 3u : 2u) << e.name;
    }
  }
}

// ---- Uniform sampler's count memo -----------------------------------------------------------

TEST(UniformSparse, CountMemoBudgetHoldsDuringADraw) {
  // A budget pays for budget / 80 memo entries. The counts behind one draw fill one entry per
  // non-empty set of nodes still to place: 5 for a chain of 5, 2^k - 1 for k unconnected
  // nodes (2^40 - 1 for 40 of them, so the first draw must stop at the budget, not after).
  struct Case {
    Dag dag;
    std::uint64_t budget;
    std::size_t entries;  // at the failure; 0: the run succeeds
    const char* mb;
  };
  // A budget pays for budget / 80 entries. 400 holds the chain's 5 entries and 399 does not. (3 <<
  // 20) + 79 = 3145807 pays for 39322 entries, so the failure comes at 39323 and reports 3 MB.
  // 80·1000 fails at entry 1001, long before 2^40 − 1.
  const Case cases[] = {
      {chain_dag(5), 400, 0, ""},
      {chain_dag(5), 399, 5, "0"},
      {dag_from_ids(10, {}), 80 * 1023, 0, ""},
      {dag_from_ids(10, {}), 80 * 1023 - 1, 1023, "0"},
      {dag_from_ids(16, {}), (3 << 20) + 79, 39323, "3"},
      {dag_from_ids(40, {}), 80 * 1000, 1001, "0"},
  };
  const std::string prefix = "linear extension count overflowed u64: ";
  for (const Case& c : cases) {
    const auto masks = parent_masks_of(c.dag);
    // Small settings: only whether the memo budget fails matters here.
    const AdaptiveConfig config = settings(10, 20, 10);
    const std::string mb = c.mb;
    // The fixed-budget run (seed 3, 20 samples), the adaptive run and the batched run must each
    // name their own entry point. Only the fixed one reports the entry count.
    const std::pair<Result<AsvResult>, std::string> runs[] = {
        {approximate_asv_uniform_sparse(single_fn(additive), 3, 20, masks, c.budget),
         "approximate_uniform_sparse: dp_ind cache exceeded " + mb + "MB at " +
             std::to_string(c.entries) + " entries; use approximate() for this DAG"},
        {approximate_asv_uniform_sparse_adaptive(single_fn(additive), config, masks, c.budget),
         "approximate_uniform_sparse_adaptive: dp_ind cache exceeded " + mb +
             "MB; use approximate_adaptive() for this DAG"},
        {approximate_asv_uniform_sparse_adaptive_batched(batch_fn(additive), config, masks,
                                                         c.budget),
         "uniform_sparse_adaptive_batch: dp_ind cache exceeded " + mb +
             "MB; use approximate_adaptive_batched() for this DAG"},
    };
    for (const auto& [r, want] : runs) {
      if (c.entries == 0) {
        EXPECT_TRUE(r) << c.budget << ": " << message_of(r);
        continue;
      }
      // Asserted, not expected: r.error() below needs a failed result.
      ASSERT_FALSE(r) << want;
      EXPECT_EQ(r.error().kind(), ErrorKind::LinearExtensionOverflow);
      EXPECT_EQ(r.error().message(), prefix + want);
    }
  }
}

TEST(UniformSparse, FixedBudgetEstimate) {
  const Dag dag = diamond_tail();
  const auto masks = parent_masks_of(dag);
  const auto exact = support::brute_force_asv(dag, interacting);
  auto r =
      approximate_asv_uniform_sparse(single_fn(interacting), 5, 20000, masks, kCountMemoBudget);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n_samples, 20000u);
  EXPECT_EQ(*r->ess, 20000.0);
  EXPECT_EQ(r->seed, std::optional<std::uint64_t>(5));
  // A fixed-budget run reports no error estimate and no convergence flag, and is not exact.
  EXPECT_FALSE(r->stderr_ || r->converged || r->is_exact);
  // Uniform orderings, so the adaptive run's errors (same seed, same orderings) apply.
  auto a = approximate_asv_uniform_sparse_adaptive(
      single_fn(interacting), settings(20000, 20000, 20000, 0.01, 0.1, 5), masks, kCountMemoBudget);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->values, r->values);
  for (std::size_t v = 0; v < dag.size(); ++v) {
    EXPECT_NEAR(r->values[v], exact[v], 5 * (*a->stderr_)[v] + 1e-12) << v;
  }
  // Zero samples is refused as a setting.
  auto zero = approximate_asv_uniform_sparse(single_fn(interacting), 5, 0, masks, kCountMemoBudget);
  EXPECT_EQ(message_of(zero), "invalid configuration: n_samples must be > 0");
}

// ---- Entry points -------------------------------------------------------------------------

TEST(Explainer, AdaptiveEntryPointsCheckTheirSizeBeforeValidating) {
  const Dag cyclic = dag_from_ids(3, {{0, 1}, {1, 2}, {2, 0}});
  // Only the first three ids form a cycle. The 64 ids exist to exceed the uniform sampler's limit
  // of 63.
  const Dag cyclic64 = dag_from_ids(64, {{0, 1}, {1, 2}, {2, 0}});
  const Dag empty;
  SamplingConfig none;
  none.n_samples = 0;
  SamplingConfig some;
  some.n_samples = 10;
  const AdaptiveConfig broken = settings(10, 5, 0);
  using Call = std::function<Result<AsvResult>(const AsvExplainer&)>;
  const Call uniform_fixed_none = [&](const AsvExplainer& x) {
    return x.approximate_uniform_sparse(single_fn(additive), none);
  };
  const Call uniform_fixed_some = [&](const AsvExplainer& x) {
    return x.approximate_uniform_sparse(single_fn(additive), some);
  };
  const Call uniform = [&](const AsvExplainer& x) {
    return x.approximate_uniform_sparse_adaptive(single_fn(additive), broken);
  };
  const Call uniform_batched = [&](const AsvExplainer& x) {
    return x.approximate_uniform_sparse_adaptive_batched(batch_fn(additive), broken);
  };
  const Call importance = [&](const AsvExplainer& x) {
    return x.approximate_adaptive(single_fn(additive), broken);
  };
  const Call importance_batched = [&](const AsvExplainer& x) {
    return x.approximate_adaptive_batched(batch_fn(additive), broken);
  };
  const Call quality = [&](const AsvExplainer& x) {
    return x.auto_quality(single_fn(additive), broken);
  };
  struct Case {
    const Dag& dag;
    const Call& call;
    std::string message;
  };
  // The cases fix the order of the checks. The uniform size limit comes before everything, even
  // n_samples. The fixed sampler checks n_samples before the cycle. The adaptive entry points
  // validate the graph (empty, cycle) before their settings, and the importance ones have no size
  // limit.
  const Case cases[] = {
      {cyclic64, uniform_fixed_none,
       "invalid configuration: approximate_uniform_sparse requires n ≤ 63 (u64 bitmask), got 64; "
       "use approximate() for larger DAGs"},
      {cyclic, uniform_fixed_none, "invalid configuration: n_samples must be > 0"},
      {cyclic, uniform_fixed_some, "cycle detected in graph"},
      {empty, uniform_fixed_some, "graph is empty"},
      {cyclic64, uniform,
       "invalid configuration: approximate_uniform_sparse_adaptive requires n ≤ 63, got 64"},
      {cyclic64, uniform_batched,
       "invalid configuration: approximate_uniform_sparse_adaptive_batched requires n ≤ 63, got "
       "64"},
      {empty, uniform, "graph is empty"},
      {empty, uniform_batched, "graph is empty"},
      // The settings are the estimators' business, after validation.
      {cyclic, uniform, "cycle detected in graph"},
      {cyclic, importance, "cycle detected in graph"},
      {cyclic64, importance_batched, "cycle detected in graph"},
      {empty, quality, "graph is empty"},
      {chain_dag(3), importance, "invalid configuration: batch_size must be > 0"},
  };
  for (const Case& c : cases) {
    const AsvExplainer x(c.dag);
    EXPECT_EQ(message_of(c.call(x)), c.message);
  }

  // 63 nodes fit the uniform sampler; direct entry points never report a selection.
  const AsvExplainer x(chain_dag(63));
  auto fixed = uniform_fixed_some(x);
  ASSERT_TRUE(fixed) << message_of(fixed);
  EXPECT_FALSE(fixed->selected_method || fixed->fallback_from || fixed->fallback_reason);
  const AdaptiveConfig ok = settings(100, 300, 100);
  for (auto r : {x.approximate_uniform_sparse_adaptive(single_fn(additive), ok),
                 x.approximate_uniform_sparse_adaptive_batched(batch_fn(additive), ok),
                 x.approximate_adaptive(single_fn(additive), ok),
                 x.approximate_adaptive_batched(batch_fn(additive), ok)}) {
    ASSERT_TRUE(r) << message_of(r);
    // A chain has one ordering, so the estimates settle at the second test: two batches of 100.
    EXPECT_EQ(r->n_samples, 200u);
    EXPECT_TRUE(*r->converged);
    EXPECT_FALSE(r->selected_method || r->fallback_from || r->fallback_reason);
  }
}

// ---- Quality-first selection --------------------------------------------------------------

const char* const kTreeBudget = "tree shape exceeded exact_tree's feasibility budget";

TEST(AutoQuality, FollowsTheDecisionTable) {
  struct Case {
    const char* name;
    Dag dag;
    QualityBudgets budgets;
    const char* selected;  // null: the selection fails with `reason`
    const char* fallback_from;
    std::string reason;  // a regular expression; empty: no fallback
  };
  const QualityBudgets standard;
  // Positional: {sparse_memory_bytes, count_memo_bytes}. 80·50 = 4000 bytes, which the sparse
  // message quotes and which pays for 50 memo entries.
  const QualityBudgets small_memo{standard.sparse_memory_bytes, 80 * 50};
  const QualityBudgets small_sparse{80 * 50, standard.count_memo_bytes};
  const QualityBudgets both_small{80 * 50, 80 * 50};
  // Parentheses are escaped because reasons are matched as regular expressions.
  const std::string memo_text =
      "approximate_uniform_sparse_adaptive: dp_ind cache exceeded 0MB; use "
      "approximate_adaptive\\(\\) for this DAG";
  // The cases walk the fallback chain: exact for small graphs, exact_tree for rooted trees within
  // the tree budget, then the sparse exact method, the uniform sampler and finally
  // approx_adaptive. Each failure is recorded as fallback_from and its reason; when a later method
  // also fails, its reason is appended.
  const Case cases[] = {
      {"5 unconnected", dag_from_ids(5, {}), standard, "exact", nullptr, ""},
      {"rooted tree of 8", support::star_dag(7), standard, "exact", nullptr, ""},
      {"9 unconnected: 512 ideals > 2^8", dag_from_ids(9, {}), standard, "exact_dag", nullptr, ""},
      {"two chains of 5: 36 ideals", support::interleaved_chains(2, 5), standard,
       "exact_dag_sparse", nullptr, ""},
      {"chain of 9 is a tree", chain_dag(9), standard, "exact_tree", nullptr, ""},
      {"bushy tree, few ideals", support::star_dag(15), standard, "exact_dag_sparse", "exact_tree",
       std::string("^") + kTreeBudget + "$"},
      {"bushy tree, many ideals", support::star_dag(18), standard, "approx_adaptive", "exact_tree",
       std::string("^") + kTreeBudget + "; exact_dag_sparse also infeasible for this DAG$"},
      {"bushy tree of 64 nodes", support::star_dag(63), standard, "approx_adaptive", "exact_tree",
       std::string("^") + kTreeBudget + "$"},
      {"two chains of 11: 144 ideals", support::interleaved_chains(2, 11), standard,
       "exact_dag_sparse", nullptr, ""},
      {"chain of 4 beside 17 unconnected: 655360 ideals, 21!/4! orders", chain_beside_loose(4, 17),
       standard, "uniform_sparse_adaptive", nullptr, ""},
      {"30 unconnected, memo over budget", dag_from_ids(30, {}), small_memo, "approx_adaptive",
       "uniform_sparse_adaptive", "^" + memo_text + "$"},
      {"two chains of 20, sparse over its memory limit", support::interleaved_chains(2, 20),
       small_sparse, "uniform_sparse_adaptive", "exact_dag_sparse",
       "^exact_dag_sparse: exceeded memory limit \\(4000 bytes\\) after 51 order ideals; try "
       "approximate method$"},
      {"two chains of 20, sparse and memo over budget", support::interleaved_chains(2, 20),
       both_small, "approx_adaptive", "exact_dag_sparse", "^" + memo_text + "$"},
      {"three chains of 20: counts overflow in both", support::interleaved_chains(3, 20), standard,
       "approx_adaptive", "exact_dag_sparse",
       "^dp_ind\\[0b[01]+\\] overflowed u64 — use approx for this DAG$"},
      {"64 unconnected", dag_from_ids(64, {}), standard, "approx_adaptive", nullptr, ""},
      {"70 unconnected", dag_from_ids(70, {}), standard, "approx_adaptive", nullptr, ""},
      {"bushy tree of 100 nodes", support::star_dag(99), standard, "approx_adaptive", "exact_tree",
       std::string("^") + kTreeBudget + "$"},
  };
  const AdaptiveConfig config = settings(100, 1000, 100);
  for (const Case& c : cases) {
    // The rooted-tree flag comes from find_rooted_tree_root, so the tree branch is tried only on
    // single-root trees.
    auto r = select_quality(
        GraphFacts{c.dag, parent_masks_of(c.dag), find_rooted_tree_root(c.dag).has_value()},
        additive_fn(), config, c.budgets);
    if (!c.selected) {
      ASSERT_FALSE(r) << c.name;
      // std::regex_match must match the whole message; the patterns are also anchored with ^ and
      // $.
      EXPECT_TRUE(std::regex_match(r.error().message(), std::regex(c.reason))) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << message_of(r);
    EXPECT_EQ(r->selected_method, std::optional<std::string>(c.selected)) << c.name;
    EXPECT_EQ(r->fallback_from.has_value(), c.fallback_from != nullptr) << c.name;
    if (c.fallback_from) {
      EXPECT_EQ(*r->fallback_from, c.fallback_from) << c.name;
      EXPECT_TRUE(std::regex_match(*r->fallback_reason, std::regex(c.reason)))
          << c.name << ": " << *r->fallback_reason;
    } else {
      EXPECT_FALSE(r->fallback_reason) << c.name;
    }
    // Exactness is read off the method name's "exact" prefix, which covers exact, exact_dag,
    // exact_dag_sparse and exact_tree.
    const bool exact = std::string(c.selected).starts_with("exact");
    EXPECT_EQ(r->is_exact, exact) << c.name;
    // Sampled results carry the adaptive fields; exact ones none of them.
    EXPECT_EQ(r->stderr_.has_value(), !exact) << c.name;
    EXPECT_EQ(r->converged.has_value(), !exact) << c.name;
    EXPECT_EQ(r->ess.has_value(), !exact) << c.name;
    // Exact results carry no seed; sampled ones echo the configured 7.
    EXPECT_EQ(r->seed, exact ? std::nullopt : config.seed) << c.name;
    for (std::size_t v = 0; v < c.dag.size(); ++v) {
      // Sampled methods can reach 1e-9 here only because each node's contribution is the same in
      // every ordering.
      EXPECT_NEAR(r->values[v], 1.0 + 0.25 * static_cast<double>(v), 1e-9) << c.name;
    }
  }
  // Five unconnected nodes: all 5! orders.
  const Dag five = dag_from_ids(5, {});
  // Without budgets the defaults apply. Five unconnected nodes go to the exact method, which walks
  // all 5! = 120 orders.
  auto r = select_quality(GraphFacts{five, parent_masks_of(five), false}, additive_fn(), config);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n_samples, 120u);
}

TEST(AutoQuality, AdaptiveSettingsAndValueFailuresOnlyWhereTheyAreReached) {
  // min_samples > max_samples (or max_samples 0) passes an exact result and fails every sampled
  // one; a failing value function ends the selection wherever it fails, with no fallback.
  struct Case {
    const char* name;
    Dag dag;
    std::string bad_settings;  // "": exact, no check
    // The call number that fails; 0 skips the failure check for that case.
    std::size_t failing_call;
  };
  const std::string min_max = "invalid configuration: min_samples must be ≤ max_samples";
  const Case cases[] = {
      {"6 unconnected: exact", dag_from_ids(6, {}), "", 1},
      {"15 unconnected: exact_dag", dag_from_ids(15, {}), "", 1},
      {"30 unconnected: uniform", dag_from_ids(30, {}), min_max, 0},
      {"chain of 4 beside 17 unconnected: uniform", chain_beside_loose(4, 17), min_max, 50},
      {"bushy tree: importance", support::star_dag(18), min_max, 50},
      {"70 nodes: importance", dag_from_ids(70, {}), min_max, 50},
  };
  for (const Case& c : cases) {
    const AsvExplainer x(c.dag);
    // min 10 above max 5. Exact methods never read the adaptive settings, so they still succeed.
    auto bad = x.auto_quality(additive_fn(), settings(10, 5, 100));
    // min 0 passes the min ≤ max check, so sampled methods fail on max_samples > 0 instead.
    auto none = x.auto_quality(additive_fn(), settings(0, 0, 100));
    if (c.bad_settings.empty()) {
      ASSERT_TRUE(bad) << c.name << ": " << message_of(bad);
      EXPECT_TRUE(bad->is_exact) << c.name;
      EXPECT_TRUE(none) << c.name;
    } else {
      EXPECT_EQ(message_of(bad), c.bad_settings) << c.name;
      EXPECT_EQ(message_of(none), "invalid configuration: max_samples must be > 0") << c.name;
    }
    // No failure check for the 30-node case.
    if (c.failing_call == 0) continue;
    std::size_t calls = 0;
    ValueFunction f = [&](std::span<const NodeId> s) -> Result<double> {
      if (++calls == c.failing_call) {
        return std::unexpected(VelmoraError::value_function_failed("KeyError: 'x'"));
      }
      return additive_fn()(s);
    };
    // The failure surfaces as is, with no fallback to another method.
    EXPECT_EQ(message_of(x.auto_quality(f, settings(100, 1000, 100))),
              "value function error: KeyError: 'x'")
        << c.name;
    // Exactly failing_call calls: nothing evaluates after the failure, not even a fallback method.
    EXPECT_EQ(calls, c.failing_call) << c.name;
  }
}

}  // namespace
}  // namespace velmora
