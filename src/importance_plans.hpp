// The plans of the fixed-budget importance estimators, written once over the coalition
// traits: one shifted run on the calling thread, seeded chunks and unseeded pool pieces on the
// default task arena, and batches evaluated by a batch value function. The mask and the
// word-array estimators are their instances.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "coalition.hpp"
#include "error.hpp"
#include "interrupt.hpp"
#include "pool_tasks.hpp"
#include "rng.hpp"
#include "sampling.hpp"
#include "walk.hpp"

namespace velmora {

// Orderings per call of a batch value function when the caller gives no batch size.
inline constexpr std::size_t kDefaultBatchSize = 256;

// InvalidConfig "n_samples must be > 0" for no orderings.
Status check_n_samples(std::size_t n_samples);
// The settings checks of the single-function estimator, before anything is drawn.
Status check_sampling_settings(std::size_t n_samples, std::optional<std::uint64_t> seed,
                               std::optional<std::size_t> num_threads, bool parallel);
// The settings check of the batched estimator, and its batch size: absent 256, 0 taken as 1,
// never more than the orderings.
Result<std::size_t> checked_batch_size(std::size_t n_samples,
                                       std::optional<std::size_t> batch_size);

// Sums a plan hands on, with the shift their weights are taken in.
struct ShiftedTotals {
  SampleTotals totals;
  ParallelShift shift;
};

// The sums of chunks or pieces, merged in their order whatever order they finished in, or the
// first failure in that order.
inline Result<SampleTotals> combine_in_order(
    std::vector<std::optional<Result<ShiftedTotals>>>& results, std::size_t n) {
  for (auto& r : results) VELMORA_RETURN_IF_ERROR(*r);
  ShiftedTotals combined{SampleTotals(n), {}};
  for (auto& r : results) merge_shifted(combined.totals, combined.shift, (*r)->totals, (*r)->shift);
  return std::move(combined.totals);
}

// One shifted, compensated run on the calling thread.
template <CoalitionTraits Traits>
Result<SampleTotals> run_sequential(const SamplerInputs& in, const ValueFunction& f,
                                    std::uint64_t seed, std::size_t n_samples) {
  ImportanceStream<Traits> stream(in, f, seed, n_samples);
  ImportanceSums<CompensatedSum> acc(in.n);
  LogWeightShift shift;
  InterruptPoll poll;
  for (std::size_t i = 0; i < n_samples; ++i) {
    VELMORA_RETURN_IF_ERROR(poll.check(in.n + 1));
    VELMORA_RETURN_IF_ERROR(stream.step(shift, acc));
  }
  return acc.totals();
}

// One chunk of a seeded parallel run: own generator, cache, compensated sums and shift. Once
// another chunk has failed it stops at its next ordering; the run then discards its partial
// sums.
template <CoalitionTraits Traits>
Result<ShiftedTotals> run_chunk(const SamplerInputs& in, const ValueFunction& f, std::uint64_t seed,
                                std::size_t count, const std::atomic<bool>& stop) {
  ImportanceStream<Traits> stream(in, f, seed, count);
  ImportanceSums<CompensatedSum> acc(in.n);
  ParallelShift shift;
  InterruptPoll poll;
  for (std::size_t i = 0; i < count; ++i) {
    if (stop.load(std::memory_order_relaxed)) break;
    VELMORA_RETURN_IF_ERROR(poll.check(in.n + 1));
    VELMORA_RETURN_IF_ERROR(stream.step(shift, acc));
  }
  return ShiftedTotals{acc.totals(), shift};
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
  std::vector<std::optional<Result<ShiftedTotals>>> results(work.size());
  std::atomic<bool> stop{false};
  run_indexed_on_pool(work.size(), [&](std::size_t i) {
    auto res = run_chunk<Traits>(in, f, chunk_seed(seed, work[i].index), work[i].count, stop);
    if (!res) stop.store(true, std::memory_order_relaxed);
    results[i] = std::move(res);
  });
  return combine_in_order(results, in.n);
}

// Orderings an unseeded pool piece claims at a time: small enough that a piece whose thread
// started late or was slowed still leaves no long tail, large enough that claiming costs
// nothing next to walking.
inline constexpr std::size_t kPoolClaim = 64;

// Claims the next block of at most kPoolClaim orderings out of `total`; 0 once none are left.
// A compare-and-swap instead of fetch_add, so the counter never runs past `total` and wraps.
std::size_t claim_orderings(std::atomic<std::size_t>& next, std::size_t total);

// One piece of an unseeded pool run: fresh entropy stream, cache, plain sums and shift, kept
// for the whole run. It claims blocks of orderings until none are left, so the pieces balance
// their work among themselves without a new piece (and a new cache) for each stolen range.
// Once another piece has failed it stops at its next ordering; the run then discards its sums.
template <CoalitionTraits Traits>
Result<ShiftedTotals> run_pool_piece(const SamplerInputs& in, const ValueFunction& f,
                                     std::atomic<std::size_t>& next, std::size_t n_samples,
                                     std::atomic<bool>& stop) {
  ImportanceStream<Traits> stream(in, f, std::nullopt);
  ShiftedTotals piece{SampleTotals(in.n), {}};
  InterruptPoll poll;
  while (const std::size_t count = claim_orderings(next, n_samples)) {
    for (std::size_t i = 0; i < count; ++i) {
      if (stop.load(std::memory_order_relaxed)) return piece;
      Status walked = poll.check(in.n + 1);
      if (walked) walked = stream.step(piece.shift, piece.totals);
      if (!walked) {
        stop.store(true, std::memory_order_relaxed);
        return std::unexpected(std::move(walked.error()));
      }
    }
  }
  return piece;
}

// Unseeded pool plan: no more pieces than the pool has threads. Each piece evaluates a
// coalition at most once (while its cache has room), so a coalition costs at most that many
// value calls however many orderings ask for it.
template <CoalitionTraits Traits>
Result<SampleTotals> run_unseeded_pool(const SamplerInputs& in, const ValueFunction& f,
                                       std::size_t n_samples) {
  const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t pieces =
      std::clamp<std::size_t>((n_samples + kPoolClaim - 1) / kPoolClaim, 1, threads);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::optional<Result<ShiftedTotals>>> results(pieces);
  run_indexed_on_pool(pieces, [&](std::size_t i) {
    results[i] = run_pool_piece<Traits>(in, f, next, n_samples, stop);
  });
  return combine_in_order(results, in.n);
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
  BatchPrefetch<Traits> prefetch(in.n);
  typename Traits::BatchValues values(in.n, batch);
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

// The fixed-budget estimate with the coalitions of `Traits`; settings already checked.
template <CoalitionTraits Traits>
Result<AsvResult> estimate_fixed_budget(const Dag& dag, const ValueFunction& f,
                                        std::optional<std::uint64_t> seed,
                                        std::optional<std::size_t> num_threads,
                                        std::size_t n_samples, bool parallel) {
  const SamplerInputs in(dag);
  VELMORA_ASSIGN_OR_RETURN(const SampleTotals totals,
                           run_plan<Traits>(in, f, seed, num_threads, n_samples, parallel));
  return importance_result(totals, n_samples, seed);
}

template <CoalitionTraits Traits>
Result<AsvResult> estimate_fixed_budget_batched(const Dag& dag, const BatchValueFunction& f,
                                                std::optional<std::uint64_t> seed,
                                                std::size_t batch, std::size_t n_samples) {
  const SamplerInputs in(dag);
  // A batch beyond what may be held at once runs as batches of that size: the same draws
  // and the same steps.
  VELMORA_ASSIGN_OR_RETURN(
      const SampleTotals totals,
      run_batched<Traits>(in, f, seed, std::min(batch, held_orderings(in.n)), n_samples));
  return importance_result(totals, n_samples, seed);
}

}  // namespace velmora
