// The response as the engine's passes read it, and the engine's one point of
// contact with the single-spectrum ML-EM driver of ml_em.hpp.
//
// Everything the engine takes from ml_em.hpp is named in this header: the CSR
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
#include <barrier>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml_em.hpp"
#include "strided.hpp"
#include "thread_pool.hpp"

namespace tessik::engine {

using tessik::CsrFault;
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

    // The channel-major copy (empty until make_channel_major).
    std::vector<RowSpan> columns;          // [m]; channel field: first row of a column of consecutive rows
    std::vector<std::int32_t> column_rows;  // [entries], the row of each entry
    std::vector<double> column_values;      // [entries]

    // The stored entries as ml_em.hpp's fused kernels take them; r is the
    // vector that fused_back reads.
    FusedArrays by_rows(double* r) const noexcept {
        return FusedArrays{rows.data(), indices, values, divisor.data(), nullptr, nullptr, r, n, m};
    }
    // fused_back over the columns sums, for channel i, x[row] * value over
    // the channel's entries in ascending (j, k): the forward projection e[i]
    // in ML-EM's order (the product's operands swapped, which IEEE
    // multiplication does not notice).
    FusedArrays by_columns(double* x) const noexcept {
        return FusedArrays{columns.data(), column_rows.data(), column_values.data(), nullptr, nullptr, nullptr,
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
    with_access(v.offsets, [&](auto of) { describe_rows(of, Contiguous<const std::int32_t>{p.indices}, n, p.rows.data()); });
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

// Builds the channel-major copy with `threads` threads: a counting sort by
// channel that keeps the (j, k) order of each channel's entries.  Each
// thread counts the channels of its rows, then writes its rows' entries
// behind those of the threads before it.
// Memory: 12 bytes per entry and threads * m counters.
inline void make_channel_major(PreparedResponse& p, int threads) {
    const std::ptrdiff_t n = p.n;
    const std::ptrdiff_t m = p.m;
    threads = std::max(1, threads);
    std::vector<std::ptrdiff_t> bounds;
    balanced_ranges(n, threads, [&](std::ptrdiff_t j) { return p.rows[static_cast<std::size_t>(j)].length; },
                    bounds);
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(threads) * static_cast<std::size_t>(m), 0);
    std::vector<std::int64_t> column_start(static_cast<std::size_t>(m) + 1, 0);
    p.column_rows.resize(static_cast<std::size_t>(p.entries));
    p.column_values.resize(static_cast<std::size_t>(p.entries));
    p.columns.resize(static_cast<std::size_t>(m));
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
    std::barrier sync(threads, prefix);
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
                p.column_rows[static_cast<std::size_t>(at)] = static_cast<std::int32_t>(j);
                p.column_values[static_cast<std::size_t>(at)] = p.values[row.start + s];
            }
        }
    });
    // Describe the columns as rows of the transposed matrix: a column whose
    // rows are consecutive is a band (its first row in `channel`).
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const std::int64_t start = column_start[static_cast<std::size_t>(i)];
        const std::int64_t stop = column_start[static_cast<std::size_t>(i) + 1];
        RowSpan span{start, stop - start, 0};
        if (stop > start) {
            const std::int32_t first = p.column_rows[static_cast<std::size_t>(start)];
            span.channel = first;
            for (std::int64_t k = start + 1; k < stop; ++k)
                if (static_cast<std::int64_t>(p.column_rows[static_cast<std::size_t>(k)]) != first + (k - start)) {
                    span.channel = -1;
                    break;
                }
        } else {
            span = RowSpan{0, 0, 0};
        }
        p.columns[static_cast<std::size_t>(i)] = span;
    }
}

// `iterations` passes of ML-EM on one spectrum with ml_em.hpp's fused
// driver (one read of the response per pass).
//   y[m] contiguous; x[n] the start, updated; e, r [m] scratch.
TESSIK_VECTOR_CLONES inline void fused_passes(const PreparedResponse& p, const double* y, double* x, double* e,
                                               double* r, std::int64_t iterations, bool sweep, double lambda) noexcept {
    FusedArrays a = p.by_rows(r);
    a.x = x;
    a.e = e;
    while (iterations > 0) {
        // The driver counts in 32 bits; runs of more passes continue from
        // the estimate, which is all the state a pass has.
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(iterations, INT32_MAX));
        ml_em_fused(Contiguous<const double>{y}, a, chunk, sweep, lambda);
        iterations -= chunk;
    }
}

// c[l] = (R r)[j0 + l] for l < count <= fused_back_rows, each row summed left
// to right from 0.0 (ml_em.hpp's fused_back).
inline constexpr int side_by_side = fused_back_rows;
inline void row_sums(const FusedArrays& a, std::ptrdiff_t j0, int count, double* c) noexcept {
    fused_back(a, j0, count, c);
}

}  // namespace tessik::engine
