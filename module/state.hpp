// Process-wide state of the module: written only while the module is
// imported, read by every call afterwards.  Nothing here is ever released;
// the module has no teardown, and its objects live until the process ends.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>

#include "texts.hpp"

namespace tessik {

struct ModuleState {
    std::int64_t interpreter_id = -1;
    PyObject* module = nullptr;   // strong; dropped when an import fails
    PyObject* globals = nullptr;  // the module's namespace dict
    PyObject* builtins = nullptr;
    PyObject* ndarray_type = nullptr;
    PyTypeObject* function_type = nullptr;
    double sigma_to_fwhm = 0.0;

    bool constants_ready = false;
    PyObject* names[static_cast<int>(texts::Name::count)] = {};
    PyObject* float_0 = nullptr;  // np.interp's left and right
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
};

extern ModuleState state;

// The interned str of a name of the text table (borrowed).
inline PyObject* name(texts::Name id) { return state.names[static_cast<int>(id)]; }

// Creates the constant objects once per process; later calls reuse them.
bool create_constants();

// Looks a module-level name up at the time of use: the module namespace
// first, then builtins; NameError when neither has it.  New reference.
PyObject* lookup_global(texts::Name id);

// Adds a traceback entry for `function` (a qualified name of the text table)
// at `line`, with the module namespace as the frame's globals.  Called with
// an exception set; keeps that exception whatever happens here.
void add_traceback(texts::Name function, int line);

// Runs the body of a routine's native entry point and gives every failure
// in it the same traceback entry, `line` of `function`: an exception the
// body raised (it returned nullptr), and any C++ exception, which must not
// reach the interpreter (std::bad_alloc becomes MemoryError).  The body
// allocates with new (std::nothrow) or in fixed storage, so running out of
// memory does not depend on throwing; the handlers are the backstop.
template <class Body>
PyObject* run_body(texts::Name function, int line, Body&& body) noexcept {
    PyObject* result = nullptr;
    try {
        result = body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_SystemError, texts::msg::internal_error, texts::module_name);
    }
    if (!result) add_traceback(function, line);
    return result;
}

}  // namespace tessik
