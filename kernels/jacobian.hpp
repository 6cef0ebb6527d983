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
// Where the response fills the tiles its entries fall in (dense_tangents),
// the products go through jacobian_dense.hpp's register tiles instead,
// 64 tangents per block, each block on a team of threads (DenseTeam), with
// the same bits (and, for a block whose tangents stop being finite, by the
// sparse kernel after all).
// Cost: O(P * (n + m)) memory for the trajectory, O(threads * jacobian_lanes
// * (n + m)) work, O(P * m * nnz) time; on the dense path O(threads * 64 *
// (n + m)) work at most, two copies of the response over its tiles' extents
// (16 bytes per element they cover) and O(P * m * covered) time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lane_kernels.hpp"
#include "mlem_call.hpp"
#include "prepared_response.hpp"
#include "run_on_threads.hpp"
#include "vector_clones.hpp"
#include "barrier.hpp"
#include "interrupt.hpp"
#include "jacobian_dense.hpp"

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
                   double* de, double* dr, Interrupt& interrupt, bool caller, bool count = true) noexcept {
    const std::ptrdiff_t n = a.n, m = a.m;
    std::fill(dx, dx + n * L, 0.0);
    lane_forward<L>(a, dx, de);
    const double* const divisor = a.divisor.data();
    for (std::int64_t p = 0; p < t.passes; ++p) {
        if (caller ? interrupt.poll_on_caller() : interrupt.stopped()) return false;
        if (count) interrupt.add_done(1);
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

// The columns i0 ... i0 + count - 1 (lane l of dx[j * L + l] column
// i0 + l) into the sink: each group's partial sums take their channels in
// ascending order, whatever the width of the block.
template <int L>
void sink_block(const PreparedResponse& a, TangentSink& sink, std::ptrdiff_t i0, int count,
                const double* dx) noexcept {
    const std::ptrdiff_t n = a.n, m = a.m;
    if (sink.jacobian) {
        for (std::ptrdiff_t j = 0; j < n; ++j)
            for (int l = 0; l < count; ++l) sink.jacobian[j * m + i0 + l] = dx[j * L + l];
        return;
    }
    for (int l0 = 0; l0 < count;) {
        const std::ptrdiff_t group = (i0 + l0) / std_group_channels;
        const int l1 = static_cast<int>(std::min<std::ptrdiff_t>(count, (group + 1) * std_group_channels - i0));
        double* const partial = sink.partial + group * n;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            double v = partial[j];
            for (int l = l0; l < l1; ++l) {
                const double w = dx[j * L + l] * sink.root_y[i0 + l];
                v = v + (w * w);
            }
            partial[j] = v;
        }
        l0 = l1;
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
            sink_block<L>(a, sink, i0, static_cast<int>(std::min<std::ptrdiff_t>(L, m - i0)), dx);
        }
    }
}

// Tangents per block of the dense products: one group of the std's sums,
// so that a block's columns go to one group's partial sums.
inline constexpr int dense_tangent_lanes = std_group_channels;

// Threads per team of the dense path, for `blocks` blocks on `threads`
// threads: the teams take a block each in turn and share its products, its
// tiles split between them, so that fewer blocks than threads still keep
// every thread busy.  The size taken finishes soonest, in rounds of
// ceil(blocks / teams) blocks that each take 1 / size of a block's time; a
// larger team only when that saves a tenth or more (each pass of a team
// waits at four barriers, and its tiles split unevenly).
inline int dense_team_size(std::ptrdiff_t blocks, int threads) noexcept {
    int best = 1;
    double best_time = static_cast<double>((blocks + threads - 1) / threads);
    for (int k = 2; k <= threads; ++k) {
        const std::ptrdiff_t teams = threads / k;
        const double time = static_cast<double>((blocks + teams - 1) / teams) / k;
        if (time < 0.9 * best_time) {
            best = k;
            best_time = time;
        }
    }
    return best;
}

// Doubles of a team's shared arrays on the dense path: dx, the back
// projection s, de, dr, and the work of the sparse blocks that redo a block
// whose tangents stop being finite; and of each thread's own scratch.
inline std::ptrdiff_t dense_team_work(std::ptrdiff_t n, std::ptrdiff_t m) noexcept {
    constexpr int T = dense_tangent_lanes;
    return (2 * dense_rows(n) + dense_rows(m) + m) * T + (n + 2 * m) * jacobian_lanes;
}

// Whether every element of v[count] is finite.
inline bool all_finite(const double* v, std::ptrdiff_t count) noexcept {
    bool finite = true;
    for (std::ptrdiff_t k = 0; k < count; ++k) finite = finite & (std::fabs(v[k]) <= 1.7976931348623157e308);
    return finite;
}

// A team of threads that computes tangent_block's tangents of blocks of T
// channels by the dense products (jacobian_dense.hpp), with its bits while
// the operands of the products are finite: each member takes its own
// tiles of rows (of the back product, and the updates of their rows), of
// channels (of the forward product) and a slice of the channels' ratios, so
// that every element is computed by one thread in the order of the sums.
// A block in which an operand of a product is not finite (0.0 times it is
// not 0.0, so the dense sums would differ from the sparse ones) is redone
// by tangent_block on the team's first member.  The steps between the
// phases of a pass run in the barrier's completion, on one thread.
template <int T>
class DenseTeam {
public:
    DenseTeam(const PreparedResponse& a, const DensePanels& d, const Trajectory& t, double lambda,
              TangentSink& sink, std::atomic<std::ptrdiff_t>& next, Interrupt& interrupt, int size,
              double* shared)
        : a_(a), d_(d), t_(t), lambda_(lambda), sink_(sink), next_(next), interrupt_(interrupt), size_(size),
          shared_(shared), finite_(static_cast<std::size_t>(size), 1), barrier_(size, Step{this}) {
        constexpr int MR = dense_tile_rows;
        balanced_ranges(dense_rows(a.n) / MR, size, [&](std::ptrdiff_t q) {
            const auto k = static_cast<std::size_t>(q);
            return std::max<std::ptrdiff_t>(0, d.channel_hi[k] - d.channel_lo[k]);
        }, row_tiles_);
        balanced_ranges(dense_rows(a.m) / MR, size, [&](std::ptrdiff_t q) {
            const auto k = static_cast<std::size_t>(q);
            return std::max<std::ptrdiff_t>(0, d.row_hi[k] - d.row_lo[k]);
        }, channel_tiles_);
        balanced_ranges(a.m, size, [](std::ptrdiff_t) { return 0; }, channels_);
    }

    // Member q's part; caller: the calling thread (it polls the interrupt).
    //   scratch[dense_scratch<T>]: the member's own.
    void run(int q, bool caller, double* scratch) noexcept {
        constexpr int MR = dense_tile_rows;
        const std::ptrdiff_t n = a_.n, m = a_.m;
        double* const dx = shared_;
        double* const s = dx + dense_rows(n) * T;
        double* const de = s + dense_rows(n) * T;
        double* const dr = de + dense_rows(m) * T;
        const double* const divisor = a_.divisor.data();
        const auto at = static_cast<std::size_t>(q);
        const std::ptrdiff_t c0 = channels_[at], c1 = channels_[at + 1];
        const std::ptrdiff_t j0 = std::min(n, row_tiles_[at] * MR), j1 = std::min(n, row_tiles_[at + 1] * MR);
        for (;;) {
            barrier_.arrive_and_wait();  // takes a block
            if (outcome_ == stop) return;
            const std::ptrdiff_t i0 = block_ * T;
            for (;;) {
                if (caller) interrupt_.poll_on_caller();
                const std::int64_t p = pass_;
                const double* const xp = t_.x.data() + p * n;
                const double* const cp = t_.c.data() + p * n;
                const double* const rp = t_.r.data() + p * m;
                const double* const gp = t_.guarded.data() + p * m;
                for (std::ptrdiff_t i = c0; i < c1; ++i) {
                    const double* const dei = de + i * T;
                    double* const dri = dr + i * T;
                    const std::ptrdiff_t seed = i - i0;
                    for (int l = 0; l < T; ++l) dri[l] = ((l == seed ? 1.0 : 0.0) - (rp[i] * dei[l])) / gp[i];
                }
                finite_[at] = all_finite(dr + c0 * T, (c1 - c0) * T);
                barrier_.arrive_and_wait();  // ratios checked
                if (outcome_ != go) break;
                dense_back<T>(d_, dr, s, scratch, row_tiles_[at], row_tiles_[at + 1]);
                for (std::ptrdiff_t j = j0; j < j1; ++j) {
                    double* const dxj = dx + j * T;
                    const double* const sj = s + j * T;
                    for (int l = 0; l < T; ++l) dxj[l] = ((sj[l] * xp[j]) + (cp[j] * dxj[l])) / divisor[j];
                }
                barrier_.arrive_and_wait();  // updated; swept and checked
                if (outcome_ != go) break;
                dense_forward<T>(d_, dx, de, scratch, channel_tiles_[at], channel_tiles_[at + 1]);
                barrier_.arrive_and_wait();  // projected
            }
            if (outcome_ == stop) return;
            if (q != 0) continue;
            const int count = static_cast<int>(std::min<std::ptrdiff_t>(T, m - i0));
            if (outcome_ == finished) {
                sink_block<T>(a_, sink_, i0, count, dx);
                continue;
            }
            constexpr int L = jacobian_lanes;
            // The passes not yet counted, for every sparse block of this one.
            interrupt_.add_done((t_.passes - counted_) * ((count + L - 1) / L));
            double* const sparse = dr + m * T;
            for (int l0 = 0; l0 < count; l0 += L) {
                if (!tangent_block<L>(a_, t_, i0 + l0, lambda_, sparse, sparse + n * L, sparse + (n + m) * L,
                                      interrupt_, caller, false))
                    break;
                sink_block<L>(a_, sink_, i0 + l0, std::min(L, count - l0), sparse);
            }
        }
    }

private:
    enum Outcome { go, finished, not_finite, stop };
    struct Step {
        DenseTeam* team;
        void operator()() const noexcept { team->complete(); }
    };

    // Between the phases, on the last member to arrive.
    void complete() noexcept {
        const std::ptrdiff_t n = a_.n, m = a_.m;
        double* const dx = shared_;
        double* const de = dx + 2 * dense_rows(n) * T;
        switch (phase_) {
        case 0: {  // a block, or the end
            const std::ptrdiff_t blocks = (m + T - 1) / T;
            block_ = interrupt_.stopped() ? blocks : next_.fetch_add(1, std::memory_order_relaxed);
            if (block_ >= blocks) {
                outcome_ = stop;
                return;
            }
            std::fill(dx, dx + dense_rows(n) * T, 0.0);
            std::fill(de, de + dense_rows(m) * T, 0.0);
            pass_ = 0;
            counted_ = 0;
            outcome_ = go;
            phase_ = 1;
            return;
        }
        case 1: {  // the ratios
            bool finite = true;
            for (const char f : finite_) finite = finite && f;
            if (interrupt_.stopped()) {
                outcome_ = stop;
            } else if (!finite) {
                outcome_ = not_finite;
            } else {
                interrupt_.add_done((std::min<std::ptrdiff_t>(T, m - block_ * T) + jacobian_lanes - 1) /
                                    jacobian_lanes);
                ++counted_;
                outcome_ = go;
            }
            phase_ = outcome_ == go ? 2 : 0;
            return;
        }
        case 2: {  // the updates
            if (sweeps(lambda_) && n > 2)
                for (std::ptrdiff_t j = 1; j + 1 < n; ++j) lane_sweep_at<T>(dx, j, lambda_);
            if (pass_ + 1 >= t_.passes)
                outcome_ = finished;
            else
                outcome_ = all_finite(dx, n * T) ? go : not_finite;
            phase_ = outcome_ == go ? 3 : 0;
            return;
        }
        default:  // the forward projection
            ++pass_;
            phase_ = 1;
        }
    }

    const PreparedResponse& a_;
    const DensePanels& d_;
    const Trajectory& t_;
    const double lambda_;
    TangentSink& sink_;
    std::atomic<std::ptrdiff_t>& next_;
    Interrupt& interrupt_;
    const int size_;
    double* const shared_;
    std::vector<std::ptrdiff_t> row_tiles_, channel_tiles_, channels_;  // [size + 1]: each member's part
    std::vector<char> finite_;  // [size]: whether the member's ratios are finite
    // Written by complete() only, read by the members after the barrier.
    int phase_ = 0;
    std::ptrdiff_t block_ = 0;
    std::int64_t pass_ = 0, counted_ = 0;
    Outcome outcome_ = go;
    PhaseBarrier<Step> barrier_;
};

// Member q of `team` over the blocks.
TESSIK_VECTOR_CLONES inline void dense_team_member(DenseTeam<dense_tangent_lanes>& team, int q, bool caller,
                                                   double* scratch) noexcept {
    team.run(q, caller, scratch);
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
    DensePanels panel;
    dense_extents(a, panel);
    if (dense_tangents(a, panel)) {
        dense_values(a, panel);
        constexpr int T = dense_tangent_lanes;
        const std::ptrdiff_t blocks = (m + T - 1) / T;
        const int size = dense_team_size(blocks, threads);
        const int teams = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads / size, blocks)));
        const int used = teams * size;
        const auto shared = static_cast<std::size_t>(dense_team_work(n, m));
        const auto own = static_cast<std::size_t>(dense_scratch<T>);
        LargeVector<double> work(shared * static_cast<std::size_t>(teams) + own * static_cast<std::size_t>(used));
        std::atomic<std::ptrdiff_t> next{0};
        std::vector<std::unique_ptr<DenseTeam<T>>> crews;
        for (int c = 0; c < teams; ++c)
            crews.push_back(std::make_unique<DenseTeam<T>>(a, panel, t, lambda, sink, next, interrupt, size,
                                                           work.data() + shared * static_cast<std::size_t>(c)));
        double* const scratch = work.data() + shared * static_cast<std::size_t>(teams);
        PollingTeam team(used);
        run_on_threads(used, [&](int th) noexcept {
            dense_team_member(*crews[static_cast<std::size_t>(th / size)], th % size, th == 0,
                              scratch + own * static_cast<std::size_t>(th));
            team.finished(th, interrupt);
        });
        return !interrupt.stopped();
    }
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
// + n * m / std_group_channels), and on the dense path that of `tangents`.  Returns false when the interrupt stopped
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
