// Typed, strided views over memory that a caller's object exports through the
// buffer protocol.  The owner holds the exporter's registration; the view is
// a plain value that the kernels index.
#pragma once

#include <Python.h>

#include <utility>

#include "format_check.hpp"
#include "kernels/strided.hpp"

namespace tessik {

// Holds one Py_buffer from acquisition to release.  Releasing calls into the
// exporter, which may run Python code; a pending exception is set aside
// meanwhile so that the release cannot replace it.
class BufferOwner {
public:
    BufferOwner() noexcept = default;
    BufferOwner(const BufferOwner&) = delete;
    BufferOwner& operator=(const BufferOwner&) = delete;
    BufferOwner(BufferOwner&& other) noexcept : buffer_(other.buffer_), held_(std::exchange(other.held_, false)) {}
    BufferOwner& operator=(BufferOwner&& other) noexcept {
        if (this != &other) {
            release();
            buffer_ = other.buffer_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~BufferOwner() { release(); }

    // Requests a buffer; false with the exporter's exception set on failure.
    bool acquire(PyObject* exporter, int flags);
    void release() noexcept;
    const Py_buffer& buffer() const noexcept { return buffer_; }

private:
    Py_buffer buffer_{};
    bool held_ = false;
};

// The element types the module reads, with the names its messages use.
enum class Element { float64, int64, int32 };

// How an argument is accepted: as a NumPy array parameter ("float64_t") or as
// a plain buffer parameter ("double" / "const double").
enum class Acceptance { ndarray, buffer };

// An untyped strided view: what the buffer protocol reports, checked
// against the element type and rank it was requested for.
struct RawView {
    char* data = nullptr;
    int rank = 1;
    Py_ssize_t shape[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};
    Py_ssize_t itemsize = 0;
    bool writable = false;
    bool none = false;  // bound to None: the empty view

    template <class T>
    Strided<T, 1> as1() const noexcept {
        return Strided<T, 1>{reinterpret_cast<T*>(data), {shape[0]}, {strides[0]}};
    }
    template <class T>
    Strided<T, 2> as2() const noexcept {
        return Strided<T, 2>{reinterpret_cast<T*>(data), {shape[0], shape[1]}, {strides[0], strides[1]}};
    }
    Py_ssize_t length() const noexcept { return shape[0]; }
};

// Binds `object` to a view of rank `rank` and element `element`: None binds
// the empty view; anything else is requested from its exporter (writable
// when asked for) and checked for rank, element format and item size.
// False with an exception set on failure; `owner` then holds nothing.
bool acquire_view(PyObject* object, Element element, int rank, Acceptance acceptance,
                  bool writable, BufferOwner& owner, RawView& view);

// A view together with its owner: the form kernels keep for a call.
struct HeldView {
    BufferOwner owner;
    RawView view;

    bool acquire(PyObject* object, Element element, int rank, Acceptance acceptance, bool writable) {
        return acquire_view(object, element, rank, acceptance, writable, owner, view);
    }
};

}  // namespace tessik
