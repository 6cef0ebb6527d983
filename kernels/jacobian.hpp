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
// share each read of the response (lane_kernels.hpp) and go to
// the threads in turn; each tangent's arithmetic does not depend on its block or thread.
// The covariance of the estimate under Poisson counts is J diag(y) J^T, and
// its diagonal, the variance of bin j, sum over i of (J[j][i] * sqrt(y_i))^2:
// mlem_std accumulates that sum group by group of channels, so that a std
// needs no J (n x m) and no covariance (n x n).
// Cost: O(P * (n + m)) memory for the trajectory, O(threads * jacobian_lanes
// * (n + m)) work, O(P * m * nnz) time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lane_kernels.hpp"
#include "mlem_batch.hpp"
#include "prepared_response.hpp"
#include "thread_pool.hpp"
#include "vector_clones.hpp"
#include "interrupt.hpp"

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

// The bytes of the trajectory of `passes` passes over n bins and m channels,
// passes * (2 n + 2 m) doubles; false when that product exceeds PTRDIFF_MAX
// (and so no allocation could hold it).  When it fits, every size derived
// from it does too: the trajectory's arrays, the offsets into them and the
// units of tangent_work, which are at most passes * (m + 1).
inline bool trajectory_bytes(std::ptrdiff_t n, std::ptrdiff_t m, std::int64_t passes, std::size_t& bytes) noexcept {
    std::size_t per_pass = 0;
    return passes >= 0 && n >= 0 && m >= 0 &&
           !__builtin_mul_overflow(static_cast<std::size_t>(n) + static_cast<std::size_t>(m),
                                   2 * sizeof(double), &per_pass) &&
           !__builtin_mul_overflow(static_cast<std::size_t>(passes), per_pass, &bytes) &&
           bytes <= static_cast<std::size_t>(PTRDIFF_MAX);
}

// P passes from x0[n] (contiguous) over counts y[m], recording the trajectory;
// with background[m] (else null) the model is e = (R^T x) + b, and the
// tangent de = R^T dx is unchanged (b is known, not measured).
// Returns false when `interrupt` stopped it (polled between passes; this
// runs on the calling thread).  Precondition: trajectory_bytes(n, m, passes)
// holds.
inline bool record_trajectory(const PreparedResponse& a, const double* y, const double* x0, std::int64_t passes,
                              double lambda, Trajectory& t, Interrupt& interrupt,
                              const double* background = nullptr) {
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
        if (interrupt.poll_on_caller()) return false;
        interrupt.add_done(1);
        double* const xp = t.x.data() + p * n;
        double* const cp = t.c.data() + p * n;
        double* const rp = t.r.data() + p * m;
        double* const gp = t.guarded.data() + p * m;
        std::copy(x.begin(), x.end(), xp);
        lane_forward<1>(a, x.data(), e.data());
        if (background) add_background(e.data(), background, m);
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            gp[i] = e[static_cast<std::size_t>(i)] + ml_em_guard;  // pass_ratio's denominator, kept
            rp[i] = y[i] / gp[i];
        }
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            lane_back_rows_at<1>(a, j, 1, rp, cp + j);
            x[static_cast<std::size_t>(j)] =
                updated_estimate(cp[j], a.divisor[static_cast<std::size_t>(j)], x[static_cast<std::size_t>(j)]);
        }
        if (sweep)
            for (std::ptrdiff_t j = 1; j + 1 < n; ++j) lane_sweep_at<1>(x.data(), j, lambda);
    }
    return true;
}

// The tangents of channels i0 ... i0 + L - 1 after every pass, into dx[n * L]
// (lane l the tangent of channel i0 + l; lanes past m carry no seed).  de,
// dr: [m * L], [m * L] scratch.  Returns false when the interrupt stopped
// it (the calling thread polls between passes).
template <int L>
bool tangent_block(const PreparedResponse& a, const Trajectory& t, std::ptrdiff_t i0, double lambda, double* dx,
                   double* de, double* dr, Interrupt& interrupt, bool caller) noexcept {
    const std::ptrdiff_t n = a.n, m = a.m;
    std::fill(dx, dx + n * L, 0.0);
    lane_forward<L>(a, dx, de);
    const double* const divisor = a.divisor.data();
    for (std::int64_t p = 0; p < t.passes; ++p) {
        if (caller ? interrupt.poll_on_caller() : interrupt.stopped()) return false;
        interrupt.add_done(1);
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
    return true;
}

// Channels whose variance terms one thread sums alone, in ascending order,
// from 0.0: the std adds these groups' sums in ascending order, so its
// order depends on the channels alone (not on the threads), no thread
// waits for another, and the partial sums take n doubles per group (32 MB
// at n = m = 16384).
inline constexpr std::ptrdiff_t std_group_channels = 4 * jacobian_lanes;

// Where the tangent blocks go: columns of J, or the variance sums of
// groups of channels.
struct TangentSink {
    double* jacobian = nullptr;  // J (n, m), C order; or
    double* partial = nullptr;   // [groups][n]: per group of std_group_channels, sum over its i
                                 // ascending of (J[j][i] * root_y[i])^2
    const double* root_y = nullptr;  // [m], sqrt(y)
    std::ptrdiff_t group_blocks = 1;  // blocks of channels per unit of work
};

// Block b's columns (i0 = b * L, count of them) into the sink.
template <int L>
void sink_block(const PreparedResponse& a, TangentSink& sink, std::ptrdiff_t b, int count,
                const double* dx) noexcept {
    const std::ptrdiff_t n = a.n, m = a.m;
    const std::ptrdiff_t i0 = b * L;
    if (sink.jacobian) {
        for (std::ptrdiff_t j = 0; j < n; ++j)
            for (int l = 0; l < count; ++l) sink.jacobian[j * m + i0 + l] = dx[j * L + l];
        return;
    }
    double* const partial = sink.partial + (b / sink.group_blocks) * n;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        double v = partial[j];
        for (int l = 0; l < count; ++l) {
            const double w = dx[j * L + l] * sink.root_y[i0 + l];
            v = v + (w * w);
        }
        partial[j] = v;
    }
}

template <int L>
TESSIK_VECTOR_CLONES void tangent_blocks(const PreparedResponse& a, const Trajectory& t, double lambda,
                                         double* work, TangentSink& sink, std::atomic<std::ptrdiff_t>& next,
                                         Interrupt& interrupt, bool caller) {
    const std::ptrdiff_t m = a.m;
    const std::ptrdiff_t blocks = (m + L - 1) / L;
    const std::ptrdiff_t units = (blocks + sink.group_blocks - 1) / sink.group_blocks;
    double* const dx = work;
    double* const de = dx + a.n * L;
    double* const dr = de + m * L;
    for (;;) {
        const std::ptrdiff_t unit = next.fetch_add(1, std::memory_order_relaxed);
        if (unit >= units) return;
        const std::ptrdiff_t last = std::min(blocks, (unit + 1) * sink.group_blocks);
        for (std::ptrdiff_t b = unit * sink.group_blocks; b < last; ++b) {
            const std::ptrdiff_t i0 = b * L;
            if (!tangent_block<L>(a, t, i0, lambda, dx, de, dr, interrupt, caller)) return;
            sink_block<L>(a, sink, b, static_cast<int>(std::min<std::ptrdiff_t>(L, m - i0)), dx);
        }
    }
}

// The tangents of every block of channels into `sink`, after `passes`
// passes from x0 over counts y (both contiguous).  Preconditions as for
// mlem; passes >= 1, n, m >= 1.  Returns false when the interrupt stopped
// it; progress: passes + passes * blocks units.
inline bool tangents(const PreparedResponse& a, const double* y, const double* x0, std::int64_t passes,
                     double lambda, int threads, TangentSink& sink, Interrupt& interrupt,
                     const double* background) {
    const std::ptrdiff_t n = a.n, m = a.m;
    Trajectory t;
    if (!record_trajectory(a, y, x0, passes, lambda, t, interrupt, background)) return false;
    const std::ptrdiff_t blocks = (m + jacobian_lanes - 1) / jacobian_lanes;
    const std::ptrdiff_t units = (blocks + sink.group_blocks - 1) / sink.group_blocks;
    const int used = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, units)));
    const auto per_thread = static_cast<std::size_t>((n + 2 * m) * jacobian_lanes);
    std::vector<double> work(per_thread * static_cast<std::size_t>(used));
    std::atomic<std::ptrdiff_t> next{0};
    PollingTeam team(used);
    run_on_threads(used, [&](int th) noexcept {
        tangent_blocks<jacobian_lanes>(a, t, lambda, work.data() + per_thread * static_cast<std::size_t>(th), sink,
                                       next, interrupt, th == 0);
        team.finished(th, interrupt);
    });
    return !interrupt.stopped();
}

// Units of progress of `tangents`.
inline std::int64_t tangent_work(std::ptrdiff_t m, std::int64_t passes) noexcept {
    const std::int64_t blocks = (m + jacobian_lanes - 1) / jacobian_lanes;
    return passes + passes * blocks;
}

// J (n, m), C order, of the estimate after `passes` passes from x0 over
// counts y (both contiguous), with background[m] or null.  Preconditions as for mlem; passes >= 0.
// Returns false when the interrupt stopped it (J is then unspecified).
inline bool mlem_jacobian(const PreparedResponse& a, const double* y, const double* x0, std::int64_t passes,
                          double lambda, int threads, double* jacobian, Interrupt& interrupt,
                          const double* background = nullptr) {
    const std::ptrdiff_t n = a.n, m = a.m;
    if (passes == 0 || n == 0 || m == 0) {
        std::fill(jacobian, jacobian + n * m, 0.0);
        return true;
    }
    TangentSink sink;
    sink.jacobian = jacobian;
    return tangents(a, y, x0, passes, lambda, threads, sink, interrupt, background);
}

// std[j] = sqrt(sum over groups g ascending, from 0.0, of S_g[j]), S_g[j]
// the sum over the channels i of group g (std_group_channels of them) in
// ascending order, from 0.0, of (J[j][i] * sqrt(y_i))^2: the propagated
// standard deviation of bin j under Poisson counts, without J or the
// covariance.  With weights[m] (else null) the variance of channel i is
// weights[i] instead of y_i (the model's means, say).  Memory O(P * (n + m) + threads * jacobian_lanes * (n + m)
// + n * m / std_group_channels).  Returns false when the interrupt stopped
// it.
inline bool mlem_std(const PreparedResponse& a, const double* y, const double* x0, std::int64_t passes,
                     double lambda, int threads, double* std_out, Interrupt& interrupt,
                     const double* background = nullptr, const double* weights = nullptr) {
    const std::ptrdiff_t n = a.n, m = a.m;
    std::fill(std_out, std_out + n, 0.0);
    if (passes == 0 || n == 0 || m == 0) return true;
    std::vector<double> root_y(static_cast<std::size_t>(m));
    const double* const variance = weights ? weights : y;
    for (std::ptrdiff_t i = 0; i < m; ++i) root_y[static_cast<std::size_t>(i)] = std::sqrt(variance[i]);
    const std::ptrdiff_t groups = (m + std_group_channels - 1) / std_group_channels;
    std::vector<double> partial(static_cast<std::size_t>(groups * n), 0.0);
    TangentSink sink;
    sink.partial = partial.data();
    sink.root_y = root_y.data();
    sink.group_blocks = std_group_channels / jacobian_lanes;
    if (!tangents(a, y, x0, passes, lambda, threads, sink, interrupt, background)) return false;
    for (std::ptrdiff_t g = 0; g < groups; ++g)
        for (std::ptrdiff_t j = 0; j < n; ++j) std_out[j] = std_out[j] + partial[static_cast<std::size_t>(g * n + j)];
    for (std::ptrdiff_t j = 0; j < n; ++j) std_out[j] = std::sqrt(std_out[j]);
    return true;
}

}  // namespace tessik::engine
