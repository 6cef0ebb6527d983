// process_response_cy(matrix, ref_indicies, ref_energy_axis, requested_indices,
//                     measured_energy_axis)
#include <cstdint>
#include <iterator>
#include <limits>

#include "arrays.hpp"
#include "kernels/resample.hpp"
#include "routine_tables.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
using texts::text;
namespace line = texts::line;

// Only the matrix states a rank; the others rely on Param's default, and body acquires them with
// rank 1. invoke uses the positions in this table as indices.
constexpr Param params[] = {
    {.name = Name::matrix, .kind = Kind::ndarray, .element = Element::float64, .rank = 2},
    {.name = Name::ref_indicies, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::ref_energy_axis, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::requested_indices, .kind = Kind::ndarray, .element = Element::float64},
    {.name = Name::measured_energy_axis, .kind = Kind::ndarray, .element = Element::float64},
};

PyObject* invoke(const Arguments& a) {
    return process_response_entry(a.objects[0], a.objects[1], a.objects[2], a.objects[3], a.objects[4]);
}

// Refuses, before any work, the calls whose bracketing would read outside
// `ref_indicies` or the resampled rows.
bool check_sizes(const RawView& matrix, const RawView& ref, const RawView& requests) {
    const Py_ssize_t n_ref = matrix.shape[0];
    const Py_ssize_t n_ch = matrix.shape[1];
    const Py_ssize_t n_req = requests.length();
    // Output columns are stored as int32.
    constexpr Py_ssize_t max_columns = std::numeric_limits<std::int32_t>::max();
    if (n_ch > max_columns)
        return raise(PyExc_OverflowError, texts::msg::too_many_columns, text(Name::process_response_cy),
                     text(Name::matrix), n_ch, max_columns);
    // Extra values in ref_indicies are accepted; only the first n_ref are used.
    if (ref.length() < n_ref)
        return raise_too_short(Name::process_response_cy, Name::ref_indicies, ref.length(), n_ref,
                               texts::msg::needed_for_rows);
    // Without requests an empty matrix is fine, and the result then has no rows.
    if (n_req > 0 && n_ref == 0)
        return raise(PyExc_ValueError, texts::msg::no_reference_rows, text(Name::process_response_cy),
                     text(Name::requested_indices), n_req, text(Name::matrix));
    // A negative result means that every request can be bracketed; otherwise j is the position of
    // the first that cannot.
    const std::ptrdiff_t j = first_unbracketed_request(ref.as1<double>(), n_ref, requests.as1<double>(), n_req);
    if (j >= 0) {
        // Python's error formatting has no conversion for a C double, so the value is passed as a
        // float object.
        Ref value(PyFloat_FromDouble(requests.as1<double>()[j]));
        if (!value) return false;
        return raise(PyExc_ValueError, texts::msg::one_reference_row, text(Name::process_response_cy),
                     text(Name::requested_indices), static_cast<Py_ssize_t>(j), value.get(),
                     text(Name::ref_indicies), text(Name::matrix), n_ref);
    }
    return true;
}

// R[i] = np.interp(measured_energy_axis, ref_energy_axis, matrix[i],
//                  left=0.0, right=0.0) for every reference row i.  NumPy does
// the interpolation, so energies equal to a reference energy and energies
// outside the reference axis come out exactly as NumPy gives them.
bool resample_reference_rows(PyObject* matrix, PyObject* ref_energy_axis, PyObject* measured_energy_axis,
                             PyObject* resampled, Py_ssize_t n_ref) {
    // The names belong to the last two entries of `args`; the count of 3 in the call covers only
    // the positional ones.
    Ref kwnames(PyTuple_Pack(2, name(Name::left), name(Name::right)));
    if (!kwnames) return false;
    for (Py_ssize_t i = 0; i < n_ref; ++i) {
        Ref index(PyLong_FromSsize_t(i));
        if (!index) return false;
        Ref row(PyObject_GetItem(matrix, index.get()));
        if (!row) return false;
        Ref np(lookup_global(Name::np));
        if (!np) return false;
        // Looked up again for every row, so a replacement made while one row is computed applies
        // to the next.
        Ref interp(PyObject_GetAttr(np.get(), name(Name::interp)));
        if (!interp) return false;
        // With the reference axis [0, 10], the row [1, 3] and the measured energies [5, 12], the
        // result is [2, 0]: 5 lies halfway, and 12 is outside and takes `right`.
        PyObject* args[] = {measured_energy_axis, ref_energy_axis, row.get(), state.float_0, state.float_0};
        Ref r(PyObject_Vectorcall(interp.get(), args, 3, kwnames.get()));
        if (!r) return false;
        // The result has one value per measured energy while the target row has n_ch columns, so
        // NumPy raises here if the lengths differ and cannot be broadcast.
        if (PyObject_SetItem(resampled, index.get(), r.get()) < 0) return false;
    }
    return true;
}

// The two passes over the resampled rows, each out of line: inlined into the
// body, whose frame holds every view of the call, their inner loops kept
// the loop bounds on the stack instead of in registers (a fifth slower).
[[gnu::noinline]] bool count_entries(const Strided<double, 1>& ref, Py_ssize_t n_ref,
                                     const Strided<double, 1>& requests, Py_ssize_t n_req,
                                     const Strided<double, 2>& rows, Py_ssize_t n_ch,
                                     const Strided<std::int64_t, 1>& offsets) {
    return with_layout(
        [=](auto rf, auto rq, auto rw, auto of) { return resample_counts(rf, n_ref, rq, n_req, rw, n_ch, of); },
        ref, requests, rows, offsets);
}

// Second pass: writes indices and values at the places the offsets give. It repeats the
// computation on the same inputs and takes nnz as the capacity, so false means that the entries no
// longer agree with the first pass.
[[gnu::noinline]] bool fill_entries(const Strided<double, 1>& ref, Py_ssize_t n_ref,
                                    const Strided<double, 1>& requests, Py_ssize_t n_req,
                                    const Strided<double, 2>& rows, Py_ssize_t n_ch, std::int64_t nnz,
                                    const Strided<std::int64_t, 1>& offsets, const Strided<std::int32_t, 1>& indices,
                                    const Strided<double, 1>& values) {
    return with_layout(
        [=](auto rf, auto rq, auto rw, auto of, auto ix, auto vl) {
            return resample_entries(rf, n_ref, rq, n_req, rw, n_ch, nnz, of, ix, vl);
        },
        ref, requests, rows, offsets, indices, values);
}

// Shared by both passes, since either can find that the inputs differ from what was checked or
// counted before.
Raised raise_inputs_changed() {
    return raise(PyExc_RuntimeError, texts::msg::inputs_changed, text(Name::process_response_cy),
                 text(Name::ref_indicies), text(Name::requested_indices));
}

PyObject* body(PyObject* matrix, PyObject* ref_indicies, PyObject* ref_energy_axis, PyObject* requested_indices,
               PyObject* measured_energy_axis) {
    // The two energy axes are missing here on purpose: they are handed to NumPy as they are, and
    // body never reads their data.
    const struct {
        PyObject* object;
        Name name;
    } needed[] = {{matrix, Name::matrix}, {ref_indicies, Name::ref_indicies},
                  {requested_indices, Name::requested_indices}};
    for (const auto& argument : needed)
        if (argument.object == Py_None) return raise_none_argument(Name::process_response_cy, argument.name);

    // The passes read ref_indicies and requested_indices after np.interp and
    // item assignment have run Python code, which could free memory that no
    // check can find again: such an argument is read from a copy taken as
    // soon as it is acquired.  The matrix and the two axes are read only
    // through NumPy.
    HeldView matrix_held, ref_held, ref_axis_held, requests_held, measured_held;
    OwnedCopy ref_copy, requests_copy;
    // True if the view can be used in place or its copy succeeded; otherwise a MemoryError is set.
    // It runs between two acquisitions because the next one may run an exporter's code.
    const auto take = [](HeldView& held, OwnedCopy& copy) {
        if (held.owner.askable() || copy.take(held.view)) return true;
        raise_no_memory();
        return false;
    };
    if (!matrix_held.acquire(matrix, Element::float64, 2, Acceptance::ndarray, false) ||
        !ref_held.acquire(ref_indicies, Element::float64, 1, Acceptance::ndarray, false) ||
        !take(ref_held, ref_copy) ||
        !ref_axis_held.acquire(ref_energy_axis, Element::float64, 1, Acceptance::ndarray, false) ||
        !requests_held.acquire(requested_indices, Element::float64, 1, Acceptance::ndarray, false) ||
        !take(requests_held, requests_copy) ||
        !measured_held.acquire(measured_energy_axis, Element::float64, 1, Acceptance::ndarray, false))
        return nullptr;
    // Collects the views of the call, so that in_place can test them together and add_made can
    // compare each new array with all the earlier ones.
    CallArrays arrays;
    arrays.add_argument(Name::process_response_cy, Name::matrix, matrix_held);
    arrays.add_argument(Name::process_response_cy, Name::ref_indicies, ref_held);
    arrays.add_argument(Name::process_response_cy, Name::ref_energy_axis, ref_axis_held);
    arrays.add_argument(Name::process_response_cy, Name::requested_indices, requests_held);
    arrays.add_argument(Name::process_response_cy, Name::measured_energy_axis, measured_held);
    // An exporter asked for a later view may have run Python code.
    if (!arrays.in_place()) return nullptr;
    // Comes after the in_place test because it reads the values of ref_indicies and
    // requested_indices.
    if (!check_sizes(matrix_held.view, ref_held.view, requests_held.view)) return nullptr;
    // The sizes are fixed here, and all later steps use these numbers instead of asking the arrays
    // again.
    const Py_ssize_t n_ref = matrix_held.view.shape[0];
    const Py_ssize_t n_ch = matrix_held.view.shape[1];
    const Py_ssize_t n_req = requests_held.view.length();

    HeldView resampled_held;
    // One row per reference row and one column per output channel, the same shape as the matrix.
    Ref resampled = new_matrix(n_ref, n_ch, resampled_held);
    if (!resampled) return nullptr;
    // NumPy fills R through item assignment and the passes below write the
    // result arrays: none of them may be the caller's memory.
    if (!arrays.add_made(Name::process_response_cy, Name::empty, resampled_held)) return nullptr;
    // The last step that runs np.interp. Both passes work on `resampled` and no longer touch the
    // matrix.
    if (!resample_reference_rows(matrix, ref_energy_axis, measured_energy_axis, resampled.get(), n_ref))
        return nullptr;

    const auto ref = ref_held.view.as1<double>();
    const auto requests = requests_held.view.as1<double>();
    const auto rows = resampled_held.view.as2<double>();

    HeldView offsets_held, indices_held, values_held;
    // One more element than there are requests: request j owns the entries from offs[j] up to
    // offs[j + 1], and the last element is the total.
    Ref offsets = new_array(n_req + 1, Element::int64, offsets_held);
    if (!offsets) return nullptr;
    if (!arrays.add_made(Name::process_response_cy, Name::empty, offsets_held)) return nullptr;
    const auto offs = offsets_held.view.as1<std::int64_t>();
    // Fills offs, so it must run before nnz is read from it.
    if (!count_entries(ref, n_ref, requests, n_req, rows, n_ch, offs)) return raise_inputs_changed();
    const std::int64_t nnz = offs[n_req];

    // Exactly nnz long, so nothing has to be trimmed. Making these arrays calls into NumPy between
    // the passes, which is one reason why the second pass verifies its input again.
    Ref indices = new_array(static_cast<Py_ssize_t>(nnz), Element::int32, indices_held);
    if (!indices) return nullptr;
    Ref values = new_array(static_cast<Py_ssize_t>(nnz), Element::float64, values_held);
    if (!values) return nullptr;
    // Both arrays must be compared with the caller's memory before fill_entries writes to them.
    if (!arrays.add_made(Name::process_response_cy, Name::empty, indices_held) ||
        !arrays.add_made(Name::process_response_cy, Name::empty, values_held))
        return nullptr;
    if (!fill_entries(ref, n_ref, requests, n_req, rows, n_ch, nnz, offs, indices_held.view.as1<std::int32_t>(),
                      values_held.view.as1<double>()))
        return raise_inputs_changed();

    // The tuple takes its own references, and the local ones are dropped on return. The order is
    // that of the offsets, indices and values parameters of ML_EM_cy.
    return PyTuple_Pack(3, offsets.get(), indices.get(), values.get());
}

}  // namespace

// The count and the number of required parameters are computed from the table, so a change to
// params carries over. No parameter is optional at present, so both are 5.
const Signature process_response_signature = {.name = Name::process_response_cy,
                                              .qualname = Name::q_process_response_cy,
                                              .first_line = line::process_response,
                                              .body_line = line::process_response_body,
                                              .params = params,
                                              .count = static_cast<int>(std::size(params)),
                                              .required = required_count(params),
                                              .invoke = invoke};

// run_body keeps C++ exceptions from leaving the routine and adds the traceback entry, so body
// simply returns nullptr once an exception is set.
PyObject* process_response_entry(PyObject* matrix, PyObject* ref_indicies, PyObject* ref_energy_axis,
                                 PyObject* requested_indices, PyObject* measured_energy_axis) {
    return run_body(Name::q_process_response_cy, line::process_response_body, [&] {
        return body(matrix, ref_indicies, ref_energy_axis, requested_indices, measured_energy_axis);
    });
}

}  // namespace tessik
