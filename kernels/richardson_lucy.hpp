// The width law of the Richardson-Lucy deconvolution.
//
// A detector whose resolution (full width at half maximum) grows as
// k * x * sqrt(x) has, at axis value x, a Gaussian line of standard
// deviation k * x * sqrt(x) / (2 sqrt(2 ln 2)).  The deconvolution itself is
// ML-EM (ml_em_run.hpp) over the Gaussian response (gaussian_response.hpp) of
// these widths.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessik {

// width[i] = ((sqrt(x[i]) * k) * x[i]) / sigma_to_fwhm, in this grouping.
//   x[m]: input;  width[m]: output.
// A negative x[i] gives NaN (IEEE square root), which the response builder
// turns into an empty row.  Cost: O(m).
template <class X, class Width>
void gaussian_widths(const X& x, const Width& width, std::ptrdiff_t m, double k, double sigma_to_fwhm) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) width[i] = ((std::sqrt(x[i]) * k) * x[i]) / sigma_to_fwhm;
}

}  // namespace tessik
