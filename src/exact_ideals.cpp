#include "exact_ideals.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "ideal_values.hpp"
#include "order_ideals.hpp"
#include "walk.hpp"

namespace velmora {

namespace {

// The largest weight error the programme accepts; reached only by graphs of thousands of nodes
// whose counts pass 2^64 at nearly every level.
constexpr double kMaxWeightError = 1e-12;

// Forward pass: every ideal with its number of orders, level by level from the empty set, as
// the ideals are found. Counts pass from an ideal to its successors only once the ideal's
// own count is complete, since a whole level is found before the next one is left.
Result<std::vector<WideCount>> count_ideal_orders(OrderIdeals& ideals, std::uint64_t max_ideals,
                                                  CountErrorBound& bound) {
  std::vector<WideCount> counts{WideCount(1)};
  VELMORA_RETURN_IF_ERROR(
      ideals.enumerate(max_ideals, "exact_ideals", [&](std::size_t s, std::size_t, std::size_t t) {
        const WideCount c = counts[s];
        if (t == counts.size()) counts.emplace_back();
        counts[t] += c;
      }));
  for (std::size_t k = 0; k <= ideals.nodes(); ++k) {
    bool exact = true;
    for (std::size_t i = ideals.level_begin(k); i < ideals.level_begin(k + 1); ++i) {
      exact = exact && counts[i].fits_u64();
    }
    bound.add_level(k, exact);  // an ideal of k nodes has at most k maximal nodes
  }
  return counts;
}

template <typename Values>
Result<IdealsResult> exact_over_ideals(const Dag& dag, const IdealsConfig& config, Values& values) {
  const std::size_t n = dag.size();
  OrderIdeals ideals(dag);
  CountErrorBound forward_bound, backward_bound;
  VELMORA_ASSIGN_OR_RETURN(
      std::vector<WideCount> counts,
      count_ideal_orders(ideals, config.max_ideals.value_or(default_max_ideals(n)), forward_bound));
  const std::size_t g = ideals.size();
  const WideCount orders = counts.back();  // of the full set: every order of the graph

  // The weights' error: f, b and L each within their table's bound, one rounding for the
  // product, one for the quotient, one to double.
  const double forward_error = std::expm1(forward_bound.log1p());
  const auto weight_error = [&](const CountErrorBound& backward) {
    return std::expm1(forward_bound.log1p() + backward.log1p() + 2 * std::log1p(WideCount::kUnit) +
                      std::log1p(0x1p-53) - std::log1p(-forward_error));
  };
  // Refused before any value is asked for, on the bound the backward counts could reach at
  // worst: a rounding per term at every level once the graph's order count passes 64 bits.
  CountErrorBound worst_backward;
  for (std::size_t j = 0; j <= n; ++j) worst_backward.add_level(j, orders.fits_u64());
  if (const double worst = weight_error(worst_backward); !(worst <= kMaxWeightError)) {
    return std::unexpected(VelmoraError::invalid_config(
        "exact_ideals: the bound on the weights' relative error, " + std::to_string(worst) +
        ", exceeds 1e-12 on this graph; use a sampling method"));
  }

  VELMORA_RETURN_IF_ERROR(values.prepare(ideals));

  // Backward pass, from the full set down, level by level. Ideal i's count becomes the count of
  // the up-set it leaves, the sum over its successors' (all one level up, so done), and every
  // marginal contribution v(S ∪ {u}) − v(S) is weighed by the orders in which exactly S
  // precedes u.
  std::vector<CompensatedSum> acc(n);
  std::vector<double> vals(g);
  std::vector<std::uint64_t> t(ideals.words());
  InterruptPoll poll;
  for (std::size_t k = n + 1; k-- > 0;) {
    bool exact = true;
    for (std::size_t i = ideals.level_begin(k + 1); i-- > ideals.level_begin(k);) {
      VELMORA_RETURN_IF_ERROR(poll.check(n + 1));
      VELMORA_ASSIGN_OR_RETURN(const double vs, values.at(ideals, i));
      const WideCount before = counts[i];
      WideCount after = k == n ? WideCount(1) : WideCount();
      std::ranges::copy(ideals.ideal(i), t.begin());
      ideals.for_each_addable(t, [&](std::size_t u) {
        t[u / 64] ^= node_bit(u % 64);
        const std::uint32_t j = ideals.find(t);
        t[u / 64] ^= node_bit(u % 64);
        after += counts[j];
        const double w = static_cast<double>(ratio(before * counts[j], orders));
        acc[u].add((vals[j] - vs) * w);
      });
      exact = exact && after.fits_u64();
      counts[i] = after;
      vals[i] = vs;
    }
    backward_bound.add_level(n - k, exact);
  }
  IdealsResult out;
  AsvResult& r = out.asv;
  r.values.resize(n);
  for (std::size_t u = 0; u < n; ++u) r.values[u] = acc[u].sum;
  r.n_samples = g;
  r.is_exact = true;
  r.n_order_ideals = g;
  r.state_ratio = std::ldexp(static_cast<double>(g), -static_cast<int>(n));
  r.memory_mb = static_cast<double>(g) * static_cast<double>(ideal_bytes(n)) / 1048576.0;
  out.log2_orders = orders.log2();
  out.weight_error_bound = weight_error(backward_bound);
  return out;
}

}  // namespace

Result<IdealsResult> exact_asv_ideals(const Dag& dag, const IdealsConfig& config,
                                      const ValueFunction& f) {
  SingleIdealValues values(f, dag.size());
  return exact_over_ideals(dag, config, values);
}

Result<IdealsResult> exact_asv_ideals_batched(const Dag& dag, const IdealsConfig& config,
                                              const BatchValueFunction& f) {
  PrefetchedIdealValues values(f);
  return exact_over_ideals(dag, config, values);
}

}  // namespace velmora
