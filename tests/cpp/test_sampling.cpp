/*
 * Tests the random streams, the two ordering samplers and the fixed-budget estimators built on
 * them. A ChaCha block function feeds ChaCha12Rng, which make_rng seeds through pcg32_expand_key
 * and chunk_seed splits into per-chunk streams. The sequential sampler returns the log-probability
 * of the ordering it drew, and the uniform sampler draws each ordering equally often using cached
 * counts. walk_ordering turns an ordering into per-node marginal contributions, which
 * CompensatedSum and ImportanceSums weight and total. The approximate_asv estimators are checked
 * against brute-force values of `game`, for reproducibility by seed and chunk plan, for batching,
 * and for stopping on bad settings or failing value functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "approx.hpp"
#include "asv.hpp"
#include "rng.hpp"
#include "sampler.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// ---- Fixtures ---------------------------------------------------------------------------

using support::chain_dag;
using support::dag_from_ids;
using support::GraphCase;
using support::parent_masks_of;

// Non-additive game: node weights, a pair bonus and a term that depends on coalition size,
// so that contributions depend on what came before.
double game(std::span<const NodeId> s) {
  // Node v adds 1 + 0.5·v, nodes 0 and 1 together add 3, and the size term adds 0.25·k². For
  // example, {0, 1} gives 2.5 + 3 + 1 = 6.5.
  double x = 0.0;
  bool has0 = false, has1 = false;
  for (NodeId v : s) {
    x += 1.0 + 0.5 * static_cast<double>(v.index());
    has0 |= v.index() == 0;
    has1 |= v.index() == 1;
  }
  const double size = static_cast<double>(s.size());
  return x + (has0 && has1 ? 3.0 : 0.0) + 0.25 * size * size;
}

// Wraps a plain function pointer as a ValueFunction. The pointer is captured by value, and the
// wrapper never returns an error.
ValueFunction as_fn(double (*g)(std::span<const NodeId>)) {
  return [g](std::span<const NodeId> s) -> Result<double> { return g(s); };
}

// Returns one value per coalition, in the order given, so the count always matches the request.
// Tests that return a wrong count use their own lambdas instead.
BatchValueFunction as_batch(double (*g)(std::span<const NodeId>)) {
  return [g](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    std::vector<double> out;
    for (CoalitionView c : cs) out.push_back(g(c));
    return out;
  };
}

// Exact ASV of `game`, by enumerating every topological ordering.
std::vector<double> brute_force_game_asv(const Dag& dag) {
  // mask_to_coalition turns each mask into a node list, so the same `game` serves both the
  // mask-based brute force and the span-based estimators.
  return support::brute_force_asv(dag, [](CoalitionMask m) { return game(mask_to_coalition(m)); });
}

// ---- Random streams ---------------------------------------------------------------------

std::vector<std::uint8_t> block_bytes(const ChaChaKey& key, std::uint64_t counter,
                                      std::uint64_t nonce, int rounds) {
  // Serialises the 16 output words little-endian, low byte first. For example, the word 0x11223344
  // becomes bytes 44 33 22 11.
  std::uint32_t out[16];
  chacha_block(key, counter, nonce, rounds, out);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : out) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

// Reads two hex characters at a time in base 16. It stops when fewer than two characters remain,
// so an odd trailing character is dropped.
std::vector<std::uint8_t> hex(const char* s) {
  std::vector<std::uint8_t> out;
  for (; s[0] && s[1]; s += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return out;
}

TEST(ChaCha, BlockFunctionMatchesPublishedVectors) {
  // All-zero key and nonce, block 0, for 8, 12 and 20 rounds (the reduced-round test
  // vectors), and the 20-round vector with key 00..1f, counter 1 and nonce
  // 00000009 0000004a 00000000, laid out as a 64-bit counter and a 64-bit nonce.
  const ChaChaKey zero{};
  EXPECT_EQ(block_bytes(zero, 0, 0, 8),
            hex("3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
                "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"));
  EXPECT_EQ(block_bytes(zero, 0, 0, 12),
            hex("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
                "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"));
  EXPECT_EQ(block_bytes(zero, 0, 0, 20),
            hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
  // Each key word packs the bytes 4i..4i+3 with the lowest byte first. For example, word 0 is
  // 0x03020100 and word 1 is 0x07060504.
  ChaChaKey key;
  for (std::uint32_t i = 0; i < 8; ++i) {
    key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  }
  std::uint32_t out[16];
  chacha_block(key, 0x0900000000000001ULL, 0x4a000000ULL, 20, out);
  const std::uint32_t expected[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                      0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // This vector is compared word by word, so it does not depend on the byte layout that
  // block_bytes produces.
  EXPECT_TRUE(std::equal(out, out + 16, expected));
}

TEST(ChaCha, GeneratorReadsFourBlocksInOrderAndSplitsWideDrawsAcrossRefills) {
  const ChaChaKey key = pcg32_expand_key(42);
  // Eight consecutive 12-round blocks with nonce 0 give 128 reference words for the generator to
  // reproduce.
  std::vector<std::uint32_t> stream(16 * 8);
  for (std::uint64_t b = 0; b < 8; ++b) chacha_block(key, b, 0, 12, stream.data() + 16 * b);

  ChaCha12Rng rng(key);
  // The first four-block buffer holds 64 words. After 63 single-word reads, exactly one word is
  // left before a refill.
  for (std::size_t i = 0; i < 63; ++i) ASSERT_EQ(rng.next_u32(), stream[i]) << i;
  // Word 63 is the low half; the refill supplies the high half from block 4.
  EXPECT_EQ(rng.next_u64(), std::uint64_t{stream[63]} | (std::uint64_t{stream[64]} << 32));
  // The generator refills four blocks at a time. After the second refill it has used blocks 0 to
  // 7, so its counter reads 8.
  EXPECT_EQ(rng.block_counter(), 8u);
  // Word 64 became the high half of the wide draw, so the next single read continues at word 65.
  EXPECT_EQ(rng.next_u32(), stream[65]);
}

TEST(ChaCha, SeedExpansionAndSeededStreams) {
  // PCG32 (XSH RR) outputs, advancing before each output.
  EXPECT_EQ(pcg32_expand_key(0), (ChaChaKey{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06,
                                            0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
  EXPECT_EQ(pcg32_expand_key(~std::uint64_t{0}),
            (ChaChaKey{0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03,
                       0xb0c77a63, 0x3e612043}));
  // The extreme seeds 0 and all-ones are included, so seeding must reproduce the same stream
  // across the whole seed range.
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    ChaCha12Rng a = make_rng(seed), b = make_rng(seed);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
  }
  // Without a seed, make_rng picks one of its own. Two unseeded generators are therefore expected
  // to start differently.
  ChaCha12Rng u1 = make_rng(std::nullopt), u2 = make_rng(std::nullopt);
  EXPECT_NE(u1.next_u64(), u2.next_u64());
  // Chunk 0 does not reuse the user's seed.
  EXPECT_NE(chunk_seed(7, 0), 7u);
  // Runs with neighbouring seeds share no chunk stream.
  for (std::uint64_t seed :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, ~std::uint64_t{0} - 1}) {
    // For each seed, chunks 1 to 63 are compared with chunks 0 to 63 of the next seed, which makes
    // 63 × 64 pairs.
    for (std::uint64_t k = 1; k < 64; ++k) {
      for (std::uint64_t j = 0; j < 64; ++j) {
        ASSERT_NE(chunk_seed(seed, k), chunk_seed(seed + 1, j)) << seed << " " << k << " " << j;
      }
    }
  }
}

TEST(ChaCha, BoundedDrawsAreUniformAndInRange) {
  ChaCha12Rng rng = make_rng(1);
  for (std::size_t r : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{10}}) {
    std::vector<std::size_t> hits(r, 0);
    const std::size_t draws = 20000 * r;
    for (std::size_t i = 0; i < draws; ++i) ++hits[rng.uniform_index(r)];
    double chi2 = 0.0;
    // Each bucket expects 20000 hits. With r = 1 the statistic is trivially 0, which still checks
    // that every draw lands in range.
    for (std::size_t h : hits) chi2 += std::pow(static_cast<double>(h) - 20000.0, 2) / 20000.0;
    EXPECT_LT(chi2, 30.0) << "r = " << r;  // 9 degrees of freedom at most
  }
  // Ranges past 32 bits take the wide path and stay in range, covering both halves.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 12345;
  bool upper = false, lower = false;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t x = rng.uniform_u64(big);
    ASSERT_LT(x, big);
    (x >= big / 2 ? upper : lower) = true;
    // The same wide range goes through uniform_index as a size_t.
    ASSERT_LT(rng.uniform_index(big), big);
  }
  EXPECT_TRUE(upper && lower);
  // r = 1 still consumes a word.
  ChaCha12Rng a = make_rng(5), b = make_rng(5);
  // The only answer for r = 1 is 0, but a word is still consumed. This keeps streams aligned
  // whatever ranges are drawn.
  EXPECT_EQ(a.uniform_index(1), 0u);
  b.next_u32();
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

// ---- Sequential sampler -------------------------------------------------------------------

TEST(Sampler, EdgelessGraphIsUniformWithLogProbMinusLogFactorial) {
  const Dag dag = dag_from_ids(3, {});
  const auto indeg = initial_indegree(dag);
  SamplerScratch scratch(3);
  ChaCha12Rng rng = make_rng(3);
  std::map<std::vector<NodeId>, int> seen;
  for (int i = 0; i < 6000; ++i) {
    // An edgeless 3-node graph has 3! = 6 orderings, and every ready list is the full remaining
    // set, so each draw's log-probability is −log 6.
    EXPECT_NEAR(sample_one_into(dag, rng, scratch, indeg, 3), -std::log(6.0), 1e-12);
    ++seen[scratch.order];
  }
  ASSERT_EQ(seen.size(), 6u);
  // Each ordering expects 1000 hits. The standard deviation is √(6000·(1/6)·(5/6)) ≈ 28.9, so 150
  // is about 5 standard deviations.
  for (auto& [order, k] : seen) EXPECT_NEAR(k, 1000, 150);
}

// The probability is a product of ready-list sizes taken with one logarithm per draw: wide
// graphs (400! is about 2^2886, far past the double range) must not overflow it, and both
// forms of the children lists must draw the same ordering with the same probability.
TEST(Sampler, LogProbOfWideGraphsStaysFiniteAndExact) {
  // 171 is the first n whose factorial exceeds the double range (170! ≈ 7.3e306). The larger sizes
  // would overflow a product of ready-list sizes taken before the logarithm.
  for (std::size_t n : {1u, 20u, 171u, 400u, 1000u}) {
    const Dag dag = dag_from_ids(n, {});
    const auto indeg = initial_indegree(dag);
    const ChildLists children(dag);
    SamplerScratch scratch(n), again(n);
    ChaCha12Rng rng = make_rng(n), same = make_rng(n);
    const double lp = sample_one_into(dag, rng, scratch, indeg, n);
    // lgamma(n + 1) is log n!. The tolerance grows with n because the log-probability sums n
    // terms.
    EXPECT_NEAR(lp, -std::lgamma(static_cast<double>(n) + 1.0), 1e-12 * static_cast<double>(n))
        << n;
    // The ChildLists form is seeded identically and must give a bit-equal log-probability and the
    // same ordering.
    EXPECT_EQ(sample_one_into(children, same, again, indeg, n), lp) << n;
    EXPECT_EQ(again.order, scratch.order) << n;
  }
}

TEST(Sampler, ChainYieldsItsOrderWithProbabilityOneAndStillAdvances) {
  const Dag dag = chain_dag(3);
  const auto indeg = initial_indegree(dag);
  SamplerScratch scratch(3);
  ChaCha12Rng rng = make_rng(9), reference = make_rng(9);
  // Every ready list of a chain has one node, so the probability is 1 and its logarithm is exactly
  // 0.
  EXPECT_EQ(sample_one_into(dag, rng, scratch, indeg, 3), 0.0);
  EXPECT_EQ(scratch.order, (std::vector<NodeId>{NodeId(0), NodeId(1), NodeId(2)}));
  // The sampler still consumed one word per step. After three reference draws, both streams must
  // give the same next word.
  for (int i = 0; i < 3; ++i) reference.next_u32();
  EXPECT_EQ(rng.next_u32(), reference.next_u32());
}

TEST(Sampler, LogProbIsTheFrequencyOfEachOrdering) {
  // 0 -> 1 -> 2 next to a lone node 3: the sampler favours 3 early, by 1/2 at the first step.
  const Dag dag = dag_from_ids(4, {{0, 1}, {1, 2}});
  const auto indeg = initial_indegree(dag);
  SamplerScratch scratch(4);
  ChaCha12Rng rng = make_rng(11);
  std::map<std::vector<NodeId>, std::pair<int, double>> seen;
  // Starting from the ready set {0, 3}: node 3 first has probability 1/2. Then 0, 3, 1, 2 has 1/4,
  // and 0, 1, 3, 2 and 0, 1, 2, 3 have 1/8 each, where a uniform draw would give 1/4 to every
  // ordering.
  const int draws = 40000;
  for (int i = 0; i < draws; ++i) {
    const double lp = sample_one_into(dag, rng, scratch, indeg, 4);
    auto& [k, logp] = seen[scratch.order];
    ++k;
    logp = lp;
  }
  ASSERT_EQ(seen.size(), 4u);  // the four linear extensions
  double total = 0.0;
  for (auto& [order, kp] : seen) {
    const double p = std::exp(kp.second);
    total += p;
    // The allowed gap is 4 binomial standard errors of the observed frequency around the reported
    // probability.
    EXPECT_NEAR(kp.first / double(draws), p, 4 * std::sqrt(p * (1 - p) / draws));
  }
  // The four probabilities 1/2 + 1/4 + 1/8 + 1/8 sum to 1 exactly in doubles, so the tight
  // tolerance holds.
  EXPECT_NEAR(total, 1.0, 1e-12);
}

// ---- Uniform sampler ----------------------------------------------------------------------

TEST(UniformSampler, ChainSpendsNoRandomnessAndPairsFollowTheFirstDraw) {
  const Dag line = chain_dag(5);
  const auto line_masks = parent_masks_of(line);
  CountMemo memo;
  std::vector<NodeId> out;
  ChaCha12Rng rng = make_rng(2), untouched = make_rng(2);
  // A chain has one linear extension, so the ordering is forced and no random word should be
  // consumed.
  ASSERT_TRUE(sample_uniform_sparse_into(rng, line_masks, 5, memo, out));
  EXPECT_EQ(out, (std::vector<NodeId>{NodeId(0), NodeId(1), NodeId(2), NodeId(3), NodeId(4)}));
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());

  // Two unconnected nodes: t = 0 gives 0, 1 and t = 1 gives 1, 0.
  const Dag pair = dag_from_ids(2, {});
  const auto pair_masks = parent_masks_of(pair);
  CountMemo pair_memo;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    ChaCha12Rng a = make_rng(seed), probe = make_rng(seed);
    // probe mirrors the one draw over the 2 orderings of the pair. Its value t decides which node
    // comes first.
    const std::uint64_t t = probe.uniform_u64(2);
    ASSERT_TRUE(sample_uniform_sparse_into(a, pair_masks, 2, pair_memo, out));
    EXPECT_EQ(out[0], NodeId(static_cast<std::uint32_t>(t)));
    EXPECT_EQ(a.next_u64(), probe.next_u64()) << "one draw for the whole ordering";
  }
}

TEST(UniformSampler, EveryOrderingIsEquallyLikely) {
  // The graph on which the sequential sampler is far from uniform.
  const Dag dag = dag_from_ids(4, {{0, 1}, {1, 2}});
  const auto masks = parent_masks_of(dag);
  CountMemo memo;
  std::vector<NodeId> out;
  ChaCha12Rng rng = make_rng(17);
  std::map<std::vector<NodeId>, int> seen;
  for (int i = 0; i < 8000; ++i) {
    ASSERT_TRUE(sample_uniform_sparse_into(rng, masks, 4, memo, out));
    ++seen[out];
  }
  ASSERT_EQ(seen.size(), 4u);
  // Each ordering expects 2000 hits. The standard deviation is √(8000·0.25·0.75) ≈ 38.7, so 180 is
  // about 4.6 standard deviations.
  for (auto& [order, k] : seen) EXPECT_NEAR(k, 2000, 180);
}

TEST(UniformSampler, CountOverflowIsPassedOn) {
  // Three chains of 21 nodes: 63!/(21!)^3 orderings do not fit 64 bits, while the counts
  // pass through only 22^3 order ideals on the way.
  const auto masks = parent_masks_of(support::interleaved_chains(3, 21));
  CountMemo memo;
  std::vector<NodeId> out;
  ChaCha12Rng rng = make_rng(1);
  // 63 nodes still fit one mask. The failure must come from counting orderings, not from the
  // graph's size.
  auto st = sample_uniform_sparse_into(rng, masks, 63, memo, out);
  ASSERT_FALSE(st);
  // The overflow is passed on with its own error kind rather than being wrapped or clamped.
  EXPECT_EQ(st.error().kind(), ErrorKind::LinearExtensionOverflow);
}

// ---- The walk -----------------------------------------------------------------------------

TEST(Walk, MaskAndWordArrayCoalitionsSeeTheSameWalk) {
  // The ordering visits ids past 64 only in the word-array form, so walk ids below 64 with
  // both and an id past 64 with the word array alone.
  const std::vector<NodeId> order{NodeId(3), NodeId(0), NodeId(63), NodeId(5)};
  std::vector<std::vector<NodeId>> seen_mask, seen_words;
  std::vector<std::pair<NodeId, double>> deltas_mask, deltas_words;
  auto by_mask = [&](const MaskCoalition& c) -> Result<double> {
    seen_mask.push_back(mask_to_coalition(c.bits));
    return game(seen_mask.back());
  };
  auto by_words = [&](const LargeCoalition& c) -> Result<double> {
    seen_words.push_back(c.to_sorted_nodes());
    return game(seen_words.back());
  };
  MaskCoalition mask;
  // Two words give 128 bits, enough for id 63 here and id 70 in the second walk.
  LargeCoalition words(2);
  // The walk evaluates the empty coalition and then each growing prefix. For each node it reports
  // the value difference that the node adds.
  ASSERT_TRUE(walk_ordering(order, mask, by_mask,
                            [&](NodeId v, double d) { deltas_mask.emplace_back(v, d); }));
  ASSERT_TRUE(walk_ordering(order, words, by_words,
                            [&](NodeId v, double d) { deltas_words.emplace_back(v, d); }));
  EXPECT_EQ(seen_mask, seen_words);
  EXPECT_EQ(deltas_mask, deltas_words);
  // Four nodes mean five evaluations, starting with the empty coalition.
  ASSERT_EQ(seen_mask.size(), order.size() + 1);
  EXPECT_TRUE(seen_mask.front().empty());

  // A second walk starts again from the empty coalition; a failure ends the walk.
  const std::vector<NodeId> longer{NodeId(70), NodeId(1)};
  std::size_t calls = 0;
  auto fails_second = [&](const LargeCoalition& c) -> Result<double> {
    // The first call must see an empty coalition even though `words` was filled by the earlier
    // walk, which shows that the walk resets it.
    if (++calls == 2) return std::unexpected(VelmoraError::value_function_failed("x: y"));
    EXPECT_TRUE(c.to_sorted_nodes().empty());
    return 0.0;
  };
  // The second evaluation fails before node 70's difference can be formed, so the delta callback
  // must never run.
  auto st = walk_ordering(longer, words, fails_second, [](NodeId, double) { FAIL(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 2u);
}

TEST(CompensatedSum, NonFiniteTermsGiveWhatPlainAdditionGives) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> terms;
  };
  const std::vector<Case> cases{
      {"infinity, then finite terms", {1.0, inf, 0.1, 2.0, 0.3}},
      {"minus infinity, then finite terms", {0.1, -inf, 5.0, 1e-17, 3.0}},
      {"two infinities of one sign", {inf, 1.0, inf, 0.5}},
      {"opposite infinities", {inf, 1.0, -inf, 2.0}},
      {"a NaN among finite terms", {1.0, nan, 2.0}},
      {"finite terms that overflow", {1e308, 1e308, 1e308, -1.0, 0.5}},
      {"finite terms that overflow downward", {-1e308, -1e308, 3.0}},
  };
  for (const Case& c : cases) {
    CompensatedSum compensated;
    double plain = 0.0;
    for (double x : c.terms) {
      compensated.add(x);
      plain += x;
    }
    // Every case overflows or produces NaN under plain addition. The compensated sum must end in
    // the same non-finite result.
    ASSERT_FALSE(std::isfinite(plain)) << c.name;
    if (std::isnan(plain)) {
      EXPECT_TRUE(std::isnan(compensated.sum)) << c.name;
    } else {
      EXPECT_EQ(compensated.sum, plain) << c.name;
    }
    compensated.scale(0.5);  // rescaling by a shift keeps the infinity
    EXPECT_EQ(std::isnan(compensated.sum), std::isnan(plain)) << c.name;
  }
  // Finite sums keep their compensation: ten terms of 1e-16 each vanish next to 1.0 alone,
  // not together.
  CompensatedSum small;
  small.add(1.0);
  for (int i = 0; i < 10; ++i) small.add(1e-16);
  // Plain addition of each 1e-16 to 1.0 rounds it away. The compensation term gathers the ten lost
  // parts, so the sum equals the double 1.0 + 1e-15.
  EXPECT_EQ(small.sum, 1.0 + 1e-15);
}

// ---- Fixed-budget estimator ---------------------------------------------------------------

std::vector<GraphCase> estimator_graphs() {
  // Small graphs whose orderings can be enumerated by brute force for exact reference values.
  return {
      {"chain with a lone node", dag_from_ids(5, {{0, 1}, {1, 2}, {2, 3}})},
      {"diamond and tail", dag_from_ids(6, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}, {5, 4}})},
      {"two roots", dag_from_ids(6, {{0, 2}, {1, 2}, {1, 3}, {3, 4}, {2, 5}})},
  };
}

TEST(Approximate, EveryPlanAgreesWithTheExactValues) {
  for (const auto& [name, dag] : estimator_graphs()) {
    const auto exact = brute_force_game_asv(dag);
    const std::size_t n = dag.size();
    // Spread of the estimate measured over independent seeds, so the tolerance follows the
    // estimator's own standard error.
    struct Plan {
      std::optional<std::uint64_t> seed;
      bool parallel;
      std::optional<std::size_t> threads;
    };
    for (Plan plan :
         {Plan{1, false, {}}, Plan{1, true, 3}, Plan{{}, false, {}}, Plan{{}, true, {}}}) {
      std::vector<std::vector<double>> runs;
      for (std::uint64_t rep = 0; rep < 16; ++rep) {
        // Offsetting the seed by rep gives 16 independent seeded runs. Unseeded plans stay
        // unseeded.
        auto seed = plan.seed ? std::optional<std::uint64_t>(*plan.seed + rep) : std::nullopt;
        auto r = approximate_asv(dag, as_fn(game), seed, plan.threads, 2000, plan.parallel);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->values.size(), n);
        EXPECT_EQ(r->seed, seed);
        EXPECT_EQ(r->n_samples, 2000u);
        EXPECT_FALSE(r->is_exact);
        // The ESS of weighted draws is positive and at most the number of draws. Here it must also
        // exceed 100 of the 2000.
        EXPECT_TRUE(r->ess && *r->ess > 100 && *r->ess <= 2000.0 + 1e-6);
        runs.push_back(r->values);
      }
      for (std::size_t v = 0; v < n; ++v) {
        double mean = 0, var = 0;
        for (auto& r : runs) mean += r[v] / runs.size();
        for (auto& r : runs) var += (r[v] - mean) * (r[v] - mean) / (runs.size() - 1);
        // Adding 1e-9 keeps the tolerance nonzero for nodes whose estimate never varies across
        // runs.
        const double se = std::sqrt(var / runs.size()) + 1e-9;
        EXPECT_NEAR(mean, exact[v], 7 * se + 1e-9)
            << name << " node " << v << " seeded " << plan.seed.has_value() << " parallel "
            << plan.parallel;
      }
    }
  }
}

TEST(Approximate, ChainIsExactAndEqualWeightsGiveFullEss) {
  const Dag line = chain_dag(5);
  const auto exact = brute_force_game_asv(line);
  auto r = approximate_asv(line, as_fn(game), 4, {}, 300, false);
  ASSERT_TRUE(r);
  // A chain has a single ordering, drawn with probability 1, so every weight is equal and each
  // estimate is exact.
  for (std::size_t v = 0; v < 5; ++v) EXPECT_NEAR(r->values[v], exact[v], 1e-12);
  EXPECT_DOUBLE_EQ(*r->ess, 300.0);

  const Dag edgeless = dag_from_ids(5, {});
  for (bool parallel : {false, true}) {
    auto e = approximate_asv(edgeless, as_fn(game), 4, 2, 500, parallel);
    ASSERT_TRUE(e);
    // The sequential sampler is exactly uniform on an edgeless graph, so equal weights give an ESS
    // equal to the draw count.
    EXPECT_NEAR(*e->ess, 500.0, 1e-6);
    auto b = approximate_asv_batched(edgeless, as_batch(game), 4, 64, 500);
    ASSERT_TRUE(b);
    EXPECT_NEAR(*b->ess, 500.0, 1e-6);
  }
}

TEST(Approximate, SeededRunsAreReproducibleAndPlansDiffer) {
  const Dag dag = estimator_graphs()[1].dag;
  for (std::uint64_t seed : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    auto s1 = approximate_asv(dag, as_fn(game), seed, {}, 500, false);
    auto s2 = approximate_asv(dag, as_fn(game), seed, {}, 500, false);
    auto p1 = approximate_asv(dag, as_fn(game), seed, 4, 500, true);
    auto p2 = approximate_asv(dag, as_fn(game), seed, 4, 500, true);
    auto p3 = approximate_asv(dag, as_fn(game), seed, 3, 500, true);
    ASSERT_TRUE(s1 && s2 && p1 && p2 && p3);
    EXPECT_EQ(s1->values, s2->values);
    EXPECT_EQ(p1->values, p2->values);
    EXPECT_EQ(*p1->ess, *p2->ess);
    // Parallel runs draw from chunk streams, not the single seeded stream, so their values differ
    // from the sequential run with the same seed.
    EXPECT_NE(s1->values, p1->values);
    // Three chunks split the orderings differently from four, so the values differ too.
    EXPECT_NE(p1->values, p3->values);
  }
}

// The seeded chunk plan computed by hand: each listed chunk (index, orderings) draws from
// the stream of its chunk seed; chunk sums are combined in the listed order.
AsvResult by_hand(const Dag& dag, std::uint64_t seed, std::size_t n_samples,
                  std::initializer_list<std::pair<std::uint64_t, std::size_t>> chunks) {
  const std::size_t n = dag.size();
  const auto indeg = initial_indegree(dag);
  SampleTotals combined(n);
  for (auto [k, count] : chunks) {
    ChaCha12Rng rng = make_rng(chunk_seed(seed, k));
    SamplerScratch scratch(n);
    ImportanceSums<CompensatedSum> acc(n);
    for (std::size_t i = 0; i < count; ++i) {
      // The weight is the inverse proposal probability, exp(−log p).
      const double w = std::exp(-sample_one_into(dag, rng, scratch, indeg, n));
      std::vector<NodeId> prefix;
      double prev = game(prefix);
      for (NodeId v : scratch.order) {
        // Inserting at upper_bound keeps the prefix sorted by node id as it grows.
        prefix.insert(std::upper_bound(prefix.begin(), prefix.end(), v), v);
        const double now = game(prefix);
        acc.add_contribution(v, (now - prev) * w);
        prev = now;
      }
      acc.add_weight(w);
    }
    // Chunk totals are added in the listed order. Floating-point addition is not associative, so
    // the order must match the estimator's order.
    combined.add(acc.totals());
  }
  return importance_result(combined, n_samples, seed);
}

TEST(Approximate, SeededChunksFollowTheirIndexAndCombineInOrder) {
  const Dag dag = estimator_graphs()[2].dag;
  const std::uint64_t seed = 123;
  // The largest size_t, used as a chunk count far too large to visit one by one.
  const std::size_t all = ~std::size_t{0};
  struct Case {
    std::size_t n_samples, chunks;
    std::initializer_list<std::pair<std::uint64_t, std::size_t>> expected;
  };
  // The listed counts match chunk k taking floor((k+1)N/K) − floor(kN/K) orderings. For N = 3 and
  // K = 8, chunk 2 gets floor(9/8) − floor(6/8) = 1, while chunk 0 gets floor(3/8) = 0.
  const Case cases[] = {
      // N = 3 over K = 8: chunks 2, 5 and 7 draw one ordering each.
      {3, 8, {{2, 1}, {5, 1}, {7, 1}}},
      // N = 8 over K = 3: 2, 3 and 3 orderings.
      {8, 3, {{0, 2}, {1, 3}, {2, 3}}},
      // K = 2^64 - 1 (divisible by 3): the busy chunks are found without visiting the rest.
      {3, all, {{all / 3 - 1, 1}, {2 * (all / 3) - 1, 1}, {all - 1, 1}}},
  };
  for (const Case& c : cases) {
    // The chunk count goes in the threads argument of a parallel run.
    auto r = approximate_asv(dag, as_fn(game), seed, c.chunks, c.n_samples, true);
    ASSERT_TRUE(r);
    const AsvResult want = by_hand(dag, seed, c.n_samples, c.expected);
    EXPECT_EQ(r->values, want.values) << c.n_samples << " over " << c.chunks;
    EXPECT_EQ(*r->ess, *want.ess);
  }
}

TEST(Approximate, BatchedMatchesSequentialAndSendsEachMissingCoalitionOnce) {
  const Dag dag = estimator_graphs()[1].dag;
  auto seq = approximate_asv(dag, as_fn(game), 77, {}, 700, false);
  ASSERT_TRUE(seq);
  for (std::optional<std::size_t> bs :
       {std::optional<std::size_t>{}, std::optional<std::size_t>{0}, std::optional<std::size_t>{1},
        std::optional<std::size_t>{50}}) {
    // Every mask sent across all calls of one run, used to catch a coalition evaluated twice.
    std::set<CoalitionMask> sent;
    std::size_t calls = 0;
    BatchValueFunction f = [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
      ++calls;
      EXPECT_FALSE(cs.empty());
      std::vector<double> out;
      CoalitionMask last = 0;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        CoalitionMask m = 0;
        for (NodeId v : cs[i]) m |= CoalitionMask{1} << v.index();
        // Strictly ascending within a call also rules out a repeat within that call.
        EXPECT_TRUE(i == 0 || m > last) << "ascending, no repeats within a call";
        EXPECT_TRUE(sent.insert(m).second) << "no repeats across calls";
        last = m;
        out.push_back(game(cs[i]));
      }
      return out;
    };
    auto r = approximate_asv_batched(dag, f, 77, bs, 700);
    ASSERT_TRUE(r);
    // Same stream, same orderings: only the shift and the summation differ.
    for (std::size_t v = 0; v < dag.size(); ++v) EXPECT_NEAR(r->values[v], seq->values[v], 1e-9);
    EXPECT_NEAR(*r->ess, *seq->ess, 1e-6);
    EXPECT_EQ(r->seed, std::optional<std::uint64_t>(77));
    // With no batch size the run uses 256, and a batch size of 0 is treated as 1.
    const std::size_t per_batch = bs ? std::max<std::size_t>(*bs, 1) : 256;
    // The call count is bounded by ⌈700 / per_batch⌉. For example, a batch size of 50 allows at
    // most 14 calls.
    EXPECT_LE(calls, (700 + per_batch - 1) / per_batch);
  }
}

TEST(Approximate, BadSettingsAreRefusedBeforeAnyEvaluation) {
  const Dag dag = estimator_graphs()[0].dag;
  std::size_t calls = 0;
  ValueFunction counting = [&](std::span<const NodeId>) -> Result<double> {
    return double(++calls);
  };
  BatchValueFunction batch_counting =
      [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    ++calls;
    return std::vector<double>(cs.size(), 0.0);
  };
  // Zero samples is refused with the exact message shown, for both the single and the batched
  // estimator.
  auto z = approximate_asv(dag, counting, 1, {}, 0, false);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "invalid configuration: n_samples must be > 0");
  auto zb = approximate_asv_batched(dag, batch_counting, 1, {}, 0);
  ASSERT_FALSE(zb);
  EXPECT_EQ(zb.error().message(), "invalid configuration: n_samples must be > 0");
  // Zero threads on a parallel run is refused.
  auto t0 = approximate_asv(dag, counting, 1, 0, 10, true);
  ASSERT_FALSE(t0);
  EXPECT_EQ(t0.error().message(), "invalid configuration: num_threads must be > 0");

  // None of the refusals reached the value function.
  EXPECT_EQ(calls, 0u);

  // 64 nodes still fit one mask; wider graphs go on to the word-array estimators.
  for (std::size_t n : {std::size_t{64}, std::size_t{65}}) {
    const Dag edgeless = dag_from_ids(n, {});
    // At 65 nodes the run needs word-array coalitions. It must still succeed with one value per
    // node and a finite ESS.
    auto ok = approximate_asv(edgeless, as_fn(game), 1, {}, 20, false);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->values.size(), n);
    EXPECT_TRUE(std::isfinite(*ok->ess));
  }
}

TEST(Approximate, ValueFunctionFailureStopsEveryPlan) {
  const Dag dag = dag_from_ids(12, {{0, 1}, {2, 3}});
  const std::size_t threads = 4;
  for (int plan = 0; plan < 3; ++plan) {
    std::atomic<std::size_t> calls{0};
    ValueFunction f = [&](std::span<const NodeId> s) -> Result<double> {
      // The 1000th call fails. The atomic counter makes this hold across worker threads.
      if (calls.fetch_add(1) + 1 == 1000) {
        return std::unexpected(VelmoraError::value_function_failed("RuntimeError: boom"));
      }
      return game(s);
    };
    // The three plans are sequential with a seed, parallel with 4 threads, and parallel without a
    // seed or thread count.
    auto r = plan == 0   ? approximate_asv(dag, f, 5, {}, 100000, false)
             : plan == 1 ? approximate_asv(dag, f, 5, threads, 100000, true)
                         : approximate_asv(dag, f, std::nullopt, {}, 100000, true);
    ASSERT_FALSE(r) << plan;
    EXPECT_EQ(r.error().message(), "value function error: RuntimeError: boom");
    // Other workers finish at most the ordering they are walking.
    EXPECT_LT(calls.load(), 1000 + 64 * (dag.size() + 1)) << plan;
  }
}

TEST(Approximate, BatchFailuresAndWrongCountsEndTheRun) {
  const Dag dag = estimator_graphs()[0].dag;
  std::size_t calls = 0;
  BatchValueFunction too_many =
      [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    ++calls;
    // One extra value makes the count wrong. The run must end after this first call.
    return std::vector<double>(cs.size() + 1, 0.0);
  };
  auto r = approximate_asv_batched(dag, too_many, 1, 4, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ValueFunctionFailed);
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("value function error: value_fn_batch returned ")) << msg;
  EXPECT_TRUE(msg.ends_with(" coalitions")) << msg;
  // Only one batch was sent before the count mismatch ended the run.
  EXPECT_EQ(calls, 1u);

  BatchValueFunction fails_later =
      [&](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    // The third batch fails. With a batch size of 1, the two earlier batches have already been
    // valued.
    if (++calls == 3) return std::unexpected(VelmoraError::value_function_failed("ValueError: no"));
    std::vector<double> out;
    for (CoalitionView c : cs) out.push_back(game(c));
    return out;
  };
  calls = 0;
  auto f = approximate_asv_batched(dag, fails_later, 1, 1, 1000);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "value function error: ValueError: no");
}

TEST(Explainer, ApproximateEntryPointsValidateFirst) {
  // Edges 0→1→2→0 form a cycle.
  Dag cyclic = dag_from_ids(3, {{0, 1}, {1, 2}, {2, 0}});
  const AsvExplainer ex(cyclic);
  SamplingConfig cfg;
  cfg.n_samples = 0;
  // The cycle is reported instead of the invalid n_samples = 0, so the graph is checked before the
  // settings.
  auto r = ex.approximate(as_fn(game), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cycle);
  auto b = ex.approximate_batched(as_batch(game), cfg);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ErrorKind::Cycle);

  const AsvExplainer ok(estimator_graphs()[1].dag);
  cfg.n_samples = 200;
  cfg.seed = 3;
  auto a = ok.approximate(as_fn(game), cfg);
  ASSERT_TRUE(a);
  // The plain approximate entry point leaves selected_method unset.
  EXPECT_FALSE(a->selected_method.has_value());
  EXPECT_EQ(a->n_samples, 200u);
}

// The batch values hand out their missing masks ascending whatever bytes the masks share
// (a byte common to all of them is skipped by the sort), each once, and the walks read back
// the value resolved for each requested mask, repeats and earlier batches included.
TEST(MaskBatchValues, MissingMasksComeAscendingAndValuesComeBackInRequestOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    CoalitionMask fixed;  // bits every mask of the case has
    CoalitionMask free;   // bits that vary
  };
  const Case cases[] = {
      {"all bytes vary", 40, 0, low_bits(40)},
      {"high bytes shared", 40, CoalitionMask{0x5A} << 24, low_bits(12)},
      {"low byte shared", 24, 0xC3, low_bits(24) & ~CoalitionMask{0xFF}},
      {"one byte varies", 64, CoalitionMask{1} << 63, CoalitionMask{0xFF} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaskBatchValues values(c.n, 0);
    std::uint64_t state = 12345;
    const auto next_mask = [&] {
      // A linear congruential step. The shift and mask keep only the case's varying bits, and
      // OR-ing in `fixed` sets the shared bits on every mask.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return c.fixed | ((state >> 7) & c.free);
    };
    // Each value is fixed by its mask, so any read can be checked against the mask it was asked
    // for.
    const auto value_of = [](CoalitionMask m) { return static_cast<double>(m % 1000003); };
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<CoalitionMask> requested(300);
      for (CoalitionMask& m : requested) m = next_mask();
      requested.push_back(requested.front());  // a repeat within the batch
      values.start_batch(requested.size());
      for (CoalitionMask m : requested) values.request(MaskCoalition{m});
      // settle returns how many distinct masks still lack a value. Masks valued in earlier
      // batches, and repeats within this batch, are not handed out again.
      const std::size_t missing = values.settle();
      CoalitionMask previous = 0;
      for (std::size_t i = 0; i < missing; ++i) {
        Coalition ids;
        values.append_nodes(i, ids);
        const CoalitionMask m = support::mask_of(ids);
        // Strictly ascending order also shows that no missing mask is handed out twice.
        EXPECT_TRUE(i == 0 || m > previous) << "not ascending at " << i;
        previous = m;
        values.resolve(i, value_of(m));
      }
      // Every request reads back its own value, including the repeated mask and masks first valued
      // in earlier batches.
      for (CoalitionMask m : requested) EXPECT_EQ(*values(MaskCoalition{m}), value_of(m));
    }
  }
}

}  // namespace
}  // namespace velmora
