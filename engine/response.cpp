#include "response.hpp"

#include <string>

namespace tessik::engine {

TakenResponse take_response(const char* function, nb::handle offsets, nb::handle indices, nb::handle values) {
    TakenResponse r;
    r.offsets = take_array(offsets, function, "offsets", Dtype::int64, 1, 1);
    r.indices = take_array(indices, function, "indices", Dtype::int32, 1, 1);
    r.values = take_array(values, function, "values", Dtype::float64, 1, 1);
    if (r.offsets.shape(0) < 1)
        value_error(std::string(function) +
                    "() argument 'offsets' must have n + 1 elements for n bins, at least 1, got 0");
    r.view = CsrView{r.offsets.view1<std::int64_t>(), r.indices.view1<std::int32_t>(), r.values.view1<double>(), 0};
    return r;
}

void refuse_csr_fault(const char* function, const CsrView& view, const std::string& channels) {
    const CsrFault fault = check_response(view);
    const std::string f(function);
    switch (fault.kind) {
        case CsrFault::none: return;
        case CsrFault::position_indices:
        case CsrFault::position_values: {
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
