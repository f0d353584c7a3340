#include "accurate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "adaptive.hpp"
#include "approx.hpp"
#include "dag_dp_sparse.hpp"
#include "importance.hpp"
#include "numerics.hpp"
#include "sampling.hpp"

namespace velmora {

namespace {

// ---- Counting, exact values and uniform orderings ----------------------------------------
// What the choice needs of the ideal lattice: a count within a cap, exact values over the
// ideals, and a stream of exactly uniform orderings where the order counts fit.

constexpr const char* kExactName = "exact_dag_sparse";
// Ideals that the exact programme may hold: its memory budget at its charge per ideal.
constexpr std::uint64_t kIdealBudget = 2147483648ULL / kSparseBytesPerState;

// The number of order ideals when it is at most `cap`; nothing beyond the cap is stored.
std::optional<std::uint64_t> count_ideals_within(const GraphFacts& g, std::uint64_t cap) {
  const std::size_t n = g.dag.size();
  if (n > kCountingMaskNodes || cap == 0) return std::nullopt;
  absl::flat_hash_set<CoalitionMask> seen{0};
  std::vector<CoalitionMask> queue{0};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const CoalitionMask s = queue[i];
    for (std::size_t v = 0; v < n; ++v) {
      if ((s & node_bit(v)) != 0 || (g.parent_masks[v] & ~s) != 0) continue;
      if (!seen.insert(s | node_bit(v)).second) continue;
      if (seen.size() > cap) return std::nullopt;
      queue.push_back(s | node_bit(v));
    }
  }
  return seen.size();
}

Result<AsvResult> exact_over_ideals(const GraphFacts& g, const ValueFunction& f) {
  return dag_exact_asv_sparse(g.dag, SparseConfig{kCountingMaskNodes, 2147483648ULL},
                              g.parent_masks, f);
}

// The failures after which the exact programme gives way to sampling: its own limits, all met
// before the first value call.
bool exact_gives_way(const VelmoraError& e) {
  return e.kind() == ErrorKind::InvalidConfig || e.kind() == ErrorKind::LinearExtensionOverflow;
}

VelmoraError uniform_over_budget(std::uint64_t budget_mb, std::size_t entries) {
  return VelmoraError::linear_extension_overflow("explain_accurate: order count memo exceeded " +
                                                 std::to_string(budget_mb) + "MB at " +
                                                 std::to_string(entries) + " entries");
}

// Whether every count a uniform draw needs fits: the count of the whole graph recurses through
// all of them.
bool uniform_counts_fit(const GraphFacts& g) {
  const std::size_t n = g.dag.size();
  if (n > kCountingMaskNodes) return false;
  CountMemo memo;
  return dp_ind_lazy(low_bits(n), g.parent_masks, n, memo, kCountMemoBudget / kSparseBytesPerState)
      .has_value();
}

// Exactly uniform orderings as a stream of log-weight 0; a failed draw is kept for status().
class UniformStream {
 public:
  UniformStream(std::span<const CoalitionMask> parent_masks, std::optional<std::uint64_t> seed)
      : draws_(parent_masks, seed, kCountMemoBudget, uniform_over_budget) {}

  double draw() {
    if (auto drawn = draws_.draw(); !drawn && !failed_) failed_ = std::move(drawn.error());
    return 0.0;
  }
  std::span<const NodeId> order() const { return draws_.order(); }
  Status status() const {
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  UniformDraws draws_;
  std::optional<VelmoraError> failed_;
};

// ---- Sampling towards the target ---------------------------------------------------------

// Whether a walk would find `c` in the cache, so that it costs no call.
bool cached(const ValueCache& cache, const MaskCoalition& c) { return cache.contains(c.bits); }
bool cached(const LargeCoalitionCache& cache, const LargeCoalition& c) {
  return cache.find(c.words()).has_value();
}

// One weighted run that goes on batch by batch while the caller watches its error and its
// calls; values through one cache for the whole run.
template <CoalitionTraits Traits, typename Draws>
class TargetRun {
 public:
  TargetRun(Draws& draws, std::size_t n, const ValueFunction& f, std::size_t capacity)
      : draws_(draws),
        cache_(Traits::make_cache(n)),
        value_(cache_, f, n),
        batch_(capacity, n),
        coalition_(Traits::make_running(n)),
        acc_(n) {}
  TargetRun(const TargetRun&) = delete;
  TargetRun& operator=(const TargetRun&) = delete;

  // Draws the next `b` orderings (at most the capacity).
  Status draw(std::size_t b) {
    batch_.draw(draws_, b);
    if constexpr (requires { draws_.status(); }) VELMORA_RETURN_IF_ERROR(draws_.status());
    return {};
  }
  // Calls the walk of a batch of one ordering would make: its coalitions not in the cache.
  std::uint64_t missing_calls() {
    std::uint64_t missing = 0;
    for (const SampledOrdering& d : batch_.orderings()) {
      coalition_.clear();
      missing += !cached(cache_, coalition_);
      for (NodeId v : d.order) {
        coalition_.insert(v);
        missing += !cached(cache_, coalition_);
      }
    }
    return missing;
  }
  // Walks the drawn orderings into the sums.
  Status walk() {
    VELMORA_RETURN_IF_ERROR(batch_.walk(shift_, coalition_, value_, acc_));
    drawn_ += batch_.orderings().size();
    return {};
  }

  std::size_t drawn() const { return drawn_; }
  double ess() const { return acc_.w.sum * acc_.w.sum / acc_.w2.sum; }
  AsvResult result(bool met, std::optional<std::uint64_t> seed) const {
    return adaptive_importance_result(acc_.totals(), AdaptiveRun{drawn_, met}, seed);
  }

 private:
  Draws& draws_;
  typename Traits::Cache cache_;
  typename Traits::Value value_;  // refers to cache_
  ImportanceBatch batch_;
  typename Traits::Running coalition_;
  AdaptiveImportanceSums acc_;
  LogWeightShift shift_;
  std::size_t drawn_ = 0;
};

// z × the largest standard error over the largest |value|: the half-width of the widest
// interval relative to the scale of the values. 0 when nothing varies.
double relative_half_width(const AsvResult& r, double z) {
  double top = 0.0, widest = 0.0;
  for (double v : r.values) top = std::fmax(top, std::fabs(v));
  if (r.stderr_) {
    for (double s : *r.stderr_) widest = std::fmax(widest, s);
  }
  if (widest == 0.0) return 0.0;
  return top == 0.0 ? std::numeric_limits<double>::infinity() : z * widest / top;
}

struct Sampled {
  AsvResult result;
  double relative_half_width = 0.0;
  bool target_met = false;
  std::optional<double> predicted_calls;
  bool gave_way = false;  // the exact programme took over after the pilot
};

// Samples until the target is met, the budget has no room for another ordering or max_samples
// orderings are drawn. With a target, once the pilot has measured the spread it predicts the
// calls the target needs and offers them to `exact_instead`, which returns true when it has
// computed the values exactly for fewer; the run then ends with `gave_way`.
template <CoalitionTraits Traits, typename Draws, typename ExactInstead>
Result<Sampled> sample_to_target(Draws& draws, std::size_t n, const ValueFunction& f,
                                 const std::uint64_t& calls, const AccurateConfig& config, double z,
                                 ExactInstead&& exact_instead) {
  const std::size_t capacity = std::min(config.batch_size, config.max_samples);
  TargetRun<Traits, Draws> run(draws, n, f, capacity);
  Sampled out;
  bool predicted = !config.rel_error;  // a budget alone needs no prediction
  std::size_t next = std::min(capacity, kPilotOrderings);
  const std::uint64_t per_ordering = n + 1;  // the most calls one ordering can make
  while (run.drawn() < config.max_samples) {
    std::size_t b = std::min(next, config.max_samples - run.drawn());
    // Near the end of a budget, one ordering at a time, and only if its missing coalitions
    // fit: most of an ordering's coalitions are in the cache by then.
    bool last_orderings = false;
    if (config.max_calls) {
      const std::uint64_t room = *config.max_calls > calls ? *config.max_calls - calls : 0;
      if (room == 0) break;
      b = static_cast<std::size_t>(std::min<std::uint64_t>(b, room / per_ordering));
      if (b == 0) {
        b = 1;
        last_orderings = true;
      }
    }
    VELMORA_RETURN_IF_ERROR(run.draw(b));
    if (last_orderings && calls + run.missing_calls() > *config.max_calls) break;
    VELMORA_RETURN_IF_ERROR(run.walk());
    out.result = run.result(false, config.seed);
    out.relative_half_width = relative_half_width(out.result, z);
    next = capacity;
    if (!config.rel_error) continue;
    // Orderings the target needs: the error falls as one over the square root of their number.
    const double ratio = out.relative_half_width / *config.rel_error;
    const double needed = static_cast<double>(run.drawn()) * ratio * ratio;
    if (!predicted && (run.ess() >= 30.0 || run.drawn() >= 5 * kPilotOrderings)) {
      predicted = true;
      // Calls grow at most in proportion to orderings: the cache only slows them down.
      out.predicted_calls = static_cast<double>(calls) *
                            std::fmax(needed, static_cast<double>(run.drawn())) /
                            static_cast<double>(run.drawn());
      VELMORA_ASSIGN_OR_RETURN(const bool exact, exact_instead(*out.predicted_calls));
      if (exact) {
        out.gave_way = true;
        return out;
      }
    }
    if (run.ess() >= kLeastTargetEss && out.relative_half_width <= *config.rel_error) {
      out.target_met = true;
      break;
    }
    if (!predicted) {
      next = std::min(capacity, kPilotOrderings);
    } else if (std::isfinite(needed) && needed > static_cast<double>(run.drawn())) {
      // Aim a little past the prediction, in steps of at least a pilot.
      const double rest = 1.1 * (needed - static_cast<double>(run.drawn())) + 1.0;
      next = std::clamp<std::size_t>(static_cast<std::size_t>(std::fmin(rest, 1e18)),
                                     std::min(capacity, kPilotOrderings), capacity);
    }
  }
  out.result.converged = out.target_met;
  return out;
}

// `x` with `decimals` digits after the point.
std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

}  // namespace

Status check_accurate(const AccurateConfig& config) {
  const auto refuse = [](const char* text) -> Status {
    return std::unexpected(VelmoraError::invalid_config(text));
  };
  if (!config.rel_error && !config.max_calls) {
    return refuse("explain_accurate needs rel_error, max_calls or both");
  }
  if (config.rel_error && !(*config.rel_error > 0.0 && std::isfinite(*config.rel_error))) {
    return refuse("rel_error must be a finite number > 0");
  }
  if (config.max_calls == std::uint64_t{0}) return refuse("max_calls must be > 0");
  if (!(config.ci > 0.0 && config.ci < 1.0)) return refuse("ci must be in (0, 1)");
  if (config.batch_size == 0) return refuse("batch_size must be > 0");
  if (config.max_samples == 0) return refuse("max_samples must be > 0");
  return {};
}

Result<AccurateResult> select_accurate(const GraphFacts& g, const ValueFunction& f,
                                       const AccurateConfig& config) {
  VELMORA_RETURN_IF_ERROR(check_accurate(config));
  const std::size_t n = g.dag.size();
  std::uint64_t calls = 0;
  const ValueFunction counted = [&calls, &f](std::span<const NodeId> c) {
    ++calls;
    return f(c);
  };
  const double z = normal_quantile((1.0 + config.ci) * 0.5);
  AccurateResult out;
  std::optional<std::uint64_t> ideals;
  std::string exact_note;  // why exact was not taken, when it was tried

  // Exact values over the ideals: on success the choice is made; a failure of the programme's
  // own limits leaves sampling to go on.
  const auto try_exact = [&](std::string reason) -> Result<bool> {
    Result<AsvResult> exact = exact_over_ideals(g, counted);
    if (!exact) {
      if (!exact_gives_way(exact.error())) return std::unexpected(std::move(exact.error()));
      exact_note = "; the exact programme gave way: " + exact.error().message();
      return false;
    }
    out.result = std::move(*exact);
    out.result.stderr_ = std::vector<double>(n, 0.0);
    out.result.selected_method = kExactName;
    out.result.n_order_ideals = ideals;
    out.proposal.reset();
    out.reason = std::move(reason);
    out.target_met = true;
    return true;
  };
  const auto finish = [&]() -> Result<AccurateResult> {
    out.value_calls = calls;
    return std::move(out);
  };

  // First the ideals that are cheaper than anything sampling could learn: within the calls of
  // a pilot (with a target) or within the budget (without one).
  const std::uint64_t pilot_calls = kPilotOrderings * (n > 0 ? n - 1 : 0) + 2;
  std::uint64_t cap = config.rel_error ? pilot_calls : kIdealBudget;
  if (config.max_calls) cap = std::min(cap, *config.max_calls);
  cap = std::min(cap, kIdealBudget);
  ideals = count_ideals_within(g, cap);
  std::uint64_t last_cap = cap;  // the largest count of ideals tried without reaching the end
  if (ideals) {
    const std::string why = config.rel_error
                                ? std::to_string(*ideals) +
                                      " order ideals: no more value calls than a pilot of " +
                                      std::to_string(kPilotOrderings) + " orderings (up to " +
                                      std::to_string(pilot_calls) + ")"
                                : std::to_string(*ideals) + " order ideals: within the budget of " +
                                      std::to_string(*config.max_calls) + " value calls";
    VELMORA_ASSIGN_OR_RETURN(const bool done, try_exact(why));
    if (done) return finish();
  }
  const bool exact_ruled_out = ideals.has_value();  // tried and refused by its limits

  // After the pilot: exact when the ideals are fewer than the calls sampling needs.
  const auto exact_instead = [&](double predicted) -> Result<bool> {
    if (exact_ruled_out) return false;
    std::uint64_t room = kIdealBudget;
    if (config.max_calls)
      room = std::min(room, *config.max_calls - std::min(calls, *config.max_calls));
    const std::uint64_t within =
        std::min<std::uint64_t>(room, static_cast<std::uint64_t>(std::fmin(predicted, 1.8e19)));
    if (within <= cap) return false;  // no more ideals fit than were counted before
    ideals = count_ideals_within(g, within);
    if (!ideals) {
      last_cap = within;
      return false;
    }
    return try_exact(std::to_string(*ideals) + " order ideals: fewer value calls than the " +
                     fixed(predicted, 0) + " that sampling was predicted to need for rel_error " +
                     fixed(*config.rel_error, 4));
  };
  // Why the ideals were not the cheaper way, for a sampled result.
  const auto ideals_note = [&]() -> std::string {
    if (!exact_note.empty()) return exact_note;
    if (n > kCountingMaskNodes) return "; order ideals not counted past 63 nodes";
    return "; more than " + std::to_string(last_cap) + " order ideals";
  };

  const auto take = [&](Sampled s, const char* method, std::string why) -> Result<AccurateResult> {
    if (s.gave_way) return finish();
    out.result = std::move(s.result);
    out.result.selected_method = method;
    out.result.n_order_ideals = ideals;
    out.relative_half_width = s.relative_half_width;
    out.target_met = s.target_met;
    out.predicted_calls = s.predicted_calls;
    out.reason = std::move(why) + ideals_note();
    return finish();
  };

  if (uniform_counts_fit(g)) {
    UniformStream draws(g.parent_masks, config.seed);
    VELMORA_ASSIGN_OR_RETURN(Sampled s, sample_to_target<MaskTraits>(draws, n, counted, calls,
                                                                     config, z, exact_instead));
    out.predicted_calls = s.predicted_calls;
    return take(std::move(s), "uniform", "exactly uniform orderings: the order counts fit");
  }

  // Importance sampling with the proposal whose weights alone (no value calls) have the
  // largest effective sample size on this graph.
  const std::uint64_t pilot_seed =
      config.seed ? splitmix64_mix(*config.seed) : make_rng(std::nullopt).next_u64();
  Proposal best = Proposal::kComponents;
  double best_ratio = -1.0;
  std::string ranking;
  for (Proposal p : {Proposal::kComponents, Proposal::kDescendants, Proposal::kUniform}) {
    const double ratio =
        proposal_ess_ratio(ProposalInputs(g.dag, p), pilot_seed, kProposalPilotDraws);
    ranking +=
        (ranking.empty() ? "" : ", ") + std::string(proposal_name(p)) + " " + fixed(ratio, 3);
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best = p;
    }
  }
  const ProposalInputs in(g.dag, best);
  ProposalDraws draws(in, config.seed);
  const std::string why = "importance sampling with the '" + std::string(proposal_name(best)) +
                          "' proposal (weights-only ESS/n: " + ranking +
                          "); the order counts do not fit";
  out.proposal = best;
  if (fits_mask(n)) {
    VELMORA_ASSIGN_OR_RETURN(Sampled s, sample_to_target<MaskTraits>(draws, n, counted, calls,
                                                                     config, z, exact_instead));
    out.predicted_calls = s.predicted_calls;
    return take(std::move(s), "importance", why);
  }
  VELMORA_ASSIGN_OR_RETURN(
      Sampled s, sample_to_target<LargeTraits>(draws, n, counted, calls, config, z, exact_instead));
  out.predicted_calls = s.predicted_calls;
  return take(std::move(s), "importance", why);
}

}  // namespace velmora
