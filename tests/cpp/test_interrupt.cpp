/*
 * Tests stopping long runs from outside. A RunControl wraps an InterruptHook, a RunScope makes it
 * the current run of its thread, and interrupt_requested asks the hook while a run works. Every
 * estimator is run in a configuration that would not end on its own. Each must fail with
 * ErrorKind::Interrupted after exactly three questions, all asked from the calling thread. Other
 * tests check that a hook that never says yes leaves seeded results unchanged, and that scopes
 * nest and restore the previous run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "asv.hpp"
#include "interrupt.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using support::chain_dag;
using support::dag_from_ids;
using support::padded_with_lone_nodes;

// Used as a sample count so that no run reaches its limit on its own.
constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

// A hook that asks for a stop from its `stop_from`-th question on, noting which threads ask.
struct CountingHook {
  std::size_t stop_from = 1;
  std::size_t asked = 0;
  std::mutex mutex;
  std::set<std::thread::id> threads;

  // Called through a plain function pointer with the hook as context. It answers no until question
  // stop_from; with stop_from 3 the answers are no, no, yes. The lock keeps the count and thread
  // set whole if several threads ask.
  static bool ask(void* context) {
    auto& h = *static_cast<CountingHook*>(context);
    const std::lock_guard lock(h.mutex);
    h.threads.insert(std::this_thread::get_id());
    return ++h.asked >= h.stop_from;
  }
};

ValueFunction size_game() {
  return [](std::span<const NodeId> s) -> Result<double> { return static_cast<double>(s.size()); };
}

BatchValueFunction size_batch() {
  return [](std::span<const CoalitionView> cs) -> Result<std::vector<double>> {
    std::vector<double> out;
    for (CoalitionView c : cs) out.push_back(static_cast<double>(c.size()));
    return out;
  };
}

// Two separate chains of length nodes each: ids 0..length-1 and length..2*length-1, so 64 nodes
// for length 32.
Dag two_chains(std::size_t length) {
  support::IdEdges edges;
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i + 1 < length; ++i) {
      const auto from = static_cast<int>(c * length + i);
      edges.emplace_back(from, from + 1);
    }
  }
  return dag_from_ids(2 * length, edges);
}

// Sampling with an unreachable sample count; the seed and the parallel flag pick which code path
// runs.
SamplingConfig sampling(std::optional<std::uint64_t> seed, bool parallel,
                        std::optional<std::size_t> threads = std::nullopt) {
  SamplingConfig c;
  c.n_samples = kForever;
  c.seed = seed;
  c.parallel = parallel;
  c.num_threads = threads;
  c.batch_size = 4096;
  return c;
}

// Both sample limits are out of reach and the relative tolerance is zero.
AdaptiveConfig forever_adaptive() {
  AdaptiveConfig c;
  c.seed = 1;
  c.min_samples = kForever;
  c.max_samples = kForever;
  c.batch_size = 1000;
  c.rel_tol = 0.0;
  return c;
}

struct RunCase {
  const char* name;
  Dag dag;
  std::function<Result<AsvResult>(const AsvExplainer&)> run;
};

// Runs that would not end (or not for a long while) unless stopped: every long loop of the
// library, native work only once the few distinct coalitions are known.
std::vector<RunCase> endless_runs() {
  const Dag chain = chain_dag(3);
  // A two-node chain padded with 70 lone nodes; the word-array cases run on this graph.
  const Dag wide = padded_with_lone_nodes(chain_dag(2), 70);
  return {
      {"exact, enumeration", two_chains(32), [](auto& e) { return e.exact(size_game()); }},
      {"exact_dag, 20 nodes", dag_from_ids(20, {}),
       [](auto& e) { return e.exact_dag(size_game()); }},
      {"exact_dag_sparse, forward pass", dag_from_ids(22, {}),
       [](auto& e) { return e.exact_dag_sparse(size_game()); }},
      {"approx sequential", chain,
       [](auto& e) { return e.approximate(size_game(), sampling(1, false)); }},
      {"approx seeded chunks", chain,
       [](auto& e) { return e.approximate(size_game(), sampling(1, true, 5)); }},
      {"approx pool", chain,
       [](auto& e) { return e.approximate(size_game(), sampling(std::nullopt, true)); }},
      {"approx batched", chain,
       [](auto& e) { return e.approximate_batched(size_batch(), sampling(1, false)); }},
      {"approx word arrays", wide,
       [](auto& e) { return e.approximate(size_game(), sampling(1, false)); }},
      {"approx word-array chunks", wide,
       [](auto& e) { return e.approximate(size_game(), sampling(1, true)); }},
      {"uniform_sparse draws", chain,
       [](auto& e) { return e.approximate_uniform_sparse(size_game(), sampling(1, false)); }},
      {"uniform_sparse, counting the first draw", dag_from_ids(40, {}),
       [](auto& e) { return e.approximate_uniform_sparse(size_game(), sampling(1, false)); }},
      {"adaptive", chain,
       [](auto& e) { return e.approximate_adaptive(size_game(), forever_adaptive()); }},
      {"adaptive batched", chain,
       [](auto& e) { return e.approximate_adaptive_batched(size_batch(), forever_adaptive()); }},
      {"adaptive uniform_sparse", chain,
       [](auto& e) {
         return e.approximate_uniform_sparse_adaptive(size_game(), forever_adaptive());
       }},
      {"auto_quality, wide", wide,
       [](auto& e) { return e.auto_quality(size_game(), forever_adaptive()); }},
  };
}

TEST(Interrupt, EveryLongRunStopsWhenAskedAndOnlyTheCallingThreadAsks) {
  for (const RunCase& c : endless_runs()) {
    const AsvExplainer explainer(c.dag);
    // The first questions answer no: runs go on past them, and stop at a later one.
    CountingHook hook;
    // Questions 1 and 2 answer no, so every run must keep going past them and stop at question 3.
    hook.stop_from = 3;
    RunControl control(InterruptHook{&CountingHook::ask, &hook});
    const RunScope scope(&control);
    const Result<AsvResult> r = c.run(explainer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted) << c.name;
    EXPECT_EQ(hook.asked, 3u) << c.name;  // a yes is remembered, not asked again
    // Even the parallel and pool cases must ask only from the thread that started the run.
    EXPECT_EQ(hook.threads, std::set{std::this_thread::get_id()}) << c.name;
  }
}

TEST(Interrupt, RunsWithoutAStopFinishAsBefore) {
  const AsvExplainer explainer(chain_dag(3));
  SamplingConfig config = sampling(7, true, 3);
  config.n_samples = 300000;  // several questions' worth
  const Result<AsvResult> plain = explainer.approximate(size_game(), config);
  CountingHook hook;
  hook.stop_from = kForever;
  RunControl control(InterruptHook{&CountingHook::ask, &hook});
  const RunScope scope(&control);
  const Result<AsvResult> asked = explainer.approximate(size_game(), config);
  ASSERT_TRUE(plain && asked);
  // Asking a hook that never stops must not change a seeded parallel result.
  EXPECT_EQ(plain->values, asked->values);
  // Confirms the run really did ask, so the equality above tests something.
  EXPECT_GT(hook.asked, 0u);
}

TEST(Interrupt, ScopesNestAndRestore) {
  // With no scope on this thread, there is no current run.
  EXPECT_EQ(current_run(), nullptr);
  CountingHook outer_hook, inner_hook;
  RunControl outer(InterruptHook{&CountingHook::ask, &outer_hook});
  {
    const RunScope a(&outer);
    RunControl inner(InterruptHook{&CountingHook::ask, &inner_hook});
    {
      const RunScope b(&inner);
      EXPECT_EQ(current_run(), &inner);
      // The inner hook keeps the default stop_from of 1, so its first answer is yes.
      EXPECT_TRUE(interrupt_requested());
    }
    EXPECT_EQ(current_run(), &outer);
    // The inner scope's question went only to the inner hook, and closing it restored outer.
    EXPECT_EQ(outer_hook.asked, 0u);
    // Another thread of the run only reads the remembered answer.
    std::thread([&] {
      // A second thread entering the same run gets no from the remembered answer and does not call
      // the hook, as the count after the join shows.
      const RunScope c(&outer);
      EXPECT_FALSE(interrupt_requested());
    }).join();
    EXPECT_EQ(outer_hook.asked, 0u);
  }
  // Leaving the outer scope leaves the thread with no current run again.
  EXPECT_EQ(current_run(), nullptr);
}

}  // namespace
}  // namespace velmora
