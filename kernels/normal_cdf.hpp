// The standard normal CDF, 0.5 * (1 + erf(z / sqrt 2)), element by element.
//
// std::erf is the C library's erf, the function Python's math.erf calls, and
// every other operation is one IEEE operation in the written order, so each
// value is the one tessik.gaussian's plain evaluation gives.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessik::engine {

inline void normal_cdf(const double* z, double* out, std::size_t size) {
    const double root2 = std::sqrt(2.0);
    for (std::size_t i = 0; i < size; ++i) out[i] = 0.5 * (1.0 + std::erf(z[i] / root2));
}

}  // namespace tessik::engine
