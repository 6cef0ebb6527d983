// build_gaussian_response(axis, sigma, nsigma=5.0)
#include <cstdint>
#include <limits>
#include <memory>

#include "arrays.hpp"
#include "routine_tables.hpp"
#include "kernels/gaussian_response.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::Name;
namespace line = texts::line;

const Param params[] = {
    {Name::axis, Kind::buffer, Element::float64, 1, line::gaussian_axis},
    {Name::sigma, Kind::buffer, Element::float64, 1, line::gaussian_sigma},
    {Name::nsigma, Kind::real, Element::float64, 1, line::gaussian_nsigma, true, 0, 5.0},
};

PyObject* invoke(const Arguments& a) {
    return gaussian_response_entry(a.views[0], a.views[1], GaussianOptions{1, a.reals[2]});
}

const Signature signature = {Name::build_gaussian_response, Name::q_build_gaussian_response,
                             line::gaussian, params, 3, 2, invoke};
const int code_lines[] = {line::gaussian, line::gaussian_axis, line::gaussian_sigma,
                          line::gaussian_nsigma, line::gaussian_body};

PyObject* fail() {
    add_traceback(Name::q_build_gaussian_response, line::gaussian_body);
    return nullptr;
}

}  // namespace

const FunctionTable gaussian_response_table = {signature, code_lines, 5};

PyObject* gaussian_response_entry(const RawView& axis_view, const RawView& sigma_view,
                                  const GaussianOptions& options) {
    const double nsigma = options.present >= 1 ? options.nsigma : 5.0;
    const Py_ssize_t n = axis_view.length();
    // Columns are stored as int32.
    constexpr Py_ssize_t max_points = std::numeric_limits<std::int32_t>::max();
    if (n > max_points) {
        PyErr_Format(PyExc_OverflowError, texts::msg::axis_too_long, texts::name_text[int(Name::build_gaussian_response)],
                     texts::name_text[int(Name::axis)], n, max_points);
        return fail();
    }
    if (n > 0 && sigma_view.none) {
        raise_none_argument(Name::build_gaussian_response, Name::sigma);
        return fail();
    }
    if (sigma_view.length() < n) {
        raise_too_short(Name::build_gaussian_response, Name::sigma, sigma_view.length(), n,
                        texts::msg::needed_for_axis);
        return fail();
    }

    HeldView offsets_view, indices_view, values_view;
    Ref offsets = new_array(n + 1, Element::int64, offsets_view);
    if (!offsets) return fail();
    KeepApart apart = options.keep_apart ? *options.keep_apart : KeepApart{};
    apart.add_argument(Name::build_gaussian_response, Name::axis, axis_view);
    apart.add_argument(Name::build_gaussian_response, Name::sigma, sigma_view);
    if (!apart.add_made(Name::build_gaussian_response, Name::empty, offsets_view.view)) return fail();
    const auto axis = axis_view.as1<double>();
    const auto sigma = sigma_view.as1<double>();
    const auto offs = offsets_view.view.as1<std::int64_t>();
    // The row extents stay in memory of our own: making indices and values
    // runs np, which may be Python code holding the offsets array, and the
    // second pass must not take its write positions from what it left there.
    std::unique_ptr<std::int64_t[]> ends(new std::int64_t[static_cast<std::size_t>(n) + 1]);
    std::unique_ptr<std::int32_t[]> starts(new std::int32_t[static_cast<std::size_t>(n) + 1]);
    const Contiguous<std::int64_t> row_ends{ends.get()};
    with_access(axis, [&](auto ax) {
        return with_access(sigma, [&](auto sg) {
            gaussian_extents(ax, sg, n, nsigma, row_ends, starts.get());
            return 0;
        });
    });
    with_access(offs, [&](auto of) {
        for (Py_ssize_t i = 0; i <= n; ++i) of[i] = row_ends[i];
        return 0;
    });
    const std::int64_t nnz = row_ends[n];

    Ref indices = new_array(static_cast<Py_ssize_t>(nnz), Element::int32, indices_view);
    if (!indices) return fail();
    Ref values = new_array(static_cast<Py_ssize_t>(nnz), Element::float64, values_view);
    if (!values) return fail();
    if (!apart.add_made(Name::build_gaussian_response, Name::empty, indices_view.view) ||
        !apart.add_made(Name::build_gaussian_response, Name::empty, values_view.view))
        return fail();
    const auto idx = indices_view.view.as1<std::int32_t>();
    const auto val = values_view.view.as1<double>();
    with_access(axis, [&](auto ax) {
        return with_access(sigma, [&](auto sg) {
            return with_access(idx, [&](auto ix) {
                return with_access(val, [&](auto vl) {
                    gaussian_entries(ax, sg, n, row_ends, starts.get(), ix, vl);
                    return 0;
                });
            });
        });
    });

    PyObject* result = PyTuple_Pack(3, offsets.get(), indices.get(), values.get());
    if (!result) return fail();
    return result;
}

}  // namespace tessik
