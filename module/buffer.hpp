// Typed, strided views over memory that a caller's object exports through the
// buffer protocol.  The owner holds the exporter's registration; the view is
// a plain value that the kernels index.
#pragma once

#include <Python.h>

#include <memory>

#include "format_check.hpp"
#include "kernels/strided.hpp"
#include "ref.hpp"

namespace tessik {

// Holds one Py_buffer from acquisition to release.  It never moves: an
// exporter may point the buffer's shape and strides into the Py_buffer
// itself (CPython's memoryview and PyBuffer_FillInfo users do), so a copy
// of the struct at another address would read memory of the old one.
class BufferOwner {
public:
    BufferOwner() noexcept = default;
    BufferOwner(const BufferOwner&) = delete;
    BufferOwner& operator=(const BufferOwner&) = delete;
    BufferOwner(BufferOwner&&) = delete;
    BufferOwner& operator=(BufferOwner&&) = delete;
    ~BufferOwner() { release(); }

    // Requests a buffer; false with the exporter's exception set on failure.
    bool acquire(PyObject* exporter, int flags);
    void release() noexcept;
    const Py_buffer& buffer() const noexcept { return buffer_; }

    // Whether the memory of the buffer is still where it was when acquired.
    // A held buffer does not stop every exporter from reallocating
    // (ndarray.resize(..., refcheck=False) does so regardless), so once
    // Python code has run during a call, this is what tells a view that may
    // still be read from one whose memory may have been freed.
    //
    // The exporter itself may not know: a memoryview, an ndarray that views
    // another's memory, or what a Python __buffer__ returned keeps
    // reporting the old address after the array that owns the memory was
    // reallocated.  So the check goes to the owner, found at acquisition by
    // following memoryviews, __buffer__ results and ndarray bases up to the
    // array that owns its memory (see MemoryOwner), and asks it; for an
    // ndarray from its own fields, so that the check runs no Python code
    // (which could move what was checked before it).  An owner whose class
    // has been given a Python __buffer__ since is not asked: it counts as
    // moved.
    //
    // What this cannot see, and nothing in an extension can: memory freed
    // behind the back of every object that describes it.  An ndarray already
    // dangling when the call begins (its base reallocated before the call),
    // foreign memory an ndarray wraps without owning and its C owner frees,
    // or a C exporter that frees its memory while exported and still reports
    // the old address: such a view is read as NumPy itself would read it.
    // Nor is an owner asked that only Python code can describe (an ndarray
    // whose base is an object with a Python __buffer__, as np.frombuffer of
    // one makes): a check that ran Python code could move what it checked.
    // Nor can a memoryview released before the call be followed: it no
    // longer holds what it viewed, and the array behind it is read as is.
    enum class Place { same, moved, failed };
    // `failed` leaves the exception of the check set (MemoryError when a
    // buffer asked of the owner could not be described); nothing else raises.
    Place in_place() const noexcept;

    // Whether in_place can see a reallocation at all: false for the memory
    // described above that no check can find again (an owner that only
    // Python code or nothing describes, a released memoryview, a chain too
    // long to follow).  A call that runs Python code while it holds such a
    // view reads it from memory of its own instead.
    bool askable() const noexcept { return !held_ || askable_; }

private:
    // What the memory of the buffer belongs to, and how it looked.
    struct MemoryOwner {
        enum Kind {
            unknown,   // no owner to ask: its lifetime is tied to the exporter
            array,     // an ndarray owning its memory (or holding foreign memory)
            exporter,  // any other exporter, asked for its buffer again
        } kind = unknown;
        Ref object;                  // held from acquisition to release
        const char* data = nullptr;  // array: its data; exporter: its buffer
        Py_ssize_t size = 0;         // array: element count; exporter: bytes
        const void* descr = nullptr;  // array: its dtype
        int flags = 0;               // exporter: the request that described it
    };
    void find_owner() noexcept;

    Py_buffer buffer_{};
    int flags_ = 0;
    // The first two axes as acquired, copied: the exporter owns the arrays
    // that buffer_.shape and buffer_.strides point to.
    Py_ssize_t shape_[2] = {};
    Py_ssize_t strides_[2] = {};
    MemoryOwner owner_;
    bool askable_ = false;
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

// A rank-1 view read from memory of the call's own: a copy of the bytes it
// spans, with its strides, taken without running any Python code, for
// memory whose owner no check can ask (BufferOwner::askable).
struct OwnedCopy {
    std::unique_ptr<char[]> bytes;

    // Repoints `view` at the copy; false when the memory is not there.
    bool take(RawView& view);
};

// A view together with its owner: the form kernels keep for a call.
struct HeldView {
    BufferOwner owner;
    RawView view;

    bool acquire(PyObject* object, Element element, int rank, Acceptance acceptance, bool writable) {
        return acquire_view(object, element, rank, acceptance, writable, owner, view);
    }
};

}  // namespace tessik
