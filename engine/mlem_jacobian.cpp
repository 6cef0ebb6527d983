// mlem_jacobian(counts, offsets, indices, values, *, sensitivity, start=None,
//               passes, smoothing=0.0, threads=0, job=None) -> ndarray (n, m)
#include "entry_points.hpp"
#include "kernels/jacobian.hpp"
#include "tangent_call.hpp"

namespace tessik::engine {

namespace {
// Returns the n by m derivatives of the estimate with respect to the counts. take_tangent_call
// delivers the checked arguments and their sizes in one struct, the result is allocated from those
// sizes, and run_tangents supplies the prepared response and the interrupt to the kernel call.
constexpr const char* name = "mlem_jacobian";
}

nb::object jacobian_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                             nb::handle sensitivity, nb::handle start, std::int64_t passes, double smoothing,
                             int threads, nb::handle job, nb::handle background) {
    return guarded(name, [&] {
        TangentCall call = take_tangent_call(name, counts, offsets, indices, values, sensitivity, start,
                                                   passes, smoothing, threads, job, background);
        auto [jacobian, held] = new_array(Dtype::float64, {call.n, call.m});
        double* const out = reinterpret_cast<double*>(held.data());
        // The amount of work is stated from m and passes alone, not from n. The kernel writes
        // through out, so held must outlive this call.
        run_tangents(name, call, tangent_work(call.m, call.passes), [&](const PreparedResponse& p, Interrupt& i) {
            engine::mlem_jacobian(p, call.y.data(), call.x0.data(), call.passes, call.smoothing, call.threads, out, i,
                                  call.has_background ? call.background.data() : nullptr);
        });
        return std::move(jacobian);
    });
}

}  // namespace tessik::engine
