// The CSR arguments (offsets, indices, values) of the engine's functions.
#pragma once

#include "arrays.hpp"
#include "engine_response.hpp"

namespace tessik::engine {

struct TakenResponse {
    HeldArray offsets, indices, values;
    CsrView view;  // m still to be set
};

// Checks the dtypes and ranks of the three arrays and that offsets has at
// least one element.
TakenResponse take_response(const char* function, nb::handle offsets, nb::handle indices, nb::handle values);

// Raises ValueError for the first CSR fault of `view` (m channels, which
// `channels` names: "the 8 channels of 'counts'").
void refuse_csr_fault(const char* function, const CsrView& view, const std::string& channels);

}  // namespace tessik::engine
