// The check of a CSR response before any kernel reads it.
//
// Row j of an n-row response covers the positions offsets[j] ...
// offsets[j+1] - 1 of indices and values; a row whose end is not above its
// start is empty.  The offsets are arbitrary 64-bit values from the caller,
// and a kernel reads every position of a non-empty row without bounds
// checks, so this check is what keeps those reads inside the arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessik {

// The first stored position or channel that lies outside its array.
struct CsrFault {
    enum Kind { none, position_indices, position_values, channel } kind = none;
    std::ptrdiff_t row = 0;
    std::int64_t first = 0;  // positions of the row (position kinds)
    std::int64_t last = 0;
    std::int64_t position = 0;  // position of the bad channel (channel kind)
    std::int32_t value = 0;     // the bad channel
};

// Checks the CSR arrays against each other.
//   offsets[n + 1]; indices[n_indices]; values[n_values]; m channels.
// Every non-empty row must cover positions inside both indices and values,
// and name channels 0 ... m-1.  Only comparisons: no start/stop arithmetic
// may overflow.  Cost: O(n + positions covered by the rows).
template <class Offsets, class Indices>
CsrFault check_csr(const Offsets& offsets, const Indices& indices, std::ptrdiff_t n,
                   std::ptrdiff_t n_indices, std::ptrdiff_t n_values, std::ptrdiff_t m) noexcept {
    CsrFault fault;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::int64_t start = offsets[j];
        const std::int64_t stop = offsets[j + 1];
        if (stop <= start) continue;
        fault.row = j;
        fault.first = start;
        fault.last = stop - 1;  // stop > start, so this cannot overflow
        if (start < 0 || stop > n_indices) {
            fault.kind = CsrFault::position_indices;
            return fault;
        }
        if (stop > n_values) {
            fault.kind = CsrFault::position_values;
            return fault;
        }
        for (std::int64_t k = start; k < stop; ++k) {
            const std::int32_t i = indices[k];
            if (i < 0 || i >= m) {
                fault.kind = CsrFault::channel;
                fault.position = k;
                fault.value = i;
                return fault;
            }
        }
    }
    return CsrFault{};
}

}  // namespace tessik
