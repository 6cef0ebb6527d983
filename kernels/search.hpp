// Bisection of a double axis with NumPy's searchsorted semantics.
//
// NumPy orders doubles with NaN after everything else: less(a, b) is
// a < b, or b is NaN while a is not.  It bisects over [0, n) with
// mid = lo + (hi - lo) / 2, whatever the order of the axis, so an unsorted
// axis or one holding NaN gives the same index here as there.
#pragma once

#include <cstddef>

namespace tessik {

inline bool nan_last_less(double a, double b) noexcept { return a < b || (b != b && a == a); }

// First index whose value is not less than key (side "left").
template <class Axis>
std::ptrdiff_t search_left(const Axis& axis, std::ptrdiff_t n, double key) noexcept {
    std::ptrdiff_t lo = 0, hi = n;
    while (lo < hi) {
        std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        if (nan_last_less(axis[mid], key))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// First index whose value is greater than key (side "right").
template <class Axis>
std::ptrdiff_t search_right(const Axis& axis, std::ptrdiff_t n, double key) noexcept {
    std::ptrdiff_t lo = 0, hi = n;
    while (lo < hi) {
        std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        if (!nan_last_less(key, axis[mid]))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace tessik
