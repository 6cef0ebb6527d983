// holdout_means(counts, offsets, indices, values, groups, *, sensitivity,
//               start, iterations, scale, background=None, rest=None,
//               smoothing=0.0, threads=0) -> (estimate, means)
//
// The passes of the hold-out rule (tessik.unfolding._holdout_passes) in one
// call: every row of counts (a thinned part of a spectrum) runs `iterations`
// passes of ML-EM from its row of start, and after every pass p its refold
// is scaled and summed over the row's groups of channels,
//   mu_i = scale * (R^T x_p)_i (+ rest_i),   means[p - 1, row, g] = sum of mu_i over the channels of group g,
// each group's sum in ascending channel order from 0.0 (numpy.bincount's
// order), the refold in fold's order and every pass ML_EM_cy's: the same
// bits as one mlem pass, one fold and one bincount per pass from Python,
// without entering the engine twice per pass.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "calls.hpp"
#include "entry_points.hpp"
#include "kernels/mlem_engine.hpp"
#include "kernels/lane_kernels.hpp"
#include "kernels/path_few.hpp"
#include "response.hpp"

namespace tessik::engine {

namespace {
constexpr const char* name = "holdout_means";

struct HoldoutRows {
    const double* counts;      // [rows * m]
    const double* start;       // [rows * n]
    const std::int64_t* groups;  // [rows * m], each in [0, m)
    const double* background;  // [rows * m] or null
    const double* rest;        // [rows * m] or null
    double scale;
    std::ptrdiff_t rows;
    std::int64_t iterations;
    double* estimate;  // [rows * n]
    double* means;     // [iterations * rows * m]
};

// Row `row`'s passes.  Without a background the driver's e after pass p is
// R^T x_p itself (added in fold's order); with one it is R^T x_p + b, so the
// refold is projected afresh.
TESSIK_VECTOR_CLONES void holdout_row(const PreparedResponse& a, const HoldoutRows& h, std::ptrdiff_t row,
                                      const MlemSettings& set, FusedWork& w, std::vector<double>& refold,
                                      bool caller) noexcept {
    const std::ptrdiff_t n = a.n, m = a.m;
    double* const x = h.estimate + row * n;
    std::copy(h.counts + row * m, h.counts + (row + 1) * m, w.y.begin());
    std::copy(h.start + row * n, h.start + (row + 1) * n, x);
    if (h.background) std::copy(h.background + row * m, h.background + (row + 1) * m, w.b.begin());
    const std::int64_t* const g = h.groups + row * m;
    const double* const rest = h.rest ? h.rest + row * m : nullptr;
    double* const e = w.e.data();
    auto after_pass = [&](std::int64_t pass) noexcept {
        set.interrupt->add_done(1);
        if (interrupted(set, caller)) return false;
        const double* f = e;
        if (h.background) {
            lane_forward<1>(a, x, refold.data());
            f = refold.data();
        }
        double* const out = h.means + ((pass - 1) * h.rows + row) * m;
        std::fill(out, out + m, 0.0);
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            double mu = h.scale * f[i];
            if (rest) mu = mu + rest[i];
            out[g[i]] += mu;
        }
        return true;
    };
    fused_passes(a, w.y.data(), x, e, w.r.data(), h.iterations, sweeps(set.lambda), set.lambda, true, after_pass,
                 h.background ? w.b.data() : nullptr);
}

nb::object holdout_body(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                        nb::handle groups, nb::handle sensitivity, nb::handle start, std::int64_t iterations,
                        double scale, nb::handle background, nb::handle rest, double smoothing, int threads) {
    const ArrayArg y = check_array(counts, name, "counts", Dtype::float64, 2, 2);
    const ResponseArgs response = check_response_args(name, offsets, indices, values);
    const ArrayArg gs = check_array(groups, name, "groups", Dtype::int64, 2, 2);
    const ArrayArg s = check_array(sensitivity, name, "sensitivity", Dtype::float64, 1, 1);
    const ArrayArg x0 = check_array(start, name, "start", Dtype::float64, 2, 2);
    const bool with_b = !background.is_none(), with_rest = !rest.is_none();
    ArrayArg b, c;
    if (with_b) b = check_array(background, name, "background", Dtype::float64, 2, 2);
    if (with_rest) c = check_array(rest, name, "rest", Dtype::float64, 2, 2);
    if (iterations < 0)
        value_error(std::string(name) + "() argument 'iterations' must not be negative, got " +
                    std::to_string(iterations));
    check_threads(name, threads);
    const std::ptrdiff_t k = y.shape[0], m = y.shape[1], n = response.n();
    auto same_shape = [&](const ArrayArg& a, const char* what, std::ptrdiff_t columns) {
        if (a.shape[0] != k || a.shape[1] != columns)
            value_error(std::string(name) + "() argument '" + what + "' must have shape (" + std::to_string(k) +
                        ", " + std::to_string(columns) + "), got (" + std::to_string(a.shape[0]) + ", " +
                        std::to_string(a.shape[1]) + ")");
    };
    same_shape(gs, "groups", m);
    same_shape(x0, "start", n);
    if (with_b) same_shape(b, "background", m);
    if (with_rest) same_shape(c, "rest", m);
    if (s.shape[0] != n)
        value_error(std::string(name) + "() argument 'sensitivity' has " + std::to_string(s.shape[0]) +
                    " elements, but 'offsets' gives " + std::to_string(n) + " bins");

    // Every check has run: the copies, with no Python code in between.
    const LargeVector<double> ys = copy_contents<double>(y);
    const LargeVector<std::int64_t> gcopy = copy_contents<std::int64_t>(gs);
    for (std::size_t at = 0; at < gcopy.size(); ++at)
        if (gcopy[at] < 0 || gcopy[at] >= m)
            value_error(std::string(name) + "() argument 'groups' holds " + std::to_string(gcopy[at]) +
                        " at row " + std::to_string(static_cast<std::ptrdiff_t>(at) / m) + ", channel " +
                        std::to_string(static_cast<std::ptrdiff_t>(at) % m) + ", outside 0 ... " +
                        std::to_string(m - 1));
    const LargeVector<double> starts = copy_contents<double>(x0);
    const LargeVector<double> bs = with_b ? copy_contents<double>(b) : LargeVector<double>{};
    if (with_b) check_background(name, bs);
    const LargeVector<double> rests = with_rest ? copy_contents<double>(c) : LargeVector<double>{};
    const std::shared_ptr<PreparedResponse> prepared =
        prepared_response(name, response, m, &s, "the " + std::to_string(m) + " channels of 'counts'");

    auto [estimate, estimate_held] = new_array(Dtype::float64, {k, n});
    auto [means, means_held] = new_array(Dtype::float64, {iterations, k, m});
    HoldoutRows h{ys.data(),
                  starts.data(),
                  gcopy.data(),
                  with_b ? bs.data() : nullptr,
                  with_rest ? rests.data() : nullptr,
                  scale,
                  k,
                  iterations,
                  reinterpret_cast<double*>(estimate_held.data()),
                  reinterpret_cast<double*>(means_held.data())};
    PythonPoll poll;
    Interrupt interrupt(&PythonPoll::poll, &poll);
    MlemSettings set;
    set.lambda = smoothing;
    set.interrupt = &interrupt;
    const int used = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(resolve_threads(threads), k)));
    {
        nb::gil_scoped_release unlocked;
        if (iterations == 0 || k == 0) {
            std::copy(starts.begin(), starts.end(), h.estimate);
        } else {
            std::vector<FusedWork> work;
            std::vector<std::vector<double>> refolds;
            work.reserve(static_cast<std::size_t>(used));
            for (int t = 0; t < used; ++t) {
                work.emplace_back(n, m, false, with_b);
                refolds.emplace_back(with_b ? static_cast<std::size_t>(m) : 0);
            }
            std::atomic<std::ptrdiff_t> next{0};
            PollingTeam team(used);
            run_on_threads(used, [&](int t) noexcept {
                for (;;) {
                    const std::ptrdiff_t row = next.fetch_add(1, std::memory_order_relaxed);
                    if (row >= k || interrupt.stopped()) break;
                    holdout_row(*prepared, h, row, set, work[static_cast<std::size_t>(t)],
                                refolds[static_cast<std::size_t>(t)], t == 0);
                }
                team.finished(t, interrupt);
            });
        }
    }
    if (interrupt.stopped()) raise_stopped(name, poll);
    return nb::make_tuple(std::move(estimate), std::move(means));
}

}  // namespace

nb::object holdout_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                            nb::handle groups, nb::handle sensitivity, nb::handle start, std::int64_t iterations,
                            double scale, nb::handle background, nb::handle rest, double smoothing, int threads) {
    return guarded(name, [&] {
        return holdout_body(counts, offsets, indices, values, groups, sensitivity, start, iterations, scale,
                            background, rest, smoothing, threads);
    });
}

}  // namespace tessik::engine
