"""
Detector responses: what a NaI(Tl) and an HPGe crystal record, and why it matters
==================================================================================

``Response.detector`` builds the analytic response of a cylindrical crystal: the
full-energy peak, the iodine or germanium X-ray escape peaks, the Compton continuum
with its multiple-scattering fill, the single and double escape peaks above
1022 keV, and (optionally) the backscatter and 511 keV lines from lead around the
crystal, every term folded with a resolution law.  The first figure shows the
responses of a 3x3 in. NaI(Tl) and of a 60x60 mm HPGe crystal to 122, 662, 1332
and 2614 keV photons from a point source 25 cm away.

The second figure unfolds a NaI spectrum of four lines on a weak continuum, made
with the full model, twice: with a Gaussian response (the resolution alone, every
photon in its peak) and with the full model.  The Gaussian unfolding turns the
Compton continuum into false flux below the lines; the full model gives back the
emitted photons.
"""

import matplotlib.pyplot as plt
import numpy as np

import tessik

# %%
# Responses at four energies
# --------------------------
channels = np.arange(1.0, 3000.0, 2.0)
energies = np.array([122.0, 662.0, 1332.0, 2614.0])
crystals = {"NaI(Tl) 3x3 in., preset nai-3x3": ("NaI", 7.62, 7.62, "nai-3x3"),
            "HPGe 60x60 mm, preset hpge-coax": ("Ge", 6.0, 6.0, "hpge-coax")}

fig, axes = plt.subplots(2, 1, figsize=(9, 8), sharex=True, constrained_layout=True)
for ax, (title, (material, diameter, length, resolution)) in zip(axes, crystals.items()):
    response = tessik.Response.detector(material, diameter, length, bins=energies, channels=channels,
                                        resolution=resolution, distance=25.0, surroundings=0.1)
    for j, energy in enumerate(energies):
        row = np.zeros(channels.size)
        lo, hi = response.offsets[j], response.offsets[j + 1]
        row[response.indices[lo:hi]] = response.values[lo:hi]
        ax.semilogy(channels, np.where(row > 0, row, np.nan), lw=0.9,
                    label=f"{energy:g} keV (efficiency {response.efficiency[j]:.2e})")
    ax.set_ylim(1e-9, 3e-4)
    ax.set_ylabel("per photon emitted, per 2 keV channel")
    ax.set_title(title + ", point source at 25 cm", fontsize=10)
    ax.legend(fontsize=8)
axes[-1].set_xlabel("deposited energy (keV)")
plt.show()

# %%
# Unfolding lines on a Compton continuum
# --------------------------------------
# The truth: 133Ba-, 137Cs- and 60Co-like lines on a weak falling continuum, as
# emitted photons per 5 keV bin.
step = 5.0
axis = np.arange(20.0, 1600.0, step)
truth = 2e5 * np.exp(-axis / 400.0)
for line, photons in ((356.0, 4e6), (661.7, 6e6), (1173.2, 5e6), (1332.5, 5e6)):
    truth[np.argmin(np.abs(axis - line))] += photons

full = tessik.Response.detector("NaI", 7.62, 7.62, bins=axis, channels=axis, resolution="nai-3x3",
                                distance=25.0)
rng = np.random.default_rng(17)
measured = rng.poisson(full.fold(truth)).astype(np.float64)

gaussian = tessik.Response.gaussian(axis, fwhm=tessik.detector.preset("nai-3x3").coefficients)
# The same rule stops both: the discrepancy principle (deviance per channel 1).
rule = tessik.stop.deviance(1.0)
by_gaussian = tessik.unfold(measured, gaussian, iterations=2000, stop=rule).estimate
by_model = tessik.unfold(measured, full, iterations=2000, stop=rule).estimate
# The Gaussian counts recorded photons; per emitted photon they are divided by the
# probability that a photon is recorded at all.
recorded = full.efficiency

fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 8), sharex=True, constrained_layout=True)
top.step(axis, measured, where="mid", color="0.4", lw=0.8, label="measured (full model, Poisson)")
top.set_yscale("log")
top.set_ylabel("counts per 5 keV channel")
top.legend(fontsize=8)
bottom.step(axis, truth, where="mid", color="k", lw=1.4, label="truth: emitted photons")
bottom.step(axis, by_model, where="mid", color="tab:blue", lw=0.9, label="unfolded with the full model")
bottom.step(axis, by_gaussian / recorded, where="mid", color="tab:red", lw=0.9,
            label="unfolded with a Gaussian (recorded photons / recording probability)")
bottom.set_yscale("log")
bottom.set_ylim(1e3, 2e7)
bottom.set_xlabel("energy (keV)")
bottom.set_ylabel("photons per 5 keV bin")
bottom.legend(fontsize=8)
print(f"emitted photons in the lines: truth {truth.sum():.4g}, full model {by_model.sum():.4g}, "
      f"Gaussian {np.sum(by_gaussian / recorded):.4g}")
print("below 600 keV, outside the 356 keV line: truth {:.4g}, full model {:.4g}, Gaussian {:.4g}".format(
    *(np.sum(x[(axis < 600.0) & (np.abs(axis - 356.0) > 30.0)]) for x in (truth, by_model, by_gaussian / recorded))))
plt.show()
