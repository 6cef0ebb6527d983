// Maximum-likelihood expectation-maximisation over a sparse (CSR) response.
//
// R is n x m: row j (a bin of the estimate) holds the stored entries at
// positions offsets[j] ... offsets[j+1] - 1, entry k giving R[j][indices[k]]
// = values[k], the share of one unit in bin j that lands in channel
// indices[k].  A row whose end is not above its start is empty.  Starting
// from x = 1, every pass does
//
//   e = R^T x                       expected counts per channel
//   r = y / (e + 1e-12)             measured over expected
//   c = R r                         ratio projected back onto the bins
//   x = (c / fmax(s, 1e-12)) * x    multiplicative update
//
// and, when asked, one sequential smoothing sweep.  The 1e-12 keeps a
// channel no bin reaches (e = 0) and a dead bin (s <= 0 or NaN) finite
// instead of 0/0; nothing else is guarded, so IEEE arithmetic decides what
// zeros, infinities and NaN become.  Every sum runs in the fixed order given
// at each step: the order is part of the result, checked bit for bit.
//
// The steps are separate functions over element accessors (Contiguous or
// Strided), each dispatched on its own arrays so that the contiguous case
// takes the plain-pointer loop.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "strided.hpp"

namespace tessik {

// The first stored position or channel that lies outside its array.
struct CsrFault {
    enum Kind { none, position_indices, position_values, channel } kind = none;
    std::ptrdiff_t row = 0;
    std::int64_t first = 0;  // positions of the row (position kinds)
    std::int64_t last = 0;
    std::int64_t position = 0;  // position of the bad channel (channel kind)
    std::int32_t value = 0;     // the bad channel
};

// Checks the CSR arrays against each other before any pass reads them.
//   offsets[n + 1]; indices[n_indices]; values[n_values]; m channels.
// Every non-empty row must cover positions inside both indices and values,
// and name channels 0 ... m-1.  Only comparisons: offsets are arbitrary
// 64-bit values from the caller, so no start/stop arithmetic may overflow.
// Cost: O(n + positions covered by the rows).
template <class Offsets, class Indices>
CsrFault check_csr(const Offsets& offsets, const Indices& indices, std::ptrdiff_t n,
                   std::ptrdiff_t n_indices, std::ptrdiff_t n_values, std::ptrdiff_t m) noexcept {
    CsrFault fault;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t start = offsets[j];
        const std::int64_t stop = offsets[j + 1];
        if (stop <= start) continue;
        fault.row = j;
        fault.first = start;
        fault.last = stop - 1;  // stop > start, so this cannot overflow
        if (start < 0 || stop > n_indices) {
            fault.kind = CsrFault::position_indices;
            return fault;
        }
        if (stop > n_values) {
            fault.kind = CsrFault::position_values;
            return fault;
        }
        for (std::int64_t k = start; k < stop; ++k) {
            const std::int32_t i = indices[k];
            if (i < 0 || i >= m) {
                fault.kind = CsrFault::channel;
                fault.position = k;
                fault.value = i;
                return fault;
            }
        }
    }
    return CsrFault{};
}

// Step 1, e = R^T x.
//   offsets[n + 1], indices[nnz], values[nnz], x[n]: inputs;  e[m]: output.
// Channel i accumulates in ascending (j, k): e[i] = e[i] + (values[k] * x[j]).
// Cost: O(m + nnz).
template <class Offsets, class Indices, class Values, class X, class E>
void forward_project(const Offsets& offsets, const Indices& indices, const Values& values, const X& x,
                     std::ptrdiff_t n, const E& e, std::ptrdiff_t m) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) e[i] = 0.0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t stop = offsets[j + 1];
        const double xj = x[j];
        for (std::int64_t k = offsets[j]; k < stop; ++k) {
            const std::ptrdiff_t i = indices[k];
            e[i] = e[i] + (values[k] * xj);
        }
    }
}

// Step 2, r = y / (e + 1e-12).
//   y[m], e[m]: inputs;  r[m]: output.  Cost: O(m).
template <class Y, class E, class R>
void ratios(const Y& y, const E& e, const R& r, std::ptrdiff_t m) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) r[i] = y[i] / (e[i] + 1e-12);
}

// Step 3, c = R r.
//   offsets[n + 1], indices[nnz], values[nnz], r[m]: inputs;  c[n]: output.
// Each row sums left to right from 0.0: s = s + (r[indices[k]] * values[k]).
// Cost: O(n + nnz).
template <class Offsets, class Indices, class Values, class R>
void back_project(const Offsets& offsets, const Indices& indices, const Values& values, const R& r,
                  std::ptrdiff_t n, double* c) noexcept {
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t stop = offsets[j + 1];
        double s = 0.0;
        for (std::int64_t k = offsets[j]; k < stop; ++k) s = s + (r[indices[k]] * values[k]);
        c[j] = s;
    }
}

// Steps 4 and 5, x = (c / fmax(sensitivity, 1e-12)) * x, bin by bin.
//   c[n], sensitivity[>= n]: inputs;  x[n]: updated in place.
// fmax takes the other operand of a NaN, so a NaN sensitivity divides by
// 1e-12 like a zero or negative one.  The quotient is formed first, then
// multiplied into x.  Cost: O(n).
template <class Sensitivity, class X>
void rescale(const double* c, const Sensitivity& sensitivity, const X& x, std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double q = c[j] / std::fmax(sensitivity[j], 1e-12);
        x[j] = q * x[j];
    }
}

// Step 6, the Tikhonov sweep: x[j] += lambda * (second difference at j) for
// j = 1 ... n-2, in place and in ascending order, so x[j-1] is already
// smoothed and x[j+1] not yet.  The end bins never change.  Cost: O(n).
template <class X>
void smooth(const X& x, std::ptrdiff_t n, double lambda) noexcept {
    for (std::ptrdiff_t j = 1; j + 1 < n; ++j) x[j] = x[j] + lambda * ((x[j - 1] - (x[j] + x[j])) + x[j + 1]);
}

// The arrays of one unfolding.  x, e, r are written; the rest is read.
struct MlEmArrays {
    Strided<double, 1> y;             // [m]
    Strided<std::int64_t, 1> offsets;  // [n + 1]
    Strided<std::int32_t, 1> indices;  // [covering every position of a non-empty row]
    Strided<double, 1> values;        // [as indices]
    Strided<double, 1> sensitivity;   // [>= n]
    Strided<double, 1> x;             // [n], the estimate, updated in place
    Strided<double, 1> e;             // [m], scratch
    Strided<double, 1> r;             // [m], scratch
    double* c;                        // [n], scratch
    std::ptrdiff_t n;
    std::ptrdiff_t m;
};

// `iterations` passes of ML-EM on a.x, each followed by the smoothing sweep
// when `smoothing` is set.
// Preconditions: check_csr finds no fault; sensitivity holds n elements;
// x, e, r, c do not overlap the inputs or each other.
// Cost: O(nnz + n + m) per pass, nnz the positions covered by the rows; no
// allocation.
inline void ml_em(const MlEmArrays& a, std::int32_t iterations, bool smoothing, double lambda) noexcept {
    for (std::int32_t pass = 0; pass < iterations; ++pass) {
        with_accesses([&](auto of, auto ix, auto vl, auto x, auto e) { forward_project(of, ix, vl, x, a.n, e, a.m); },
                      a.offsets, a.indices, a.values, a.x, a.e);
        with_accesses([&](auto y, auto e, auto r) { ratios(y, e, r, a.m); }, a.y, a.e, a.r);
        with_accesses([&](auto of, auto ix, auto vl, auto r) { back_project(of, ix, vl, r, a.n, a.c); },
                      a.offsets, a.indices, a.values, a.r);
        with_accesses([&](auto sn, auto x) { rescale(a.c, sn, x, a.n); }, a.sensitivity, a.x);
        if (smoothing) with_access(a.x, [&](auto x) { smooth(x, a.n, lambda); });
    }
}

}  // namespace tessik
