// The fused ML-EM passes: the sums of ml_em.hpp, in the same order, over
// contiguous arrays and with one read of the response per pass.
//
// A pass has two sums per stored entry, both in a fixed order:
//   e[i] accumulates values[k] * x[j] over (j, k) in ascending order, so row
//   j's contributions to the channels land after those of row j - 1;
//   c[j] accumulates r[indices[k]] * values[k] over k in ascending order.
// Neither order forbids working on independent sums at the same time:
//   - the back-projection keeps one running sum per row for several rows
//     side by side, each still summed strictly left to right, so the
//     latency of one addition is no longer paid per entry;
//   - in the forward projection a row adds into each of the channels of a
//     run of consecutive channels once, so adding a run (or the same
//     channels of a few consecutive rows, element by element in row order)
//     with vector instructions leaves each channel's sequence of additions
//     as it was.
// Once x[j] has its final value for this pass (after the update, and after
// the smoothing sweep has moved past j), row j can be added into the
// expected counts of the next pass, while its values are still in cache:
// e of the next pass is the same sum over the same rows in the same order,
// only computed earlier.  Each stored value is then read from memory once
// per pass instead of twice, and the column indices not at all for rows
// made of runs of consecutive channels: every row of a Gaussian response is
// one run (a band), a resampled row with a few empty channels a few runs.
//
// (One freedom is left to the compiler here as in ml_em.hpp: where two NaNs
// of different bit patterns meet in one addition or product, IEEE 754 does
// not say whose payload the result carries, and the operands of a
// commutative operation may be swapped.  A single NaN, or NaNs made by the
// hardware, come out the same.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "ml_em.hpp"

namespace tessik {

// A run of consecutive channels channel, channel + 1, ... at consecutive
// positions of a row.
struct RowRun {
    std::int32_t channel;
    std::int32_t length;  // >= 1
};

// One row as the fused passes use it.  Three kinds:
//   band (runs == 1, channel >= 0): one run, channel its first channel;
//     an empty row is a band of length 0;
//   runs (runs >= 2, channel == -1): run_table[first_run ...] in position
//     order, the first starting at `start`, each where the last ended, each
//     above the channels of the last;
//   indexed (runs == 0, channel == -1): read through the indices.
struct RowSpan {
    std::int64_t start;     // position of the first entry (0 for an empty row)
    std::int64_t length;    // number of entries, 0 for an empty row
    std::int32_t channel;   // first channel of a band, else -1
    std::int32_t runs;      // runs of the row as described; 0 when indexed
    std::int64_t first_run;  // its first run in the run table (runs kind)
};

// A row is described as runs when its runs hold this many entries on
// average; shorter runs cost more in loop overhead than the indices they
// save (on rows with a gap after every L channels the two break even near
// L = 8 to 12), and such rows stay indexed.
inline constexpr std::int64_t run_min_mean_length = 12;

// The runs of the row at positions start ... stop - 1 (stop > start):
// their number, or 0 when the row is read through its indices because its
// channels do not ascend (a row out of order, or one that repeats a
// channel) or it would take more than `allowed` runs.  With out, the runs
// are written there in position order.  A run longer than an int32 holds is
// split in two, which leaves its sequence of additions as it was.
// Cost: O(stop - start) at most.
template <class Indices>
std::int64_t row_runs(const Indices& indices, std::int64_t start, std::int64_t stop, std::int64_t allowed,
                      RowRun* out) noexcept {
    constexpr std::int64_t longest = std::numeric_limits<std::int32_t>::max();
    std::int64_t count = 0;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();  // the channel after the last run
    for (std::int64_t k = start; k < stop;) {
        // The run from k goes on while indices[end] == end + shift (in 64
        // bits, where none of this can overflow).
        const std::int64_t first = indices[k];
        if (first < after) return 0;
        const std::int64_t shift = first - k;
        std::int64_t end = k + 1;
        while (end < stop && indices[end] == end + shift) ++end;
        for (std::int64_t from = k; from < end; from += longest) {
            if (++count > allowed) return 0;
            if (out)
                out[count - 1] = RowRun{static_cast<std::int32_t>(first + (from - k)),
                                        static_cast<std::int32_t>(std::min(longest, end - from))};
        }
        after = first + (end - k);
        k = end;
    }
    return count;
}

// The runs a row may have: one (a band) always, else one per
// run_min_mean_length entries, and no more than an int32 counts.
inline std::int64_t allowed_runs(std::int64_t length) noexcept {
    return std::max<std::int64_t>(
        1, std::min<std::int64_t>(length / run_min_mean_length, std::numeric_limits<std::int32_t>::max()));
}

// Entries of the run table that describe_rows fills for these rows: the
// runs of the rows of two or more runs.
//   offsets[n + 1], indices[covering every row]: inputs.
// Precondition: check_csr finds no fault.  Cost: O(n + positions covered
// by the rows).
template <class Offsets, class Indices>
std::size_t count_row_runs(const Offsets& offsets, const Indices& indices, std::ptrdiff_t n) noexcept {
    std::size_t total = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t start = offsets[j];
        const std::int64_t stop = offsets[j + 1];
        if (stop <= start) continue;
        const std::int64_t count = row_runs(indices, start, stop, allowed_runs(stop - start), nullptr);
        if (count > 1) total += static_cast<std::size_t>(count);
    }
    return total;
}

// Describes the rows for the fused passes.
//   offsets[n + 1], indices[covering every row]: inputs;  rows[n],
//   run_table[capacity]: output.  Returns the run-table entries used.
// Rows described as runs have ascending channels, each at most once, so
// that a forward step may add the same channels of several rows together.
// A row that row_runs reads through its indices, or whose runs no longer
// fit in the table (never with the capacity from count_row_runs), is
// indexed.
// Precondition: check_csr finds no fault.  Cost: O(n + positions covered
// by the rows).
template <class Offsets, class Indices>
std::size_t describe_rows(const Offsets& offsets, const Indices& indices, std::ptrdiff_t n, RowSpan* rows,
                          RowRun* run_table, std::size_t capacity) noexcept {
    std::size_t used = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t start = offsets[j];
        const std::int64_t stop = offsets[j + 1];
        if (stop <= start) {
            rows[j] = RowSpan{0, 0, 0, 1, 0};
            continue;
        }
        const std::int64_t length = stop - start;
        // Two runs or more take one table entry each, a band none.
        const std::int64_t left = static_cast<std::int64_t>(std::min<std::size_t>(capacity - used, INT64_MAX));
        const std::int64_t allowed = std::max<std::int64_t>(1, std::min(allowed_runs(length), left));
        RowRun band{0, 0};
        RowRun* const out = allowed > 1 ? run_table + used : &band;
        const std::int64_t count = row_runs(indices, start, stop, allowed, out);
        if (count == 0) {
            rows[j] = RowSpan{start, length, -1, 0, 0};
        } else if (count == 1) {
            rows[j] = RowSpan{start, length, out[0].channel, 1, 0};
        } else {
            rows[j] = RowSpan{start, length, -1, static_cast<std::int32_t>(count), static_cast<std::int64_t>(used)};
            used += static_cast<std::size_t>(count);
        }
    }
    return used;
}

// The rows as bands and indexed rows only, for a caller with no run table.
template <class Offsets, class Indices>
void describe_rows(const Offsets& offsets, const Indices& indices, std::ptrdiff_t n, RowSpan* rows) noexcept {
    describe_rows(offsets, indices, n, rows, nullptr, 0);
}

// divisor[j] = update_divisor(sensitivity[j]): the divisor of the update,
// the same in every pass.  sensitivity[>= n]: input;  divisor[n]: output.
template <class Sensitivity>
void sensitivity_divisors(const Sensitivity& sensitivity, std::ptrdiff_t n, double* divisor) noexcept {
    for (std::ptrdiff_t j = 0; j < n; ++j) divisor[j] = update_divisor(sensitivity[j]);
}

// Rows whose back-projection sums run side by side, and rows added into the
// expected counts together.  Six running sums cover the latency of an
// addition with the loads the core can issue; four band rows per forward
// step keep the element loop within the vector registers of SSE2.  Rows of
// runs are added up to a whole group of the back-projection at a time: they
// are long (a resampled row covers most channels), and each sweep over
// their channels reads and writes e once.
inline constexpr int fused_back_rows = 6;
inline constexpr int fused_forward_rows = 4;
inline constexpr int fused_run_rows = 6;

// e[t] = e[t] + (v[t] * xj) for t < count: the contributions of one run.
inline void add_run(double* __restrict e, const double* __restrict v, double xj, std::int64_t count) noexcept {
    for (std::int64_t t = 0; t < count; ++t) e[t] = e[t] + (v[t] * xj);
}

// Four consecutive band rows over channels that all of them reach; each
// channel takes the four contributions in row order.
inline void add_four_band_rows(double* __restrict e, const double* __restrict v0, const double* __restrict v1,
                               const double* __restrict v2, const double* __restrict v3, double x0, double x1,
                               double x2, double x3, std::int64_t count) noexcept {
    for (std::int64_t t = 0; t < count; ++t)
        e[t] = (((e[t] + (v0[t] * x0)) + (v1[t] * x1)) + (v2[t] * x2)) + (v3[t] * x3);
}

// K rows over channels that all of them reach: e[t] takes v[0][t] * x[0],
// then v[1][t] * x[1], ..., in this order.
template <int K>
void add_rows(double* __restrict e, const double* const* v, const double* x, std::int64_t count) noexcept {
    const double* row[K];
    double scale[K];
    for (int l = 0; l < K; ++l) {
        row[l] = v[l];
        scale[l] = x[l];
    }
    for (std::int64_t t = 0; t < count; ++t) {
        double sum = e[t];
        for (int l = 0; l < K; ++l) sum = sum + (row[l][t] * scale[l]);
        e[t] = sum;
    }
}

// The contiguous arrays of the fused passes.  x, e, r are written.
struct FusedArrays {
    const RowSpan* rows;          // [n], from describe_rows
    const std::int32_t* indices;  // the caller's indices, read for indexed rows
    const double* values;         // the caller's values
    const double* divisor;        // [n], update_divisor(sensitivity[j])
    double* x;                    // [n], the estimate
    double* e;                    // [m]
    double* r;                    // [m]
    std::ptrdiff_t n;
    std::ptrdiff_t m;
    const RowRun* run_table = nullptr;  // from describe_rows, when rows are runs
    // [m] or null: known background counts, e = (R^T x) + b; added once
    // R^T x is complete, and not at all (not even 0.0) when null.
    const double* background = nullptr;
};

// e[i] = e[i] + b[i], once e = R^T x is complete.  Cost: O(m).
inline void add_background(double* e, const double* b, std::ptrdiff_t m) noexcept {
    for (std::ptrdiff_t i = 0; i < m; ++i) e[i] = e[i] + b[i];
}

// Where a row's forward step has got to: the run over channels lo ... hi - 1
// with its values from v on, and the runs after it; lo = hi = INT64_MAX at
// the row's end.
struct ChannelCursor {
    std::int64_t lo;
    std::int64_t hi;
    const double* v;
    const RowRun* next;
    const RowRun* end;

    void next_run() noexcept {
        v += hi - lo;
        if (next == end) {
            lo = hi = INT64_MAX;
            return;
        }
        lo = next->channel;
        hi = lo + next->length;
        ++next;
    }
};

// Adds rows j ... j + count - 1 (count <= fused_run_rows), rows of runs and
// bands, into e.  The channels are taken in stretches over which the same
// rows reach every channel; each stretch adds those rows' contributions
// channel by channel in row order.  Each row reaches a channel at most
// once, so every channel takes its contributions in (j, k) order.
inline void add_run_rows(const FusedArrays& a, std::ptrdiff_t j, int count) noexcept;

// Adds rows j0 ... j1 - 1, in order, into e: e[i] = e[i] + (values[k] * x[j]).
// Cost: O(entries of the rows).
inline void fused_forward(const FusedArrays& a, std::ptrdiff_t j0, std::ptrdiff_t j1) noexcept {
    constexpr int B = fused_forward_rows;
    static_assert(B == 4, "add_four_band_rows takes four rows");
    const RowSpan* const rows = a.rows;
    double* const e = a.e;
    std::ptrdiff_t j = j0;
    while (j < j1) {
        if (j1 - j >= B && rows[j].channel >= 0 && rows[j + 1].channel >= 0 && rows[j + 2].channel >= 0 &&
            rows[j + 3].channel >= 0) {
            // Channels lo ... hi - 1 are reached by all four rows and take
            // the four contributions in one step; every other channel of a
            // row takes that row's contribution alone, rows in order.
            std::int64_t lo = rows[j].channel;
            std::int64_t hi = lo + rows[j].length;
            for (int l = 1; l < B; ++l) {
                lo = std::max<std::int64_t>(lo, rows[j + l].channel);
                hi = std::min<std::int64_t>(hi, rows[j + l].channel + rows[j + l].length);
            }
            if (hi < lo) hi = lo;
            for (int l = 0; l < B; ++l) {
                const RowSpan& row = rows[j + l];
                const double* const v = a.values + row.start;
                const double xj = a.x[j + l];
                const std::int64_t end = row.channel + row.length;
                if (lo == hi) {
                    add_run(e + row.channel, v, xj, row.length);
                } else {
                    add_run(e + row.channel, v, xj, lo - row.channel);
                    add_run(e + hi, v + (hi - row.channel), xj, end - hi);
                }
            }
            if (lo < hi) {
                const double* v[B];
                for (int l = 0; l < B; ++l) v[l] = a.values + rows[j + l].start + (lo - rows[j + l].channel);
                add_four_band_rows(e + lo, v[0], v[1], v[2], v[3], a.x[j], a.x[j + 1], a.x[j + 2], a.x[j + 3],
                                   hi - lo);
            }
            j += B;
            continue;
        }
        // Up to six rows of runs or bands, at least two and not only bands
        // (which take the loops above, as they always have): one sweep.
        int count = 0;
        bool runs = false;
        for (; count < fused_run_rows && j + count < j1 && rows[j + count].runs > 0; ++count)
            runs = runs || rows[j + count].runs > 1;
        if (count >= 2 && runs) {
            add_run_rows(a, j, count);
            j += count;
            continue;
        }
        const RowSpan& row = rows[j];
        const double xj = a.x[j];
        if (row.channel >= 0) {
            add_run(e + row.channel, a.values + row.start, xj, row.length);
        } else if (row.runs > 0) {
            const double* v = a.values + row.start;
            const RowRun* const runs = a.run_table + row.first_run;
            for (std::int32_t q = 0; q < row.runs; ++q) {
                add_run(e + runs[q].channel, v, xj, runs[q].length);
                v += runs[q].length;
            }
        } else {
            const std::int64_t stop = row.start + row.length;
            for (std::int64_t k = row.start; k < stop; ++k) {
                const std::ptrdiff_t i = a.indices[k];
                e[i] = e[i] + (a.values[k] * xj);
            }
        }
        ++j;
    }
}

inline void add_run_rows(const FusedArrays& a, std::ptrdiff_t j, int rows) noexcept {
    constexpr int B = fused_run_rows;
    ChannelCursor cursor[B];
    for (int l = 0; l < rows; ++l) {
        const RowSpan& row = a.rows[j + l];
        const double* const v = a.values + row.start;
        if (row.length == 0) {
            cursor[l] = ChannelCursor{INT64_MAX, INT64_MAX, v, nullptr, nullptr};
        } else if (row.channel >= 0) {
            cursor[l] = ChannelCursor{row.channel, row.channel + row.length, v, nullptr, nullptr};
        } else {
            const RowRun* const first = a.run_table + row.first_run;
            cursor[l] = ChannelCursor{first->channel, first->channel + first->length, v, first + 1, first + row.runs};
        }
    }
    double* const e = a.e;
    std::int64_t c = INT64_MAX;
    for (int l = 0; l < rows; ++l) c = std::min(c, cursor[l].lo);
    while (c != INT64_MAX) {
        // The rows that reach c, in order, and where the stretch ends: at
        // the end of a run, or where another row starts.
        const double* v[B] = {};
        double xs[B] = {};
        int active = 0;
        std::int64_t stop = INT64_MAX;
        for (int l = 0; l < rows; ++l) {
            if (cursor[l].lo <= c) {
                v[active] = cursor[l].v + (c - cursor[l].lo);
                xs[active] = a.x[j + l];
                ++active;
                stop = std::min(stop, cursor[l].hi);
            } else {
                stop = std::min(stop, cursor[l].lo);
            }
        }
        const std::int64_t count = stop - c;
        switch (active) {
            case 1: add_run(e + c, v[0], xs[0], count); break;
            case 2: add_rows<2>(e + c, v, xs, count); break;
            case 3: add_rows<3>(e + c, v, xs, count); break;
            case 4: add_rows<4>(e + c, v, xs, count); break;
            case 5: add_rows<5>(e + c, v, xs, count); break;
            default: add_rows<6>(e + c, v, xs, count); break;
        }
        // Runs that end here give way to their next; then the next stretch
        // starts here if a row reaches it, else where the first row resumes.
        std::int64_t lowest = INT64_MAX;
        for (int l = 0; l < rows; ++l) {
            if (cursor[l].hi == stop) cursor[l].next_run();
            lowest = std::min(lowest, cursor[l].lo);
        }
        c = std::max(stop, lowest);
    }
}

// Where a row's back-projection has got to: the current run from v and r
// on, and the runs after it.
struct RunCursor {
    const double* v;     // values at the current position
    const double* r;     // ratios at the current channel
    std::int64_t left;   // entries left in the current run; 0 at the row's end
    const RowRun* next;  // the runs after the current one ...
    const RowRun* end;   // ... up to here

    void advance(const double* ratio, std::int64_t step) noexcept {
        v += step;
        r += step;
        left -= step;
        if (left == 0 && next != end) {
            r = ratio + next->channel;
            left = next->length;
            ++next;
        }
    }
};

inline RunCursor row_cursor(const FusedArrays& a, const RowSpan& row) noexcept {
    if (row.channel >= 0) return RunCursor{a.values + row.start, a.r + row.channel, row.length, nullptr, nullptr};
    const RowRun* const first = a.run_table + row.first_run;
    return RunCursor{a.values + row.start, a.r + first->channel, first->length, first + 1, first + row.runs};
}

// The rest of a row's sum from s on, run by run.
inline double finish_row(const double* ratio, RunCursor cursor, double s) noexcept {
    while (cursor.left > 0) {
        const std::int64_t count = cursor.left;
        for (std::int64_t t = 0; t < count; ++t) s = s + (cursor.r[t] * cursor.v[t]);
        cursor.advance(ratio, count);
    }
    return s;
}

// c[l] = (R r)[j0 + l] for l < count <= fused_back_rows, each summed left to
// right from 0.0; the sums of the rows run side by side over the entries
// that every row has, then each row finishes alone.
// Cost: O(entries of the rows).
inline void fused_back(const FusedArrays& a, std::ptrdiff_t j0, int count, double* c) noexcept {
    constexpr int B = fused_back_rows;
    const RowSpan* const rows = a.rows + j0;
    bool bands = count == B;
    bool runs = count == B;
    std::int64_t common = INT64_MAX;
    for (int l = 0; l < count; ++l) {
        bands = bands && rows[l].channel >= 0;
        runs = runs && rows[l].runs > 0;
        common = std::min(common, rows[l].length);
    }
    if (bands) {
        const double* v[B];
        const double* r[B];
        double s[B];
        for (int l = 0; l < B; ++l) {
            v[l] = a.values + rows[l].start;
            r[l] = a.r + rows[l].channel;
            s[l] = 0.0;
        }
        for (std::int64_t t = 0; t < common; ++t)
            for (int l = 0; l < B; ++l) s[l] = s[l] + (r[l][t] * v[l][t]);
        for (int l = 0; l < B; ++l) {
            double sum = s[l];
            for (std::int64_t t = common; t < rows[l].length; ++t) sum = sum + (r[l][t] * v[l][t]);
            c[l] = sum;
        }
        return;
    }
    if (runs) {
        // As for bands, in stretches over which no row's run ends.
        RunCursor cursor[B];
        double s[B];
        for (int l = 0; l < B; ++l) {
            cursor[l] = row_cursor(a, rows[l]);
            s[l] = 0.0;
        }
        for (std::int64_t done = 0; done < common;) {
            std::int64_t step = common - done;
            for (int l = 0; l < B; ++l) step = std::min(step, cursor[l].left);
            const double* v[B];
            const double* r[B];
            for (int l = 0; l < B; ++l) {
                v[l] = cursor[l].v;
                r[l] = cursor[l].r;
            }
            for (std::int64_t t = 0; t < step; ++t)
                for (int l = 0; l < B; ++l) s[l] = s[l] + (r[l][t] * v[l][t]);
            for (int l = 0; l < B; ++l) cursor[l].advance(a.r, step);
            done += step;
        }
        for (int l = 0; l < B; ++l) c[l] = finish_row(a.r, cursor[l], s[l]);
        return;
    }
    const std::int32_t* const indices = a.indices;
    const double* const values = a.values;
    const double* const ratio = a.r;
    if (count == B) {
        std::int64_t p[B];
        double s[B];
        for (int l = 0; l < B; ++l) {
            p[l] = rows[l].start;
            s[l] = 0.0;
        }
        for (std::int64_t t = 0; t < common; ++t)
            for (int l = 0; l < B; ++l) s[l] = s[l] + (ratio[indices[p[l] + t]] * values[p[l] + t]);
        for (int l = 0; l < B; ++l) {
            double sum = s[l];
            for (std::int64_t t = common; t < rows[l].length; ++t)
                sum = sum + (ratio[indices[p[l] + t]] * values[p[l] + t]);
            c[l] = sum;
        }
        return;
    }
    for (int l = 0; l < count; ++l) {
        if (rows[l].runs > 0) {
            c[l] = finish_row(ratio, row_cursor(a, rows[l]), 0.0);
            continue;
        }
        const std::int64_t stop = rows[l].start + rows[l].length;
        double sum = 0.0;
        for (std::int64_t k = rows[l].start; k < stop; ++k) sum = sum + (ratio[indices[k]] * values[k]);
        c[l] = sum;
    }
}

// Up to p.iterations passes of ML-EM, as ml_em (same hook, same e after
// each pass, same bits), on contiguous arrays.
//   y[m]: the measurement (any accessor);  a: as FusedArrays, x holding the
//   starting estimate.
// Preconditions: a.rows and a.run_table from describe_rows on CSR arrays
// that check_csr accepts; a.divisor[j] = update_divisor(sensitivity[j]);
// x, e, r do not overlap each other or the inputs.
// Each pass: r from e; then, rows in groups, the back-projection, the update
// and the smoothing sweep as far as it can go, and the rows whose estimate
// is final added into e for the next pass.  The sweep sets x[j] from
// x[j + 1], so with smoothing row j is final only once row j + 1 is
// updated, and the forward projection runs one row behind.
// Cost: O(nnz + n + m) per pass with one read of each stored value; no
// allocation.
template <class Y, class Hook = EveryPass>
std::int32_t ml_em_fused(const Y& y, const FusedArrays& a, const MlEmPasses& p, Hook&& after_pass = {}) noexcept {
    if (p.iterations <= 0) return 0;
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    double* const x = a.x;
    double* const e = a.e;
    for (std::ptrdiff_t i = 0; i < m; ++i) e[i] = 0.0;
    fused_forward(a, 0, n);
    if (a.background) add_background(e, a.background, m);
    const bool sweep = p.smoothing && n > 2;
    for (std::int32_t pass = 1;; ++pass) {
        const bool last = pass == p.iterations;
        const bool forward = !last || p.expected_after_last;
        ratios(y, Contiguous<double>{e}, Contiguous<double>{a.r}, m);
        if (forward)
            for (std::ptrdiff_t i = 0; i < m; ++i) e[i] = 0.0;
        std::ptrdiff_t forwarded = 0;  // rows added into e so far
        std::ptrdiff_t next_smoothed = 1;
        for (std::ptrdiff_t j0 = 0; j0 < n; j0 += fused_back_rows) {
            const int count = static_cast<int>(std::min<std::ptrdiff_t>(fused_back_rows, n - j0));
            double c[fused_back_rows];
            fused_back(a, j0, count, c);
            for (int l = 0; l < count; ++l) x[j0 + l] = updated_estimate(c[l], a.divisor[j0 + l], x[j0 + l]);
            const std::ptrdiff_t updated = j0 + count;
            std::ptrdiff_t final_rows = updated;
            if (sweep) {
                for (; next_smoothed + 1 < updated && next_smoothed <= n - 2; ++next_smoothed) {
                    const std::ptrdiff_t j = next_smoothed;
                    x[j] = smoothed(x[j - 1], x[j], x[j + 1], p.lambda);
                }
                if (updated < n) final_rows = updated - 1;
            }
            if (forward) {
                fused_forward(a, forwarded, final_rows);
                forwarded = final_rows;
            }
        }
        if (forward && a.background) add_background(e, a.background, m);
        if (!after_pass(pass) || last) return pass;
    }
}

}  // namespace tessik
