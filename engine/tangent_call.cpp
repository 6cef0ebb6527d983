/*
 * Turns the Python arguments of a tangent computation into a TangentCall that owns its arrays, so
 * that run_tangents can work without the interpreter lock. Types and ranks are checked first, then
 * lengths against the n bins of 'offsets' and the m channels of 'counts', then the size of the
 * trajectory; only after that are arrays copied and the response fetched through
 * prepared_response.
 */
#include "tangent_call.hpp"

#include <string>

#include "kernels/jacobian.hpp"

namespace tessik::engine {

TangentCall take_tangent_call(const char* function, nb::handle counts, nb::handle offsets, nb::handle indices,
                              nb::handle values, nb::handle sensitivity, nb::handle start, std::int64_t passes,
                              double smoothing, int threads, nb::handle job, nb::handle background) {
    const std::string f(function);
    const ArrayArg y = check_array(counts, function, "counts", Dtype::float64, 1, 1);
    const ResponseArgs response = check_response_args(function, offsets, indices, values);
    const ArrayArg s = check_array(sensitivity, function, "sensitivity", Dtype::float64, 1, 1);
    // None stands for a start of ones; x0 then stays empty and must not be read, which is why
    // later uses test ones first.
    const bool ones = start.is_none();
    ArrayArg x0;
    if (!ones) x0 = check_array(start, function, "start", Dtype::float64, 1, 1);
    const bool with_b = !background.is_none();
    ArrayArg b;
    if (with_b) b = check_array(background, function, "background", Dtype::float64, 1, 1);
    if (passes < 0) value_error(f + "() argument 'passes' must not be negative, got " + std::to_string(passes));
    check_threads(function, threads);
    TangentCall call;
    if (!job.is_none()) {
        if (!nb::isinstance<Job>(job))
            throw nb::type_error((f + "() argument 'job' must be a tessik._engine.Job or None, got " +
                                  nb::type_name(job.type()).c_str()).c_str());
        // A borrowed pointer: the caller must keep the job object alive for as long as the
        // TangentCall is used.
        call.job = nb::inst_ptr<Job>(job);
    }
    // These two lengths are the reference for all others: 5 offsets and 8 counts mean 4 bins and 8
    // channels, so 'sensitivity' needs 4 elements and 'background' 8.
    call.m = y.shape[0];
    call.n = response.n();
    if (s.shape[0] != call.n)
        value_error(f + "() argument 'sensitivity' has " + std::to_string(s.shape[0]) +
                    " elements, but 'offsets' gives " + std::to_string(call.n) + " bins");
    if (!ones && x0.shape[0] != call.n)
        value_error(f + "() argument 'start' has " + std::to_string(x0.shape[0]) + " bins, but 'offsets' gives " +
                    std::to_string(call.n));
    if (with_b && b.shape[0] != call.m)
        value_error(f + "() argument 'background' has " + std::to_string(b.shape[0]) + " channels, but 'counts' has " +
                    std::to_string(call.m));
    // The trajectory of the passes, 2 (n + m) doubles each, is recorded
    // whenever there is a pass, a bin and a channel: a size that no memory
    // could hold is refused here, before anything is allocated, as an
    // allocation that fails would be.
    std::size_t bytes = 0;
    if (passes > 0 && call.n > 0 && call.m > 0 && !trajectory_bytes(call.n, call.m, passes, bytes)) {
        PyErr_Format(PyExc_MemoryError,
                     "%s() argument 'passes' is too large: the trajectory of %lld passes over %zd bins and %zd "
                     "channels needs more memory than can be addressed",
                     function, static_cast<long long>(passes), static_cast<Py_ssize_t>(call.n),
                     static_cast<Py_ssize_t>(call.m));
        // python_error takes over the exception that PyErr_Format has just set, so no other Python
        // call may come between them.
        throw nb::python_error();
    }
    // Every check has run: the copies, with no Python code in between.
    call.y = copy_contents<double>(y);
    if (with_b) {
        call.background = copy_contents<double>(b);
        // Runs on the copy, whose values are the ones used later, and before the response is
        // prepared, so a refused background costs no preparation.
        check_background(function, call.background);
        call.has_background = true;
    }
    call.x0 = ones ? LargeVector<double>(static_cast<std::size_t>(call.n), 1.0) : copy_contents<double>(x0);
    // Passing the sensitivity means a kept response is reused only if it was prepared with an
    // equal one. The text completes the fault message, as in "channel 9 is outside the 8 channels
    // of 'counts'".
    call.response = prepared_response(function, response, call.m, &s,
                                      "the " + std::to_string(call.m) + " channels of 'counts'");
    call.passes = passes;
    call.smoothing = smoothing;
    call.threads = resolve_threads(threads);
    return call;
}

}  // namespace tessik::engine
