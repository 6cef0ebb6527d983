// Maximum-likelihood expectation-maximisation over a sparse (CSR) response:
// the iteration itself, one step per function, over any layout.
//
// R is n x m: row j (a bin of the estimate) holds the stored entries at
// positions offsets[j] ... offsets[j+1] - 1, entry k giving R[j][indices[k]]
// = values[k], the share of one unit in bin j that lands in channel
// indices[k].  A row whose end is not above its start is empty.  Starting
// from the caller's x, every pass does
//
//   e = R^T x                        expected counts per channel
//   r = y / (e + guard)              measured over expected
//   c = R r                          ratio projected back onto the bins
//   x = (c / fmax(s, guard)) * x     multiplicative update
//
// and, when asked, one sequential smoothing sweep.  The guard (1e-12) keeps
// a channel no bin reaches (e = 0) and a dead bin (s <= 0 or NaN) finite
// instead of 0/0; nothing else is guarded, so IEEE arithmetic decides what
// zeros, infinities and NaN become.  Every sum runs in the fixed order given
// at each step: the order is part of the result, checked bit for bit.
//
// The fused passes (ml_em_fused.hpp) compute the same sums in the same order
// with fewer reads of the response; ml_em_run.hpp chooses between the two.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "strided.hpp"

namespace tessik {

// Added to every expected count before it divides, and the least divisor
// of the update: an unreached channel or a dead bin gives a large finite
// ratio rather than 0/0.  Small enough to leave any real count unchanged.
inline constexpr double ml_em_guard = 1e-12;

// The formulas of a pass, shared by every driver so that they cannot drift
// apart.  Each is one grouping of IEEE operations; the grouping is part of
// the result.  The templates take any operand that has the four operations
// element by element (a double, or the engine's packs of one double per
// spectrum); the double functions below are those for one spectrum.
template <class V>
V pass_ratio(const V& y, const V& e) noexcept {
    return y / (e + ml_em_guard);
}
template <class V>
V pass_update(const V& c, double divisor, const V& x) noexcept {
    const V q = c / divisor;
    return q * x;
}
template <class V>
V pass_sweep(const V& left, const V& centre, const V& right, double lambda) noexcept {
    return centre + lambda * ((left - (centre + centre)) + right);
}

inline double measured_over_expected(double y, double e) noexcept { return pass_ratio<double>(y, e); }

// fmax takes the other operand of a NaN, so a NaN sensitivity divides by
// the guard like a zero or negative one.
inline double update_divisor(double sensitivity) noexcept { return std::fmax(sensitivity, ml_em_guard); }

// The quotient is formed first, then multiplied into x.
inline double updated_estimate(double c, double divisor, double x) noexcept {
    return pass_update<double>(c, divisor, x);
}

// The Tikhonov step at one bin from its already smoothed left neighbour and
// its not yet smoothed right one.
inline double smoothed(double left, double centre, double right, double lambda) noexcept {
    return pass_sweep<double>(left, centre, right, lambda);
}

// How many passes to run and what follows each.
struct MlEmPasses {
    std::int32_t iterations;  // passes at most; 0 or less runs none
    bool smoothing;           // the sweep after each update
    double lambda;            // its weight
    // Whether e = R^T x is also computed after the last pass (for a caller
    // that evaluates the fit of the final estimate); after every other pass
    // it is, as the next pass needs it.
    bool expected_after_last = false;
};

// The hook that lets every pass run.
struct EveryPass {
    template <class Pass>
    bool operator()(Pass) const noexcept {
        return true;
    }
};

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

// Step 2, r = y / (e + guard).
//   y[m], e[m]: inputs;  r[m]: output.  Cost: O(m).
template <class Y, class E, class R>
void ratios(const Y& y, const E& e, const R& r, std::ptrdiff_t m) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) r[i] = measured_over_expected(y[i], e[i]);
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

// Steps 4 and 5, x = (c / fmax(sensitivity, guard)) * x, bin by bin.
//   c[n], sensitivity[>= n]: inputs;  x[n]: updated in place.  Cost: O(n).
template <class Sensitivity, class X>
void rescale(const double* c, const Sensitivity& sensitivity, const X& x, std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t j = 0; j < n; ++j) x[j] = updated_estimate(c[j], update_divisor(sensitivity[j]), x[j]);
}

// Step 6, the sweep x[j] = smoothed(x[j-1], x[j], x[j+1]) for j = 1 ... n-2,
// in place and in ascending order, so x[j-1] is already smoothed and x[j+1]
// not yet.  The end bins never change.  Cost: O(n).
template <class X>
void smooth(const X& x, std::ptrdiff_t n, double lambda) noexcept {
    for (std::ptrdiff_t j = 1; j + 1 < n; ++j) x[j] = smoothed(x[j - 1], x[j], x[j + 1], lambda);
}

// The arrays of one unfolding.  x, e, r, c are written; the rest is read.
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

// Up to p.iterations passes of ML-EM on a.x, each step over the accessor
// that suits its arrays.  after_pass(q) runs after pass q (1-based) with
// x the new estimate and, when q < p.iterations or p.expected_after_last,
// e = R^T x; returning false ends the run.  Returns the passes run.
// The forward projection of each pass is computed at the end of the pass
// before it (the same sum, only earlier), so that e belongs to the estimate
// the hook sees.
// Preconditions: check_csr finds no fault; sensitivity holds n elements;
// x, e, r, c do not overlap the inputs or each other.
// Cost: O(nnz + n + m) per pass, nnz the positions covered by the rows; no
// allocation.
template <class Hook = EveryPass>
std::int32_t ml_em(const MlEmArrays& a, const MlEmPasses& p, Hook&& after_pass = {}) noexcept {
    if (p.iterations <= 0) return 0;
    const auto forward = [&] {
        with_accesses([&](auto of, auto ix, auto vl, auto x, auto e) { forward_project(of, ix, vl, x, a.n, e, a.m); },
                      a.offsets, a.indices, a.values, a.x, a.e);
    };
    forward();
    for (std::int32_t pass = 1;; ++pass) {
        with_accesses([&](auto y, auto e, auto r) { ratios(y, e, r, a.m); }, a.y, a.e, a.r);
        with_accesses([&](auto of, auto ix, auto vl, auto r) { back_project(of, ix, vl, r, a.n, a.c); },
                      a.offsets, a.indices, a.values, a.r);
        with_accesses([&](auto sn, auto x) { rescale(a.c, sn, x, a.n); }, a.sensitivity, a.x);
        if (p.smoothing) with_access(a.x, [&](auto x) { smooth(x, a.n, p.lambda); });
        const bool last = pass == p.iterations;
        if (!last || p.expected_after_last) forward();
        if (!after_pass(pass) || last) return pass;
    }
}

}  // namespace tessik
