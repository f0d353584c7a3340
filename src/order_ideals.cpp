/*
 * Builds the per-node parent words that OrderIdeals tests against, counts order ideals under a
 * budget, and counts the up-sets left by each ideal. The up-set counts work from the full set
 * downwards, so each ideal sums counts already stored one level up.
 */
#include "order_ideals.hpp"

#include <algorithm>
#include <string>

namespace velmora {

double WideCount::to_double() const {
  if (e_ == 0) return static_cast<double>(m_);
  return static_cast<double>(
      std::ldexp(m_, static_cast<int>(std::min<std::int64_t>(e_, 2)) * kStep));
}

std::uint64_t default_max_ideals(std::size_t n) {
  // This is the number of ideals whose bytes fit the memory budget, and it never exceeds
  // kMaxIdealIndex.
  return std::min(kIdealMemoryBytes / ideal_bytes(n), kMaxIdealIndex);
}

VelmoraError ideal_budget_exceeded(std::string_view who, std::uint64_t max_ideals,
                                   std::uint64_t reached) {
  return VelmoraError::invalid_config(std::string(who) + ": more than " +
                                      std::to_string(max_ideals) + " order ideals (stopped at " +
                                      std::to_string(reached) +
                                      "); raise max_ideals or use a sampling method");
}

OrderIdeals::OrderIdeals(const Dag& dag)
    : n_(dag.size()),
      w_(std::max<std::size_t>(coalition_words(dag.size()), 1)),
      index_(0, Hash{this}, Eq{this}) {
  // For each node, only nonzero (word index, bits) pairs are stored. Node v's pairs run from
  // parent_begin_[v] to parent_begin_[v + 1], so the final push closes the last node. For example,
  // parents 3 and 70 give {0, bit 3} and {1, bit 6}.
  parent_begin_.reserve(n_ + 1);
  std::vector<std::uint64_t> words(w_);
  for (std::size_t v = 0; v < n_; ++v) {
    parent_begin_.push_back(static_cast<std::uint32_t>(parent_words_.size()));
    std::ranges::fill(words, 0);
    for (NodeId p : dag.parents(NodeId(v))) words[p.index() / 64] |= node_bit(p.index() % 64);
    for (std::size_t k = 0; k < w_; ++k) {
      if (words[k] != 0) parent_words_.push_back({static_cast<std::uint32_t>(k), words[k]});
    }
  }
  parent_begin_.push_back(static_cast<std::uint32_t>(parent_words_.size()));
}

Result<std::uint64_t> count_order_ideals(const Dag& dag, std::uint64_t max_ideals) {
  OrderIdeals ideals(dag);
  // The callback does nothing, so the only result is the count, or the budget error.
  VELMORA_RETURN_IF_ERROR(ideals.enumerate(max_ideals, "count_order_ideals",
                                           [](std::size_t, std::size_t, std::size_t) {}));
  return ideals.size();
}

Result<UpSetCounts> count_up_sets(const OrderIdeals& ideals) {
  const std::size_t n = ideals.nodes();
  UpSetCounts out;
  out.counts.resize(ideals.size());
  std::vector<std::uint64_t> t(ideals.words());
  InterruptPoll poll;
  // From the full set down: the up-set left by S starts with a node addable to S, so its
  // count is the sum of the counts left by S ∪ {u}, all one level up.
  for (std::size_t k = n + 1; k-- > 0;) {
    bool exact = true;
    for (std::size_t i = ideals.level_begin(k); i < ideals.level_begin(k + 1); ++i) {
      VELMORA_RETURN_IF_ERROR(poll.check(n + 1));
      if (k == n) {
        // The full set leaves exactly one up-set, the empty one.
        out.counts[i] = WideCount(1);
        continue;
      }
      std::ranges::copy(ideals.ideal(i), t.begin());
      WideCount total;
      ideals.for_each_addable(t, [&](std::size_t u) {
        // The bit of u is toggled to look up S ∪ {u} and then toggled back, so t is S again for
        // the next addable node. For two unrelated nodes a and b, {a} and {b} each get 1 and the
        // empty set gets 2.
        t[u / 64] ^= node_bit(u % 64);
        total += out.counts[ideals.find(t)];
        t[u / 64] ^= node_bit(u % 64);
      });
      exact = exact && total.fits_u64();
      out.counts[i] = total;
    }
    // Each level records whether every count on it fits in 64 bits, keyed by its distance from the
    // full set.
    out.bound.add_level(n - k, exact);
  }
  return out;
}

}  // namespace velmora
