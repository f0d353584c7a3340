// Per-computation value caches: each distinct coalition reaches the value function once (up
// to the bounded cache's limit on graphs beyond one mask).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "coalition.hpp"

namespace velmora {

// No eviction; only successful evaluations are stored. One per computation or per worker.
using ValueCache = absl::flat_hash_map<CoalitionMask, double>;

// The cached value of `mask`, evaluating and storing it on a miss. A failure stores nothing.
Result<double> value_cached(ValueCache& cache, const ValueFunction& f, CoalitionMask mask);

// ---- Word arrays ----------------------------------------------------------------------------

// A borrowed word array as a hash key: equal when every word is equal, hashed whole.
struct WordsKey {
  std::span<const std::uint64_t> words;

  friend bool operator==(WordsKey a, WordsKey b) { return std::ranges::equal(a.words, b.words); }
  template <typename H>
  friend H AbslHashValue(H h, WordsKey k) {
    return H::combine_contiguous(std::move(h), k.words.data(), k.words.size());
  }
};

// Copies of word arrays of one width, in blocks that never move: a view handed out stays valid
// until clear(), which keeps the blocks for the arrays that follow.
class WordArrays {
 public:
  explicit WordArrays(std::size_t width) : width_(width) {}

  std::span<const std::uint64_t> push(std::span<const std::uint64_t> words);
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kBlockArrays = 1024;

  std::size_t width_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
};

// ---- Bounded cache of word-array coalitions ------------------------------------------------

// Most entries a LargeCoalitionCache takes: beyond it, values are computed but not stored.
inline constexpr std::size_t kLargeCacheEntries = 50000;

// Value cache of a graph beyond one mask, keyed by owned copies of the coalition's words. It
// stops taking entries at its limit and never evicts, so its memory stays bounded on runs of
// any length; a coalition first met after that is evaluated each time it is asked for.
class LargeCoalitionCache {
 public:
  explicit LargeCoalitionCache(std::size_t words, std::size_t entry_limit = kLargeCacheEntries)
      : keys_(words), limit_(entry_limit) {}

  std::optional<double> find(std::span<const std::uint64_t> words) const {
    if (auto it = map_.find(WordsKey{words}); it != map_.end()) return it->second;
    return std::nullopt;
  }
  // Stores a copy of `words` with `value` while the cache is below its limit.
  void store(std::span<const std::uint64_t> words, double value);
  std::size_t size() const { return map_.size(); }
  bool full() const { return map_.size() >= limit_; }

 private:
  WordArrays keys_;  // the map's keys point here
  std::size_t limit_;
  absl::flat_hash_map<WordsKey, double> map_;
};

// The cached value of `coalition`, evaluating it on a miss and storing it while the cache has
// room. A failure stores nothing.
Result<double> value_cached_large(LargeCoalitionCache& cache, const ValueFunction& f,
                                  const LargeCoalition& coalition);

}  // namespace velmora
