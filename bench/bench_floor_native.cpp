// The sampler's own work against its native floor. Both draw the same seeded orderings of a
// random DAG (each node j > 0 gets two random parents among the earlier ones, as in
// bench_sampling.py) with the same generator and walk them through a value cache, asking a
// native value function (the coalition's size) for every coalition not seen before:
//
//   velmora  approximate() with a seed: the sequential plan, shift and compensated sums
//   floor    only what any correct sampler must do per step: a ready list, the generator's
//            draw, one hash probe per prefix (a map reserved up front), a weighted addition;
//            one logarithm per ordering
//
// "ns/step" is the time of a run over n_samples * n positions. bench_floor.py builds and runs
// it; by hand:
//
//   cmake -S . -B build/bench -G Ninja -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_floor_native && build/bench/bench_floor_native
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "asv.hpp"
#include "rng.hpp"

namespace velmora {
namespace {

constexpr std::size_t kOrderings = 2000;
constexpr std::uint64_t kSeed = 11;

Dag random_dag(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Dag d;
  for (std::size_t i = 0; i < n; ++i) d.add_node("v" + std::to_string(i));
  for (std::size_t j = 1; j < n; ++j) {
    std::vector<std::size_t> earlier(j);
    for (std::size_t i = 0; i < j; ++i) earlier[i] = i;
    std::shuffle(earlier.begin(), earlier.end(), rng);
    earlier.resize(std::min<std::size_t>(2, j));
    std::sort(earlier.begin(), earlier.end());
    for (std::size_t p : earlier) (void)d.add_edge(NodeId(p), NodeId(j));
  }
  return d;
}

Result<double> coalition_size(std::span<const NodeId> s) { return static_cast<double>(s.size()); }

// A miss of the floor: the ascending ids on the stack, then the call.
double evaluate(const ValueFunction& f, CoalitionMask mask) {
  std::array<NodeId, 64> ids;
  std::size_t count = 0;
  for (std::size_t v : set_bits(mask)) ids[count++] = NodeId(v);
  return *f(std::span<const NodeId>(ids.data(), count));
}

void set_counters(benchmark::State& state, std::size_t n) {
  state.counters["ns/step"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kOrderings * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Velmora(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const AsvExplainer explainer(random_dag(n, n));
  SamplingConfig config;
  config.n_samples = kOrderings;
  config.seed = kSeed;
  const ValueFunction f = coalition_size;
  for (auto _ : state) {
    auto r = explainer.approximate(f, config);
    benchmark::DoNotOptimize(r);
  }
  set_counters(state, n);
}

// The floor: the same orderings (same generator and ready-list discipline), the same value
// calls, and nothing else.
void BM_Floor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Dag dag = random_dag(n, n);
  const ValueFunction f = coalition_size;
  std::vector<std::uint32_t> initial(n);
  for (std::size_t v = 0; v < n; ++v)
    initial[v] = static_cast<std::uint32_t>(dag.parents(NodeId(v)).size());
  std::vector<std::uint32_t> indegree(n);
  std::vector<std::uint32_t> ready(n);
  std::vector<double> sums(n);
  for (auto _ : state) {
    ChaCha12Rng rng = make_rng(kSeed);
    absl::flat_hash_map<CoalitionMask, double> cache;
    cache.reserve(kOrderings * (n + 1));
    std::fill(sums.begin(), sums.end(), 0.0);
    double total_weight = 0.0;
    std::array<NodeId, 64> order;
    for (std::size_t o = 0; o < kOrderings; ++o) {
      std::copy(initial.begin(), initial.end(), indegree.begin());
      std::size_t r = 0;
      for (std::size_t v = 0; v < n; ++v) {
        if (indegree[v] == 0) ready[r++] = static_cast<std::uint32_t>(v);
      }
      double product = 1.0;
      for (std::size_t step = 0; step < n; ++step) {
        product *= static_cast<double>(r);
        const std::size_t k = rng.uniform_index(r);
        const std::uint32_t v = ready[k];
        ready[k] = ready[--r];
        order[step] = NodeId(v);
        for (NodeId c : dag.children(NodeId(v))) {
          if (--indegree[c.index()] == 0) ready[r++] = static_cast<std::uint32_t>(c.index());
        }
      }
      const double w = std::exp(std::log(product));
      CoalitionMask mask = 0;
      double prev = 0.0;
      for (std::size_t step = 0; step <= n; ++step) {
        if (step > 0) mask |= node_bit(order[step - 1]);
        const auto [slot, missed] = cache.try_emplace(mask, 0.0);
        if (missed) slot->second = evaluate(f, mask);
        if (step > 0) sums[order[step - 1].index()] += w * (slot->second - prev);
        prev = slot->second;
      }
      total_weight += w;
    }
    benchmark::DoNotOptimize(sums.data());
    benchmark::DoNotOptimize(total_weight);
  }
  set_counters(state, n);
}

BENCHMARK(BM_Velmora)->Arg(20)->Arg(40)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Arg(20)->Arg(40)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
