"""A response's own uncertainty: how far its efficiency and peak-to-total may be off, against energy.

A line's photons go as 1 / (full-energy-peak efficiency), the product of the
total efficiency and the peak-to-total ratio, so what a line fit needs from a
response is the relative covariance of that product between the line
energies.  Three sources give it, one form each:

- a preset of the analytic model (``"preset"``): relative stds tabulated
  against energy from the model's validation, correlated between energies as
  ``rho = exp(-|ln(E_i / E_j)| / L)``: a model that is off at one energy is off
  in the same way nearby, less so far away;
- a simulation's events (``"simulation"``): binomial stds per bin from the
  events that deposited energy and those in the full-energy peak;
  independent between bins (rho = 1 within one bin, 0 between bins);
- a tune (``"tune"``): the covariance C of the parameters of the smooth
  correction ``ln f(E) = p0 + p1 x + p2 x^2 + ...``, ``x = ln(E / E0)``, as
  ``J C J^T`` with J the rows ``(1, x, x^2, ...)``, plus what the tune left
  untouched (the normalisation when p0 was fixed, the peak-to-total) as a fully
  correlated or tabulated part.

The object is frozen and travels as JSON in ``response.metadata["uncertainty"]``
(`to_metadata`, `from_metadata`), so it survives `Response.save`, `load` and
pickling with the rest of the metadata.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

__all__ = ["ResponseUncertainty", "KINDS", "warn_untuned"]

KINDS = ("preset", "simulation", "tune")


def _interp_log(energies: np.ndarray, grid: tuple[float, ...], values: tuple[float, ...]) -> np.ndarray:
    """values tabulated on grid, interpolated linearly in ln E; constant beyond the ends."""
    if not grid:
        return np.zeros(energies.shape)
    if len(grid) == 1:
        return np.full(energies.shape, float(values[0]))
    return np.interp(np.log(energies), np.log(np.asarray(grid)), np.asarray(values, dtype=np.float64))


def _energies(energies) -> np.ndarray:
    e = np.atleast_1d(np.asarray(energies, dtype=np.float64))
    if e.ndim != 1:
        raise ValueError(f"energies: expected one energy or a 1-D array of them (keV), got shape {e.shape}")
    bad = np.flatnonzero(~(np.isfinite(e) & (e > 0)))
    if bad.size:
        raise ValueError(f"energies: expected finite energies > 0 (keV), got energies[{bad[0]}] = {e[bad[0]]}")
    return e


@dataclass(frozen=True)
class ResponseUncertainty:
    """The relative uncertainty of a response's efficiency and peak-to-total against energy.

    Parameters
    ----------
    description : str
        Where the figures come from, with their sources.
    kind : str
        ``"preset"``, ``"simulation"`` or ``"tune"`` (see the module's notes).
    energies : tuple of float
        The grid (keV, ascending) of the tabulated stds; interpolated in ln E,
        constant beyond its ends.
    efficiency_std, peak_to_total_std : tuple of float
        Relative std of the total efficiency and of the peak-to-total ratio
        on the grid (a tune's efficiency adds its own part, see
        `efficiency`).
    correlation_length : float
        L of ``rho = exp(-|ln(E_i / E_j)| / L)`` for ``"preset"`` (in units
        of ln E); unused otherwise.
    e0 : float
        E0 of a tune's x = ln(E / E0), keV.
    parameter_covariance : tuple of tuple of float
        C of a tune's parameters (p0, p1, ...); empty otherwise.
    normalisation_std : float
        A tune's relative std common to all energies (the normalisation it
        did not fit: p0 fixed with an unknown activity); 0 otherwise.

    Examples
    --------
    >>> from tessik.systematics import ResponseUncertainty
    >>> u = ResponseUncertainty.preset("example", energies=(100.0, 1000.0), efficiency_std=(0.1, 0.2),
    ...                                peak_to_total_std=(0.0, 0.0), correlation_length=1.0)
    >>> u.efficiency([100.0, 316.23]).round(3)
    array([0.1 , 0.15])
    >>> ResponseUncertainty.from_metadata(u.to_metadata()) == u
    True
    """

    description: str
    kind: str
    energies: tuple[float, ...] = ()
    efficiency_std: tuple[float, ...] = ()
    peak_to_total_std: tuple[float, ...] = ()
    correlation_length: float = 1.0
    e0: float = 1.0
    parameter_covariance: tuple[tuple[float, ...], ...] = field(default=())
    normalisation_std: float = 0.0

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"kind: expected one of {', '.join(KINDS)}, got {self.kind!r}")
        for name in ("energies", "efficiency_std", "peak_to_total_std"):
            object.__setattr__(self, name, tuple(float(x) for x in getattr(self, name)))
        n = len(self.energies)
        if len(self.efficiency_std) != n or len(self.peak_to_total_std) != n:
            raise ValueError(f"efficiency_std and peak_to_total_std: expected one per energy ({n}), got "
                             f"{len(self.efficiency_std)} and {len(self.peak_to_total_std)}")
        if n and (np.any(np.diff(self.energies) <= 0) or self.energies[0] <= 0):
            raise ValueError(f"energies: expected ascending energies > 0 (keV), got {self.energies}")
        stds = self.efficiency_std + self.peak_to_total_std + (self.normalisation_std,)
        if not all(math.isfinite(s) and s >= 0 for s in stds):
            raise ValueError("the relative stds must be finite and >= 0")
        if not (math.isfinite(self.correlation_length) and self.correlation_length > 0):
            raise ValueError(f"correlation_length: expected a finite number > 0, got {self.correlation_length}")
        if not (math.isfinite(self.e0) and self.e0 > 0):
            raise ValueError(f"e0: expected a finite energy > 0 (keV), got {self.e0}")
        c = tuple(tuple(float(x) for x in row) for row in self.parameter_covariance)
        object.__setattr__(self, "parameter_covariance", c)
        if c:
            a = np.asarray(c)
            if a.shape != (len(c), len(c)) or not np.all(np.isfinite(a)) or not np.allclose(a, a.T, rtol=1e-9,
                                                                                             atol=0.0):
                raise ValueError(f"parameter_covariance: expected a finite symmetric square matrix, got {a.shape}")
        if self.kind == "tune" and not c:
            raise ValueError("a tune's uncertainty needs its parameter_covariance")

    # ------------------------------------------------------------ constructors

    @classmethod
    def preset(cls, description: str, *, energies, efficiency_std, peak_to_total_std,
               correlation_length: float) -> ResponseUncertainty:
        """The uncertainty a model's validation supports: stds against energy, correlated over `correlation_length`."""
        return cls(description, "preset", tuple(energies), tuple(efficiency_std), tuple(peak_to_total_std),
                   float(correlation_length))

    @classmethod
    def simulation(cls, description: str, *, energies, events, peak_events, emitted) -> ResponseUncertainty:
        """Binomial stds of a simulation per bin: `events` deposited, `peak_events` of them in the peak, of `emitted`.

        The total efficiency k / N has relative std sqrt((1 - k/N) / k), the
        peak-to-total q / k sqrt((1 - q/k) / q); a bin with no event (or no
        peak event) gets a relative std of 1: nothing constrains it.
        """
        k = np.asarray(events, dtype=np.float64)
        q = np.asarray(peak_events, dtype=np.float64)
        n = np.asarray(emitted, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            eff = np.where(k > 0, np.sqrt(np.clip(1.0 - k / n, 0.0, None) / k), 1.0)
            pt = np.where(q > 0, np.sqrt(np.clip(1.0 - q / np.maximum(k, 1.0), 0.0, None) / q), 1.0)
        return cls(description, "simulation", tuple(np.asarray(energies, dtype=np.float64)), tuple(eff), tuple(pt))

    @classmethod
    def tune(cls, description: str, *, e0: float, parameter_covariance, normalisation_std: float = 0.0,
             energies=(), peak_to_total_std=()) -> ResponseUncertainty:
        """A tune's uncertainty: J C J^T of its correction's parameters, plus a common `normalisation_std`.

        `peak_to_total_std` (on `energies`) is what the tune leaves as it was:
        it scales whole rows, so the peak-to-total keeps its former
        uncertainty and adds to the total efficiency's.
        """
        energies = tuple(energies)
        pt = tuple(peak_to_total_std) if energies else ()
        return cls(description, "tune", energies, (0.0,) * len(energies), pt, 1.0, float(e0),
                   tuple(tuple(row) for row in np.asarray(parameter_covariance, dtype=np.float64)),
                   float(normalisation_std))

    # ------------------------------------------------------------ figures

    def _tune_covariance(self, e: np.ndarray) -> np.ndarray:
        c = np.asarray(self.parameter_covariance)
        x = np.log(e / self.e0)
        jac = np.vander(x, c.shape[0], increasing=True)
        return jac @ c @ jac.T + self.normalisation_std ** 2

    def efficiency(self, energies) -> np.ndarray:
        """ndarray: the relative std of the total efficiency at each energy (keV)."""
        e = _energies(energies)
        if self.kind == "tune":
            fep = np.diag(self._tune_covariance(e))
            return np.sqrt(fep + _interp_log(e, self.energies, self.peak_to_total_std) ** 2)
        return _interp_log(e, self.energies, self.efficiency_std)

    def peak_to_total(self, energies) -> np.ndarray:
        """ndarray: the relative std of the peak-to-total ratio at each energy (keV)."""
        return _interp_log(_energies(energies), self.energies, self.peak_to_total_std)

    def covariance(self, energies) -> np.ndarray:
        """ndarray (L, L): the relative covariance of the full-energy-peak efficiency between the energies (keV).

        The full-energy-peak efficiency is the total efficiency times the
        peak-to-total; their stds add in quadrature (taken as independent).
        """
        e = _energies(energies)
        if self.kind == "tune":
            return self._tune_covariance(e)
        s = np.hypot(self.efficiency(e), self.peak_to_total(e))
        if self.kind == "preset":
            rho = np.exp(-np.abs(np.log(e)[:, None] - np.log(e)[None, :]) / self.correlation_length)
        else:
            # One bin of a simulation is one set of events: lines in it share them.
            grid = np.log(np.asarray(self.energies)) if self.energies else np.zeros(1)
            cell = np.abs(np.log(e)[:, None] - grid[None, :]).argmin(axis=1)
            rho = (cell[:, None] == cell[None, :]).astype(np.float64)
        return s[:, None] * rho * s[None, :]

    # ------------------------------------------------------------ JSON

    def to_metadata(self) -> dict:
        """dict: a JSON-able form, read back by `from_metadata`."""
        return {"description": self.description, "kind": self.kind, "energies": list(self.energies),
                "efficiency_std": list(self.efficiency_std), "peak_to_total_std": list(self.peak_to_total_std),
                "correlation_length": self.correlation_length, "e0": self.e0,
                "parameter_covariance": [list(row) for row in self.parameter_covariance],
                "normalisation_std": self.normalisation_std}

    @classmethod
    def from_metadata(cls, value) -> ResponseUncertainty:
        """The uncertainty from `to_metadata`'s dict; a malformed one raises ValueError saying what is wrong."""
        if isinstance(value, cls):
            return value
        if not isinstance(value, dict):
            raise ValueError(f"metadata['uncertainty']: expected a JSON object, got {type(value).__name__}")
        known = {"description", "kind", "energies", "efficiency_std", "peak_to_total_std", "correlation_length",
                 "e0", "parameter_covariance", "normalisation_std"}
        if "description" not in value or "kind" not in value:
            raise ValueError("metadata['uncertainty']: expected at least 'description' and 'kind'")
        try:
            return cls(**{k: value[k] for k in known if k in value})
        except (TypeError, ValueError) as exc:
            raise ValueError(f"metadata['uncertainty']: {exc}") from None


def warn_untuned(response, stacklevel: int = 2) -> None:
    """Say once per call (`tessik.warnings.UntunedResponseWarning`) that an analytic preset is used untuned."""
    import warnings

    from tessik.warnings import UntunedResponseWarning

    metadata = response.metadata
    if not metadata or metadata.get("kind") != "detector model":
        return
    value = metadata.get("uncertainty")
    if not isinstance(value, dict) or value.get("kind") != "preset":
        return
    u = ResponseUncertainty.from_metadata(value)
    e = np.asarray([122.0, 662.0, 1332.0])
    fep = np.sqrt(np.diag(u.covariance(e)))
    warnings.warn(
        f"response: the analytic model of {metadata.get('detector', 'a crystal')} is used untuned: its "
        f"validation supports its full-energy efficiency to {fep[0]:.0%} / {fep[1]:.0%} / {fep[2]:.0%} "
        "(1 std) at 122 / 662 / 1332 keV, which line photons and activities carry as their systematic std; "
        "tune it on a spectrum of known lines with tessik.Response.tune (tessik-response tune)",
        UntunedResponseWarning, stacklevel=stacklevel + 1)
