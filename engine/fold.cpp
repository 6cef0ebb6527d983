// fold(x, offsets, indices, values, channels, *, threads=0) -> ndarray
#include <string>

#include "arrays.hpp"
#include "batch_ml_em.hpp"
#include "functions.hpp"
#include "response.hpp"

namespace tessik::engine {

namespace {
constexpr const char* name = "fold";
}

nb::object fold_function(nb::handle x, nb::handle offsets, nb::handle indices, nb::handle values,
                         std::int64_t channels, int threads) {
    HeldArray xs = take_array(x, name, "x", Dtype::float64, 1, 2);
    TakenResponse response = take_response(name, offsets, indices, values);
    if (channels < 0)
        value_error("fold() argument 'channels' must not be negative, got " + std::to_string(channels));
    check_threads(name, threads);
    const bool batch = xs.ndim() == 2;
    const std::ptrdiff_t k = batch ? xs.shape(0) : 1;
    const std::ptrdiff_t n = response.offsets.shape(0) - 1;
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(channels);
    if (xs.shape(xs.ndim() - 1) != n)
        value_error("fold() argument 'x' has " + std::to_string(xs.shape(xs.ndim() - 1)) +
                    " bins per estimate, but 'offsets' gives " + std::to_string(n));
    response.view.m = m;
    refuse_csr_fault(name, response.view, "the " + std::to_string(m) + " channels given by 'channels'");
    auto [folded, held] = batch ? new_array(Dtype::float64, {k, m}) : new_array(Dtype::float64, {m});
    const Strided<double, 2> view = xs.view2<double>();
    double* const out = reinterpret_cast<double*>(held.data());
    const int used = resolve_threads(threads);
    {
        nb::gil_scoped_release unlocked;
        if (k > 0) {
            PreparedResponse prepared;
            prepare_response(response.view, nullptr, prepared);
            engine::fold(prepared, view, k, out, used);
        }
    }
    return std::move(folded);
}

}  // namespace tessik::engine
