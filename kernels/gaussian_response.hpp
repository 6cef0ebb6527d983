// Row-normalised Gaussian response of an energy axis, in CSR form.
//
// Row i is a Gaussian of standard deviation sigma[i] centred on axis[i],
// sampled at every axis point within the closed window
// [axis[i] - nsigma*sigma[i], nsigma*sigma[i] + axis[i]] and divided by the
// sum of its samples, so that a line at axis[i] deposits exactly one count
// over the points that remain (rows cut short at the ends of the axis are
// renormalised; no bin width or 1/(s*sqrt(2*pi)) factor is applied).  No
// division is guarded: sigma = 0 or an empty sum go through as IEEE
// arithmetic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "search.hpp"

namespace tessik {

// The window of row i: columns start ... stop - 1 (empty when stop <= start).
template <class Axis>
void gaussian_window(const Axis& axis, std::ptrdiff_t n, double c, double s, double nsigma,
                     std::ptrdiff_t& start, std::ptrdiff_t& stop) noexcept {
    const double w = s * nsigma;
    const double lo = c - w;
    const double hi = w + c;
    start = search_left(axis, n, lo);
    stop = search_right(axis, n, hi);
}

// First pass: the row extents.
//   axis[n], sigma[>= n]: inputs;  offsets[n + 1], starts[n]: outputs.
//   offsets[0] = 0, offsets[i + 1] = offsets[i] + entries of row i.
// Cost: two bisections of the axis per row.
template <class Axis, class Sigma, class Offsets, class Starts>
void gaussian_extents(const Axis& axis, const Sigma& sigma, std::ptrdiff_t n, double nsigma,
                      const Offsets& offsets, const Starts& starts) noexcept {
    std::int64_t total = 0;
    offsets[0] = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::ptrdiff_t start, stop;
        gaussian_window(axis, n, axis[i], sigma[i], nsigma, start, stop);
        starts[i] = static_cast<std::int32_t>(start);
        if (start < stop) total += stop - start;
        offsets[i + 1] = total;
    }
}

// Second pass: the entries.
//   indices[nnz], values[nnz] with nnz = offsets[n]: outputs.
// The weight of column j is g = exp((x * -0.5) * x) with x = (axis[j] - c) / s,
// divided by norm, the sum of the row's g in ascending j.  Each g is
// computed once and kept in values until norm is known.  The row is done in
// three sweeps, so that the arithmetic around the exponential runs in
// vector instructions (the same operations on each entry): the exponents,
// then the exponentials with their sum in ascending j, then the division.
// Cost: one exp and two divisions per entry.
template <class Axis, class Sigma, class Offsets, class Starts, class Indices, class Values>
void gaussian_entries(const Axis& axis, const Sigma& sigma, std::ptrdiff_t n, const Offsets& offsets,
                      const Starts& starts, const Indices& indices, const Values& values) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::int64_t first = offsets[i];
        const std::int64_t count = offsets[i + 1] - first;
        if (count == 0) continue;
        const double c = axis[i];
        const double s = sigma[i];
        const std::ptrdiff_t start = starts[i];
        for (std::int64_t e = 0; e < count; ++e) {
            const std::ptrdiff_t j = start + static_cast<std::ptrdiff_t>(e);
            const double x = (axis[j] - c) / s;
            indices[first + e] = static_cast<std::int32_t>(j);
            values[first + e] = (x * -0.5) * x;
        }
        double norm = 0.0;
        for (std::int64_t e = 0; e < count; ++e) {
            const double g = std::exp(values[first + e]);
            norm = norm + g;
            values[first + e] = g;
        }
        for (std::int64_t e = 0; e < count; ++e) values[first + e] = values[first + e] / norm;
    }
}

}  // namespace tessik
