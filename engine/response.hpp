// The CSR arguments (offsets, indices, values) of the engine's functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "kernels/prepared_response.hpp"

namespace tessik::engine {

struct ResponseArgs {
    ArrayArg offsets, indices, values;
    std::ptrdiff_t n() const noexcept { return offsets.shape[0] - 1; }
};

// Checks the dtypes and ranks of the three arrays and that offsets has at
// least one element.
ResponseArgs check_response_args(const char* function, nb::handle offsets, nb::handle indices, nb::handle values);

// The three arrays copied into memory of the call (copy_contents).  The
// CSR check runs on these copies, which are what the passes read.
struct OwnedCsr {
    LargeVector<std::int64_t> offsets;
    LargeVector<std::int32_t> indices;
    LargeVector<double> values;
    CsrView view(std::ptrdiff_t m) const noexcept {
        return CsrView{owned_view(offsets), owned_view(indices), owned_view(values), m};
    }
};
OwnedCsr copy_response(const ResponseArgs& args);

// Raises ValueError for the first CSR fault of `view` (m channels, which
// `channels` names: "the 8 channels of 'counts'").
void refuse_csr_fault(const char* function, const CsrView& view, const std::string& channels);

}  // namespace tessik::engine
