// The binding of call arguments to typed values, one table per function.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "buffer.hpp"
#include "texts.hpp"

namespace tessik {

enum class Kind {
    ndarray,  // None or a numpy.ndarray; viewed read-only
    buffer,   // None or any exporter of a writable buffer of doubles
    integer,  // converted to a signed 32-bit integer
    real,     // converted to a double
    flag,     // exactly True, False or None
};

// One row of a parameter table, written with designated initialisers.
struct Param {
    texts::Name name;
    Kind kind;
    Element element = Element::float64;  // ndarray and buffer parameters
    int rank = 1;
    int line = 0;  // traceback line of a failed conversion; 0: the function's first line
    bool optional = false;
    std::int32_t integer_default = 0;
    double real_default = 0.0;  // a flag's default is always False
};
// The defaults of the optional parameters are also what introspection
// shows: __defaults__ is made from the same rows (module.cpp).

inline constexpr int max_params = 9;

// The number of leading parameters without a default.
template <std::size_t N>
constexpr int required_count(const Param (&params)[N]) {
    int required = 0;
    for (const Param& p : params) required += p.optional ? 0 : 1;
    return required;
}

// What the binding hands to a function's entry point, in declaration order:
// the objects (None or the caller's), converted numbers (the table's
// defaults where not given) and the held views of the parameters.
struct Arguments {
    PyObject* objects[max_params] = {};
    std::int32_t integers[max_params] = {};
    double reals[max_params] = {};
    const HeldView* views[max_params] = {};
};

struct Signature {
    texts::Name name;
    texts::Name qualname;
    int first_line;  // the traceback line of a failed binding
    int body_line;   // the traceback line of a failure in the routine's body
    const Param* params;
    int count;
    int required;
    // Runs the native entry point; a new reference, or nullptr with an
    // exception set (and the entry point's own traceback entry added).
    PyObject* (*invoke)(const Arguments&);
};

// Binds a fast call (positional arguments, then keyword values named by
// `kwnames`) to `signature` and invokes its entry point.  Every view
// acquired here is released before this returns.
PyObject* bind_and_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

// The conversions of integer and double parameters, for entry points that
// convert values of their own.
bool to_int32(PyObject* object, std::int32_t& out);
bool to_double(PyObject* object, double& out);

// True when `object` is None or a numpy.ndarray (subclasses included).
bool is_ndarray_or_none(PyObject* object);

}  // namespace tessik
