// ML_EM_cy(y, offsets, indices, values, sensitivity, iterations=30,
//          reg_tikhonov=False, reg_tikhonov_lambda=0.001, use_sensitivity=False)
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "arrays.hpp"
#include "kernels/csr_check.hpp"
#include "kernels/ml_em_run.hpp"
#include "routine_tables.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
using texts::text;
namespace line = texts::line;

constexpr Param params[] = {
    {.name = Name::y, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::offsets, .kind = Kind::ndarray, .element = Element::int64},
    {.name = Name::indices, .kind = Kind::ndarray, .element = Element::int32},
    {.name = Name::values, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::sensitivity, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::iterations, .kind = Kind::integer, .line = line::ml_em_iterations, .optional = true,
     .integer_default = 30},
    {.name = Name::reg_tikhonov, .kind = Kind::flag, .optional = true},
    {.name = Name::reg_tikhonov_lambda, .kind = Kind::real, .line = line::ml_em_lambda, .optional = true,
     .real_default = 0.001},
    {.name = Name::use_sensitivity, .kind = Kind::flag, .optional = true},
};

PyObject* invoke(const Arguments& a) {
    const IterationOptions options{.iterations = a.integers[5], .reg_tikhonov = a.objects[6],
                                   .reg_tikhonov_lambda = a.reals[7], .use_sensitivity = a.objects[8]};
    return ml_em_entry(a.objects[0], a.objects[1], a.objects[2], a.objects[3], a.objects[4], options);
}

// Lets the interpreter handle signals during a long run, so that Ctrl-C
// ends even a call of 2^31 - 1 passes.  Asked after every pass, due() says
// whether `interval` has passed since the last poll; poll() runs the
// handlers.  A handler is Python code, so the arrays are then checked to be
// in place.  poll() returns false, with the exception set, when the call
// must end.
class SignalCheck {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto interval = std::chrono::milliseconds(40);

    explicit SignalCheck(const CallArrays& arrays) : arrays_(arrays), last_(clock::now()) {}
    bool due() const { return clock::now() - last_ >= interval; }
    bool poll() {
        last_ = clock::now();
        return PyErr_CheckSignals() == 0 && arrays_.in_place();
    }

private:
    const CallArrays& arrays_;
    clock::time_point last_;
};

// The structure of the response that the passes index with, in memory of
// our own.  A signal handler may write into the caller's offsets and
// indices in place (a legal assignment, no resize, so in_place sees
// nothing), and the passes read positions and channels without bounds
// checks: after the first poll they read this copy instead, taken before
// any handler could run and so still the structure check_csr accepted.
// Values and sensitivity stay the caller's: a change there alters numbers,
// never an address.
//
// Which passes run decides what they read (ml_em_fuses).  The fused passes
// take the rows from the plan, already ours, and read indices only where a
// row is described as indexed (then also for the band rows that share its
// group of the back-projection): indices are copied only when some row is
// indexed, and none for a response of bands and runs such as a Gaussian
// one.  The step-by-step passes, taken whenever the estimate or a work
// array is strided even though the plan describes its rows, read offsets
// and every covered position.  The offsets, n + 1 of them, are copied
// either way.
struct StructureCopy {
    std::unique_ptr<std::int64_t[]> offsets;
    std::unique_ptr<std::int32_t[]> indices;
    std::ptrdiff_t positions = 0;

    // False when the memory is not there; nothing is raised.
    bool take(const MlEmPlan& plan, bool fused) {
        const MlEmResponse& response = plan.response;
        const std::ptrdiff_t n = response.n;
        offsets.reset(new (std::nothrow) std::int64_t[static_cast<std::size_t>(n) + 1]);
        if (!offsets) return false;
        with_access(response.offsets, [&](auto of) {
            for (std::ptrdiff_t j = 0; j <= n; ++j) offsets[j] = of[j];
        });
        std::int64_t end = 0;
        if (fused) {
            bool indexed = false;
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                const RowSpan& row = plan.rows[j];
                indexed = indexed || (row.runs == 0 && row.length > 0);
                if (row.length > 0) end = std::max(end, row.start + row.length);
            }
            if (!indexed) end = 0;
        } else {
            for (std::ptrdiff_t j = 0; j < n; ++j)
                if (offsets[j + 1] > offsets[j]) end = std::max(end, offsets[j + 1]);
        }
        positions = static_cast<std::ptrdiff_t>(end);
        if (positions == 0) return true;
        indices.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(positions)]);
        if (!indices) return false;
        with_access(response.indices, [&](auto ix) {
            for (std::ptrdiff_t k = 0; k < positions; ++k) indices[k] = ix[k];
        });
        return true;
    }
    // The plan with its structure read from here: the same rows, the same
    // sums, the same bits.
    MlEmPlan over(const MlEmPlan& plan) const {
        MlEmPlan copied = plan;
        if (offsets) copied.response.offsets = adjacent(offsets.get(), plan.response.n + 1);
        if (indices) copied.response.indices = adjacent(indices.get(), positions);
        return copied;
    }
};

Raised raise_csr_fault(const CsrFault& fault, Py_ssize_t n_indices, Py_ssize_t n_values, Py_ssize_t m) {
    if (fault.kind == CsrFault::channel)
        return raise(PyExc_ValueError, texts::msg::csr_channel, fault.row, static_cast<long long>(fault.position),
                     static_cast<int>(fault.value), m);
    const bool in_indices = fault.kind == CsrFault::position_indices;
    return raise(PyExc_ValueError, texts::msg::csr_position, fault.row, static_cast<long long>(fault.first),
                 static_cast<long long>(fault.last), text(in_indices ? Name::indices : Name::values),
                 in_indices ? n_indices : n_values);
}

PyObject* body(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values, PyObject* sensitivity,
               const IterationOptions& options) {
    const std::int32_t iterations = options.iterations;
    const double lambda = options.reg_tikhonov_lambda;
    // use_sensitivity is accepted for the callers' sake; the sensitivity
    // divides every pass regardless.

    struct Input {
        PyObject* object;
        Name name;
        Element element;
        HeldView held;
        RawView read;  // what the call reads: the view, or one over `copy`
        OwnedCopy copy;
    } inputs[] = {
        {y, Name::y, Element::float64, {}, {}, {}},
        {offsets, Name::offsets, Element::int64, {}, {}, {}},
        {indices, Name::indices, Element::int32, {}, {}, {}},
        {values, Name::values, Element::float64, {}, {}, {}},
        {sensitivity, Name::sensitivity, Element::float64, {}, {}, {}},
    };
    // The passes read the arguments where they are, and in_place finds each
    // again after Python code has run, where its owner can be asked.  An
    // ndarray over memory its base object does not export (through
    // __array_interface__, a capsule, a Python __buffer__) can be freed by
    // that code (np.empty_like(y) runs a subclass's __array_finalize__, a
    // signal handler runs between passes, a later argument's __buffer__ runs
    // now) while every object still describes it: such an argument is read
    // from a copy, taken as soon as it is acquired (by a native caller, when
    // it took its own, as the Python code it ran came after).
    for (int i = 0; i < 5; ++i) {
        Input& in = inputs[i];
        if (!in.held.acquire(in.object, in.element, 1, Acceptance::ndarray, false)) return nullptr;
        in.read = in.held.view;
        const RawView* given = options.copied ? options.copied[i] : nullptr;
        if (given)
            in.read = *given;
        else if (!in.held.owner.askable() && !in.copy.take(in.read))
            return raise_no_memory();
    }
    // None binds an empty view, but none of the five can do without data:
    // y is the template of e and r, offsets gives n, the rest are read.
    for (const Input& in : inputs)
        if (in.held.view.none) return raise_none_argument(Name::ML_EM_cy, in.name);
    const RawView& y_view = inputs[0].read;
    const RawView& offsets_view = inputs[1].read;
    const RawView& indices_view = inputs[2].read;
    const RawView& values_view = inputs[3].read;
    const RawView& sensitivity_view = inputs[4].read;
    // An empty offsets gives n = -1, which np.ones refuses with its own error.
    const Py_ssize_t n = offsets_view.length() - 1;
    const Py_ssize_t m = y_view.length();

    HeldView x_view, e_view, r_view;
    Ref size(PyLong_FromSsize_t(n));
    if (!size) return nullptr;
    Ref x = numpy_float64(Name::ones, size.get(), n, x_view);
    if (!x) return nullptr;
    Ref e = numpy_float64(Name::empty_like, y, m, e_view);
    if (!e) return nullptr;
    Ref r = numpy_float64(Name::empty_like, y, m, r_view);
    if (!r) return nullptr;
    CallArrays arrays = options.caller ? *options.caller : CallArrays{};
    for (const Input& in : inputs) arrays.add_argument(Name::ML_EM_cy, in.name, in.held);
    if (!arrays.add_made(Name::ML_EM_cy, Name::ones, x_view) ||
        !arrays.add_made(Name::ML_EM_cy, Name::empty_like, e_view) ||
        !arrays.add_made(Name::ML_EM_cy, Name::empty_like, r_view))
        return nullptr;
    // add_made has checked that np left every view in place; from here on
    // only a signal handler between passes runs Python code.
    std::unique_ptr<double[]> c(new (std::nothrow) double[static_cast<std::size_t>(n)]);
    if (!c) return raise_no_memory();
    if (iterations <= 0) return x.release();

    const int smoothing = PyObject_IsTrue(options.reg_tikhonov);
    if (smoothing < 0) return nullptr;
    if (sensitivity_view.length() < n)
        return raise_too_short(Name::ML_EM_cy, Name::sensitivity, sensitivity_view.length(), n,
                               texts::msg::needed_per_row);
    const auto offs = offsets_view.as1<std::int64_t>();
    const auto idx = indices_view.as1<std::int32_t>();
    const CsrFault fault = with_accesses(
        [&](auto of, auto ix) { return check_csr(of, ix, n, indices_view.length(), values_view.length(), m); },
        offs, idx);
    if (fault.kind != CsrFault::none) return raise_csr_fault(fault, indices_view.length(), values_view.length(), m);
    // With no bin there is nothing a pass could change, and up to 2^31 - 1
    // empty passes would hold the interpreter for a minute.
    if (n == 0) return x.release();

    const MlEmResponse response{offs, idx, values_view.as1<double>(), sensitivity_view.as1<double>(), n, m};
    const MlEmPlanSizes sizes = ml_em_plan_sizes(response);
    std::unique_ptr<RowSpan[]> rows(new (std::nothrow) RowSpan[sizes.rows]);
    std::unique_ptr<RowRun[]> runs(new (std::nothrow) RowRun[sizes.runs]);
    std::unique_ptr<double[]> divisors(new (std::nothrow) double[sizes.divisors]);
    if (!rows || !runs || !divisors) return raise_no_memory();
    const MlEmPlan plan = ml_em_prepare(response, MlEmPlanMemory{rows.get(), runs.get(), divisors.get(), sizes});
    // The first stretch of passes reads the caller's arrays directly, so
    // that a call shorter than one poll interval copies nothing.  When the
    // first poll is due the run stops there; the rest runs from the
    // estimate it reached (the same bits as one run) over a copy of the
    // structure, polling the interpreter at most every SignalCheck::interval.
    // Without memory for the copy the rest reads the caller's arrays through
    // their strides and checks them again after every poll, as the passes
    // there take every position and channel from them.
    SignalCheck check(arrays);
    const MlEmSpectrum spectrum{y_view.as1<double>(), x_view.view.as1<double>()};
    const MlEmWork work{e_view.view.as1<double>(), r_view.view.as1<double>(), c.get()};
    const std::int32_t done = ml_em_run(plan, spectrum, work, MlEmPasses{iterations, smoothing != 0, lambda},
                                        [&](std::int32_t pass) { return pass == iterations || !check.due(); });
    if (done == iterations) return x.release();

    StructureCopy copy;
    MlEmPlan rest = plan;
    const bool copied = copy.take(plan, ml_em_fuses(plan, spectrum, work));
    if (copied)
        rest = copy.over(plan);
    else
        rest.rows = nullptr;
    const auto still_valid = [&] {
        if (copied) return true;
        const CsrFault now = with_accesses(
            [&](auto of, auto ix) { return check_csr(of, ix, n, indices_view.length(), values_view.length(), m); },
            offs, idx);
        if (now.kind == CsrFault::none) return true;
        raise_csr_fault(now, indices_view.length(), values_view.length(), m);
        return false;
    };
    if (!check.poll() || !still_valid()) return nullptr;
    const std::int32_t left = iterations - done;
    ml_em_run(rest, spectrum, work, MlEmPasses{left, smoothing != 0, lambda}, [&](std::int32_t pass) {
        return pass == left || !check.due() || (check.poll() && still_valid());
    });
    if (PyErr_Occurred()) return nullptr;
    return x.release();
}

}  // namespace

const Signature ml_em_signature = {.name = Name::ML_EM_cy,
                                   .qualname = Name::q_ML_EM_cy,
                                   .first_line = line::ml_em,
                                   .body_line = line::ml_em_body,
                                   .params = params,
                                   .count = static_cast<int>(std::size(params)),
                                   .required = required_count(params),
                                   .invoke = invoke};

PyObject* ml_em_entry(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values,
                      PyObject* sensitivity, const IterationOptions& options) {
    return run_body(Name::q_ML_EM_cy, line::ml_em_body,
                    [&] { return body(y, offsets, indices, values, sensitivity, options); });
}

}  // namespace tessik
