// ML_EM_cy(y, offsets, indices, values, sensitivity, iterations=30,
//          reg_tikhonov=False, reg_tikhonov_lambda=0.001, use_sensitivity=False)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "arrays.hpp"
#include "functions.hpp"
#include "kernels/csr_check.hpp"
#include "kernels/ml_em_run.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
namespace line = texts::line;

// The order fixes the indices that invoke uses, and the five required parameters must stay first.
// A nonzero line gives the parameter its own entry in the code object's line table.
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

// Arguments holds a slot per parameter in each array, so the index is the position in params
// whatever the kind: iterations is integers[5] and the lambda is reals[7]. The leading 4 says that
// all four options are present.
PyObject* invoke(const Arguments& a) {
    const IterationOptions options{4, a.integers[5], a.objects[6], a.reals[7], a.objects[8]};
    return ml_em_entry(a.objects[0], a.objects[1], a.objects[2], a.objects[3], a.objects[4], options);
}

// 9 parameters, of which the first 5 are required; both numbers must follow the table above.
const Signature signature = {Name::ML_EM_cy, Name::q_ML_EM_cy, line::ml_em, params, 9, 5, invoke};
// The function's first line, the two conversion lines and the body line: the same lines that
// new_code derives from the signature. The count in ml_em_table must match.
const int code_lines[] = {line::ml_em, line::ml_em_iterations, line::ml_em_lambda, line::ml_em_body};

// Every error exit of the entry goes through here with its exception already set, so that the
// traceback shows the body line.
PyObject* fail() {
    add_traceback(Name::q_ML_EM_cy, line::ml_em_body);
    return nullptr;
}

// A channel fault is an index value that does not fit the m channels. The other kinds are offsets
// that do not fit an array, and the message names indices or values together with that array's
// length.
void raise_csr_fault(const CsrFault& fault, Py_ssize_t n_indices, Py_ssize_t n_values, Py_ssize_t m) {
    if (fault.kind == CsrFault::channel) {
        PyErr_Format(PyExc_ValueError, texts::msg::csr_channel, fault.row,
                     static_cast<long long>(fault.position), static_cast<int>(fault.value), m);
        return;
    }
    const bool in_indices = fault.kind == CsrFault::position_indices;
    PyErr_Format(PyExc_ValueError, texts::msg::csr_position, fault.row, static_cast<long long>(fault.first),
                 static_cast<long long>(fault.last),
                 texts::name_text[static_cast<int>(in_indices ? Name::indices : Name::values)],
                 in_indices ? n_indices : n_values);
}

}  // namespace

const FunctionTable ml_em_table = {signature, code_lines, 4};

PyObject* ml_em_entry(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values,
                      PyObject* sensitivity, const IterationOptions& options) {
    // `present` counts the options given, in order, so present = 2 takes iterations and
    // reg_tikhonov from the caller and the lambda from the defaults.
    const IterationOptions defaults;
    const std::int32_t iterations = options.present >= 1 ? options.iterations : defaults.iterations;
    PyObject* const reg_tikhonov = options.present >= 2 ? options.reg_tikhonov : defaults.reg_tikhonov;
    const double lambda = options.present >= 3 ? options.reg_tikhonov_lambda : defaults.reg_tikhonov_lambda;
    // use_sensitivity (options.use_sensitivity) is accepted for the callers'
    // sake; the sensitivity divides every pass regardless.

    struct Input {
        PyObject* object;
        Name name;
        Element element;
        HeldView held;
    } inputs[] = {
        {y, Name::y, Element::float64, {}},
        {offsets, Name::offsets, Element::int64, {}},
        {indices, Name::indices, Element::int32, {}},
        {values, Name::values, Element::float64, {}},
        {sensitivity, Name::sensitivity, Element::float64, {}},
    };
    // The views are acquired in parameter order, so with several bad arguments the first one is
    // reported.
    for (Input& in : inputs)
        if (!in.held.acquire(in.object, in.element, 1, Acceptance::ndarray, false)) return fail();
    // None binds an empty view, but none of the five can do without data:
    // y is the template of e and r, offsets gives n, the rest are read.
    for (const Input& in : inputs) {
        if (in.held.view.none) {
            raise_none_argument(Name::ML_EM_cy, in.name);
            return fail();
        }
    }
    const RawView& y_view = inputs[0].held.view;
    const RawView& offsets_view = inputs[1].held.view;
    const RawView& indices_view = inputs[2].held.view;
    const RawView& values_view = inputs[3].held.view;
    const RawView& sensitivity_view = inputs[4].held.view;
    // An empty offsets gives n = -1, which np.ones refuses with its own error.
    const Py_ssize_t n = offsets_view.length() - 1;
    const Py_ssize_t m = y_view.length();

    HeldView x_view, e_view, r_view;
    // Passed to np.ones as its size; x starts as all ones and is the array returned.
    Ref size(PyLong_FromSsize_t(n));
    if (!size) return fail();
    Ref x = numpy_float64(Name::ones, size.get(), n, x_view);
    if (!x) return fail();
    // e and r take their shape from y, one value per channel.
    Ref e = numpy_float64(Name::empty_like, y, m, e_view);
    if (!e) return fail();
    Ref r = numpy_float64(Name::empty_like, y, m, r_view);
    if (!r) return fail();
    // Starts from the caller's set when there is one. The arguments go in before the arrays made
    // here, so that each new array can be compared with them before anything writes to it.
    KeepApart apart = options.keep_apart ? *options.keep_apart : KeepApart{};
    for (const Input& in : inputs) apart.add_argument(Name::ML_EM_cy, in.name, in.held.view);
    if (!apart.add_made(Name::ML_EM_cy, Name::ones, x_view.view) ||
        !apart.add_made(Name::ML_EM_cy, Name::empty_like, e_view.view) ||
        !apart.add_made(Name::ML_EM_cy, Name::empty_like, r_view.view))
        return fail();
    // The nothrow form turns a failed allocation into a null pointer, which becomes a MemoryError
    // with this function's traceback entry.
    std::unique_ptr<double[]> c(new (std::nothrow) double[static_cast<std::size_t>(n)]);
    if (!c) {
        PyErr_NoMemory();
        return fail();
    }
    // With no passes to run the result is the initial ones. This precedes the checks below, so a
    // short sensitivity or bad offsets go unreported when iterations is 0.
    if (iterations <= 0) return x.release();

    // The truth test can run a Python __bool__, so it comes before check_csr, which must see the
    // index arrays as they are afterwards.
    const int smoothing = PyObject_IsTrue(reg_tikhonov);
    if (smoothing < 0) return fail();
    // Only too few values are an error; a sensitivity longer than n is accepted.
    if (sensitivity_view.length() < n) {
        raise_too_short(Name::ML_EM_cy, Name::sensitivity, sensitivity_view.length(), n,
                        texts::msg::needed_per_row);
        return fail();
    }
    const auto offs = offsets_view.as1<std::int64_t>();
    const auto idx = indices_view.as1<std::int32_t>();
    // Offsets are checked against the lengths of both indices and values, and channel indices
    // against m, before the kernel uses them to address memory.
    const CsrFault fault = with_accesses(
        [&](auto of, auto ix) { return check_csr(of, ix, n, indices_view.length(), values_view.length(), m); },
        offs, idx);
    if (fault.kind != CsrFault::none) {
        raise_csr_fault(fault, indices_view.length(), values_view.length(), m);
        return fail();
    }
    // With no bin there is nothing a pass could change, and up to 2^31 - 1
    // empty passes would hold the interpreter for a minute.
    if (n == 0) return x.release();

    const MlEmResponse response{offs, idx, values_view.as1<double>(), sensitivity_view.as1<double>(), n, m};
    // The sizes are computed first because the plan does not allocate: it is built in the three
    // buffers below, which must live until ml_em_run returns.
    const MlEmPlanSizes sizes = ml_em_plan_sizes(response);
    std::unique_ptr<RowSpan[]> rows(new (std::nothrow) RowSpan[sizes.rows]);
    std::unique_ptr<RowRun[]> runs(new (std::nothrow) RowRun[sizes.runs]);
    std::unique_ptr<double[]> divisors(new (std::nothrow) double[sizes.divisors]);
    if (!rows || !runs || !divisors) {
        PyErr_NoMemory();
        return fail();
    }
    const MlEmPlan plan = ml_em_prepare(response, MlEmPlanMemory{rows.get(), runs.get(), divisors.get(), sizes});
    // The passes update x in place, with e, r and c as scratch space.
    ml_em_run(plan, MlEmSpectrum{y_view.as1<double>(), x_view.view.as1<double>()},
              MlEmWork{e_view.view.as1<double>(), r_view.view.as1<double>(), c.get()},
              MlEmPasses{iterations, smoothing != 0, lambda});
    return x.release();
}

}  // namespace tessik
