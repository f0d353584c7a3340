/*
 * Evaluates the upper normal quantile as a rational function of t.
 */
#include "numerics.hpp"

#include <cmath>

namespace velmora {

double normal_quantile(double p) {
  const double t = std::sqrt(-2.0 * std::log(1.0 - p));
  return t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                 (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
}

}  // namespace velmora
