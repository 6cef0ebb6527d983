// A response prepared for the passes of many spectra: the one preparation
// path of the ML-EM kernels (ml_em_run.hpp's ml_em_prepare, which every
// caller goes through), over arrays the prepared response owns.
//
// A prepared response holds
//   indices, values: the stored entries, contiguous, owned
//   rows[n]      the RowSpan of every row (a band row names its first channel)
//   runs         the run table of the rows made of a few runs
//   divisor[n]   update_divisor(sensitivity[j]), the divisor of the update
// and, for the passes that split one spectrum across threads, a channel-major
// copy: column i lists the entries of channel i in ascending (j, k), which
// is the order in which ML-EM's forward projection adds them into e[i].
#pragma once

#include <algorithm>
#include <atomic>
#include "barrier.hpp"
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "csr_check.hpp"
#include "large_memory.hpp"
#include "ml_em.hpp"
#include "ml_em_fused.hpp"
#include "ml_em_run.hpp"
#include "strided.hpp"
#include "run_on_threads.hpp"
#include "vector_clones.hpp"

namespace tessik {

// The caller's CSR arrays, any strides, only ever read.  m is the number of
// channels.
struct CsrView {
    Strided<std::int64_t, 1> offsets;  // [n + 1]
    Strided<std::int32_t, 1> indices;  // [n_indices]
    Strided<double, 1> values;         // [n_values]
    std::ptrdiff_t m;
    std::ptrdiff_t n() const noexcept { return offsets.size() - 1; }
};

// The first fault of the CSR arrays (nothing read outside an array, every
// channel below m), or kind none.  Cost: O(n + positions covered).
inline CsrFault check_response(const CsrView& v) noexcept {
    return with_accesses(
        [&](auto of, auto ix) { return check_csr(of, ix, v.n(), v.indices.size(), v.values.size(), v.m); },
        v.offsets, v.indices);
}

struct PreparedResponse {
    std::ptrdiff_t n = 0;
    std::ptrdiff_t m = 0;
    LargeVector<std::int32_t> own_indices;
    LargeVector<double> own_values;
    const std::int32_t* indices = nullptr;  // own_indices.data()
    const double* values = nullptr;         // own_values.data()
    std::vector<RowSpan> rows;
    std::vector<RowRun> runs;  // the run table (describe_rows)
    std::vector<double> divisor;
    std::int64_t entries = 0;  // sum of the row lengths

    // Guards the channel-major copy, which a call builds when it first
    // needs it, while other calls may read the rest.
    std::mutex channel_major_lock;
    bool channel_major = false;
    // The channel-major copy (empty until ensure_channel_major).
    std::vector<RowSpan> columns;          // [m]; channel field: first row of a column of consecutive rows
    // Not value-initialised: every element is written by the transposition,
    // and zeroing 12 bytes per entry first would cost a pass of its own.
    LargeArray<std::int32_t> column_rows;  // [entries], the row of each entry
    LargeArray<double> column_values;      // [entries]

    // The stored entries as the fused kernels (ml_em_fused.hpp) take them;
    // r is the vector that fused_back reads.
    FusedArrays by_rows(double* r) const noexcept {
        return FusedArrays{rows.data(), indices, values, divisor.data(), nullptr, nullptr, r, n, m, runs.data()};
    }
    // fused_back over the columns sums, for channel i, x[row] * value over
    // the channel's entries in ascending (j, k): the forward projection e[i]
    // in ML-EM's order (the product's operands swapped, which IEEE
    // multiplication does not notice).
    FusedArrays by_columns(double* x) const noexcept {
        return FusedArrays{columns.data(), column_rows.get(), column_values.get(), nullptr, nullptr, nullptr,
                           x, m, n};
    }
};

// Prepares a response that check_response accepted, taking over its
// arrays: offsets[n + 1], indices and values (contiguous, covering every
// row), m channels, sensitivity[n] (null for none: the divisors are then
// those of a sensitivity of ones, which fold never reads).
// Cost: O(n + positions covered) for ml_em_prepare, which describes the
// rows exactly as it does for ML_EM_cy; memory 40 bytes per row.
inline void prepare_response(const LargeVector<std::int64_t>& offsets, LargeVector<std::int32_t>&& indices,
                             LargeVector<double>&& values, std::ptrdiff_t m, const double* sensitivity,
                             PreparedResponse& p) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(offsets.size()) - 1;
    p.n = n;
    p.m = m;
    p.own_indices = std::move(indices);
    p.own_values = std::move(values);
    p.indices = p.own_indices.data();
    p.values = p.own_values.data();
    std::vector<double> ones;
    if (sensitivity == nullptr) {
        ones.assign(static_cast<std::size_t>(n), 1.0);
        sensitivity = ones.data();
    }
    // MlEmResponse's views are of mutable elements; nothing here writes them.
    const MlEmResponse response{
        adjacent(const_cast<std::int64_t*>(offsets.data()), static_cast<std::ptrdiff_t>(offsets.size())),
        adjacent(p.own_indices.data(), static_cast<std::ptrdiff_t>(p.own_indices.size())),
        adjacent(p.own_values.data(), static_cast<std::ptrdiff_t>(p.own_values.size())),
        adjacent(const_cast<double*>(sensitivity), n), n, m};
    const MlEmPlanSizes sizes = ml_em_plan_sizes(response);
    p.rows.resize(sizes.rows);
    p.runs.resize(sizes.runs);
    p.divisor.resize(sizes.divisors);
    ml_em_prepare(response, MlEmPlanMemory{p.rows.data(), p.runs.data(), p.divisor.data(), sizes});
    std::int64_t entries = 0;
    for (const RowSpan& row : p.rows) entries += row.length;
    p.entries = entries;
}

// Splits [0, count) into `parts` consecutive ranges of about equal weight,
// weight(i) the work of element i (plus one, so that empty elements count).
//   bounds[parts + 1]: output, bounds[0] = 0, bounds[parts] = count.
template <class Weight>
void balanced_ranges(std::ptrdiff_t count, int parts, Weight weight, std::vector<std::ptrdiff_t>& bounds) {
    bounds.assign(static_cast<std::size_t>(parts) + 1, count);
    bounds[0] = 0;
    double total = 0.0;
    for (std::ptrdiff_t i = 0; i < count; ++i) total += static_cast<double>(weight(i)) + 1.0;
    double reached = 0.0;
    int part = 1;
    for (std::ptrdiff_t i = 0; i < count && part < parts; ++i) {
        reached += static_cast<double>(weight(i)) + 1.0;
        while (part < parts && reached >= total * part / parts) bounds[static_cast<std::size_t>(part++)] = i + 1;
    }
}

// Describes the columns as rows of the transposed matrix: a column whose
// rows are consecutive is a band (its first row in `channel`).
//   column_start[m + 1]: input.
inline void describe_columns(PreparedResponse& p, const std::vector<std::int64_t>& column_start) noexcept {
    for (std::ptrdiff_t i = 0; i < p.m; ++i) {
        const std::int64_t start = column_start[static_cast<std::size_t>(i)];
        const std::int64_t stop = column_start[static_cast<std::size_t>(i) + 1];
        RowSpan span{0, 0, 0, 0, 0};
        if (stop > start) {
            const std::int32_t first = p.column_rows[start];
            span = RowSpan{start, stop - start, first, 0, 0};
            for (std::int64_t k = start + 1; k < stop; ++k)
                if (static_cast<std::int64_t>(p.column_rows[k]) != first + (k - start)) {
                    span.channel = -1;
                    break;
                }
        }
        p.columns[static_cast<std::size_t>(i)] = span;
    }
}

// Channels per tile of the band transposition: the tile's columns are
// written one entry per row at a time, so their ends must stay in cache.
inline constexpr std::ptrdiff_t transpose_tile = 64;

// The channel-major copy of a response whose rows are all bands (or
// empty): tiles of channels go to the threads in turn; each tile takes, row
// by row in ascending j, the row's run of values that falls in the tile.
// A band row holds each channel once, so every column receives its entries
// in (j, k) order.  Reads are runs of a row, writes advance one position per
// column: both stay in cache, unlike a scatter over all m columns.
inline void transpose_bands(PreparedResponse& p, int threads, std::vector<std::int64_t>& column_start) {
    const std::ptrdiff_t n = p.n;
    const std::ptrdiff_t m = p.m;
    // Entries per channel from the ends of the bands (a difference array).
    std::vector<std::int64_t> count(static_cast<std::size_t>(m) + 1, 0);
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const RowSpan& row = p.rows[static_cast<std::size_t>(j)];
        if (row.length == 0) continue;
        ++count[static_cast<std::size_t>(row.channel)];
        --count[static_cast<std::size_t>(row.channel + row.length)];
    }
    std::int64_t running = 0;
    std::int64_t position = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        running += count[static_cast<std::size_t>(i)];
        column_start[static_cast<std::size_t>(i)] = position;
        position += running;
    }
    column_start[static_cast<std::size_t>(m)] = position;
    const std::ptrdiff_t tiles = (m + transpose_tile - 1) / transpose_tile;
    std::atomic<std::ptrdiff_t> next{0};
    run_on_threads(static_cast<int>(std::min<std::ptrdiff_t>(threads, std::max<std::ptrdiff_t>(tiles, 1))),
                   [&](int) noexcept {
        std::int64_t cursor[transpose_tile];
        for (;;) {
            const std::ptrdiff_t tile = next.fetch_add(1, std::memory_order_relaxed);
            if (tile >= tiles) return;
            const std::ptrdiff_t i0 = tile * transpose_tile;
            const std::ptrdiff_t i1 = std::min(m, i0 + transpose_tile);
            for (std::ptrdiff_t i = i0; i < i1; ++i) cursor[i - i0] = column_start[static_cast<std::size_t>(i)];
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                const RowSpan& row = p.rows[static_cast<std::size_t>(j)];
                const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(i0, row.channel);
                const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(i1, row.channel + row.length);
                const double* const v = p.values + row.start - row.channel;
                for (std::ptrdiff_t i = lo; i < hi; ++i) {
                    const std::int64_t at = cursor[i - i0]++;
                    p.column_rows[at] = static_cast<std::int32_t>(j);
                    p.column_values[at] = v[i];
                }
            }
        }
    });
}

// The channel-major copy of any response: a counting sort by channel that
// keeps the (j, k) order of each channel's entries.  Each thread counts the
// channels of its rows, then writes its rows' entries behind those of the
// threads before it.
inline void transpose_rows(PreparedResponse& p, int threads, std::vector<std::int64_t>& column_start) {
    const std::ptrdiff_t n = p.n;
    const std::ptrdiff_t m = p.m;
    std::vector<std::ptrdiff_t> bounds;
    balanced_ranges(n, threads, [&](std::ptrdiff_t j) { return p.rows[static_cast<std::size_t>(j)].length; },
                    bounds);
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(threads) * static_cast<std::size_t>(m), 0);
    auto channel_of = [&](const RowSpan& row, std::int64_t t) -> std::ptrdiff_t {
        return row.channel >= 0 ? row.channel + t : p.indices[row.start + t];
    };
    auto prefix = [&]() noexcept {
        std::int64_t position = 0;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            column_start[static_cast<std::size_t>(i)] = position;
            for (int t = 0; t < threads; ++t) {
                std::int64_t& c = cursor[static_cast<std::size_t>(t) * static_cast<std::size_t>(m) + i];
                const std::int64_t count = c;
                c = position;
                position += count;
            }
        }
        column_start[static_cast<std::size_t>(m)] = position;
    };
    PhaseBarrier sync(threads, prefix);
    run_on_threads(threads, [&](int t) noexcept {
        std::int64_t* const mine = cursor.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(m);
        const std::ptrdiff_t j0 = bounds[static_cast<std::size_t>(t)];
        const std::ptrdiff_t j1 = bounds[static_cast<std::size_t>(t) + 1];
        for (std::ptrdiff_t j = j0; j < j1; ++j) {
            const RowSpan& row = p.rows[static_cast<std::size_t>(j)];
            for (std::int64_t s = 0; s < row.length; ++s) ++mine[channel_of(row, s)];
        }
        sync.arrive_and_wait();
        for (std::ptrdiff_t j = j0; j < j1; ++j) {
            const RowSpan& row = p.rows[static_cast<std::size_t>(j)];
            for (std::int64_t s = 0; s < row.length; ++s) {
                const std::int64_t at = mine[channel_of(row, s)]++;
                p.column_rows[at] = static_cast<std::int32_t>(j);
                p.column_values[at] = p.values[row.start + s];
            }
        }
    });
}

// Builds the channel-major copy with up to `threads` threads (once: a
// prepared response kept across calls keeps it).
// Memory: 12 bytes per entry, and threads * m counters for general rows.
inline void make_channel_major(PreparedResponse& p, int threads) {
    threads = std::max(1, threads);
    std::vector<std::int64_t> column_start(static_cast<std::size_t>(p.m) + 1, 0);
    p.column_rows = LargeArray<std::int32_t>(static_cast<std::size_t>(p.entries));
    p.column_values = LargeArray<double>(static_cast<std::size_t>(p.entries));
    p.columns.resize(static_cast<std::size_t>(p.m));
    const bool bands = std::all_of(p.rows.begin(), p.rows.end(), [](const RowSpan& r) { return r.channel >= 0; });
    if (bands)
        transpose_bands(p, threads, column_start);
    else
        transpose_rows(p, threads, column_start);
    describe_columns(p, column_start);
}

// make_channel_major unless it has run; safe while other threads read the
// rows.
inline void ensure_channel_major(PreparedResponse& p, int threads) {
    std::lock_guard<std::mutex> hold(p.channel_major_lock);
    if (p.channel_major) return;
    make_channel_major(p, threads);
    p.channel_major = true;
}

// Up to `iterations` passes of ML-EM on one spectrum with the fused
// driver of ml_em_fused.hpp (one read of the response per pass).
//   y[m] contiguous; x[n] the start, updated; e, r [m] scratch.
// after_pass(p) (bool(std::int64_t)) runs after pass p, 1-based, the last
// one included: x then holds the estimate of pass p and e = R^T x (+ b with
// a background[m]) when p < iterations or expected_after_last.  Returning false ends the run
// there.  Returns the passes run.  Callers compile it into their vector
// clones (it is flattened into them).
template <class Hook = EveryPass>
std::int64_t fused_passes(const PreparedResponse& p, const double* y, double* x, double* e, double* r,
                          std::int64_t iterations, bool sweep, double lambda, bool expected_after_last = false,
                          Hook&& after_pass = {}, const double* background = nullptr) noexcept {
    FusedArrays a = p.by_rows(r);
    a.x = x;
    a.e = e;
    a.background = background;
    std::int64_t done = 0;
    while (done < iterations) {
        // The driver counts in 32 bits; runs of more passes continue from
        // the estimate, which is all the state a pass has (e included: the
        // driver projects its start afresh).
        const std::int64_t base = done;
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(iterations - base, INT32_MAX));
        bool go = true;
        const bool expected = expected_after_last || base + chunk < iterations;
        done += ml_em_fused(Contiguous<const double>{y}, a, MlEmPasses{chunk, sweep, lambda, expected},
                            [&](std::int32_t q) noexcept { return go = after_pass(base + q); });
        if (!go) break;
    }
    return done;
}

}  // namespace tessik
