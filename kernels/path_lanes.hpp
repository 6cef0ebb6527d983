// The lanes path: blocks of `lanes` spectra stored interleaved, each
// stored entry of the response read once per pass for all of them, blocks
// handed to the threads in turn.  As in the fused single-spectrum driver,
// a row is added into the expected counts of the next pass as soon as its
// estimate is final; a lane that has stopped simply stops being read out.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lane_kernels.hpp"
#include "mlem_call.hpp"
#include "run_on_threads.hpp"
#include "vector_clones.hpp"

namespace tessik::engine {

// Work memory of one thread of the lanes path.
template <int L>
struct LaneWork {
    std::vector<double> x, before, e, r, y, b;
    LaneWork(std::ptrdiff_t n, std::ptrdiff_t m, bool keep_before, bool background)
        : x(static_cast<std::size_t>(n * L)),
          before(keep_before ? static_cast<std::size_t>(n * L) : 0),
          e(static_cast<std::size_t>(m * L)),
          r(static_cast<std::size_t>(m * L)),
          y(static_cast<std::size_t>(m * L)),
          b(background ? static_cast<std::size_t>(m * L) : 0) {}
};

// Unfolds spectra s0 ... s0 + count - 1 (count <= L) in the lanes of w.
// Unused lanes hold y = 0, x = 1 (b = 0) and are never read out.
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
    double* const b = in.has_background ? w.b.data() : nullptr;
    for (int l = 0; l < L; ++l) {
        const bool used = l < count;
        for (std::ptrdiff_t i = 0; i < m; ++i) y[i * L + l] = used ? static_cast<double>(in.counts(s0 + l, i)) : 0.0;
        if (b)
            for (std::ptrdiff_t i = 0; i < m; ++i)
                b[i * L + l] = used ? static_cast<double>(in.background(s0 + l, i)) : 0.0;
        for (std::ptrdiff_t j = 0; j < n; ++j)
            x[j * L + l] = (used && !in.ones) ? static_cast<double>(in.start(s0 + l, j)) : 1.0;
    }
    bool running[L];
    int remaining = count;
    for (int l = 0; l < L; ++l) running[l] = l < count;
    const bool keep = rules.need_change();
    const bool project = rules.need_deviance();
    const bool expect = rules.need_expected();
    const bool sweep = sweeps(set.lambda);
    const double lambda = set.lambda;
    const double* const divisor = a.divisor.data();
    lane_forward<L>(a, x, e);
    if (b) add_background(e, b, m * L);
    if (keep) std::copy(x, x + n * L, before);
    double changes[L] = {};
    double deviances[L] = {};
    double expecteds[L] = {};
    for (std::int64_t pass = 1; remaining > 0; ++pass) {
        if (interrupted(set, caller)) return;
        set.interrupt->add_done(remaining);
        const bool forward = pass < rules.iterations || project;
        lane_pass<L>(
            a, x, e, r, sweep, lambda, forward,
            [&](std::ptrdiff_t i, const double* ei, double* ri) {
                Lanes<L>::store(ri, pass_ratio(Lanes<L>::load(y + i * L), Lanes<L>::load(ei)));
            },
            [&](std::ptrdiff_t j, const double* s, double* xj) {
                Lanes<L>::store(xj, pass_update(Lanes<L>::load(s), divisor[j], Lanes<L>::load(xj)));
            });
        if (forward && b) add_background(e, b, m * L);
        if (keep) lane_changes<L>(x, before, n, changes);
        if (project) lane_deviances<L>(y, e, m, running, deviances);
        if (expect)
            for (int l = 0; l < L; ++l)
                if (running[l]) expecteds[l] = expected_deviance_per_channel(e + l, m, L);
        for (int l = 0; l < L; ++l) {
            if (!running[l]) continue;
            const double change = changes[l];
            const double deviance = deviances[l];
            const std::ptrdiff_t s = s0 + l;
            if (out.end_pass(rules, s, pass, change, deviance, expecteds[l]) < 0) continue;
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
    for (int t = 0; t < threads; ++t) work.emplace_back(a.n, a.m, set.rules.need_change(), in.has_background);
    std::atomic<std::ptrdiff_t> next{0};
    PollingTeam team(threads);
    run_on_threads(threads, [&](int t) noexcept {
        lanes_blocks<lanes>(a, in, set, out, work[static_cast<std::size_t>(t)], next, t == 0);
        team.finished(t, *set.interrupt);
    });
}

}  // namespace tessik::engine
