// The response as the engine's passes read it, and the engine's one point of
// contact with the single-spectrum ML-EM driver (ml_em_fused.hpp).
//
// Everything the engine takes from the ML-EM kernels is named here: the CSR
// check, the row descriptions, the divisors, the fused single-spectrum
// passes and the row sums side by side (fused_back).  When that driver's
// interface changes, this is the file to adapt.
//
// A prepared response holds
//   rows[n]      the RowSpan of every row (a band row names its first channel)
//   divisor[n]   fmax(sensitivity[j], 1e-12), the divisor of the update
//   indices, values: contiguous, aligned copies of the caller's arrays when
//                theirs are strided or misaligned, else the caller's own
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
#include <vector>

#include "csr_check.hpp"
#include "ml_em.hpp"
#include "ml_em_fused.hpp"
#include "strided.hpp"
#include "thread_pool.hpp"
#include "vector_clones.hpp"

namespace tessik::engine {

using tessik::CsrFault;
using tessik::RowRun;
using tessik::RowSpan;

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
    std::vector<RowSpan> rows;
    std::vector<double> divisor;
    const std::int32_t* indices = nullptr;
    const double* values = nullptr;
    std::vector<std::int32_t> own_indices;  // used when the caller's are not contiguous
    std::vector<double> own_values;
    std::int64_t entries = 0;  // sum of the row lengths
    // The run table of the rows made of a few runs of consecutive channels
    // (describe_rows): the fused passes read them run by run, the lanes and
    // the transpositions, which look only at `channel`, through the indices.
    // Not value-initialised: room for as many runs as the rows may have,
    // of which only the entries used are ever written.
    std::unique_ptr<RowRun[]> runs;
    std::size_t runs_used = 0;

    // The channel-major copy (empty until make_channel_major).
    std::vector<RowSpan> columns;          // [m]; channel field: first row of a column of consecutive rows
    // Not value-initialised: every element is written by the transposition,
    // and zeroing 12 bytes per entry first would cost a pass of its own.
    std::unique_ptr<std::int32_t[]> column_rows;  // [entries], the row of each entry
    std::unique_ptr<double[]> column_values;      // [entries]

    // The stored entries as ml_em.hpp's fused kernels take them; r is the
    // vector that fused_back reads.
    FusedArrays by_rows(double* r) const noexcept {
        return FusedArrays{rows.data(), indices, values, divisor.data(), nullptr, nullptr, r, n, m, runs.get()};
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

// Copies `v` into contiguous storage unless it already is.
template <class T>
const T* contiguous_or_copy(const Strided<T, 1>& v, std::int64_t length, std::vector<T>& own) {
    if (v.contiguous()) return v.data;
    own.resize(static_cast<std::size_t>(length));
    for (std::int64_t k = 0; k < length; ++k) own[static_cast<std::size_t>(k)] = v[k];
    return own.data();
}

// Prepares the rows of a response that check_response accepted.
//   sensitivity: [n] or null for none (divisors are then not needed).
// Only the positions up to the last one a row covers are copied.
// Cost: O(n + positions covered); memory 32 bytes per row (+ the copies).
inline void prepare_response(const CsrView& v, const Strided<double, 1>* sensitivity, PreparedResponse& p) {
    const std::ptrdiff_t n = v.n();
    p.n = n;
    p.m = v.m;
    p.rows.resize(static_cast<std::size_t>(n));
    std::int64_t covered = 0;
    std::int64_t entries = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t start = v.offsets[j];
        const std::int64_t stop = v.offsets[j + 1];
        if (stop > start) {
            covered = std::max(covered, stop);
            entries += stop - start;
        }
    }
    p.entries = entries;
    p.indices = contiguous_or_copy(v.indices, covered, p.own_indices);
    p.values = contiguous_or_copy(v.values, covered, p.own_values);
    // Room for the most runs describe_rows may give each row, from the row
    // lengths alone (O(n), where counting them would read the indices twice).
    std::size_t capacity = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t allowed = allowed_runs(v.offsets[j + 1] - v.offsets[j]);
        if (allowed > 1) capacity += static_cast<std::size_t>(allowed);
    }
    if (capacity > 0) p.runs.reset(new RowRun[capacity]);
    with_access(v.offsets, [&](auto of) {
        p.runs_used =
            describe_rows(of, Contiguous<const std::int32_t>{p.indices}, n, p.rows.data(), p.runs.get(), capacity);
    });
    if (sensitivity) {
        p.divisor.resize(static_cast<std::size_t>(n));
        with_access(*sensitivity, [&](auto sn) { sensitivity_divisors(sn, n, p.divisor.data()); });
    }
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

// Builds the channel-major copy with up to `threads` threads.
// Memory: 12 bytes per entry, and threads * m counters for general rows.
inline void make_channel_major(PreparedResponse& p, int threads) {
    threads = std::max(1, threads);
    std::vector<std::int64_t> column_start(static_cast<std::size_t>(p.m) + 1, 0);
    p.column_rows.reset(new std::int32_t[static_cast<std::size_t>(p.entries)]);
    p.column_values.reset(new double[static_cast<std::size_t>(p.entries)]);
    p.columns.resize(static_cast<std::size_t>(p.m));
    const bool bands = std::all_of(p.rows.begin(), p.rows.end(), [](const RowSpan& r) { return r.channel >= 0; });
    if (bands)
        transpose_bands(p, threads, column_start);
    else
        transpose_rows(p, threads, column_start);
    describe_columns(p, column_start);
}

// The hook that lets every pass run.
struct EveryEnginePass {
    bool operator()(std::int64_t) const noexcept { return true; }
};

// Up to `iterations` passes of ML-EM on one spectrum with ml_em.hpp's fused
// driver (one read of the response per pass).
//   y[m] contiguous; x[n] the start, updated; e, r [m] scratch.
// after_pass(p) (bool(std::int64_t)) runs after pass p, 1-based, the last
// one included: x then holds the estimate of pass p and e = R^T x when
// p < iterations or expected_after_last.  Returning false ends the run
// there.  Returns the passes run.  Callers compile it into their vector
// clones (it is flattened into them).
template <class Hook = EveryEnginePass>
std::int64_t fused_passes(const PreparedResponse& p, const double* y, double* x, double* e, double* r,
                          std::int64_t iterations, bool sweep, double lambda, bool expected_after_last = false,
                          Hook&& after_pass = {}) noexcept {
    FusedArrays a = p.by_rows(r);
    a.x = x;
    a.e = e;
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

// c[l] = (R r)[j0 + l] for l < count <= fused_back_rows, each row summed left
// to right from 0.0 (ml_em.hpp's fused_back).
inline constexpr int side_by_side = fused_back_rows;
inline void row_sums(const FusedArrays& a, std::ptrdiff_t j0, int count, double* c) noexcept {
    fused_back(a, j0, count, c);
}

}  // namespace tessik::engine
