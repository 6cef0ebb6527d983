// ML-EM for many spectra over one response, on several threads, with
// stopping rules between passes: the numerics of tessik._engine.
//
// Every pass of every spectrum is ML_EM_cy's pass, operation for operation:
//   e = R^T x                   e[i] = e[i] + (values[k] * x[j]), (j, k) ascending, from 0
//   r = y / (e + 1e-12)
//   c = R r                     c[j] = c[j] + (r[indices[k]] * values[k]), k ascending, from 0
//   x = (c / fmax(s, 1e-12)) * x
//   then, when lambda != 0, x[j] += lambda * ((x[j-1] - (x[j] + x[j])) + x[j+1]), j = 1 ... n-2
// so each spectrum's estimate is that of ML_EM_cy bit for bit.  A few
// spectra on one thread take ml_em.hpp's fused single-spectrum passes, one
// after the other, the statistics taken between the passes.  More work is
// spread without touching any sum's order, in one of two ways:
//
// Lanes across spectra.  A block of L spectra is stored interleaved (element
// i of lane l at [i * L + l]) and each stored entry of the response, read
// once, updates all L spectra: the inner loops run across the lanes, which
// the compiler turns into vector instructions, while each lane performs
// exactly its own spectrum's sums in their own order.  As in ml_em.hpp's
// fused driver, a row is added into the expected counts of the next pass as
// soon as its estimate is final, so the response is read once per pass for
// L spectra.  Blocks go to the threads in turn; lanes are independent, so a
// lane that has stopped simply stops being read out.
//
// One spectrum across threads.  The back-projection and update split the
// rows (each row's sum is one thread's), the forward projection splits the
// channels over the channel-major copy (each channel's sum in (j, k) order
// is one thread's); the smoothing sweep, which runs in order through the
// bins, and the statistics are done by one thread at the barrier between
// the phases.
#pragma once

#include <algorithm>
#include <atomic>
#include "barrier.hpp"
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "deviance.hpp"
#include "engine_response.hpp"
#include "interrupt.hpp"
#include "mlem_dispatch.hpp"
#include "strided.hpp"
#include "thread_pool.hpp"

namespace tessik::engine {

// Spectra per block: four AVX2 registers per element, so that each stored
// entry read serves sixteen spectra; a block's work arrays (about
// 5 * 16 * 8 bytes per channel) still fit a core's cache for spectra of a
// few thousand channels.
inline constexpr int lanes = 16;

// ------------------------------------------------------------ lane kernels

// L doubles operated on together: GCC's vector types of (at most) four
// doubles, which the AVX2 build keeps in one register each and the baseline
// build in two.  Every operation is element by element, so lane l computes
// exactly what a scalar loop over spectrum l would.  Writing the lanes as
// vectors, rather than as a loop over l, keeps the compiler from
// vectorising the loop along the row instead, which costs shuffles and
// serialises each sum again; wider vector types than the registers are
// moved through memory by GCC, hence the packs of four.
template <int L>
struct Pack {
    static constexpr int W = L < 4 ? L : 4;
    static constexpr int P = L / W;
    static_assert(P * W == L, "lanes come in whole vectors");
    typedef double V __attribute__((vector_size(W * sizeof(double))));
    // Loads and stores go through a type of the alignment of a double that
    // may alias one (the compiler's own unaligned-vector idiom).
    typedef double U __attribute__((vector_size(W * sizeof(double)), aligned(alignof(double)), may_alias));
    V p[P];

    static Pack zero() noexcept {
        Pack r;
        for (int h = 0; h < P; ++h) r.p[h] = V{};
        return r;
    }
    static Pack load(const double* x) noexcept {
        Pack r;
        for (int h = 0; h < P; ++h) r.p[h] = *reinterpret_cast<const U*>(x + h * W);
        return r;
    }
    void store(double* x) const noexcept {
        for (int h = 0; h < P; ++h) *reinterpret_cast<U*>(x + h * W) = p[h];
    }
    void set(int lane, double value) noexcept { p[lane / W][lane % W] = value; }

#define TESSIK_PACK_OP(op)                                                   \
    friend Pack operator op(const Pack& a, const Pack& b) noexcept {         \
        Pack r;                                                              \
        for (int h = 0; h < P; ++h) r.p[h] = a.p[h] op b.p[h];               \
        return r;                                                            \
    }                                                                        \
    friend Pack operator op(const Pack& a, double b) noexcept {              \
        Pack r;                                                              \
        for (int h = 0; h < P; ++h) r.p[h] = a.p[h] op b;                    \
        return r;                                                            \
    }                                                                        \
    friend Pack operator op(double a, const Pack& b) noexcept {              \
        Pack r;                                                              \
        for (int h = 0; h < P; ++h) r.p[h] = a op b.p[h];                    \
        return r;                                                            \
    }
    TESSIK_PACK_OP(+)
    TESSIK_PACK_OP(-)
    TESSIK_PACK_OP(*)
    TESSIK_PACK_OP(/)
#undef TESSIK_PACK_OP
};

template <int L>
struct Lanes {
    using V = Pack<L>;
    static V load(const double* p) noexcept { return V::load(p); }
    static void store(double* p, const V& v) noexcept { v.store(p); }
};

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
    Lanes<L>::store(at, mid + lambda * ((Lanes<L>::load(at - L) - (mid + mid)) + Lanes<L>::load(at + L)));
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

// ------------------------------------------------------------- interfaces

// The spectra of one call.  counts (k, m) and start (k, n) may have any byte
// strides (a row stride of 0 shares one start among all spectra).
struct Spectra {
    Strided<double, 2> counts;
    Strided<double, 2> start;
    bool ones = true;  // start not given: every bin 1.0
    std::ptrdiff_t k = 0;
};

// Outputs, all C order: estimate (k, n); passes, reason (k); change and
// deviance (k, columns) or null, already filled with NaN.
struct MlemOutput {
    double* estimate = nullptr;
    std::int64_t* passes = nullptr;
    std::int8_t* reason = nullptr;
    double* change = nullptr;
    double* deviance = nullptr;
    std::int64_t columns = 0;

    // The end of pass `pass` of spectrum s: its statistics into the history
    // when that is kept, then the rules.  Returns -1 to go on, else the
    // reason, stored with the passes run.
    int end_pass(const StopRules& rules, std::ptrdiff_t s, std::int64_t pass, double change,
                 double deviance) const noexcept {
        if (rules.history) {
            this->change[s * columns + (pass - 1)] = change;
            this->deviance[s * columns + (pass - 1)] = deviance;
        }
        const int why = rules.decide(pass, change, deviance);
        if (why >= 0) {
            passes[s] = pass;
            reason[s] = static_cast<std::int8_t>(why);
        }
        return why;
    }
};

struct MlemSettings {
    StopRules rules;
    double lambda = 0.0;  // the sweep runs when lambda != 0
    int threads = 1;      // >= 1
    Interrupt* interrupt = nullptr;  // never null once mlem has started
};

inline bool sweeps(double lambda) noexcept { return lambda != 0.0; }

// Between passes: whether to stop the call (the calling thread polls first).
inline bool interrupted(const MlemSettings& set, bool caller) noexcept {
    return caller ? set.interrupt->poll_on_caller() : set.interrupt->stopped();
}

// ------------------------------------------------------ lanes across spectra

// Work memory of one thread of the lanes path.
template <int L>
struct LaneWork {
    std::vector<double> x, before, e, r, y;
    LaneWork(std::ptrdiff_t n, std::ptrdiff_t m, bool keep_before)
        : x(static_cast<std::size_t>(n * L)),
          before(keep_before ? static_cast<std::size_t>(n * L) : 0),
          e(static_cast<std::size_t>(m * L)),
          r(static_cast<std::size_t>(m * L)),
          y(static_cast<std::size_t>(m * L)) {}
};

// Unfolds spectra s0 ... s0 + count - 1 (count <= L) in the lanes of w.
// Unused lanes hold y = 0, x = 1 and are never read out.
template <int L>
void lanes_block(const PreparedResponse& a, const Spectra& in, std::ptrdiff_t s0, int count,
                 const MlemSettings& set, const MlemOutput& out, LaneWork<L>& w, bool caller) noexcept {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    const StopRules& rules = set.rules;
    double* const x = w.x.data();
    double* const e = w.e.data();
    double* const r = w.r.data();
    double* const y = w.y.data();
    double* const before = w.before.data();
    for (int l = 0; l < L; ++l) {
        const bool used = l < count;
        for (std::ptrdiff_t i = 0; i < m; ++i) y[i * L + l] = used ? static_cast<double>(in.counts(s0 + l, i)) : 0.0;
        for (std::ptrdiff_t j = 0; j < n; ++j)
            x[j * L + l] = (used && !in.ones) ? static_cast<double>(in.start(s0 + l, j)) : 1.0;
    }
    bool running[L];
    int remaining = count;
    for (int l = 0; l < L; ++l) running[l] = l < count;
    const bool keep = rules.need_change();
    const bool project = rules.need_deviance();
    const bool sweep = sweeps(set.lambda);
    const double lambda = set.lambda;
    const double* const divisor = a.divisor.data();
    lane_forward<L>(a, x, e);
    if (keep) std::copy(x, x + n * L, before);
    double changes[L] = {};
    double deviances[L] = {};
    for (std::int64_t pass = 1; remaining > 0; ++pass) {
        if (interrupted(set, caller)) return;
        set.interrupt->add_done(remaining);
        lane_pass<L>(
            a, x, e, r, sweep, lambda, pass < rules.iterations || project,
            [&](std::ptrdiff_t i, const double* ei, double* ri) {
                Lanes<L>::store(ri, Lanes<L>::load(y + i * L) / (Lanes<L>::load(ei) + 1e-12));
            },
            [&](std::ptrdiff_t j, const double* s, double* xj) {
                const auto q = Lanes<L>::load(s) / divisor[j];
                Lanes<L>::store(xj, q * Lanes<L>::load(xj));
            });
        if (keep) lane_changes<L>(x, before, n, changes);
        if (project) lane_deviances<L>(y, e, m, running, deviances);
        for (int l = 0; l < L; ++l) {
            if (!running[l]) continue;
            const double change = changes[l];
            const double deviance = deviances[l];
            const std::ptrdiff_t s = s0 + l;
            if (out.end_pass(rules, s, pass, change, deviance) < 0) continue;
            running[l] = false;
            --remaining;
            double* const row = out.estimate + s * n;
            for (std::ptrdiff_t j = 0; j < n; ++j) row[j] = x[j * L + l];
        }
    }
}

template <int L>
TESSIK_VECTOR_CLONES void lanes_blocks(const PreparedResponse& a, const Spectra& in, const MlemSettings& set,
                                       const MlemOutput& out, LaneWork<L>& w, std::atomic<std::ptrdiff_t>& next,
                                       bool caller) {
    const std::ptrdiff_t blocks = (in.k + L - 1) / L;
    for (;;) {
        const std::ptrdiff_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return;
        const std::ptrdiff_t s0 = b * L;
        lanes_block<L>(a, in, s0, static_cast<int>(std::min<std::ptrdiff_t>(L, in.k - s0)), set, out, w, caller);
        if (set.interrupt->stopped()) return;
    }
}

// The lanes path: blocks of L spectra handed out to `threads` threads.
inline void mlem_lanes(const PreparedResponse& a, const Spectra& in, const MlemSettings& set,
                       const MlemOutput& out, int threads) {
    std::vector<LaneWork<lanes>> work;
    work.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) work.emplace_back(a.n, a.m, set.rules.need_change());
    std::atomic<std::ptrdiff_t> next{0};
    run_on_threads(threads, [&](int t) noexcept {
        lanes_blocks<lanes>(a, in, set, out, work[static_cast<std::size_t>(t)], next, t == 0);
    });
}

// ------------------------------------------------- a few spectra, one thread

// Work memory of the few-spectra path.
struct FusedWork {
    std::vector<double> y, e, r, before;
    FusedWork(std::ptrdiff_t n, std::ptrdiff_t m, bool keep_before)
        : y(static_cast<std::size_t>(m)),
          e(static_cast<std::size_t>(m)),
          r(static_cast<std::size_t>(m)),
          before(keep_before ? static_cast<std::size_t>(n) : 0) {}
};

// Unfolds spectrum s with ml_em.hpp's fused driver, straight into its row of
// the estimate, the statistics taken by the driver's hook between passes:
// the change against the estimate before the pass (kept in w.before), the
// deviance from e = R^T x_p, which the driver has already computed for the
// next pass (and, asked to, after the last).  Cost per pass: the pass, plus
// O(n) for the change and O(m) logarithms for the deviance.
TESSIK_VECTOR_CLONES inline void fused_spectrum(const PreparedResponse& a, const Spectra& in, std::ptrdiff_t s,
                                                 const MlemSettings& set, const MlemOutput& out,
                                                 FusedWork& w, bool caller) noexcept {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    const StopRules& rules = set.rules;
    const bool keep = rules.need_change();
    const bool project = rules.need_deviance();
    double* const x = out.estimate + s * n;
    double* const y = w.y.data();
    double* const e = w.e.data();
    double* const before = w.before.data();
    for (std::ptrdiff_t i = 0; i < m; ++i) y[i] = in.counts(s, i);
    for (std::ptrdiff_t j = 0; j < n; ++j) x[j] = in.ones ? 1.0 : static_cast<double>(in.start(s, j));
    if (keep) std::copy(x, x + n, before);
    int why = stopped_iterations;
    auto after_pass = [&](std::int64_t pass) noexcept {
        set.interrupt->add_done(1);
        if (interrupted(set, caller)) return false;
        double change = 0.0;
        if (keep) {
            change = relative_change(x, before, n, 1);
            std::copy(x, x + n, before);
        }
        const double deviance = project ? deviance_per_channel(y, e, m, 1) : 0.0;
        const int decided = out.end_pass(rules, s, pass, change, deviance);
        if (decided < 0) return true;
        why = decided;
        return false;
    };
    out.passes[s] =
        fused_passes(a, y, x, e, w.r.data(), rules.iterations, sweeps(set.lambda), set.lambda, project, after_pass);
    out.reason[s] = static_cast<std::int8_t>(why);
}

// The few-spectra path: spectra handed out to `threads` threads in turn,
// each run alone by fused_spectrum.
inline void mlem_few(const PreparedResponse& a, const Spectra& in, const MlemSettings& set, const MlemOutput& out,
                     int threads) {
    std::vector<FusedWork> work;
    work.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) work.emplace_back(a.n, a.m, set.rules.need_change());
    std::atomic<std::ptrdiff_t> next{0};
    run_on_threads(threads, [&](int t) noexcept {
        for (;;) {
            const std::ptrdiff_t s = next.fetch_add(1, std::memory_order_relaxed);
            if (s >= in.k || set.interrupt->stopped()) return;
            fused_spectrum(a, in, s, set, out, work[static_cast<std::size_t>(t)], t == 0);
        }
    });
}

// ------------------------------------------------ one spectrum, many threads

// Work memory of the one-spectrum path, shared by its threads.
struct SpectrumWork {
    std::vector<double> x, before, e, r, y, terms;
    std::vector<std::ptrdiff_t> row_bounds, channel_bounds;
    SpectrumWork(const PreparedResponse& a, bool keep_before, bool project, int threads)
        : x(static_cast<std::size_t>(a.n)),
          before(keep_before ? static_cast<std::size_t>(a.n) : 0),
          e(static_cast<std::size_t>(a.m)),
          r(static_cast<std::size_t>(a.m)),
          y(static_cast<std::size_t>(a.m)),
          terms(project ? static_cast<std::size_t>(a.m) : 0) {
        balanced_ranges(a.n, threads, [&](std::ptrdiff_t j) { return a.rows[static_cast<std::size_t>(j)].length; },
                        row_bounds);
        balanced_ranges(a.m, threads,
                        [&](std::ptrdiff_t i) { return a.columns[static_cast<std::size_t>(i)].length; },
                        channel_bounds);
    }
};

// Unfolds the spectra one after the other, each with `threads` threads over
// the rows and the channel-major copy (make_channel_major has run); the
// threads and their barrier last for all of them.
// Per spectrum: each thread loads its bins and channels | per pass: rows
// (back-projection, update) | one thread: sweep, change | channels (forward
// projection, ratios, deviance terms) | one thread: deviance, the rule.
inline void spectra_threads(const PreparedResponse& a, const Spectra& in, const MlemSettings& set,
                            const MlemOutput& out, SpectrumWork& w, int threads) {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    const StopRules& rules = set.rules;
    const bool keep = rules.need_change();
    const bool project = rules.need_deviance();
    const bool sweep = sweeps(set.lambda) && n > 2;
    const double lambda = set.lambda;
    double* const x = w.x.data();
    double* const before = w.before.data();
    double* const e = w.e.data();
    double* const r = w.r.data();
    double* const y = w.y.data();
    double* const terms = w.terms.data();
    const FusedArrays rows = a.by_rows(r);
    const FusedArrays columns = a.by_columns(x);

    // Shared state, written only by the barrier's completion step (which
    // runs while every thread waits) and read after the barrier: a thread
    // may still be reading `done` of one spectrum when another has loaded
    // its part of the next.
    std::ptrdiff_t s = -1;  // the spectrum under way
    std::int64_t pass = 0;  // the pass under way
    double change = 0.0;
    bool done = false;
    bool abandoned = false;  // the call was interrupted
    enum Step { loaded, started, rows_done, channels_done } step = loaded;
    auto serial = [&]() noexcept {
        switch (step) {
            case loaded:  // a new spectrum's bins and channels are in place
                ++s;
                done = false;
                step = started;
                return;
            case started:  // its first expected counts too
                pass = 1;
                step = rows_done;
                return;
            case rows_done:
                if (sweep)
                    for (std::ptrdiff_t j = 1; j + 1 < n; ++j)
                        x[j] = x[j] + lambda * ((x[j - 1] - (x[j] + x[j])) + x[j + 1]);
                if (keep) change = relative_change(x, before, n, 1);
                step = channels_done;
                return;
            case channels_done: {
                step = rows_done;
                set.interrupt->add_done(1);
                if (set.interrupt->stopped()) {
                    done = abandoned = true;
                    return;
                }
                const double deviance = project ? deviance_from_terms(terms, m) : 0.0;
                if (out.end_pass(rules, s, pass, change, deviance) < 0) {
                    ++pass;
                    return;
                }
                done = true;
                step = loaded;
                return;
            }
        }
    };
    PhaseBarrier sync(threads, serial);
    run_on_threads(threads, [&](int t) noexcept {
        const std::ptrdiff_t j0 = w.row_bounds[static_cast<std::size_t>(t)];
        const std::ptrdiff_t j1 = w.row_bounds[static_cast<std::size_t>(t) + 1];
        const std::ptrdiff_t i0 = w.channel_bounds[static_cast<std::size_t>(t)];
        const std::ptrdiff_t i1 = w.channel_bounds[static_cast<std::size_t>(t) + 1];
        auto channels = [&](bool ratios) {
            for (std::ptrdiff_t i = i0; i < i1; i += side_by_side) {
                const int count = static_cast<int>(std::min<std::ptrdiff_t>(side_by_side, i1 - i));
                row_sums(columns, i, count, e + i);
            }
            if (ratios)
                for (std::ptrdiff_t i = i0; i < i1; ++i) r[i] = y[i] / (e[i] + 1e-12);
            if (project)
                for (std::ptrdiff_t i = i0; i < i1; ++i) terms[i] = deviance_term(y[i], e[i]);
        };
        for (std::ptrdiff_t sp = 0; sp < in.k; ++sp) {
            for (std::ptrdiff_t i = i0; i < i1; ++i) y[i] = in.counts(sp, i);
            for (std::ptrdiff_t j = j0; j < j1; ++j) x[j] = in.ones ? 1.0 : static_cast<double>(in.start(sp, j));
            sync.arrive_and_wait();  // loaded: s = sp
            channels(true);
            sync.arrive_and_wait();  // started: pass 1
            for (;;) {
                const std::int64_t p = pass;
                if (keep) std::copy(x + j0, x + j1, before + j0);
                for (std::ptrdiff_t j = j0; j < j1; j += side_by_side) {
                    const int count = static_cast<int>(std::min<std::ptrdiff_t>(side_by_side, j1 - j));
                    double c[side_by_side];
                    row_sums(rows, j, count, c);
                    for (int l = 0; l < count; ++l) {
                        const double q = c[l] / a.divisor[static_cast<std::size_t>(j + l)];
                        x[j + l] = q * x[j + l];
                    }
                }
                sync.arrive_and_wait();  // rows done: the sweep and the change
                if (p < rules.iterations || project) channels(p < rules.iterations);
                if (t == 0) set.interrupt->poll_on_caller();
                sync.arrive_and_wait();  // channels done: the deviance and the rule
                if (done) break;
            }
            if (abandoned) return;
            std::copy(x + j0, x + j1, out.estimate + sp * n + j0);
        }
    });
}

// ------------------------------- one spectrum, many threads, one read a pass

// Without the smoothing sweep a row's estimate is final as soon as the row
// is updated, so each thread can add its rows into the expected counts of
// the next pass while their values are in cache, as the single-spectrum
// fused driver does, and the response is read once per pass.  The order of
// each channel's sum is kept by ownership: thread t's rows start at j0_t,
// and cut_t is the end of the channels that rows before j0_t reach.  A
// channel at or past cut_t receives nothing from earlier threads, so thread
// t adds into it directly; its contributions to channels below cut_t are
// stored as products, in row order, and added after the pass, thread by
// thread in order.  Every channel thus takes its products in ascending
// (j, k) from 0.0, exactly as ML_EM_cy adds them.  The stored products are
// those of row windows that straddle a thread's first row: for a band
// response about (window width)^2 / 2 per thread.
struct OneReadWork {
    std::vector<double> x, before, e, r, y, terms;
    std::vector<std::ptrdiff_t> row_bounds, channel_bounds;
    std::vector<std::int64_t> cut;            // [threads]: channels below it are stored, not added
    std::vector<std::int64_t> stored_start;   // [threads + 1]: each thread's stored products
    std::vector<std::int32_t> stored_channel;  // the channel of each stored product
    std::vector<double> stored;                // the products of the pass

    OneReadWork(const PreparedResponse& a, bool keep_before, bool project, int threads)
        : x(static_cast<std::size_t>(a.n)),
          before(keep_before ? static_cast<std::size_t>(a.n) : 0),
          e(static_cast<std::size_t>(a.m)),
          r(static_cast<std::size_t>(a.m)),
          y(static_cast<std::size_t>(a.m)),
          terms(project ? static_cast<std::size_t>(a.m) : 0),
          cut(static_cast<std::size_t>(threads), 0),
          stored_start(static_cast<std::size_t>(threads) + 1, 0) {
        balanced_ranges(a.n, threads, [&](std::ptrdiff_t j) { return a.rows[static_cast<std::size_t>(j)].length; },
                        row_bounds);
        balanced_ranges(a.m, threads, [](std::ptrdiff_t) { return 0; }, channel_bounds);
        auto channel = [&](const RowSpan& row, std::int64_t t) -> std::int64_t {
            return row.channel >= 0 ? row.channel + t : a.indices[row.start + t];
        };
        std::int64_t reached = 0;  // end of the channels reached by the rows so far
        std::int64_t count = 0;
        for (int t = 0; t < threads; ++t) {
            cut[static_cast<std::size_t>(t)] = reached;
            stored_start[static_cast<std::size_t>(t)] = count;
            for (std::ptrdiff_t j = row_bounds[static_cast<std::size_t>(t)];
                 j < row_bounds[static_cast<std::size_t>(t) + 1]; ++j) {
                const RowSpan& row = a.rows[static_cast<std::size_t>(j)];
                if (row.channel >= 0) {  // a band: its first entries are the ones below the cut
                    if (row.length == 0) continue;
                    count += std::clamp<std::int64_t>(cut[static_cast<std::size_t>(t)] - row.channel, 0, row.length);
                    reached = std::max(reached, row.channel + row.length);
                    continue;
                }
                for (std::int64_t k = 0; k < row.length; ++k) {
                    const std::int64_t i = channel(row, k);
                    if (i < cut[static_cast<std::size_t>(t)]) ++count;
                    reached = std::max(reached, i + 1);
                }
            }
        }
        stored_start[static_cast<std::size_t>(threads)] = count;
        entries = a.entries;
    }

    std::int64_t entries = 0;

    // Whether the stored products are few enough for the pass to gain: they
    // are added by one thread after the rows.  Wide rows (a window of
    // thousands of channels) store most of the response, and the
    // channel-major split serves them better.
    bool worth_it() const noexcept { return stored_start.back() * 16 <= entries; }

    // The channels of the stored products (before the first pass).
    void prepare(const PreparedResponse& a) {
        const int threads = static_cast<int>(cut.size());
        stored_channel.resize(static_cast<std::size_t>(stored_start.back()));
        stored.resize(static_cast<std::size_t>(stored_start.back()));
        auto channel = [&](const RowSpan& row, std::int64_t t) -> std::int64_t {
            return row.channel >= 0 ? row.channel + t : a.indices[row.start + t];
        };
        for (int t = 0; t < threads; ++t) {
            std::int64_t at = stored_start[static_cast<std::size_t>(t)];
            for (std::ptrdiff_t j = row_bounds[static_cast<std::size_t>(t)];
                 j < row_bounds[static_cast<std::size_t>(t) + 1]; ++j) {
                const RowSpan& row = a.rows[static_cast<std::size_t>(j)];
                for (std::int64_t k = 0; k < row.length; ++k) {
                    const std::int64_t i = channel(row, k);
                    if (i < cut[static_cast<std::size_t>(t)])
                        stored_channel[static_cast<std::size_t>(at++)] = static_cast<std::int32_t>(i);
                }
            }
        }
    }
};

// Adds row j, scaled by xj, into e (channels >= cut) and into the stored
// products (channels below cut, at *at onwards), entries in order.
inline void add_row_split(const PreparedResponse& a, std::ptrdiff_t j, double xj, std::int64_t cut, double* e,
                          double* stored, std::int64_t& at) noexcept {
    const RowSpan row = a.rows[static_cast<std::size_t>(j)];
    const double* const v = a.values + row.start;
    if (row.channel >= 0) {
        // A band: the entries below the cut come first.
        const std::int64_t below = std::clamp<std::int64_t>(cut - row.channel, 0, row.length);
        for (std::int64_t t = 0; t < below; ++t) stored[at++] = v[t] * xj;
        double* const ee = e + row.channel;
        for (std::int64_t t = below; t < row.length; ++t) ee[t] = ee[t] + (v[t] * xj);
        return;
    }
    const std::int32_t* const ix = a.indices + row.start;
    for (std::int64_t t = 0; t < row.length; ++t) {
        const double p = v[t] * xj;
        if (ix[t] < cut)
            stored[at++] = p;
        else
            e[ix[t]] = e[ix[t]] + p;
    }
}

// Unfolds the spectra one after the other, each with `threads` threads, the
// response read once per pass (OneReadWork).  Only without the sweep.
// Per spectrum: each thread loads its bins and channels and clears its e |
// rows: the forward projection of the start | one thread: stored products |
// channels: ratios, deviance terms, e cleared | per pass: rows (back-
// projection, update, forward projection) | one thread: stored products,
// change | channels | one thread: deviance, the rule.
inline void spectra_one_read(const PreparedResponse& a, const Spectra& in, const MlemSettings& set,
                             const MlemOutput& out, OneReadWork& w, int threads) {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    const StopRules& rules = set.rules;
    const bool keep = rules.need_change();
    const bool project = rules.need_deviance();
    double* const x = w.x.data();
    double* const before = w.before.data();
    double* const e = w.e.data();
    double* const r = w.r.data();
    double* const y = w.y.data();
    double* const terms = w.terms.data();
    const FusedArrays rows = a.by_rows(r);

    // Shared state, written only by the barrier's completion step (which
    // runs while every thread waits) and read after the barrier.
    std::ptrdiff_t s = -1;
    std::int64_t pass = 0;  // the pass under way; 0 while the start is projected
    double change = 0.0;
    bool done = false;
    bool abandoned = false;  // the call was interrupted
    enum Step { loaded, rows_done, channels_done } step = loaded;
    auto serial = [&]() noexcept {
        switch (step) {
            case loaded:
                ++s;
                done = false;
                pass = 0;
                step = rows_done;
                return;
            case rows_done:
                if (pass == 0 || pass < rules.iterations || project) {
                    for (std::size_t k = 0; k < w.stored.size(); ++k) {
                        const std::int32_t i = w.stored_channel[k];
                        e[i] = e[i] + w.stored[k];
                    }
                }
                if (pass > 0 && keep) change = relative_change(x, before, n, 1);
                step = channels_done;
                return;
            case channels_done: {
                step = rows_done;
                if (pass == 0) {
                    pass = 1;
                    return;
                }
                set.interrupt->add_done(1);
                if (set.interrupt->stopped()) {
                    done = abandoned = true;
                    return;
                }
                const double deviance = project ? deviance_from_terms(terms, m) : 0.0;
                if (out.end_pass(rules, s, pass, change, deviance) < 0) {
                    ++pass;
                    return;
                }
                done = true;
                step = loaded;
                return;
            }
        }
    };
    PhaseBarrier sync(threads, serial);
    run_on_threads(threads, [&](int t) noexcept {
        const std::ptrdiff_t j0 = w.row_bounds[static_cast<std::size_t>(t)];
        const std::ptrdiff_t j1 = w.row_bounds[static_cast<std::size_t>(t) + 1];
        const std::ptrdiff_t i0 = w.channel_bounds[static_cast<std::size_t>(t)];
        const std::ptrdiff_t i1 = w.channel_bounds[static_cast<std::size_t>(t) + 1];
        const std::int64_t cut = w.cut[static_cast<std::size_t>(t)];
        double* const stored = w.stored.data();
        const std::int64_t first_stored = w.stored_start[static_cast<std::size_t>(t)];
        auto channels = [&](bool ratios) {
            if (ratios)
                for (std::ptrdiff_t i = i0; i < i1; ++i) r[i] = y[i] / (e[i] + 1e-12);
            if (project)
                for (std::ptrdiff_t i = i0; i < i1; ++i) terms[i] = deviance_term(y[i], e[i]);
            std::fill(e + i0, e + i1, 0.0);
        };
        for (std::ptrdiff_t sp = 0; sp < in.k; ++sp) {
            for (std::ptrdiff_t i = i0; i < i1; ++i) y[i] = in.counts(sp, i);
            std::fill(e + i0, e + i1, 0.0);
            for (std::ptrdiff_t j = j0; j < j1; ++j) x[j] = in.ones ? 1.0 : static_cast<double>(in.start(sp, j));
            sync.arrive_and_wait();  // loaded
            std::int64_t at = first_stored;
            for (std::ptrdiff_t j = j0; j < j1; ++j) add_row_split(a, j, x[j], cut, e, stored, at);
            sync.arrive_and_wait();  // the start's stored products
            channels(true);
            sync.arrive_and_wait();  // pass 1 begins
            for (;;) {
                const std::int64_t p = pass;
                const bool forward = p < rules.iterations || project;
                if (keep) std::copy(x + j0, x + j1, before + j0);
                at = first_stored;
                for (std::ptrdiff_t j = j0; j < j1; j += side_by_side) {
                    const int count = static_cast<int>(std::min<std::ptrdiff_t>(side_by_side, j1 - j));
                    double c[side_by_side];
                    row_sums(rows, j, count, c);
                    for (int l = 0; l < count; ++l) {
                        const double q = c[l] / a.divisor[static_cast<std::size_t>(j + l)];
                        x[j + l] = q * x[j + l];
                    }
                    if (forward)
                        for (int l = 0; l < count; ++l) add_row_split(a, j + l, x[j + l], cut, e, stored, at);
                }
                sync.arrive_and_wait();  // rows done: stored products, the change
                if (forward) channels(p < rules.iterations);
                if (t == 0) set.interrupt->poll_on_caller();
                sync.arrive_and_wait();  // channels done: the deviance and the rule
                if (done) break;
            }
            if (abandoned) return;
            std::copy(x + j0, x + j1, out.estimate + sp * n + j0);
        }
    });
}

// ------------------------------------------------------------- the driver

// Runs ML-EM on every spectrum of `in` on the path and threads that
// choose_path picks (at most set.threads), and returns them.
// Preconditions: the response was prepared from CSR arrays that
// check_response accepted, with the sensitivity; rules.iterations >= 1;
// every output has room for k spectra; set.interrupt not null.  When the
// interrupt stops the call, the outputs are unspecified.
// Each spectrum's results are the same whichever path and thread count run
// it.  Memory: O(threads * lanes * (n + m)), plus the channel-major copy
// on the split path.
inline MlemChoice mlem(PreparedResponse& a, const Spectra& in, const MlemSettings& set, const MlemOutput& out) {
    const std::ptrdiff_t k = in.k;
    if (k == 0) return MlemChoice{};
    MlemWork work;
    work.k = k;
    work.n = a.n;
    work.m = a.m;
    work.entries = a.entries;
    work.passes = set.rules.iterations;
    work.sweep = sweeps(set.lambda);
    work.lanes = lanes;
    const int threads = std::max(1, set.threads);
    MlemChoice choice = choose_path(work, threads);
    if (choice.path == MlemPath::one_read) {
        OneReadWork w(a, set.rules.need_change(), set.rules.need_deviance(), choice.threads);
        if (w.worth_it()) {
            w.prepare(a);
            spectra_one_read(a, in, set, out, w, choice.threads);
            return choice;
        }
        work.one_read = false;
        choice = choose_path(work, threads);
    }
    switch (choice.path) {
        case MlemPath::split: {
            make_channel_major(a, choice.threads);
            SpectrumWork w(a, set.rules.need_change(), set.rules.need_deviance(), choice.threads);
            spectra_threads(a, in, set, out, w, choice.threads);
            break;
        }
        case MlemPath::few: mlem_few(a, in, set, out, choice.threads); break;
        case MlemPath::lanes: mlem_lanes(a, in, set, out, choice.threads); break;
        case MlemPath::one_read: break;  // not chosen without the one-read split
    }
    return choice;
}

// ------------------------------------------------------------------- fold

template <int L>
TESSIK_VECTOR_CLONES void fold_blocks(const PreparedResponse& a, const Strided<double, 2>& x, std::ptrdiff_t k,
                                      double* out, double* xs, double* es, std::atomic<std::ptrdiff_t>& next) {
    const std::ptrdiff_t blocks = (k + L - 1) / L;
    for (;;) {
        const std::ptrdiff_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return;
        const std::ptrdiff_t s0 = b * L;
        const int count = static_cast<int>(std::min<std::ptrdiff_t>(L, k - s0));
        for (int l = 0; l < L; ++l)
            for (std::ptrdiff_t j = 0; j < a.n; ++j)
                xs[j * L + l] = l < count ? static_cast<double>(x(s0 + l, j)) : 0.0;
        lane_forward<L>(a, xs, es);
        for (int l = 0; l < count; ++l)
            for (std::ptrdiff_t i = 0; i < a.m; ++i) out[(s0 + l) * a.m + i] = es[i * L + l];
    }
}

// out (k, m), C order = R^T x for every row of x (k, n), each channel in
// (j, k) order from 0.  Lanes across the estimates, blocks across threads;
// a single estimate takes the one-lane loop.
inline void fold(const PreparedResponse& a, const Strided<double, 2>& x, std::ptrdiff_t k, double* out,
                 int threads) {
    std::atomic<std::ptrdiff_t> next{0};
    if (k == 1) {
        std::vector<double> xs(static_cast<std::size_t>(a.n)), es(static_cast<std::size_t>(a.m));
        fold_blocks<1>(a, x, k, out, xs.data(), es.data(), next);
        return;
    }
    const std::ptrdiff_t blocks = (k + lanes - 1) / lanes;
    const int used = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, blocks)));
    const auto per_thread = static_cast<std::size_t>((a.n + a.m) * lanes);
    std::vector<double> work(per_thread * static_cast<std::size_t>(used));
    run_on_threads(used, [&](int t) noexcept {
        double* const xs = work.data() + per_thread * static_cast<std::size_t>(t);
        fold_blocks<lanes>(a, x, k, out, xs, xs + a.n * lanes, next);
    });
}

}  // namespace tessik::engine
