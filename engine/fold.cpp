// fold(x, offsets, indices, values, channels, *, threads=0) -> ndarray
#include <string>
#include <vector>

#include "arrays.hpp"
#include "calls.hpp"
#include "entry_points.hpp"
#include "kernels/mlem_engine.hpp"
#include "kernels/normal_cdf.hpp"
#include "response.hpp"

namespace tessik::engine {

namespace {
// Projects estimates through a response into channel counts, and evaluates the normal CDF element
// by element. Both entry points follow one order inside guarded(): check the arguments, copy the
// inputs, allocate the output through new_array, then compute from the copies into the held output
// buffer.
constexpr const char* name = "fold";

nb::object fold_body(nb::handle x, nb::handle offsets, nb::handle indices, nb::handle values, std::int64_t channels,
                     int threads) {
    const ArrayArg xs = check_array(x, name, "x", Dtype::float64, 1, 2);
    const ResponseArgs response = check_response_args(name, offsets, indices, values);
    if (channels < 0)
        value_error("fold() argument 'channels' must not be negative, got " + std::to_string(channels));
    check_threads(name, threads);
    const bool batch = xs.ndim == 2;
    // A rank 1 x counts as one row, so x of shape (5,) gives k = 1 and x of shape (3, 5) gives k =
    // 3, both with last() = 5 to match n.
    const std::ptrdiff_t k = xs.rows();
    const std::ptrdiff_t n = response.n();
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(channels);
    if (xs.last() != n)
        value_error("fold() argument 'x' has " + std::to_string(xs.last()) + " bins per estimate, but 'offsets' gives " +
                    std::to_string(n));
    // Every check has run: the copies, with no Python code in between.
    const LargeVector<double> estimates = copy_contents<double>(xs);
    const std::shared_ptr<PreparedResponse> prepared =
        prepared_response(name, response, m, nullptr, "the " + std::to_string(m) + " channels given by 'channels'");
    // held keeps the output's buffer exported until the function returns, which keeps the raw
    // pointer out valid while the lock is released.
    auto [folded, held] = batch ? new_array(Dtype::float64, {k, m}) : new_array(Dtype::float64, {m});
    const Strided<double, 2> in = owned_view(estimates, k, n);
    double* const out = reinterpret_cast<double*>(held.data());
    const int used = resolve_threads(threads);
    {
        // The block ends before the return because releasing the buffer and handing back the array
        // need the interpreter lock again.
        nb::gil_scoped_release unlocked;
        if (k > 0) engine::fold(*prepared, in, k, out, used);
    }
    // A structured binding is not moved implicitly on return, hence the std::move.
    return std::move(folded);
}

}  // namespace

nb::object fold_function(nb::handle x, nb::handle offsets, nb::handle indices, nb::handle values,
                         std::int64_t channels, int threads) {
    return guarded(name, [&] { return fold_body(x, offsets, indices, values, channels, threads); });
}

nb::object normal_cdf_function(nb::handle z) {
    return guarded("normal_cdf", [&]() -> nb::object {
        const ArrayArg a = check_array(z, "normal_cdf", "z", Dtype::float64, 1, 1);
        const LargeVector<double> copy = copy_contents<double>(a);
        const std::ptrdiff_t size = a.shape[0];
        auto [out, held] = new_array(Dtype::float64, {size});
        // Unlike the fold, this runs with the interpreter lock held.
        normal_cdf(copy.data(), reinterpret_cast<double*>(held.data()), static_cast<std::size_t>(size));
        return std::move(out);
    });
}

}  // namespace tessik::engine
