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

  // Everything the pass reads or writes for a set T sits in one record, so each (ideal,
  // addable node) pair costs one random access: the forward count of T, v(T) (NaN = not
  // evaluated yet) and the orders of the nodes after T as a double (converted once, the same
  // conversion as at every visit, so the same weights). The integer backward table is dropped
  // once the records are filled: three numbers per set, as the three tables were (four while
  // filling).
  struct SetRecord {
    std::uint64_t fwd;
    double value;
    double after;
  };
  std::vector<SetRecord> sets;
  double orders = 0.0;
  {
    VELMORA_ASSIGN_OR_RETURN(std::vector<std::uint64_t> bwd, compute_dp_ind(n, parent_masks));
    orders = static_cast<double>(bwd[full]);
    // Appended rather than resized and then overwritten: one pass over the records, not two.
    sets.reserve(states);
    for (CoalitionMask t = 0; t < states; ++t) {
      sets.push_back(
          {0, std::numeric_limits<double>::quiet_NaN(), static_cast<double>(bwd[full ^ t])});
    }
  }
  // A hit, by far the common case, is a load and a test.
  const auto value = [&](SetRecord& r, CoalitionMask m) -> Result<double> {
    if (!std::isnan(r.value)) [[likely]]
      return r.value;
    VELMORA_ASSIGN_OR_RETURN(r.value, evaluate_mask(f, m));
    return r.value;
  };
  // Forward counts (orders of each ideal; every other set stays 0) are propagated in the same
  // ascending pass that uses them: every subset of S comes before S, so fwd[S] is complete
  // when S is reached. fwd[S] counts the orders of S, at most |S|! <= 20! < 2^64, so the
  // additions cannot overflow.
  static_assert(kDenseMaxNodes <= 20, "20! is the largest factorial below 2^64");
  sets[0].fwd = 1;
  std::vector<double> acc(n, 0.0);
  InterruptPoll poll;
  for (CoalitionMask s = 0; s < states; ++s) {
    VELMORA_RETURN_IF_ERROR(poll.check(n));
    const std::uint64_t c = sets[s].fwd;
    if (c == 0) continue;
    const double before = static_cast<double>(c);
    VELMORA_ASSIGN_OR_RETURN(const double vs, value(sets[s], s));
    for (std::size_t u : set_bits(full & ~s)) {
      if ((parent_masks[u] & ~s) != 0) continue;
      const CoalitionMask t = s | node_bit(u);
      SetRecord& next = sets[t];
      next.fwd += c;
      const double weight = next.after * before;
      VELMORA_ASSIGN_OR_RETURN(const double vt, value(next, t));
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
