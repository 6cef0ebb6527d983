// One owner per reference: a move-only handle that steals by default.
#pragma once

#include <Python.h>

#include <utility>

namespace tessik {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (or nullptr after a failed call).
    explicit Ref(PyObject* stolen) noexcept : p_(stolen) {}
    // Adds a reference of its own to a borrowed pointer.
    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference on to a caller that steals it.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

private:
    PyObject* p_ = nullptr;
};

// What a helper that has set a Python exception returns: it converts to the
// failure value of any caller (a null pointer, a null Ref, false), so that
// a failure site is one statement: `return raise(...)`.
struct Raised {
    operator PyObject*() const noexcept { return nullptr; }
    operator bool() const noexcept { return false; }
    operator Ref() const noexcept { return Ref(); }
};

// PyErr_Format as a helper that raises.
template <class... Args>
Raised raise(PyObject* type, const char* format, Args... args) noexcept {
    PyErr_Format(type, format, args...);
    return {};
}

inline Raised raise_no_memory() noexcept {
    PyErr_NoMemory();
    return {};
}

// The pending exception, set aside for the lifetime of the guard and put back
// afterwards, so that cleanup calls into the interpreter cannot replace it.
class ExceptionGuard {
public:
    ExceptionGuard() noexcept : saved_(PyErr_GetRaisedException()) {}
    ExceptionGuard(const ExceptionGuard&) = delete;
    ExceptionGuard& operator=(const ExceptionGuard&) = delete;
    ~ExceptionGuard() {
        if (saved_) PyErr_SetRaisedException(saved_);
    }

private:
    PyObject* saved_;
};

}  // namespace tessik
