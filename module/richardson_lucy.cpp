// richardson_lucy_cy(x, y, k, sensitivity, iterations=30, reg_tikhonov=False,
//                    reg_tikhonov_lambda=0.001, use_sensitivity=False)
#include "functions.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
namespace line = texts::line;

// A row's position here is the index under which invoke finds its value: iterations is row 4, so
// it arrives in integers[4]. The lambda row spells out a 0 for the integer default only to reach
// the real default, 0.001, behind it.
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

// Unpacks by position: k is row 2 of params and of kind real, so it is read from reals[2]. Moving
// a row or changing its kind means changing the index or the array used here.
PyObject* invoke(const Arguments& a) {
    const IterationOptions options{4, a.integers[4], a.objects[5], a.reals[6], a.objects[7]};
    return richardson_lucy_entry(a.objects[0], a.objects[1], a.reals[2], a.objects[3], options);
}

// The 8 is the number of rows in params and the 4 counts those without a default, x to
// sensitivity, which come first.
const Signature signature = {Name::richardson_lucy_cy, Name::q_richardson_lucy_cy, line::richardson_lucy,
                             params, 8, 4, invoke};
const int code_lines[] = {line::richardson_lucy, line::richardson_lucy_k, line::richardson_lucy_iterations,
                          line::richardson_lucy_lambda, line::richardson_lucy_body};

}  // namespace

// The 5 must equal the number of entries in code_lines.
const FunctionTable richardson_lucy_table = {signature, code_lines, 5};

PyObject* richardson_lucy_entry(PyObject*, PyObject*, double, PyObject*, const IterationOptions&) {
    PyErr_SetNone(PyExc_NotImplementedError);
    add_traceback(Name::q_richardson_lucy_cy, line::richardson_lucy_body);
    return nullptr;
}

}  // namespace tessik
