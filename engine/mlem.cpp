// mlem(counts, offsets, indices, values, *, sensitivity, start=None,
//      iterations=100, tolerance=0.0, deviance_target=0.0, smoothing=0.0,
//      history=False, threads=0, background=None, discrepancy_target=0.0)
//      -> MlemResult
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "calls.hpp"
#include "entry_points.hpp"
#include "kernels/mlem_engine.hpp"
#include "response.hpp"

namespace tessik::engine {

namespace {
// Turns a call from Python into one run of the ML-EM engine over a batch of spectra and packs the
// outcome. Arguments are checked first, then copied and the response prepared while the
// interpreter lock is held, so that the passes can run unlocked. The result arrays are allocated
// beforehand and the engine fills them through raw pointers. Afterwards the code raises if the
// passes were interrupted, records the chosen path and threads for the calling thread, and trims
// the history. Two smaller entry points evaluate the expected deviance and read that record back.
constexpr const char* name = "mlem";

std::string size_text(std::ptrdiff_t v) { return std::to_string(v); }

// "k x columns float64 (N MiB)": what an allocation holds, for its MemoryError.
std::string table_text(std::ptrdiff_t rows, std::ptrdiff_t columns, const char* of, int arrays = 1) {
    // The first factor is cast to double before any product, so large sizes cannot overflow an
    // integer on the way to the message. For 1000 x 500 and one array, 4,000,000 bytes are 3.81
    // MiB and print as 4.
    const double mib = static_cast<double>(arrays) * static_cast<double>(rows) * static_cast<double>(columns) * 8.0 /
                       (1024.0 * 1024.0);
    return size_text(rows) + " x " + size_text(columns) + " " + of + " (" + std::to_string(std::llround(mib)) +
           " MiB)";
}

// The path and threads of the calling thread's last mlem call that ran
// passes (for the tests of the dispatcher).
thread_local MlemChoice last_choice{};
thread_local bool any_choice = false;

nb::object mlem_body(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                     nb::handle sensitivity, nb::handle start, std::int64_t iterations, double tolerance,
                     double deviance_target, double smoothing, bool history, int threads,
                     nb::handle background, double discrepancy_target) {
    const ArrayArg y = check_array(counts, name, "counts", Dtype::float64, 1, 2);
    const ResponseArgs response = check_response_args(name, offsets, indices, values);
    const ArrayArg s = check_array(sensitivity, name, "sensitivity", Dtype::float64, 1, 1);
    const bool ones = start.is_none();
    ArrayArg x0;
    // The highest rank allowed is that of counts, so a 2-D start is refused for a single spectrum,
    // while a 1-D start is accepted for a batch and shared by its rows. The background follows the
    // same rule.
    if (!ones) x0 = check_array(start, name, "start", Dtype::float64, 1, y.ndim);
    const bool with_b = !background.is_none();
    ArrayArg b;
    if (with_b) b = check_array(background, name, "background", Dtype::float64, 1, y.ndim);
    if (iterations < 0)
        value_error("mlem() argument 'iterations' must not be negative, got " + std::to_string(iterations));
    check_non_negative(name, "tolerance", tolerance);
    check_non_negative(name, "deviance_target", deviance_target);
    check_non_negative(name, "discrepancy_target", discrepancy_target);
    check_threads(name, threads);

    const bool batch = y.ndim == 2;
    const std::ptrdiff_t k = y.rows();
    const std::ptrdiff_t m = y.last();
    const std::ptrdiff_t n = response.n();
    if (s.shape[0] != n)
        value_error("mlem() argument 'sensitivity' has " + size_text(s.shape[0]) + " elements, but 'offsets' gives " +
                    size_text(n) + " bins");
    if (!ones) {
        if (x0.last() != n)
            value_error("mlem() argument 'start' has " + size_text(x0.last()) +
                        " bins per spectrum, but 'offsets' gives " + size_text(n));
        // A 2-D start is matched row by row and not broadcast: shape (1, n) is refused when counts
        // has 5 spectra.
        if (x0.ndim == 2 && x0.shape[0] != k)
            value_error("mlem() argument 'start' has " + size_text(x0.shape[0]) + " rows, but 'counts' has " +
                        size_text(k) + " spectra");
    }

    if (with_b) {
        if (b.last() != m)
            value_error("mlem() argument 'background' has " + size_text(b.last()) +
                        " channels per spectrum, but 'counts' has " + size_text(m));
        if (b.ndim == 2 && b.shape[0] != k)
            value_error("mlem() argument 'background' has " + size_text(b.shape[0]) + " rows, but 'counts' has " +
                        size_text(k) + " spectra");
    }

    // Every check has run: the copies, with no Python code in between.
    const LargeVector<double> ys = allocating(name, "its copy of 'counts', " + table_text(k, m, "float64"),
                                              [&] { return copy_contents<double>(y); });
    const LargeVector<double> bs =
        with_b ? allocating(name, "its copy of 'background', " + table_text(b.rows(), m, "float64"),
                            [&] { return copy_contents<double>(b); })
               : LargeVector<double>{};
    // Looks at the copy and not at the caller's array, so the values that pass are the very ones
    // the passes use.
    if (with_b) check_background(name, bs);
    const LargeVector<double> starts =
        ones ? LargeVector<double>{}
             : allocating(name, "its copy of 'start', " + table_text(x0.rows(), n, "float64"),
                          [&] { return copy_contents<double>(x0); });
    // Holding the shared_ptr here keeps the prepared response alive through the unlocked passes,
    // whoever else lets go of it.
    const std::shared_ptr<PreparedResponse> prepared = allocating(name, "its prepared response", [&] {
        return prepared_response(name, response, m, &s, "the " + size_text(m) + " channels of 'counts'");
    });

    auto [estimate, estimate_held] = allocating(name, "the estimate, " + table_text(k, n, "float64"), [&] {
        return batch ? new_array(Dtype::float64, {k, n}) : new_array(Dtype::float64, {n});
    });
    // An empty shape makes a 0-d array, which still holds one element, so a single spectrum's
    // passes and reason are written at index 0 like those of a batch.
    auto [passes, passes_held] = batch ? new_array(Dtype::int64, {k}) : new_array(Dtype::int64, {});
    auto [reason, reason_held] = batch ? new_array(Dtype::int8, {k}) : new_array(Dtype::int8, {});
    const std::int64_t columns = history ? iterations : 0;
    // Declared outside the lambda that fills them because they have to outlive it. expected_all
    // stays invalid when the discrepancy rule is off, and the is_valid() tests further down rely
    // on that.
    nb::object change_all, deviance_all, expected_all;
    HeldArray change_held, deviance_held, expected_held;
    // Room for every allowed pass is taken before it is known how many will run: k = 100 and
    // iterations = 1000 need 800,000 bytes per array, so two arrays are reported as 2 MiB.
    if (history) allocating(name, "the history, " + table_text(k, columns, "passes of float64",
                                                                discrepancy_target > 0.0 ? 3 : 2) +
                                      "; history=False keeps none", [&] {
        auto made_change = batch ? new_array(Dtype::float64, {k, columns}, true)
                                 : new_array(Dtype::float64, {columns}, true);
        auto made_deviance = batch ? new_array(Dtype::float64, {k, columns}, true)
                                   : new_array(Dtype::float64, {columns}, true);
        change_all = std::move(made_change.first);
        change_held = std::move(made_change.second);
        deviance_all = std::move(made_deviance.first);
        deviance_held = std::move(made_deviance.second);
        // Kept only for the rule that reads it: a third history array that
        // would stay NaN costs as much memory as the deviance's.
        if (discrepancy_target > 0.0) {
            auto made_expected = batch ? new_array(Dtype::float64, {k, columns}, true)
                                       : new_array(Dtype::float64, {columns}, true);
            expected_all = std::move(made_expected.first);
            expected_held = std::move(made_expected.second);
        }
    });

    Spectra in;
    // The views point into ys, starts and bs, so those vectors must stay in scope until the passes
    // end.
    in.counts = owned_view(ys, k, m);
    in.ones = ones;
    if (!ones) {
        in.start = owned_view(starts, x0.rows(), n);
        if (x0.ndim == 1) {
            in.start.shape[0] = k;  // one start, row stride 0, for every spectrum
            in.start.strides[0] = 0;
        }
    }
    if (with_b) {
        in.background = owned_view(bs, b.rows(), m);
        if (b.ndim == 1) {
            in.background.shape[0] = k;  // one background, row stride 0, for every spectrum
            in.background.strides[0] = 0;
        }
        in.has_background = true;
    }
    in.k = k;
    MlemOutput out;
    out.estimate = reinterpret_cast<double*>(estimate_held.data());
    out.passes = reinterpret_cast<std::int64_t*>(passes_held.data());
    out.reason = reinterpret_cast<std::int8_t*>(reason_held.data());
    out.change = history ? reinterpret_cast<double*>(change_held.data()) : nullptr;
    out.deviance = history ? reinterpret_cast<double*>(deviance_held.data()) : nullptr;
    // Has to test the same condition as the allocation of expected_held, or the pointer would be
    // taken from a holder that was never filled.
    out.expected = history && discrepancy_target > 0.0 ? reinterpret_cast<double*>(expected_held.data()) : nullptr;
    out.columns = columns;
    PythonPoll poll;
    // The interrupt is given the address of poll, and the settings that of the interrupt, so both
    // locals have to live through the passes.
    Interrupt interrupt(&PythonPoll::poll, &poll);
    MlemSettings set;
    set.rules = StopRules{iterations, tolerance, deviance_target, history, discrepancy_target};
    set.lambda = smoothing;
    set.threads = resolve_threads(threads);
    set.interrupt = &interrupt;
    bool ran = false;
    MlemChoice choice;
    allocating(name, "the work memory of its passes", [&] {
        // The release is a local of the lambda, so the lock is held again before an exception from
        // the passes reaches allocating and before the Python objects below are touched.
        nb::gil_scoped_release unlocked;
        // With iterations = 50 and n = 0 the result reports 50 passes and the iterations reason.
        // If a rule needs the change or the deviance, a call without bins does not take this
        // branch, because those values have to come from the passes.
        if (iterations == 0 || (n == 0 && !set.rules.need_change() && !set.rules.need_deviance())) {
            // Nothing a pass could change (no pass, or no bin): the start
            // comes back after `iterations` passes, without running them.
            for (std::ptrdiff_t sp = 0; sp < k; ++sp) {
                for (std::ptrdiff_t j = 0; j < n; ++j)
                    out.estimate[sp * n + j] = ones ? 1.0 : static_cast<double>(in.start(sp, j));
                out.passes[sp] = iterations;
                out.reason[sp] = stopped_iterations;
            }
        } else if (k > 0) {
            choice = engine::mlem(*prepared, in, set, out);
            ran = true;
        }
    });
    // Comes before the record and the result, so an interrupted call leaves last_choice as it was
    // and returns no partly computed estimate.
    if (interrupt.stopped()) raise_stopped(name, poll);
    if (ran) {
        last_choice = choice;
        any_choice = true;
    }

    MlemResult result{std::move(estimate), std::move(passes), std::move(reason), nb::none(), nb::none(), nb::none()};
    if (history) {
        std::int64_t most = 0;
        // Finds the longest run in the batch. With iterations = 100 and spectra that stopped after
        // 12 and 40 passes, 40 columns remain, and the first spectrum's row is NaN from column 12
        // on. An empty batch leaves this at 0.
        for (std::ptrdiff_t sp = 0; sp < k; ++sp) most = std::max(most, out.passes[sp]);
        if (most == columns) {
            result.change = std::move(change_all);
            result.deviance = std::move(deviance_all);
            if (expected_all.is_valid()) result.expected_deviance = std::move(expected_all);
        } else {
            // Columns past the most passes any spectrum ran hold only NaN.
            nb::tuple cut = nb::make_tuple(nb::ellipsis(), nb::slice(nb::int_(0), nb::int_(most), nb::none()));
            nb::object change_part = change_all[cut];
            nb::object deviance_part = deviance_all[cut];
            // The slice is a view that would keep the full-width array alive; copying it lets that
            // memory go once the local handles are released.
            result.change = change_part.attr("copy")();
            result.deviance = deviance_part.attr("copy")();
            if (expected_all.is_valid()) {
                nb::object expected_part = expected_all[cut];
                result.expected_deviance = expected_part.attr("copy")();
            }
        }
    }
    return nb::cast(std::move(result));
}

}  // namespace

nb::object mlem_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                         nb::handle sensitivity, nb::handle start, std::int64_t iterations, double tolerance,
                         double deviance_target, double smoothing, bool history, int threads,
                         nb::handle background, double discrepancy_target) {
    return guarded(name, [&] {
        return mlem_body(counts, offsets, indices, values, sensitivity, start, iterations, tolerance,
                         deviance_target, smoothing, history, threads, background, discrepancy_target);
    });
}

nb::object expected_deviance_function(nb::handle mu) {
    return guarded("expected_deviance", [&]() -> nb::object {
        const ArrayArg a = check_array(mu, "expected_deviance", "mu", Dtype::float64, 1, 1);
        const LargeVector<double> means = copy_contents<double>(a);
        const std::ptrdiff_t size = a.shape[0];
        auto [out, held] = new_array(Dtype::float64, {size});
        double* const d = reinterpret_cast<double*>(held.data());
        for (std::ptrdiff_t i = 0; i < size; ++i) d[i] = engine::expected_deviance(means[static_cast<std::size_t>(i)]);
        return std::move(out);
    });
}

nb::object last_path_function() {
    // The return type is spelled out because the two returns differ, nb::object and nb::tuple, and
    // a lambda cannot deduce one type from both.
    return guarded("_last_path", [&]() -> nb::object {
        if (!any_choice) return nb::none();
        return nb::make_tuple(nb::str(path_name(last_choice.path)), nb::int_(last_choice.threads));
    });
}

}  // namespace tessik::engine
