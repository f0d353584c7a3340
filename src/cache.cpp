#include "cache.hpp"

namespace velmora {

Result<double> value_cached(ValueCache& cache, const ValueFunction& f, CoalitionMask mask) {
  if (auto it = cache.find(mask); it != cache.end()) return it->second;
  const Coalition nodes = mask_to_coalition(mask);
  VELMORA_ASSIGN_OR_RETURN(const double value, f(nodes));
  cache.emplace(mask, value);
  return value;
}

}  // namespace velmora
