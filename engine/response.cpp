/*
 * Brings the CSR arguments of a call from Python objects into memory the call owns.
 * check_response_args tests types and ranks, copy_response duplicates the elements, and
 * refuse_csr_fault turns the first fault found in such a copy into a ValueError; prepared_response
 * runs the last two, in that order, when no kept response serves the call.
 */
#include "response.hpp"

#include <string>

namespace tessik::engine {

ResponseArgs check_response_args(const char* function, nb::handle offsets, nb::handle indices, nb::handle values) {
    ResponseArgs r;
    r.offsets = check_array(offsets, function, "offsets", Dtype::int64, 1, 1);
    r.indices = check_array(indices, function, "indices", Dtype::int32, 1, 1);
    r.values = check_array(values, function, "values", Dtype::float64, 1, 1);
    // ResponseArgs::n() subtracts 1 from this length, so an empty array would give -1 bins; a
    // single element passes and means 0 bins.
    if (r.offsets.shape[0] < 1)
        value_error(std::string(function) +
                    "() argument 'offsets' must have n + 1 elements for n bins, at least 1, got 0");
    return r;
}

OwnedCsr copy_response(const ResponseArgs& args) {
    return OwnedCsr{copy_contents<std::int64_t>(args.offsets), copy_contents<std::int32_t>(args.indices),
                    copy_contents<double>(args.values)};
}

void refuse_csr_fault(const char* function, const CsrView& view, const std::string& channels) {
    const CsrFault fault = check_response(view);
    const std::string f(function);
    switch (fault.kind) {
        case CsrFault::none: return;
        case CsrFault::position_indices:
        case CsrFault::position_values: {
            // Both kinds carry a row and its positions; only the array named and the length quoted
            // differ.
            const bool in_indices = fault.kind == CsrFault::position_indices;
            value_error(f + "() row " + std::to_string(fault.row) + " covers positions " +
                        std::to_string(fault.first) + " ... " + std::to_string(fault.last) + " of '" +
                        (in_indices ? "indices" : "values") + "', which has " +
                        std::to_string(in_indices ? view.indices.size() : view.values.size()) + " elements");
        }
        case CsrFault::channel:
            value_error(f + "() row " + std::to_string(fault.row) + ", position " + std::to_string(fault.position) +
                        ": channel " + std::to_string(fault.value) + " is outside " + channels);
    }
}

}  // namespace tessik::engine
