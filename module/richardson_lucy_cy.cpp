// richardson_lucy_cy(x, y, k, sensitivity, iterations=30, reg_tikhonov=False,
//                    reg_tikhonov_lambda=0.001, use_sensitivity=False)
#include "arrays.hpp"
#include "routine_tables.hpp"
#include "kernels/richardson_lucy.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
namespace line = texts::line;

const Param params[] = {
    {Name::x, Kind::ndarray, Element::float64, 1},
    {Name::y, Kind::ndarray, Element::float64, 1},
    {Name::k, Kind::real, Element::float64, 1, line::richardson_lucy_k},
    {Name::sensitivity, Kind::ndarray, Element::float64, 1},
    {Name::iterations, Kind::integer, Element::float64, 1, line::richardson_lucy_iterations, true, 30},
    {Name::reg_tikhonov, Kind::flag, Element::float64, 1, 0, true},
    {Name::reg_tikhonov_lambda, Kind::real, Element::float64, 1, line::richardson_lucy_lambda, true, 0, 0.001},
    {Name::use_sensitivity, Kind::flag, Element::float64, 1, 0, true},
};

PyObject* invoke(const Arguments& a) {
    const IterationOptions options{4, a.integers[4], a.objects[5], a.reals[6], a.objects[7]};
    return richardson_lucy_entry(a.objects[0], a.objects[1], a.reals[2], a.objects[3], options);
}

const Signature signature = {Name::richardson_lucy_cy, Name::q_richardson_lucy_cy, line::richardson_lucy,
                             params, 8, 4, invoke};
const int code_lines[] = {line::richardson_lucy, line::richardson_lucy_k, line::richardson_lucy_iterations,
                          line::richardson_lucy_lambda, line::richardson_lucy_body};

PyObject* fail() {
    add_traceback(Name::q_richardson_lucy_cy, line::richardson_lucy_body);
    return nullptr;
}

const char* text(Name id) { return texts::name_text[static_cast<int>(id)]; }

}  // namespace

const FunctionTable richardson_lucy_table = {signature, code_lines, 5};

PyObject* richardson_lucy_entry(PyObject* x, PyObject* y, double k, PyObject* sensitivity,
                                const IterationOptions& options) {
    HeldView x_view, y_view, sensitivity_view;
    if (!x_view.acquire(x, Element::float64, 1, Acceptance::ndarray, false)) return fail();
    if (!y_view.acquire(y, Element::float64, 1, Acceptance::ndarray, false)) return fail();
    if (!sensitivity_view.acquire(sensitivity, Element::float64, 1, Acceptance::ndarray, false)) return fail();
    const Py_ssize_t m = y_view.view.length();
    // The width loop reads x[i] for every channel and the response builder a
    // width for every axis point, so x must match y.  A None y goes on to
    // fail as the template of the width array.
    if (!y_view.view.none) {
        if (x_view.view.none && m > 0) {
            raise_none_argument(Name::richardson_lucy_cy, Name::x);
            return fail();
        }
        if (!x_view.view.none && x_view.view.length() != m) {
            PyErr_Format(PyExc_ValueError, texts::msg::lengths_differ, text(Name::richardson_lucy_cy),
                         text(Name::x), text(Name::y), x_view.view.length(), m);
            return fail();
        }
    }

    HeldView width_view;
    Ref width = numpy_float64(Name::empty_like, y, m, width_view);
    if (!width) return fail();
    // The response and the estimate are made by the chained entry points,
    // which keep them out of these too.
    KeepApart apart;
    apart.add_argument(Name::richardson_lucy_cy, Name::x, x_view.view);
    apart.add_argument(Name::richardson_lucy_cy, Name::y, y_view.view);
    apart.add_argument(Name::richardson_lucy_cy, Name::sensitivity, sensitivity_view.view);
    if (!apart.add_made(Name::richardson_lucy_cy, Name::empty_like, width_view.view)) return fail();
    with_accesses([&](auto ax, auto wd) { gaussian_widths(ax, wd, m, k, state.sigma_to_fwhm); },
                  x_view.view.as1<double>(), width_view.view.as1<double>());

    // The response builder takes its axis as a writable buffer, as its
    // Python binding does: a read-only x is refused here.
    HeldView axis_view;
    if (!axis_view.acquire(x, Element::float64, 1, Acceptance::buffer, true)) return fail();
    Ref response(gaussian_response_entry(axis_view.view, width_view.view, GaussianOptions{0, 5.0, &apart}));
    if (!response) return fail();
    if (!PyTuple_Check(response.get()) || PyTuple_GET_SIZE(response.get()) != 3) {
        PyErr_Format(PyExc_SystemError, texts::msg::bad_response, text(Name::richardson_lucy_cy),
                     text(Name::build_gaussian_response));
        return fail();
    }
    PyObject* const offsets = PyTuple_GET_ITEM(response.get(), 0);
    PyObject* const indices = PyTuple_GET_ITEM(response.get(), 1);
    PyObject* const values = PyTuple_GET_ITEM(response.get(), 2);
    HeldView offsets_view, indices_view, values_view;
    if (!expect_ndarray(offsets) || !expect_ndarray(indices) || !expect_ndarray(values)) return fail();
    if (!offsets_view.acquire(offsets, Element::int64, 1, Acceptance::ndarray, false)) return fail();
    if (!indices_view.acquire(indices, Element::int32, 1, Acceptance::ndarray, false)) return fail();
    if (!values_view.acquire(values, Element::float64, 1, Acceptance::ndarray, false)) return fail();

    IterationOptions chained = options;
    chained.keep_apart = &apart;
    Ref estimate(ml_em_entry(y, offsets, indices, values, sensitivity, chained));
    if (!estimate) return fail();
    return estimate.release();
}

}  // namespace tessik
