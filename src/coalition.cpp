/*
 * Provides out-of-line coalition helpers: the single-mask size check, overflow messages that print
 * a set in binary, and conversions from masks or word arrays to ascending node-id lists.
 */
#include "coalition.hpp"

namespace velmora {

Status require_mask(std::size_t n) {
  if (fits_mask(n)) return {};
  return std::unexpected(
      VelmoraError::invalid_config("bitmask coalitions require n ≤ 64, got " + std::to_string(n)));
}

std::string mask_to_binary(CoalitionMask mask) {
  std::string out = "0b";
  if (mask == 0) return out + "0";
  // Printing starts at the highest set bit, so there are no leading zeros: 5 gives "0b101". Zero
  // is handled above because bit_width(0) is 0 and the loop would add nothing.
  for (int bit = std::bit_width(mask) - 1; bit >= 0; --bit) out += ((mask >> bit) & 1U) ? '1' : '0';
  return out;
}

VelmoraError count_overflow(const char* table, CoalitionMask set) {
  return VelmoraError::linear_extension_overflow(std::string(table) + "[" + mask_to_binary(set) +
                                                 "] overflowed u64 — use approx for this DAG");
}

Coalition mask_to_coalition(CoalitionMask mask) {
  Coalition out;
  out.reserve(static_cast<std::size_t>(std::popcount(mask)));
  for (std::size_t v : set_bits(mask)) out.push_back(NodeId(v));
  return out;
}

Coalition words_to_sorted_nodes(std::span<const std::uint64_t> words) {
  Coalition out;
  words_to_sorted_nodes(words, out);
  return out;
}

void words_to_sorted_nodes(std::span<const std::uint64_t> words, Coalition& out) {
  std::size_t count = 0;
  // A first pass counts the set bits, so `out` is resized once and then filled through a raw
  // pointer. Resizing keeps capacity, so a reused `out` allocates only when it must grow.
  for (std::uint64_t w : words) count += static_cast<std::size_t>(std::popcount(w));
  out.resize(count);
  NodeId* next = out.data();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Words and the bits within each word both ascend, so ids come out strictly ascending: words
    // {0b10, 0b1} give nodes 1 and 64.
    for (std::size_t b : set_bits(words[i])) *next++ = NodeId(64 * i + b);
  }
}

void append_sorted_nodes(std::span<const std::uint64_t> words, std::vector<NodeId>& out) {
  // Unlike the overload above, `out` keeps what it held, and each push may reallocate.
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b : set_bits(words[i])) out.push_back(NodeId(64 * i + b));
  }
}

}  // namespace velmora
