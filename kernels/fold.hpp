// fold: the expected counts R^T x of many estimates, in ML_EM_cy's order
// (lanes across the estimates, blocks across threads).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "lane_kernels.hpp"
#include "strided.hpp"
#include "run_on_threads.hpp"
#include "vector_clones.hpp"

namespace tessik::engine {

template <int L>
TESSIK_VECTOR_CLONES void fold_blocks(const PreparedResponse& a, const Strided<double, 2>& x, std::ptrdiff_t k,
                                      double* out, double* xs, double* es, std::atomic<std::ptrdiff_t>& next) {
    const std::ptrdiff_t blocks = (k + L - 1) / L;
    for (;;) {
        const std::ptrdiff_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return;
        const std::ptrdiff_t s0 = b * L;
        const int count = static_cast<int>(std::min<std::ptrdiff_t>(L, k - s0));
        for (int l = 0; l < L; ++l)
            for (std::ptrdiff_t j = 0; j < a.n; ++j)
                xs[j * L + l] = l < count ? static_cast<double>(x(s0 + l, j)) : 0.0;
        lane_forward<L>(a, xs, es);
        for (int l = 0; l < count; ++l)
            for (std::ptrdiff_t i = 0; i < a.m; ++i) out[(s0 + l) * a.m + i] = es[i * L + l];
    }
}

// out (k, m), C order = R^T x for every row of x (k, n), each channel in
// (j, k) order from 0.  Lanes across the estimates, blocks across threads;
// a single estimate takes the one-lane loop.
inline void fold(const PreparedResponse& a, const Strided<double, 2>& x, std::ptrdiff_t k, double* out,
                 int threads) {
    std::atomic<std::ptrdiff_t> next{0};
    if (k == 1) {
        std::vector<double> xs(static_cast<std::size_t>(a.n)), es(static_cast<std::size_t>(a.m));
        fold_blocks<1>(a, x, k, out, xs.data(), es.data(), next);
        return;
    }
    const std::ptrdiff_t blocks = (k + lanes - 1) / lanes;
    const int used = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, blocks)));
    const auto per_thread = static_cast<std::size_t>((a.n + a.m) * lanes);
    std::vector<double> work(per_thread * static_cast<std::size_t>(used));
    run_on_threads(used, [&](int t) noexcept {
        double* const xs = work.data() + per_thread * static_cast<std::size_t>(t);
        fold_blocks<lanes>(a, x, k, out, xs, xs + a.n * lanes, next);
    });
}

}  // namespace tessik::engine
