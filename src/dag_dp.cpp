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
  const Coalition nodes = mask_to_coalition(s);
  VELMORA_ASSIGN_OR_RETURN(const double value, f(nodes));
  table[s] = value;
  return value;
}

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

  // Forward counts: orders of each ideal; every other set stays 0. Ascending masks visit
  // every subset of S before S, so counts are complete before they are propagated.
  std::vector<std::uint64_t> fwd(states, 0);
  fwd[0] = 1;
  InterruptPoll poll;
  for (CoalitionMask s = 0; s < states; ++s) {
    VELMORA_RETURN_IF_ERROR(poll.check(n));
    const std::uint64_t c = fwd[s];
    if (c == 0) continue;
    for (std::size_t u : set_bits(full & ~s)) {
      if ((parent_masks[u] & ~s) != 0) continue;
      std::uint64_t& t = fwd[s | node_bit(u)];
      if (__builtin_add_overflow(t, c, &t)) return std::unexpected(count_overflow("dp_fwd", s));
    }
  }
  VELMORA_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> bwd, compute_dp_ind(n, parent_masks));

  const double orders = static_cast<double>(bwd[full]);
  std::vector<double> table(states, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> acc(n, 0.0);
  for (CoalitionMask s = 0; s < states; ++s) {
    VELMORA_RETURN_IF_ERROR(poll.check(n));
    if (fwd[s] == 0) continue;
    const double before = static_cast<double>(fwd[s]);
    VELMORA_ASSIGN_OR_RETURN(const double vs, value_cached_dense(table, s, f));
    for (std::size_t u : set_bits(full & ~s)) {
      if ((parent_masks[u] & ~s) != 0) continue;
      const CoalitionMask t = s | node_bit(u);
      const double weight = static_cast<double>(bwd[full & ~t]) * before;
      VELMORA_ASSIGN_OR_RETURN(const double vt, value_cached_dense(table, t, f));
      acc[u] += (vt - vs) * weight;
    }
  }

  AsvResult result;
  result.values.resize(n);
  for (std::size_t u = 0; u < n; ++u) result.values[u] = acc[u] / orders;
  result.n_samples = states;
  result.is_exact = true;
  return result;
}

}  // namespace velmora
