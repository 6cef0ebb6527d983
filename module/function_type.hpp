// The function objects of the module: a callable type of our own whose
// instances look like Python functions to introspection (inspect.signature,
// pickle) and receive calls in the fast-call convention.
#pragma once

#include <Python.h>

#include "binding.hpp"

namespace tessik {

// Creates the shared function type once per process.
bool create_function_type();

// A new function object for `signature` with its code object and defaults
// (a tuple, or nullptr for None).  New reference.
PyObject* new_function(const Signature& signature, PyObject* code, PyObject* defaults);

// The code object that introspection reads: argument names, flags, file,
// first line and a line table that lists the signature's traceback lines
// (the binding's first line, the lines of its conversions and the body
// line), no instructions.  New reference.
PyObject* new_code(const Signature& signature, PyObject* varnames);

// The __defaults__ of `signature`: the defaults of its optional parameters
// as its table gives them, or nullptr (None) when it has none.  Nullptr
// with an exception set on failure, told apart by PyErr_Occurred.
PyObject* new_defaults(const Signature& signature);

}  // namespace tessik
