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

#include "barrier.hpp"
#include "spectrum_split.hpp"
#include "run_on_threads.hpp"

namespace tessik::engine {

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
    const bool sweep = sweeps(set.lambda) && n > 2;
    const double lambda = set.lambda;
    double* const x = w.x.data();
    double* const before = w.before.data();
    double* const e = w.e.data();
    const FusedArrays rows = a.by_rows(w.r.data());
    const FusedArrays columns = a.by_columns(x);

    SpectrumState st;
    enum Step { loaded, started, rows_done, channels_done } step = loaded;
    auto serial = [&]() noexcept {
        switch (step) {
            case loaded:  // a new spectrum's bins and channels are in place
                ++st.s;
                st.done = false;
                step = started;
                return;
            case started:  // its first expected counts too
                st.pass = 1;
                step = rows_done;
                return;
            case rows_done:
                if (sweep)
                    for (std::ptrdiff_t j = 1; j + 1 < n; ++j)
                        x[j] = smoothed(x[j - 1], x[j], x[j + 1], lambda);
                if (keep) st.change = relative_change(x, before, n, 1);
                step = channels_done;
                return;
            case channels_done:
                step = st.end_pass(w, set, out, m) ? loaded : rows_done;
                return;
        }
    };
    PhaseBarrier sync(threads, serial);
    run_on_threads(threads, [&](int t) noexcept {
        const SpectrumShare at = w.share(t);
        auto channels = [&](bool ratios) {
            for (std::ptrdiff_t i = at.i0; i < at.i1; i += fused_back_rows) {
                const int count = static_cast<int>(std::min<std::ptrdiff_t>(fused_back_rows, at.i1 - i));
                fused_back(columns, i, count, e + i);
            }
            w.finish_channels(at, ratios);
        };
        for (std::ptrdiff_t sp = 0; sp < in.k; ++sp) {
            w.load(in, sp, at);
            sync.arrive_and_wait();  // loaded: s = sp
            channels(true);
            sync.arrive_and_wait();  // started: pass 1
            const bool finished = thread_passes(sync, st, set, t, [&](bool) {
                if (keep) std::copy(x + at.j0, x + at.j1, before + at.j0);
                update_rows(a, rows, x, at, [](std::ptrdiff_t, int) {});
            }, channels);
            if (!finished) return;
            w.store(out, sp, at);
        }
    });
}

}  // namespace tessik::engine
