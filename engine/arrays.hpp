// Array arguments of the engine's functions: checked, then read in place.
//
// An argument must be a NumPy array of exactly the expected dtype (native
// byte order); nothing is converted or copied on the way in.  Its memory is
// held through the buffer protocol for the length of the call, with the
// byte strides as NumPy reports them, so transposed, reversed, strided and
// misaligned arrays are all read where they are (the kernels' strided views
// move elements with memcpy).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "strided.hpp"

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

// Checks that `object` (argument `name` of `function`) is a NumPy array of
// dtype `dtype` with min_ndim ... max_ndim dimensions and holds it.
// Raises TypeError for anything but an array of that dtype, ValueError for
// another rank.
HeldArray take_array(nb::handle object, const char* function, const char* name, Dtype dtype, int min_ndim,
                     int max_ndim);

// A new C-order NumPy array of `dtype` and the given shape, held writable.
std::pair<nb::object, HeldArray> new_array(Dtype dtype, std::initializer_list<std::ptrdiff_t> shape,
                                           bool fill_nan = false);

// Raises ValueError with the message.
[[noreturn]] void value_error(const std::string& message);

// The common checks of the scalar options.
void check_threads(const char* function, int threads);
void check_non_negative(const char* function, const char* name, double value);
int resolve_threads(int threads) noexcept;

}  // namespace tessik::engine
