// The four Python-visible functions: their binding tables and the native
// entry points behind them (one source file each).
#pragma once

#include <Python.h>

#include <cstdint>

#include "arrays.hpp"
#include "binding.hpp"

namespace tessik {

// A function's binding table plus the source lines its code object lists.
struct FunctionTable {
    const Signature& signature;
    const int* code_lines;
    int code_line_count;
};

extern const FunctionTable ml_em_table;
extern const FunctionTable process_response_table;
extern const FunctionTable gaussian_response_table;
extern const FunctionTable richardson_lucy_table;

// Optional values of ML_EM_cy and richardson_lucy_cy: `present` of them
// given, in declaration order; the rest take 30, False, 0.001, False.
struct IterationOptions {
    int present = 0;
    std::int32_t iterations = 30;
    PyObject* reg_tikhonov = Py_False;
    double reg_tikhonov_lambda = 0.001;
    PyObject* use_sensitivity = Py_False;
    // A native caller's arguments and arrays, which the arrays made here
    // must keep out of as well as the entry point's own.
    const KeepApart* keep_apart = nullptr;
};

struct GaussianOptions {
    int present = 0;
    double nsigma = 5.0;
    const KeepApart* keep_apart = nullptr;  // as for IterationOptions
};

// Native entry points.  Each returns a new reference, or nullptr with an
// exception set and its own traceback entry added.
PyObject* ml_em_entry(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values,
                      PyObject* sensitivity, const IterationOptions& options);
PyObject* gaussian_response_entry(const RawView& axis, const RawView& sigma,
                                  const GaussianOptions& options);
PyObject* richardson_lucy_entry(PyObject* x, PyObject* y, double k, PyObject* sensitivity,
                                const IterationOptions& options);
PyObject* process_response_entry(PyObject* matrix, PyObject* ref_indicies, PyObject* ref_energy_axis,
                                 PyObject* requested_indices, PyObject* measured_energy_axis);

}  // namespace tessik
