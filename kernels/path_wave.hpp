// The wave split: one spectrum over every thread, the response read once per
// pass, for responses whose rows are bands (or empty) however wide.
//
// The rows are cut into blocks of a few rows, small enough that a block's
// values stay in the core's L2 cache between its two uses, and the blocks
// are dealt to the threads in turn (block b to thread b mod T).  A thread
// back-projects a block's rows and updates their estimates, then adds the
// same rows, still in cache, into the expected counts of the next pass.
// The channels are cut into granules of wave_granule channels, and the
// blocks add into a granule one after the other in block order: each
// granule keeps the number of blocks that have finished it in this pass,
// and a block waits for its turn (the number of earlier blocks that reach
// the granule) before it adds into it.  Within a block the rows add in row
// order, so every channel takes its products in ascending (j, k) from 0.0,
// exactly as ML_EM_cy adds them.  Consecutive blocks reach nearly the same
// granules, so the threads move through them as a wavefront, each a
// granule or two behind the thread of the block before; the band must be a
// few granules wider than the threads for none of them to wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "barrier.hpp"
#include "vector_clones.hpp"
#include "spectrum_split.hpp"
#include "run_on_threads.hpp"

namespace tessik::engine {

// Channels per granule: a block waits at most once per granule, and a band
// of W channels lets about W / wave_granule threads work side by side.
inline constexpr std::int64_t wave_granule = 64;
// The values of a block stay within this many bytes (three quarters of a
// Zen 3 core's 512 KiB L2, the rest for the ratios and expected counts the
// block reaches): twelve rows of 3600 channels.
inline constexpr std::int64_t wave_block_bytes = 384 * 1024;
// Blocks per thread at least, so that the wavefront fills and drains in a
// small part of the pass.
inline constexpr std::int64_t wave_blocks_per_thread = 8;
// A waiter spins this long on its granule's count before it yields its
// core at each further look.  A turn is normally a fraction of a
// microsecond away; a longer wait means the thread before has lost its core,
// and a yield then hands ours to some other process for a whole time slice,
// which stalls every thread behind in the wavefront.
inline constexpr std::chrono::microseconds wave_spin{200};

// Waits until `finished` reaches `turn`.
inline void wait_for_turn(const std::atomic<std::int64_t>& finished, std::int64_t turn) noexcept {
    if (finished.load(std::memory_order_acquire) == turn) return;
    const auto began = std::chrono::steady_clock::now();
    bool spinning = true;
    for (int round = 1; finished.load(std::memory_order_acquire) != turn; ++round) {
        if (spinning) {
            spin_pause();
            if ((round & 63) == 0) spinning = std::chrono::steady_clock::now() - began < wave_spin;
        } else {
            std::this_thread::yield();
        }
    }
}

// Whether every row is a band of consecutive channels or empty: what the
// wave split reads.  Cost: O(n).
inline bool rows_are_bands(const PreparedResponse& a) noexcept {
    return std::all_of(a.rows.begin(), a.rows.end(),
                       [](const RowSpan& row) { return row.length == 0 || row.channel >= 0; });
}

// Adds rows j0 ... j1 - 1 (bands or empty), scaled by their estimates,
// into channels lo ... hi - 1 of e, as fused_forward adds whole rows: four
// rows at a time, the channels that all four reach in one step and every
// other channel row by row, so each channel takes the rows in order.
TESSIK_VECTOR_CLONES inline void add_rows_to_granule(const PreparedResponse& a, std::ptrdiff_t j0, std::ptrdiff_t j1,
                                                     std::int64_t lo, std::int64_t hi, const double* x,
                                                     double* e) noexcept {
    constexpr int B = fused_forward_rows;
    static_assert(B == 4, "add_four_band_rows takes four rows");
    auto from = [&](const RowSpan& row) { return std::max<std::int64_t>(lo, row.channel); };
    auto to = [&](const RowSpan& row) {
        return row.length == 0 ? lo : std::min<std::int64_t>(hi, row.channel + row.length);
    };
    auto add_one = [&](std::ptrdiff_t j, std::int64_t c0, std::int64_t c1) {
        const RowSpan& row = a.rows[static_cast<std::size_t>(j)];
        if (c0 < c1) add_run(e + c0, a.values + row.start + (c0 - row.channel), x[j], c1 - c0);
    };
    std::ptrdiff_t j = j0;
    for (; j + B <= j1; j += B) {
        const RowSpan* const rows = a.rows.data() + j;
        std::int64_t common_lo = lo, common_hi = hi;
        for (int l = 0; l < B; ++l) {
            common_lo = std::max(common_lo, from(rows[l]));
            common_hi = std::min(common_hi, to(rows[l]));
        }
        if (common_hi <= common_lo) {
            for (int l = 0; l < B; ++l) add_one(j + l, from(rows[l]), to(rows[l]));
            continue;
        }
        for (int l = 0; l < B; ++l) {
            add_one(j + l, from(rows[l]), common_lo);
            add_one(j + l, common_hi, to(rows[l]));
        }
        const double* v[B];
        for (int l = 0; l < B; ++l) v[l] = a.values + rows[l].start + (common_lo - rows[l].channel);
        add_four_band_rows(e + common_lo, v[0], v[1], v[2], v[3], x[j], x[j + 1], x[j + 2], x[j + 3],
                           common_hi - common_lo);
    }
    for (; j < j1; ++j) {
        const RowSpan& row = a.rows[static_cast<std::size_t>(j)];
        add_one(j, from(row), to(row));
    }
}

// The back-projection and update of rows j0 ... j1 - 1 (update_rows).
TESSIK_VECTOR_CLONES inline void update_block(const PreparedResponse& a, const FusedArrays& rows, double* x,
                                              std::ptrdiff_t j0, std::ptrdiff_t j1) noexcept {
    update_rows(a, rows, x, SpectrumShare{j0, j1, 0, 0}, [](std::ptrdiff_t, int) {});
}

struct WaveWork : SpectrumWork {
    struct alignas(64) Turn {
        std::atomic<std::int64_t> finished{0};  // blocks that have added into the granule this pass
    };
    std::ptrdiff_t block_rows = fused_back_rows;  // a multiple of fused_back_rows
    std::ptrdiff_t blocks = 0;
    std::ptrdiff_t granules = 0;
    // Block b reaches granules touch_granule[touch_start[b] ... touch_start[b + 1] - 1],
    // ascending, and its turn at each is touch_rank (earlier blocks that reach it).
    std::vector<std::int64_t> touch_start;
    std::vector<std::int32_t> touch_granule;
    std::vector<std::int32_t> touch_rank;
    std::unique_ptr<Turn[]> turns;

    // The channels split evenly: no channel-major copy is read.
    // Precondition: rows_are_bands(a).
    WaveWork(const PreparedResponse& a, bool keep_before, bool project, bool expect, bool background, int threads)
        : SpectrumWork(a, keep_before, project, expect, background, threads, [](std::ptrdiff_t) { return 0; }) {
        const std::ptrdiff_t n = a.n;
        const std::int64_t mean = std::max<std::int64_t>(a.entries / std::max<std::ptrdiff_t>(n, 1), 1);
        const std::int64_t by_cache = wave_block_bytes / (8 * mean * fused_back_rows);
        const std::int64_t by_threads = n / (wave_blocks_per_thread * threads * fused_back_rows);
        block_rows = fused_back_rows * std::max<std::int64_t>(1, std::min(by_cache, by_threads));
        blocks = (n + block_rows - 1) / block_rows;
        granules = (a.m + wave_granule - 1) / wave_granule;
        turns = std::make_unique<Turn[]>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(granules, 1)));
        std::vector<std::int32_t> reached(static_cast<std::size_t>(granules), 0);
        std::vector<char> mark(static_cast<std::size_t>(granules), 0);
        touch_start.assign(static_cast<std::size_t>(blocks) + 1, 0);
        for (std::ptrdiff_t b = 0; b < blocks; ++b) {
            std::int64_t lo = granules, hi = 0;
            for (std::ptrdiff_t j = b * block_rows; j < std::min(n, (b + 1) * block_rows); ++j) {
                const RowSpan& row = a.rows[static_cast<std::size_t>(j)];
                if (row.length == 0) continue;
                const std::int64_t g0 = row.channel / wave_granule;
                const std::int64_t g1 = (row.channel + row.length - 1) / wave_granule;
                for (std::int64_t g = g0; g <= g1; ++g) mark[static_cast<std::size_t>(g)] = 1;
                lo = std::min(lo, g0);
                hi = std::max(hi, g1 + 1);
            }
            for (std::int64_t g = lo; g < hi; ++g) {
                if (!mark[static_cast<std::size_t>(g)]) continue;
                mark[static_cast<std::size_t>(g)] = 0;
                touch_granule.push_back(static_cast<std::int32_t>(g));
                touch_rank.push_back(reached[static_cast<std::size_t>(g)]++);
            }
            touch_start[static_cast<std::size_t>(b) + 1] = static_cast<std::int64_t>(touch_granule.size());
        }
    }

    // Every granule's count back to none, between passes (while no thread
    // adds).
    void clear_turns() noexcept {
        for (std::ptrdiff_t g = 0; g < granules; ++g) turns[static_cast<std::size_t>(g)].finished.store(0, std::memory_order_relaxed);
    }

    // Adds block b's rows, scaled by their estimates, into e, granule by
    // granule in ascending order, each granule once the blocks before b
    // that reach it have added theirs.
    void add_block(const PreparedResponse& a, std::ptrdiff_t b, const double* x, double* e) noexcept {
        const std::ptrdiff_t j0 = b * block_rows;
        const std::ptrdiff_t j1 = std::min(a.n, j0 + block_rows);
        for (std::int64_t k = touch_start[static_cast<std::size_t>(b)]; k < touch_start[static_cast<std::size_t>(b) + 1];
             ++k) {
            const std::int64_t g = touch_granule[static_cast<std::size_t>(k)];
            const std::int64_t turn = touch_rank[static_cast<std::size_t>(k)];
            std::atomic<std::int64_t>& finished = turns[static_cast<std::size_t>(g)].finished;
            wait_for_turn(finished, turn);
            add_rows_to_granule(a, j0, j1, g * wave_granule, (g + 1) * wave_granule, x, e);
            finished.store(turn + 1, std::memory_order_release);
        }
    }
};

// Unfolds the spectra one after the other, each with `threads` threads, the
// response read once per pass (WaveWork).  Only without the sweep.
// Per spectrum: each thread loads its bins and channels and clears its e |
// blocks: the forward projection of the start | one thread: the granules'
// counts cleared | channels: ratios, deviance terms, e cleared | per pass:
// blocks (back-projection, update, forward projection) | one thread: counts
// cleared, change | channels | one thread: deviance, the rule.
inline void spectra_wave(const PreparedResponse& a, const Spectra& in, const MlemSettings& set, const MlemOutput& out,
                         WaveWork& w, int threads) {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    const StopRules& rules = set.rules;
    const bool keep = rules.need_change();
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
                w.clear_turns();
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
        auto channels = [&](bool ratios) {
            w.finish_channels(at, ratios);
            std::fill(e + at.i0, e + at.i1, 0.0);
        };
        for (std::ptrdiff_t sp = 0; sp < in.k; ++sp) {
            w.load(in, sp, at);
            std::fill(e + at.i0, e + at.i1, 0.0);
            sync.arrive_and_wait();  // loaded
            for (std::ptrdiff_t b = t; b < w.blocks; b += threads) w.add_block(a, b, x, e);
            sync.arrive_and_wait();  // the start projected
            channels(true);
            sync.arrive_and_wait();  // pass 1 begins
            const bool finished = thread_passes(sync, st, set, t, [&](bool forward) {
                for (std::ptrdiff_t b = t; b < w.blocks; b += threads) {
                    const std::ptrdiff_t j0 = b * w.block_rows;
                    const std::ptrdiff_t j1 = std::min(n, j0 + w.block_rows);
                    if (keep) std::copy(x + j0, x + j1, before + j0);
                    update_block(a, rows, x, j0, j1);
                    if (forward) w.add_block(a, b, x, e);
                }
            }, channels);
            if (!finished) return;
            w.store(out, sp, at);
        }
    });
}

}  // namespace tessik::engine
