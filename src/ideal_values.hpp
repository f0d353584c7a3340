// Values of order ideals, asked by ideal number: one call per ideal of a single value function,
// or calls of at most kIdealsBatchCall ideals of a batch value function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "coalition.hpp"
#include "exact_ideals.hpp"
#include "order_ideals.hpp"
#include "sampling.hpp"

namespace velmora {

// Asks `f` for the ideals numbered `which`, in that order, in calls of at most `max_call`;
// store(i, value) receives each. Node lists reuse `lists` across calls.
template <typename Store>
Status evaluate_ideals_batched(const OrderIdeals& ideals, std::span<const std::uint32_t> which,
                               const BatchValueFunction& f, std::size_t max_call,
                               std::vector<Coalition>& lists, Store&& store) {
  for (std::size_t start = 0; start < which.size();) {
    const std::size_t count = std::min(which.size() - start, max_call);
    if (lists.size() < count) lists.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      words_to_sorted_nodes(ideals.ideal(which[start + k]), lists[k]);
    }
    VELMORA_ASSIGN_OR_RETURN(const std::vector<double> got,
                             f(std::span<const Coalition>(lists.data(), count)));
    if (got.size() != count) return std::unexpected(batch_count_mismatch(got.size(), count));
    for (std::size_t k = 0; k < count; ++k) store(which[start + k], got[k]);
    start += count;
  }
  return {};
}

// The exact programme's values from a single value function: each ideal asked when the
// programme reaches it, its node list built in one reused buffer.
class SingleIdealValues {
 public:
  SingleIdealValues(const ValueFunction& f, std::size_t n) : f_(f) { nodes_.reserve(n); }
  Status prepare(const OrderIdeals&) { return {}; }
  Result<double> at(const OrderIdeals& ideals, std::size_t i) {
    words_to_sorted_nodes(ideals.ideal(i), nodes_);
    return f_(std::span<const NodeId>(nodes_));
  }

 private:
  const ValueFunction& f_;
  Coalition nodes_;
};

// The exact programme's values from a batch value function: every ideal asked before the
// programme starts, in ideal order.
class PrefetchedIdealValues {
 public:
  explicit PrefetchedIdealValues(const BatchValueFunction& f) : f_(f) {}
  Status prepare(const OrderIdeals& ideals) {
    values_.resize(ideals.size());
    // The ideal numbers in order, one chunk at a time.
    std::vector<std::uint32_t> which;
    std::vector<Coalition> lists;
    for (std::size_t start = 0; start < ideals.size(); start += kIdealsBatchCall) {
      const std::size_t end = std::min(ideals.size(), start + kIdealsBatchCall);
      which.clear();
      for (std::size_t i = start; i < end; ++i) which.push_back(static_cast<std::uint32_t>(i));
      VELMORA_RETURN_IF_ERROR(
          evaluate_ideals_batched(ideals, which, f_, kIdealsBatchCall, lists,
                                  [&](std::uint32_t i, double v) { values_[i] = v; }));
    }
    return {};
  }
  Result<double> at(const OrderIdeals&, std::size_t i) const { return values_[i]; }

 private:
  const BatchValueFunction& f_;
  std::vector<double> values_;
};

}  // namespace velmora
