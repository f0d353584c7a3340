// The programmes over order ideals of any size: exact values against brute force and the
// sparse programme, past 64-bit counts and past one mask, budgets and failures; the uniform
// sampler built on the same counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "asv.hpp"
#include "exact_ideals.hpp"
#include "order_ideals.hpp"
#include "test_support.hpp"
#include "uniform_ideals.hpp"

namespace velmora {
namespace {

using support::brute_force_asv;
using support::brute_force_orders;
using support::chain_dag;
using support::dag_from_ids;
using support::interleaved_chains;
using support::mask_of;
using support::prefix_sets;
using support::random_dag;
using support::Recorder;

// A pseudo-random worth per coalition: no structure to lean on.
double worth(CoalitionMask s) {
  // Mixes the mask through three xor-shift-and-multiply rounds, so coalitions whose masks differ
  // by one bit still get unrelated worths and no method can lean on additivity or symmetry.
  std::uint64_t z = s + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // The shift keeps the top 53 bits, which times 2^-53 gives a double in [0, 1); scaling by 10 and
  // subtracting 5 puts every worth in [-5, 5).
  return static_cast<double>(z >> 11) * 0x1.0p-53 * 10.0 - 5.0;
}

// Compares each entry against one tolerance scaled by the largest absolute wanted value, not per
// entry. For example, with want {0.01, 100} and tol 1e-12, both entries may be off by 1e-10, so
// tiny values get a loose check.
void expect_relative(const std::vector<double>& got, const std::vector<double>& want, double tol,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // Starting at 0 means an all-zero want demands an exact match, since tol * scale is then 0.
  double scale = 0.0;
  for (double w : want) scale = std::max(scale, std::abs(w));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * scale) << what << " node " << i;
  }
}

// A batch function over the same worth that records each call's coalitions.
struct BatchRecorder {
  // Holds one inner vector per call of the batch function, with the masks in the order the batch
  // listed them, so tests can count calls and check batch sizes.
  std::vector<std::vector<CoalitionMask>> calls;
  BatchValueFunction fn() {
    // Produces one worth per coalition in batch order, so the result length always matches the
    // batch. It uses the same worth as Recorder, so single and batched runs see identical values.
    return [this](std::span<const Coalition> batch) -> Result<std::vector<double>> {
      std::vector<double> out;
      calls.emplace_back();
      for (const Coalition& c : batch) {
        calls.back().push_back(mask_of(c));
        out.push_back(worth(calls.back().back()));
      }
      return out;
    };
  }
};

// A value function for graphs of any size: records each coalition as its node list and
// returns a worth mixed from the ids.
struct WideRecorder {
  // Keeps whole node lists rather than masks, so the uniqueness checks still work on graphs wider
  // than one mask, such as the chain of 70.
  std::vector<Coalition> calls;
  ValueFunction fn() {
    return [this](std::span<const NodeId> c) -> Result<double> {
      calls.emplace_back(c.begin(), c.end());
      std::uint64_t h = 0;
      // A polynomial hash of the ids, with +1 so node 0 still changes it. The result depends on
      // the order the nodes are listed in, so it relies on the method listing each coalition the
      // same way each time.
      for (NodeId v : c) h = h * 1000003u + v.index() + 1;
      return worth(h);
    };
  }
};

TEST(ExactIdeals, AgreesWithBruteForceAndTheSparseProgramme) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    // Node counts cycle through 2..9 and edge probabilities through 0.15..0.55, keeping every
    // graph small enough to enumerate all orders.
    const Dag d = random_dag(2 + seed % 8, 0.15 + 0.1 * static_cast<double>(seed % 5), seed);
    const std::string what = "seed " + std::to_string(seed);
    const auto orders = brute_force_orders(d);
    const AsvExplainer ex(d);
    Recorder rec{worth};
    auto got = ex.exact_ideals(rec.fn(), {});
    ASSERT_TRUE(got) << got.error().message();
    expect_relative(got->asv.values, brute_force_asv(d.size(), worth, orders), 1e-12, what);
    const std::set<CoalitionMask> ideals = prefix_sets(orders);
    EXPECT_EQ(rec.calls.size(), ideals.size()) << what;  // once per ideal
    EXPECT_EQ(std::set<CoalitionMask>(rec.calls.begin(), rec.calls.end()), ideals);
    EXPECT_EQ(got->asv.n_order_ideals, ideals.size());
    EXPECT_EQ(got->asv.n_samples, ideals.size());
    EXPECT_TRUE(got->asv.is_exact);
    EXPECT_FALSE(got->asv.ess || got->asv.stderr_ || got->asv.seed || got->asv.converged);
    // The reported log2 of the order count must match the brute-force count of topological orders.
    EXPECT_NEAR(got->log2_orders, std::log2(static_cast<double>(orders.size())), 1e-12);
    EXPECT_LE(got->weight_error_bound, 2e-16);
  }
  // These graphs have 18..25 nodes, too many for brute force, so the sparse programme serves as
  // the reference instead.
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    const Dag d = random_dag(18 + seed, 0.2, 300 + seed);
    const AsvExplainer ex(d);
    Recorder a{worth}, b{worth};
    auto sparse = ex.exact_dag_sparse(a.fn());
    auto ideals = ex.exact_ideals(b.fn(), {});
    ASSERT_TRUE(sparse && ideals);
    expect_relative(ideals->asv.values, sparse->values, 1e-12, "n=" + std::to_string(d.size()));
    EXPECT_EQ(ideals->asv.n_order_ideals, sparse->n_order_ideals);
  }
}

TEST(ExactIdeals, BatchedAsksEveryIdealOnceInCallsOfAtMost4096) {
  // Three chains of 19 give 20 choices of prefix each, so 8000 ideals. Batches of at most 4096
  // split them as 4096 then 3904.
  const Dag d = interleaved_chains(3, 19);  // 20^3 = 8000 ideals, 57 nodes
  const AsvExplainer ex(d);
  BatchRecorder batch;
  Recorder single{worth};
  auto got = ex.exact_ideals_batched(batch.fn(), {});
  auto want = ex.exact_ideals(single.fn(), {});
  ASSERT_TRUE(got && want);
  EXPECT_EQ(got->asv.values, want->asv.values);  // bit for bit
  ASSERT_EQ(batch.calls.size(), 2u);
  EXPECT_EQ(batch.calls[0].size(), 4096u);
  EXPECT_EQ(batch.calls[1].size(), 8000u - 4096u);
  std::set<CoalitionMask> asked;
  for (const auto& call : batch.calls) asked.insert(call.begin(), call.end());
  EXPECT_EQ(asked, std::set<CoalitionMask>(single.calls.begin(), single.calls.end()));
  EXPECT_EQ(asked.size(), 8000u);
  EXPECT_EQ(batch.calls[0].front(), 0u);  // ideal order: the empty set first
}

// P(the q-th node of chain B comes before the p-th of chain A) in a uniform interleaving of A
// (`la` nodes) and B (`lb` nodes), positions from 1: some k >= q nodes of B precede A's p-th.
double precedes(int q, int p, int la, int lb) {
  // Works with log binomials through lgamma, so large factorials never overflow before the ratio
  // is taken.
  const auto log_choose = [](int a, int b) {
    return std::lgamma(a + 1.0) - std::lgamma(b + 1.0) - std::lgamma(a - b + 1.0);
  };
  double sum = 0.0;
  // k counts the B nodes placed before A's p-th node. Each term is C(p-1+k, k) * C(la-p+lb-k,
  // lb-k) / C(la+lb, la). Worked example: la = lb = 1, q = p = 1 gives only k = 1, with term 1 * 1
  // / 2 = 0.5.
  for (int k = q; k <= lb; ++k) {
    sum += std::exp(log_choose(p - 1 + k, k) + log_choose(la - p + lb - k, lb - k) -
                    log_choose(la + lb, la));
  }
  return sum;
}

TEST(ExactIdeals, PastSixtyFourBitCountsAndPastOneMask) {
  // Four chains of 12 interleaved in id order: 13^4 ideals, 48! / (12!)^4 ≈ 1.2e26 orders, so
  // the sparse programme overflows. The game (Σ a_i)² has φ_i = a_i (a_i + 2 Σ_j a_j P(j
  // before i)). Then chain 0 goes on through 17 more nodes (ids 48 to 64, past one mask) that
  // the game ignores.
  const int len = 12;
  for (const int pad : {0, 17}) {
    Dag d = interleaved_chains(4, len);
    // Chains are interleaved by id, so chain 0 holds ids 0, 4, ..., 44, and its last node is 44
    // when len is 12.
    NodeId last(std::size_t{44});  // the end of chain 0
    for (int k = 0; k < pad; ++k) {
      const NodeId next = d.add_node("pad" + std::to_string(k));
      ASSERT_TRUE(d.add_edge(last, next));
      last = next;
    }
    const std::size_t n = d.size();
    std::vector<double> a(n, 0.0);
    // Only the first 48 ids get weight; pad nodes keep a = 0 and so never change the game.
    for (std::size_t v = 0; v < 48; ++v) a[v] = 1.0 + static_cast<double>(v % 7) * 0.25;
    const ValueFunction game = [&](std::span<const NodeId> s) -> Result<double> {
      double x = 0.0;
      for (NodeId v : s) x += a[v.index()];
      return x * x;
    };
    // Gives the length of the chain that node v belongs to (chain v % 4). Only chain 0 is
    // lengthened by the padding.
    const auto length = [&](std::size_t v) { return len + (v % 4 == 0 ? pad : 0); };
    std::vector<double> want(n, 0.0);
    for (std::size_t i = 0; i < 48; ++i) {
      double before = 0.0;
      for (std::size_t j = 0; j < 48; ++j) {
        if (j == i) continue;
        // A node's 1-based position within its chain, since each chain advances by 4 ids.
        const int pi = static_cast<int>(i / 4) + 1, pj = static_cast<int>(j / 4) + 1;
        // Within one chain the order is fixed by position. Across chains the probability comes
        // from the uniform interleaving of the two chains alone.
        const double p =
            i % 4 == j % 4 ? (pj < pi ? 1.0 : 0.0) : precedes(pj, pi, length(i), length(j));
        before += a[j] * p;
      }
      want[i] = a[i] * (a[i] + 2.0 * before);
    }
    const AsvExplainer ex(d);
    auto got = ex.exact_ideals(game, {});
    ASSERT_TRUE(got) << got.error().message();
    expect_relative(got->asv.values, want, 1e-12, "n=" + std::to_string(n));
    // Chains 1..3 each allow 13 prefixes, and chain 0 allows 13 + pad.
    EXPECT_EQ(got->asv.n_order_ideals, std::size_t{13 * 13 * 13} * (13 + pad));
    // 48!/(12!)^4 ≈ 1.2e26 is just above 2^86.
    EXPECT_GT(got->log2_orders, 86.0);
    EXPECT_GT(got->weight_error_bound, 0.0);
    EXPECT_LT(got->weight_error_bound, 1e-15);
    // Only checked without padding: with 17 extra nodes the graph has 65 nodes, past the sparse
    // programme's 63-node setting.
    if (pad == 0) {
      SparseConfig config;
      config.max_nodes = 63;
      auto sparse = ex.exact_dag_sparse_with_config(game, config);
      ASSERT_FALSE(sparse);
      EXPECT_EQ(sparse.error().kind(), ErrorKind::LinearExtensionOverflow);
    }
  }
}

TEST(ExactIdeals, BudgetAndGraphFailuresAskForNoValue) {
  // Two chains of 40 make 80 nodes, more than one mask holds; each chain allows 41 prefixes.
  const Dag d = interleaved_chains(2, 40);  // 41^2 = 1681 ideals over two words
  const AsvExplainer ex(d);
  WideRecorder rec;
  BatchRecorder batch;
  IdealsConfig tight;
  // One below the true count, so the limit is hit just as the last ideal is found.
  tight.max_ideals = 1680;
  const std::string text =
      "exact_ideals: more than 1680 order ideals (stopped at 1681); raise max_ideals or use a "
      "sampling method";
  auto single = ex.exact_ideals(rec.fn(), tight);
  auto batched = ex.exact_ideals_batched(batch.fn(), tight);
  for (const auto* r : {&single, &batched}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::InvalidConfig);
    EXPECT_EQ(r->error().detail(), text);
  }
  auto uniform = ex.uniform_ideals(rec.fn(), AdaptiveConfig{}, tight);
  ASSERT_FALSE(uniform);
  EXPECT_EQ(uniform.error().detail(),
            "uniform_ideals: more than 1680 order ideals (stopped at 1681); raise max_ideals or "
            "use a sampling method");
  // The budget is enforced before any value is requested, for both value function forms.
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(batch.calls.empty());
  // The limit is inclusive: exactly 1681 ideals are allowed.
  tight.max_ideals = 1681;
  EXPECT_TRUE(ex.exact_ideals(rec.fn(), tight));

  const AsvExplainer cyclic(dag_from_ids(3, {{0, 1}, {1, 2}, {2, 0}}));
  auto r = cyclic.exact_ideals(rec.fn(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cycle);
}

TEST(ExactIdeals, ValueFailureEndsTheRun) {
  const AsvExplainer ex(random_dag(8, 0.3, 3));
  int calls = 0;
  const ValueFunction failing = [&](std::span<const NodeId>) -> Result<double> {
    // Fails on the fifth request; the count of exactly 5 below shows no further value is asked
    // once one fails.
    if (++calls == 5) return std::unexpected(VelmoraError::value_function_failed("boom"));
    return 1.0;
  };
  auto r = ex.exact_ideals(failing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ValueFunctionFailed);
  EXPECT_EQ(calls, 5);
  const BatchValueFunction short_batch =
      [](std::span<const Coalition> b) -> Result<std::vector<double>> {
    // Returns one value fewer than asked; this length mismatch is reported as a value-function
    // failure.
    return std::vector<double>(b.size() - 1, 0.0);
  };
  auto s = ex.exact_ideals_batched(short_batch, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::ValueFunctionFailed);
}

// ---- Uniform sampling over ideals --------------------------------------------------------

TEST(UniformIdeals, ChainSettlesAtTheSecondTestWithZeroErrors) {
  // The 70 nodes need two 64-bit words, and a chain has only one order and 71 ideals.
  const AsvExplainer ex(chain_dag(70));  // two words
  AdaptiveConfig config;
  config.seed = 5;
  WideRecorder rec;
  auto r = ex.uniform_ideals(rec.fn(), config, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r->asv.converged);
  // With a single order every draw gives identical marginals, so the spread is zero and the run
  // stops at this sample count.
  EXPECT_EQ(r->asv.n_samples, 2000u);
  EXPECT_EQ(*r->asv.ess, 2000.0);
  for (double se : *r->asv.stderr_) EXPECT_LT(se, 1e-7);  // 0 up to rounding
  // Only 71 requests across 2000 samples shows values are cached per ideal.
  EXPECT_EQ(rec.calls.size(), 71u);  // each ideal once
  EXPECT_EQ(std::set<Coalition>(rec.calls.begin(), rec.calls.end()).size(), 71u);
  EXPECT_EQ(r->weight_error_bound, 0.0);
}

TEST(UniformIdeals, SingleAndBatchedAgreeBitForBitAndAskEachIdealOnce) {
  const Dag d = random_dag(12, 0.2, 11);
  const AsvExplainer ex(d);
  AdaptiveConfig config;
  config.seed = 9;
  config.min_samples = 300;
  config.max_samples = 600;
  config.batch_size = 300;
  // A zero relative tolerance keeps the run from converging, so it goes to max_samples: two
  // batches of 300.
  config.rel_tol = 0.0;
  Recorder rec{worth};
  BatchRecorder batch;
  auto single = ex.uniform_ideals(rec.fn(), config, {});
  auto batched = ex.uniform_ideals_batched(batch.fn(), config, {});
  ASSERT_TRUE(single && batched);
  EXPECT_EQ(single->asv.values, batched->asv.values);
  EXPECT_EQ(*single->asv.stderr_, *batched->asv.stderr_);
  EXPECT_FALSE(*single->asv.converged);
  EXPECT_EQ(single->asv.n_samples, 600u);
  EXPECT_EQ(batch.calls.size(), 2u);  // one call per batch
  std::set<CoalitionMask> asked(rec.calls.begin(), rec.calls.end());
  // Equal sizes mean no coalition was asked twice across batches.
  EXPECT_EQ(asked.size(), rec.calls.size());
  std::set<CoalitionMask> batch_asked;
  for (const auto& call : batch.calls) {
    for (CoalitionMask m : call) EXPECT_TRUE(batch_asked.insert(m).second);
  }
  EXPECT_EQ(batch_asked, asked);
}

TEST(UniformIdeals, DrawsAreUniformOverTheOrders) {
  // Under v(S) = [2 ∈ S and 3 ∉ S] node 2 gains 1 exactly in the orders where it precedes 3,
  // so its estimate is the share of drawn orders with 2 before 3: a sampler biased towards
  // either side (3 is free to come first, 2 waits for 0 and 1) misses it.
  const Dag d = dag_from_ids(5, {{0, 2}, {1, 2}, {2, 4}});
  const auto orders = brute_force_orders(d);
  const ValueFunction game = [](std::span<const NodeId> s) -> Result<double> {
    bool has2 = false, has3 = false;
    for (NodeId v : s) {
      has2 |= v.index() == 2;
      has3 |= v.index() == 3;
    }
    return has2 && !has3 ? 1.0 : 0.0;
  };
  double want = 0.0;
  for (const auto& o : orders) {
    // Adds 1 for each order where node 2 comes before node 3, so want becomes that share of all
    // orders.
    want += std::find(o.begin(), o.end(), NodeId(2)) < std::find(o.begin(), o.end(), NodeId(3));
  }
  want /= static_cast<double>(orders.size());
  const AsvExplainer ex(d);
  AdaptiveConfig config;
  config.seed = 1;
  // Fixes the sample count so the binomial standard error below applies directly.
  config.min_samples = config.max_samples = 40000;
  config.batch_size = 40000;
  auto r = ex.uniform_ideals(game, config, {});
  ASSERT_TRUE(r);
  // Standard error of a proportion over 40000 draws; the estimate must fall within four of them.
  const double se = std::sqrt(want * (1 - want) / 40000.0);
  EXPECT_NEAR(r->asv.values[2], want, 4 * se);
}

TEST(UniformIdeals, WithinErrorsOfExactPastSixtyFourBits) {
  const Dag d = interleaved_chains(4, 12);
  const AsvExplainer ex(d);
  const ValueFunction game = [](std::span<const NodeId> s) -> Result<double> {
    double x = 0.0;
    for (NodeId v : s) x += 1.0 + static_cast<double>(v.index() % 7) * 0.25;
    return x * x;
  };
  auto exact = ex.exact_ideals(game, {});
  AdaptiveConfig config;
  config.seed = 2;
  config.min_samples = config.max_samples = 4000;
  auto sampled = ex.uniform_ideals(game, config, {});
  ASSERT_TRUE(exact && sampled);
  // Counts past 64 bits carry a small but nonzero weight rounding bound.
  EXPECT_GT(sampled->weight_error_bound, 0.0);
  EXPECT_LT(sampled->weight_error_bound, 1e-15);
  int outside = 0;
  for (std::size_t v = 0; v < d.size(); ++v) {
    const double se = (*sampled->asv.stderr_)[v];
    outside += std::abs(sampled->asv.values[v] - exact->asv.values[v]) > 3 * se;
  }
  EXPECT_LE(outside, 2);  // of 48, at 3 standard errors
}

TEST(UniformIdeals, SettingsAreCheckedFirst) {
  const AsvExplainer ex(chain_dag(4));
  Recorder rec{worth};
  AdaptiveConfig config;
  // A zero batch size is rejected before any value is requested.
  config.batch_size = 0;
  auto r = ex.uniform_ideals(rec.fn(), config, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "batch_size must be > 0");
  config.batch_size = 10;
  // min_samples greater than max_samples is rejected as well.
  config.min_samples = 20;
  config.max_samples = 10;
  r = ex.uniform_ideals(rec.fn(), config, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "min_samples must be ≤ max_samples");
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace velmora
