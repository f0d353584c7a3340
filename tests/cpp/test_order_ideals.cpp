/*
 * Tests for counting order ideals (node sets closed under predecessors) and the linear orders
 * built from them. WideCount holds counts that stay exact below 2^64 and beyond that keep a log2
 * and a ratio that survive past the long double range. count_order_ideals stops once its budget is
 * passed, and OrderIdeals.enumerate lists ideals by size, reporting each edge from one ideal to
 * the ideal with one more node. count_up_sets runs over an enumerated OrderIdeals and gives the
 * number of linear orders, with a rounding bound that is zero only while counts are exact.
 */
#include "order_ideals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support.hpp"

namespace velmora {
namespace {

using support::brute_force_orders;
using support::chain_dag;
using support::dag_from_ids;
using support::interleaved_chains;
using support::padded_with_lone_nodes;
using support::prefix_sets;
using support::random_dag;

// Doubling 1 sixty-three times gives 2^63. Adding 2^63 - 1 then reaches 2^64 - 1, the largest
// value that fits, and one more step gives 2^64, which is reported only as log2 64.
TEST(WideCount, ExactBelowTwoToTheSixtyFourThenScaledWithoutOverflow) {
  WideCount c(1);
  for (int i = 0; i < 63; ++i) c += c;
  EXPECT_TRUE(c.fits_u64());
  EXPECT_EQ(c.to_u64(), std::uint64_t{1} << 63);
  c += WideCount(0x7FFFFFFFFFFFFFFFULL);
  EXPECT_TRUE(c.fits_u64());
  EXPECT_EQ(c.to_u64(), ~std::uint64_t{0});
  c += WideCount(1);
  EXPECT_FALSE(c.fits_u64());
  EXPECT_EQ(c.log2(), 64.0);
  // Far past the long double range (2^16384): 2^40000, then its square.
  WideCount big(1);
  // 2^40000 overflows to HUGE_VAL as a double while its log2, and that of its square, stay exact.
  for (int i = 0; i < 40000; ++i) big += big;
  EXPECT_EQ(big.log2(), 40000.0);
  EXPECT_EQ((big * big).log2(), 80000.0);
  EXPECT_EQ(big.to_double(), HUGE_VAL);
  // Terms of neighbouring and distant scales.
  WideCount half_step(1);
  for (int i = 0; i < 7999; ++i) half_step += half_step;
  WideCount sum = big;
  sum += WideCount(1);  // below 2^-kStep of it: no change
  EXPECT_EQ(sum.log2(), 40000.0);
  WideCount mixed = half_step;  // 2^7999 + 2^8000 = 3 · 2^7999, across a scale boundary
  WideCount twice = half_step;
  twice += half_step;
  mixed += twice;
  EXPECT_NEAR(mixed.log2(), 7999.0 + std::log2(3.0), 1e-12);
  // 2^7999 / (3 · 2^7999) = 1/3, while 1 against 2^40000 gives 0.
  EXPECT_NEAR(static_cast<double>(ratio(half_step, mixed)), 1.0 / 3.0, 1e-18);
  EXPECT_EQ(static_cast<double>(ratio(WideCount(1), big)), 0.0);
}

struct IdealCountCase {
  const char* name;
  Dag dag;
  std::uint64_t ideals;
};

// A chain of n has n + 1 ideals, its prefixes. Twelve lone nodes give 2^12. Three chains of 40
// give 41 choices each, so 41^3. A lone node added to a chain doubles the count, and for 65 nodes
// that lone node sits in the second word.
TEST(CountOrderIdeals, KnownCountsOnEveryWordWidth) {
  const IdealCountCase cases[] = {
      {"chain of 5", chain_dag(5), 6},
      {"chain of 70 (two words)", chain_dag(70), 71},
      {"chain of 200 (four words)", chain_dag(200), 201},
      {"12 lone nodes", dag_from_ids(12, {}), 4096},
      {"3 interleaved chains of 40 (two words)", interleaved_chains(3, 40), 41 * 41 * 41},
      {"chain of 63 and one lone node at id 63", padded_with_lone_nodes(chain_dag(63), 64), 64 * 2},
      {"chain of 64 and one lone node at id 64", padded_with_lone_nodes(chain_dag(64), 65), 65 * 2},
  };
  for (const IdealCountCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = count_order_ideals(c.dag, 1'000'000);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.ideals);
  }
}

// Each prefix of a linear order is an ideal, so the distinct prefixes over all orders must match
// the count.
TEST(CountOrderIdeals, AgreesWithThePrefixesOfAllOrders) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    const Dag d = random_dag(3 + seed % 8, 0.3, seed);
    SCOPED_TRACE(seed);
    auto r = count_order_ideals(d, 1'000'000);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, prefix_sets(brute_force_orders(d)).size());
  }
}

// The budget is inclusive: 4900 ideals pass at 4900 and fail at 4899, and the error names the
// count reached.
TEST(CountOrderIdeals, BudgetIsTheLargestCountAccepted) {
  const Dag d = interleaved_chains(2, 69);  // 70 · 70 = 4900 ideals over two words
  auto at = count_order_ideals(d, 4900);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 4900u);
  auto below = count_order_ideals(d, 4899);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_EQ(below.error().detail(),
            "count_order_ideals: more than 4899 order ideals (stopped at 4900); raise "
            "max_ideals or use a sampling method");
  // Even the empty set is one ideal.
  auto none = count_order_ideals(d, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail(),
            "count_order_ideals: more than 0 order ideals (stopped at 1); raise max_ideals or use "
            "a sampling method");
  // A single node has two ideals, {} and {0}, which fits a budget of 2 exactly.
  auto one = count_order_ideals(chain_dag(1), 2);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 2u);
}

TEST(OrderIdeals, LevelsHoldIdealsOfTheirSize) {
  const Dag d = random_dag(9, 0.25, 7);
  OrderIdeals ideals(d);
  std::size_t edges = 0;
  // The callback gets (s, u, t), where ideal t is ideal s plus node u and comes later in the
  // listing.
  ASSERT_TRUE(ideals.enumerate(1000, "test", [&](std::size_t s, std::size_t u, std::size_t t) {
    ++edges;
    EXPECT_LT(s, t);
    EXPECT_EQ(ideals.ideal(t)[0], ideals.ideal(s)[0] | node_bit(u));
  }));
  // Each size from 0 to n must have at least one ideal, the levels are contiguous, and the last
  // ideal holds every node.
  for (std::size_t k = 0; k <= d.size(); ++k) {
    ASSERT_LT(ideals.level_begin(k), ideals.level_begin(k + 1));
    for (std::size_t i = ideals.level_begin(k); i < ideals.level_begin(k + 1); ++i) {
      EXPECT_EQ(static_cast<std::size_t>(std::popcount(ideals.ideal(i)[0])), k);
    }
  }
  EXPECT_EQ(ideals.level_begin(d.size() + 1), ideals.size());
  EXPECT_EQ(ideals.ideal(ideals.size() - 1)[0], low_bits(d.size()));
  EXPECT_GT(edges, ideals.size() - 1);  // at least one edge into every ideal but the empty one
}

TEST(CountUpSets, OrderCountsOfAllOrdersAndWideGraphs) {
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    const Dag d = random_dag(4 + seed % 7, 0.3, seed);
    SCOPED_TRACE(seed);
    OrderIdeals ideals(d);
    ASSERT_TRUE(ideals.enumerate(100000, "test", [](auto, auto, auto) {}));
    // counts[0] belongs to the empty ideal and gives the number of linear orders. The last entry,
    // the full ideal, is 1. A zero bound means no rounding.
    const UpSetCounts up = count_up_sets(ideals);
    ASSERT_TRUE(up.counts[0].fits_u64());
    EXPECT_EQ(up.counts[0].to_u64(), brute_force_orders(d).size());
    EXPECT_EQ(up.counts.back().to_u64(), 1u);
    EXPECT_EQ(up.bound.log1p(), 0.0);
  }
  // 16 lone nodes: 16! orders, exact; 4 chains of 12: 48! / (12!)^4 > 2^64 orders, rounded
  // within the bound; 3 chains of 60 over 3 words: 180! / (60!)^3 orders, about 2^281.
  struct Wide {
    Dag dag;
    double log2_orders;
    bool exact;
  };
  // log2 k! computed as lgamma(k + 1) / ln 2.
  const auto log2_factorial = [](double k) { return std::lgamma(k + 1.0) / std::log(2.0); };
  const Wide wide[] = {
      {dag_from_ids(16, {}), log2_factorial(16), true},
      {interleaved_chains(4, 12), log2_factorial(48) - 4 * log2_factorial(12), false},
      {interleaved_chains(3, 60), log2_factorial(180) - 3 * log2_factorial(60), false},
  };
  for (const Wide& c : wide) {
    OrderIdeals ideals(c.dag);
    ASSERT_TRUE(ideals.enumerate(10'000'000, "test", [](auto, auto, auto) {}));
    const UpSetCounts up = count_up_sets(ideals);
    EXPECT_NEAR(up.counts[0].log2(), c.log2_orders, 1e-9 * c.log2_orders);
    // Exactness and a zero bound go together: 16! fits in 64 bits, and the two chain cases do not.
    EXPECT_EQ(up.counts[0].fits_u64(), c.exact);
    EXPECT_EQ(up.bound.log1p() == 0.0, c.exact);
    EXPECT_LT(up.bound.log1p(), 1e-15);
  }
  OrderIdeals exact16(dag_from_ids(16, {}));
  ASSERT_TRUE(exact16.enumerate(100'000, "test", [](auto, auto, auto) {}));
  EXPECT_EQ(count_up_sets(exact16).counts[0].to_u64(), 20922789888000ULL);
}

// The per-ideal charge is 8 bytes per word plus 64: 72 bytes for one word, 80 for 65 nodes, 128
// for 500 nodes in 8 words. The budget divides 2 GiB by it.
TEST(DefaultMaxIdeals, TwoGibibytesAtTheChargePerIdeal) {
  EXPECT_EQ(ideal_bytes(64), 72u);
  EXPECT_EQ(default_max_ideals(10), 2147483648ULL / 72);
  EXPECT_EQ(default_max_ideals(65), 2147483648ULL / 80);
  EXPECT_EQ(default_max_ideals(500), 2147483648ULL / (8 * 8 + 64));
}

}  // namespace
}  // namespace velmora
