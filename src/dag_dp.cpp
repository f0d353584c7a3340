#include "dag_dp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "interrupt.hpp"

namespace velmora {

namespace {

std::string dense_size_message(std::size_t n) {
  return "exact_dag requires n ≤ 20 (2^n DP states), got " + std::to_string(n);
}

}  // namespace

Result<std::vector<std::uint64_t>> compute_dp_ind(std::size_t n,
                                                  std::span<const CoalitionMask> parent_masks) {
  if (n > kDenseMaxNodes) {
    return std::unexpected(VelmoraError::invalid_config(dense_size_message(n)));
  }
  const std::size_t states = std::size_t{1} << n;
  // Nodes past the parent masks can never be a first element.
  const std::size_t m = std::min(n, parent_masks.size());
  const CoalitionMask known = low_bits(m);
  std::vector<std::uint64_t> dp(states, 0);
  dp[0] = 1;
  InterruptPoll poll;
  for (CoalitionMask s = 1; s < states; ++s) {
    VELMORA_RETURN_IF_ERROR(poll.check(n));
    std::uint64_t total = 0;
    for (std::size_t u : set_bits(s & known)) {
      if ((parent_masks[u] & s) != 0) continue;
      if (__builtin_add_overflow(total, dp[s ^ node_bit(u)], &total)) {
        return std::unexpected(count_overflow("dp_ind", s));
      }
    }
    dp[s] = total;
  }
  return dp;
}

Result<double> value_cached_dense(std::vector<double>& table, CoalitionMask s,
                                  const ValueFunction& f) {
  if (const double known = table[s]; !std::isnan(known)) return known;
  VELMORA_ASSIGN_OR_RETURN(const double value, evaluate_mask(f, s));
  table[s] = value;
  return value;
}

namespace {

// Everything the passes keep for a set, in one record: the orders of the set when it is an
// ideal (0 for any other set), v(set), and the orders of the nodes after it as a double
// (converted once, so every visit uses the same weight). Each (ideal, addable node) pair of
// the sweep reads one record of its larger set.
struct SetRecord {
  std::uint64_t fwd;
  double value;
  double after;
};

// The ascending sweep over the ideals: for each ideal S, then each addable u in ascending id
// order, (v(S u {u}) - v(S)) * (after * fwd[S]) into u's accumulator. `lookup(m)` gives v(m).
template <class Lookup>
Status sweep(std::span<const SetRecord> sets, std::span<const CoalitionMask> parent_masks,
             std::size_t n, std::vector<double>& acc, InterruptPoll& poll, Lookup&& lookup) {
  const CoalitionMask full = low_bits(n);
  for (CoalitionMask s = 0; s < sets.size(); ++s) {
    const std::uint64_t c = sets[s].fwd;
    if (c == 0) continue;
    VELMORA_RETURN_IF_ERROR(poll.check(n));
    const double before = static_cast<double>(c);
    VELMORA_ASSIGN_OR_RETURN(const double vs, lookup(s));
    for (std::size_t u : set_bits(full & ~s)) {
      if ((parent_masks[u] & ~s) != 0) continue;
      const CoalitionMask t = s | node_bit(u);
      const double weight = sets[t].after * before;
      VELMORA_ASSIGN_OR_RETURN(const double vt, lookup(t));
      acc[u] += (vt - vs) * weight;
    }
  }
  return {};
}

}  // namespace

Result<AsvResult> dag_exact_asv(const Dag& dag, std::span<const CoalitionMask> parent_masks,
                                const ValueFunction& f) {
  const std::size_t n = dag.size();
  if (n > kDenseMaxNodes)
    return std::unexpected(VelmoraError::invalid_config(dense_size_message(n)));
  if (parent_masks.size() < n) {
    return std::unexpected(
        VelmoraError::invalid_config("exact_dag needs one parent mask per node"));
  }
  const std::size_t states = std::size_t{1} << n;
  const CoalitionMask full = states - 1;

  // The calls go to Python one after another with nothing else between them: the interpreter
  // evicts much of the cache at each call, and an arithmetic step per (ideal, addable node)
  // pair in between cost a third of a cheap call. So: both counts first (natively), noting the
  // order in which the ascending sweep first reaches each ideal; then the values in that
  // order, which is the order the sweep would ask for them; then the sweep's arithmetic over
  // the known values, the same operations in the same order.
  //
  // fwd[S] counts the orders of S, at most |S|! <= 20! < 2^64, so the additions cannot
  // overflow. Every subset of S comes before S, so fwd[S] is complete when the ascending pass
  // reaches S.
  static_assert(kDenseMaxNodes <= 20, "20! is the largest factorial below 2^64");
  static_assert(kDenseMaxNodes <= 32, "dense masks are stored in 32 bits");
  InterruptPoll poll;
  std::vector<SetRecord> sets(states, SetRecord{0, 0.0, 0.0});
  std::vector<std::uint32_t> reach_order;
  reach_order.reserve(states);
  sets[0].fwd = 1;
  reach_order.push_back(0);
  for (CoalitionMask s = 0; s < states; ++s) {
    const std::uint64_t c = sets[s].fwd;
    if (c == 0) continue;
    VELMORA_RETURN_IF_ERROR(poll.check(n));
    for (std::size_t u : set_bits(full & ~s)) {
      if ((parent_masks[u] & ~s) != 0) continue;
      const CoalitionMask t = s | node_bit(u);
      if (sets[t].fwd == 0) reach_order.push_back(static_cast<std::uint32_t>(t));
      sets[t].fwd += c;
    }
  }

  // The orders of the nodes after T (dp_ind of V \ T): descending over the ideals, each the sum
  // over the nodes addable to T of the count after T u {u} (ideals too). Only ideals' counts
  // are read, so only theirs are computed, in place in the records (as integers first, then
  // converted where they lie); the integers are those compute_dp_ind gives for V \ T.
  std::uint64_t orders_u64 = 0;
  {
    const auto count_bits = [](const SetRecord& r) {
      return std::bit_cast<std::uint64_t>(r.after);
    };
    sets[full].after = std::bit_cast<double>(std::uint64_t{1});
    for (CoalitionMask t = full; t-- > 0;) {
      if (sets[t].fwd == 0) continue;
      VELMORA_RETURN_IF_ERROR(poll.check(n));
      std::uint64_t total = 0;
      for (std::size_t u : set_bits(full & ~t)) {
        if ((parent_masks[u] & ~t) != 0) continue;
        total += count_bits(sets[t | node_bit(u)]);
      }
      sets[t].after = std::bit_cast<double>(total);
    }
    orders_u64 = count_bits(sets[0]);
    for (const std::uint32_t t : reach_order) {
      sets[t].after = static_cast<double>(count_bits(sets[t]));
    }
  }
  const double orders = static_cast<double>(orders_u64);

  std::size_t known = 0;
  for (; known < reach_order.size(); ++known) {
    VELMORA_RETURN_IF_ERROR(poll.check());
    const std::uint32_t t = reach_order[known];
    VELMORA_ASSIGN_OR_RETURN(sets[t].value, evaluate_mask(f, t));
    if (std::isnan(sets[t].value)) [[unlikely]]
      break;
  }

  std::vector<double> acc(n, 0.0);
  if (known == reach_order.size()) {
    VELMORA_RETURN_IF_ERROR(
        sweep(sets, parent_masks, n, acc, poll,
              [&](CoalitionMask m) -> Result<double> { return sets[m].value; }));
  } else {
    // A NaN in the dense table means "not evaluated yet", so such a set is asked again at each
    // lookup, interleaved with the sweep. The sweep runs from the start over a table of what
    // is known; the set just found NaN is not asked again at the lookup that found it.
    std::vector<double> table(states, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < known; ++i) table[reach_order[i]] = sets[reach_order[i]].value;
    const CoalitionMask found_nan = reach_order[known];
    bool nan_used = false;
    VELMORA_RETURN_IF_ERROR(
        sweep(sets, parent_masks, n, acc, poll, [&](CoalitionMask m) -> Result<double> {
          if (m == found_nan && !nan_used) [[unlikely]] {
            nan_used = true;
            return std::numeric_limits<double>::quiet_NaN();
          }
          return value_cached_dense(table, m, f);
        }));
  }

  AsvResult result;
  result.values.resize(n);
  for (std::size_t u = 0; u < n; ++u) result.values[u] = acc[u] / orders;
  result.n_samples = states;
  result.is_exact = true;
  return result;
}

}  // namespace velmora
