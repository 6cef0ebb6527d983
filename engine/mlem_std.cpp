// mlem_std(counts, offsets, indices, values, *, sensitivity, start=None,
//          passes, smoothing=0.0, threads=0, job=None) -> ndarray (n,)
#include <cmath>
#include <string>

#include "entry_points.hpp"
#include "kernels/jacobian.hpp"
#include "tangent_call.hpp"

namespace tessik::engine {

namespace {
// Returns one propagated standard deviation per bin instead of the whole Jacobian. The shared
// arguments go through take_tangent_call, the optional channel variances are checked here, and
// run_tangents then drives the kernel, which writes into the preallocated result.
constexpr const char* name = "mlem_std";
}

nb::object std_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                        nb::handle sensitivity, nb::handle start, std::int64_t passes, double smoothing, int threads,
                        nb::handle job, nb::handle background, nb::handle weights) {
    return guarded(name, [&] {
        TangentCall call = take_tangent_call(name, counts, offsets, indices, values, sensitivity, start,
                                                   passes, smoothing, threads, job, background);
        const bool weighted = !weights.is_none();
        LargeVector<double> w;
        if (weighted) {
            // Comes after take_tangent_call because the length is compared with call.m, the
            // channel count found there.
            const ArrayArg a = check_array(weights, name, "weights", Dtype::float64, 1, 1);
            if (a.shape[0] != call.m)
                value_error(std::string(name) + "() argument 'weights' has " + std::to_string(a.shape[0]) +
                            " channels, but 'counts' has " + std::to_string(call.m));
            w = copy_contents<double>(a);
            // The negated comparison also catches NaN, for which w[i] >= 0.0 is false, and
            // isfinite catches +infinity. A variance of exactly 0 passes.
            for (std::size_t i = 0; i < w.size(); ++i)
                if (!(w[i] >= 0.0) || !std::isfinite(w[i]))
                    value_error(std::string(name) + "() argument 'weights' must hold finite variances >= 0, got " +
                                std::to_string(w[i]) + " at element " + std::to_string(i));
        }
        auto [std_array, held] = new_array(Dtype::float64, {call.n});
        double* const out = reinterpret_cast<double*>(held.data());
        run_tangents(name, call, tangent_work(call.m, call.passes), [&](const PreparedResponse& p, Interrupt& i) {
            // Null stands for an argument that was not given: without weights the kernel takes the
            // counts themselves as the variances.
            engine::mlem_std(p, call.y.data(), call.x0.data(), call.passes, call.smoothing, call.threads, out, i,
                                  call.has_background ? call.background.data() : nullptr, weighted ? w.data() : nullptr);
        });
        return std::move(std_array);
    });
}

}  // namespace tessik::engine
