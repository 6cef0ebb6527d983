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
#include <system_error>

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

// MemoryError "<function>() could not allocate <what>", for an allocation
// whose purpose the caller knows.
[[noreturn]] inline void out_of_memory(const char* function, const std::string& what) {
    PyErr_Format(PyExc_MemoryError, "%s() could not allocate %s", function, what.c_str());
    throw nb::python_error();
}

// Runs step() and turns the allocation failures inside it into one
// MemoryError that names `what`: a C++ one, or NumPy's MemoryError for an
// array, whose message (the size asked for) is kept in the text and as the
// cause.  Every other exception passes unchanged.
template <class Step>
decltype(auto) allocating(const char* function, const std::string& what, Step&& step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        out_of_memory(function, what);
    } catch (const std::length_error&) {
        out_of_memory(function, what);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        e.restore();
        nb::object cause = nb::steal(PyErr_GetRaisedException());
        nb::str said(cause);
        PyErr_Format(PyExc_MemoryError, "%s() could not allocate %s (%U)", function, what.c_str(), said.ptr());
        nb::object raised = nb::steal(PyErr_GetRaisedException());
        PyException_SetCause(raised.ptr(), cause.release().ptr());
        PyErr_SetRaisedException(raised.release().ptr());
        throw nb::python_error();
    }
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
    } catch (const std::system_error& e) {
        // A worker thread that cannot start (its stack is memory too) is
        // EAGAIN from std::thread: a shortage of memory or of threads, which
        // one thread, the caller's own, does not need.
        if (e.code() != std::errc::resource_unavailable_try_again && e.code() != std::errc::not_enough_memory)
            throw nb::builtin_exception(nb::exception_type::runtime_error,
                                        (std::string(function) + "(): " + e.what()).c_str());
        PyErr_Format(PyExc_MemoryError,
                     "%s() could not start its worker threads (%s): the process is out of memory or of "
                     "threads; threads=1 runs on the calling thread alone",
                     function, e.what());
        throw nb::python_error();
    } catch (const std::exception& e) {
        throw nb::builtin_exception(nb::exception_type::runtime_error,
                                    (std::string(function) + "(): " + e.what()).c_str());
    }
}

}  // namespace tessik::engine
