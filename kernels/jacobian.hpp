// The Jacobian of the ML-EM estimate with respect to the measured counts,
// by forward-mode differentiation of each pass.
//
// J[j][i] = d x_P[j] / d y_i after exactly P passes from a fixed start.  A
// tangent dx (one per channel i, seeded with dy = the unit vector of channel
// i and dx_0 = 0) follows the estimate through every pass:
//   de  = R^T dx                                 (j, k) ascending from 0, as e
//   dr  = (dy - (r * de)) / (e + 1e-12)
//   dc  = R dr                                   left to right from 0, as c
//   dx' = ((dc * x) + (c * dx)) / fmax(s, 1e-12)
//   and, with the sweep, the same (linear) sweep applied to dx'
// where e, r, c, x are those of the same pass of the estimate: the
// trajectory is computed once and stored (x before the pass, c; e + 1e-12,
// r).  Tangents are independent, so blocks of `jacobian_lanes` channels
// share each read of the response (the lanes of batch_ml_em.hpp) and go to
// the threads in turn; each tangent's arithmetic does not depend on its block or thread.
// The covariance of the estimate under Poisson counts is J diag(y) J^T.
// Cost: O(P * (n + m)) memory for the trajectory, O(threads * jacobian_lanes
// * (n + m)) work, O(P * m * nnz) time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch_ml_em.hpp"

namespace tessik::engine {

// Tangents per block, as many as spectra per block of the estimate.  (At a
// few thousand channels the response no longer fits the shared cache and
// each block's pass streams it from memory; wider blocks would divide that
// traffic, but GCC moves packs of more than four registers through the
// stack, which costs more than it saves.)
inline constexpr int jacobian_lanes = lanes;

// The stored trajectory of P passes.
struct Trajectory {
    std::ptrdiff_t n = 0, m = 0, passes = 0;
    std::vector<double> x;       // [P][n]: the estimate before pass p
    std::vector<double> c;       // [P][n]: R r of pass p
    std::vector<double> r;       // [P][m]
    std::vector<double> guarded;  // [P][m]: e + 1e-12 of pass p
};

// P passes from x0[n] (contiguous) over counts y[m], recording the trajectory.
inline void record_trajectory(const PreparedResponse& a, const double* y, const double* x0, std::int64_t passes,
                              double lambda, Trajectory& t) {
    const std::ptrdiff_t n = a.n, m = a.m;
    t.n = n;
    t.m = m;
    t.passes = passes;
    const auto P = static_cast<std::size_t>(passes);
    t.x.resize(P * static_cast<std::size_t>(n));
    t.c.resize(P * static_cast<std::size_t>(n));
    t.r.resize(P * static_cast<std::size_t>(m));
    t.guarded.resize(P * static_cast<std::size_t>(m));
    std::vector<double> x(x0, x0 + n), e(static_cast<std::size_t>(m));
    const bool sweep = sweeps(lambda) && n > 2;
    for (std::int64_t p = 0; p < passes; ++p) {
        double* const xp = t.x.data() + p * n;
        double* const cp = t.c.data() + p * n;
        double* const rp = t.r.data() + p * m;
        double* const gp = t.guarded.data() + p * m;
        std::copy(x.begin(), x.end(), xp);
        lane_forward<1>(a, x.data(), e.data());
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            gp[i] = e[static_cast<std::size_t>(i)] + 1e-12;
            rp[i] = y[i] / gp[i];
        }
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            lane_back_rows_at<1>(a, j, 1, rp, cp + j);
            const double q = cp[j] / a.divisor[static_cast<std::size_t>(j)];
            x[static_cast<std::size_t>(j)] = q * x[static_cast<std::size_t>(j)];
        }
        if (sweep)
            for (std::ptrdiff_t j = 1; j + 1 < n; ++j) lane_sweep_at<1>(x.data(), j, lambda);
    }
}

// The tangents of channels i0 ... i0 + count - 1 (count <= L) into columns
// i0 ... of J (n, m), C order.  dx, de, dr: [n * L], [m * L], [m * L] scratch.
template <int L>
void tangent_block(const PreparedResponse& a, const Trajectory& t, std::ptrdiff_t i0, int count, double lambda,
                   double* dx, double* de, double* dr, double* jacobian) noexcept {
    const std::ptrdiff_t n = a.n, m = a.m;
    std::fill(dx, dx + n * L, 0.0);
    lane_forward<L>(a, dx, de);
    const double* const divisor = a.divisor.data();
    for (std::int64_t p = 0; p < t.passes; ++p) {
        const double* const xp = t.x.data() + p * n;
        const double* const cp = t.c.data() + p * n;
        const double* const rp = t.r.data() + p * m;
        const double* const gp = t.guarded.data() + p * m;
        lane_pass<L>(
            a, dx, de, dr, sweeps(lambda), lambda, p + 1 < t.passes,
            [&](std::ptrdiff_t i, const double* dei, double* dri) {
                auto dy = Pack<L>::zero();
                if (i >= i0 && i < i0 + L) dy.set(static_cast<int>(i - i0), 1.0);
                Lanes<L>::store(dri, (dy - (rp[i] * Lanes<L>::load(dei))) / gp[i]);
            },
            [&](std::ptrdiff_t j, const double* s, double* dxj) {
                Lanes<L>::store(dxj, ((Lanes<L>::load(s) * xp[j]) + (cp[j] * Lanes<L>::load(dxj))) / divisor[j]);
            });
    }
    for (std::ptrdiff_t j = 0; j < n; ++j)
        for (int l = 0; l < count; ++l) jacobian[j * m + i0 + l] = dx[j * L + l];
}

template <int L>
TESSIK_VECTOR_CLONES void tangent_blocks(const PreparedResponse& a, const Trajectory& t, double lambda,
                                         double* work, double* jacobian, std::atomic<std::ptrdiff_t>& next) {
    const std::ptrdiff_t m = a.m;
    const std::ptrdiff_t blocks = (m + L - 1) / L;
    double* const dx = work;
    double* const de = dx + a.n * L;
    double* const dr = de + m * L;
    for (;;) {
        const std::ptrdiff_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return;
        const std::ptrdiff_t i0 = b * L;
        tangent_block<L>(a, t, i0, static_cast<int>(std::min<std::ptrdiff_t>(L, m - i0)), lambda, dx, de, dr,
                         jacobian);
    }
}

// J (n, m), C order, of the estimate after `passes` passes from x0 over
// counts y (both contiguous).  Preconditions as for mlem; passes >= 0.
inline void mlem_jacobian(const PreparedResponse& a, const double* y, const double* x0, std::int64_t passes,
                          double lambda, int threads, double* jacobian) {
    const std::ptrdiff_t n = a.n, m = a.m;
    if (passes == 0 || n == 0 || m == 0) {
        std::fill(jacobian, jacobian + n * m, 0.0);
        return;
    }
    Trajectory t;
    record_trajectory(a, y, x0, passes, lambda, t);
    const std::ptrdiff_t blocks = (m + jacobian_lanes - 1) / jacobian_lanes;
    const int used = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, blocks)));
    const auto per_thread = static_cast<std::size_t>((n + 2 * m) * jacobian_lanes);
    std::vector<double> work(per_thread * static_cast<std::size_t>(used));
    std::atomic<std::ptrdiff_t> next{0};
    run_on_threads(used, [&](int th) noexcept {
        tangent_blocks<jacobian_lanes>(a, t, lambda, work.data() + per_thread * static_cast<std::size_t>(th),
                                       jacobian, next);
    });
}

}  // namespace tessik::engine
