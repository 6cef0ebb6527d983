// Non-owning strided views, the only way the kernels see memory.
//
// Shape and byte strides are copied by value so that the compiler can keep
// them in registers; element access is stride arithmetic without bounds
// checks.  The caller guarantees every index it passes.
//
// NumPy arrays need not be aligned for their element type (a record field of
// a packed structured array, a buffer taken at an odd offset), and reading a
// double through a double& at such an address is undefined behaviour that
// vectorised code turns into a fault.  The strided views therefore move
// elements with memcpy, which the compiler makes a plain load or store of
// any alignment, and only an aligned, adjacent array takes the raw pointer
// of the fast path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessik {

// A reference to one element at an address of any alignment.
template <class T>
class ElementRef {
public:
    explicit ElementRef(char* address) noexcept : address_(address) {}
    operator T() const noexcept {
        T value;
        std::memcpy(&value, address_, sizeof value);
        return value;
    }
    const ElementRef& operator=(T value) const noexcept {
        std::memcpy(address_, &value, sizeof value);
        return *this;
    }
    const ElementRef& operator=(const ElementRef& other) const noexcept { return *this = static_cast<T>(other); }

private:
    char* address_;
};

template <class T>
bool is_aligned(const T* p) noexcept {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

template <class T, int Rank>
struct Strided;

template <class T>
struct Strided<T, 1> {
    T* data;
    std::array<std::ptrdiff_t, 1> shape;
    std::array<std::ptrdiff_t, 1> strides;  // in bytes, may be negative or zero

    std::ptrdiff_t size() const noexcept { return shape[0]; }
    // Adjacent elements at their natural alignment: the raw-pointer path.
    bool contiguous() const noexcept {
        return (shape[0] <= 1 || strides[0] == static_cast<std::ptrdiff_t>(sizeof(T))) && is_aligned(data);
    }
    ElementRef<T> operator[](std::ptrdiff_t i) const noexcept {
        return ElementRef<T>(reinterpret_cast<char*>(data) + i * strides[0]);
    }
};

template <class T>
struct Strided<T, 2> {
    T* data;
    std::array<std::ptrdiff_t, 2> shape;
    std::array<std::ptrdiff_t, 2> strides;

    ElementRef<T> operator()(std::ptrdiff_t i, std::ptrdiff_t j) const noexcept {
        return ElementRef<T>(reinterpret_cast<char*>(data) + i * strides[0] + j * strides[1]);
    }
    Strided<T, 1> row(std::ptrdiff_t i) const noexcept {
        return Strided<T, 1>{reinterpret_cast<T*>(reinterpret_cast<char*>(data) + i * strides[0]),
                             {shape[1]},
                             {strides[1]}};
    }
};

// Element access of a contiguous rank-1 array: the fast path of the kernels.
template <class T>
struct Contiguous {
    T* data;
    T& operator[](std::ptrdiff_t i) const noexcept { return data[i]; }
};

// Calls f with the best accessor for v: a plain pointer when the elements are
// adjacent, the strided view otherwise.  Both read the same elements.
template <class T, class F>
decltype(auto) with_access(const Strided<T, 1>& v, F&& f) {
    if (v.contiguous()) return f(Contiguous<T>{v.data});
    return f(v);
}

// Calls f with the best accessor of each view, chosen view by view, so a
// kernel step over several arrays takes the pointer loop for those that are
// contiguous whatever the others are.
template <class F>
decltype(auto) with_accesses(F&& f) {
    return f();
}
template <class F, class T, class... Rest>
decltype(auto) with_accesses(F&& f, const Strided<T, 1>& first, const Rest&... rest) {
    return with_access(first, [&](auto a) {
        return with_accesses([&](auto... others) { return f(a, others...); }, rest...);
    });
}

// The all-contiguous path of with_layout, for rank-1 views.
template <class T>
bool contiguous_access(const Strided<T, 1>& v) noexcept {
    return v.contiguous();
}
template <class T>
Contiguous<T> fast_access(const Strided<T, 1>& v) noexcept {
    return Contiguous<T>{v.data};
}

// Calls f with plain-pointer accessors when every view is contiguous, and
// with the strided views themselves otherwise: two builds of a kernel step
// rather than one per combination of layouts, the choice NumPy's own inner
// loops make.  Both read and write the same elements in the same order.
// (Other ranks join by overloading contiguous_access and fast_access.)
template <class F, class... Views>
decltype(auto) with_layout(F&& f, const Views&... views) {
    if ((contiguous_access(views) && ...)) return f(fast_access(views)...);
    return f(views...);
}

}  // namespace tessik
