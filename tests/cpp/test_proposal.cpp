// Importance proposals (their probabilities, exactness on forests, descendant counts), the
// adaptive importance estimator over them, and the entry point that picks by predicted cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "accurate.hpp"
#include "asv.hpp"
#include "importance.hpp"
#include "numerics.hpp"
#include "order_ideals.hpp"
#include "proposal.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using support::additive_fn;
using support::batch_fn;
using support::brute_force_asv;
using support::brute_force_orders;
using support::chain_dag;
using support::dag_from_ids;
using support::mask_of;
using support::MaskGame;
using support::random_dag;
using support::random_tree;
using support::single_fn;

constexpr Proposal kProposals[] = {Proposal::kUniform, Proposal::kDescendants,
                                   Proposal::kComponents};
constexpr Proposal kHookProposals[] = {Proposal::kDescendants, Proposal::kComponents};

// Contributions depend on what came before.
double interacting(CoalitionMask m) {
  const double k = std::popcount(m);
  double x = 0.0;
  for (std::size_t v : set_bits(m)) x += 1.0 + 0.5 * static_cast<double>(v);
  return x + 0.25 * k * k + ((m & 3U) == 3U ? 3.0 : 0.0) - ((m & 12U) == 12U ? 2.0 : 0.0);
}

// Shared descendants, a lone node and two parts: no proposal is exact here.
Dag diamond_and_parts() {
  return dag_from_ids(8, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}, {5, 6}, {0, 4}});
}

// A forest of three trees of different shapes and two lone nodes, ids mixed across trees.
Dag mixed_forest() {
  return dag_from_ids(12, {{0, 3}, {0, 6}, {3, 9}, {3, 10}, {1, 4}, {4, 7}, {4, 8}, {2, 5}});
}

std::size_t brute_descendants(const Dag& d, std::size_t v) {
  std::vector<bool> seen(d.size());
  std::vector<NodeId> stack{NodeId(v)};
  std::size_t count = 0;
  while (!stack.empty()) {
    const NodeId x = stack.back();
    stack.pop_back();
    for (NodeId c : d.children(x)) {
      if (seen[c.index()]) continue;
      seen[c.index()] = true;
      ++count;
      stack.push_back(c);
    }
  }
  return count;
}

TEST(DescendantHooks, CountEveryDescendantOnceAcrossBlocksOfSixtyFour) {
  for (const auto& [n, p, seed] : {std::tuple{9, 0.4, 1u}, std::tuple{70, 0.05, 2u},
                                   std::tuple{150, 0.03, 3u}, std::tuple{130, 0.0, 4u}}) {
    const Dag d = random_dag(static_cast<std::size_t>(n), p, seed);
    const std::vector<std::uint64_t> hook = descendant_hooks(d);
    for (std::size_t v = 0; v < d.size(); ++v) {
      ASSERT_EQ(hook[v], 1 + brute_descendants(d, v)) << "n=" << n << " node " << v;
    }
  }
}

TEST(ProposalNames, RoundTripAndRefuseOthers) {
  for (Proposal p : kProposals) EXPECT_EQ(parse_proposal(proposal_name(p)), p);
  EXPECT_EQ(parse_proposal("Descendants"), std::nullopt);
  EXPECT_EQ(parse_proposal(""), std::nullopt);
}

// The probability a proposal reports is that of the ordering it drew: the same ordering
// always gets the same weight, every ordering turns up, and the reported probabilities of all
// orderings add up to 1. A wrong normalisation or a missed split breaks the sum.
TEST(ProposalDraws, ProbabilitiesOfAllOrderingsSumToOne) {
  const Dag graphs[] = {dag_from_ids(6, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {4, 5}}),
                        dag_from_ids(6, {{0, 2}, {1, 2}, {2, 3}, {1, 4}}), random_dag(7, 0.35, 11),
                        dag_from_ids(7, {{0, 1}, {0, 2}, {3, 4}})};
  for (const Dag& d : graphs) {
    const std::size_t orders = brute_force_orders(d).size();
    if (orders > 3000) continue;
    for (Proposal p : kProposals) {
      const ProposalInputs in(d, p);
      ProposalDraws draws(in, 5);
      std::map<std::vector<NodeId>, double> seen;
      for (int i = 0; i < 60000; ++i) {
        const double log_weight = draws.draw();
        const std::vector<NodeId> order(draws.order().begin(), draws.order().end());
        ASSERT_EQ(order.size(), d.size());
        auto [it, fresh] = seen.emplace(order, log_weight);
        if (!fresh) {
          ASSERT_NEAR(it->second, log_weight, 1e-9) << proposal_name(p);
        }
      }
      ASSERT_EQ(seen.size(), orders) << proposal_name(p) << ": an ordering never drawn";
      double total = 0.0;
      for (const auto& [order, log_weight] : seen) total += std::exp(-log_weight);
      EXPECT_NEAR(total, 1.0, 1e-9) << proposal_name(p);
    }
  }
}

// On a forest both hook proposals draw exactly uniform orderings: every weight is the number
// of orderings, so the ESS is the number of draws.
TEST(ProposalDraws, HookProposalsAreExactlyUniformOnForests) {
  const Dag forests[] = {mixed_forest(), random_tree(40, 3, 7), random_tree(200, 50, 8),
                         chain_dag(5)};
  for (const Dag& d : forests) {
    for (Proposal p : kHookProposals) {
      const ProposalInputs in(d, p);
      ProposalDraws draws(in, 9);
      const double first = draws.draw();
      for (int i = 0; i < 2000; ++i) {
        ASSERT_NEAR(draws.draw(), first, 1e-9 * std::fmax(1.0, first)) << proposal_name(p);
      }
      EXPECT_NEAR(proposal_ess_ratio(in, 3, 2000), 1.0, 1e-12) << proposal_name(p);
    }
  }
  // The check can fail: uniform choice among ready nodes is not uniform on this forest.
  EXPECT_LT(proposal_ess_ratio(ProposalInputs(mixed_forest(), Proposal::kUniform), 3, 2000), 0.99);
}

TEST(ProposalDraws, SameSeedSameOrderings) {
  const Dag d = random_dag(30, 0.1, 4);
  for (Proposal p : kProposals) {
    const ProposalInputs in(d, p);
    ProposalDraws a(in, 17), b(in, 17);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(a.draw(), b.draw());
      ASSERT_TRUE(std::ranges::equal(a.order(), b.order()));
    }
  }
}

AdaptiveConfig settings(std::size_t min_samples, std::size_t max_samples, std::size_t batch,
                        std::uint64_t seed, double rel_tol = 0.0) {
  return AdaptiveConfig{seed, min_samples, max_samples, batch, rel_tol, 0.0};
}

// Sampled values lie within a few standard errors of the exact ones, for every proposal.
TEST(ImportanceEstimator, ValuesWithinTheirErrorsOfBruteForce) {
  for (const Dag& d : {diamond_and_parts(), random_dag(8, 0.3, 21)}) {
    const std::vector<double> exact = brute_force_asv(d, interacting);
    for (Proposal p : kProposals) {
      auto r =
          approximate_asv_importance(d, single_fn(interacting), settings(4000, 4000, 500, 2), p);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->stderr_);
      EXPECT_EQ(r->n_samples, 4000u);
      for (std::size_t v = 0; v < d.size(); ++v) {
        const double se = (*r->stderr_)[v];
        EXPECT_LE(std::fabs(r->values[v] - exact[v]), 4.5 * se + 1e-12)
            << proposal_name(p) << " node " << v;
      }
    }
  }
}

// 95% intervals cover the exact value 90-99% of the time over many seeds.
TEST(ImportanceEstimator, IntervalCoverageOverSeeds) {
  const Dag d = diamond_and_parts();
  const std::vector<double> exact = brute_force_asv(d, interacting);
  const double z = normal_quantile(0.975);
  for (Proposal p : kHookProposals) {
    std::size_t covered = 0, total = 0;
    for (std::uint64_t seed = 0; seed < 150; ++seed) {
      auto r = approximate_asv_importance(d, single_fn(interacting),
                                          settings(400, 400, 400, 1000 + seed), p);
      ASSERT_TRUE(r);
      for (std::size_t v = 0; v < d.size(); ++v) {
        const double se = (*r->stderr_)[v];
        if (se == 0.0) continue;  // nodes whose contribution never varies
        covered += std::fabs(r->values[v] - exact[v]) <= z * se;
        ++total;
      }
    }
    const double rate = static_cast<double>(covered) / static_cast<double>(total);
    EXPECT_GE(rate, 0.90) << proposal_name(p);
    EXPECT_LE(rate, 0.99) << proposal_name(p);
  }
}

TEST(ImportanceEstimator, BatchedAgreesWithSingleBitForBit) {
  const Dag d = random_dag(12, 0.25, 5);
  for (Proposal p : kProposals) {
    auto a = approximate_asv_importance(d, single_fn(interacting), settings(600, 900, 300, 8), p);
    auto b =
        approximate_asv_importance_batched(d, batch_fn(interacting), settings(600, 900, 300, 8), p);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->values, b->values);
    EXPECT_EQ(*a->stderr_, *b->stderr_);
  }
}

// Past 64 nodes the coalitions are word arrays; an additive game has the same contribution in
// every ordering, so the values are exact and the errors 0 whatever the weights.
TEST(ImportanceEstimator, WordArraysPastSixtyFourNodes) {
  const Dag d = random_dag(150, 0.02, 6);
  for (Proposal p : kProposals) {
    auto r = approximate_asv_importance(d, additive_fn(), settings(200, 200, 100, 3), p);
    ASSERT_TRUE(r) << r.error().message();
    for (std::size_t v = 0; v < d.size(); ++v) {
      EXPECT_NEAR(r->values[v], 1.0 + 0.25 * static_cast<double>(v), 1e-9);
      EXPECT_NEAR((*r->stderr_)[v], 0.0, 1e-6);
    }
    EXPECT_GT(*r->ess, 0.0);
  }
}

TEST(ImportanceEstimator, RefusesBrokenSettingsBeforeAnyCall) {
  const Dag d = chain_dag(4);
  int calls = 0;
  const ValueFunction counting = [&](std::span<const NodeId>) -> Result<double> {
    ++calls;
    return 0.0;
  };
  const struct {
    AdaptiveConfig config;
    const char* text;
  } cases[] = {
      {settings(10, 100, 0, 1), "batch_size must be > 0"},
      {settings(200, 100, 10, 1), "min_samples must be ≤ max_samples"},
      {settings(0, 0, 10, 1), "max_samples must be > 0"},
  };
  for (const auto& c : cases) {
    auto r = approximate_asv_importance(d, counting, c.config, Proposal::kComponents);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(calls, 0);
}

// ---- The entry point that picks by cost ------------------------------------------------------

AccurateConfig accurate(std::optional<double> rel_error, std::optional<std::uint64_t> max_calls,
                        std::uint64_t seed = 1) {
  AccurateConfig c;
  c.rel_error = rel_error;
  c.max_calls = max_calls;
  c.seed = seed;
  return c;
}

TEST(Accurate, FewIdealsGoExactWithZeroErrors) {
  const Dag d = diamond_and_parts();
  const AsvExplainer ex(d);
  auto r = ex.accurate(single_fn(interacting), accurate(0.01, std::nullopt));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->result.is_exact);
  EXPECT_EQ(*r->result.stderr_, std::vector<double>(d.size(), 0.0));
  EXPECT_EQ(r->value_calls, *r->result.n_order_ideals);  // one call per ideal
  const std::vector<double> exact = brute_force_asv(d, interacting);
  for (std::size_t v = 0; v < d.size(); ++v) EXPECT_NEAR(r->result.values[v], exact[v], 1e-12);
  EXPECT_NE(r->reason.find("order ideals"), std::string::npos) << r->reason;
}

// A budget below the ideals rules exact out: the run samples and never passes the budget.
TEST(Accurate, BudgetIsNeverExceeded) {
  const Dag d = random_dag(40, 0.08, 9);
  const AsvExplainer ex(d);
  for (std::uint64_t budget : {500u, 5000u}) {
    auto r = ex.accurate(single_fn(interacting), accurate(std::nullopt, budget));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->result.is_exact);
    EXPECT_LE(r->value_calls, budget);
    EXPECT_GT(r->value_calls, 0u);
  }
}

// Unrelated nodes with pairwise interactions: node i's value is its own weight plus half of
// each interaction it takes part in, since either of two unrelated nodes comes first half the
// time.
double pairwise(CoalitionMask m) {
  double x = 0.0;
  for (std::size_t v : set_bits(m)) {
    x += 1.0 + 0.1 * static_cast<double>(v);
    if (v + 1 < 64 && (m & node_bit(v + 1)) != 0) x += 2.0 * (static_cast<double>(v % 3) - 1.0);
  }
  return x;
}
double pairwise_asv(std::size_t v, std::size_t n) {
  double x = 1.0 + 0.1 * static_cast<double>(v);
  if (v + 1 < n) x += static_cast<double>(v % 3) - 1.0;
  if (v > 0) x += static_cast<double>((v - 1) % 3) - 1.0;
  return x;
}

// With a target the sampled answer is within it of the exact values, on a graph with far more
// ideals (2^30) than sampling needs calls.
TEST(Accurate, SampledRunMeetsItsTarget) {
  const std::size_t n = 30;
  const AsvExplainer ex(dag_from_ids(n, {}));
  auto r = ex.accurate(single_fn(pairwise), accurate(0.02, std::nullopt, 4));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->result.is_exact);
  EXPECT_TRUE(r->target_met);
  EXPECT_LE(r->relative_half_width, 0.02);
  ASSERT_TRUE(r->predicted_calls);
  for (std::size_t v = 0; v < n; ++v) {
    EXPECT_LE(std::fabs(r->result.values[v] - pairwise_asv(v, n)),
              4.5 * (*r->result.stderr_)[v] + 1e-9)
        << v;
  }
}

// Between a pilot's calls and the calls the target needs: exact after the pilot, and the
// pilot's values are not asked for twice, so the calls are exactly the ideals.
TEST(Accurate, ExactAfterThePilotAsksEachIdealOnce) {
  const Dag d = dag_from_ids(14, {});  // 2^14 ideals, more than a pilot's 2602 calls
  const AsvExplainer ex(d);
  auto r = ex.accurate(single_fn(interacting), accurate(0.005, std::nullopt, 3));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->result.is_exact) << r->reason;
  ASSERT_TRUE(r->predicted_calls);
  EXPECT_GT(*r->predicted_calls, 16384.0);
  EXPECT_EQ(r->value_calls, 16384u);
  auto exact = ex.exact_dag(single_fn(interacting));
  ASSERT_TRUE(exact);
  for (std::size_t v = 0; v < d.size(); ++v) {
    EXPECT_NEAR(r->result.values[v], exact->values[v], 1e-12 * std::fabs(exact->values[v]));
  }
}

// Where every proposal is far from uniform and the ideals can be enumerated, the orderings are
// uniform: weights all 1, values within their errors of the exact ones, the budget kept.
TEST(Accurate, UniformOrderingsWhereTheProposalsAreFarFromUniform) {
  const Dag d = random_dag(16, 0.25, 12);
  for (Proposal p : kProposals) {
    ASSERT_LT(proposal_ess_ratio(ProposalInputs(d, p), 1, 1000), 0.9) << proposal_name(p);
  }
  auto ideals = count_order_ideals(d, 1 << 20);
  ASSERT_TRUE(ideals);
  const AsvExplainer ex(d);
  const std::uint64_t budget = *ideals / 2;
  auto r = ex.accurate(single_fn(interacting), accurate(std::nullopt, budget, 5));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result.selected_method, "uniform") << r->reason;
  EXPECT_EQ(r->result.n_order_ideals, *ideals);
  EXPECT_LE(r->value_calls, budget);
  EXPECT_EQ(*r->result.ess, static_cast<double>(r->result.n_samples));
  auto exact = ex.exact_dag(single_fn(interacting));
  ASSERT_TRUE(exact);
  for (std::size_t v = 0; v < d.size(); ++v) {
    EXPECT_LE(std::fabs(r->result.values[v] - exact->values[v]),
              4.5 * (*r->result.stderr_)[v] + 1e-12)
        << v;
  }
}

// 95% intervals of the entry point's samplers cover the exact values 90-99% of the time: the
// uniform orderings over the ideals (a budget below the ideals) and importance sampling (a
// graph whose ideals are too many for both other ways).
TEST(Accurate, IntervalCoverageOverSeeds) {
  const Dag uniform_graph = random_dag(16, 0.25, 12);
  const Dag importance_graph = random_dag(20, 0.05, 3);  // 21840 ideals
  const struct {
    const Dag& dag;
    const char* method;
    AccurateConfig (*config)(std::uint64_t seed);
  } cases[] = {
      {uniform_graph, "uniform",
       [](std::uint64_t seed) { return accurate(std::nullopt, 400, seed); }},
      {importance_graph, "importance",
       [](std::uint64_t seed) { return accurate(std::nullopt, 2000, seed); }},
  };
  for (const auto& c : cases) {
    const AsvExplainer ex(c.dag);
    auto exact = ex.exact_dag(single_fn(interacting));
    ASSERT_TRUE(exact);
    std::size_t covered = 0, total = 0;
    for (std::uint64_t seed = 0; seed < 120; ++seed) {
      auto r = ex.accurate(single_fn(interacting), c.config(100 + seed));
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->result.selected_method, c.method) << r->reason;
      for (std::size_t v = 0; v < c.dag.size(); ++v) {
        const double se = (*r->result.stderr_)[v];
        if (se == 0.0) continue;
        covered += std::fabs(r->result.values[v] - exact->values[v]) <= 1.96 * se;
        ++total;
      }
    }
    const double rate = static_cast<double>(covered) / static_cast<double>(total);
    EXPECT_GE(rate, 0.90) << c.method;
    EXPECT_LE(rate, 0.99) << c.method;
  }
}

TEST(Accurate, RefusesSettingsWithNothingToAimAt) {
  const AsvExplainer ex(chain_dag(3));
  const struct {
    AccurateConfig config;
    const char* text;
  } cases[] = {
      {accurate(std::nullopt, std::nullopt), "explain_accurate needs rel_error, max_calls or both"},
      {accurate(0.0, std::nullopt), "rel_error must be a finite number > 0"},
      {accurate(-1.0, 10), "rel_error must be a finite number > 0"},
      {accurate(std::numeric_limits<double>::infinity(), 10),
       "rel_error must be a finite number > 0"},
      {accurate(0.01, 0), "max_calls must be > 0"},
  };
  for (const auto& c : cases) {
    auto r = ex.accurate(single_fn(interacting), c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace velmora
