// What every entry point of the engine shares around its numerics: the
// boundary that turns C++ exceptions into Python ones, the poll that lets
// Ctrl-C and a Job stop a call between passes, and the Job itself.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "kernels/interrupt.hpp"

namespace tessik::engine {

namespace nb = nanobind;

// A handle on a running call, passed as `job=`: its progress, read from any
// thread while the call runs, and a way to stop it from another thread.
struct Job {
    std::atomic<std::int64_t> done{0};   // units of work done so far
    std::atomic<std::int64_t> total{0};  // units of the whole call, set when it starts
    std::atomic<bool> cancelled{false};
};

// The poll of a call: true to go on.  It stops the call when the Job is
// cancelled, or when a signal handler raised (checked with the interpreter
// lock taken for a moment; handlers run on Python's main thread only, so a
// call from another thread is stopped through its Job).
struct PythonPoll {
    Job* job = nullptr;
    bool raised = false;  // a handler raised: its exception is pending

    static bool poll(void* context) noexcept {
        auto* self = static_cast<PythonPoll*>(context);
        if (self->job && self->job->cancelled.load(std::memory_order_relaxed)) return false;
        nb::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0) {
            self->raised = true;
            return false;
        }
        return true;
    }
};

// A stopped call ends here, with the interpreter lock held: the handler's
// exception (KeyboardInterrupt) when one raised, else a RuntimeError that
// says the Job was cancelled.
[[noreturn]] inline void raise_stopped(const char* function, const PythonPoll& poll) {
    if (poll.raised) throw nb::python_error();
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                (std::string(function) + "() was cancelled through its job").c_str());
}

[[noreturn]] inline void out_of_memory(const char* function) {
    PyErr_Format(PyExc_MemoryError, "%s() could not allocate its work memory", function);
    throw nb::python_error();
}

// Runs body() (which returns a Python object) and lets no C++ exception
// reach the interpreter untranslated: std::bad_alloc becomes MemoryError,
// std::length_error (a size no vector can hold) MemoryError too, anything
// else of std::exception a RuntimeError naming the function.
template <class Body>
nb::object guarded(const char* function, Body&& body) {
    try {
        return body();
    } catch (const nb::python_error&) {
        throw;
    } catch (const nb::builtin_exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        out_of_memory(function);
    } catch (const std::length_error&) {
        out_of_memory(function);
    } catch (const std::exception& e) {
        throw nb::builtin_exception(nb::exception_type::runtime_error,
                                    (std::string(function) + "(): " + e.what()).c_str());
    }
}

}  // namespace tessik::engine
