/*
 * Implements the value caches, which call the value function only on a miss and store only
 * successful results. It also provides a block store that keeps the bounded cache's key words at
 * fixed addresses, so the hash map can key on views into that store.
 */
#include "cache.hpp"

#include <cassert>

namespace velmora {

Result<double> value_cached(ValueCache& cache, const ValueFunction& f, CoalitionMask mask) {
  if (auto it = cache.find(mask); it != cache.end()) return it->second;
  VELMORA_ASSIGN_OR_RETURN(const double value, evaluate_mask(f, mask));
  cache.emplace(mask, value);
  return value;
}

std::span<const std::uint64_t> WordArrays::push(std::span<const std::uint64_t> words) {
  const std::size_t block = size_ / kBlockArrays;
  // A block is allocated only when all existing ones are full; after clear() resets size_, the
  // existing blocks are reused.
  if (block == blocks_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(kBlockArrays * width_));
  }
  assert(words.size() == width_);
  // For example, with width 2 and size_ 1025, the array goes into block 1 at words 2 and 3.
  std::uint64_t* slot = blocks_[block].get() + (size_ % kBlockArrays) * width_;
  std::ranges::copy(words, slot);
  ++size_;
  return {slot, width_};
}

void LargeCoalitionCache::store(std::span<const std::uint64_t> words, double value) {
  // Once full, the value was still computed by the caller but is dropped, and the words are not
  // copied.
  if (full()) return;
  // One probe; the copy of the words is made only for a new key.
  map_.lazy_emplace(WordsKey{words},
                    [&](const auto& construct) { construct(WordsKey{keys_.push(words)}, value); });
}

Result<double> value_cached_large(LargeCoalitionCache& cache, const ValueFunction& f,
                                  const LargeCoalition& coalition) {
  if (const auto hit = cache.find(coalition.words())) return *hit;
  const Coalition nodes = coalition.to_sorted_nodes();
  // A failure of `f` returns before store, so nothing is cached for it.
  VELMORA_ASSIGN_OR_RETURN(const double value, f(nodes));
  cache.store(coalition.words(), value);
  return value;
}

}  // namespace velmora
