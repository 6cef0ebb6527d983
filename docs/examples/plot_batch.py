"""
A batch of spectra
==================

A detector flown past a Cs-137 source records a spectrum every second. All
of them are unfolded in one call, each with its own stopping point, and the
area of the 662 keV line, with its uncertainty, follows the source along
the flight line.
"""

# %%
import matplotlib.pyplot as plt
import numpy as np

import tessik

energies = np.arange(30.0, 1500.0, 6.0)
response = tessik.Response.gaussian(energies, fwhm=(4.0, 2.3, 1e-4))
j = np.searchsorted(energies, 661.7)
time = np.arange(-60.0, 60.0)                              # s, closest approach at 0
photons = 3000.0 / (1.0 + (time / 15.0) ** 2)              # the line's photons per second
background = 40.0 * np.exp(-energies / 250.0) + 2.0
truth = np.tile(background, (time.size, 1))
truth[:, j] += photons
counts = np.random.default_rng(5).poisson(response.fold(truth))
print(counts.shape)

# %%
# One call for the whole batch: ``counts`` of shape (k, m) gives estimates
# of shape (k, n), and every spectrum stops on its own. The engine unfolds
# the spectra side by side, and each gets the bits it would get alone.
result = tessik.unfold(counts, response, iterations=500, stop=tessik.stop.deviance(1.0),
                       uncertainty="bootstrap", replicas=40, seed=2)
print(result)
# Far from the source the rule stops after a few passes, with the line still
# about as wide as measured (FWHM 47 keV): its area is summed over ±48 keV,
# which holds a measured-width line nearly whole, less the background there.
window = slice(j - 8, j + 9)
area = result.estimate[:, window].sum(axis=1) - background[window].sum()
sigma = np.sqrt(result.covariance[:, window, window].sum(axis=(1, 2)))
alone = tessik.unfold(counts[60], response, iterations=500, stop=tessik.stop.deviance(1.0))
print("spectrum 60 alone gives the same bits:", alone.estimate.tobytes() == result.estimate[60].tobytes())

# %%
fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), constrained_layout=True)
left.errorbar(time, area, yerr=sigma, fmt=".", ms=3, color="tab:red", lw=0.6, label="unfolded line area ±1σ")
left.plot(time, photons, color="black", lw=0.8, label="true photons")
left.set_xlabel("time from closest approach (s)")
left.set_ylabel("662 keV photons per second")
left.legend(fontsize="small")
right.plot(time, result.passes, ".", color="tab:blue", ms=3)
right.set_xlabel("time from closest approach (s)")
right.set_ylabel("passes to deviance(1.0)")
plt.show()
