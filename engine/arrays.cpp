#include "arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "kernels/run_on_threads.hpp"

namespace tessik::engine {

namespace {

// NumPy's ndarray type and the dtypes, looked up once with the interpreter
// lock held and kept for the life of the process (never released: module
// teardown order would otherwise decide whether NumPy is still there).
struct NumPy {
    PyObject* module;
    PyObject* ndarray;
    PyObject* asarray;
    PyObject* dtypes[4];
};

const NumPy& numpy() {
    static const NumPy np = [] {
        nb::object module = nb::module_::import_("numpy");
        NumPy made{};
        made.ndarray = nb::object(module.attr("ndarray")).release().ptr();
        made.asarray = nb::object(module.attr("asarray")).release().ptr();
        const char* names[] = {"float64", "int64", "int32", "int8"};
        nb::object dtype = module.attr("dtype");
        for (int d = 0; d < 4; ++d) made.dtypes[d] = dtype(names[d]).release().ptr();
        made.module = module.release().ptr();
        return made;
    }();
    return np;
}

std::string name_of_type(nb::handle object) { return nb::type_name(object.type()).c_str(); }

std::string ranks(int min_ndim, int max_ndim) {
    if (min_ndim == max_ndim) return std::to_string(min_ndim) + (min_ndim == 1 ? " dimension" : " dimensions");
    return std::to_string(min_ndim) + " or " + std::to_string(max_ndim) + " dimensions";
}

}  // namespace

const char* dtype_name(Dtype d) noexcept {
    switch (d) {
        case Dtype::float64: return "float64";
        case Dtype::int64: return "int64";
        case Dtype::int32: return "int32";
        case Dtype::int8: return "int8";
    }
    return "";
}

namespace {
Py_ssize_t dtype_size(Dtype d) noexcept {
    switch (d) {
        case Dtype::float64: return 8;
        case Dtype::int64: return 8;
        case Dtype::int32: return 4;
        case Dtype::int8: return 1;
    }
    return 0;
}
}  // namespace

void value_error(const std::string& message) { throw nb::value_error(message.c_str()); }

ArrayArg check_array(nb::handle object, const char* function, const char* name, Dtype dtype, int min_ndim,
                     int max_ndim) {
    const NumPy& np = numpy();
    const std::string where = std::string(function) + "() argument '" + name + "'";
    // PyObject_TypeCheck reads the type alone; PyObject_IsInstance would
    // also ask the object's __class__, which Python code may provide.
    if (!PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(np.ndarray)))
        throw nb::type_error((where + " must be a NumPy array of " + dtype_name(dtype) + ", got " +
                              name_of_type(object)).c_str());
    ArrayArg a;
    // A subclass is read through a view of the base class: numpy.asarray
    // makes it in C without asking the subclass anything.
    if (Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(np.ndarray))
        a.base = nb::borrow(object);
    else
        a.base = nb::handle(np.asarray)(object);
    nb::object got = a.base.attr("dtype");
    const int same = PyObject_RichCompareBool(got.ptr(), np.dtypes[static_cast<int>(dtype)], Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same)
        throw nb::type_error((where + " must have dtype " + dtype_name(dtype) + " (native byte order), got " +
                              nb::str(got).c_str()).c_str());
    const int ndim = nb::cast<int>(a.base.attr("ndim"));
    if (ndim < min_ndim || ndim > max_ndim)
        value_error(where + " must have " + ranks(min_ndim, max_ndim) + ", got " + std::to_string(ndim));
    a.ndim = ndim;
    nb::tuple shape = nb::borrow<nb::tuple>(a.base.attr("shape"));
    for (int d = 0; d < ndim; ++d) a.shape[d] = nb::cast<std::ptrdiff_t>(shape[d]);
    return a;
}

std::pair<nb::object, HeldArray> new_array(Dtype dtype, std::initializer_list<std::ptrdiff_t> shape,
                                           bool fill_nan) {
    const NumPy& np = numpy();
    nb::list dims;
    for (std::ptrdiff_t d : shape) dims.append(nb::int_(d));
    nb::handle module(np.module);
    nb::handle type(np.dtypes[static_cast<int>(dtype)]);
    nb::object array = fill_nan ? module.attr("full")(nb::tuple(dims), NAN, type)
                                : module.attr("empty")(nb::tuple(dims), type);
    HeldArray held;
    if (!held.take(array.ptr(), true)) throw nb::python_error();
    // numpy can be patched to return anything, and the passes write the
    // whole array as contiguous elements of the dtype: checked before then.
    const Py_buffer& b = *held.buffer();
    bool fits = b.ndim == static_cast<int>(shape.size()) && b.itemsize == dtype_size(dtype) &&
                PyBuffer_IsContiguous(&b, 'C') && reinterpret_cast<std::uintptr_t>(b.buf) % b.itemsize == 0;
    int axis = 0;
    for (std::ptrdiff_t d : shape) fits = fits && b.shape[axis++] == d;
    if (!fits) {
        std::string wanted;
        for (std::ptrdiff_t d : shape) wanted += (wanted.empty() ? "" : ", ") + std::to_string(d);
        wanted = "(" + wanted + (shape.size() == 1 ? ",)" : ")");
        value_error(std::string("numpy.") + (fill_nan ? "full" : "empty") + "() returned an array other than the " +
                    "C-contiguous " + dtype_name(dtype) + " array of shape " + wanted + " that was asked for");
    }
    return {std::move(array), std::move(held)};
}

void check_threads(const char* function, int threads) {
    if (threads < 0)
        value_error(std::string(function) + "() argument 'threads' must be 0 (every core) or positive, got " +
                    std::to_string(threads));
}

void check_non_negative(const char* function, const char* name, double value) {
    if (!(value >= 0.0))
        value_error(std::string(function) + "() argument '" + name + "' must be 0 (off) or positive, got " +
                    nb::str(nb::float_(value)).c_str());
}

// More threads than any machine has cores would only wait for each other
// (and a mistyped count must not start a million of them).
int resolve_threads(int threads) noexcept { return threads == 0 ? usable_cores() : std::min(threads, 256); }

void check_background(const char* function, const LargeVector<double>& b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double v = b[i];
        if (!(v >= 0.0) || !std::isfinite(v))
            value_error(std::string(function) + "() argument 'background' must hold finite counts >= 0, got " +
                        std::to_string(v) + " at element " + std::to_string(i));
    }
}

}  // namespace tessik::engine
