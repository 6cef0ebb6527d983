// Which path runs a call of the batch ML-EM, on how many threads.
//
// The five paths (mlem_engine.hpp) give the same bits; they differ in how
// they spend a pass:
//   lanes     blocks of 16 spectra, one block per thread at a time; each
//             stored entry read once serves 16 spectra;
//   few       one spectrum per thread at a time, the fused single-spectrum
//             passes (no lanes to fill, so nothing is wasted on 3 spectra);
//   split     one spectrum at a time over every thread, rows and the
//             channel-major copy, three barriers a pass;
//   one_read  as split, the response read once per pass (no sweep, and
//             only where few products straddle the threads' rows);
//   wave      as split, the response read once per pass for rows of bands
//             however wide (no sweep): blocks of rows in a wavefront over
//             the channels (path_wave.hpp).
// The choice is the least predicted time over every path and every thread
// count up to the caller's, so a call never takes more threads than its
// work can use; a path with more threads must win by a margin.
//
// The model, per pass, E stored entries, n bins, m channels, T threads:
//   fused pass (one spectrum)   fused_entry * E + fused_line * (n + m)
//   lane pass (one block)       lane_entry * E + lane_line * (n + m)
//   split pass                  fused pass * split_factor / T + barrier_cost * T^2
//                               (one_read_factor, wave_factor for the paths
//                               that read the response once)
// and per call thread_start per thread, transpose_entry * E for the
// channel-major copy (bound by the faults of its fresh memory, not by the
// threads) unless an earlier call over the same prepared response made it.  The barriers' cost grows with T^2: each arrival
// moves the counter's cache line past every spinning waiter.
// Measured on the 16-core machines of this project (AVX2 build, Gaussian
// responses of 1024 to 16384 channels, load 2-4): see the constants.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "path_few.hpp"
#include "path_lanes.hpp"
#include "path_one_read.hpp"
#include "path_split.hpp"
#include "path_wave.hpp"

namespace tessik::engine {

enum class MlemPath : int { lanes = 0, few = 1, split = 2, one_read = 3, wave = 4 };

inline const char* path_name(MlemPath p) noexcept {
    switch (p) {
        case MlemPath::lanes: return "lanes";
        case MlemPath::few: return "few";
        case MlemPath::split: return "split";
        case MlemPath::one_read: return "one_read";
        case MlemPath::wave: return "wave";
    }
    return "";
}

struct MlemChoice {
    MlemPath path = MlemPath::few;
    int threads = 1;
};

// The measured costs, in seconds.
struct PassCosts {
    // One spectrum's fused pass: 0.52 ns per entry on rows of 200 entries,
    // plus 3 ns per bin and channel (ratios, update, loop entries).
    double fused_entry = 0.52e-9;
    double fused_line = 3.0e-9;
    // One block of 16 spectra: 3.2 ns per entry (16 products), 7.9 ns per
    // bin and channel: 2.6x less per spectrum than the fused pass.
    double lane_entry = 3.2e-9;
    double lane_line = 7.9e-9;
    // A split pass against the fused pass on one thread, at one thread:
    // the one-read split reads the rows once (1.2), the channel-major split
    // reads the rows and the columns (2.5).
    double one_read_factor = 1.2;
    double split_factor = 2.5;
    // The wave split reads the rows once and adds them granule by granule,
    // each block waiting its turn: 1.5 (1.8 on 2 threads at load 20).
    double wave_factor = 1.5;
    // Three barriers a pass: 0.2 us x T^2 (16 us at 8 threads, 50-60 us at
    // 16 on a 4096-channel spectrum).
    double barrier_cost = 0.2e-6;
    double thread_start = 15e-6;
    // 0.25 s for the 58.7 million entries of a 16384-channel scintillator
    // response on 16 threads, most of it in the faults of 700 MB.
    double transpose_entry = 4.3e-9;
};

// A path with more threads must beat the best so far by this fraction:
// within it the model cannot tell them apart, and fewer threads leave
// cores to the rest of the machine.
inline constexpr double more_threads_margin = 0.1;

// The shape of one call.
struct MlemWork {
    std::ptrdiff_t k = 0;       // spectra
    std::ptrdiff_t n = 0;       // bins
    std::ptrdiff_t m = 0;       // channels
    std::int64_t entries = 0;   // stored entries
    std::int64_t passes = 0;    // at most
    bool sweep = false;         // the smoothing sweep runs
    bool one_read = true;       // the one-read split may serve (no sweep, few straddling products)
    bool bands = false;         // every row a band or empty: the wave split may serve (no sweep)
    bool transposed = false;    // the channel-major copy is there (kept from an earlier call)
    std::ptrdiff_t lanes = 16;  // spectra per block of the lanes path
};

// The predicted time of `path` on `threads` threads.
inline double predicted_seconds(const MlemWork& w, MlemPath path, int threads, const PassCosts& c = {}) noexcept {
    const double entries = static_cast<double>(w.entries);
    const double lines = static_cast<double>(w.n + w.m);
    const double passes = static_cast<double>(std::max<std::int64_t>(w.passes, 1));
    const double t = threads;
    const double fused = c.fused_entry * entries + c.fused_line * lines;
    const double start = c.thread_start * (t - 1);
    auto rounds = [&](std::ptrdiff_t items) {
        return static_cast<double>((items + threads - 1) / threads);
    };
    switch (path) {
        case MlemPath::few: return rounds(w.k) * passes * fused + start;
        case MlemPath::lanes: {
            const std::ptrdiff_t blocks = (w.k + w.lanes - 1) / w.lanes;
            return rounds(blocks) * passes * (c.lane_entry * entries + c.lane_line * lines) + start;
        }
        case MlemPath::split:
        case MlemPath::one_read:
        case MlemPath::wave: {
            const bool once = path != MlemPath::split;
            const double factor = path == MlemPath::wave ? c.wave_factor : once ? c.one_read_factor : c.split_factor;
            const double pass = fused * factor / t + c.barrier_cost * t * t;
            const double copy = once || w.transposed ? 0.0 : c.transpose_entry * entries;
            return static_cast<double>(w.k) * passes * pass + start + copy;
        }
    }
    return 0.0;
}

// The wave split on at most this many threads.  Its blocks add into each
// granule in a chain, so a thread that loses its core stalls every thread
// behind it until it runs again: on a machine loaded with 20 runnable
// processes on 15 cores, 16384 channels, it took 37 and 30 ms a pass on 2
// and 4 threads (the channel-major split 41 on 1, 62 on 4) but 300 ms on 8
// (the split 41).
inline constexpr int wave_most_threads = 4;

// The path that splits one spectrum over `threads` threads for this work:
// the response read once where the sweep does not run and the rows allow it.
inline MlemPath split_kind(const MlemWork& w, int threads) noexcept {
    if (w.sweep) return MlemPath::split;
    if (w.one_read) return MlemPath::one_read;
    return w.bands && threads <= wave_most_threads ? MlemPath::wave : MlemPath::split;
}

// The path and thread count of least predicted time, threads at most
// `threads` (>= 1).
inline MlemChoice choose_path(const MlemWork& w, int threads, const PassCosts& c = {}) noexcept {
    MlemChoice best{MlemPath::few, 1};
    double best_time = predicted_seconds(w, MlemPath::few, 1, c);
    const std::ptrdiff_t blocks = (w.k + w.lanes - 1) / w.lanes;
    auto consider = [&](MlemPath path, int t) {
        const double time = predicted_seconds(w, path, t, c);
        const double margin = t > best.threads ? 1.0 - more_threads_margin : 1.0;
        if (time < best_time * margin) {
            best = MlemChoice{path, t};
            best_time = time;
        }
    };
    for (int t = 1; t <= threads; ++t) {
        if (t <= w.k) consider(MlemPath::few, t);
        if (t <= blocks) consider(MlemPath::lanes, t);
        if (t >= 2) consider(split_kind(w, t), t);
    }
    return best;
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
    work.bands = rows_are_bands(a);
    {
        std::lock_guard<std::mutex> hold(a.channel_major_lock);
        work.transposed = a.channel_major;
    }
    const int threads = std::max(1, set.threads);
    MlemChoice choice = choose_path(work, threads);
    if (choice.path == MlemPath::one_read) {
        OneReadWork w(a, set.rules.need_change(), set.rules.need_deviance(), set.rules.need_expected(), in.has_background,
                      choice.threads);
        if (w.worth_it()) {
            w.prepare(a);
            spectra_one_read(a, in, set, out, w, choice.threads);
            return choice;
        }
        work.one_read = false;
        choice = choose_path(work, threads);
    }
    switch (choice.path) {
        case MlemPath::wave: {
            WaveWork w(a, set.rules.need_change(), set.rules.need_deviance(), set.rules.need_expected(),
                       in.has_background, choice.threads);
            spectra_wave(a, in, set, out, w, choice.threads);
            break;
        }
        case MlemPath::split: {
            ensure_channel_major(a, choice.threads);
            SpectrumWork w(a, set.rules.need_change(), set.rules.need_deviance(), set.rules.need_expected(),
                           in.has_background, choice.threads);
            spectra_threads(a, in, set, out, w, choice.threads);
            break;
        }
        case MlemPath::few: mlem_few(a, in, set, out, choice.threads); break;
        case MlemPath::lanes: mlem_lanes(a, in, set, out, choice.threads); break;
        case MlemPath::one_read: break;  // not chosen without the one-read split
    }
    return choice;
}

}  // namespace tessik::engine
