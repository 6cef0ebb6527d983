// What the two paths that split one spectrum over every thread share
// (path_split.hpp, path_one_read.hpp, path_wave.hpp): their work memory, the state of the
// spectrum under way, and the steps of a pass that both take the same way,
// each on one thread's share of the bins or of the channels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "prepared_response.hpp"
#include "mlem_call.hpp"

namespace tessik::engine {

// A thread's share of one spectrum: bins [j0, j1), channels [i0, i1).
struct SpectrumShare {
    std::ptrdiff_t j0, j1, i0, i1;
};

// Work memory of a path that splits one spectrum, shared by its threads.
// The bins are split by the lengths of their rows.
struct SpectrumWork {
    std::vector<double> x, before, e, r, y, terms, expected_terms, b;
    std::vector<std::ptrdiff_t> row_bounds, channel_bounds;

    // The channels split by the lengths of their channel-major columns
    // (ensure_channel_major has run).
    SpectrumWork(const PreparedResponse& a, bool keep_before, bool project, bool expect, bool background, int threads)
        : SpectrumWork(a, keep_before, project, expect, background, threads,
                       [&](std::ptrdiff_t i) { return a.columns[static_cast<std::size_t>(i)].length; }) {}

    // The channels split by channel_weight(i).
    template <class ChannelWeight>
    SpectrumWork(const PreparedResponse& a, bool keep_before, bool project, bool expect, bool background, int threads,
                 ChannelWeight channel_weight)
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
        balanced_ranges(a.m, threads, channel_weight, channel_bounds);
    }

    SpectrumShare share(int t) const noexcept {
        const auto u = static_cast<std::size_t>(t);
        return {row_bounds[u], row_bounds[u + 1], channel_bounds[u], channel_bounds[u + 1]};
    }

    // Spectrum sp's counts and background into the thread's channels, its
    // start into the thread's bins.
    void load(const Spectra& in, std::ptrdiff_t sp, const SpectrumShare& at) noexcept {
        double* const yy = y.data();
        double* const bb = b.data();
        double* const xx = x.data();
        for (std::ptrdiff_t i = at.i0; i < at.i1; ++i) yy[i] = in.counts(sp, i);
        if (in.has_background)
            for (std::ptrdiff_t i = at.i0; i < at.i1; ++i) bb[i] = in.background(sp, i);
        for (std::ptrdiff_t j = at.j0; j < at.j1; ++j) xx[j] = in.ones ? 1.0 : static_cast<double>(in.start(sp, j));
    }

    // The thread's channels once R^T x is complete in e: b added, then the
    // ratios of the next pass (when `ratios`) and the terms of the deviance
    // and of the expected deviance (when a rule reads them: b, terms and
    // expected_terms are empty where nothing needs them).
    void finish_channels(const SpectrumShare& at, bool ratios) noexcept {
        double* const ee = e.data();
        double* const rr = r.data();
        const double* const yy = y.data();
        const double* const bb = b.data();
        double* const tt = terms.data();
        double* const xt = expected_terms.data();
        const std::ptrdiff_t i0 = at.i0;
        const std::ptrdiff_t i1 = at.i1;
        if (!b.empty())
            for (std::ptrdiff_t i = i0; i < i1; ++i) ee[i] = ee[i] + bb[i];
        if (ratios)
            for (std::ptrdiff_t i = i0; i < i1; ++i) rr[i] = measured_over_expected(yy[i], ee[i]);
        if (!terms.empty())
            for (std::ptrdiff_t i = i0; i < i1; ++i) tt[i] = deviance_term(yy[i], ee[i]);
        if (!expected_terms.empty())
            for (std::ptrdiff_t i = i0; i < i1; ++i) xt[i] = expected_deviance(ee[i]);
    }

    // The thread's bins of spectrum sp into the estimates (x holds all n).
    void store(const MlemOutput& out, std::ptrdiff_t sp, const SpectrumShare& at) const noexcept {
        std::copy(x.begin() + at.j0, x.begin() + at.j1, out.estimate + sp * static_cast<std::ptrdiff_t>(x.size()) + at.j0);
    }
};

// The back-projection and update of the thread's bins, fused_back_rows at a
// time; then(j, count) runs after each group's estimates are final.
template <class Then>
void update_rows(const PreparedResponse& a, const FusedArrays& rows, double* x, const SpectrumShare& at, Then then) {
    for (std::ptrdiff_t j = at.j0; j < at.j1; j += fused_back_rows) {
        const int count = static_cast<int>(std::min<std::ptrdiff_t>(fused_back_rows, at.j1 - j));
        double c[fused_back_rows];
        fused_back(rows, j, count, c);
        for (int l = 0; l < count; ++l)
            x[j + l] = updated_estimate(c[l], a.divisor[static_cast<std::size_t>(j + l)], x[j + l]);
        then(j, count);
    }
}

// The spectrum under way, shared by the threads: written only by the
// barrier's completion step (which runs while every thread waits) and read
// after the barrier, so that a thread may still be reading `done` of one
// spectrum when another has loaded its part of the next.
struct SpectrumState {
    std::ptrdiff_t s = -1;  // the spectrum under way
    std::int64_t pass = 0;  // the pass under way
    double change = 0.0;
    bool done = false;
    bool abandoned = false;  // the call was interrupted

    // The end of a pass, in the completion step once the channels are done:
    // the pass counted, the interrupt read, the deviance and the rules.
    // Returns whether the spectrum has stopped (done; abandoned too when the
    // call was interrupted); else the next pass is under way.
    bool end_pass(const SpectrumWork& w, const MlemSettings& set, const MlemOutput& out, std::ptrdiff_t m) noexcept {
        const StopRules& rules = set.rules;
        set.interrupt->add_done(1);
        if (set.interrupt->stopped()) {
            done = abandoned = true;
            return true;
        }
        const double deviance = rules.need_deviance() ? deviance_from_terms(w.terms.data(), m) : 0.0;
        const double expected = rules.need_expected() ? expected_deviance_from_terms(w.expected_terms.data(), m) : 0.0;
        if (out.end_pass(rules, s, pass, change, deviance, expected) < 0) {
            ++pass;
            return false;
        }
        done = true;
        return true;
    }
};

// One thread's passes of the spectrum under way, from pass 1.  A pass
// projects its estimates forward where another pass follows (which reads
// the ratios) or a rule reads the deviance.  Per pass: rows(forward), the
// barrier (its completion step ends the rows), channels(ratios) where the
// pass projects forward, the caller's poll of the interrupt, the barrier
// (its completion step ends the pass: SpectrumState::end_pass); until the
// spectrum stops.  Returns false when the call was interrupted.
template <class Barrier, class Rows, class Channels>
bool thread_passes(Barrier& sync, const SpectrumState& st, const MlemSettings& set, int t, Rows rows,
                   Channels channels) {
    const StopRules& rules = set.rules;
    const bool project = rules.need_deviance();
    for (;;) {
        const bool more = st.pass < rules.iterations;
        const bool forward = more || project;
        rows(forward);
        sync.arrive_and_wait();
        if (forward) channels(more);
        if (t == 0) set.interrupt->poll_on_caller();
        sync.arrive_and_wait();
        if (st.done) return !st.abandoned;
    }
}

}  // namespace tessik::engine
