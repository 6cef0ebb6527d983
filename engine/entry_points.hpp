// The Python-visible functions of tessik._engine, one file each.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace tessik::engine {

namespace nb = nanobind;

// The result of mlem: read-only attributes, all new arrays.
struct MlemResult {
    nb::object estimate, passes, reason, deviance, change, expected_deviance;
};

nb::object mlem_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                         nb::handle sensitivity, nb::handle start, std::int64_t iterations, double tolerance,
                         double deviance_target, double smoothing, bool history, int threads,
                         nb::handle background, double discrepancy_target);

// D(mu) of expected_deviance.hpp for every element of mu (float64, any shape).
nb::object expected_deviance_function(nb::handle mu);
// 0.5 * (1 + erf(z / sqrt 2)) for every element of z (float64 (m,)), as math.erf gives it.
nb::object normal_cdf_function(nb::handle z);

// (path name, threads) of this thread's last mlem call that ran passes, or None.
nb::object last_path_function();

// For the tests: (responses prepared, kept responses compared element by
// element) since the module was loaded.
nb::object cache_counts_function();

nb::object fold_function(nb::handle x, nb::handle offsets, nb::handle indices, nb::handle values,
                         std::int64_t channels, int threads);

// The hold-out's passes, refolds and group sums in one call (holdout.cpp).
nb::object holdout_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                            nb::handle groups, nb::handle sensitivity, nb::handle start, std::int64_t iterations,
                            double scale, nb::handle background, nb::handle rest, double smoothing, int threads);

nb::object jacobian_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                             nb::handle sensitivity, nb::handle start, std::int64_t passes, double smoothing,
                             int threads, nb::handle job, nb::handle background);

nb::object std_function(nb::handle counts, nb::handle offsets, nb::handle indices, nb::handle values,
                        nb::handle sensitivity, nb::handle start, std::int64_t passes, double smoothing, int threads,
                        nb::handle job, nb::handle background, nb::handle weights);

// Energy deposited in the crystal by each of `photons` photons (photon_transport.hpp).
nb::object transport_function(nb::handle attenuation, nb::handle k_probability, nb::handle k_lines,
                              nb::handle electron, nb::handle cylinders, double grid_start, double grid_step,
                              double source_z, double beam_radius, double energy_lo, double energy_hi, double cutoff,
                              bool electrons, bool rayleigh, double radiation_length, std::uint64_t seed,
                              std::uint64_t stream, std::uint64_t first, std::int64_t photons, int threads);

}  // namespace tessik::engine
