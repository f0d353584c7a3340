#include "topo_exact.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cache.hpp"
#include "interrupt.hpp"
#include "topo.hpp"

namespace velmora {

namespace {

// Graphs of up to this many nodes keep their values in a table indexed by mask (2^n slots,
// at most 512 KiB) instead of a hash map: the walk looks a value up at every step of every
// order, and a direct index is several times cheaper than a hash probe.
constexpr std::size_t kDenseValueNodes = 16;

class DenseValueCache {
 public:
  explicit DenseValueCache(std::size_t n)
      : known_(((std::size_t{1} << n) + 63) / 64, 0), values_(new double[std::size_t{1} << n]) {}

  // The cached value of `mask`, evaluating and storing it on a miss; a failure stores nothing.
  Result<double> get(const ValueFunction& f, CoalitionMask mask) {
    if ((known_[mask / 64] >> (mask % 64)) & 1U) return values_[mask];
    VELMORA_ASSIGN_OR_RETURN(const double value, evaluate_mask(f, mask));
    values_[mask] = value;
    known_[mask / 64] |= std::uint64_t{1} << (mask % 64);
    return value;
  }

 private:
  std::vector<std::uint64_t> known_;
  std::unique_ptr<double[]> values_;  // left uninitialised: only known slots are read
};

class HashValueCache {
 public:
  explicit HashValueCache(std::size_t) {}
  Result<double> get(const ValueFunction& f, CoalitionMask mask) {
    if (auto it = cache_.find(mask); it != cache_.end()) return it->second;
    VELMORA_ASSIGN_OR_RETURN(const double value, evaluate_mask(f, mask));
    cache_.emplace(mask, value);
    return value;
  }

 private:
  ValueCache cache_;
};

// Exact ASV walked along the enumeration: each node's "with" value is looked up when it is
// pushed, its "without" value is the one its parent level looked up, and every complete
// order adds the marginal of each position to that node's sum. The value-function calls
// and the floating-point operations are those of walking every stored order in turn
// (with before without, (with - without) + sum per position, orders in lexicographic
// order), at O(n) memory.
template <typename Cache>
struct ExactWalk {
  const ValueFunction& f;
  Cache cache;
  std::vector<CoalitionMask> masks;  // masks[d]: the first d nodes of the prefix
  std::vector<double> values;        // values[d]: v(masks[d]); values[0] known once fetched
  std::vector<double> deltas;        // deltas[d]: the marginal of the node at position d
  std::vector<double> sums;
  std::size_t orders = 0;
  bool have_empty = false;
  InterruptPoll poll;

  ExactWalk(const ValueFunction& fn, std::size_t n)
      : f(fn), cache(n), masks(n + 1, 0), values(n + 1, 0.0), deltas(n, 0.0), sums(n, 0.0) {}

  Status enter(std::span<const NodeId> prefix, NodeId c) {
    const std::size_t d = prefix.size();
    const CoalitionMask with = masks[d] | node_bit(c);
    VELMORA_ASSIGN_OR_RETURN(const double v_with, cache.get(f, with));
    if (!have_empty) {
      // The empty coalition is the very first "without" lookup.
      VELMORA_ASSIGN_OR_RETURN(values[0], cache.get(f, 0));
      have_empty = true;
    }
    masks[d + 1] = with;
    values[d + 1] = v_with;
    deltas[d] = v_with - values[d];
    return {};
  }

  Status complete(std::span<const NodeId> order) {
    VELMORA_RETURN_IF_ERROR(poll.check(order.size()));
    for (std::size_t d = 0; d < order.size(); ++d) {
      double& sum = sums[order[d].index()];
      sum = deltas[d] + sum;
    }
    ++orders;
    return {};
  }
};

template <typename Cache>
Result<AsvResult> exact_walk(const Dag& dag, const ValueFunction& f) {
  const std::size_t n = dag.size();
  ExactWalk<Cache> walk(f, n);
  VELMORA_RETURN_IF_ERROR(visit_topos(dag, walk));
  AsvResult result;
  const double scale = 1.0 / static_cast<double>(walk.orders);
  result.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) result.values[i] = walk.sums[i] * scale;
  result.n_samples = walk.orders;
  result.is_exact = true;
  return result;
}

}  // namespace

Result<AsvResult> topo_exact_asv(const Dag& dag, const ValueFunction& f) {
  const std::size_t n = dag.size();
  VELMORA_RETURN_IF_ERROR(require_mask(n));
  return n <= kDenseValueNodes ? exact_walk<DenseValueCache>(dag, f)
                               : exact_walk<HashValueCache>(dag, f);
}

}  // namespace velmora
