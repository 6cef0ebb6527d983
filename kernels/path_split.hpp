// The split path: one spectrum at a time over every thread.  The
// back-projection and update split the rows (each row's sum is one
// thread's), the forward projection splits the channels over the
// channel-major copy (each channel's sum in (j, k) order is one thread's);
// the smoothing sweep, which runs in order through the bins, and the
// statistics are done by one thread at the barrier between the phases.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "barrier.hpp"
#include "prepared_response.hpp"
#include "mlem_batch.hpp"
#include "thread_pool.hpp"

namespace tessik::engine {

// Work memory of the one-spectrum path, shared by its threads.
struct SpectrumWork {
    std::vector<double> x, before, e, r, y, terms, expected_terms, b;
    std::vector<std::ptrdiff_t> row_bounds, channel_bounds;
    SpectrumWork(const PreparedResponse& a, bool keep_before, bool project, bool expect, bool background, int threads)
        : x(static_cast<std::size_t>(a.n)),
          before(keep_before ? static_cast<std::size_t>(a.n) : 0),
          e(static_cast<std::size_t>(a.m)),
          r(static_cast<std::size_t>(a.m)),
          y(static_cast<std::size_t>(a.m)),
          terms(project ? static_cast<std::size_t>(a.m) : 0),
          expected_terms(expect ? static_cast<std::size_t>(a.m) : 0),
          b(background ? static_cast<std::size_t>(a.m) : 0) {
        balanced_ranges(a.n, threads, [&](std::ptrdiff_t j) { return a.rows[static_cast<std::size_t>(j)].length; },
                        row_bounds);
        balanced_ranges(a.m, threads,
                        [&](std::ptrdiff_t i) { return a.columns[static_cast<std::size_t>(i)].length; },
                        channel_bounds);
    }
};

// Unfolds the spectra one after the other, each with `threads` threads over
// the rows and the channel-major copy (ensure_channel_major has run); the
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
    const bool expect = rules.need_expected();
    const bool sweep = sweeps(set.lambda) && n > 2;
    const double lambda = set.lambda;
    double* const x = w.x.data();
    double* const before = w.before.data();
    double* const e = w.e.data();
    double* const r = w.r.data();
    double* const y = w.y.data();
    double* const terms = w.terms.data();
    double* const expected_terms = w.expected_terms.data();
    double* const b = in.has_background ? w.b.data() : nullptr;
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
                        x[j] = smoothed(x[j - 1], x[j], x[j + 1], lambda);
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
                const double expected = expect ? expected_deviance_from_terms(expected_terms, m) : 0.0;
                if (out.end_pass(rules, s, pass, change, deviance, expected) < 0) {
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
            for (std::ptrdiff_t i = i0; i < i1; i += fused_back_rows) {
                const int count = static_cast<int>(std::min<std::ptrdiff_t>(fused_back_rows, i1 - i));
                fused_back(columns, i, count, e + i);
            }
            if (b)
                for (std::ptrdiff_t i = i0; i < i1; ++i) e[i] = e[i] + b[i];
            if (ratios)
                for (std::ptrdiff_t i = i0; i < i1; ++i) r[i] = measured_over_expected(y[i], e[i]);
            if (project)
                for (std::ptrdiff_t i = i0; i < i1; ++i) terms[i] = deviance_term(y[i], e[i]);
            if (expect)
                for (std::ptrdiff_t i = i0; i < i1; ++i) expected_terms[i] = expected_deviance(e[i]);
        };
        for (std::ptrdiff_t sp = 0; sp < in.k; ++sp) {
            for (std::ptrdiff_t i = i0; i < i1; ++i) y[i] = in.counts(sp, i);
            if (b)
                for (std::ptrdiff_t i = i0; i < i1; ++i) b[i] = in.background(sp, i);
            for (std::ptrdiff_t j = j0; j < j1; ++j) x[j] = in.ones ? 1.0 : static_cast<double>(in.start(sp, j));
            sync.arrive_and_wait();  // loaded: s = sp
            channels(true);
            sync.arrive_and_wait();  // started: pass 1
            for (;;) {
                const std::int64_t p = pass;
                if (keep) std::copy(x + j0, x + j1, before + j0);
                for (std::ptrdiff_t j = j0; j < j1; j += fused_back_rows) {
                    const int count = static_cast<int>(std::min<std::ptrdiff_t>(fused_back_rows, j1 - j));
                    double c[fused_back_rows];
                    fused_back(rows, j, count, c);
                    for (int l = 0; l < count; ++l)
                        x[j + l] = updated_estimate(c[l], a.divisor[static_cast<std::size_t>(j + l)], x[j + l]);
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

}  // namespace tessik::engine
