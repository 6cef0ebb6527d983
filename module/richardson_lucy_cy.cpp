// richardson_lucy_cy(x, y, k, sensitivity, iterations=30, reg_tikhonov=False,
//                    reg_tikhonov_lambda=0.001, use_sensitivity=False)
#include <iterator>

#include "arrays.hpp"
#include "kernels/richardson_lucy.hpp"
#include "routine_tables.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
using texts::text;
namespace line = texts::line;

constexpr Param params[] = {
    {.name = Name::x, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::y, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::k, .kind = Kind::real, .line = line::richardson_lucy_k},
    {.name = Name::sensitivity, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::iterations, .kind = Kind::integer, .line = line::richardson_lucy_iterations, .optional = true,
     .integer_default = 30},
    {.name = Name::reg_tikhonov, .kind = Kind::flag, .optional = true},
    {.name = Name::reg_tikhonov_lambda, .kind = Kind::real, .line = line::richardson_lucy_lambda,
     .optional = true, .real_default = 0.001},
    {.name = Name::use_sensitivity, .kind = Kind::flag, .optional = true},
};

PyObject* invoke(const Arguments& a) {
    const IterationOptions options{.iterations = a.integers[4], .reg_tikhonov = a.objects[5],
                                   .reg_tikhonov_lambda = a.reals[6], .use_sensitivity = a.objects[7]};
    return richardson_lucy_entry(a.objects[0], a.objects[1], a.reals[2], a.objects[3], options);
}

PyObject* body(PyObject* x, PyObject* y, double k, PyObject* sensitivity, const IterationOptions& options) {
    // As in ML_EM_cy, an argument over memory that no check can find again
    // is read from a copy taken when it is acquired: np.empty_like(y) runs
    // y's __array_finalize__, which could free it.
    HeldView x_held, y_held, sensitivity_held;
    RawView x_read, y_read, sensitivity_read;
    OwnedCopy x_copy, y_copy, sensitivity_copy;
    const auto take = [](PyObject* object, HeldView& held, RawView& read, OwnedCopy& copy) {
        if (!held.acquire(object, Element::float64, 1, Acceptance::ndarray, false)) return false;
        read = held.view;
        if (held.owner.askable() || copy.take(read)) return true;
        raise_no_memory();
        return false;
    };
    if (!take(x, x_held, x_read, x_copy) || !take(y, y_held, y_read, y_copy) ||
        !take(sensitivity, sensitivity_held, sensitivity_read, sensitivity_copy))
        return nullptr;
    const Py_ssize_t m = y_held.view.length();
    // The width loop reads x[i] for every channel and the response builder a
    // width for every axis point, so x must match y.  A None y goes on to
    // fail as the template of the width array.
    if (!y_held.view.none) {
        if (x_held.view.none && m > 0) return raise_none_argument(Name::richardson_lucy_cy, Name::x);
        if (!x_held.view.none && x_held.view.length() != m)
            return raise(PyExc_ValueError, texts::msg::lengths_differ, text(Name::richardson_lucy_cy),
                         text(Name::x), text(Name::y), x_held.view.length(), m);
    }

    HeldView width_held;
    Ref width = numpy_float64(Name::empty_like, y, m, width_held);
    if (!width) return nullptr;
    // The response and the estimate are made by the chained entry points,
    // which keep them out of these too, and check these are in place.
    CallArrays arrays;
    arrays.add_argument(Name::richardson_lucy_cy, Name::x, x_held);
    arrays.add_argument(Name::richardson_lucy_cy, Name::y, y_held);
    arrays.add_argument(Name::richardson_lucy_cy, Name::sensitivity, sensitivity_held);
    if (!arrays.add_made(Name::richardson_lucy_cy, Name::empty_like, width_held)) return nullptr;
    with_layout([&](auto ax, auto wd) { gaussian_widths(ax, wd, m, k, state.sigma_to_fwhm); },
                x_read.as1<double>(), width_held.view.as1<double>());

    // The response builder takes its axis as a writable buffer, as its
    // Python binding does: a read-only x is refused here.
    HeldView axis_held;
    if (!axis_held.acquire(x, Element::float64, 1, Acceptance::buffer, true)) return nullptr;
    if (x_copy.bytes) {
        axis_held.view.data = x_read.data;
        axis_held.view.strides[0] = x_read.strides[0];
    }
    Ref response(gaussian_response_entry(axis_held, width_held,
                                         GaussianOptions{.nsigma = default_nsigma(), .caller = &arrays}));
    if (!response) return nullptr;
    if (!PyTuple_Check(response.get()) || PyTuple_GET_SIZE(response.get()) != 3)
        return raise(PyExc_SystemError, texts::msg::bad_response, text(Name::richardson_lucy_cy),
                     text(Name::build_gaussian_response));
    PyObject* const offsets = PyTuple_GET_ITEM(response.get(), 0);
    PyObject* const indices = PyTuple_GET_ITEM(response.get(), 1);
    PyObject* const values = PyTuple_GET_ITEM(response.get(), 2);
    HeldView offsets_held, indices_held, values_held;
    if (!expect_ndarray(offsets) || !expect_ndarray(indices) || !expect_ndarray(values)) return nullptr;
    if (!offsets_held.acquire(offsets, Element::int64, 1, Acceptance::ndarray, false)) return nullptr;
    if (!indices_held.acquire(indices, Element::int32, 1, Acceptance::ndarray, false)) return nullptr;
    if (!values_held.acquire(values, Element::float64, 1, Acceptance::ndarray, false)) return nullptr;

    IterationOptions chained = options;
    chained.caller = &arrays;
    const RawView* const copied[] = {y_copy.bytes ? &y_read : nullptr, nullptr, nullptr, nullptr,
                                     sensitivity_copy.bytes ? &sensitivity_read : nullptr};
    chained.copied = copied;
    return ml_em_entry(y, offsets, indices, values, sensitivity, chained);
}

}  // namespace

const Signature richardson_lucy_signature = {.name = Name::richardson_lucy_cy,
                                             .qualname = Name::q_richardson_lucy_cy,
                                             .first_line = line::richardson_lucy,
                                             .body_line = line::richardson_lucy_body,
                                             .params = params,
                                             .count = static_cast<int>(std::size(params)),
                                             .required = required_count(params),
                                             .invoke = invoke};

PyObject* richardson_lucy_entry(PyObject* x, PyObject* y, double k, PyObject* sensitivity,
                                const IterationOptions& options) {
    return run_body(Name::q_richardson_lucy_cy, line::richardson_lucy_body,
                    [&] { return body(x, y, k, sensitivity, options); });
}

}  // namespace tessik
