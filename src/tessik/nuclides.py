"""Nuclide decay data and activities from fitted line intensities.

`get` and `names` give the shipped table of the principal photon lines
(``tessik/data/nuclides.json``: energies, emission probabilities and
half-lives with their uncertainties, all from ENSDF as NuDat 3 gives them,
cited per nuclide with the evaluation).  `activities` turns the photons a
line fit (`tessik.lines`) found into becquerels per nuclide: per line
``A_l = N_l / (t_live * P_l * D)``, the lines of a nuclide combined by
generalised least squares with their full covariance, the statistical and
the systematic std kept apart.

True-coincidence summing and self-absorption in the source are not
modelled (see the docs' activities page).
"""

from __future__ import annotations

import json
import math
import re
import warnings
from dataclasses import dataclass
from datetime import date, datetime, timezone
from functools import lru_cache
from importlib import resources

import numpy as np

from tessik.warnings import CoincidenceSummingWarning

__all__ = ["GammaLine", "Nuclide", "LineActivity", "NuclideActivity", "Activities", "get", "names",
           "activities", "line_energies", "describe", "decay_factor", "SUMMING_NUCLIDES", "SUMMING_DISTANCE_CM",
           "MATCH_KEV", "NOT_MODELLED"]

DATA_FILE = "nuclides.json"
SECONDS_PER_DAY = 86400.0
# Nuclides whose principal lines are emitted in cascades: at short distances
# a good part of their full-energy events sum with a coincident photon.
SUMMING_NUCLIDES = ("Co-60", "Eu-152", "Ba-133", "Y-88")
SUMMING_DISTANCE_CM = 10.0
# Lines of the table and energies of a fit within this many keV are the same line.
MATCH_KEV = 0.5
NOT_MODELLED = ("true-coincidence summing is not modelled (cascade nuclides measured close to the detector "
                "lose full-energy counts to sum peaks); self-absorption in the source is not modelled")
FITTED = "fitted"
KINDS = ("gamma", "x-ray", "annihilation")
UNITS = {"s": 1.0, "min": 60.0, "h": 3600.0, "d": SECONDS_PER_DAY}


@dataclass(frozen=True)
class GammaLine:
    """One photon line of a nuclide.

    Attributes
    ----------
    energy, energy_std : float
        The line's energy and its std, keV.
    probability, probability_std : float
        Photons per decay of the nuclide, and the std.
    kind : str
        "gamma", "x-ray" or "annihilation" (511 keV photons of positrons, emitted where the
        positrons stop).
    """

    energy: float
    energy_std: float
    probability: float
    probability_std: float
    kind: str = "gamma"


@dataclass(frozen=True)
class Nuclide:
    """A nuclide's half-life (seconds, with its std), its lines and where they come from.

    `chain` names the chain parent of a member of the Th-232 or U-238 chain
    ("" otherwise) and `branching` the fraction of the parent's decays that
    reach this nuclide in equilibrium (0.3594 for Tl-208, fed by the alpha
    branch of Bi-212): the lines' probabilities are per decay of the nuclide
    itself; per decay of the chain parent they are ``probability * branching``.
    A chain member's decay correction is that of its chain parent (secular
    equilibrium), `decay_half_life`.
    """

    name: str
    half_life: float
    half_life_std: float
    lines: tuple[GammaLine, ...]
    source: str
    chain: str = ""
    branching: float = 1.0
    branching_std: float = 0.0
    decay_half_life: float = 0.0
    decay_half_life_std: float = 0.0
    note: str = ""

    def photons(self, *, x_rays: bool = False) -> tuple[GammaLine, ...]:
        """The lines an activity is taken from: gamma and annihilation lines, and the x-rays when asked."""
        return tuple(line for line in self.lines if x_rays or line.kind != "x-ray")


@lru_cache(maxsize=1)
def _table() -> dict[str, Nuclide]:
    text = resources.files("tessik.data").joinpath(DATA_FILE).read_text(encoding="utf-8")
    data = json.loads(text)
    year = float(data["year_days"]) * SECONDS_PER_DAY
    units = dict(UNITS, y=year)
    source = data["source"]
    chains = {name: (c["half_life"] * units[c["half_life_unit"]], c["half_life_std"] * units[c["half_life_unit"]])
              for name, c in data["chains"].items()}
    table = {}
    for name, d in data["nuclides"].items():
        unit = units[d["half_life_unit"]]
        lines = tuple(GammaLine(float(x["energy"]), float(x["energy_std"]), float(x["intensity"]) / 100.0,
                                float(x["intensity_std"]) / 100.0, x["kind"]) for x in d["lines"])
        half, half_std = float(d["half_life"]) * unit, float(d["half_life_std"]) * unit
        chain = d.get("chain", "")
        decay, decay_std = chains[chain] if chain else (half, half_std)
        table[name] = Nuclide(name, half, half_std, tuple(sorted(lines, key=lambda x: x.energy)),
                              f"{source}: {d['evaluation']}", chain, float(d.get("branching", 1.0)),
                              float(d.get("branching_std", 0.0)), decay, decay_std, d.get("note", ""))
    return table


def names() -> tuple[str, ...]:
    """The names of the nuclides in the table, in the form "Cs-137", "Tc-99m"."""
    return tuple(_table())


def _keys(name: str) -> tuple[str, ...]:
    """The readings of a name as element+mass+m: 'Cs-137', '137Cs' -> ('cs137',); '54mn' -> ('mn54', 'n54m')."""
    text = re.sub(r"[\s_\-]", "", name).lower()
    match = re.fullmatch(r"(\d{1,3})([a-z]{1,3})", text)
    if match is None:
        return (text,)
    mass, rest = match.groups()
    readings = [f"{rest}{mass}"]                       # 137cs, 54mn
    if rest.startswith("m") and len(rest) > 1:
        readings.append(f"{rest[1:]}{mass}m")           # 99mtc
    if rest.endswith("m") and len(rest) > 1:
        readings.append(f"{rest[:-1]}{mass}m")          # 99tcm
    return tuple(readings)


def get(name: str) -> Nuclide:
    """The nuclide `name`: "Cs-137", "cs137", "137Cs" and "Cs137" name the same.

    Raises
    ------
    TypeError
        `name` is not a string.
    ValueError
        A nuclide the table does not hold; the message names those it holds.
    """
    if isinstance(name, Nuclide):
        return name
    if not isinstance(name, str):
        raise TypeError(f"nuclide: expected a name such as 'Cs-137', got {type(name).__name__}")
    table = _table()
    keys = {_keys(n)[0]: n for n in table}
    found = next((keys[k] for k in _keys(name) if k in keys), None)
    if found is None:
        raise ValueError(f"nuclide: no data for {name!r}; the table holds {', '.join(table)}")
    return table[found]


# ---------------------------------------------------------------- results

@dataclass(frozen=True)
class LineActivity:
    """One line of a nuclide as the activity saw it.

    `activity`, `stat_std` and `syst_std` (Bq) are the line's own
    ``N / (t_live * P * D)``, NaN for a line not used; `syst_std` holds the
    emission probability's part and the fit's systematic part (NaN when the
    response has no uncertainty model).  `status` is the fit's ("fitted",
    "below detection limit", "outside the response") or "not in the fit",
    or "shared with NAME" for a line another nuclide of the same call also
    emits (it cannot be given to either).  `detection_limit` is Currie's L_D
    of the line turned into becquerels.
    """

    energy: float
    probability: float
    probability_std: float
    photons: float
    photons_stat_std: float
    photons_syst_std: float
    activity: float
    stat_std: float
    syst_std: float
    status: str
    detection_limit: float
    used: bool


@dataclass(frozen=True)
class NuclideActivity:
    """A nuclide's activity (Bq at the reference date) from its lines.

    `stat_std` is the counting statistics alone; `syst_std` all the rest
    (the response's uncertainty, the emission probabilities, the half-life
    through the decay correction) and NaN when the response carries no
    uncertainty model; `emission_std` and `half_life_std` are those two parts
    alone.  `chi2_stat` and `chi2` are the chi^2 of the line activities
    about the combined value with the statistical covariance only and with
    the whole covariance, on `dof` = lines used - 1 degrees of freedom.
    `detection_limit` is Currie's L_D of the most sensitive line in
    becquerels (the activity below which no line would have been detected);
    `activity` is NaN when no line was detected.  `chain_activity` is the
    activity of the chain's parent in equilibrium (activity / branching) for
    a chain member, else the activity.
    """

    name: str
    activity: float
    stat_std: float
    syst_std: float
    emission_std: float
    half_life_std: float
    chi2_stat: float
    chi2: float
    dof: int
    decay_factor: float
    decay_factor_std: float
    detection_limit: float
    lines: tuple[LineActivity, ...]
    chain_activity: float
    source: str

    @property
    def std(self) -> float:
        """The total std, statistical and systematic in quadrature."""
        return math.hypot(self.stat_std, self.syst_std)


@dataclass(frozen=True)
class Activities:
    """The activities of `activities`, nuclide by nuclide, with what they rest on.

    `nuclides` in the order asked; `normalisation` is the fit's (the
    response's) in words; `decay` says how D was formed; `not_modelled`
    names what the activities leave out; `fit_converged` is the line fit's
    own flag (False: the fit stopped short of the likelihood's maximum and
    warned so; its photons, and these activities, may be biased).
    """

    nuclides: tuple[NuclideActivity, ...]
    live_time: float
    normalisation: str
    reference_date: datetime | None
    measurement_date: datetime | None
    decay: str
    not_modelled: str = NOT_MODELLED
    distance_cm: float | None = None
    fit_converged: bool = True

    def __getitem__(self, name: str) -> NuclideActivity:
        wanted = get(name).name
        for item in self.nuclides:
            if item.name == wanted:
                return item
        raise KeyError(f"activities: no result for {name!r}; these hold {', '.join(n.name for n in self.nuclides)}")

    def __iter__(self):
        return iter(self.nuclides)

    def __len__(self) -> int:
        return len(self.nuclides)


# ---------------------------------------------------------------- dates and decay

def _moment(value, name: str) -> datetime | None:
    """A date, a datetime or an ISO 8601 text as an aware datetime (naive ones taken as UTC)."""
    if value is None:
        return None
    if isinstance(value, str):
        try:
            value = datetime.fromisoformat(value.strip())
        except ValueError:
            raise ValueError(f"activities: {name} must be a date, a datetime or an ISO 8601 text such as "
                             f"'2018-09-13T10:30', got {value!r}") from None
    elif isinstance(value, date) and not isinstance(value, datetime):
        value = datetime(value.year, value.month, value.day)
    if not isinstance(value, datetime):
        raise TypeError(f"activities: {name} must be a date, a datetime or an ISO 8601 text, "
                        f"got {type(value).__name__}")
    return value.replace(tzinfo=timezone.utc) if value.tzinfo is None else value


def decay_factor(half_life: float, half_life_std: float, elapsed: float, counting: float) -> tuple[float, float]:
    """D and its std from the half-life's: exp(-lambda*elapsed) * (1 - exp(-lambda*counting)) / (lambda*counting).

    `elapsed` (s) runs from the reference date to the start of the
    measurement (negative for a reference after it), `counting` (s) is the
    clock time of the counting; the counts of an interval are those of the
    mean decay rate over it.  dD/dlambda is taken analytically; the half-life's
    relative std is lambda's.
    """
    lam = math.log(2.0) / half_life
    x = lam * counting
    if x > 0.0:
        mean = -math.expm1(-x) / x
        # d ln(mean) / d lambda = counting * (1/expm1(x) - 1/x), written so that small x loses nothing.
        slope_mean = counting * (1.0 / math.expm1(x) - 1.0 / x) if x > 1e-8 else -counting / 2.0
    else:
        mean, slope_mean = 1.0, 0.0
    d = math.exp(-lam * elapsed) * mean
    slope = -elapsed + slope_mean
    return d, abs(slope) * lam * (half_life_std / half_life) * d


# ---------------------------------------------------------------- activities

def _matched(fit_energies: np.ndarray, energy: float, tolerance: float) -> int | None:
    if fit_energies.size == 0:
        return None
    j = int(np.argmin(np.abs(fit_energies - energy)))
    return j if abs(fit_energies[j] - energy) <= tolerance else None


def _combine(values, stat, relative):
    """GLS mean of `values` (n,) with covariance stat + mean^2 * relative, and its weights.

    The systematic part is scaled by the combined value, not by each line's
    own activity: a covariance taken relative to the measured values biases
    a correlated mean low (Peelle's pertinent puzzle).  Three rounds settle it.
    """
    ones = np.ones(values.size)
    mean = float(np.median(values))
    for _ in range(4):
        cov = stat + mean * mean * relative
        inverse = np.linalg.pinv(cov, hermitian=True)
        norm = float(ones @ inverse @ ones)
        weights = inverse @ ones / norm
        mean = float(weights @ values)
    return mean, weights


def _chi2(values, mean, cov) -> float:
    r = values - mean
    return float(r @ np.linalg.pinv(cov, hermitian=True) @ r)


def _chosen(nuclides) -> list[Nuclide]:
    chosen = [get(n) for n in ([nuclides] if isinstance(nuclides, (str, Nuclide)) else list(nuclides))]
    if not chosen:
        raise ValueError("activities: expected at least one nuclide, got none")
    return chosen


def describe(nuclides) -> str:
    """'Cs-137, Co-60': the names of `nuclides` as the table writes them."""
    return ", ".join(n.name for n in _chosen(nuclides))


def line_energies(nuclides, *, x_rays=False, energy_range=None, tolerance=MATCH_KEV) -> np.ndarray:
    """The energies (keV, ascending) of the lines of `nuclides` to fit, for `activities`.

    Lines within `tolerance` of each other (of one nuclide or of two) are
    one energy of the fit, their mean; with `energy_range` (lo, hi) only
    the lines inside it.
    """
    found = sorted(line.energy for n in _chosen(nuclides) for line in n.photons(x_rays=x_rays)
                   if energy_range is None or energy_range[0] <= line.energy <= energy_range[1])
    groups: list[list[float]] = []
    for e in found:
        if groups and e - groups[-1][-1] <= tolerance:
            groups[-1].append(e)
        else:
            groups.append([e])
    return np.array([float(np.mean(g)) for g in groups], dtype=np.float64)


def activities(fit, nuclides, *, reference_date=None, measurement_date=None, real_time=None, distance=None,
               x_rays=False, tolerance=MATCH_KEV, energy_range=None) -> Activities:
    """The activity of each nuclide from the photons a line fit found, with stat and syst std.

    Parameters
    ----------
    fit : tessik.LineFit
        A fit of the nuclides' line energies (`tessik.lines` or
        `Unfolding.lines`), in photons emitted by the source
        (``fit.per_emitted_photon``) and with its live time.
    nuclides : str, Nuclide, or a sequence of them
        "Cs-137", "Co-60", ...; see `names`.
    reference_date, measurement_date : datetime, date or ISO 8601 text, optional
        The activity is given at `reference_date`; `measurement_date` is the
        start of the counting.  With either missing, the activity is that at
        the start of the counting.  Naive times are taken as UTC.
    real_time : float, optional
        Clock time of the counting (s), for the decay during it; the live
        time when not given.
    distance : float, optional
        Source to detector (cm), for the coincidence-summing warning.
    x_rays : bool, default False
        Use the x-ray lines of the table too (their intensities are less
        certain and self-absorption is largest there).
    tolerance : float, default 0.5
        keV within which a fitted energy is a table line.
    energy_range : (float, float), optional
        The response's range of incident energies (keV): a line outside it
        that the fit does not hold is reported "outside the response".

    Returns
    -------
    Activities

    Raises
    ------
    ValueError
        A fit not in photons emitted by the source (it names what the
        response is normalised to), a fit without a live time, an unknown
        nuclide, a real time below the live time, a date text that is not
        ISO 8601.
    TypeError
        A date that is neither a date, a datetime nor a text.

    Notes
    -----
    Per line ``A_l = N_l / (t_live P_l D)``, D the decay factor of
    `decay_factor` (from the reference date to the start of the counting,
    and the mean over the counting's clock time).  A nuclide's line
    activities are combined by generalised least squares with the
    covariance ``J (C_stat + C_syst) J + A^2 diag(sigma_P / P)^2``: the
    fit's statistical and systematic covariances and the emission
    probabilities' (taken as independent: the evaluations give no
    correlations).  Lines below their detection limit or outside the
    response are reported and not used.  The half-life's uncertainty enters
    through D, common to all lines of the nuclide.  True-coincidence summing
    is not modelled (`CoincidenceSummingWarning` for cascade nuclides under
    10 cm); neither is self-absorption in the source.

    Examples
    --------
    >>> import numpy as np
    >>> from tessik import nuclides
    >>> nuclides.get("137Cs").lines[-1].energy
    661.657
    """
    if not getattr(fit, "per_emitted_photon", False):
        raise ValueError(f"activities: the fit's photons are {getattr(fit, 'normalisation', 'of no stated kind')}, "
                         "not photons emitted by the source; an activity needs a response per photon emitted by "
                         "the source at its distance (Response.detector with distance=..., or from_events)")
    live_time = getattr(fit, "live_time", None)
    if live_time is None or not (math.isfinite(float(live_time)) and float(live_time) > 0.0):
        raise ValueError(f"activities: the fit needs a live time > 0 s, got {live_time!r}")
    live_time = float(live_time)
    counting = live_time if real_time is None else float(real_time)
    if not (math.isfinite(counting) and counting >= live_time):
        raise ValueError(f"activities: real_time must be a number of seconds >= the live time {live_time!r}, "
                         f"got {real_time!r}")
    if not (isinstance(tolerance, (int, float)) and math.isfinite(tolerance) and tolerance >= 0.0):
        raise ValueError(f"activities: tolerance must be a number of keV >= 0, got {tolerance!r}")
    chosen = _chosen(nuclides)
    reference = _moment(reference_date, "reference_date")
    measured = _moment(measurement_date, "measurement_date")
    elapsed = 0.0 if reference is None or measured is None else (measured - reference).total_seconds()
    decay = (f"D = exp(-lambda t) x (1 - exp(-lambda T)) / (lambda T), t = {elapsed:.9g} s from the reference "
             f"date to the start of the counting, T = {counting:.9g} s of " + ("live" if real_time is None else "real")
             + " time" + ("" if reference is not None and measured is not None else
                          " (no reference date and measurement date: the activity at the start of the counting)"))
    if distance is not None and float(distance) < SUMMING_DISTANCE_CM:
        cascade = [n.name for n in chosen if n.name in SUMMING_NUCLIDES]
        if cascade:
            warnings.warn(f"activities: {', '.join(cascade)} at {float(distance):g} cm: true-coincidence summing "
                          "is not modelled, and their cascade lines lose full-energy counts to sum peaks at "
                          f"distances under {SUMMING_DISTANCE_CM:g} cm (the activities come out low)",
                          CoincidenceSummingWarning, stacklevel=2)

    energies = np.asarray(fit.energies, dtype=np.float64).reshape(-1)
    photons = np.asarray(fit.photons, dtype=np.float64).reshape(-1)
    stat_cov = np.asarray(fit.stat_covariance, dtype=np.float64).reshape(energies.size, energies.size)
    syst_cov = np.asarray(fit.syst_covariance, dtype=np.float64).reshape(energies.size, energies.size)
    limits = np.asarray(fit.detection_limit, dtype=np.float64).reshape(-1)
    status = tuple(fit.status)

    # Which fit line each nuclide's line is; a fit line two nuclides claim is given to neither.
    claims: dict[int, set[str]] = {}
    wanted = []
    for nuclide in chosen:
        matched = []
        for line in nuclide.photons(x_rays=x_rays):
            j = _matched(energies, line.energy, tolerance)
            matched.append((line, j))
            if j is not None:
                claims.setdefault(j, set()).add(nuclide.name)
        wanted.append(matched)

    results = []
    for nuclide, matched in zip(chosen, wanted):
        d, d_std = decay_factor(nuclide.decay_half_life, nuclide.decay_half_life_std, elapsed, counting)
        # One nuclide's lines within the tolerance of one fit line are one line of their summed probability.
        groups: dict[int | None, list[GammaLine]] = {}
        for line, j in matched:
            groups.setdefault(j if j is not None else -1 - len(groups), []).append(line)
        rows, used = [], []
        for j, members in groups.items():
            p = sum(m.probability for m in members)
            p_std = math.sqrt(sum(m.probability_std ** 2 for m in members))
            energy = members[0].energy if len(members) == 1 else float(np.mean([m.energy for m in members]))
            scale = 1.0 / (live_time * p * d)
            if j is None or j < 0:
                outside = energy_range is not None and not energy_range[0] <= energy <= energy_range[1]
                rows.append(LineActivity(energy, p, p_std, math.nan, math.nan, math.nan, math.nan, math.nan,
                                         math.nan, "outside the response" if outside else "not in the fit",
                                         math.nan, False))
                continue
            others = sorted(claims[j] - {nuclide.name})
            state = status[j] if not others else f"shared with {', '.join(others)}"
            use = state == FITTED and math.isfinite(photons[j])
            n_stat, n_syst = math.sqrt(max(stat_cov[j, j], 0.0)), math.sqrt(syst_cov[j, j]) \
                if math.isfinite(syst_cov[j, j]) else math.nan
            a = float(photons[j] * scale)
            emission = abs(a) * p_std / p
            rows.append(LineActivity(energy, p, p_std, float(photons[j]), n_stat, n_syst,
                                     a if use else math.nan, n_stat * scale if use else math.nan,
                                     math.hypot(n_syst * scale, emission) if use else math.nan, state,
                                     float(limits[j] * scale) if math.isfinite(limits[j]) else math.nan, use))
            if use:
                used.append((j, scale, p_std / p))
        rows.sort(key=lambda r: r.energy)
        limit = min((float(r.detection_limit) for r in rows if math.isfinite(r.detection_limit)), default=math.nan)
        results.append(_combined(nuclide, rows, used, photons, stat_cov, syst_cov, d, d_std, limit))
    return Activities(tuple(results), live_time, str(fit.normalisation), reference, measured, decay,
                      distance_cm=None if distance is None else float(distance),
                      fit_converged=bool(getattr(fit, "converged", True)))


def _combined(nuclide, rows, used, photons, stat_cov, syst_cov, d, d_std, limit) -> NuclideActivity:
    nan = math.nan
    if not used:
        return NuclideActivity(nuclide.name, nan, nan, nan, nan, nan, nan, nan, 0, d, d_std, limit, tuple(rows),
                               nan, nuclide.source)
    idx = np.array([u[0] for u in used])
    scale = np.array([u[1] for u in used])
    rel_p = np.array([u[2] for u in used])
    values = photons[idx] * scale
    stat = stat_cov[np.ix_(idx, idx)] * np.outer(scale, scale)
    # The fit's systematic covariance relative to the photons (it is diag(N) R diag(N)).
    n = photons[idx]
    fit_rel = syst_cov[np.ix_(idx, idx)] / np.outer(n, n)
    known = bool(np.all(np.isfinite(fit_rel)))
    emission_rel = np.diag(rel_p ** 2)
    relative = emission_rel + (fit_rel if known else 0.0)
    mean, weights = _combine(values, stat, relative)
    stat_std = math.sqrt(max(float(weights @ stat @ weights), 0.0))
    emission_std = abs(mean) * math.sqrt(float(weights @ emission_rel @ weights))
    half_life_std = abs(mean) * d_std / d
    if known:
        fit_part = mean * mean * float(weights @ fit_rel @ weights)
        syst_std = math.sqrt(max(fit_part, 0.0) + emission_std ** 2 + half_life_std ** 2)
    else:
        syst_std = nan
    dof = len(used) - 1
    chi2_stat = _chi2(values, mean, stat) if dof > 0 else nan
    chi2 = _chi2(values, mean, stat + mean * mean * relative) if dof > 0 and known else nan
    return NuclideActivity(nuclide.name, mean, stat_std, syst_std, emission_std, half_life_std, chi2_stat, chi2,
                           dof, d, d_std, limit, tuple(rows), mean / nuclide.branching, nuclide.source)
