// The one-read split: one spectrum over every thread, the response read
// once per pass (see OneReadWork for how each channel's order is kept).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "barrier.hpp"
#include "spectrum_split.hpp"
#include "run_on_threads.hpp"

namespace tessik::engine {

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
// The stored products may be at most 1 / one_read_stored_share of the entries.
inline constexpr std::int64_t one_read_stored_share = 16;

struct OneReadWork : SpectrumWork {
    std::vector<std::int64_t> cut;            // [threads]: channels below it are stored, not added
    std::vector<std::int64_t> stored_start;   // [threads + 1]: each thread's stored products
    std::vector<std::int32_t> stored_channel;  // the channel of each stored product
    std::vector<double> stored;                // the products of the pass

    // The channels split evenly: no channel-major copy is read.
    OneReadWork(const PreparedResponse& a, bool keep_before, bool project, bool expect, bool background, int threads)
        : SpectrumWork(a, keep_before, project, expect, background, threads, [](std::ptrdiff_t) { return 0; }),
          cut(static_cast<std::size_t>(threads), 0),
          stored_start(static_cast<std::size_t>(threads) + 1, 0) {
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
    // are added by one thread after the rows, so at one_read_stored_share of
    // the entries that serial addition is already as long as the threads'
    // share of the pass at 16 threads.  Wide rows (a window of thousands of
    // channels) store most of the response, and the channel-major split
    // serves them better.
    bool worth_it() const noexcept { return stored_start.back() * one_read_stored_share <= entries; }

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
    const FusedArrays rows = a.by_rows(w.r.data());

    SpectrumState st;  // st.pass is 0 while the start is projected
    enum Step { loaded, rows_done, channels_done } step = loaded;
    auto serial = [&]() noexcept {
        switch (step) {
            case loaded:
                ++st.s;
                st.done = false;
                st.pass = 0;
                step = rows_done;
                return;
            case rows_done:
                if (st.pass == 0 || st.pass < rules.iterations || project) {
                    for (std::size_t k = 0; k < w.stored.size(); ++k) {
                        const std::int32_t i = w.stored_channel[k];
                        e[i] = e[i] + w.stored[k];
                    }
                }
                if (st.pass > 0 && keep) st.change = relative_change(x, before, n, 1);
                step = channels_done;
                return;
            case channels_done:
                if (st.pass == 0) {
                    st.pass = 1;
                    step = rows_done;
                    return;
                }
                step = st.end_pass(w, set, out, m) ? loaded : rows_done;
                return;
        }
    };
    PhaseBarrier sync(threads, serial);
    run_on_threads(threads, [&](int t) noexcept {
        const SpectrumShare at = w.share(t);
        const std::int64_t cut = w.cut[static_cast<std::size_t>(t)];
        double* const stored = w.stored.data();
        const std::int64_t first_stored = w.stored_start[static_cast<std::size_t>(t)];
        auto channels = [&](bool ratios) {
            w.finish_channels(at, ratios);  // the stored products are in: R^T x is complete
            std::fill(e + at.i0, e + at.i1, 0.0);
        };
        for (std::ptrdiff_t sp = 0; sp < in.k; ++sp) {
            w.load(in, sp, at);
            std::fill(e + at.i0, e + at.i1, 0.0);
            sync.arrive_and_wait();  // loaded
            std::int64_t slot = first_stored;
            for (std::ptrdiff_t j = at.j0; j < at.j1; ++j) add_row_split(a, j, x[j], cut, e, stored, slot);
            sync.arrive_and_wait();  // the start's stored products
            channels(true);
            sync.arrive_and_wait();  // pass 1 begins
            const bool finished = thread_passes(sync, st, set, t, [&](bool forward) {
                if (keep) std::copy(x + at.j0, x + at.j1, before + at.j0);
                slot = first_stored;
                update_rows(a, rows, x, at, [&](std::ptrdiff_t j, int count) {
                    if (forward)
                        for (int l = 0; l < count; ++l) add_row_split(a, j + l, x[j + l], cut, e, stored, slot);
                });
            }, channels);
            if (!finished) return;
            w.store(out, sp, at);
        }
    });
}

}  // namespace tessik::engine
