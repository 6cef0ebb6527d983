// The CSR arguments (offsets, indices, values) of the engine's functions.
#pragma once

#include <cstdint>
#include <memory>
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

// The prepared response of a call: the one kept from an earlier call when
// it holds the same response for the same m (and, for a call with a
// sensitivity, was prepared with the same sensitivity; a call without, fold,
// takes any), else copied (copy_response), checked (refuse_csr_fault, which
// raises) and prepared now.  The same response: three arrays whose elements
// lie in immutable bytes objects (as a tessik.Response holds them) and
// whose views of those bytes are the kept ones, an O(1) test; any other
// arrays must be the same array objects holding the same contents,
// compared element by element, so that an array written in place since is
// prepared afresh.  The interpreter lock is held throughout and no Python
// code runs.  One response is kept, until another replaces it or its offsets
// array is freed; a call holds its own reference, so neither ends its use.
// sensitivity: null for none (fold).  channels: as for refuse_csr_fault.
std::shared_ptr<PreparedResponse> prepared_response(const char* function, const ResponseArgs& args,
                                                    std::ptrdiff_t m, const ArrayArg* sensitivity,
                                                    const std::string& channels);

// Raises ValueError for the first CSR fault of `view` (m channels, which
// `channels` names: "the 8 channels of 'counts'").
void refuse_csr_fault(const char* function, const CsrView& view, const std::string& channels);

}  // namespace tessik::engine
