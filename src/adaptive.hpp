// Adaptive estimators: the checks of their settings, the stopping rule they all share (batches
// until the estimates settle or max_samples orderings are drawn), and the importance-sampled
// adaptive estimator, written over coalition traits so that the mask path and the word-array
// path are its instances.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "asv_result.hpp"
#include "sampling.hpp"
#include "walk.hpp"

namespace velmora {

// ---- Settings -----------------------------------------------------------------------------

// Refuses the first broken rule of the settings table, in its order: batch_size > 0,
// min_samples ≤ max_samples, max_samples > 0 (no orderings would leave every value at 0/0).
// Nothing is drawn before this check.
Status check_adaptive(const AdaptiveConfig& config);

// ---- Stopping rule ------------------------------------------------------------------------

// The convergence test: the largest relative change of any node's estimate since the
// previous test. Estimates of the previous test start as NaN, so the first test never
// settles.
class SettleTest {
 public:
  explicit SettleTest(std::size_t n);

  // Makes a test of `estimate(v)` for every node against the previous test and remembers the
  // new estimates. True when the largest change is below `rel_tol`: a node never tested (or
  // last estimated as NaN) changes by +infinity; NaN changes are ignored; no nodes, no change.
  template <typename Estimate>
  bool settled(Estimate&& estimate, double rel_tol) {
    double largest = 0.0;
    for (std::size_t v = 0; v < prev_.size(); ++v) {
      const double now = estimate(v);
      const double change = relative_change(now, prev_[v]);
      if (change > largest) largest = change;  // false for NaN
      prev_[v] = now;
    }
    return largest < rel_tol;
  }

  static double relative_change(double now, double prev);

 private:
  std::vector<double> prev_;
};

// sqrt(max(0, x)) for a difference of sums that rounding may push below 0; NaN stays NaN.
double floored_sqrt(double x);

// How an adaptive run ended.
struct AdaptiveRun {
  std::size_t drawn = 0;
  bool converged = false;
};

// The batch loop of every adaptive estimator (the settings have been checked):
// `add_batch(b)` draws, evaluates and adds b orderings; once min_samples orderings are in,
// each batch after which `testable(drawn)` holds (the importance samplers' ESS gate) makes a
// test of `estimate(v)`. Ends when a test settles or max_samples orderings are drawn; the last
// batch is cut to fit max_samples exactly. The first failure of a batch ends the run.
template <typename AddBatch, typename Testable, typename Estimate>
Result<AdaptiveRun> run_until_settled(const AdaptiveConfig& config, std::size_t n,
                                      AddBatch&& add_batch, Testable&& testable,
                                      Estimate&& estimate) {
  SettleTest test(n);
  AdaptiveRun run;
  while (run.drawn < config.max_samples) {
    const std::size_t b = std::min(config.batch_size, config.max_samples - run.drawn);
    VELMORA_RETURN_IF_ERROR(add_batch(b));
    run.drawn += b;
    if (run.drawn >= config.min_samples && testable(run.drawn) &&
        test.settled(estimate, config.rel_tol)) {
      run.converged = true;
      break;
    }
  }
  return run;
}

// Orderings held at once by a run on n nodes: one batch, never more than the run draws, and
// never more than held_orderings(n) (larger batches go in pieces).
inline std::size_t adaptive_batch_capacity(const AdaptiveConfig& config, std::size_t n) {
  return std::min({config.batch_size, config.max_samples, held_orderings(n)});
}

// Calls `piece(count)` for consecutive pieces of at most `capacity` orderings that make up
// `b`; the first failure ends it.
template <typename Piece>
Status in_pieces(std::size_t b, std::size_t capacity, Piece&& piece) {
  for (std::size_t done = 0; done < b;) {
    const std::size_t count = std::min(capacity, b - done);
    VELMORA_RETURN_IF_ERROR(piece(count));
    done += count;
  }
  return {};
}

// ---- Importance-sampled adaptive estimator ------------------------------------------------

// Sums of an adaptive importance run: second order for the delta-method error, compensated.
using AdaptiveImportanceSums = ImportanceSums<CompensatedSum, Moments::kSecond>;

// values = S1 / W; stderr = sqrt(max(0, Σw²Δv² − 2μ Σw²Δv + μ² Σw²)) / W with μ = S1 / W
// (the delta-method error of the ratio, 0 when every ordering contributes the same);
// ESS = W² / W2.
AsvResult adaptive_importance_result(const ImportanceSums<PlainSum, Moments::kSecond>& totals,
                                     const AdaptiveRun& run, std::optional<std::uint64_t> seed);

// Batches of orderings from the stream `draws` of a graph of `n` nodes (draw() -> log-weight,
// order(): the sequential sampler or a hook proposal), each batch drawn whole, then evaluated
// (one prefetch call for a batch value function), then weighed against the running shift of
// its largest log-weight and walked in draw order; a test is made only when the ESS ratio
// (W² / W2) / N reaches ess_ratio_min. `f` is a ValueFunction or a BatchValueFunction: with
// the same seed both walk the same orderings with the same weights and sums, so their
// results agree bit for bit. The settings have been checked.
template <CoalitionTraits Traits, typename Draws, ValueFunctionContract F>
Result<AsvResult> adaptive_importance_from(Draws& draws, std::size_t n, const F& f,
                                           const AdaptiveConfig& config) {
  const std::size_t capacity = adaptive_batch_capacity(config, n);
  EvaluationFor<Traits, F> eval(f, n, capacity);
  ImportanceBatch batch(capacity, n);
  typename Traits::Running coalition = Traits::make_running(n);
  AdaptiveImportanceSums acc(n);
  LogWeightShift shift;
  const auto add_batch = [&](std::size_t b) -> Status {
    return in_pieces(b, capacity, [&](std::size_t count) -> Status {
      batch.draw(draws, count);
      VELMORA_RETURN_IF_ERROR(eval.prefetch(batch.orderings()));
      return batch.walk(shift, coalition, eval.values(), acc);
    });
  };
  const auto ess_ratio_reached = [&](std::size_t drawn) {
    const double ess = acc.w.sum * acc.w.sum / acc.w2.sum;
    return ess / static_cast<double>(drawn) >= config.ess_ratio_min;
  };
  const auto estimate = [&](std::size_t v) { return acc.sums[v].sum / acc.w.sum; };
  VELMORA_ASSIGN_OR_RETURN(const AdaptiveRun run,
                           run_until_settled(config, n, add_batch, ess_ratio_reached, estimate));
  return adaptive_importance_result(acc.totals(), run, config.seed);
}

// The run over the sequential sampler's orderings.
template <CoalitionTraits Traits, ValueFunctionContract F>
Result<AsvResult> adaptive_importance(const SamplerInputs& in, const F& f,
                                      const AdaptiveConfig& config) {
  ImportanceDraws draws(in, config.seed);
  return adaptive_importance_from<Traits>(draws, in.n, f, config);
}

}  // namespace velmora
