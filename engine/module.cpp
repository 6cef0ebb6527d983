// tessik._engine: ML-EM for batches of spectra, on every core, with stopping
// rules, continuation and the Jacobian of the estimate.  The numerics are the
// headers in kernels/; this file only declares the functions to Python.
#include <nanobind/nanobind.h>

#include "calls.hpp"
#include "entry_points.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tessik::engine::Job;
using tessik::engine::MlemResult;

// Runs when Python imports the extension and registers its two classes and its functions. Each
// binding ties a Python name, its keywords and its defaults to a function in tessik::engine, and
// array arguments travel on as plain handles. Keywords are matched to the C++ parameters by
// position, so their order must follow the C++ signature; nb::kw_only() takes up no parameter. The
// nb::sig texts are shown as written and not derived from the binding, so a changed default or
// argument has to be edited in both places.
NB_MODULE(_engine, m) {
    // Adjacent string literals are joined with nothing between them, so each piece that continues
    // a sentence needs its own space at the break.
    m.doc() =
        "ML-EM unfolding of many spectra at once, bit for bit as ML_EM_cy.\n\n"
        "Every call copies its array arguments when it starts, with the interpreter lock held, and "
        "computes only with those copies: another thread may resize or write the arrays while a call "
        "runs (the call then computes with what it copied, or refuses a response that is no longer a "
        "valid CSR matrix at that moment), but cannot make it read freed or foreign memory. Array "
        "subclasses are read through a plain ndarray view, so none of their Python attributes runs.";

    // Needs to be registered for the nb::cast at the end of an mlem call to succeed. There is no
    // constructor, so Python code gets such an object from mlem alone. The attributes cannot be
    // reassigned, which does not by itself make the arrays behind them read-only.
    nb::class_<MlemResult>(m, "MlemResult",
                           "What mlem returns: the estimates, the passes run and why each spectrum stopped.")
        .def_ro("estimate", &MlemResult::estimate, nb::sig("def estimate(self) -> numpy.ndarray"),
                "float64 (n,) or (k, n), C order: the estimate of each spectrum.")
        .def_ro("passes", &MlemResult::passes, nb::sig("def passes(self) -> numpy.ndarray"),
                "int64, shape counts.shape[:-1]: the passes each spectrum ran.")
        .def_ro("reason", &MlemResult::reason, nb::sig("def reason(self) -> numpy.ndarray"),
                "int8, shape counts.shape[:-1]: 0 iterations, 1 tolerance, 2 deviance, 3 discrepancy.")
        .def_ro("deviance", &MlemResult::deviance, nb::sig("def deviance(self) -> numpy.ndarray | None"),
                "With history=True, float64 counts.shape[:-1] + (P,): the deviance per channel after each "
                "pass, NaN after a spectrum stopped; else None.")
        .def_ro("change", &MlemResult::change, nb::sig("def change(self) -> numpy.ndarray | None"),
                "With history=True, float64 counts.shape[:-1] + (P,): the relative change of each pass, NaN "
                "after a spectrum stopped; else None.")
        .def_ro("expected_deviance", &MlemResult::expected_deviance,
                nb::sig("def expected_deviance(self) -> numpy.ndarray | None"),
                "With history=True, float64 counts.shape[:-1] + (P,): after each pass, the expectation of the "
                "deviance per channel under Poisson counts at the refolded means, sum_i D(e_i) / m (see "
                "expected_deviance), where the discrepancy rule is on (NaN after a spectrum stopped); else "
                "None (without the history or the rule).");

    // The counters and the flag are atomics because one thread reads or cancels while another
    // computes. Relaxed order is enough, since no other data is published through them. It also
    // means that done and total are two separate reads, not one snapshot, and that a progress
    // fraction must allow for total being 0 before the start. cancel() merely sets the flag and
    // returns without waiting for the call to end.
    nb::class_<Job>(m, "Job",
                    "A handle on a call of mlem_jacobian or mlem_std, passed as job=: its progress, read from "
                    "any thread while the call runs, and cancel() to stop it between passes.")
        .def(nb::init<>())
        .def_prop_ro(
            "done", [](const Job& j) { return j.done.load(std::memory_order_relaxed); },
            "Units of work done so far (passes of the estimate, then passes x blocks of 16 channels).")
        .def_prop_ro(
            "total", [](const Job& j) { return j.total.load(std::memory_order_relaxed); },
            "Units of the whole call, 0 until it has started.")
        .def_prop_ro(
            "cancelled", [](const Job& j) { return j.cancelled.load(std::memory_order_relaxed); },
            "Whether cancel() was called.")
        .def(
            "cancel", [](Job& j) { j.cancelled.store(true, std::memory_order_relaxed); },
            "Stops the call between passes (within about 20 ms); the call then raises RuntimeError.");

    // Array arguments accept None at the binding so that the engine's own
    // check names the argument and the dtype it wanted.
    m.def("mlem", &tessik::engine::mlem_function, "counts"_a.none(), "offsets"_a.none(), "indices"_a.none(),
          "values"_a.none(), nb::kw_only(), "sensitivity"_a.none(), "start"_a.none() = nb::none(),
          "iterations"_a = 100, "tolerance"_a = 0.0, "deviance_target"_a = 0.0, "smoothing"_a = 0.0,
          "history"_a = false, "threads"_a = 0, "background"_a.none() = nb::none(),
          "discrepancy_target"_a = 0.0,
          nb::sig("def mlem(counts: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, "
                  "values: numpy.ndarray, *, sensitivity: numpy.ndarray, start: numpy.ndarray | None = None, "
                  "iterations: int = 100, tolerance: float = 0.0, deviance_target: float = 0.0, "
                  "smoothing: float = 0.0, history: bool = False, threads: int = 0, "
                  "background: numpy.ndarray | None = None, discrepancy_target: float = 0.0) -> MlemResult"),
          "ML-EM of every spectrum of counts (m,) or (k, m) over the CSR response (offsets, indices, "
          "values) of n bins, with per-spectrum stopping rules; bit for bit ML_EM_cy's passes. "
          "background (m,) or (k, m), known expected counts >= 0, makes the model of every pass "
          "e = (R^T x) + b. discrepancy_target tau > 0 stops a spectrum once its deviance is at most tau "
          "times its expectation at e (reason 3). "
          "Ctrl-C stops it between passes (KeyboardInterrupt).");

    // The value is an average over the possible counts. At mu = 1 a count of 0 contributes a
    // deviance of 2, a count of 1 contributes 0 and a count of 2 contributes 2 (2 ln 2 - 1) =
    // 0.77, each weighted by its Poisson probability.
    m.def("expected_deviance", &tessik::engine::expected_deviance_function, "mu"_a.none(),
          nb::sig("def expected_deviance(mu: numpy.ndarray) -> numpy.ndarray"),
          "D(mu) for every element of mu (float64 (m,)): the expectation of the Poisson deviance "
          "2 (Y ln(Y / mu) - (Y - mu)) of one channel under Y ~ Poisson(mu), to 2e-8 relative "
          "(a table of E[ln(1 + Y)] below mu = 20, the asymptotic expansion in 1/mu above); 0 at mu = 0, NaN for mu < 0 or NaN.");

    // By this formula z = 0 gives 0.5. At z = -10 erf rounds to -1 and the result is exactly 0, so
    // very small lower tails are not resolved.
    m.def("normal_cdf", &tessik::engine::normal_cdf_function, "z"_a.none(),
          nb::sig("def normal_cdf(z: numpy.ndarray) -> numpy.ndarray"),
          "The standard normal CDF 0.5 * (1 + erf(z / sqrt 2)) of every element of z (float64 (m,)), "
          "with the C library's erf, the one math.erf calls: the same values as evaluating it with math.erf.");

    // The record is kept per thread, so a test has to ask from the thread that called mlem. A call
    // with iterations = 0, an empty batch or an interrupted run leaves the previous answer in
    // place.
    m.def("_last_path", &tessik::engine::last_path_function,
          nb::sig("def _last_path() -> tuple[str, int] | None"),
          "For the tests: (path, threads) of this thread's last mlem call that ran passes, or None.");

    // Both numbers are running totals, so a test has to compare the values before and after the
    // calls it is interested in.
    m.def("_cache_counts", &tessik::engine::cache_counts_function,
          nb::sig("def _cache_counts() -> tuple[int, int]"),
          "For the tests: (responses prepared, kept responses compared element by element) so far.");

    // channels has no default because the CSR arrays do not tell how many columns the response
    // has. With offsets (0, 2, 3), indices (0, 1, 1), values (1, 0.5, 1) and x = (2, 3), two
    // channels receive 2 and 0.5 * 2 + 3 = 4.
    m.def("fold", &tessik::engine::fold_function, "x"_a.none(), "offsets"_a.none(), "indices"_a.none(),
          "values"_a.none(), "channels"_a, nb::kw_only(), "threads"_a = 0,
          nb::sig("def fold(x: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, "
                  "values: numpy.ndarray, channels: int, *, threads: int = 0) -> numpy.ndarray"),
          "The expected counts R^T x of x (n,) or (k, n) on `channels` channels, in ML_EM_cy's order.");

    // Unlike in mlem, start and iterations have no default and must be named by the caller. With
    // scale = 2, folded values (1, 2, 3), groups (0, 1, 0) and no rest, the means of that row are
    // 2 + 6 = 8 for group 0 and 4 for group 1. The last axis is m long, which leaves room for one
    // group per channel.
    m.def("holdout_means", &tessik::engine::holdout_function, "counts"_a.none(), "offsets"_a.none(),
          "indices"_a.none(), "values"_a.none(), "groups"_a.none(), nb::kw_only(), "sensitivity"_a.none(),
          "start"_a.none(), "iterations"_a, "scale"_a, "background"_a.none() = nb::none(),
          "rest"_a.none() = nb::none(), "smoothing"_a = 0.0, "threads"_a = 0,
          nb::sig("def holdout_means(counts: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, "
                  "values: numpy.ndarray, groups: numpy.ndarray, *, sensitivity: numpy.ndarray, "
                  "start: numpy.ndarray, iterations: int, scale: float, background: numpy.ndarray | None = None, "
                  "rest: numpy.ndarray | None = None, smoothing: float = 0.0, threads: int = 0) "
                  "-> tuple[numpy.ndarray, numpy.ndarray]"),
          "The hold-out's passes: every row of counts (k, m) runs `iterations` ML-EM passes from its row of "
          "start (k, n) (with background (k, m) in the model when given), and after pass p "
          "means[p - 1, row, g] sums mu_i = scale * (R^T x_p)_i (+ rest[row, i]) over the channels i with "
          "groups[row, i] == g, in ascending channel order from 0.0: the bits of one mlem pass, one fold "
          "and one numpy.bincount per pass. Returns (estimate (k, n), means (iterations, k, m)). "
          "Ctrl-C stops it between passes (KeyboardInterrupt).");

    // passes is required and there are no stopping rules, since the derivative belongs to a fixed
    // number of passes. With one bin, sensitivity 1, response (0.5, 0.5), no smoothing and no
    // background, one pass from 1.0 gives the sum of the two counts, so J is (1, 1).
    m.def("mlem_jacobian", &tessik::engine::jacobian_function, "counts"_a.none(), "offsets"_a.none(),
          "indices"_a.none(), "values"_a.none(), nb::kw_only(), "sensitivity"_a.none(),
          "start"_a.none() = nb::none(), "passes"_a, "smoothing"_a = 0.0, "threads"_a = 0,
          "job"_a.none() = nb::none(), "background"_a.none() = nb::none(),
          nb::sig("def mlem_jacobian(counts: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, "
                  "values: numpy.ndarray, *, sensitivity: numpy.ndarray, start: numpy.ndarray | None = None, "
                  "passes: int, smoothing: float = 0.0, threads: int = 0, job: Job | None = None, "
                  "background: numpy.ndarray | None = None) -> numpy.ndarray"),
          "J (n, m): d estimate[j] / d counts[i] after exactly `passes` passes, by forward-mode "
          "differentiation along the trajectory. Ctrl-C (KeyboardInterrupt) or job.cancel() "
          "(RuntimeError) stops it between passes.");

    // Takes the arguments of mlem_jacobian plus weights. If J is (1, 1) for a bin and the counts
    // are (3, 1), the result is sqrt(3 + 1) = 2; weights (4, 5) make it sqrt(9) = 3. The grouping
    // of the sum is part of the contract, because another order of additions can change the last
    // bits.
    m.def("mlem_std", &tessik::engine::std_function, "counts"_a.none(), "offsets"_a.none(), "indices"_a.none(),
          "values"_a.none(), nb::kw_only(), "sensitivity"_a.none(), "start"_a.none() = nb::none(), "passes"_a,
          "smoothing"_a = 0.0, "threads"_a = 0, "job"_a.none() = nb::none(), "background"_a.none() = nb::none(),
          "weights"_a.none() = nb::none(),
          nb::sig("def mlem_std(counts: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, "
                  "values: numpy.ndarray, *, sensitivity: numpy.ndarray, start: numpy.ndarray | None = None, "
                  "passes: int, smoothing: float = 0.0, threads: int = 0, job: Job | None = None, "
                  "background: numpy.ndarray | None = None, weights: numpy.ndarray | None = None) -> numpy.ndarray"),
          "std (n,): sqrt(sum over channels i of (J[j, i] * sqrt(w[i]))**2), the propagated "
          "standard deviation under Poisson counts of variance w = weights (m,) when given (the model's "
          "means, say), else w = counts, J as mlem_jacobian gives it, without holding J or "
          "the covariance; the sum runs over groups of 64 channels in ascending order, each group's "
          "own sum in ascending order from 0.0. Stopped as mlem_jacobian.");

    // Many neighbouring parameters are plain numbers, so two swapped keywords could still compile
    // and would exchange their meaning without an error. Cylinder order matters: a cylinder
    // enclosed by another must come before it, or the outer one owns its points, and the scored
    // one has to be number 0. With first = 1000 and photons = 1000 the call covers photons 1000 to
    // 1999 of the stream. A grid_start of 1 and a grid_step of 0.01 put grid point 100 at exp(1) =
    // 2.718 keV.
    m.def("transport", &tessik::engine::transport_function, "attenuation"_a.none(), "k_probability"_a.none(),
          "k_lines"_a.none(), "electron"_a.none(), "cylinders"_a.none(), nb::kw_only(), "grid_start"_a,
          "grid_step"_a, "source_z"_a, "beam_radius"_a = 0.0, "energy_lo"_a, "energy_hi"_a, "cutoff"_a = 1.0,
          "electrons"_a = true, "rayleigh"_a = false, "radiation_length"_a = 0.0, "seed"_a = 0, "stream"_a = 0,
          "first"_a = 0, "photons"_a, "threads"_a = 0,
          nb::sig("def transport(attenuation: numpy.ndarray, k_probability: numpy.ndarray, k_lines: numpy.ndarray, "
                  "electron: numpy.ndarray, cylinders: numpy.ndarray, *, grid_start: float, grid_step: float, "
                  "source_z: float, beam_radius: float = 0.0, energy_lo: float, energy_hi: float, "
                  "cutoff: float = 1.0, electrons: bool = True, rayleigh: bool = False, "
                  "radiation_length: float = 0.0, seed: int = 0, "
                  "stream: int = 0, first: int = 0, photons: int, threads: int = 0) -> numpy.ndarray"),
          "Energy (keV, float64 (photons,)) that each photon first ... first + photons - 1 of the stream "
          "(seed, stream) deposits in cylinder 0, by photon transport with coupled electrons through coaxial "
          "cylinders (radius, z0, z1, material; the first that holds a point owns it). attenuation "
          "(4 M, G): photoelectric, Compton, pair and Rayleigh 1/cm of each of M materials at the grid "
          "energies grid_start * exp(g * grid_step) keV; k_probability (4 M, G) and k_lines (4 M, 4): per K "
          "shell the probability that a photoabsorption emits its X-ray, and (edge, K-alpha, K-beta, K-beta "
          "share); electron (2, G): the crystal's CSDA range (cm) and radiative yield, radiation_length its "
          "radiation length (cm) for the electrons' multiple scattering (0: straight tracks). Source: an isotropic "
          "point at (0, 0, source_z), or with beam_radius > 0 a beam along +z over r <= beam_radius; "
          "energies uniform on [energy_lo, energy_hi]. The same bits for any number of threads. "
          "Ctrl-C stops it (KeyboardInterrupt).");
}
