#include "uniform_ideals.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "adaptive.hpp"
#include "ideal_values.hpp"
#include "order_ideals.hpp"
#include "rng.hpp"
#include "sampler.hpp"
#include "walk.hpp"

namespace velmora {

namespace {

// Uniform orders as paths through the ideals: path[0] is the empty set, path[p + 1] the ideal
// of the first p + 1 nodes of the order. The nodes addable to the placed ideal are kept in a
// ready list as the sequential sampler keeps them, so a draw costs the nodes and edges of the
// graph plus one ideal lookup per ready node and step, not a scan of all nodes per step.
class IdealDraws {
 public:
  IdealDraws(const Dag& dag, const OrderIdeals& ideals, const UpSetCounts& up,
             std::optional<std::uint64_t> seed)
      : dag_(dag),
        ideals_(ideals),
        up_(up),
        rng_(make_rng(seed)),
        initial_(initial_indegree(dag)),
        indegree_(dag.size()),
        t_(ideals.words()) {
    ready_.reserve(dag.size());
  }

  void draw(std::span<std::uint32_t> path, std::span<NodeId> order) {
    std::ranges::copy(initial_, indegree_.begin());
    ready_.clear();
    for (std::size_t v = 0; v < indegree_.size(); ++v) {
      if (indegree_[v] == 0) ready_.push_back(v);
    }
    std::ranges::fill(t_, 0);
    std::uint32_t at = 0;
    path[0] = 0;
    for (std::size_t p = 0; p < order.size(); ++p) {
      const WideCount& total = up_.counts[at];
      // Counts of 1 leave nothing to choose: no randomness is spent on them.
      const bool exact = total.fits_u64();
      const std::uint64_t target =
          exact ? (total.to_u64() < 2 ? 0 : rng_.uniform_u64(total.to_u64())) : 0;
      const long double fraction =
          exact ? 0.0L : std::ldexp(static_cast<long double>(rng_.next_u64()), -64);
      std::uint64_t cumulative = 0;
      long double cumulative_share = 0.0L;
      // The last ready node takes what rounding leaves of the shares.
      std::size_t k = 0;
      std::uint32_t next = 0;
      for (; k < ready_.size(); ++k) {
        const std::size_t u = ready_[k];
        t_[u / 64] ^= node_bit(u % 64);
        next = ideals_.find(t_);
        t_[u / 64] ^= node_bit(u % 64);
        const WideCount& rest = up_.counts[next];
        if (exact) {
          cumulative += rest.to_u64();
          if (target < cumulative) break;
        } else {
          cumulative_share += ratio(rest, total);
          if (fraction < cumulative_share) break;
        }
      }
      // Without a break, `next` is already the last ready node's.
      k = std::min(k, ready_.size() - 1);
      const std::size_t u = ready_[k];
      t_[u / 64] |= node_bit(u % 64);
      ready_[k] = ready_.back();
      ready_.pop_back();
      for (NodeId c : dag_.children(NodeId(u))) {
        if (--indegree_[c.index()] == 0) ready_.push_back(c.index());
      }
      order[p] = NodeId(u);
      at = next;
      path[p + 1] = at;
    }
  }

 private:
  const Dag& dag_;
  const OrderIdeals& ideals_;
  const UpSetCounts& up_;
  ChaCha12Rng rng_;
  std::vector<std::uint64_t> initial_;
  std::vector<std::uint64_t> indegree_;
  std::vector<std::size_t> ready_;
  std::vector<std::uint64_t> t_;  // the placed ideal's words
};

template <typename F>
Result<IdealsResult> uniform_over_ideals(const Dag& dag, const IdealsConfig& budget,
                                         const AdaptiveConfig& config, const F& f) {
  VELMORA_RETURN_IF_ERROR(check_adaptive(config));
  const std::size_t n = dag.size();
  OrderIdeals ideals(dag);
  VELMORA_RETURN_IF_ERROR(ideals.enumerate(budget.max_ideals.value_or(default_max_ideals(n)),
                                           "uniform_ideals",
                                           [](std::size_t, std::size_t, std::size_t) {}));
  const std::size_t g = ideals.size();
  const UpSetCounts up = count_up_sets(ideals);
  IdealDraws draws(dag, ideals, up, config.seed);

  // Values by ideal number; `known` tells which have been asked for.
  std::vector<double> vals(g);
  std::vector<std::uint8_t> known(g, 0);
  Coalition nodes;
  nodes.reserve(n);
  std::vector<std::uint32_t> missing;
  std::vector<Coalition> lists;

  const std::size_t capacity = adaptive_batch_capacity(config);
  std::vector<std::uint32_t> paths(capacity * (n + 1));
  std::vector<NodeId> orders(capacity * n);
  EqualWeightSums<CompensatedSum, Moments::kSecond> sums(n);
  std::size_t drawn = 0;

  const auto add_batch = [&](std::size_t b) -> Status {
    for (std::size_t k = 0; k < b; ++k) {
      draws.draw({&paths[k * (n + 1)], n + 1}, {orders.data() + k * n, n});
    }
    if constexpr (std::is_same_v<F, BatchValueFunction>) {
      missing.clear();
      for (std::size_t k = 0; k < b * (n + 1); ++k) {
        if (!known[paths[k]]) missing.push_back(paths[k]);
      }
      std::ranges::sort(missing);
      missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
      VELMORA_RETURN_IF_ERROR(evaluate_ideals_batched(ideals, missing, f, kIdealsBatchCall, lists,
                                                      [&](std::uint32_t i, double v) {
                                                        vals[i] = v;
                                                        known[i] = 1;
                                                      }));
    }
    for (std::size_t k = 0; k < b; ++k) {
      const std::uint32_t* path = &paths[k * (n + 1)];
      if constexpr (std::is_same_v<F, ValueFunction>) {
        for (std::size_t p = 0; p <= n; ++p) {
          if (known[path[p]]) continue;
          words_to_sorted_nodes(ideals.ideal(path[p]), nodes);
          VELMORA_ASSIGN_OR_RETURN(vals[path[p]], f(std::span<const NodeId>(nodes)));
          known[path[p]] = 1;
        }
      }
      for (std::size_t p = 0; p < n; ++p) {
        sums.add_contribution(orders[k * n + p], vals[path[p + 1]] - vals[path[p]]);
      }
    }
    drawn += b;
    return {};
  };
  const auto estimate = [&](std::size_t v) {
    return sums.sums[v].sum / static_cast<double>(drawn);
  };
  VELMORA_ASSIGN_OR_RETURN(const AdaptiveRun run,
                           run_until_settled(
                               config, n, add_batch, [](std::size_t) { return true; }, estimate));

  IdealsResult out;
  AsvResult& r = out.asv;
  const double count = static_cast<double>(run.drawn);
  r.values.resize(n);
  std::vector<double> stderr_(n);
  for (std::size_t v = 0; v < n; ++v) {
    const double mean = sums.sums[v].sum / count;
    r.values[v] = mean;
    stderr_[v] = floored_sqrt((sums.sq[v].sum / count - mean * mean) / count);
  }
  r.stderr_ = std::move(stderr_);
  r.ess = count;
  r.n_samples = run.drawn;
  r.converged = run.converged;
  r.seed = config.seed;
  r.is_exact = false;
  r.n_order_ideals = g;
  r.state_ratio = std::ldexp(static_cast<double>(g), -static_cast<int>(n));
  r.memory_mb = static_cast<double>(g) * static_cast<double>(ideal_bytes(n)) / 1048576.0;
  out.log2_orders = up.counts[0].log2();
  // Exact integer draws while the counts fit; beyond, a ratio of two counts within the bound
  // each, one rounding for the quotient and one per share added up before it.
  out.weight_error_bound =
      up.counts[0].fits_u64() ? 0.0
                              : std::expm1(2 * up.bound.log1p() + static_cast<double>(n + 1) *
                                                                      std::log1p(WideCount::kUnit));
  return out;
}

}  // namespace

Result<IdealsResult> uniform_asv_ideals(const Dag& dag, const IdealsConfig& ideals,
                                        const AdaptiveConfig& config, const ValueFunction& f) {
  return uniform_over_ideals(dag, ideals, config, f);
}

Result<IdealsResult> uniform_asv_ideals_batched(const Dag& dag, const IdealsConfig& ideals,
                                                const AdaptiveConfig& config,
                                                const BatchValueFunction& f) {
  return uniform_over_ideals(dag, ideals, config, f);
}

}  // namespace velmora
