"""A worked example: unfolding synthetic gamma spectra, four ways.

Run it with `make demo` or `python -m tessik.demo [--plot PATH | --no-plot]`.
It needs no input file: the spectrum is made here, with Poisson noise from a
fixed generator, so every run prints the same numbers.

Case 1, resolution only.  Lines at 662 keV (137Cs) and 1173/1332 keV (60Co)
on a falling continuum are folded with a scintillator-like Gaussian
resolution, FWHM = k*E*sqrt(E) with about 7 % at 662 keV, and deconvolved
with `richardson_lucy_cy`, which builds that Gaussian response itself.

Case 2, a full detector response.  The same kind of spectrum, now seen by a
detector that also loses photons (a falling efficiency) and records many of
the detected ones in a Compton continuum below the photopeak.  The response
is tabulated at a set of incident energies on the channel energies of an
older energy calibration, as a simulation or a calibration campaign gives
it; `process_response_cy` resamples it onto today's calibration and
interpolates it to every bin of the estimate, and `ML_EM_cy` unfolds with
it, dividing by the detection efficiency of each bin.  The unfolded lines
then hold the photons that reached the detector, not only those counted in
the photopeak.

Case 3, the library.  The lines of case 1 recorded in 4 keV channels by a
detector of the typical 3x3 in. NaI(Tl) resolution (`--resolution nai-3x3`:
7 % at 662 keV, 5.5 % at 1332 keV), unfolded with `tessik.unfold` over
`tessik.Response.gaussian`: the passes
stop by themselves once the refolded estimate explains the counts to
within their Poisson noise (`tessik.stop.deviance(1.0)`), and a bootstrap
of Poisson replicas gives the uncertainty of every bin.  It prints the
counts in each line with their uncertainty, summed over the line's bins
with the covariance (the bins of an unfolded spectrum are correlated, so
the per-bin errors do not add up in quadrature), and plots the estimate
with its +-1 sigma band and the deviance of every pass.

Case 4, a detector model.  Lines at 356, 662, 1173 and 1332 keV on a weak
continuum, seen by the analytic response of a 3x3 in. NaI(Tl) crystal
(`tessik.Response.detector`: photopeak, Compton continuum, escapes), are
unfolded twice: with a Gaussian response of the same resolution, as if
every recorded photon sat in its photopeak, and with the model itself.  The
Gaussian turns the Compton continuum into false low-energy flux and loses
most of the high lines' photons into it; the model gives back the photons
emitted, line by line and in the continuum.

The table gives, per line, the FWHM of the photopeak as the detector
records it and of the line in the unfolded estimate, and its counts above
everything else in the spectrum: emitted (true), in the measured photopeak,
and in the estimate.  The plot shows the measured, unfolded and true
spectra of both cases in counts per keV.  Two things in it are the methods'
own and not faults: the ringing beside strong lines, usual for
Richardson-Lucy and ML-EM iterated this long, and an estimate that follows
the noise where the measurement holds only a few counts per channel.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import tessik
from tessik.detector import preset
from tessik.gaussian import SIGMA_TO_FWHM

# K_SCINTILLATOR: FWHM = K * E * sqrt(E) with E in keV, 7 % of 662 keV at 662 keV:
# richardson_lucy_cy's law, which cases 1 and 2 use with the module's routines.
from tessik.options import K_SCINTILLATOR
from tessik.plotting import INSTALL_HINT, pyplot
from tessik.utils.numerics.native import deconvolution

ELECTRON_MASS_KEV = 511.0

# (energy in keV, emitted photons)
LINES = ((662.0, 150000.0), (1173.0, 60000.0), (1332.0, 60000.0))
NOISE_GENERATOR = 662
# The typical resolution of a 3x3 in. NaI(Tl) detector, cases 3 and 4.
NAI = preset("nai-3x3")
DEFAULT_PLOT = "demo_unfolding.png"
# keV: nothing below reaches the detector, so the estimate of case 2 starts here.
LOW_ENERGY = 150.0


# ---------------------------------------------------------------- physics

def fwhm(energy, k=K_SCINTILLATOR):
    return k * energy * np.sqrt(energy)


def continuum(axis, width):
    """Photons per bin of `width` keV centred on `axis`: scattered radiation on a flat floor.

    The detector housing absorbs what lies below about LOW_ENERGY; the
    continuum rises smoothly from there.
    """
    above = np.clip(axis - LOW_ENERGY, 0.0, None)
    density = (4000.0 * np.exp(-axis / 250.0) + 20.0) * (1.0 - np.exp(-(above / 40.0) ** 2))
    return density * width


def line_bin(axis, energy):
    return int(np.argmin(np.abs(axis - energy)))


def fold(response, truth, channels):
    """Expected counts per channel: the CSR response transposed times the true spectrum."""
    offsets, indices, values = response
    rows = np.repeat(np.arange(offsets.size - 1), np.diff(offsets))
    return np.bincount(indices, weights=values * truth[rows], minlength=channels)


def efficiency(energy):
    """Probability that a photon of this energy interacts in the detector at all."""
    return 0.6 * (energy / 200.0) ** -0.35


def peak_to_total(energy):
    """Fraction of the interacting photons that deposit their full energy."""
    return 1.0 / (1.0 + (energy / 650.0) ** 1.3)


def compton_shape(energy, deposited):
    """Klein-Nishina distribution of the energy left by one Compton scatter, up to the edge."""
    alpha = energy / ELECTRON_MASS_KEV
    edge = energy * 2.0 * alpha / (1.0 + 2.0 * alpha)
    s = np.clip(deposited / energy, 0.0, edge / energy)
    shape = 2.0 + s * s / (alpha * alpha * (1.0 - s) ** 2) + s / (1.0 - s) * (s - 2.0 / alpha)
    return np.where((deposited >= 0.0) & (deposited <= edge), shape, 0.0)


class Detector:
    """A scintillator: Gaussian photopeak, single-scatter Compton continuum, falling efficiency."""

    def __init__(self, channel_energy):
        self.axis = np.ascontiguousarray(channel_energy, dtype=np.float64)
        sigma = fwhm(np.clip(self.axis, 1.0, None)) / SIGMA_TO_FWHM
        # The resolution smears every deposited energy; its rows are the
        # module's own Gaussian response of the channel axis.
        self.smearing = deconvolution.build_gaussian_response(self.axis.copy(), sigma)

    def photopeak(self, energy):
        """Counts per channel in the full-energy peak, for one photon of `energy` keV."""
        # The deposit is shared between the two channels around `energy`, so
        # that the centroid of the peak sits at `energy` exactly.
        deposit = np.zeros_like(self.axis)
        right = int(np.searchsorted(self.axis, energy))
        t = (energy - self.axis[right - 1]) / (self.axis[right] - self.axis[right - 1])
        deposit[right - 1], deposit[right] = 1.0 - t, t
        weight = efficiency(energy) * peak_to_total(energy)
        return weight * fold(self.smearing, deposit, self.axis.size)

    def response_row(self, energy):
        """Counts per channel, photopeak and Compton continuum, for one photon of `energy` keV."""
        compton = compton_shape(energy, self.axis)
        compton *= efficiency(energy) * (1.0 - peak_to_total(energy)) / compton.sum()
        return self.photopeak(energy) + fold(self.smearing, compton, self.axis.size)


# ---------------------------------------------------------------- measures

@dataclass
class LineResult:
    energy: float
    fwhm_before: float
    fwhm_after: float
    true_counts: float
    measured_counts: float
    unfolded_counts: float


def line_windows(width_of):
    """Per line, the energy interval that holds its counts: +-1.5 FWHM, split halfway to a neighbour."""
    windows = []
    energies = [e for e, _ in LINES]
    for i, e in enumerate(energies):
        lo, hi = e - 1.5 * width_of(e), e + 1.5 * width_of(e)
        if i > 0:
            lo = max(lo, 0.5 * (energies[i - 1] + e))
        if i + 1 < len(energies):
            hi = min(hi, 0.5 * (e + energies[i + 1]))
        windows.append((lo, hi))
    return windows


def net_counts(axis, spectrum, baseline, window):
    lo, hi = window
    inside = (axis >= lo) & (axis < hi)
    return float(np.sum(spectrum[inside] - baseline[inside]))


def full_width_half_maximum(axis, spectrum, baseline, window, centre):
    """FWHM of the peak near `centre` above `baseline`, by linear interpolation at half height.

    NaN when the signal does not fall to half height inside the window on
    both sides: the peak is not resolved from its neighbour.
    """
    lo, hi = window
    inside = np.flatnonzero((axis >= lo) & (axis < hi))
    signal = spectrum[inside] - baseline[inside]
    energies = axis[inside]
    near = np.abs(energies - centre) <= 0.25 * (hi - lo)
    top = np.flatnonzero(near)[np.argmax(signal[near])]
    half = 0.5 * signal[top]

    def crossing(step):
        i = top
        while 0 <= i + step < signal.size:
            if signal[i + step] <= half:
                a, b = signal[i + step], signal[i]
                return energies[i] + (energies[i + step] - energies[i]) * (b - half) / (b - a)
            i += step
        return math.nan

    return float(crossing(1) - crossing(-1))


# ---------------------------------------------------------------- the two cases

@dataclass
class Case:
    title: str
    axis: np.ndarray          # channel energies of the measurement
    measured: np.ndarray
    estimate_axis: np.ndarray
    unfolded: np.ndarray
    truth: np.ndarray         # on estimate_axis
    lines: list
    timings: dict
    note: str


def measure_lines(measured_axis, measured, expected, photopeaks, estimate_axis, unfolded, truth):
    """The table rows: each line's peak measured above everything else the detector records.

    The FWHM before is that of the line's photopeak as the detector records
    it, without noise: the resolution the unfolding starts from.  The
    baseline of a line in the measured spectrum is the expected spectrum
    without that line's photopeak (the continuum, the Compton continua, the
    tails of the other lines); in the estimate it is the true spectrum
    without the line.
    """
    results = []
    for (energy, photons), window, peak in zip(LINES, line_windows(fwhm), photopeaks):
        line_only = np.zeros_like(truth)
        line_only[line_bin(estimate_axis, energy)] = photons
        before = expected - peak
        after = truth - line_only
        results.append(LineResult(
            energy,
            full_width_half_maximum(measured_axis, peak, np.zeros_like(peak), window, energy),
            full_width_half_maximum(estimate_axis, unfolded, after, window, energy),
            photons,
            net_counts(measured_axis, measured, before, window),
            net_counts(estimate_axis, unfolded, after, window)))
    return results


def resolution_case(rng, iterations):
    """Case 1: Gaussian resolution only, deconvolved by richardson_lucy_cy."""
    axis = np.arange(1.0, 2049.0)                    # 1 keV channels, centres 1 ... 2048 keV
    sigma = fwhm(axis) / SIGMA_TO_FWHM
    resolution = deconvolution.build_gaussian_response(axis.copy(), sigma)
    truth = continuum(axis, 1.0)
    expected = fold(resolution, truth, axis.size)
    photopeaks = []
    for energy, photons in LINES:
        line_only = np.zeros_like(axis)
        line_only[line_bin(axis, energy)] = photons
        photopeaks.append(fold(resolution, line_only, axis.size))
        truth += line_only
        expected += photopeaks[-1]
    measured = rng.poisson(expected).astype(np.float64)
    sensitivity = np.ones_like(axis)

    t0 = time.perf_counter()
    unfolded = deconvolution.richardson_lucy_cy(axis, measured, K_SCINTILLATOR, sensitivity, iterations)
    elapsed = time.perf_counter() - t0

    return Case("Gaussian resolution, richardson_lucy_cy", axis, measured, axis, unfolded, truth,
                measure_lines(axis, measured, expected, photopeaks, axis, unfolded, truth),
                {f"richardson_lucy_cy, {iterations} passes": elapsed},
                f"{axis.size} channels of 1 keV, FWHM = k*E*sqrt(E), k = {K_SCINTILLATOR:.5g}")


def reference_energies(low, high):
    """Incident energies of the tabulated response, half a FWHM of the photopeak apart.

    Interpolating between two tabulated rows blends two photopeaks; the blend
    reads as one line in between only while the rows lie well within one
    FWHM of each other, so the table follows the resolution.
    """
    energies = [low]
    while energies[-1] < high:
        energies.append(min(energies[-1] + max(0.5 * float(fwhm(energies[-1])), 8.0), high))
    return np.array(energies)


def detector_case(rng, iterations):
    """Case 2: a tabulated detector response, process_response_cy, then ML_EM_cy."""
    channels = np.arange(1024.0)
    measured_axis = 1.0 + 2.0 * channels             # today's calibration, keV per channel
    table_axis = -3.0 + 2.012 * channels             # the calibration of the tabulation
    bin_width = 4.0
    estimate_axis = np.arange(LOW_ENERGY, 2000.0, bin_width)

    reference = reference_energies(LOW_ENERGY, estimate_axis[-1])
    tabulation = Detector(table_axis)
    matrix = np.array([tabulation.response_row(e) for e in reference])

    # The measurement sees the exact detector: a row for every bin of the
    # continuum and one at the energy of every line.
    exact = Detector(measured_axis)
    truth = continuum(estimate_axis, bin_width)
    expected = truth @ np.array([exact.response_row(e) for e in estimate_axis])
    photopeaks = []
    for energy, photons in LINES:
        truth[line_bin(estimate_axis, energy)] += photons
        expected += photons * exact.response_row(energy)
        photopeaks.append(photons * exact.photopeak(energy))
    measured = rng.poisson(expected).astype(np.float64)

    t0 = time.perf_counter()
    offsets, indices, values = deconvolution.process_response_cy(
        matrix, reference, table_axis, estimate_axis, measured_axis)
    t1 = time.perf_counter()
    # The sensitivity of a bin is its detection efficiency: the sum of its row.
    rows = np.repeat(np.arange(estimate_axis.size), np.diff(offsets))
    sensitivity = np.bincount(rows, weights=values, minlength=estimate_axis.size)
    t2 = time.perf_counter()
    unfolded = deconvolution.ML_EM_cy(measured, offsets, indices, values, sensitivity, iterations)
    t3 = time.perf_counter()

    timings = {
        f"process_response_cy, {reference.size} x {table_axis.size} table -> {estimate_axis.size} rows, "
        f"{values.size} entries": t1 - t0,
        "sensitivity (row sums)": t2 - t1,
        f"ML_EM_cy, {iterations} passes": t3 - t2,
    }
    return Case("Detector response, process_response_cy + ML_EM_cy", measured_axis, measured,
                estimate_axis, unfolded, truth,
                measure_lines(measured_axis, measured, expected, photopeaks, estimate_axis, unfolded, truth),
                timings,
                f"{measured_axis.size} channels of 2 keV, response tabulated at {reference.size} "
                f"energies from {reference[0]:.0f} to {reference[-1]:.0f} keV, "
                f"estimate in {bin_width:.0f} keV bins")


@dataclass
class LibraryCase:
    axis: np.ndarray
    measured: np.ndarray
    truth: np.ndarray
    result: "tessik.Unfolding"
    lines: list                # (energy, true counts, unfolded counts, std)
    seconds: float
    replicas: int


def library_case(rng, replicas=100):
    """Case 3: tessik.unfold with a stopping rule and a bootstrap, on 4 keV channels."""
    axis = np.arange(2.0, 2048.0, 4.0)               # 512 channels of 4 keV
    response = tessik.Response.gaussian(axis, fwhm=NAI.coefficients)
    truth = continuum(axis, 4.0)
    for energy, photons in LINES:
        truth[line_bin(axis, energy)] += photons
    measured = rng.poisson(response.fold(truth))     # integer counts, as an instrument writes them

    t0 = time.perf_counter()
    result = tessik.unfold(measured, response, iterations=2000, stop=tessik.stop.deviance(1.0),
                           sensitivity=np.ones_like(axis), uncertainty="bootstrap", replicas=replicas,
                           seed=NOISE_GENERATOR)
    seconds = time.perf_counter() - t0

    lines = []
    for (energy, photons), (lo, hi) in zip(LINES, line_windows(lambda e: float(NAI.fwhm(e)))):
        inside = np.flatnonzero((axis >= lo) & (axis < hi))
        baseline = continuum(axis, 4.0)[inside]
        counts = float(np.sum(result.estimate[inside] - baseline))
        std = math.sqrt(float(result.covariance[np.ix_(inside, inside)].sum()))
        lines.append((energy, photons, counts, std))
    return LibraryCase(axis, measured.astype(np.float64), truth, result, lines, seconds, replicas)


def print_library_case(case, out):
    r = case.result
    print("Case 3: tessik.unfold, Gaussian resolution of a 3x3 in. NaI (nai-3x3), stop.deviance(1.0), bootstrap",
          file=out)
    print(f"  {case.axis.size} channels of 4 keV; stopped by {r.stopped_by} after {r.passes} passes "
          f"(deviance per channel {r.history.deviance[0]:.2f} after pass 1, {r.history.deviance[-1]:.3f} "
          f"at the stop); {case.replicas} Poisson replicas", file=out)
    for energy, true, counts, std in case.lines:
        print(f"  line {energy:.0f} keV: {counts:.0f} +- {std:.0f} unfolded, {true:.0f} true "
              f"({(counts - true) / std:+.1f} sigma)", file=out)
    print(f"  time: tessik.unfold with the bootstrap: {case.seconds * 1e3:.1f} ms", file=out)
    print(file=out)


# (energy in keV, emitted photons) of case 4, on a continuum of MODEL_CONTINUUM
# photons per keV at 0 keV falling by e every 400 keV.
MODEL_LINES = ((356.0, 4e6), (661.7, 6e6), (1173.2, 5e6), (1332.5, 5e6))
MODEL_CONTINUUM = 4e4
# keV either side of a line whose photons case 4 counts as the line's.
MODEL_WINDOW = 30.0


@dataclass
class ModelCase:
    rows: list                  # (what, truth, full model, Gaussian only), photons emitted
    passes: tuple               # (full model, Gaussian only)
    seconds: dict


def model_case(rng):
    """Case 4: a NaI spectrum made with the analytic detector model, unfolded by a Gaussian and by the model."""
    step = 5.0
    axis = np.arange(20.0, 1600.0, step)
    truth = MODEL_CONTINUUM * step * np.exp(-axis / 400.0)
    for energy, photons in MODEL_LINES:
        truth[line_bin(axis, energy)] += photons
    t0 = time.perf_counter()
    full = tessik.Response.detector("NaI", 7.62, 7.62, bins=axis, channels=axis, resolution="nai-3x3",
                                    distance=25.0)
    built = time.perf_counter() - t0
    measured = rng.poisson(full.fold(truth)).astype(np.float64)
    gaussian = tessik.Response.gaussian(axis, fwhm=NAI.coefficients)
    rule = tessik.stop.deviance(1.0)
    t0 = time.perf_counter()
    by_model = tessik.unfold(measured, full, iterations=2000, stop=rule)
    by_gaussian = tessik.unfold(measured, gaussian, iterations=2000, stop=rule)
    unfolded = time.perf_counter() - t0
    # The Gaussian's estimate counts photons recorded in their photopeak; the
    # model's recording probability of each bin turns them into photons emitted,
    # as far as the Gaussian can tell.
    gaussian_emitted = by_gaussian.estimate / full.efficiency
    rows = []
    for energy, _ in MODEL_LINES:
        inside = np.abs(axis - energy) <= MODEL_WINDOW
        rows.append((f"{energy:.0f} keV +-{MODEL_WINDOW:.0f}", truth[inside].sum(), by_model.estimate[inside].sum(),
                     gaussian_emitted[inside].sum()))
    between = (axis < 600.0) & (np.abs(axis - MODEL_LINES[0][0]) > MODEL_WINDOW)
    rows.append(("continuum < 600 keV", truth[between].sum(), by_model.estimate[between].sum(),
                 gaussian_emitted[between].sum()))
    return ModelCase(rows, (int(by_model.passes), int(by_gaussian.passes)),
                     {"Response.detector": built, "the two unfoldings": unfolded})


def print_model_case(case, out):
    print("Case 4: a 3x3 in. NaI crystal (tessik.Response.detector), unfolded by a Gaussian of its resolution "
          "and by the model", file=out)
    print(f"  photons emitted; stop.deviance(1.0) after {case.passes[0]} passes (model) and {case.passes[1]} "
          "(Gaussian)", file=out)
    print("  " + "  ".join(f"{h:>20}" for h in ("", "true", "full model", "Gaussian only")), file=out)
    for what, true, model, gaussian in case.rows:
        print("  " + "  ".join(f"{c:>20}" for c in (what, f"{true:.4g}", f"{model:.4g}", f"{gaussian:.4g}")),
              file=out)
    for what, seconds in case.seconds.items():
        print(f"  time: {what}: {seconds * 1e3:.1f} ms", file=out)
    print(file=out)


# ---------------------------------------------------------------- output

def print_case(number, case, out):
    print(f"Case {number}: {case.title}", file=out)
    print(f"  {case.note}", file=out)
    head = ("line keV", "FWHM before", "FWHM after", "true counts", "measured", "unfolded", "recovered")
    print("  " + "  ".join(f"{h:>11}" for h in head), file=out)
    for r in case.lines:
        before = "unresolved" if math.isnan(r.fwhm_before) else f"{r.fwhm_before:.1f} keV"
        after = "unresolved" if math.isnan(r.fwhm_after) else f"{r.fwhm_after:.1f} keV"
        cells = (f"{r.energy:.0f}", before, after, f"{r.true_counts:.0f}", f"{r.measured_counts:.0f}",
                 f"{r.unfolded_counts:.0f}", f"{100.0 * r.unfolded_counts / r.true_counts:.1f} %")
        print("  " + "  ".join(f"{c:>11}" for c in cells), file=out)
    for what, seconds in case.timings.items():
        print(f"  time: {what}: {seconds * 1e3:.1f} ms", file=out)
    print(file=out)


def plot_library_case(case, ax, history_ax, top):
    """The estimate of case 3 with its +-1 sigma band, and the deviance of every pass."""
    r = case.result
    width = 4.0
    ax.step(case.axis, case.measured / width, where="mid", color="0.55", lw=0.8, label="measured")
    ax.step(case.axis, case.truth / width, where="mid", color="tab:green", lw=1.0, label="true")
    ax.fill_between(case.axis, np.clip(r.estimate - r.std, 1e-3, None) / width, (r.estimate + r.std) / width,
                    step="mid", color="tab:red", alpha=0.3, lw=0, label="unfolded +-1 sigma")
    ax.step(case.axis, r.estimate / width, where="mid", color="tab:red", lw=0.9, label="unfolded")
    ax.set_yscale("log")
    ax.set_ylim(1.0, top)
    ax.set_xlim(0.0, 2050.0)
    ax.set_xlabel("energy / keV")
    ax.set_ylabel("counts per keV")
    ax.set_title(f"Case 3: tessik.unfold, stop.deviance(1.0) after {r.passes} passes, "
                 f"{case.replicas}-replica bootstrap", fontsize=10)
    ax.legend(loc="upper right")
    passes = np.arange(1, r.history.deviance.size + 1)
    history_ax.plot(passes, r.history.deviance, color="tab:blue", lw=1.0)
    history_ax.axhline(1.0, color="0.5", lw=0.8, ls="--")
    history_ax.set_yscale("log")
    history_ax.set_xlabel("pass")
    history_ax.set_ylabel("deviance per channel")
    history_ax.set_title("History of the deviance", fontsize=10)


def plot(cases, path, library=None):
    plt = pyplot()
    if plt is None:
        return False
    top = 3.0 * max(max(c.truth.max() / np.gradient(c.estimate_axis).min(), c.measured.max()) for c in cases)
    rows = len(cases) + (library is not None)
    fig = plt.figure(figsize=(10, 4.2 * rows), constrained_layout=True)
    grid = fig.add_gridspec(rows, 3)
    panels = [fig.add_subplot(grid[i, :]) for i in range(len(cases))]
    if library is not None:
        plot_library_case(library, fig.add_subplot(grid[len(cases), :2]), fig.add_subplot(grid[len(cases), 2]),
                          top)
    for number, (case, ax) in enumerate(zip(cases, panels), start=1):
        measured_width = np.gradient(case.axis)
        estimate_width = np.gradient(case.estimate_axis)
        ax.step(case.axis, case.measured / measured_width, where="mid", color="0.55", lw=0.8,
                label="measured")
        ax.step(case.estimate_axis, case.truth / estimate_width, where="mid", color="tab:green", lw=1.0,
                label="true")
        ax.step(case.estimate_axis, case.unfolded / estimate_width, where="mid", color="tab:red", lw=1.0,
                label="unfolded")
        for energy, _ in LINES:
            ax.axvline(energy, color="0.85", lw=0.6, zorder=0)
        ax.set_yscale("log")
        ax.set_ylim(1.0, top)
        ax.set_xlim(0.0, 2050.0)
        ax.set_xlabel("energy / keV")
        ax.set_ylabel("counts per keV")
        ax.set_title(f"Case {number}: {case.title}\n{case.note}", fontsize=10)
        ax.legend(loc="upper right")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tessik.demo", description=__doc__.splitlines()[0])
    parser.add_argument("--plot", default=DEFAULT_PLOT, metavar="PATH",
                        help=f"where to write the PNG plot (default: {DEFAULT_PLOT})")
    parser.add_argument("--no-plot", action="store_true", help="print the table only")
    parser.add_argument("--iterations", type=int, default=300, metavar="N",
                        help="passes of each unfolding (default: 300)")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(NOISE_GENERATOR)
    cases = [resolution_case(rng, args.iterations), detector_case(rng, args.iterations)]
    library = library_case(rng)
    model = model_case(rng)
    out = sys.stdout
    print("Unfolding a synthetic gamma spectrum: 662 keV (137Cs), 1173 and 1332 keV (60Co) on a falling "
          f"continuum, Poisson noise from np.random.default_rng({NOISE_GENERATOR}).", file=out)
    print("FWHM before: the photopeak as recorded; after: the line in the estimate.  Counts: above everything "
          "else in the spectrum;\n'recovered' is unfolded / true.\n", file=out)
    for number, case in enumerate(cases, start=1):
        print_case(number, case, out)
    print_library_case(library, out)
    print_model_case(model, out)

    if args.no_plot:
        return 0
    path = Path(args.plot)
    try:
        written = plot(cases, path, library)
    except OSError as exc:
        print(f"no plot: cannot write {path}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    if written:
        print(f"plot written to {path.resolve()}", file=out)
    else:
        print(f"no plot: matplotlib is not installed ({INSTALL_HINT})", file=out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
