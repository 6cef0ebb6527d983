// Bisection of a double axis with NumPy's searchsorted semantics.
//
// NumPy orders doubles with NaN after everything else: less(a, b) is
// a < b, or b is NaN while a is not.  On an axis that is ascending in that
// order (NaN, if any, at the end) this bisection over [0, n) gives the
// same index as np.searchsorted, which is what the module promises.  On an
// unsorted axis the index is whatever bisection finds; NumPy's search
// (which may probe other positions) need not agree there.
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
