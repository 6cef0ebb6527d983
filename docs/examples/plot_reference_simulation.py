"""
The analytic model against the reference simulation
===================================================

A 3x3 in. NaI(Tl) crystal with a point source at 10 cm: the analytic model
(``Response.detector``, its electron term on) of the bare crystal and of the
crystal in its typical housing (``housing="typical"``), beside the reference
simulation (``Response.simulate``, electrons followed) of the same two, all
folded with the preset resolution, per photon emitted and per keV; below,
each reference over the model with the same terms. The electrons'
bremsstrahlung and escape and the housing lower the peak and raise the
continuum, more at 1461 keV than at 662 keV, in both (the
reference-simulation page has the figures from 10⁸ photons a line).
"""

# %%
import matplotlib.pyplot as plt
import numpy as np

import tessik
from tessik.detector.simulate import BARE

width = 8.0
edges = np.arange(0.0, 1601.0, width)
centres = 0.5 * (edges[:-1] + edges[1:])
lines = [661.657, 1460.82]
fig, axes = plt.subplots(2, 2, figsize=(9.0, 5.6), sharex="col", height_ratios=[2, 1])
for column, energy in enumerate(lines):
    top, bottom = axes[0, column], axes[1, column]
    for (label, housing), colour in zip((("bare crystal", BARE), ("typical housing", "typical")), ("C0", "C1")):
        model = tessik.Response.detector("NaI", 7.62, 7.62, bins=[energy], channels=centres, resolution="nai-3x3",
                                         distance=10.0, housing=housing).fold(np.ones(1)) / width
        reference = tessik.Response.simulate(
            "NaI", 7.62, 7.62, bins=[energy - 0.5, energy + 0.5], channels=edges, photons_per_bin=5_000_000,
            distance=10.0, housing=housing, resolution="nai-3x3", seed=1).fold(np.ones(1)) / width
        top.semilogy(centres, model, label=f"model, {label}", color=colour, lw=1.4)
        top.semilogy(centres, reference, label=f"reference, {label}", color=colour, lw=0.8, ls="--")
        shown = (centres > 30.0) & (centres < energy + 60.0) & (model > 1e-3 * model.max())
        bottom.plot(centres[shown], reference[shown] / model[shown], color=colour, lw=0.9)
    bottom.axhline(1.0, color="k", lw=0.8)
    bottom.set_ylim(0.5, 2.0)
    bottom.set_xlabel("deposited energy (keV)")
    top.set_title(f"{energy:g} keV")
    top.set_ylim(1e-7, 1e-3)
axes[0, 0].set_ylabel("per photon emitted and keV")
axes[1, 0].set_ylabel("reference / model")
axes[0, 0].legend(fontsize=8)
fig.tight_layout()
print(len(lines))
