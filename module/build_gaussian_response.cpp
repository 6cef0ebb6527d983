// build_gaussian_response(axis, sigma, nsigma=5.0)
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

#include "arrays.hpp"
#include "kernels/gaussian_response.hpp"
#include "routine_tables.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
using texts::text;
namespace line = texts::line;

// Order matters here: invoke picks views 0 and 1 and real 2 by position in this table, and
// default_nsigma reads entry 2, so moving a parameter means changing those indices too.
constexpr Param params[] = {
    {.name = Name::axis, .kind = Kind::buffer, .element = Element::float64, .line = line::gaussian_axis},
    {.name = Name::sigma, .kind = Kind::buffer, .element = Element::float64, .line = line::gaussian_sigma},
    {.name = Name::nsigma, .kind = Kind::real, .line = line::gaussian_nsigma, .optional = true, .real_default = 5.0},
};

PyObject* invoke(const Arguments& a) {
    return gaussian_response_entry(*a.views[0], *a.views[1], GaussianOptions{.nsigma = a.reals[2]});
}

// Works in two passes: the first finds the extent of each row, and the last row end gives the
// total, so that indices and values can be made at their exact size before the second pass fills
// them.
PyObject* body(const HeldView& axis_held, const HeldView& sigma_held, const GaussianOptions& options) {
    const RawView& axis_view = axis_held.view;
    const RawView& sigma_view = sigma_held.view;
    const double nsigma = options.nsigma;
    const Py_ssize_t n = axis_view.length();
    // Columns are stored as int32.
    constexpr Py_ssize_t max_points = std::numeric_limits<std::int32_t>::max();
    // The longest axis let through has 2147483647 points, so its last column, 2147483646, still
    // fits an int32.
    if (n > max_points)
        return raise(PyExc_OverflowError, texts::msg::axis_too_long, text(Name::build_gaussian_response),
                     text(Name::axis), n, max_points);
    // None is bound as a view of length 0, so this test must come before the length test to give
    // its own message. With an empty axis, None is accepted.
    if (n > 0 && sigma_view.none) return raise_none_argument(Name::build_gaussian_response, Name::sigma);
    // A longer sigma passes, because the kernels are given n and not the length of sigma.
    if (sigma_view.length() < n)
        return raise_too_short(Name::build_gaussian_response, Name::sigma, sigma_view.length(), n,
                               texts::msg::needed_for_axis);

    HeldView offsets_held, indices_held, values_held;
    Ref offsets = new_array(n + 1, Element::int64, offsets_held);
    if (!offsets) return nullptr;
    CallArrays arrays = options.caller ? *options.caller : CallArrays{};
    arrays.add_argument(Name::build_gaussian_response, Name::axis, axis_held);
    arrays.add_argument(Name::build_gaussian_response, Name::sigma, sigma_held);
    if (!arrays.add_made(Name::build_gaussian_response, Name::empty, offsets_held)) return nullptr;
    // The row extents stay in memory of our own: making indices and values
    // runs np, which may be Python code holding the offsets array, and the
    // second pass must not take its write positions from what it left there.
    const auto points = static_cast<std::size_t>(n) + 1;
    // The nothrow form gives null when memory runs out, which is reported below as a Python
    // exception rather than thrown through the interpreter.
    std::unique_ptr<std::int64_t[]> ends(new (std::nothrow) std::int64_t[points]);
    std::unique_ptr<std::int32_t[]> starts(new (std::nothrow) std::int32_t[points]);
    if (!ends || !starts) return raise_no_memory();
    const Contiguous<std::int64_t> row_ends{ends.get()};
    const auto axis = axis_view.as1<double>();
    const auto sigma = sigma_view.as1<double>();
    const auto offs = offsets_held.view.as1<std::int64_t>();
    with_layout(
        [&](auto ax, auto sg, auto of) {
            gaussian_extents(ax, sg, n, nsigma, row_ends, starts.get());
            // The bound includes n, because n rows are described by n + 1 offsets.
            for (Py_ssize_t i = 0; i <= n; ++i) of[i] = row_ends[i];
        },
        axis, sigma, offs);
    // For an empty axis this is row_ends[0], the single entry that exists.
    const std::int64_t nnz = row_ends[n];

    Ref indices = new_array(static_cast<Py_ssize_t>(nnz), Element::int32, indices_held);
    if (!indices) return nullptr;
    Ref values = new_array(static_cast<Py_ssize_t>(nnz), Element::float64, values_held);
    if (!values) return nullptr;
    // Both arrays are recorded before the second pass starts writing to them.
    if (!arrays.add_made(Name::build_gaussian_response, Name::empty, indices_held) ||
        !arrays.add_made(Name::build_gaussian_response, Name::empty, values_held))
        return nullptr;
    with_layout(
        [&](auto ax, auto sg, auto ix, auto vl) { gaussian_entries(ax, sg, n, row_ends, starts.get(), ix, vl); },
        axis, sigma, indices_held.view.as1<std::int32_t>(), values_held.view.as1<double>());

    // The tuple takes references of its own, so the three Refs can drop theirs on return; a
    // failure here passes on as null.
    return PyTuple_Pack(3, offsets.get(), indices.get(), values.get());
}

}  // namespace

const Signature gaussian_response_signature = {.name = Name::build_gaussian_response,
                                               .qualname = Name::q_build_gaussian_response,
                                               .first_line = line::gaussian,
                                               .body_line = line::gaussian_body,
                                               .params = params,
                                               .count = static_cast<int>(std::size(params)),
                                               .required = required_count(params),
                                               .invoke = invoke};

// Reads the table rather than repeating the number, so the default has one place to change.
double default_nsigma() { return params[2].real_default; }

// Calls through invoke arrive here as well, so both routes run body under the same run_body
// wrapper.
PyObject* gaussian_response_entry(const HeldView& axis, const HeldView& sigma, const GaussianOptions& options) {
    return run_body(Name::q_build_gaussian_response, line::gaussian_body,
                    [&] { return body(axis, sigma, options); });
}

}  // namespace tessik
