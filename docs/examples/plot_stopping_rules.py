"""
Stopping rules and the number of passes
=======================================

Every ML-EM pass sharpens the estimate and makes it noisier: the number of
passes is the regularisation. With a known truth, the passes of one spectrum
can be followed to see where the estimate is closest to it, and where the
stopping rules of :mod:`tessik.stop` end the run.
"""

# %%
import matplotlib.pyplot as plt
import numpy as np

import tessik

energies = np.arange(20.0, 2000.0, 4.0)
response = tessik.Response.gaussian(energies, fwhm=(4.0, 2.3, 1e-4))
truth = 300.0 * np.exp(-energies / 400.0) + 20.0
for energy, photons in ((661.7, 3e4), (1173.2, 1.5e4), (1332.5, 1.4e4)):
    truth[np.searchsorted(energies, energy)] += photons
expected = response.fold(truth)
counts = np.random.default_rng(3).poisson(expected)

# %%
# One long run, with the statistics of every pass
# -----------------------------------------------
# ``history.deviance`` is the Poisson deviance per channel after each pass,
# ``history.change`` the largest change of a bin relative to the largest bin.
scan = tessik.unfold(counts, response, iterations=1500)
passes = np.arange(1, scan.passes + 1)

# %%
# What the passes do to the estimate
# ----------------------------------
# Two measures against the truth, pass by pass: the photons found in the
# three lines (within ±3 bins, against the true photons there), and the
# scatter of the continuum below 550 keV around the true continuum (the
# relative standard deviation of estimate / truth). The run is continued
# from its own estimate in steps, which changes no bit.
steps = np.unique(np.geomspace(1, scan.passes, 60).astype(int))
windows = [slice(np.searchsorted(energies, e) - 3, np.searchsorted(energies, e) + 4) for e in (661.7, 1173.2, 1332.5)]
true_lines = sum(truth[w].sum() for w in windows)
continuum = energies < 550.0
found, scatter, estimate, done = [], [], None, 0
for p in steps:
    step = tessik.unfold(counts, response, iterations=int(p - done), start=estimate)
    estimate, done = step.estimate, p
    found.append(sum(estimate[w].sum() for w in windows) / true_lines)
    scatter.append(np.std(estimate[continuum] / truth[continuum]))

# %%
# Where the rules stop
# --------------------
rules = {"deviance(1.0)": tessik.stop.deviance(1.0), "tolerance(1e-4)": tessik.stop.tolerance(1e-4)}
stopped = {name: tessik.unfold(counts, response, iterations=1500, stop=rule).passes for name, rule in rules.items()}
print(f"stopped after: {stopped}")
for name, p in stopped.items():
    i = np.searchsorted(steps, p)
    print(f"{name}: {100 * found[i]:.1f} % of the line photons, continuum scatter {100 * scatter[i]:.0f} %")

# %%
fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), constrained_layout=True)
left.loglog(passes, scan.history.deviance, color="tab:blue", label="deviance per channel")
left.loglog(steps, found, color="tab:green", label="line photons found / true")
left.loglog(steps, scatter, color="tab:orange", label="continuum scatter around the truth")
left.axhline(1.0, color="0.5", lw=0.6, ls=":")
for (name, p), colour in zip(stopped.items(), ("tab:red", "tab:purple")):
    left.axvline(p, color=colour, lw=0.9, ls="--", label=f"{name}: {p} passes")
left.set_xlabel("passes")
left.legend(fontsize="small")
window = (energies > 550) & (energies < 1450)
for p, colour in ((10, "tab:orange"), (stopped["deviance(1.0)"], "tab:red"), (1500, "tab:gray")):
    right.step(energies[window], tessik.unfold(counts, response, iterations=p).estimate[window], where="mid",
               color=colour, lw=0.8, label=f"{p} passes")
right.step(energies[window], truth[window], where="mid", color="black", lw=0.6, ls="--", label="truth")
right.set_yscale("log")
right.set_xlabel("energy (keV)")
right.set_ylabel("photons per bin")
right.legend(fontsize="small")
plt.show()

# %%
# Ten passes leave the lines almost as wide as measured; fifteen hundred
# gather nearly all of their photons into a few bins, but let the continuum
# follow the noise of the counts. ``deviance(1.0)`` stops where the counts
# are explained to within their noise: most of the line photons found, the
# continuum still within about a sixth of the truth. ``tolerance(1e-4)`` runs
# far longer and says only that the passes have slowed down. Which end is
# right depends on the question: line areas reward more passes, the shape of
# the continuum fewer.
