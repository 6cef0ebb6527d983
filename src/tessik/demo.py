"""A short worked example: the Gaussian response of a small energy axis."""

import numpy as np

from tessik.utils.numerics.native import deconvolution


def main() -> None:
    energy = np.linspace(100.0, 1000.0, 10)          # keV, bin centres
    fwhm = 0.07 * energy * np.sqrt(energy / 662.0)   # about 7 % at 662 keV
    sigma = fwhm / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    offsets, indices, values = deconvolution.build_gaussian_response(energy, sigma, 5.0)
    print(f"Gaussian response of {energy.size} bins, {values.size} stored entries")
    print(f"{'row':>3} {'E/keV':>7} {'sigma/keV':>9}  columns: weights")
    for row in range(energy.size):
        lo, hi = offsets[row], offsets[row + 1]
        cells = ", ".join(f"{j}:{w:.3f}" for j, w in zip(indices[lo:hi], values[lo:hi]))
        print(f"{row:>3} {energy[row]:7.1f} {sigma[row]:9.2f}  {cells}")


if __name__ == "__main__":
    main()
