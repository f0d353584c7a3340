// Adaptive runs with the default settings (min 1000, max 100000, batch 1000, rel_tol 0.01,
// ess_ratio_min 0.1) on random DAGs, importance-sampled and uniform: orderings drawn until the
// estimates settle, and the time that takes. The value function is a cheap native game with
// interactions, so the times are our own work (sampling, counting, walking, cache lookups);
// a Python value function adds its own cost per distinct coalition ("calls").
//
//   cmake -S . -B build/bench -G Ninja -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_PYTHON=OFF
//   cmake --build build/bench && build/bench/bench_adaptive_native
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "approx.hpp"
#include "asv.hpp"
#include "dag_dp_sparse.hpp"

namespace velmora {
namespace {

// Random DAG over shuffled ids: each of the n(n-1)/2 forward pairs is an edge with chance p.
Dag random_dag(int n, double p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  std::bernoulli_distribution coin(p);
  Dag d;
  for (int i = 0; i < n; ++i) d.add_node(std::to_string(i));
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (coin(rng)) (void)d.add_edge(NodeId(perm[i]), NodeId(perm[j]));
    }
  }
  return d;
}

// Node weights, a size term and a bonus for nodes 0 and 1 together: contributions depend on
// what came before.
double game(std::span<const NodeId> s) {
  double x = 0.0;
  bool has0 = false, has1 = false;
  for (NodeId v : s) {
    x += 1.0 + 0.5 * static_cast<double>(v.index());
    has0 |= v.index() == 0;
    has1 |= v.index() == 1;
  }
  const double k = static_cast<double>(s.size());
  return x + 0.25 * k * k + (has0 && has1 ? 3.0 : 0.0);
}

// Args: nodes, edge chance in percent, sampler: 0 importance, 1 uniform, 2 importance without
// the ESS gate (ess_ratio_min 0, as the quality-first methods run it).
void BM_AdaptiveDefaults(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double p = static_cast<double>(state.range(1)) / 100.0;
  const bool uniform = state.range(2) == 1;
  const Dag dag = random_dag(n, p, 1000 + n);
  const AsvExplainer explainer(dag);
  AdaptiveConfig config;
  config.seed = 42;
  if (state.range(2) == 2) config.ess_ratio_min = 0.0;
  std::size_t calls = 0;
  const ValueFunction f = [&calls](std::span<const NodeId> s) -> Result<double> {
    ++calls;
    return game(s);
  };
  Result<AsvResult> r = std::unexpected(VelmoraError::empty_graph());
  for (auto _ : state) {
    calls = 0;
    r = uniform ? explainer.approximate_uniform_sparse_adaptive(f, config)
                : explainer.approximate_adaptive(f, config);
    benchmark::DoNotOptimize(r);
  }
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  double worst = 0.0;
  for (std::size_t v = 0; v < r->values.size(); ++v) {
    worst = std::max(worst, (*r->stderr_)[v] / std::max(1e-12, std::abs(r->values[v])));
  }
  state.counters["orderings"] = static_cast<double>(r->n_samples);
  state.counters["converged"] = *r->converged ? 1 : 0;
  state.counters["ess_ratio"] = *r->ess / static_cast<double>(r->n_samples);
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["max_rel_se"] = worst;
  // Order ideals, counted up to a million: what the uniform sampler's memo holds.
  const bool few = estimate_sparse_feasible(dag, explainer.parent_masks(), 1000000);
  state.counters["ideals<=1e6"] = few ? 1 : 0;
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int n : {20, 30, 40, 60}) {
    for (int percent : {10, 20, 40}) {
      for (int sampler : {0, 1, 2}) b->Args({n, percent, sampler});
    }
  }
}
BENCHMARK(BM_AdaptiveDefaults)
    ->Apply(Cases)
    ->ArgNames({"n", "p%", "sampler"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
