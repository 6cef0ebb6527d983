// The four Python-visible functions: their binding tables and the native
// entry points behind them (one source file each, named after the function).
#pragma once

#include <Python.h>

#include <cstdint>

#include "arrays.hpp"
#include "binding.hpp"

namespace tessik {

extern const Signature ml_em_signature;
extern const Signature process_response_signature;
extern const Signature gaussian_response_signature;
extern const Signature richardson_lucy_signature;

// The functions in the order the module namespace holds them.
inline constexpr const Signature* routines[] = {&ml_em_signature, &process_response_signature,
                                                &gaussian_response_signature, &richardson_lucy_signature};

// The optional values of ML_EM_cy and richardson_lucy_cy.
struct IterationOptions {
    std::int32_t iterations;
    PyObject* reg_tikhonov;
    double reg_tikhonov_lambda;
    PyObject* use_sensitivity;
    // A native caller's arguments and arrays, which the arrays made here
    // must keep out of as well as the entry point's own, and which are
    // checked to be in place with them.
    const CallArrays* caller = nullptr;
    // A native caller's copies of the arguments it took over memory that no
    // check can find again, in the order y, offsets, indices, values,
    // sensitivity (null where there is none): read instead of the arrays.
    const RawView* const* copied = nullptr;
};

struct GaussianOptions {
    double nsigma;
    const CallArrays* caller = nullptr;  // as for IterationOptions
};

// build_gaussian_response's default nsigma, from its parameter table.
double default_nsigma();

// Native entry points.  Each returns a new reference, or nullptr with an
// exception set and its own traceback entry added.
PyObject* ml_em_entry(PyObject* y, PyObject* offsets, PyObject* indices, PyObject* values,
                      PyObject* sensitivity, const IterationOptions& options);
PyObject* gaussian_response_entry(const HeldView& axis, const HeldView& sigma, const GaussianOptions& options);
PyObject* richardson_lucy_entry(PyObject* x, PyObject* y, double k, PyObject* sensitivity,
                                const IterationOptions& options);
PyObject* process_response_entry(PyObject* matrix, PyObject* ref_indicies, PyObject* ref_energy_axis,
                                 PyObject* requested_indices, PyObject* measured_energy_axis);

}  // namespace tessik
