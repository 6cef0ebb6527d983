// mlem_jacobian(counts, offsets, indices, values, *, sensitivity, start=None,
//               passes, smoothing=0.0, threads=0) -> ndarray (n, m)
#include <string>
#include <vector>

#include "arrays.hpp"
#include "functions.hpp"
#include "jacobian.hpp"
#include "response.hpp"

namespace tessik::engine {

namespace {
// Computes the derivative of an ML-EM estimate with respect to the counts, for one spectrum. Types
// and ranks are checked first, then the sizes against each other, then the CSR response against
// the channel count, and only after that is the n by m result allocated. The passes run with the
// interpreter lock released and write straight into the memory of that result.
constexpr const char* name = "mlem_jacobian";
}

nb::object jacobian_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                             nb::handle sensitivity, nb::handle start, std::int64_t passes, double smoothing,
                             int threads) {
    HeldArray y = take_array(counts, name, "counts", Dtype::float64, 1, 1);
    TakenResponse response = take_response(name, offsets, indices, values);
    HeldArray s = take_array(sensitivity, name, "sensitivity", Dtype::float64, 1, 1);
    const bool ones = start.is_none();
    HeldArray x0;
    if (!ones) x0 = take_array(start, name, "start", Dtype::float64, 1, 1);
    if (passes < 0)
        value_error("mlem_jacobian() argument 'passes' must not be negative, got " + std::to_string(passes));
    check_threads(name, threads);
    const std::ptrdiff_t m = y.shape(0);
    // CSR offsets hold one entry more than there are rows: 4 offsets mean n = 3 bins. Both
    // sensitivity and start are measured against this n.
    const std::ptrdiff_t n = response.offsets.shape(0) - 1;
    if (s.shape(0) != n)
        value_error("mlem_jacobian() argument 'sensitivity' has " + std::to_string(s.shape(0)) +
                    " elements, but 'offsets' gives " + std::to_string(n) + " bins");
    if (!ones && x0.shape(0) != n)
        value_error("mlem_jacobian() argument 'start' has " + std::to_string(x0.shape(0)) +
                    " bins, but 'offsets' gives " + std::to_string(n));
    // The three CSR arrays carry no channel count, so m comes from counts and has to be in the
    // view before the view is checked and prepared.
    response.view.m = m;
    refuse_csr_fault(name, response.view, "the " + std::to_string(m) + " channels of 'counts'");
    auto [jacobian, held] = new_array(Dtype::float64, {n, m});
    const Strided<double, 1> yv = y.view1<double>();
    const Strided<double, 1> sv = s.view1<double>();
    Strided<double, 1> xv{};
    if (!ones) xv = x0.view1<double>();
    double* const out = reinterpret_cast<double*>(held.data());
    const int used = resolve_threads(threads);
    {
        nb::gil_scoped_release unlocked;
        PreparedResponse prepared;
        prepare_response(response.view, &sv, prepared);
        // xs begins at 1.0 in every bin, which is already the start when none was given; a given
        // start overwrites all n entries.
        std::vector<double> ys(static_cast<std::size_t>(m)), xs(static_cast<std::size_t>(n), 1.0);
        for (std::ptrdiff_t i = 0; i < m; ++i) ys[static_cast<std::size_t>(i)] = yv[i];
        if (!ones)
            for (std::ptrdiff_t j = 0; j < n; ++j) xs[static_cast<std::size_t>(j)] = xv[j];
        engine::mlem_jacobian(prepared, ys.data(), xs.data(), passes, smoothing, used, out);
    }
    return std::move(jacobian);
}

}  // namespace tessik::engine
