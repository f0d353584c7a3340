/*
 * Checks adaptive settings against a table of rules, gives the relative-change measure behind the
 * settle test, and turns the second-order importance sums of a finished run into values,
 * delta-method errors and the ESS.
 */
#include "adaptive.hpp"

#include <cmath>
#include <limits>

namespace velmora {

namespace {

// The settings every adaptive estimator refuses, in the order they are tested.
struct AdaptiveRule {
  bool (*broken)(const AdaptiveConfig&);
  const char* message;
};

// Order matters: a config with batch_size 0 and min_samples above max_samples reports only the
// batch_size message, because check_adaptive returns on the first broken rule.
constexpr AdaptiveRule kAdaptiveRules[] = {
    {[](const AdaptiveConfig& c) { return c.batch_size == 0; }, "batch_size must be > 0"},
    {[](const AdaptiveConfig& c) { return c.min_samples > c.max_samples; },
     "min_samples must be ≤ max_samples"},
    {[](const AdaptiveConfig& c) { return c.max_samples == 0; }, "max_samples must be > 0"},
};

}  // namespace

Status check_adaptive(const AdaptiveConfig& config) {
  for (const AdaptiveRule& rule : kAdaptiveRules) {
    if (rule.broken(config)) return std::unexpected(VelmoraError::invalid_config(rule.message));
  }
  return {};
}

double floored_sqrt(double x) { return std::sqrt(x < 0.0 ? 0.0 : x); }

SettleTest::SettleTest(std::size_t n) : prev_(n, std::numeric_limits<double>::quiet_NaN()) {}

double SettleTest::relative_change(double now, double prev) {
  if (std::isnan(prev)) return std::numeric_limits<double>::infinity();
  // The 1e-10 keeps a previous estimate of exactly 0 from dividing by zero: prev 0 and now 0.5
  // give 5e9, far above any usual tolerance, so a zero estimate keeps the run going until it stops
  // moving.
  return std::fabs(now - prev) / (std::fabs(prev) + 1e-10);
}

AsvResult adaptive_importance_result(const ImportanceSums<PlainSum, Moments::kSecond>& totals,
                                     const AdaptiveRun& run, std::optional<std::uint64_t> seed) {
  const std::size_t n = totals.sums.size();
  const double w = totals.w.sum;
  AsvResult result;
  result.values.resize(n);
  std::vector<double> stderr_(n);
  for (std::size_t v = 0; v < n; ++v) {
    const double mu = totals.sums[v].sum / w;
    result.values[v] = mu;
    const double spread =
        totals.sq[v].sum - 2.0 * mu * totals.cross[v].sum + mu * mu * totals.w2.sum;
    stderr_[v] = floored_sqrt(spread) / w;
  }
  result.stderr_ = std::move(stderr_);
  result.ess = w * w / totals.w2.sum;
  result.n_samples = run.drawn;
  result.converged = run.converged;
  result.seed = seed;
  result.is_exact = false;
  return result;
}

}  // namespace velmora
