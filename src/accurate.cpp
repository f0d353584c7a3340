#include "accurate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "adaptive.hpp"
#include "approx.hpp"
#include "exact_ideals.hpp"
#include "importance.hpp"
#include "numerics.hpp"
#include "order_ideals.hpp"
#include "sampling.hpp"

namespace velmora {

namespace {

// ---- Exact values and uniform orderings over the ideals -----------------------------------

constexpr const char* kExactName = "exact_ideals";
// Ideals enumerated for the uniform sampler, at most this many times the value calls sampling
// was predicted to need: enumerating and counting cost less per ideal than a value call of a
// model, but not nothing (hepar2: seconds for a few million ideals).
constexpr std::uint64_t kUniformSetupFactor = 4;
// Proposals whose weights reach this ESS / n are close enough to uniform orderings that the
// ideals are not worth enumerating for them.
constexpr double kGoodProposal = 0.9;

// The order ideals when there are at most `cap`, else nothing.
std::optional<std::uint64_t> count_ideals_within(const Dag& dag, std::uint64_t cap) {
  if (cap == 0) return std::nullopt;
  auto count = count_order_ideals(dag, cap);
  if (!count) return std::nullopt;
  return *count;
}

// The failures after which the exact programme gives way to sampling: its own limits (budget,
// weight error bound), all met before the first value call.
bool exact_gives_way(const VelmoraError& e) {
  return e.kind() == ErrorKind::InvalidConfig || e.kind() == ErrorKind::LinearExtensionOverflow;
}

// What a uniform draw needs of the ideal lattice: from each ideal, the ideals one node larger
// (with that node), and the orders of the up-set each ideal leaves.
struct IdealSteps {
  struct Step {
    std::uint32_t to;
    std::uint32_t node;
  };
  std::vector<std::size_t> begin;  // ideal s's steps: [begin[s], begin[s + 1])
  std::vector<Step> steps;
  std::vector<WideCount> counts;
  std::size_t size() const { return counts.size(); }
};

// The steps of a DAG with at most `cap` ideals, else nothing.
std::optional<IdealSteps> ideal_steps_within(const Dag& dag, std::uint64_t cap) {
  if (cap == 0) return std::nullopt;
  OrderIdeals ideals(dag);
  IdealSteps out;
  Status found =
      ideals.enumerate(cap, "explain_accurate", [&](std::size_t s, std::size_t u, std::size_t t) {
        while (out.begin.size() <= s) out.begin.push_back(out.steps.size());
        out.steps.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(u)});
      });
  if (!found) return std::nullopt;  // past the cap, or interrupted (stops at the next poll)
  while (out.begin.size() <= ideals.size()) out.begin.push_back(out.steps.size());
  auto up = count_up_sets(ideals);
  if (!up) return std::nullopt;  // interrupted: the run stops at its next poll
  out.counts = std::move(up->counts);
  return out;
}

// Uniform orderings drawn from the up-set counts: from ideal S, the next node u with
// probability b(S ∪ {u}) / b(S), compared with a 64-bit uniform fraction, so each ordering's
// probability is right to about 2^-64 relative per step. Log-weight 0.
class IdealStream {
 public:
  IdealStream(const IdealSteps& steps, std::size_t n, std::optional<std::uint64_t> seed)
      : steps_(steps), n_(n), rng_(make_rng(seed)) {
    order_.reserve(n);
  }

  double draw() {
    order_.clear();
    std::size_t s = 0;
    for (std::size_t k = 0; k < n_; ++k) {
      const long double r = static_cast<long double>(rng_.next_u64()) * 0x1p-64L;
      const std::size_t first = steps_.begin[s], last = steps_.begin[s + 1] - 1;
      std::size_t pick = last;  // where rounding leaves the fractions short of 1
      long double sum = 0;
      for (std::size_t e = first; e < last; ++e) {
        sum += ratio(steps_.counts[steps_.steps[e].to], steps_.counts[s]);
        if (r < sum) {
          pick = e;
          break;
        }
      }
      order_.push_back(NodeId(steps_.steps[pick].node));
      s = steps_.steps[pick].to;
    }
    return 0.0;
  }
  std::span<const NodeId> order() const { return order_; }

 private:
  const IdealSteps& steps_;
  std::size_t n_;
  ChaCha12Rng rng_;
  std::vector<NodeId> order_;
};

// Every value asked for while recording, so that a method that follows in the same call (the
// exact programme or the uniform sampler after the pilot) asks for none of them again; counts
// the calls that reach `f`. Recording stops once the choice is made, bounding the memory by the
// pilot's calls.
class PilotValues {
 public:
  PilotValues(const ValueFunction& f, std::uint64_t& calls, std::size_t n)
      : f_(f),
        calls_(calls),
        values_(coalition_words(n), std::numeric_limits<std::size_t>::max()),
        words_(coalition_words(n)) {}
  PilotValues(const PilotValues&) = delete;
  PilotValues& operator=(const PilotValues&) = delete;

  Result<double> operator()(std::span<const NodeId> c) {
    std::ranges::fill(words_, 0);
    for (NodeId v : c) words_[v.index() / 64] |= std::uint64_t{1} << (v.index() % 64);
    if (const auto hit = values_.find(words_)) return *hit;
    ++calls_;
    VELMORA_ASSIGN_OR_RETURN(const double x, f_(c));
    if (recording_) values_.store(words_, x);
    return x;
  }
  void stop_recording() { recording_ = false; }

 private:
  const ValueFunction& f_;
  std::uint64_t& calls_;
  LargeCoalitionCache values_;
  std::vector<std::uint64_t> words_;
  bool recording_ = true;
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

// What the caller makes of a prediction: go on sampling, done (exact values computed), or
// start again with uniform orderings.
enum class Turn { kGoOn, kDone, kUniform };

struct Sampled {
  AsvResult result;
  double relative_half_width = 0.0;
  bool target_met = false;
  std::optional<double> predicted_calls;
  Turn turn = Turn::kGoOn;
};

// Samples until the target is met, the budget has no room for another ordering or max_samples
// orderings are drawn. With a target, once the pilot has measured the spread it predicts the
// calls the target needs and hands them, with the run's ESS / n, to `at_prediction`; a turn
// other than kGoOn ends the run there.
template <CoalitionTraits Traits, typename Draws, typename AtPrediction>
Result<Sampled> sample_to_target(Draws& draws, std::size_t n, const ValueFunction& f,
                                 const std::uint64_t& calls, const AccurateConfig& config, double z,
                                 AtPrediction&& at_prediction) {
  const std::size_t capacity = std::min({config.batch_size, config.max_samples, held_orderings(n)});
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
      VELMORA_ASSIGN_OR_RETURN(
          out.turn,
          at_prediction(*out.predicted_calls, run.ess() / static_cast<double>(run.drawn())));
      if (out.turn != Turn::kGoOn) return out;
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
  const Dag& dag = g.dag;
  const std::size_t n = dag.size();
  std::uint64_t calls = 0;
  PilotValues pilot_values(f, calls, n);
  const ValueFunction counted = [&pilot_values](std::span<const NodeId> c) {
    return pilot_values(c);
  };
  const double z = normal_quantile((1.0 + config.ci) * 0.5);
  const std::uint64_t ideal_budget = default_max_ideals(n);
  const auto room = [&] {
    return config.max_calls ? *config.max_calls - std::min(calls, *config.max_calls)
                            : std::numeric_limits<std::uint64_t>::max();
  };
  AccurateResult out;
  std::optional<std::uint64_t> ideals;
  std::uint64_t counted_past = 0;  // the graph has more ideals than this
  std::string exact_note;          // why the exact programme gave way, when it did
  bool exact_tried = false;

  // Exact values over the ideals: true when they are computed; a failure of the programme's
  // own limits leaves sampling to go on.
  const auto try_exact = [&](std::string reason) -> Result<bool> {
    exact_tried = true;
    Result<IdealsResult> exact = exact_asv_ideals(dag, IdealsConfig{*ideals}, counted);
    if (!exact) {
      if (!exact_gives_way(exact.error())) return std::unexpected(std::move(exact.error()));
      exact_note = "; the exact programme gave way: " + exact.error().message();
      return false;
    }
    out.result = std::move(exact->asv);
    out.result.stderr_ = std::vector<double>(n, 0.0);
    out.result.selected_method = kExactName;
    out.proposal.reset();
    out.reason = std::move(reason);
    out.target_met = true;
    return true;
  };
  const auto finish = [&]() -> Result<AccurateResult> {
    out.value_calls = calls;
    return std::move(out);
  };

  // 1. Ideals cheaper than anything sampling could learn: within the calls of a pilot (with a
  //    target) or within the budget (without one).
  const std::uint64_t pilot_calls = kPilotOrderings * (n > 0 ? n - 1 : 0) + 2;
  const std::uint64_t first_cap =
      std::min({config.rel_error ? pilot_calls : ideal_budget, room(), ideal_budget});
  ideals = count_ideals_within(dag, first_cap);
  if (ideals) {
    VELMORA_ASSIGN_OR_RETURN(
        const bool done,
        try_exact(config.rel_error
                      ? std::to_string(*ideals) +
                            " order ideals: no more value calls than a pilot of " +
                            std::to_string(kPilotOrderings) + " orderings (up to " +
                            std::to_string(pilot_calls) + ")"
                      : std::to_string(*ideals) + " order ideals: within the budget of " +
                            std::to_string(*config.max_calls) + " value calls"));
    if (done) return finish();
  } else {
    counted_past = first_cap;
  }

  // Without a target nothing is predicted, so no method follows the one that samples.
  if (!config.rel_error) pilot_values.stop_recording();

  // 2. The proposal whose weights alone (no value calls) have the largest ESS on this graph.
  const std::uint64_t pilot_seed =
      config.seed ? splitmix64_mix(*config.seed) : make_rng(std::nullopt).next_u64();
  Proposal best = Proposal::kComponents;
  double best_ratio = -1.0;
  std::string ranking;
  for (Proposal p : {Proposal::kComponents, Proposal::kDescendants, Proposal::kUniform}) {
    const double ratio =
        proposal_ess_ratio(ProposalInputs(dag, p), pilot_seed, kProposalPilotDraws);
    ranking +=
        (ranking.empty() ? "" : ", ") + std::string(proposal_name(p)) + " " + fixed(ratio, 3);
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best = p;
    }
  }
  const bool uniform_pays = !(best_ratio >= kGoodProposal);  // NaN too
  std::optional<IdealSteps> steps;

  // 3. After a pilot: exact when the ideals are fewer than the predicted calls; uniform
  //    orderings when the proposal is far from uniform and the ideals can be enumerated.
  const auto at_prediction = [&](double predicted, double ess_ratio) -> Result<Turn> {
    const auto clamp = [](double x) {
      return static_cast<std::uint64_t>(std::fmin(std::fmax(x, 0.0), 1.8e19));
    };
    const std::uint64_t exact_cap = std::min({clamp(predicted), room(), ideal_budget});
    std::uint64_t cap = exact_cap;
    if (uniform_pays && !steps) {
      cap = std::max(cap, std::min(clamp(kUniformSetupFactor * predicted), ideal_budget));
    }
    if (!ideals) {
      if (cap <= counted_past) {
        pilot_values.stop_recording();
        return Turn::kGoOn;
      }
      // Counted first: the count holds less per ideal than the steps of the sampler, so a
      // graph past the cap costs less memory before it is found to be.
      ideals = count_ideals_within(dag, cap);
      if (ideals && uniform_pays && !steps) steps = ideal_steps_within(dag, cap);
      if (!ideals) {
        counted_past = cap;
        pilot_values.stop_recording();
        return Turn::kGoOn;
      }
    }
    // Uniform orderings need about ess_ratio times the orderings, and so the calls, of the
    // proposal's to reach the same error.
    const double cheapest = steps ? predicted * std::fmin(1.0, ess_ratio) : predicted;
    if (!exact_tried && *ideals <= std::min({clamp(cheapest), room(), ideal_budget})) {
      VELMORA_ASSIGN_OR_RETURN(
          const bool done,
          try_exact(std::to_string(*ideals) + " order ideals: fewer value calls than the " +
                    fixed(cheapest, 0) + " that " + (steps ? "uniform " : "") +
                    "sampling was predicted to need for rel_error " + fixed(*config.rel_error, 4)));
      if (done) return Turn::kDone;
    }
    if (!steps) pilot_values.stop_recording();
    return steps ? Turn::kUniform : Turn::kGoOn;
  };

  const auto take = [&](Sampled s, const char* method, std::string why) -> Result<AccurateResult> {
    out.predicted_calls = s.predicted_calls;
    if (s.turn == Turn::kDone) return finish();
    out.result = std::move(s.result);
    out.result.selected_method = method;
    out.result.n_order_ideals = ideals;
    out.relative_half_width = s.relative_half_width;
    out.target_met = s.target_met;
    if (!exact_note.empty()) {
      why += exact_note;
    } else if (!ideals) {
      why += "; more than " + std::to_string(counted_past) + " order ideals";
    }
    out.reason = std::move(why);
    return finish();
  };
  // Sampling with the coalitions that fit the graph.
  const auto sample = [&](auto& draws, auto&& at) -> Result<Sampled> {
    if (fits_mask(n)) return sample_to_target<MaskTraits>(draws, n, counted, calls, config, z, at);
    return sample_to_target<LargeTraits>(draws, n, counted, calls, config, z, at);
  };
  const auto uniform = [&]() -> Result<AccurateResult> {
    IdealStream draws(*steps, n, config.seed);
    const auto exact_only = [&](double predicted, double) -> Result<Turn> {
      // The ideals are known: exact if they are fewer than the uniform run's own prediction.
      const std::uint64_t cap = std::min(
          static_cast<std::uint64_t>(std::fmin(std::fmax(predicted, 0.0), 1.8e19)), room());
      if (exact_tried || *ideals > cap) {
        pilot_values.stop_recording();
        return Turn::kGoOn;
      }
      VELMORA_ASSIGN_OR_RETURN(
          const bool done,
          try_exact(std::to_string(*ideals) + " order ideals: fewer value calls than the " +
                    fixed(predicted, 0) + " that uniform sampling was predicted to need"));
      return done ? Turn::kDone : Turn::kGoOn;
    };
    VELMORA_ASSIGN_OR_RETURN(Sampled s, sample(draws, exact_only));
    out.proposal.reset();
    return take(std::move(s), "uniform",
                "uniform orderings over " + std::to_string(*ideals) +
                    " order ideals (the best proposal's weights-only ESS/n: " + ranking + ")");
  };

  // A budget alone: uniform orderings straight away where the ideals can be enumerated.
  if (!config.rel_error && uniform_pays) {
    const std::uint64_t cap =
        std::min(ideal_budget,
                 kUniformSetupFactor * std::min<std::uint64_t>(*config.max_calls, ideal_budget));
    if (cap > counted_past && (ideals = count_ideals_within(dag, cap)) &&
        (steps = ideal_steps_within(dag, cap))) {
      return uniform();
    }
    counted_past = std::max(counted_past, cap);
  }

  const ProposalInputs in(dag, best);
  ProposalDraws draws(in, config.seed);
  out.proposal = best;
  VELMORA_ASSIGN_OR_RETURN(Sampled s, sample(draws, at_prediction));
  if (s.turn == Turn::kUniform) return uniform();
  return take(std::move(s), "importance",
              "importance sampling with the '" + std::string(proposal_name(best)) +
                  "' proposal (weights-only ESS/n: " + ranking + ")");
}

}  // namespace velmora
