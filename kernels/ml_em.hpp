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
// Two drivers run the passes.  ml_em takes the steps as separate functions
// over element accessors (Contiguous or Strided), each dispatched on its own
// arrays, and serves any layout.  ml_em_fused, for contiguous arrays, reads
// each row once per pass: it back-projects a few rows side by side, updates
// their bins, and at once adds those rows, scaled by the new estimate, into
// the expected counts of the next pass.  Both perform every addition of
// every sum in the same order, so they agree bit for bit.  (One freedom is
// left to the compiler in either: where two NaNs of different bit patterns
// meet in one addition or product, IEEE 754 does not say whose payload the
// result carries, and the operands of a commutative operation may be
// swapped.  A single NaN, or NaNs made by the hardware, come out the same.)
#pragma once

#include <algorithm>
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

// ------------------------------------------------------------------------
// The fused passes.
//
// A pass has two sums per stored entry, both in a fixed order:
//   e[i] accumulates values[k] * x[j] over (j, k) in ascending order, so row
//   j's contributions to the channels land after those of row j - 1;
//   c[j] accumulates r[indices[k]] * values[k] over k in ascending order.
// Neither order forbids working on independent sums at the same time:
//   - the back-projection keeps one running sum per row for several rows
//     side by side, each still summed strictly left to right, so the
//     latency of one addition is no longer paid per entry;
//   - in the forward projection a row adds into each of its channels once,
//     so adding a whole row (or a few consecutive rows, element by element
//     in row order) with vector instructions leaves each channel's sequence
//     of additions as it was.
// Once x[j] has its final value for this pass (after the update, and after
// the smoothing sweep has moved past j), row j can be added into the
// expected counts of the next pass, while its values are still in cache:
// e of the next pass is the same sum over the same rows in the same order,
// only computed earlier.  Each stored value is then read from memory once
// per pass instead of twice, and the column indices not at all for rows
// whose channels are consecutive (every row of a Gaussian response).

// Marks a function to be compiled twice where the loader can pick the build
// that suits the processor: for the x86-64 baseline (SSE2) and for AVX2,
// which doubles the width of the vector loops.  Every lane performs the same
// IEEE operations in the same order, and fused multiply-add stays off (AVX2
// does not bring FMA, and contraction is disabled), so both builds give the
// same bits.  `flatten` compiles the kernels called inside into each build.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(TESSIK_NO_VECTOR_CLONES)
#define TESSIK_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define TESSIK_VECTOR_CLONES
#endif

// One row as the fused passes use it.
struct RowSpan {
    std::int64_t start;    // position of the first entry (0 for an empty row)
    std::int64_t length;   // number of entries, 0 for an empty row
    std::int32_t channel;  // channel of the first entry when the row's channels
                           // are channel, channel + 1, ... (a band row), else -1
};

// Describes the rows for the fused passes.
//   offsets[n + 1], indices[covering every row]: inputs;  rows[n]: output.
// Precondition: check_csr finds no fault.  An empty row is a band row of
// length 0.  Cost: O(n + positions covered by the rows).
template <class Offsets, class Indices>
void describe_rows(const Offsets& offsets, const Indices& indices, std::ptrdiff_t n, RowSpan* rows) noexcept {
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t start = offsets[j];
        const std::int64_t stop = offsets[j + 1];
        if (stop <= start) {
            rows[j] = RowSpan{0, 0, 0};
            continue;
        }
        const std::int32_t first = indices[start];
        std::int32_t channel = first;
        // In 64 bits first + (k - start) cannot overflow: first is an int32
        // and k - start is below the length of indices.
        for (std::int64_t k = start + 1; k < stop; ++k) {
            if (static_cast<std::int64_t>(indices[k]) != static_cast<std::int64_t>(first) + (k - start)) {
                channel = -1;
                break;
            }
        }
        rows[j] = RowSpan{start, stop - start, channel};
    }
}

// Rows whose back-projection sums run side by side, and rows added into the
// expected counts together.  Six running sums cover the latency of an
// addition with the loads the core can issue; four rows per forward step
// keep the element loop within the vector registers of SSE2.
inline constexpr int fused_back_rows = 6;
inline constexpr int fused_forward_rows = 4;

// e[t] = e[t] + (v[t] * xj) for t < count: one band row's contributions.
inline void add_band_row(double* __restrict e, const double* __restrict v, double xj,
                         std::int64_t count) noexcept {
    for (std::int64_t t = 0; t < count; ++t) e[t] = e[t] + (v[t] * xj);
}

// Four consecutive band rows over channels that all of them reach; each
// channel takes the four contributions in row order.
inline void add_four_band_rows(double* __restrict e, const double* __restrict v0, const double* __restrict v1,
                               const double* __restrict v2, const double* __restrict v3, double x0, double x1,
                               double x2, double x3, std::int64_t count) noexcept {
    for (std::int64_t t = 0; t < count; ++t)
        e[t] = (((e[t] + (v0[t] * x0)) + (v1[t] * x1)) + (v2[t] * x2)) + (v3[t] * x3);
}

// The contiguous arrays of the fused passes.  x, e, r are written.
struct FusedArrays {
    const RowSpan* rows;          // [n], from describe_rows
    const std::int32_t* indices;  // the caller's indices, read for rows that are not bands
    const double* values;         // the caller's values
    const double* divisor;        // [n], fmax(sensitivity[j], 1e-12)
    double* x;                    // [n], the estimate
    double* e;                    // [m]
    double* r;                    // [m]
    std::ptrdiff_t n;
    std::ptrdiff_t m;
};

// Adds rows j0 ... j1 - 1, in order, into e: e[i] = e[i] + (values[k] * x[j]).
// Cost: O(entries of the rows).
inline void fused_forward(const FusedArrays& a, std::ptrdiff_t j0, std::ptrdiff_t j1) noexcept {
    constexpr int B = fused_forward_rows;
    static_assert(B == 4, "add_four_band_rows takes four rows");
    const RowSpan* const rows = a.rows;
    double* const e = a.e;
    std::ptrdiff_t j = j0;
    while (j < j1) {
        if (j1 - j >= B && rows[j].channel >= 0 && rows[j + 1].channel >= 0 && rows[j + 2].channel >= 0 &&
            rows[j + 3].channel >= 0) {
            // Channels lo ... hi - 1 are reached by all four rows and take
            // the four contributions in one step; every other channel of a
            // row takes that row's contribution alone, rows in order.
            std::int64_t lo = rows[j].channel;
            std::int64_t hi = lo + rows[j].length;
            for (int l = 1; l < B; ++l) {
                lo = std::max<std::int64_t>(lo, rows[j + l].channel);
                hi = std::min<std::int64_t>(hi, rows[j + l].channel + rows[j + l].length);
            }
            if (hi < lo) hi = lo;
            for (int l = 0; l < B; ++l) {
                const RowSpan& row = rows[j + l];
                const double* const v = a.values + row.start;
                const double xj = a.x[j + l];
                const std::int64_t end = row.channel + row.length;
                if (lo == hi) {
                    add_band_row(e + row.channel, v, xj, row.length);
                } else {
                    add_band_row(e + row.channel, v, xj, lo - row.channel);
                    add_band_row(e + hi, v + (hi - row.channel), xj, end - hi);
                }
            }
            if (lo < hi) {
                const double* v[B];
                for (int l = 0; l < B; ++l) v[l] = a.values + rows[j + l].start + (lo - rows[j + l].channel);
                add_four_band_rows(e + lo, v[0], v[1], v[2], v[3], a.x[j], a.x[j + 1], a.x[j + 2], a.x[j + 3],
                                   hi - lo);
            }
            j += B;
            continue;
        }
        const RowSpan& row = rows[j];
        const double xj = a.x[j];
        if (row.channel >= 0) {
            add_band_row(e + row.channel, a.values + row.start, xj, row.length);
        } else {
            const std::int64_t stop = row.start + row.length;
            for (std::int64_t k = row.start; k < stop; ++k) {
                const std::ptrdiff_t i = a.indices[k];
                e[i] = e[i] + (a.values[k] * xj);
            }
        }
        ++j;
    }
}

// c[l] = (R r)[j0 + l] for l < count <= fused_back_rows, each summed left to
// right from 0.0; the sums of the rows run side by side over the entries
// that every row has, then each row finishes alone.
// Cost: O(entries of the rows).
inline void fused_back(const FusedArrays& a, std::ptrdiff_t j0, int count, double* c) noexcept {
    constexpr int B = fused_back_rows;
    const RowSpan* const rows = a.rows + j0;
    bool bands = count == B;
    std::int64_t common = INT64_MAX;
    for (int l = 0; l < count; ++l) {
        bands = bands && rows[l].channel >= 0;
        common = std::min(common, rows[l].length);
    }
    if (bands) {
        const double* v[B];
        const double* r[B];
        double s[B];
        for (int l = 0; l < B; ++l) {
            v[l] = a.values + rows[l].start;
            r[l] = a.r + rows[l].channel;
            s[l] = 0.0;
        }
        for (std::int64_t t = 0; t < common; ++t)
            for (int l = 0; l < B; ++l) s[l] = s[l] + (r[l][t] * v[l][t]);
        for (int l = 0; l < B; ++l) {
            double sum = s[l];
            for (std::int64_t t = common; t < rows[l].length; ++t) sum = sum + (r[l][t] * v[l][t]);
            c[l] = sum;
        }
        return;
    }
    const std::int32_t* const indices = a.indices;
    const double* const values = a.values;
    const double* const ratio = a.r;
    if (count == B) {
        std::int64_t p[B];
        double s[B];
        for (int l = 0; l < B; ++l) {
            p[l] = rows[l].start;
            s[l] = 0.0;
        }
        for (std::int64_t t = 0; t < common; ++t)
            for (int l = 0; l < B; ++l) s[l] = s[l] + (ratio[indices[p[l] + t]] * values[p[l] + t]);
        for (int l = 0; l < B; ++l) {
            double sum = s[l];
            for (std::int64_t t = common; t < rows[l].length; ++t)
                sum = sum + (ratio[indices[p[l] + t]] * values[p[l] + t]);
            c[l] = sum;
        }
        return;
    }
    for (int l = 0; l < count; ++l) {
        const std::int64_t stop = rows[l].start + rows[l].length;
        double sum = 0.0;
        for (std::int64_t k = rows[l].start; k < stop; ++k) sum = sum + (ratio[indices[k]] * values[k]);
        c[l] = sum;
    }
}

// Whether ml_em_fused can run on the arrays of `a`: the estimate, the work
// arrays and the stored entries must be contiguous.
inline bool fused_layout(const MlEmArrays& a) noexcept {
    return a.x.contiguous() && a.e.contiguous() && a.r.contiguous() && a.indices.contiguous() &&
           a.values.contiguous();
}

// divisor[j] = fmax(sensitivity[j], 1e-12): the divisor of the update,
// the same in every pass.  sensitivity[>= n]: input;  divisor[n]: output.
template <class Sensitivity>
void sensitivity_divisors(const Sensitivity& sensitivity, std::ptrdiff_t n, double* divisor) noexcept {
    for (std::ptrdiff_t j = 0; j < n; ++j) divisor[j] = std::fmax(sensitivity[j], 1e-12);
}

// `iterations` passes of ML-EM, as ml_em, on contiguous arrays.
//   y[m]: the measurement (any accessor);  a: as FusedArrays, x holding the
//   starting estimate.
// Preconditions: iterations > 0; a.rows from describe_rows on CSR arrays
// that check_csr accepts; a.divisor[j] = fmax(sensitivity[j], 1e-12);
// x, e, r do not overlap each other or the inputs.
// Each pass: r from e; then, rows in groups, the back-projection, the update
// and the smoothing sweep as far as it can go, and the rows whose estimate
// is final added into e for the next pass (none after the last pass).  The
// sweep sets x[j] from x[j + 1], so with smoothing row j is final only once
// row j + 1 is updated, and the forward projection runs one row behind.
// Cost: O(nnz + n + m) per pass with one read of each stored value; no
// allocation.
template <class Y>
void ml_em_fused(const Y& y, const FusedArrays& a, std::int32_t iterations, bool smoothing, double lambda) noexcept {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    double* const x = a.x;
    double* const e = a.e;
    for (std::ptrdiff_t i = 0; i < m; ++i) e[i] = 0.0;
    fused_forward(a, 0, n);
    const bool sweep = smoothing && n > 2;
    for (std::int32_t pass = 0; pass < iterations; ++pass) {
        const bool last = pass + 1 == iterations;
        ratios(y, Contiguous<double>{e}, Contiguous<double>{a.r}, m);
        if (!last)
            for (std::ptrdiff_t i = 0; i < m; ++i) e[i] = 0.0;
        std::ptrdiff_t forwarded = 0;  // rows added into e so far
        std::ptrdiff_t smoothed = 1;   // next bin of the sweep
        for (std::ptrdiff_t j0 = 0; j0 < n; j0 += fused_back_rows) {
            const int count = static_cast<int>(std::min<std::ptrdiff_t>(fused_back_rows, n - j0));
            double c[fused_back_rows];
            fused_back(a, j0, count, c);
            for (int l = 0; l < count; ++l) {
                const double q = c[l] / a.divisor[j0 + l];
                x[j0 + l] = q * x[j0 + l];
            }
            const std::ptrdiff_t updated = j0 + count;
            std::ptrdiff_t final_rows = updated;
            if (sweep) {
                for (; smoothed + 1 < updated && smoothed <= n - 2; ++smoothed) {
                    const std::ptrdiff_t j = smoothed;
                    x[j] = x[j] + lambda * ((x[j - 1] - (x[j] + x[j])) + x[j + 1]);
                }
                if (updated < n) final_rows = updated - 1;
            }
            if (!last) {
                fused_forward(a, forwarded, final_rows);
                forwarded = final_rows;
            }
        }
    }
}

}  // namespace tessik
