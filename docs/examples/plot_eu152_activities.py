"""
Eu-152 on a measured HPGe spectrum: line activities untuned and tuned, judged on held-out lines
===============================================================================================

``tessik.data.eu152_spectrum()`` is a real spectrum nobody here wrote: Eu-152 on an HPGe
detector, the source at 7 cm, 16384 channels, 2289 s live, measured on 2018-09-13 (curie's
example, MIT licence).  Each of Eu-152's strong lines from 122 to 1408 keV must give the same
activity.  With the generic 6x6 cm germanium preset they do not: the preset is not this
detector.  `tessik.Response.tune` fits a smooth correction of the full-energy efficiency to
one half of the lines; the other half then judges it by counting statistics.

The file's energy calibration puts the peaks up to 1.2 keV above their energies: it is mended
first, through the peaks' centroids, since a tune scales efficiencies and does not move peaks.
True-coincidence summing (2-7 % per line at 7 cm, see docs/detectors.md) is not modelled and is
the residual the held-out lines show.
"""

import warnings

import matplotlib.pyplot as plt
import numpy as np

import tessik
import tessik.data
from tessik import nuclides
from tessik.detector.tune import held_out
from tessik.io.readers import read_file

spectrum = read_file(tessik.data.eu152_spectrum()).spectra[0]
live = spectrum.live_time
# The channels up to 1500 keV hold every line used here (the rest of the 16384 channels, up to 3 MeV,
# are left out to keep this page quick).
keep = spectrum.energies("centre") < 1500.0
counts = spectrum.counts[keep]
eu = nuclides.get("Eu-152")
# Every Eu-152 line in the fitted range is fitted, so that the continuum takes none of them; the hats of
# the continuum are 4 FWHM apart.
FIT = dict(fit_range=(100.0, 1480.0), knot_spacing=4.0)
EVERY = np.array(sorted({x.energy for x in eu.lines if FIT["fit_range"][0] < x.energy < FIT["fit_range"][1]}))
table = {round(line.energy, 1): line for line in eu.lines}
LINES = np.array([121.7817, 244.6974, 344.2785, 411.1165, 443.9606, 778.9045, 867.380, 964.057, 1085.837,
                  1112.076, 1408.013])
p = np.array([table[round(e, 1)].probability for e in LINES])
TRAIN = LINES[[0, 2, 4, 6, 8, 10]]
HELD = LINES[[1, 3, 5, 7, 9]]

# %%
# The calibration and the resolution, from the peaks
# ---------------------------------------------------
# A centroid and a width per peak: a parabola fitted to the logarithm of the counts above a straight
# line (Caruana's method for a Gaussian, within 1 FWHM), then the channel energies moved through the
# centroids, and FWHM^2 = a + b E + c E^2 fitted to the widths.
energy = spectrum.energies("centre")[keep]
centres, widths = [], []
for e in LINES:
    guess = e + 0.2 + 0.0007 * e
    fwhm = 1.0 + 0.0009 * e
    near = np.abs(energy - guess) < 3 * fwhm
    top = energy[near][np.argmax(counts[near])]
    inside = np.abs(energy - top) < fwhm
    edge = (np.abs(energy - top) >= 3 * fwhm) & (np.abs(energy - top) < 5 * fwhm)
    net = counts[inside] - np.polyval(np.polyfit(energy[edge], counts[edge], 1), energy[inside])
    ok = net > 0
    c2, c1, _ = np.polyfit(energy[inside][ok] - top, np.log(net[ok]), 2, w=np.sqrt(net[ok]))
    centres.append(top - c1 / (2 * c2))
    widths.append(2.3548 * np.sqrt(-1.0 / (2 * c2)))
centres, widths = np.array(centres), np.array(widths)
mended = energy + np.interp(energy, centres, LINES - centres)
fwhm2 = np.polyfit(LINES, widths ** 2, 2)[::-1]

response = tessik.Response.detector("Ge", 6.0, 6.0, bins=np.arange(60.0, 1500.0, 1.0), channels=mended,
                                    resolution=tuple(fwhm2), distance=7.0)


PICK = np.array([int(np.argmin(np.abs(EVERY - e))) for e in LINES])


def line_fit(r):
    with warnings.catch_warnings():
        # The untuned preset's note is said in the text above.
        warnings.simplefilter("ignore", tessik.warnings.UntunedResponseWarning)
        return tessik.lines(counts, r, EVERY, live_time=live, **FIT)


def line_activities(fit):
    a = fit.photons[PICK] / (live * p)
    return a, a * fit.stat_std[PICK] / fit.photons[PICK], a * fit.syst_std[PICK] / fit.photons[PICK]


def chi2_about_mean(a, s):
    w = 1.0 / s ** 2
    mean = np.sum(w * a) / np.sum(w)
    return mean, np.sum(w * (a - mean) ** 2) / (a.size - 1)


untuned, untuned_stat, untuned_syst = line_activities(line_fit(response))
mean_untuned, chi2_untuned = chi2_about_mean(untuned, untuned_stat)

# %%
# Tuned on one half, judged on the other
# --------------------------------------
# The held-out lines' chi^2 about the tuned activity by their counting statistics alone.
results = {}
for name, train, held in (("tuned on 122, 344, 444, 867, 1086, 1408", TRAIN, HELD),
                          ("tuned on 245, 411, 779, 964, 1112", HELD, TRAIN)):
    tuned = response.tune(counts, ["Eu-152"], live_time=live, energies=train, **FIT)
    fit = line_fit(tuned)
    a, stat, syst = line_activities(fit)
    info = tuned.metadata["tune"]
    activity, activity_std = info["activities"][0], info["activity_std"][0]
    held_mask = np.isin(LINES, held)
    chi2 = np.sum(((a[held_mask] - activity) / stat[held_mask]) ** 2) / held_mask.sum()
    # With the tune's own uncertainty too: its fitted activity and curve, correlated.
    judged = held_out(tuned, LINES[held_mask], fit.photons[PICK][held_mask], fit.stat_std[PICK][held_mask],
                      p[held_mask], live_time=live)
    chi2_tune = judged.chi2_tune
    results[name] = (a, stat, syst, activity, activity_std, (chi2, chi2_tune), held_mask)
    if train is TRAIN:
        # The activity of all lines combined; its warning that summing at 7 cm is not modelled is printed.
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always", tessik.warnings.CoincidenceSummingWarning)
            combined = nuclides.activities(fit, ["Eu-152"], distance=7.0)["Eu-152"]
        for w in said:
            print(f"{w.category.__name__}: {w.message}")

# The nominal activity: 3.7e4 Bq on 2009-01-01 (curie's example, not a certificate), decayed.
days = (np.datetime64("2018-09-13") - np.datetime64("2009-01-01")).astype(float)
nominal = 3.7e4 * 0.5 ** (days * 86400.0 / eu.half_life)

fig, ax = plt.subplots(figsize=(9, 5.5), constrained_layout=True)
ax.errorbar(LINES, untuned / 1e3, yerr=np.hypot(untuned_stat, untuned_syst) / 1e3, fmt="o", color="0.5",
            capsize=2, label=f"untuned preset: chi2/dof {chi2_untuned:.0f} (stat only)")
for (name, (a, stat, _syst, activity, _activity_std, chi2, held_mask)), colour, dx in zip(
        results.items(), ("C0", "C1"), (-6.0, 6.0)):
    ax.errorbar(LINES[~held_mask] + dx, a[~held_mask] / 1e3, yerr=stat[~held_mask] / 1e3, fmt="s", mfc="none",
                color=colour, capsize=2)
    ax.errorbar(LINES[held_mask] + dx, a[held_mask] / 1e3, yerr=stat[held_mask] / 1e3, fmt="s", color=colour,
                capsize=2, label=f"{name} keV: held-out chi2/dof {chi2[1]:.1f} ({chi2[0]:.0f} stat only)")
    ax.axhline(activity / 1e3, color=colour, lw=0.8, ls="--")
ax.axhline(nominal / 1e3, color="k", lw=1.0, label=f"nominal {nominal / 1e3:.1f} kBq (not a certificate)")
ax.text(0.02, 0.04, f"tuned: {combined.activity / 1e3:.2f} $\\pm$ {combined.stat_std / 1e3:.2f} (stat) $\\pm$ "
        f"{combined.syst_std / 1e3:.2f} (syst) kBq", transform=ax.transAxes, fontsize=9)
ax.set_xlabel("line energy (keV)")
ax.set_ylabel("activity from the line (kBq)")
ax.set_title("Eu-152, HPGe at 7 cm: filled markers held out, open ones tuned on", fontsize=10)
ax.legend(fontsize=8)

for name, (_a, _stat, _syst, activity, activity_std, chi2, _held_mask) in results.items():
    print(f"{name} keV: activity {activity / 1e3:.2f} +- {activity_std / 1e3:.2f} (stat and tune) kBq, "
          f"held-out chi2/dof {chi2[1]:.2f} with the tune's uncertainty, {chi2[0]:.1f} by counting statistics "
          f"alone; nominal {nominal / 1e3:.2f} kBq")
print(f"tuned on 122 ... 1408 keV, all 11 lines combined: {combined.activity / 1e3:.2f} +- "
      f"{combined.stat_std / 1e3:.2f} (stat) +- {combined.syst_std / 1e3:.2f} (syst) kBq against the nominal "
      f"{nominal / 1e3:.2f} kBq (a plausibility check: the tune keeps the preset's scale at E0, 15 % std)")
print(f"untuned: weighted mean {mean_untuned / 1e3:.2f} kBq, chi2/dof {chi2_untuned:.0f} (stat only)")
plt.show()
