// ML_EM_cy(y, offsets, indices, values, sensitivity, iterations=30,
//          reg_tikhonov=False, reg_tikhonov_lambda=0.001, use_sensitivity=False)
#include "functions.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
namespace line = texts::line;

const Param params[] = {
    {Name::y, Kind::ndarray, Element::float64, 1},
    {Name::offsets, Kind::ndarray, Element::int64, 1},
    {Name::indices, Kind::ndarray, Element::int32, 1},
    {Name::values, Kind::ndarray, Element::float64, 1},
    {Name::sensitivity, Kind::ndarray, Element::float64, 1},
    {Name::iterations, Kind::integer, Element::float64, 1, line::ml_em_iterations, true, 30},
    {Name::reg_tikhonov, Kind::flag, Element::float64, 1, 0, true},
    {Name::reg_tikhonov_lambda, Kind::real, Element::float64, 1, line::ml_em_lambda, true, 0, 0.001},
    {Name::use_sensitivity, Kind::flag, Element::float64, 1, 0, true},
};

PyObject* invoke(const Arguments& a) {
    const IterationOptions options{4, a.integers[5], a.objects[6], a.reals[7], a.objects[8]};
    return ml_em_entry(a.objects[0], a.objects[1], a.objects[2], a.objects[3], a.objects[4], options);
}

const Signature signature = {Name::ML_EM_cy, Name::q_ML_EM_cy, line::ml_em, params, 9, 5, invoke};
const int code_lines[] = {line::ml_em, line::ml_em_iterations, line::ml_em_lambda, line::ml_em_body};

}  // namespace

const FunctionTable ml_em_table = {signature, code_lines, 4};

PyObject* ml_em_entry(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, const IterationOptions&) {
    PyErr_SetNone(PyExc_NotImplementedError);
    add_traceback(Name::q_ML_EM_cy, line::ml_em_body);
    return nullptr;
}

}  // namespace tessik
