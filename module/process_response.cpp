// process_response_cy(matrix, ref_indicies, ref_energy_axis, requested_indices,
//                     measured_energy_axis)
#include "functions.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
namespace line = texts::line;

// The order here is the order of a.objects in invoke.
const Param params[] = {
    {Name::matrix, Kind::ndarray, Element::float64, 2},
    {Name::ref_indicies, Kind::ndarray, Element::float64, 1},
    {Name::ref_energy_axis, Kind::ndarray, Element::float64, 1},
    {Name::requested_indices, Kind::ndarray, Element::float64, 1},
    {Name::measured_energy_axis, Kind::ndarray, Element::float64, 1},
};

PyObject* invoke(const Arguments& a) {
    return process_response_entry(a.objects[0], a.objects[1], a.objects[2], a.objects[3], a.objects[4]);
}

// All 5 parameters are required, so new_defaults gives this function None.
const Signature signature = {Name::process_response_cy, Name::q_process_response_cy, line::process_response,
                             params, 5, 5, invoke};
const int code_lines[] = {line::process_response, line::process_response_body};

}  // namespace

// The 2 is the length of code_lines: no parameter has a line of its own.
const FunctionTable process_response_table = {signature, code_lines, 2};

// Looks at none of its arguments: any call that gets past the binding raises NotImplementedError,
// with a traceback entry at the body line.
PyObject* process_response_entry(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    add_traceback(Name::q_process_response_cy, line::process_response_body);
    return nullptr;
}

}  // namespace tessik
