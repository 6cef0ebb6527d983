// Sparse response for requested positions, interpolated between the rows of
// a response tabulated at reference positions.
//
// The reference rows have already been resampled onto the measured energy
// axis (rows[i][k], k one measured channel).  A request e is placed in the
// bracket [ref[i], ref[i+1]] by one forward merge of the requests with the
// reference positions: the bracket index starts at 0, moves forward while e
// has reached ref[i+1], and never moves back, so a request smaller than an
// earlier one is extrapolated from the bracket that the earlier one reached.
// A request below ref[0] or above ref[n_ref-1] gets an empty row; NaN fails
// both tests and counts as in range (its row is all NaN and is dropped).
//
// Each entry is v = (b - a) * t + a with a, b from rows i, i+1 and
// t = (e - ref[i]) / (ref[i+1] - ref[i]), in exactly that order; it is kept
// only when v > 1e-12.  Equal bracketing positions give an infinite or NaN t,
// as IEEE division does; nothing is guarded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "strided.hpp"

namespace tessik {

// Entries at or below this carry no response worth storing: interpolation
// between tabulated rows leaves tiny positive and negative residues where
// both rows are (nearly) zero, and dropping them keeps the matrix sparse.
// Zero, negative values and NaN are dropped with them.
inline constexpr double resample_keep_above = 1e-12;

// Rows of a matrix whose columns are adjacent (the C order that np.empty
// gives): row i as a plain pointer, the fast path of the entry loops.
template <class T>
struct ContiguousRows {
    T* data;
    std::ptrdiff_t row_stride;  // in bytes
    Contiguous<T> row(std::ptrdiff_t i) const noexcept {
        return Contiguous<T>{reinterpret_cast<T*>(reinterpret_cast<char*>(data) + i * row_stride)};
    }
};

// The all-contiguous path of with_layout for a matrix: each row's elements
// adjacent and aligned, rows at any aligned distance.
template <class T>
bool contiguous_access(const Strided<T, 2>& m) noexcept {
    const auto align = static_cast<std::ptrdiff_t>(alignof(T));
    return (m.shape[1] <= 1 || m.strides[1] == static_cast<std::ptrdiff_t>(sizeof(T))) && is_aligned(m.data) &&
           (m.shape[0] <= 1 || m.strides[0] % align == 0);
}
template <class T>
ContiguousRows<T> fast_access(const Strided<T, 2>& m) noexcept {
    return ContiguousRows<T>{m.data, m.strides[0]};
}

// The first request that lies in the range of the reference positions while
// there are fewer than two rows to interpolate between, or -1 when there is
// none.  With n_ref == 0 every request counts (there is no range at all).
//   ref[n_ref], requests[n_req].
// Cost: one pass over the requests when n_ref < 2, nothing otherwise.
template <class Positions, class Requests>
std::ptrdiff_t first_unbracketed_request(const Positions& ref, std::ptrdiff_t n_ref,
                                         const Requests& requests, std::ptrdiff_t n_req) noexcept {
    if (n_ref >= 2 || n_req == 0) return -1;
    if (n_ref == 0) return 0;
    const double only = ref[0];
    for (std::ptrdiff_t j = 0; j < n_req; ++j) {
        const double e = requests[j];
        if (!(e < only || e > only)) return j;
    }
    return -1;
}

// Moves the bracket i forward for request e; true when e is in range.
// Precondition: n_ref >= 1, 0 <= i <= max(n_ref - 2, 0).
template <class Positions>
bool advance_bracket(const Positions& ref, std::ptrdiff_t n_ref, double first, double last, double e,
                     std::ptrdiff_t& i) noexcept {
    while (i < n_ref - 2 && e >= ref[i + 1]) ++i;
    return !(e < first || e > last);
}

// First pass: the row extents.
//   ref[>= n_ref]: reference positions;  requests[n_req];
//   rows: n_ref x n_ch, rows.row(i)[k];  offsets[n_req + 1]: output.
//   offsets[0] = 0, offsets[j + 1] = offsets[j] + entries kept for request j.
// Precondition: n_ref >= 1 when n_req > 0.  False, with offsets partly
// written, when an in-range request meets fewer than two rows (possible only
// if the requests changed after first_unbracketed_request looked at them);
// nothing outside the arrays is read either way.
// Cost: O(n_req + n_ref) comparisons, n_ch interpolations per in-range request.
template <class Positions, class Requests, class Rows, class Offsets>
bool resample_counts(const Positions& ref, std::ptrdiff_t n_ref, const Requests& requests,
                     std::ptrdiff_t n_req, const Rows& rows, std::ptrdiff_t n_ch,
                     const Offsets& offsets) noexcept {
    offsets[0] = 0;
    if (n_req == 0) return true;
    if (n_ref < 1) return false;
    const double first = ref[0];
    const double last = ref[n_ref - 1];
    std::int64_t total = 0;
    std::ptrdiff_t i = 0;
    for (std::ptrdiff_t j = 0; j < n_req; ++j) {
        const double e = requests[j];
        if (advance_bracket(ref, n_ref, first, last, e, i)) {
            if (n_ref < 2) return false;
            const double lo = ref[i];
            const double hi = ref[i + 1];
            const double num = e - lo;
            const double den = hi - lo;
            const double t = num / den;
            const auto a = rows.row(i);
            const auto b = rows.row(i + 1);
            for (std::ptrdiff_t k = 0; k < n_ch; ++k) {
                const double v = (b[k] - a[k]) * t + a[k];
                if (v > resample_keep_above) ++total;
            }
        }
        offsets[j + 1] = total;
    }
    return true;
}

// Second pass: the entries, recomputed exactly as in the first pass.
//   indices[nnz], values[nnz]: outputs, nnz = offsets[n_req] of the first
//   pass; offsets[n_req + 1] is written again with the extents found here.
// Never writes more than nnz entries.  False when the entries found here do
// not fill exactly nnz positions, or as resample_counts; the inputs cannot
// change between the passes unless Python code run in between writes them.
// Cost: as resample_counts, plus one stored int32 and double per entry.
template <class Positions, class Requests, class Rows, class Offsets, class Indices, class Values>
bool resample_entries(const Positions& ref, std::ptrdiff_t n_ref, const Requests& requests,
                      std::ptrdiff_t n_req, const Rows& rows, std::ptrdiff_t n_ch, std::int64_t nnz,
                      const Offsets& offsets, const Indices& indices, const Values& values) noexcept {
    offsets[0] = 0;
    if (n_req == 0) return nnz == 0;
    if (n_ref < 1) return false;
    const double first = ref[0];
    const double last = ref[n_ref - 1];
    std::int64_t position = 0;
    std::ptrdiff_t i = 0;
    for (std::ptrdiff_t j = 0; j < n_req; ++j) {
        const double e = requests[j];
        if (advance_bracket(ref, n_ref, first, last, e, i)) {
            if (n_ref < 2) return false;
            const double lo = ref[i];
            const double hi = ref[i + 1];
            const double num = e - lo;
            const double den = hi - lo;
            const double t = num / den;
            const auto a = rows.row(i);
            const auto b = rows.row(i + 1);
            for (std::ptrdiff_t k = 0; k < n_ch; ++k) {
                const double v = (b[k] - a[k]) * t + a[k];
                if (v > resample_keep_above) {
                    if (position == nnz) return false;
                    indices[position] = static_cast<std::int32_t>(k);
                    values[position] = v;
                    ++position;
                }
            }
        }
        offsets[j + 1] = position;
    }
    return position == nnz;
}

}  // namespace tessik
