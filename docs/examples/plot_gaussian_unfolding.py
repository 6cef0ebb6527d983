"""
Unfolding a spectrum with a Gaussian response
==============================================

A scintillator spectrum of three lines (Cs-137 at 662 keV, Co-60 at 1173 and
1332 keV) on a falling continuum, measured with a resolution of 7 % FWHM at
662 keV, is unfolded with the same Gaussian response. The truth is known, so
the estimate and its ±1σ band can be held against it, and the uncertainty of
a line's area is summed through the covariance.
"""

# %%
# The detector and the measurement
# --------------------------------
# The response is a Gaussian of FWHM² = a + b·E + c·E² on 4 keV bins: row j
# holds the expected counts in each channel per photon in bin j.
import matplotlib.pyplot as plt
import numpy as np

import tessik

energies = np.arange(20.0, 2000.0, 4.0)                                  # keV
response = tessik.Response.gaussian(energies, fwhm=(4.0, 2.3, 1e-4))     # 7 % at 662 keV
truth = 400.0 * np.exp(-energies / 300.0) + 10.0
lines = {"Cs-137": 661.7, "Co-60 (1173)": 1173.2, "Co-60 (1332)": 1332.5}
for energy, photons in zip(lines.values(), (4e4, 2e4, 1.8e4)):
    truth[np.searchsorted(energies, energy)] += photons
counts = np.random.default_rng(7).poisson(response.fold(truth))
print(response)

# %%
# Unfolding, with the uncertainty of every bin
# --------------------------------------------
# The passes stop when the refolded estimate explains the counts to within
# their Poisson noise; 200 Poisson replicas of the counts, unfolded with the
# same settings and passes, give every bin its standard deviation.
result = tessik.unfold(counts, response, iterations=2000, stop=tessik.stop.deviance(1.0),
                       uncertainty="bootstrap", replicas=200, seed=1)
print(result)

# %%
# Neighbouring bins anticorrelate, so the area of a line takes its
# uncertainty from the covariance of the bins it spans, not from the sum of
# their standard deviations.
for name, energy in lines.items():
    j = np.searchsorted(energies, energy)
    window = slice(j - 4, j + 5)
    area = result.estimate[window].sum()
    sigma = np.sqrt(result.covariance[window, window].sum())
    print(f"{name}: {area:.0f} ± {sigma:.0f} (true {truth[window].sum():.0f}; "
          f"sum of the bins' std {result.std[window].sum():.0f})")

# %%
# The figure
# ----------
# Counts on a log scale with the refolded estimate over them, the estimate
# with its band against the truth, and the residuals in standard deviations.
fig, (top, middle, bottom) = plt.subplots(3, 1, figsize=(8, 8), sharex=True, constrained_layout=True,
                                          gridspec_kw={"height_ratios": [3, 3, 1]})
top.step(energies, counts, where="mid", color="0.55", lw=0.8, label="measured counts")
top.plot(energies, result.refolded, color="tab:blue", lw=1.0, label="refolded estimate")
top.set_yscale("log")
top.set_ylabel("counts per channel")
top.legend()
low, high = result.estimate - result.std, result.estimate + result.std
middle.fill_between(energies, low, high, step="mid", color="tab:red", alpha=0.35, lw=0, label="±1σ (bootstrap)")
middle.step(energies, result.estimate, where="mid", color="tab:red", lw=0.9, label="estimate")
middle.step(energies, truth, where="mid", color="black", lw=0.6, ls="--", label="truth")
middle.set_yscale("log")
middle.set_ylim(1.0, None)
middle.set_ylabel("photons per bin")
middle.legend()
bottom.plot(energies, (counts - result.refolded) / np.sqrt(result.refolded), ".", ms=2, color="0.3")
bottom.axhline(0.0, color="black", lw=0.6)
bottom.set_ylabel("residual (σ)")
bottom.set_xlabel("energy (keV)")
fig.suptitle(f"{result.passes} passes, stopped by {result.stopped_by}")
plt.show()
