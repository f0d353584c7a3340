#include "approx.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "adaptive.hpp"

namespace velmora {

namespace {

constexpr std::size_t kDefaultBatchSize = 256;

Status check_common(std::size_t n_samples) {
  if (n_samples == 0) return std::unexpected(VelmoraError::invalid_config("n_samples must be > 0"));
  return {};
}

// Graphs beyond one 64-bit mask need the word-array estimators, which this build lacks.
Status check_mask_size(std::size_t n, const char* what) {
  if (fits_mask(n)) return {};
  return std::unexpected(VelmoraError::invalid_config(
      std::string(what) + " on graphs of more than 64 nodes is not available in this build, got " +
      std::to_string(n) + " nodes"));
}

// One shifted, compensated run on the calling thread.
template <CoalitionTraits Traits>
Result<SampleTotals> run_sequential(const SamplerInputs& in, const ValueFunction& f,
                                    std::uint64_t seed, std::size_t n_samples) {
  ImportanceStream<Traits> stream(in, f, seed);
  ImportanceSums<CompensatedSum> acc(in.n);
  LogWeightShift shift;
  for (std::size_t i = 0; i < n_samples; ++i) VELMORA_RETURN_IF_ERROR(stream.step(shift, acc));
  return acc.totals();
}

// One chunk of a seeded parallel run: own generator, cache and compensated sums, unshifted
// weights. Once another chunk has failed it stops at its next ordering; the run then
// discards its partial sums.
template <CoalitionTraits Traits>
Result<SampleTotals> run_chunk(const SamplerInputs& in, const ValueFunction& f, std::uint64_t seed,
                               std::size_t count, const std::atomic<bool>& stop) {
  ImportanceStream<Traits> stream(in, f, seed);
  ImportanceSums<CompensatedSum> acc(in.n);
  NoShift shift;
  for (std::size_t i = 0; i < count; ++i) {
    if (stop.load(std::memory_order_relaxed)) break;
    VELMORA_RETURN_IF_ERROR(stream.step(shift, acc));
  }
  return acc.totals();
}

template <CoalitionTraits Traits>
Result<SampleTotals> run_seeded_chunks(const SamplerInputs& in, const ValueFunction& f,
                                       std::uint64_t seed, std::size_t chunks,
                                       std::size_t n_samples) {
  struct Chunk {
    std::uint64_t index;
    std::size_t count;
  };
  // Chunk k draws floor((k+1)N/K) - floor(kN/K) orderings. Empty chunks are dropped but
  // keep their index, so the seeds do not depend on them.
  std::vector<Chunk> work;
  const auto total = static_cast<unsigned __int128>(n_samples);
  if (chunks <= n_samples) {
    work.reserve(chunks);
    for (std::size_t k = 0; k < chunks; ++k) {
      const auto lo = static_cast<std::size_t>(total * k / chunks);
      const auto hi = static_cast<std::size_t>(total * (k + 1) / chunks);
      if (hi > lo) work.push_back({k, hi - lo});
    }
  } else {
    // More chunks than orderings: each ordering i is the one ordering of chunk
    // ceil((i+1)K/N) - 1, found directly instead of walking up to 2^64 - 1 empty chunks.
    work.reserve(n_samples);
    for (std::size_t i = 0; i < n_samples; ++i) {
      const unsigned __int128 scaled = static_cast<unsigned __int128>(i + 1) * chunks;
      const auto k = static_cast<std::uint64_t>((scaled + total - 1) / total - 1);
      work.push_back({k, 1});
    }
  }
  std::vector<std::optional<Result<SampleTotals>>> results(work.size());
  std::atomic<bool> stop{false};
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, work.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          auto res = run_chunk<Traits>(in, f, chunk_seed(seed, work[i].index), work[i].count, stop);
          if (!res) stop.store(true, std::memory_order_relaxed);
          results[i] = std::move(res);
        }
      },
      tbb::simple_partitioner());
  for (auto& r : results) VELMORA_RETURN_IF_ERROR(*r);
  SampleTotals combined(in.n);
  for (auto& r : results) combined.add(**r);
  return combined;
}

// Orderings an unseeded pool piece claims at a time: small enough that a piece whose thread
// started late or was slowed still leaves no long tail, large enough that claiming costs
// nothing next to walking.
constexpr std::size_t kPoolClaim = 64;

// Claims the next block of at most kPoolClaim orderings out of `total`; 0 once none are left.
// A compare-and-swap instead of fetch_add, so the counter never runs past `total` and wraps.
std::size_t claim_orderings(std::atomic<std::size_t>& next, std::size_t total) {
  std::size_t start = next.load(std::memory_order_relaxed);
  std::size_t count = 0;
  do {
    if (start >= total) return 0;
    count = std::min(kPoolClaim, total - start);
  } while (!next.compare_exchange_weak(start, start + count, std::memory_order_relaxed));
  return count;
}

// One piece of an unseeded pool run: fresh entropy stream, cache and plain sums, kept for the
// whole run. It claims blocks of orderings until none are left, so the pieces balance their
// work among themselves without a new piece (and a new cache) for each stolen range. Once
// another piece has failed it stops at its next ordering; the run then discards its sums.
template <CoalitionTraits Traits>
Result<SampleTotals> run_pool_piece(const SamplerInputs& in, const ValueFunction& f,
                                    std::atomic<std::size_t>& next, std::size_t n_samples,
                                    std::atomic<bool>& stop) {
  ImportanceStream<Traits> stream(in, f, std::nullopt);
  SampleTotals acc(in.n);
  NoShift shift;
  while (const std::size_t count = claim_orderings(next, n_samples)) {
    for (std::size_t i = 0; i < count; ++i) {
      if (stop.load(std::memory_order_relaxed)) return acc;
      if (auto walked = stream.step(shift, acc); !walked) {
        stop.store(true, std::memory_order_relaxed);
        return std::unexpected(std::move(walked.error()));
      }
    }
  }
  return acc;
}

// Unseeded pool plan: no more pieces than the pool has threads. Each piece evaluates a
// coalition at most once, so a coalition costs at most that many value calls however many
// orderings ask for it.
template <CoalitionTraits Traits>
Result<SampleTotals> run_unseeded_pool(const SamplerInputs& in, const ValueFunction& f,
                                       std::size_t n_samples) {
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t pieces =
      std::clamp<std::size_t>((n_samples + kPoolClaim - 1) / kPoolClaim, 1, threads);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::optional<Result<SampleTotals>>> results(pieces);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, pieces, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          results[i] = run_pool_piece<Traits>(in, f, next, n_samples, stop);
        }
      },
      tbb::simple_partitioner());
  for (auto& r : results) VELMORA_RETURN_IF_ERROR(*r);
  SampleTotals combined(in.n);
  for (auto& r : results) combined.add(**r);
  return combined;
}

// The plan the settings ask for: unseeded pool pieces, one sequential run, or seeded chunks.
template <CoalitionTraits Traits>
Result<SampleTotals> run_plan(const SamplerInputs& in, const ValueFunction& f,
                              std::optional<std::uint64_t> seed,
                              std::optional<std::size_t> num_threads, std::size_t n_samples,
                              bool parallel) {
  if (!seed) return run_unseeded_pool<Traits>(in, f, n_samples);
  if (!parallel) return run_sequential<Traits>(in, f, *seed, n_samples);
  const std::size_t chunks =
      num_threads ? *num_threads
                  : static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  return run_seeded_chunks<Traits>(in, f, *seed, chunks, n_samples);
}

// Batches of orderings, each batch's coalitions evaluated by one prefetch before its walks;
// shifted, plain sums.
template <CoalitionTraits Traits>
Result<SampleTotals> run_batched(const SamplerInputs& in, const BatchValueFunction& f,
                                 std::optional<std::uint64_t> seed, std::size_t batch,
                                 std::size_t n_samples) {
  ImportanceDraws draws(in, seed);
  ImportanceBatch drawn(batch, in.n);
  BatchPrefetch<Traits> prefetch(batch, in.n);
  typename Traits::BatchValues values(in.n);
  typename Traits::Running coalition = Traits::make_running(in.n);
  SampleTotals acc(in.n);
  LogWeightShift shift;
  for (std::size_t remaining = n_samples; remaining > 0;) {
    const std::size_t b = std::min(batch, remaining);
    drawn.draw(draws, b);
    VELMORA_RETURN_IF_ERROR(prefetch.fill(drawn.orderings(), f, values));
    VELMORA_RETURN_IF_ERROR(drawn.walk(shift, coalition, values, acc));
    remaining -= b;
  }
  return acc;
}

// ---- Uniform sparse sampling -----------------------------------------------------------

// The memo-budget failures, one text per function: each steers to the importance sampler
// that needs no counts.
VelmoraError fixed_over_budget(std::uint64_t budget_mb, std::size_t entries) {
  return VelmoraError::linear_extension_overflow(
      "approximate_uniform_sparse: dp_ind cache exceeded " + std::to_string(budget_mb) + "MB at " +
      std::to_string(entries) + " entries; use approximate() for this DAG");
}
VelmoraError adaptive_over_budget(std::uint64_t budget_mb, std::size_t) {
  return VelmoraError::linear_extension_overflow(
      "approximate_uniform_sparse_adaptive: dp_ind cache exceeded " + std::to_string(budget_mb) +
      "MB; use approximate_adaptive() for this DAG");
}
VelmoraError adaptive_batched_over_budget(std::uint64_t budget_mb, std::size_t) {
  return VelmoraError::linear_extension_overflow(
      "uniform_sparse_adaptive_batch: dp_ind cache exceeded " + std::to_string(budget_mb) +
      "MB; use approximate_adaptive_batched() for this DAG");
}

// The state of one uniform run: the draws with their memo, the value cache (or the batch
// values), the ordering buffers and the sums, all made once; nothing is allocated per draw
// beyond what the memo and the cache keep.
template <ValueFunctionContract F, Moments M>
class UniformRun {
 public:
  UniformRun(const F& f, std::span<const CoalitionMask> parent_masks,
             std::optional<std::uint64_t> seed, std::uint64_t memo_budget,
             UniformDraws::OverBudget over_budget, std::size_t capacity)
      : draws_(parent_masks, seed, memo_budget, over_budget),
        eval_(f, parent_masks.size(), capacity),
        sums_(parent_masks.size()) {
    if constexpr (Evaluation::kPrefetches) {
      kept_.resize(capacity);
      for (SampledOrdering& k : kept_) k.order.resize(parent_masks.size());
    }
  }

  // Draws `count` orderings and adds every node's contribution. A single value function is
  // asked while each ordering is walked, right after its draw; a batch value function gets
  // the missing coalitions of all `count` orderings (at most the capacity) in one call first.
  Status add(std::size_t count) {
    const auto add = [this](NodeId v, double delta) { sums_.add_contribution(v, delta); };
    if constexpr (!Evaluation::kPrefetches) {
      for (std::size_t i = 0; i < count; ++i) {
        VELMORA_RETURN_IF_ERROR(draws_.draw());
        VELMORA_RETURN_IF_ERROR(walk_ordering(draws_.order(), coalition_, eval_.values(), add));
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        VELMORA_RETURN_IF_ERROR(draws_.draw());
        std::ranges::copy(draws_.order(), kept_[i].order.begin());
      }
      const std::span<const SampledOrdering> batch(kept_.data(), count);
      VELMORA_RETURN_IF_ERROR(eval_.prefetch(batch));
      for (const SampledOrdering& d : batch) {
        VELMORA_RETURN_IF_ERROR(walk_ordering(d.order, coalition_, eval_.values(), add));
      }
    }
    return {};
  }

  const EqualWeightSums<CompensatedSum, M>& sums() const { return sums_; }

 private:
  using Evaluation = EvaluationFor<MaskTraits, F>;

  UniformDraws draws_;
  Evaluation eval_;
  std::vector<SampledOrdering> kept_;  // a batch value function's batch
  MaskCoalition coalition_;
  EqualWeightSums<CompensatedSum, M> sums_;
};

// values = S1 / N and ESS = N; second order also stderr = sqrt(max(0, S2/N - (S1/N)²) / N).
template <Moments M>
AsvResult uniform_result(const EqualWeightSums<CompensatedSum, M>& sums, std::size_t drawn,
                         std::optional<std::uint64_t> seed) {
  const std::size_t n = sums.sums.size();
  const double count = static_cast<double>(drawn);
  AsvResult result;
  result.values.resize(n);
  for (std::size_t v = 0; v < n; ++v) result.values[v] = sums.sums[v].sum / count;
  if constexpr (M == Moments::kSecond) {
    std::vector<double> stderr_(n);
    for (std::size_t v = 0; v < n; ++v) {
      const double mean = sums.sums[v].sum / count;
      stderr_[v] = floored_sqrt((sums.sq[v].sum / count - mean * mean) / count);
    }
    result.stderr_ = std::move(stderr_);
  }
  result.ess = count;
  result.n_samples = drawn;
  result.seed = seed;
  result.is_exact = false;
  return result;
}

// The adaptive uniform estimators: batches of uniform draws under the shared stopping rule,
// with no ESS gate.
template <ValueFunctionContract F>
Result<AsvResult> uniform_adaptive(const F& f, const AdaptiveConfig& config,
                                   std::span<const CoalitionMask> parent_masks,
                                   std::uint64_t memo_budget,
                                   UniformDraws::OverBudget over_budget) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  UniformRun<F, Moments::kSecond> uniform(f, parent_masks, config.seed, memo_budget, over_budget,
                                          adaptive_batch_capacity(config));
  std::size_t drawn = 0;
  const auto add_batch = [&](std::size_t b) -> Status {
    VELMORA_RETURN_IF_ERROR(uniform.add(b));
    drawn += b;
    return {};
  };
  const auto estimate = [&](std::size_t v) {
    return uniform.sums().sums[v].sum / static_cast<double>(drawn);
  };
  VELMORA_ASSIGN_OR_RETURN(const AdaptiveRun run, run_until_settled(
                                                      config, parent_masks.size(), add_batch,
                                                      [](std::size_t) { return true; }, estimate));
  AsvResult result = uniform_result(uniform.sums(), run.drawn, config.seed);
  result.converged = run.converged;
  return result;
}

}  // namespace

Result<AsvResult> approximate_asv(const Dag& dag, const ValueFunction& f,
                                  std::optional<std::uint64_t> seed,
                                  std::optional<std::size_t> num_threads, std::size_t n_samples,
                                  bool parallel) {
  VELMORA_RETURN_IF_ERROR(check_common(n_samples));
  // Zero chunks would leave every weight sum at 0 and every value at 0/0.
  if (parallel && seed && num_threads == std::size_t{0}) {
    return std::unexpected(VelmoraError::invalid_config("num_threads must be > 0"));
  }
  VELMORA_RETURN_IF_ERROR(check_mask_size(dag.size(), "approx"));
  const SamplerInputs in(dag);
  VELMORA_ASSIGN_OR_RETURN(const SampleTotals totals,
                           run_plan<MaskTraits>(in, f, seed, num_threads, n_samples, parallel));
  return importance_result(totals, n_samples, seed);
}

Result<AsvResult> approximate_asv_batched(const Dag& dag, const BatchValueFunction& f,
                                          std::optional<std::uint64_t> seed,
                                          std::optional<std::size_t> batch_size,
                                          std::size_t n_samples) {
  VELMORA_RETURN_IF_ERROR(check_common(n_samples));
  VELMORA_RETURN_IF_ERROR(check_mask_size(dag.size(), "approx with value_fn_batch"));
  const std::size_t batch =
      std::min(std::max<std::size_t>(batch_size.value_or(kDefaultBatchSize), 1), n_samples);
  const SamplerInputs in(dag);
  VELMORA_ASSIGN_OR_RETURN(const SampleTotals totals,
                           run_batched<MaskTraits>(in, f, seed, batch, n_samples));
  return importance_result(totals, n_samples, seed);
}

Result<AsvResult> approximate_asv_adaptive(const Dag& dag, const ValueFunction& f,
                                           const AdaptiveConfig& config) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  VELMORA_RETURN_IF_ERROR(check_mask_size(dag.size(), "approx_adaptive"));
  const SamplerInputs in(dag);
  return adaptive_importance<MaskTraits>(in, f, config);
}

Result<AsvResult> approximate_asv_adaptive_batched(const Dag& dag, const BatchValueFunction& f,
                                                   const AdaptiveConfig& config) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  VELMORA_RETURN_IF_ERROR(check_mask_size(dag.size(), "approx_adaptive_batch"));
  const SamplerInputs in(dag);
  return adaptive_importance<MaskTraits>(in, f, config);
}

Result<AsvResult> approximate_asv_uniform_sparse(const ValueFunction& f,
                                                 std::optional<std::uint64_t> seed,
                                                 std::size_t n_samples,
                                                 std::span<const CoalitionMask> parent_masks,
                                                 std::uint64_t memo_budget) {
  VELMORA_RETURN_IF_ERROR(check_common(n_samples));
  UniformRun<ValueFunction, Moments::kFirst> uniform(f, parent_masks, seed, memo_budget,
                                                     fixed_over_budget, 0);
  VELMORA_RETURN_IF_ERROR(uniform.add(n_samples));
  return uniform_result(uniform.sums(), n_samples, seed);
}

Result<AsvResult> approximate_asv_uniform_sparse_adaptive(
    const ValueFunction& f, const AdaptiveConfig& config,
    std::span<const CoalitionMask> parent_masks, std::uint64_t memo_budget) {
  return uniform_adaptive(f, config, parent_masks, memo_budget, adaptive_over_budget);
}

Result<AsvResult> approximate_asv_uniform_sparse_adaptive_batched(
    const BatchValueFunction& f, const AdaptiveConfig& config,
    std::span<const CoalitionMask> parent_masks, std::uint64_t memo_budget) {
  return uniform_adaptive(f, config, parent_masks, memo_budget, adaptive_batched_over_budget);
}

}  // namespace velmora
