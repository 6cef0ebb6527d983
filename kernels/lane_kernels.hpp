// The kernels of the lanes: one read of each stored entry updates L
// interleaved spectra (element i of lane l at [i * L + l]), each lane
// performing exactly its own spectrum's sums in their own order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "deviance.hpp"
#include "prepared_response.hpp"
#include "lane_pack.hpp"

namespace tessik::engine {

// Band rows whose back-projection sums run side by side: enough independent
// additions to cover their latency, few enough for the registers (wide
// blocks have as many in one row already).
template <int L>
inline constexpr int lane_back_rows = L >= 32 ? 1 : 4;

// s_g[l] = sum over row j + g's entries, left to right from 0.0, of
// r[i][l] * value, for g < count (count = lane_back_rows only when every row
// is a band; else 1).  Over the entries that all the rows have, the sums
// advance together (independent additions, so their latencies overlap);
// then each row finishes alone.
//   r[m * L]: input;  s[count * L]: output.
template <int L>
inline void lane_back_rows_at(const PreparedResponse& a, std::ptrdiff_t j, int count, const double* __restrict r,
                              double* __restrict s) noexcept {
    using V = typename Lanes<L>::V;
    const RowSpan* const rows = a.rows.data() + j;
    if (count == 1) {
        const RowSpan row = rows[0];
        const double* const v = a.values + row.start;
        V acc = V::zero();
        if (row.channel >= 0) {
            const double* rr = r + static_cast<std::ptrdiff_t>(row.channel) * L;
            for (std::int64_t t = 0; t < row.length; ++t, rr += L) acc = acc + (Lanes<L>::load(rr) * v[t]);
        } else {
            const std::int32_t* const ix = a.indices + row.start;
            for (std::int64_t t = 0; t < row.length; ++t)
                acc = acc + (Lanes<L>::load(r + static_cast<std::ptrdiff_t>(ix[t]) * L) * v[t]);
        }
        Lanes<L>::store(s, acc);
        return;
    }
    constexpr int G = lane_back_rows<L>;
    std::int64_t common = rows[0].length;
    for (int g = 1; g < G; ++g) common = std::min(common, rows[g].length);
    const double* v[G];
    const double* rr[G];
    V acc[G];
    for (int g = 0; g < G; ++g) {
        v[g] = a.values + rows[g].start;
        rr[g] = r + static_cast<std::ptrdiff_t>(rows[g].channel) * L;
        acc[g] = V::zero();
    }
    for (std::int64_t t = 0; t < common; ++t)
        for (int g = 0; g < G; ++g) acc[g] = acc[g] + (Lanes<L>::load(rr[g] + t * L) * v[g][t]);
    for (int g = 0; g < G; ++g) {
        V sum = acc[g];
        for (std::int64_t t = common; t < rows[g].length; ++t) sum = sum + (Lanes<L>::load(rr[g] + t * L) * v[g][t]);
        Lanes<L>::store(s + g * L, sum);
    }
}

// e[i][l] = e[i][l] + (value * x[l]) over row j's entries in order.
//   x[L]: row j's estimates;  e[m * L]: updated.
template <int L>
inline void lane_forward_row(const PreparedResponse& a, std::ptrdiff_t j, const double* __restrict x,
                             double* __restrict e) noexcept {
    using V = typename Lanes<L>::V;
    const RowSpan row = a.rows[static_cast<std::size_t>(j)];
    const double* const v = a.values + row.start;
    const V xl = Lanes<L>::load(x);
    if (row.channel >= 0) {
        double* ee = e + static_cast<std::ptrdiff_t>(row.channel) * L;
        for (std::int64_t t = 0; t < row.length; ++t, ee += L)
            Lanes<L>::store(ee, Lanes<L>::load(ee) + (v[t] * xl));
    } else {
        const std::int32_t* const ix = a.indices + row.start;
        for (std::int64_t t = 0; t < row.length; ++t) {
            double* const ee = e + static_cast<std::ptrdiff_t>(ix[t]) * L;
            Lanes<L>::store(ee, Lanes<L>::load(ee) + (v[t] * xl));
        }
    }
}

// e = R^T x for L interleaved estimates.  x[n * L]: input;  e[m * L]: output.
template <int L>
inline void lane_forward(const PreparedResponse& a, const double* x, double* e) noexcept {
    std::fill(e, e + a.m * L, 0.0);
    for (std::ptrdiff_t j = 0; j < a.n; ++j) lane_forward_row<L>(a, j, x + j * L, e);
}

// The sweep at bin j of L interleaved estimates (1 <= j <= n - 2).
template <int L>
inline void lane_sweep_at(double* x, std::ptrdiff_t j, double lambda) noexcept {
    using V = typename Lanes<L>::V;
    double* const at = x + j * L;
    const V mid = Lanes<L>::load(at);
    Lanes<L>::store(at, pass_sweep(Lanes<L>::load(at - L), mid, Lanes<L>::load(at + L), lambda));
}

// One pass over L interleaved spectra, the forward projection fused in.
//   e[m * L]: on entry the expected counts of x; on return those of the new
//   x when forward_next, else clobbered.  r[m * L]: scratch.  x[n * L]:
//   updated.  ratio(i, e_i, r_i) fills r_i[L] from e_i[L]; update(j, s, x_j)
//   turns the row sums s[L] into the new x_j[L].
// With the sweep a bin is final only once its right neighbour is updated and
// the sweep has passed it, so rows reach the forward projection one behind.
// Cost: O(L * (nnz + n + m)), each stored entry read once.
template <int L, class Ratio, class Update>
inline void lane_pass(const PreparedResponse& a, double* __restrict x, double* __restrict e, double* __restrict r,
                      bool sweep, double lambda, bool forward_next, Ratio&& ratio, Update&& update) noexcept {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    for (std::ptrdiff_t i = 0; i < m; ++i) ratio(i, e + i * L, r + i * L);
    if (forward_next) std::fill(e, e + m * L, 0.0);
    sweep = sweep && n > 2;
    constexpr int G = lane_back_rows<L>;
    for (std::ptrdiff_t j0 = 0; j0 < n;) {
        int count = 1;
        if (n - j0 >= G) {
            bool bands = true;
            for (int g = 0; g < G; ++g) bands = bands && a.rows[static_cast<std::size_t>(j0 + g)].channel >= 0;
            if (bands) count = G;
        }
        double s[G * L];
        lane_back_rows_at<L>(a, j0, count, r, s);
        for (int g = 0; g < count; ++g) {
            const std::ptrdiff_t j = j0 + g;
            update(j, s + g * L, x + j * L);
            if (sweep) {
                if (j >= 2) lane_sweep_at<L>(x, j - 1, lambda);
                if (forward_next && j >= 1) lane_forward_row<L>(a, j - 1, x + (j - 1) * L, e);
            } else if (forward_next) {
                lane_forward_row<L>(a, j, x + j * L, e);
            }
        }
        j0 += count;
    }
    if (sweep && forward_next) lane_forward_row<L>(a, n - 1, x + (n - 1) * L, e);
}

// The statistics of L interleaved spectra, read along the interleaved
// arrays (one lane at a time would step through them L elements apart).

// change[l] = relative_change of lane l (deviance.hpp), and before = x for
// the next pass.  Each lane's maxima visit its bins in ascending j, as
// relative_change's do, so each lane's change has its bits.  x[n * L]: input;  before[n * L]: the last
// estimate in, x out;  change[L]: output.  Cost: O(L * n).
template <int L>
inline void lane_changes(const double* __restrict x, double* __restrict before, std::ptrdiff_t n,
                         double* change) noexcept {
    double step[L] = {};
    double size[L] = {};
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double* const now = x + j * L;
        double* const was = before + j * L;
        for (int l = 0; l < L; ++l) {
            step[l] = max_nan(step[l], std::fabs(now[l] - was[l]));
            size[l] = max_nan(size[l], std::fabs(was[l]));
            was[l] = now[l];
        }
    }
    for (int l = 0; l < L; ++l) change[l] = step[l] / size[l];
}

// deviance[l] = deviance_per_channel of lane l (deviance.hpp) for the lanes
// still running, each lane's terms added in ascending i.  y[m * L], e[m * L]:
// inputs;  deviance[L]: output (lanes not running are left as they were).
// Cost: O(L * m) logarithms at most.
template <int L>
inline void lane_deviances(const double* y, const double* e, std::ptrdiff_t m, const bool* running,
                           double* deviance) noexcept {
    double sum[L] = {};
    for (std::ptrdiff_t i = 0; i < m; ++i)
        for (int l = 0; l < L; ++l)
            if (running[l]) sum[l] = sum[l] + deviance_term(y[i * L + l], e[i * L + l]);
    for (int l = 0; l < L; ++l)
        if (running[l]) deviance[l] = (2.0 * sum[l]) / static_cast<double>(m);
}

}  // namespace tessik::engine
