// The products of the tangent recursion over a response stored dense.
//
// Where most of the response is filled, the tangent passes cost less as two
// dense products per pass than as sparse ones: a block of T tangents
// (interleaved, element k of tangent l at [k * T + l]) meets each element of
// a tile of the response in registers, MR rows at a time, so that every
// element read serves T tangents and every tangent element loaded serves MR
// rows.  The sums keep the sparse kernels' order exactly:
//   back     s[j][l] = sum over i ascending, from 0.0, of R[j][i] * r[i][l]
//   forward  e[i][l] = sum over j ascending, from 0.0, of R[j][i] * x[j][l]
// (a chunk of the summation index is added onto the partial sum held in
// memory, which rounds nothing).  The elements the response does not store
// are +0.0: for a finite operand their products are +-0.0, and adding +-0.0
// to a sum that started at +0.0 leaves its bits as they are, so over finite
// tangents the dense products have the bits of the sparse ones, on every
// row whose channels are stored once each and in ascending order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "large_memory.hpp"
#include "lane_pack.hpp"
#include "prepared_response.hpp"

namespace tessik::engine {

// Whether every row stores its channels once each in ascending order (so
// that a dense row sums them in the stored order).
inline bool rows_ascending(const PreparedResponse& a) noexcept {
    for (std::ptrdiff_t j = 0; j < a.n; ++j) {
        const RowSpan row = a.rows[static_cast<std::size_t>(j)];
        if (row.channel >= 0) continue;
        const std::int32_t* const ix = a.indices + row.start;
        for (std::int64_t t = 1; t < row.length; ++t)
            if (ix[t] <= ix[t - 1]) return false;
    }
    return true;
}

// The register tile: dense_tile_rows rows of the result by
// dense_tile_vectors vectors of four tangents (12 sums, two tangent vectors,
// a broadcast and a product: the sixteen AVX2 registers).
inline constexpr int dense_tile_rows = 6;
inline constexpr int dense_tile_vectors = 2;
inline constexpr int dense_tile_lanes = 4 * dense_tile_vectors;
// Terms of the summation index per chunk: a chunk of the tangents, packed
// tile by tile (dense_chunk * T doubles), stays in the core's L2 cache while
// every row of the result passes over it, and a tile's rows of the response,
// packed (dense_chunk * dense_tile_rows doubles), in L1 while the block's
// lane tiles pass over them.
inline constexpr std::ptrdiff_t dense_chunk = 256;

// Rows rounded up to whole tiles.
inline std::ptrdiff_t dense_rows(std::ptrdiff_t rows) noexcept {
    return (rows + dense_tile_rows - 1) / dense_tile_rows * dense_tile_rows;
}

// The response in tiles of dense_tile_rows (MR) rows, each stored over its
// extent, the channels [channel_lo, channel_hi) outside which it holds only
// +0.0, channel by channel: R[j][i] at
//   panel[panel_at[j / MR] + (i - channel_lo[j / MR]) * MR + j % MR]
// (+0.0 where nothing is stored and in the rows past n); and the same for
// tiles of MR channels over their extents of rows [row_lo, row_hi):
//   forward_panel[forward_at[i / MR] + (j - row_lo[i / MR]) * MR + i % MR].
// The back product takes the first, the forward product the second; only
// the terms inside an extent are added, which leaves out products that
// are +-0.0.
struct DensePanels {
    std::ptrdiff_t n = 0, m = 0;
    std::vector<std::ptrdiff_t> channel_lo, channel_hi, panel_at;  // [dense_rows(n) / MR]
    std::vector<std::ptrdiff_t> row_lo, row_hi, forward_at;        // [dense_rows(m) / MR]
    std::ptrdiff_t covered = 0;          // elements of the tiles of rows over their extents
    std::ptrdiff_t forward_covered = 0;  // and of the tiles of channels
    LargeVector<double> panel;           // [covered]
    LargeVector<double> forward_panel;   // [forward_covered]
};

// The extents of the tiles and the elements they cover (d.panel left empty).
inline void dense_extents(const PreparedResponse& a, DensePanels& d) {
    constexpr int MR = dense_tile_rows;
    const std::ptrdiff_t n = a.n, m = a.m;
    d.n = n;
    d.m = m;
    const auto row_tiles = static_cast<std::size_t>(dense_rows(n) / MR);
    const auto channel_tiles = static_cast<std::size_t>(dense_rows(m) / MR);
    d.channel_lo.assign(row_tiles, m);
    d.channel_hi.assign(row_tiles, 0);
    d.row_lo.assign(channel_tiles, n);
    d.row_hi.assign(channel_tiles, 0);
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const RowSpan row = a.rows[static_cast<std::size_t>(j)];
        const double* const v = a.values + row.start;
        const std::int32_t* const ix = a.indices + row.start;
        const auto tile = static_cast<std::size_t>(j / MR);
        for (std::int64_t t = 0; t < row.length; ++t) {
            if (v[t] == 0.0) continue;
            const std::ptrdiff_t i = row.channel >= 0 ? row.channel + t : static_cast<std::ptrdiff_t>(ix[t]);
            d.channel_lo[tile] = std::min(d.channel_lo[tile], i);
            d.channel_hi[tile] = std::max(d.channel_hi[tile], i + 1);
            const auto ct = static_cast<std::size_t>(i / MR);
            d.row_lo[ct] = std::min(d.row_lo[ct], j);
            d.row_hi[ct] = std::max(d.row_hi[ct], j + 1);
        }
    }
    auto place = [](const std::vector<std::ptrdiff_t>& lo, const std::vector<std::ptrdiff_t>& hi,
                    std::vector<std::ptrdiff_t>& at) {
        at.resize(lo.size());
        std::ptrdiff_t total = 0;
        for (std::size_t q = 0; q < lo.size(); ++q) {
            at[q] = total;
            if (hi[q] > lo[q]) total += MR * (hi[q] - lo[q]);
        }
        return total;
    };
    d.covered = place(d.channel_lo, d.channel_hi, d.panel_at);
    d.forward_covered = place(d.row_lo, d.row_hi, d.forward_at);
}

// Where the tangent passes take the dense products: where the stored
// entries fill at least dense_tangent_fill of the elements the tiles of rows
// cover, and those tiles span dense_tangent_terms channels or more on
// average.  Measured on one thread (bench_jacobian.py's responses and
// Gaussian bands of 1024 and 2048 channels): the dense products take 0.5x
// the sparse ones' time on the NaI response (fill 0.99 in its extents), 0.6x
// on Gaussian bands of 14 to 850 entries per row (fill 0.89 to 0.996), but
// 1.6x on a band of 13 entries per row, whose tiles span 18 channels (fill
// 0.72), where loading and storing each tile's sums outweighs its terms; and
// a dense tile costs about half of a sparse entry, hence fill 0.5.
inline constexpr double dense_tangent_fill = 0.5;
inline constexpr double dense_tangent_terms = 32.0;

// Whether the tangent passes over `a`, whose extents are d's, take the
// dense products.
inline bool dense_tangents(const PreparedResponse& a, const DensePanels& d) noexcept {
    if (a.n == 0 || a.m == 0 || d.covered == 0) return false;
    std::ptrdiff_t tiles = 0;
    for (std::size_t q = 0; q < d.channel_lo.size(); ++q) tiles += d.channel_hi[q] > d.channel_lo[q];
    const double covered = static_cast<double>(d.covered);
    return static_cast<double>(a.entries) >= dense_tangent_fill * covered &&
           covered >= dense_tangent_terms * dense_tile_rows * static_cast<double>(tiles) && rows_ascending(a);
}

// d.panel and d.forward_panel from the stored entries, after dense_extents.
// Precondition: rows_ascending(a).
inline void dense_values(const PreparedResponse& a, DensePanels& d) {
    constexpr int MR = dense_tile_rows;
    const std::ptrdiff_t n = a.n;
    d.panel.assign(static_cast<std::size_t>(d.covered), 0.0);
    d.forward_panel.assign(static_cast<std::size_t>(d.forward_covered), 0.0);
    double* const panel = d.panel.data();
    double* const forward = d.forward_panel.data();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const RowSpan row = a.rows[static_cast<std::size_t>(j)];
        const double* const v = a.values + row.start;
        const std::int32_t* const ix = a.indices + row.start;
        const auto tile = static_cast<std::size_t>(j / MR);
        for (std::int64_t t = 0; t < row.length; ++t) {
            if (v[t] == 0.0) continue;  // outside the extents or +-0.0 inside them, which multiply alike
            const std::ptrdiff_t i = row.channel >= 0 ? row.channel + t : static_cast<std::ptrdiff_t>(ix[t]);
            const auto ct = static_cast<std::size_t>(i / MR);
            panel[d.panel_at[tile] + (i - d.channel_lo[tile]) * MR + j % MR] = v[t];
            forward[d.forward_at[ct] + (j - d.row_lo[ct]) * MR + i % MR] = v[t];
        }
    }
}

// out[r][l] (+)= sum over k < terms ascending of a[k * MR + r] * b[k * NL + l]
// for r < MR, l < NL = 4 * NV; out[r] at out + r * T.  first: the sums
// start at 0.0; else they continue from out.
template <int T>
inline void dense_tile(const double* __restrict a, const double* __restrict b, std::ptrdiff_t terms,
                       double* __restrict out, bool first) noexcept {
    constexpr int MR = dense_tile_rows;
    constexpr int NV = dense_tile_vectors;
    constexpr int NL = dense_tile_lanes;
    using P = Pack<4>;
    using V = P::V;
    using U = P::U;
    V acc[MR][NV];
    for (int r = 0; r < MR; ++r)
        for (int v = 0; v < NV; ++v)
            acc[r][v] = first ? V{} : *reinterpret_cast<const U*>(out + r * T + 4 * v);
    for (std::ptrdiff_t k = 0; k < terms; ++k) {
        V bk[NV];
        for (int v = 0; v < NV; ++v) bk[v] = *reinterpret_cast<const U*>(b + k * NL + 4 * v);
        for (int r = 0; r < MR; ++r) {
            const double w = a[k * MR + r];
            for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + (bk[v] * w);
        }
    }
    for (int r = 0; r < MR; ++r)
        for (int v = 0; v < NV; ++v) *reinterpret_cast<U*>(out + r * T + 4 * v) = acc[r][v];
}

// Scratch of the products: the packed chunk of the tangents.
template <int T>
inline constexpr std::ptrdiff_t dense_scratch = dense_chunk * T;

// Packs rows [k0, k1) of b (T lanes each) tile by tile: lane tile q's
// elements at pb[q * (k1 - k0) * NL + (k - k0) * NL + l].
template <int T>
inline void pack_tangents(const double* __restrict b, std::ptrdiff_t k0, std::ptrdiff_t k1,
                          double* __restrict pb) noexcept {
    constexpr int NL = dense_tile_lanes;
    const std::ptrdiff_t terms = k1 - k0;
    for (int q = 0; q < T / NL; ++q)
        for (std::ptrdiff_t k = 0; k < terms; ++k)
            for (int l = 0; l < NL; ++l) pb[(q * terms + k) * NL + l] = b[(k0 + k) * T + q * NL + l];
}

// The terms [lo, hi) of a tile within the chunk [k0, k1).
inline bool dense_overlap(std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t k0, std::ptrdiff_t k1,
                          std::ptrdiff_t& from, std::ptrdiff_t& to) noexcept {
    from = std::max(lo, k0);
    to = std::min(hi, k1);
    return from < to;
}

// s[j][l] = sum over i ascending, from 0.0, of R[j][i] * r[i][l], for the
// rows j of the tiles [tile0, tile1) (all: 0, dense_rows(n) / MR), l < T
// (the back projection of T tangents).
//   r[m * T]: input;  s[dense_rows(n) * T]: output;  scratch[dense_scratch<T>].
template <int T>
inline void dense_back(const DensePanels& d, const double* r, double* s, double* scratch, std::ptrdiff_t tile0,
                       std::ptrdiff_t tile1) noexcept {
    constexpr int MR = dense_tile_rows;
    constexpr int NL = dense_tile_lanes;
    static_assert(T % NL == 0, "tangents come in whole tiles");
    const std::ptrdiff_t m = d.m, rows = tile1 * MR, first_row = tile0 * MR;
    const double* const panel = d.panel.data();
    if (first_row >= rows) return;
    for (std::ptrdiff_t j0 = first_row; j0 < rows; j0 += MR) {
        const auto tile = static_cast<std::size_t>(j0 / MR);
        if (d.channel_hi[tile] <= d.channel_lo[tile]) std::fill(s + j0 * T, s + (j0 + MR) * T, 0.0);
    }
    for (std::ptrdiff_t k0 = 0; k0 < m; k0 += dense_chunk) {
        const std::ptrdiff_t k1 = std::min(m, k0 + dense_chunk);
        const std::ptrdiff_t terms = k1 - k0;
        pack_tangents<T>(r, k0, k1, scratch);
        for (std::ptrdiff_t j0 = first_row; j0 < rows; j0 += MR) {
            const auto tile = static_cast<std::size_t>(j0 / MR);
            std::ptrdiff_t from = 0, to = 0;
            if (!dense_overlap(d.channel_lo[tile], d.channel_hi[tile], k0, k1, from, to)) continue;
            const double* const a = panel + d.panel_at[tile] + (from - d.channel_lo[tile]) * MR;
            const bool first = from == d.channel_lo[tile];
            for (int q = 0; q < T / NL; ++q)
                dense_tile<T>(a, scratch + (q * terms + from - k0) * NL, to - from, s + j0 * T + q * NL, first);
        }
    }
}

// e[i][l] = sum over j ascending, from 0.0, of R[j][i] * x[j][l], for the
// channels i of the tiles [tile0, tile1) (all: 0, dense_rows(m) / MR), l < T
// (the forward projection of T tangents).
//   x[dense_rows(n) * T]: input;  e[dense_rows(m) * T]: output;
//   scratch[dense_scratch<T>].
template <int T>
inline void dense_forward(const DensePanels& d, const double* x, double* e, double* scratch, std::ptrdiff_t tile0,
                          std::ptrdiff_t tile1) noexcept {
    constexpr int MR = dense_tile_rows;
    constexpr int NL = dense_tile_lanes;
    const std::ptrdiff_t n = d.n, channels = tile1 * MR, first_channel = tile0 * MR;
    const double* const panel = d.forward_panel.data();
    if (first_channel >= channels) return;
    for (std::ptrdiff_t i0 = first_channel; i0 < channels; i0 += MR) {
        const auto tile = static_cast<std::size_t>(i0 / MR);
        if (d.row_hi[tile] <= d.row_lo[tile]) std::fill(e + i0 * T, e + (i0 + MR) * T, 0.0);
    }
    for (std::ptrdiff_t k0 = 0; k0 < n; k0 += dense_chunk) {
        const std::ptrdiff_t k1 = std::min(n, k0 + dense_chunk);
        const std::ptrdiff_t terms = k1 - k0;
        pack_tangents<T>(x, k0, k1, scratch);
        for (std::ptrdiff_t i0 = first_channel; i0 < channels; i0 += MR) {
            const auto tile = static_cast<std::size_t>(i0 / MR);
            std::ptrdiff_t from = 0, to = 0;
            if (!dense_overlap(d.row_lo[tile], d.row_hi[tile], k0, k1, from, to)) continue;
            const double* const a = panel + d.forward_at[tile] + (from - d.row_lo[tile]) * MR;
            const bool first = from == d.row_lo[tile];
            for (int q = 0; q < T / NL; ++q)
                dense_tile<T>(a, scratch + (q * terms + from - k0) * NL, to - from, e + i0 * T + q * NL, first);
        }
    }
}

}  // namespace tessik::engine
