// Numbers behind the confidence intervals of the adaptive methods.
#pragma once

namespace velmora {

// The standard normal quantile for p in (0.5, 1): the one-sided rational approximation of
// Abramowitz & Stegun 26.2.17 (absolute error below 4.5e-4). Intervals only ever ask for
// (1 + ci) / 2 with ci in (0, 1), so there is no branch for the lower half and no reflection.
double normal_quantile(double p);

}  // namespace velmora
