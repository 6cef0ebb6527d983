// Array arguments of the engine's functions: checked, then copied.
//
// An argument must be a NumPy array of exactly the expected dtype (native
// byte order); nothing is converted.  Once every argument is checked, each
// is copied, through the buffer protocol with the byte strides as NumPy
// reports them (transposed, reversed, strided and misaligned arrays alike),
// into memory the call owns, with the interpreter lock held and no Python
// code run in between; the passes, which run without the lock, read only
// those copies.  A caller's array may therefore be resized or written by
// another thread while a call runs: the call computes with the contents it
// copied.  (What NumPy itself cannot keep sound, a view of an array resized
// with refcheck=False while Python code of this call ran, the engine
// avoids by reading no subclass attribute and running no Python code
// between taking a view and copying it.)
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernels/large_memory.hpp"
#include "kernels/strided.hpp"
#include "kernels/run_on_threads.hpp"

namespace tessik::engine {

namespace nb = nanobind;

enum class Dtype { float64, int64, int32, int8 };

const char* dtype_name(Dtype d) noexcept;

// A held buffer of one array argument (or of an output array made here).
class HeldArray {
public:
    HeldArray() = default;
    HeldArray(const HeldArray&) = delete;
    HeldArray& operator=(const HeldArray&) = delete;
    HeldArray(HeldArray&& other) noexcept : buffer_(other.buffer_), held_(std::exchange(other.held_, false)) {}
    HeldArray& operator=(HeldArray&& other) noexcept {
        if (this != &other) {
            release();
            buffer_ = other.buffer_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~HeldArray() { release(); }

    // Takes the buffer of `object`, writable or not; false with the Python
    // error set when it has none.
    bool take(PyObject* object, bool writable) noexcept {
        if (PyObject_GetBuffer(object, &buffer_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) != 0) return false;
        held_ = true;
        return true;
    }
    int ndim() const noexcept { return buffer_.ndim; }
    std::ptrdiff_t shape(int axis) const noexcept { return buffer_.shape[axis]; }
    std::ptrdiff_t stride(int axis) const noexcept { return buffer_.strides[axis]; }
    char* data() const noexcept { return static_cast<char*>(buffer_.buf); }
    const Py_buffer* buffer() const noexcept { return &buffer_; }

    // Rank 1 as a view.
    template <class T>
    Strided<T, 1> view1() const noexcept {
        return Strided<T, 1>{reinterpret_cast<T*>(data()), {shape(0)}, {stride(0)}};
    }
    // Rank 1 or 2 as (rows, columns); rank 1 is one row.
    template <class T>
    Strided<T, 2> view2() const noexcept {
        if (ndim() == 1) return Strided<T, 2>{reinterpret_cast<T*>(data()), {1, shape(0)}, {0, stride(0)}};
        return Strided<T, 2>{reinterpret_cast<T*>(data()), {shape(0), shape(1)}, {stride(0), stride(1)}};
    }

private:
    void release() noexcept {
        if (held_) PyBuffer_Release(&buffer_);
        held_ = false;
    }
    Py_buffer buffer_{};
    bool held_ = false;
};

// An array argument as checked: a view of the caller's array as a plain
// ndarray, so that reading it runs no code of a subclass (a `dtype`
// property, a `__buffer__` method), with its rank and shape.
struct ArrayArg {
    nb::object base;  // an ndarray of exactly that type; invalid when not given
    int ndim = 0;
    std::ptrdiff_t shape[2] = {0, 0};

    bool given() const noexcept { return base.is_valid(); }
    std::ptrdiff_t last() const noexcept { return shape[ndim - 1]; }
    std::ptrdiff_t rows() const noexcept { return ndim == 2 ? shape[0] : 1; }
};

// Checks that `object` (argument `name` of `function`) is a NumPy array of
// dtype `dtype` with min_ndim ... max_ndim dimensions.  Raises TypeError
// for anything but an array of that dtype, ValueError for another rank.
// Only the base view is read, and through NumPy's C code alone.
ArrayArg check_array(nb::handle object, const char* function, const char* name, Dtype dtype, int min_ndim,
                     int max_ndim);

// The contents of a checked array in C order, in memory the engine owns
// (rank 1 as one row).  Runs no Python code: a call copies all of its
// arguments one after the other once every check has run, and from then on
// reads only the copies, so that no change to a caller's array (a resize,
// a write from another thread) can reach the passes.
template <class T>
LargeVector<T> copy_contents(const ArrayArg& array) {
    HeldArray held;
    if (!held.take(array.base.ptr(), false)) throw nb::python_error();
    const Strided<T, 2> view = held.view2<T>();
    const std::size_t size = static_cast<std::size_t>(view.shape[0] * view.shape[1]);
    LargeVector<T> out(size);
    if (PyBuffer_IsContiguous(held.buffer(), 'C') && is_aligned(view.data)) {
        copy_in_parallel(view.data, out.data(), size, usable_cores(),
                         [](int count, auto&& body) { run_on_threads(count, body); });
        return out;
    }
    std::size_t at = 0;
    for (std::ptrdiff_t r = 0; r < view.shape[0]; ++r)
        for (std::ptrdiff_t c = 0; c < view.shape[1]; ++c) out[at++] = view(r, c);
    return out;
}

// A contiguous array as a view.
template <class T, class A>
Strided<T, 1> owned_view(const std::vector<T, A>& v) noexcept {
    return Strided<T, 1>{const_cast<T*>(v.data()), {static_cast<std::ptrdiff_t>(v.size())},
                         {static_cast<std::ptrdiff_t>(sizeof(T))}};
}
template <class T, class A>
Strided<T, 2> owned_view(const std::vector<T, A>& v, std::ptrdiff_t rows, std::ptrdiff_t columns) noexcept {
    return Strided<T, 2>{const_cast<T*>(v.data()), {rows, columns},
                         {columns * static_cast<std::ptrdiff_t>(sizeof(T)), static_cast<std::ptrdiff_t>(sizeof(T))}};
}

// A new C-order NumPy array of `dtype` and the given shape, held writable.
std::pair<nb::object, HeldArray> new_array(Dtype dtype, std::initializer_list<std::ptrdiff_t> shape,
                                           bool fill_nan = false);

// Raises ValueError with the message.
[[noreturn]] void value_error(const std::string& message);

// The common checks of the scalar options.
void check_threads(const char* function, int threads);
void check_non_negative(const char* function, const char* name, double value);
int resolve_threads(int threads) noexcept;

// Refuses a copied background that holds a negative or non-finite count.
void check_background(const char* function, const LargeVector<double>& b);

}  // namespace tessik::engine
