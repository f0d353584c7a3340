// Coalitions and the value-function contracts every algorithm evaluates through.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace velmora {

// Bit i set: the node with id i is in the coalition (graphs of at most 64 nodes).
using CoalitionMask = std::uint64_t;

// ---- Mask vocabulary --------------------------------------------------------------------

// Largest graph whose coalitions fit one mask.
inline constexpr std::size_t kMaskNodes = 64;
// Largest graph of the methods that count orders over masks (the sparse programme, the
// uniform sampler); the explainer builds parent masks up to this size only.
inline constexpr std::size_t kCountingMaskNodes = 63;

constexpr bool fits_mask(std::size_t n) { return n <= kMaskNodes; }

constexpr CoalitionMask node_bit(std::size_t v) { return CoalitionMask{1} << v; }
constexpr CoalitionMask node_bit(NodeId v) { return node_bit(v.index()); }

// Nodes 0 to count - 1; all 64 bits at count 64, where a plain shift would be undefined.
constexpr CoalitionMask low_bits(std::size_t count) {
  return count >= kMaskNodes ? ~CoalitionMask{0} : node_bit(count) - 1;
}

// The positions of the set bits of one 64-bit word, ascending:
// `for (std::size_t v : set_bits(mask))`. Iterates a copy, so the word may change meanwhile.
class SetBits {
 public:
  class iterator {
   public:
    using value_type = std::size_t;
    using difference_type = std::ptrdiff_t;

    constexpr iterator() = default;
    constexpr explicit iterator(std::uint64_t rest) : rest_(rest) {}
    constexpr std::size_t operator*() const {
      return static_cast<std::size_t>(std::countr_zero(rest_));
    }
    constexpr iterator& operator++() {
      rest_ &= rest_ - 1;
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    constexpr bool operator==(std::default_sentinel_t) const { return rest_ == 0; }

   private:
    std::uint64_t rest_ = 0;
  };

  constexpr explicit SetBits(std::uint64_t word) : word_(word) {}
  constexpr iterator begin() const { return iterator(word_); }
  constexpr std::default_sentinel_t end() const { return {}; }

 private:
  std::uint64_t word_;
};

constexpr SetBits set_bits(std::uint64_t word) { return SetBits(word); }

// InvalidConfig "bitmask coalitions require n ≤ 64, got {n}" for graphs beyond one mask.
Status require_mask(std::size_t n);

// A set as it appears in overflow messages: base 2 with a leading "0b" (5 -> "0b101").
std::string mask_to_binary(CoalitionMask mask);
// The LinearExtensionOverflow of an order count that left 64 bits in `table`[`set`].
VelmoraError count_overflow(const char* table, CoalitionMask set);

// ---- Node lists and contracts -----------------------------------------------------------
// Strictly ascending node ids: the one form in which a coalition reaches a value function.
using Coalition = std::vector<NodeId>;

// Single contract: one coalition in, one number (or a failure) out. Algorithms own the
// function for the duration of a call; parallel plans call it from several threads, so
// implementations must be safe to call concurrently (the Python adapter serialises on the
// interpreter lock).
using ValueFunction = std::function<Result<double>(std::span<const NodeId>)>;
// A coalition as a batch hands it on: a view of strictly ascending ids, into storage the
// caller owns for the duration of the call.
using CoalitionView = std::span<const NodeId>;
// Batched contract: many coalitions in, one number per coalition out (the caller checks
// the count).
using BatchValueFunction =
    std::function<Result<std::vector<double>>(std::span<const CoalitionView>)>;

// Ascending ids of the set bits; one allocation sized by the population count.
Coalition mask_to_coalition(CoalitionMask mask);

// Evaluates the coalition `mask`, its ascending ids built on the stack: a miss costs the value
// function's own work and nothing of ours on the heap. The buffer is raw storage: a
// std::array<NodeId, 64> would zero 256 bytes per call (NodeId's member initialiser), a
// measurable share of a cheap call.
inline Result<double> evaluate_mask(const ValueFunction& f, CoalitionMask mask) {
  alignas(NodeId) std::byte storage[kMaskNodes * sizeof(NodeId)];
  NodeId* const ids = reinterpret_cast<NodeId*>(storage);
  std::size_t count = 0;
  for (std::size_t v : set_bits(mask)) std::construct_at(ids + count++, v);
  return f(std::span<const NodeId>(ids, count));
}
// The same over a word array: bit b of word w is node 64*w + b.
Coalition words_to_sorted_nodes(std::span<const std::uint64_t> words);
// The same into `out` (cleared first), reusing its storage.
void words_to_sorted_nodes(std::span<const std::uint64_t> words, Coalition& out);
// The same appended to `out`.
void append_sorted_nodes(std::span<const std::uint64_t> words, std::vector<NodeId>& out);

// Running coalition of the mask path; LargeCoalition offers the same clear/insert shape.
struct MaskCoalition {
  CoalitionMask bits = 0;
  void clear() { bits = 0; }
  void insert(NodeId v) { bits |= node_bit(v); }
};

// Words of a word-array coalition of a graph of `n` nodes.
constexpr std::size_t coalition_words(std::size_t n) { return (n + 63) / 64; }

// Word-array coalition for graphs of any size.
class LargeCoalition {
 public:
  explicit LargeCoalition(std::size_t words) : words_(words, 0) {}
  void insert(NodeId id) { words_[id.index() / 64] |= std::uint64_t{1} << (id.index() % 64); }
  bool contains(NodeId id) const { return (words_[id.index() / 64] >> (id.index() % 64)) & 1U; }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  std::span<const std::uint64_t> words() const { return words_; }
  Coalition to_sorted_nodes() const { return words_to_sorted_nodes(words_); }

  friend bool operator==(const LargeCoalition&, const LargeCoalition&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const LargeCoalition& c) {
    return H::combine_contiguous(std::move(h), c.words_.data(), c.words_.size());
  }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace velmora
