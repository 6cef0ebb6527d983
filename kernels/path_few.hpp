// The few-spectra path: each spectrum alone through the fused
// single-spectrum passes (ml_em_fused.hpp), one spectrum per thread at a
// time, the statistics taken between the passes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "prepared_response.hpp"
#include "mlem_call.hpp"
#include "run_on_threads.hpp"
#include "vector_clones.hpp"

namespace tessik::engine {

// Work memory of the few-spectra path.
struct FusedWork {
    std::vector<double> y, e, r, before, b;
    FusedWork(std::ptrdiff_t n, std::ptrdiff_t m, bool keep_before, bool background)
        : y(static_cast<std::size_t>(m)),
          e(static_cast<std::size_t>(m)),
          r(static_cast<std::size_t>(m)),
          before(keep_before ? static_cast<std::size_t>(n) : 0),
          b(background ? static_cast<std::size_t>(m) : 0) {}
};

// Unfolds spectrum s with the fused driver of ml_em_fused.hpp, straight into its row of
// the estimate, the statistics taken by the driver's hook between passes:
// the change against the estimate before the pass (kept in w.before), the
// deviance from e = R^T x_p (+ b), which the driver has already computed for the
// next pass (and, asked to, after the last).  Cost per pass: the pass, plus
// O(n) for the change and O(m) logarithms for the deviance.
TESSIK_VECTOR_CLONES inline void fused_spectrum(const PreparedResponse& a, const Spectra& in, std::ptrdiff_t s,
                                                 const MlemSettings& set, const MlemOutput& out,
                                                 FusedWork& w, bool caller) noexcept {
    const std::ptrdiff_t n = a.n;
    const std::ptrdiff_t m = a.m;
    const StopRules& rules = set.rules;
    const bool keep = rules.need_change();
    const bool project = rules.need_deviance();
    double* const x = out.estimate + s * n;
    double* const y = w.y.data();
    double* const e = w.e.data();
    double* const before = w.before.data();
    for (std::ptrdiff_t i = 0; i < m; ++i) y[i] = in.counts(s, i);
    if (in.has_background)
        for (std::ptrdiff_t i = 0; i < m; ++i) w.b[static_cast<std::size_t>(i)] = in.background(s, i);
    const bool expect = rules.need_expected();
    for (std::ptrdiff_t j = 0; j < n; ++j) x[j] = in.ones ? 1.0 : static_cast<double>(in.start(s, j));
    if (keep) std::copy(x, x + n, before);
    int why = stopped_iterations;
    auto after_pass = [&](std::int64_t pass) noexcept {
        set.interrupt->add_done(1);
        if (interrupted(set, caller)) return false;
        double change = 0.0;
        if (keep) {
            change = relative_change(x, before, n, 1);
            std::copy(x, x + n, before);
        }
        const double deviance = project ? deviance_per_channel(y, e, m, 1) : 0.0;
        const double expected = expect ? expected_deviance_per_channel(e, m, 1) : 0.0;
        const int decided = out.end_pass(rules, s, pass, change, deviance, expected);
        if (decided < 0) return true;
        why = decided;
        return false;
    };
    out.passes[s] =
        fused_passes(a, y, x, e, w.r.data(), rules.iterations, sweeps(set.lambda), set.lambda, project, after_pass,
                     in.has_background ? w.b.data() : nullptr);
    out.reason[s] = static_cast<std::int8_t>(why);
}

// The few-spectra path: spectra handed out to `threads` threads in turn,
// each run alone by fused_spectrum.
inline void mlem_few(const PreparedResponse& a, const Spectra& in, const MlemSettings& set, const MlemOutput& out,
                     int threads) {
    std::vector<FusedWork> work;
    work.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) work.emplace_back(a.n, a.m, set.rules.need_change(), in.has_background);
    std::atomic<std::ptrdiff_t> next{0};
    PollingTeam team(threads);
    run_on_threads(threads, [&](int t) noexcept {
        for (;;) {
            const std::ptrdiff_t s = next.fetch_add(1, std::memory_order_relaxed);
            if (s >= in.k || set.interrupt->stopped()) break;
            fused_spectrum(a, in, s, set, out, work[static_cast<std::size_t>(t)], t == 0);
        }
        team.finished(t, *set.interrupt);
    });
}

}  // namespace tessik::engine
