// Packs of L doubles that the lane kernels operate on together, one lane per
// spectrum (or tangent), every operation element by element.
#pragma once

#include <cstddef>

namespace tessik::engine {

// Spectra per block: four AVX2 registers per element, so that each stored
// entry read serves sixteen spectra; a block's work arrays (about
// 5 * 16 * 8 bytes per channel) still fit a core's cache for spectra of a
// few thousand channels.
inline constexpr int lanes = 16;

// L doubles operated on together: GCC's vector types of (at most) four
// doubles, which the AVX2 build keeps in one register each and the baseline
// build in two.  Every operation is element by element, so lane l computes
// exactly what a scalar loop over spectrum l would.  Writing the lanes as
// vectors, rather than as a loop over l, keeps the compiler from
// vectorising the loop along the row instead, which costs shuffles and
// serialises each sum again; wider vector types than the registers are
// moved through memory by GCC, hence the packs of four.
template <int L>
struct Pack {
    static constexpr int W = L < 4 ? L : 4;
    static constexpr int P = L / W;
    static_assert(P * W == L, "lanes come in whole vectors");
    typedef double V __attribute__((vector_size(W * sizeof(double))));
    // Loads and stores go through a type of the alignment of a double that
    // may alias one (the compiler's own unaligned-vector idiom).
    typedef double U __attribute__((vector_size(W * sizeof(double)), aligned(alignof(double)), may_alias));
    V p[P];

    static Pack zero() noexcept {
        Pack r;
        for (int h = 0; h < P; ++h) r.p[h] = V{};
        return r;
    }
    static Pack load(const double* x) noexcept {
        Pack r;
        for (int h = 0; h < P; ++h) r.p[h] = *reinterpret_cast<const U*>(x + h * W);
        return r;
    }
    void store(double* x) const noexcept {
        for (int h = 0; h < P; ++h) *reinterpret_cast<U*>(x + h * W) = p[h];
    }
    void set(int lane, double value) noexcept { p[lane / W][lane % W] = value; }

#define TESSIK_PACK_OP(op)                                                   \
    friend Pack operator op(const Pack& a, const Pack& b) noexcept {         \
        Pack r;                                                              \
        for (int h = 0; h < P; ++h) r.p[h] = a.p[h] op b.p[h];               \
        return r;                                                            \
    }                                                                        \
    friend Pack operator op(const Pack& a, double b) noexcept {              \
        Pack r;                                                              \
        for (int h = 0; h < P; ++h) r.p[h] = a.p[h] op b;                    \
        return r;                                                            \
    }                                                                        \
    friend Pack operator op(double a, const Pack& b) noexcept {              \
        Pack r;                                                              \
        for (int h = 0; h < P; ++h) r.p[h] = a op b.p[h];                    \
        return r;                                                            \
    }
    TESSIK_PACK_OP(+)
    TESSIK_PACK_OP(-)
    TESSIK_PACK_OP(*)
    TESSIK_PACK_OP(/)
#undef TESSIK_PACK_OP
};

template <int L>
struct Lanes {
    using V = Pack<L>;
    static V load(const double* p) noexcept { return V::load(p); }
    static void store(double* p, const V& v) noexcept { v.store(p); }
};

}  // namespace tessik::engine
