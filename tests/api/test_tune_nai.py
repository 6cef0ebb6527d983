"""Lines held out of a tune, on a 3x3 in. NaI spectrum of the reference simulation.

The spectrum: Cs-137 (661.66 keV), K-40 (1460.82) and Co-60 (1173.23, 1332.49) of known photons
emitted, over a smooth continuum, each from `Response.simulate` (typical housing, point source at
25 cm), drawn as Poisson counts.  The analytic model (`Response.detector`) is tuned on Cs-137 and
K-40 with their activities known (`Response.tune`, ln f linear in ln E: two lines, two parameters)
and then predicts the photons of Co-60's two lines by `tessik.lines`.  The residual is judged by the
counting std alone and with the tune's own uncertainty, beside the untuned model's.

    cd tests && ../.venv/bin/python api/test_tune_nai.py [--photons N] [--seed S]

prints the table of docs/reference-simulation.md (the heavy run's figures).
"""

import functools

import numpy as np
import pytest

import tessik
from tessik.detector.tune import efficiency_factor

SIZE = ("NaI", 7.62, 7.62)
DISTANCE = 25.0
EDGES = np.arange(20.0, 1722.0, 4.0)                 # channel edges of the simulation, keV
CHANNELS = 0.5 * (EDGES[:-1] + EDGES[1:])             # the model's channels: their centres
BINS = np.arange(40.0, 1720.0, 4.0)                   # the model's incident energies
CONTINUUM = np.linspace(50.0, 1700.0, 34)             # bins of the simulated continuum
LIVE_TIME = 1000.0
# Bq: the photons emitted are A T p of tessik.nuclides' emission probabilities.
ACTIVITY = {"Cs-137": 1000.0, "K-40": 6000.0, "Co-60": 600.0}
TUNED_ON = ("Cs-137", "K-40")
LINES = [(name, line.energy, line.probability) for name in ("Cs-137", "Co-60", "K-40")
         for line in tessik.nuclides.get(name).lines if line.energy > 100.0]   # not the Ba K X-rays
LINES.sort(key=lambda x: x[1])
ENERGIES = np.array([e for _, e, _ in LINES])
HELD = [i for i, (name, _, _) in enumerate(LINES) if name not in TUNED_ON]
LIGHT = dict(photons=2_000_000, continuum=200_000)
HEAVY = dict(photons=1_000_000_000, continuum=20_000_000)


def continuum_shape(e):
    """Photons per keV of the smooth continuum, relative."""
    return np.exp(-e / 400.0)


@functools.lru_cache(maxsize=2)
def simulated(photons, continuum, seed=2026):
    """The expected spectrum per unit of the line photons, its parts, and the true photons of each line.

    Returns (line_rows (L, m), continuum counts (m,), photons per line (L,), full-energy events per
    emitted photon (L,)); the rows per emitted photon, the continuum in counts for the same live time.
    """
    rows, peak = [], []
    for k, (_, e, _) in enumerate(LINES):
        r = tessik.Response.simulate(*SIZE, bins=[e - 0.01, e + 0.01], channels=EDGES, photons_per_bin=photons,
                                     distance=DISTANCE, resolution="nai-3x3", seed=seed + k)
        rows.append(r.fold([1.0]))
        # The full-energy peak alone: the deposits (before the resolution) in the channel that holds E.
        offsets, channels, counts = r.deposits
        peak.append(counts[channels == np.searchsorted(EDGES, e) - 1].sum() / photons)
    c = tessik.Response.simulate(*SIZE, bins=CONTINUUM, channels=EDGES, photons_per_bin=continuum,
                                 distance=DISTANCE, resolution="nai-3x3", seed=seed + 100)
    width = np.diff(CONTINUUM)
    weights = continuum_shape(0.5 * (CONTINUUM[:-1] + CONTINUUM[1:])) * width
    photons_emitted = np.array([ACTIVITY[name] * LIVE_TIME * p for name, _, p in LINES])
    lines_mean = photons_emitted @ np.array(rows)
    # As many counts in the continuum as in the lines.
    cont = c.fold(weights)
    cont = cont * lines_mean.sum() / cont.sum()
    return np.array(rows), cont, photons_emitted, np.array(peak)


@functools.lru_cache(maxsize=1)
def model():
    return tessik.Response.detector(*SIZE, bins=BINS, channels=CHANNELS, resolution="nai-3x3", distance=DISTANCE)


@functools.lru_cache(maxsize=1)
def model_peak():
    """The model's full-energy efficiency at each line: its row without the resolution, in E's channel."""
    r = tessik.Response.detector(*SIZE, bins=ENERGIES, channels=CHANNELS, resolution=None, distance=DISTANCE)
    return np.array([r.fold(np.eye(ENERGIES.size)[k])[np.searchsorted(EDGES, e) - 1]
                     for k, e in enumerate(ENERGIES)])


def spectrum(total, photons, continuum, seed, noise=True):
    """Counts of `total` expected counts and the true photons of each line at that level."""
    rows, cont, emitted, _ = simulated(photons, continuum)
    mean = emitted @ rows + cont
    scale = total / mean.sum()
    mu = scale * mean
    counts = np.random.default_rng(seed).poisson(mu).astype(np.float64) if noise else mu
    return counts, scale * emitted, scale


def held_out(counts, truth, scale, peak=None):
    """The tune on Cs-137 and K-40 and the held-out residuals of Co-60, tuned and untuned.

    With `peak`, the simulation's full-energy events per emitted photon, each response's
    ``peak_ratio`` is what a full-energy peak area alone would give over the truth: the
    simulation's full-energy efficiency over the response's.
    """
    names = ["Cs-137", "K-40", "Co-60"]
    # Co-60 is named so that the tune's line fit holds its peaks as lines; none of its lines is tuned
    # on, so its activity (given because every nuclide needs one when activities are known) enters
    # nothing.
    tuned = model().tune(counts, names, live_time=LIVE_TIME * scale,
                         activity=[ACTIVITY[n] for n in names], degree=1,
                         energies=[e for n, e, _ in LINES if n in TUNED_ON])
    out = {}
    for label, response in (("untuned", model()), ("tuned", tuned)):
        fit = tessik.lines(counts, response, ENERGIES, live_time=LIVE_TIME * scale)
        a = np.asarray(fit.photons)
        stat = np.asarray(fit.stat_std)
        syst = np.sqrt(np.diag(np.asarray(fit.syst_covariance)))
        out[label] = dict(photons=a, ratio=a / truth, stat=stat, syst=syst, z_stat=(a - truth) / stat,
                          z_total=(a - truth) / np.hypot(stat, syst))
    out["tuned"]["tune"] = tuned.metadata["tune"]
    if peak is not None:
        out["untuned"]["peak_ratio"] = peak / model_peak()
        out["tuned"]["peak_ratio"] = peak / (model_peak() * efficiency_factor(tuned.metadata, ENERGIES))
    return out


def table(photons, continuum, seed, levels=(1e5, 1e6), draws=1):
    """Rows of the docs' table: per level and line, untuned and tuned."""
    rows = []
    _, _, _, peak = simulated(photons, continuum)
    for level in levels:
        for draw in range(draws):
            counts, truth, scale = spectrum(level, photons, continuum, [seed, int(level), draw])
            rows.append((level, draw, truth, held_out(counts, truth, scale)))
        counts, truth, scale = spectrum(level, photons, continuum, 0, noise=False)
        rows.append((level, "mean", truth, held_out(counts, truth, scale, peak)))
    return rows, peak


# ---------------------------------------------------------------- the tests


@pytest.fixture(scope="module")
def noiseless():
    _, _, _, peak = simulated(**LIGHT)
    counts, truth, scale = spectrum(1e6, **LIGHT, seed=0, noise=False)
    return truth, held_out(counts, truth, scale, peak)


def test_the_tune_reproduces_the_lines_it_was_tuned_on(noiseless):
    """Two lines and two parameters: the tuned response gives back Cs-137's and K-40's photons exactly
    (on the expected counts), and the untuned bare model misses them low, K-40 by its housing and
    peak-to-total excess."""
    truth, out = noiseless
    tuned_on = [i for i in range(ENERGIES.size) if i not in HELD]
    np.testing.assert_allclose(out["tuned"]["ratio"][tuned_on], 1.0, atol=2e-3)
    assert np.all(out["untuned"]["ratio"][tuned_on] < 1.0)
    assert np.max(np.abs(out["untuned"]["ratio"][tuned_on] - 1.0)) > 0.02


def test_the_held_out_lines_follow_the_full_energy_peak(noiseless):
    """On the expected counts (no Poisson noise; the light simulation's own noise is about 2 % of a
    peak): the line fit's photons follow the simulation's full-energy efficiency over the model's, not
    its peak-to-total, and the tuned Co-60 lines come out within the light run's noise, with a stated
    tune uncertainty."""
    truth, out = noiseless
    for label in ("untuned", "tuned"):
        np.testing.assert_allclose(out[label]["ratio"], out[label]["peak_ratio"], atol=0.02)
    tuned = out["tuned"]
    for i in HELD:
        assert abs(tuned["ratio"][i] - 1.0) < 0.06
        assert np.isfinite(tuned["syst"][i]) and tuned["syst"][i] > 0


@pytest.mark.heavy
def test_held_out_co60_on_the_full_simulation():
    """The docs' table (1e9 photons a line): on the expected counts of 1e6, Co-60's photons from the
    tuned response are within 2 % of the truth and inside the counting and tune std together; untuned
    (the bare model with its electron term), they are 1 % low."""
    rows, _ = table(**HEAVY, seed=20261219, draws=0, levels=(1e6,))
    (_, _, _, out), = rows
    for i in HELD:
        assert abs(out["tuned"]["ratio"][i] - 1.0) < 0.02
        assert abs(out["tuned"]["z_total"][i]) < 1.5
        assert 0.97 < out["untuned"]["ratio"][i] < 0.997


def main():
    import argparse
    import time

    p = argparse.ArgumentParser()
    p.add_argument("--photons", type=float, default=HEAVY["photons"])
    p.add_argument("--continuum", type=float, default=HEAVY["continuum"])
    p.add_argument("--seed", type=int, default=20261219)
    p.add_argument("--draws", type=int, default=20)
    args = p.parse_args()
    started = time.time()
    rows, peak = table(int(args.photons), int(args.continuum), args.seed, draws=args.draws)
    print(f"simulated {time.time() - started:.0f} s; photons per line {args.photons:.3g}, seed {args.seed}")
    print("full-energy events per emitted photon:", ", ".join(f"{e:g}: {x:.4g}" for e, x in zip(ENERGIES, peak)))
    print("| counts | spectrum | line (keV) | untuned / truth | z stat | z stat+preset | tuned / truth | z stat | "
          "z stat+tune |")
    print("|---|---|---|---|---|---|---|---|---|")
    for level, draw, _truth, out in rows:
        for i in range(ENERGIES.size):
            u, t = out["untuned"], out["tuned"]
            print(f"| {level:.0e} | {draw} | {ENERGIES[i]:g} | {u['ratio'][i]:.4f} | {u['z_stat'][i]:+.2f} | "
                  f"{u['z_total'][i]:+.2f} | {t['ratio'][i]:.4f} | {t['z_stat'][i]:+.2f} | {t['z_total'][i]:+.2f} |")
    print("\nsummary over the draws: median z, share with |z| <= 1 (%); mean: the expected counts")
    for level in sorted({r[0] for r in rows}):
        draws = [r[3] for r in rows if r[0] == level and r[1] != "mean"]
        mean = [r[3] for r in rows if r[0] == level and r[1] == "mean"][0]
        for i in range(ENERGIES.size):
            cells = []
            for label, key in (("untuned", "z_stat"), ("untuned", "z_total"), ("tuned", "z_stat"),
                               ("tuned", "z_total")):
                z = np.array([d[label][key][i] for d in draws])
                cells.append(f"{np.median(z):+.2f}, {100 * np.mean(np.abs(z) <= 1):.0f}")
            print(f"| {level:.0e} | {ENERGIES[i]:g} | " + " | ".join(cells) + " | "
                  f"{mean['untuned']['ratio'][i]:.4f} (peak alone {mean['untuned']['peak_ratio'][i]:.4f}) | "
                  f"{mean['tuned']['ratio'][i]:.4f} (peak alone {mean['tuned']['peak_ratio'][i]:.4f}) | "
                  f"{mean['tuned']['stat'][i] / mean['tuned']['photons'][i]:.4f} | "
                  f"{mean['tuned']['syst'][i] / mean['tuned']['photons'][i]:.4f} |")
    print(f"{time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
