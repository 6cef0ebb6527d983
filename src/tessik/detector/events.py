"""Responses from simulated events, and interpolation between simulated lines.

from_events histograms one row per event (or per deposit, with an event
number) in chunks: the counts live in one (n, m) int64 table and nothing
grows with the number of events, so a run of 10^8 events needs the table and
one chunk.

interpolate follows M. Guttormsen, T. S. Tveter, L. Bergholt, F. Ingebretsen
and J. Rekstad, Nucl. Instrum. Methods A 374 (1996) 371: peaks are moved and
the Compton continuum is interpolated at a fixed scattering angle, where it
changes slowly with the incident energy (its edge is theta = 180 degrees at
every energy).
"""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np

from tessik import checks as v
from tessik import gaussian
from tessik.detector.build import metadata
from tessik.detector.model import MC2, PAIR_THRESHOLD, compton_edge
from tessik.detector.resolution import law as as_law
from tessik.response import Response

# ---------------------------------------------------------------- from_events

def _chunks(values, name):
    """One array, or an iterable of arrays (chunks): yields 1-D float64 arrays."""
    if isinstance(values, np.ndarray) or (isinstance(values, (list, tuple)) and values
                                          and np.isscalar(values[0])):
        yield v.real_array(name, values)
        return
    if not isinstance(values, Iterable):
        raise TypeError(f"{name}: expected an array or an iterable of arrays, got {type(values).__name__}")
    for chunk in values:
        yield v.real_array(name, chunk)


def _edges(name, edges):
    e = v.real_array(name, edges)
    if e.size < 2:
        raise ValueError(f"{name}: expected at least 2 edges, got {e.size}")
    v.finite(name, e)
    v.ascending(name, e)
    return e


# The most cells (bins x channels) of a table of counts: it is dense, and the
# response is made from it through dense float64 tables of the same size, so
# a call holds about 24 bytes a cell (6 GiB here).  16384 x 16384, an HPGe
# spectrum's channels for as many bins.
TABLE_CELLS = 2**28


def _add_counts(total, cells):
    """total[c] += the number of times c occurs in `cells`, in time of the cells, not of the table.

    bincount over the whole table costs its size for every chunk; a chunk much
    smaller than the table is counted by sorting it instead (the same integers).
    """
    if cells.size == 0:
        return
    if cells.size * 16 >= total.size:
        total += np.bincount(cells, minlength=total.size)
        return
    where, times = np.unique(cells, return_counts=True)
    total[where] += times


def from_events(incident_energy, deposited_energy, *, emitted, bins, channels, resolution=None, event=None):
    bin_edges = _edges("bins", bins)
    channel_edges_ = _edges("channels", channels)
    n, m = bin_edges.size - 1, channel_edges_.size - 1
    if n * m > TABLE_CELLS:
        raise ValueError(f"bins and channels: {n} bins x {m} channels are {n * m} cells of counts (about "
                         f"{24 * n * m / 2**30:.3g} GiB to count and convert them), expected at most {TABLE_CELLS}; "
                         "give fewer or wider bins or channels")
    emitted = np.array(np.broadcast_to(v.real_array("emitted", emitted, (0, 1)), (n,)), dtype=np.float64)
    if np.any(~np.isfinite(emitted)) or np.any(emitted <= 0):
        raise ValueError("emitted: expected a finite number > 0 of emitted photons per bin")
    counts = np.zeros(n * m, np.int64)
    outside = 0
    events = np.zeros(n, np.int64)

    incident = _chunks(incident_energy, "incident_energy")
    deposited = _chunks(deposited_energy, "deposited_energy")
    numbers = None if event is None else _chunks(event, "event")
    pending = None          # (event number, incident, deposit so far) of an event that may go on
    rows_before = 0         # rows of the event numbers in the chunks before this one

    def add(inc, dep):
        nonlocal outside
        i = np.searchsorted(bin_edges, inc, side="right") - 1
        k = np.searchsorted(channel_edges_, dep, side="right") - 1
        recorded = dep > 0.0
        in_bins = (i >= 0) & (i < n)
        outside += int(np.count_nonzero(~in_bins))
        ok = in_bins & recorded & (k >= 0) & (k < m)
        _add_counts(counts, i[ok] * m + k[ok])
        _add_counts(events, i[in_bins & recorded])

    for inc, dep, num in _zip_chunks(incident, deposited, numbers):
        if inc.size != dep.size or (num is not None and num.size != inc.size):
            raise ValueError(f"incident_energy and deposited_energy{' and event' if num is not None else ''} "
                             f"chunks must have the same length, got {inc.size} and {dep.size}")
        for name, a in (("incident_energy", inc), ("deposited_energy", dep)):
            v.finite(name, a)
        if num is None:
            add(inc, dep)
            continue
        v.finite("event", num)
        if num.size == 0:
            continue
        # Deposits of one event are consecutive rows: sum them, carrying the last
        # event of a chunk over to the next.
        if pending is not None:
            num = np.concatenate([[pending[0]], num])
            inc = np.concatenate([[pending[1]], inc])
            dep = np.concatenate([[pending[2]], dep])
        starts = np.flatnonzero(np.concatenate([[True], num[1:] != num[:-1]]))
        # An event number that comes back after another would count one event
        # twice, and an event that stays consecutive is told from one that
        # comes back by the order alone: the numbers must increase.
        back = np.flatnonzero(num[starts[1:]] < num[starts[:-1]])
        if back.size:
            row = rows_before + int(starts[back[0] + 1]) - (pending is not None)
            raise ValueError(f"event: expected numbers that increase from one event to the next (the rows of an "
                             f"event consecutive), got event {num[starts[back[0] + 1]]:g} at row {row} after event "
                             f"{num[starts[back[0]]]:g}; sort the rows by event number")
        rows_before += num.size - (pending is not None)
        sums = np.add.reduceat(dep, starts)
        first_inc = inc[starts]
        pending = (num[starts[-1]], first_inc[-1], sums[-1])
        add(first_inc[:-1], sums[:-1])
    if pending is not None:
        add(np.array([pending[1]]), np.array([pending[2]]))

    law = None if resolution is None else as_law(resolution)
    if law is not None:
        law.check(np.maximum(0.5 * (channel_edges_[:-1] + channel_edges_[1:]), 1.0))
    table = counts.reshape(n, m)
    # A response per emitted photon: counts / emitted, which overflows for a
    # tiny `emitted` (the largest count of a row is at most its events).
    with np.errstate(over="ignore"):
        per_photon = events / emitted
    beyond = np.flatnonzero(~np.isfinite(per_photon))
    if beyond.size:
        i = int(beyond[0])
        raise ValueError(f"emitted: {float(emitted[i])!r} photons in bin {i} ({bin_edges[i]:g} to {bin_edges[i + 1]:g}) "
                         f"for its {int(events[i])} events give a response beyond the largest float64; expected the "
                         "photons emitted in the bin, at least its events")
    rows, cols = np.nonzero(table)
    offsets = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n))]).astype(np.int64)
    deposits = (offsets, cols, table[rows, cols])
    del rows, cols
    return _response_of_counts(table, emitted, bin_edges, channel_edges_, law, deposits=deposits, metadata=metadata(
        "simulated events", resolution="none: the deposited energies" if law is None else law.describe(),
        resolution_law=None if law is None else law.as_metadata(), emitted=emitted.tolist(),
        events_per_bin=events.tolist(), events_outside_bins=outside, bin_edges=bin_edges.tolist(),
        channel_edges=channel_edges_.tolist(), units="per emitted photon",
        uncertainty=statistical_uncertainty(table, events, emitted, bin_edges, channel_edges_).to_metadata()))


def _response_of_counts(table, emitted, bin_edges, channel_edges_, law, fold=None, *, metadata=None,
                        deposits=None):
    """The response of a table of deposit counts (n, m): per emitted photon, then the resolution.

    The resolution folds each deposit channel at its centre energy after the
    counting, so that a table of counts drawn anew (`Resampler`) gives its
    response by the same steps.  `fold` is the resolution's fold, when the
    caller has it already; `metadata` and `deposits` go to the Response.
    """
    values = table / emitted[:, None]
    bin_centres = 0.5 * (bin_edges[:-1] + bin_edges[1:])
    channel_centres = 0.5 * (channel_edges_[:-1] + channel_edges_[1:])
    if law is not None:
        if fold is None:
            fold = _resolution_fold(law, channel_centres, channel_edges_)
        values = np.asarray(fold.fold(values))
    rows, cols = np.nonzero(values)
    offsets = np.zeros(values.shape[0] + 1, np.int64)
    np.cumsum(np.bincount(rows, minlength=values.shape[0]), out=offsets[1:])
    return Response(offsets, cols.astype(np.int32), values[rows, cols], bin_centres, channel_centres,
                    metadata=metadata, deposits=deposits)


def _resolution_fold(law, centres, edges):
    """The fold of deposits at the channels' `centres` into the channels (`edges`), as a Response."""
    rows = gaussian.fold_rows(centres, edges, law.sigma(np.maximum(centres, 1.0)))
    return Response(*rows, centres, 0.5 * (edges[:-1] + edges[1:]))


# ---------------------------------------------------------------- resampling

# The most deposit cells x replicas drawn at once (int64 each): 128 MiB.
_DRAW_CELLS = 1 << 24


class Resampler:
    """Responses made anew from a multinomial draw of a response's own simulated events.

    A response from `from_events` is the table of deposit counts C[i, k] of
    N_i photons emitted in bin i, divided by N_i and then folded with the
    resolution.  Each photon of bin i lands in one deposit channel, or
    deposits energy outside the channels, or deposits nothing; the counts of
    these categories are multinomial with the probabilities the simulation
    estimates, C[i, k] / N_i.  A replica draws N_i photons per bin from those
    probabilities (a bootstrap of the simulated events: cells with no event
    stay empty) and makes its response by the same steps as the original.
    """

    def __init__(self, response):
        from tessik.detector.resolution import ResolutionLaw

        meta = dict(response.metadata)
        missing = [name for name in ("emitted", "events_per_bin", "bin_edges", "channel_edges")
                   if name not in meta]
        if response.deposits is None or missing:
            what = ["its table of deposit counts (Response.deposits)"] if response.deposits is None else []
            what += [f"the metadata {name!r}" for name in missing]
            raise ValueError(
                f"resample: a response drawn anew must come from Response.from_events, which keeps its "
                f"simulated events; this one ({meta.get('kind', 'no kind given')}) lacks " + ", ".join(what)
                + ("; one saved by an older tessik: make it again from its events"
                   if meta.get("kind") == "simulated events" else ""))
        self.offsets, self.channels, self.counts = response.deposits
        n = response.n_bins
        self.emitted = np.asarray(meta["emitted"], dtype=np.float64)
        self.events = np.asarray(meta["events_per_bin"], dtype=np.int64)
        photons = np.rint(self.emitted)
        running = np.concatenate([[0], np.cumsum(self.counts)])
        row_sums = running[self.offsets[1:]] - running[self.offsets[:-1]]
        bad = np.flatnonzero((photons != self.emitted) | (photons < self.events) | (self.events < row_sums))
        if bad.size:
            i = int(bad[0])
            raise ValueError(
                f"resample: expected whole numbers of emitted photons per bin, at least the events "
                f"that deposited energy, got {float(self.emitted[i])!r} emitted and {int(self.events[i])} events in "
                f"bin {i} ({bad.size} such bins); the photons of a bin are drawn anew from its events")
        self.photons = photons.astype(np.int64)
        self.outside = self.events - row_sums         # deposits beyond the channels
        self.bin_edges = np.asarray(meta["bin_edges"], dtype=np.float64)
        self.channel_edges = np.asarray(meta["channel_edges"], dtype=np.float64)
        stored = meta.get("resolution_law")
        self.law = None if stored is None else ResolutionLaw(stored["kind"], tuple(stored["coefficients"]),
                                                             stored.get("name", ""), stored.get("source", ""))
        centres = 0.5 * (self.channel_edges[:-1] + self.channel_edges[1:])
        self.fold = None if self.law is None else _resolution_fold(self.law, centres, self.channel_edges)
        self.shape = (n, response.n_channels)

    def draw(self, rng, replicas):
        """Yield `replicas` responses, each from its own multinomial draw of every bin's photons."""
        for cells in self.tables(rng, replicas):
            yield self.response(cells)

    def tables(self, rng, replicas):
        """Yield `replicas` drawn deposit tables: counts of the stored cells (int64, in their order)."""
        n = self.shape[0]
        block = max(1, min(replicas, _DRAW_CELLS // max(self.counts.size + 2 * n, 1)))
        done = 0
        while done < replicas:
            size = min(block, replicas - done)
            drawn = np.zeros((size, self.counts.size), np.int64)
            for i in range(n):
                lo, hi = int(self.offsets[i]), int(self.offsets[i + 1])
                if self.photons[i] == 0:
                    continue
                # The photons that deposit nothing come last: they take what rounding leaves of 1.
                cells = np.concatenate([self.counts[lo:hi], [self.outside[i]]]).astype(np.float64)
                p = np.append(cells / self.photons[i], 0.0)
                p[-1] = max(0.0, 1.0 - p[:-1].sum())
                drawn[:, lo:hi] = rng.multinomial(self.photons[i], p, size=size)[:, :hi - lo]
            yield from drawn
            done += size

    def response(self, cells):
        """The response of one drawn table, by the steps of `from_events` (it touches no generator)."""
        n, m = self.shape
        table = np.zeros((n, m))
        table[np.repeat(np.arange(n), np.diff(self.offsets)), self.channels] = cells
        return _response_of_counts(table, self.emitted, self.bin_edges, self.channel_edges, self.law,
                                   self.fold)


def _zip_chunks(incident, deposited, numbers):
    sentinel = object()
    while True:
        a = next(incident, sentinel)
        b = next(deposited, sentinel)
        c = None if numbers is None else next(numbers, sentinel)
        ended = [x is sentinel for x in (a, b) + (() if numbers is None else (c,))]
        if all(ended):
            return
        if any(ended):
            raise ValueError("incident_energy, deposited_energy (and event) must have the same number of chunks")
        yield a, b, c


# ---------------------------------------------------------------- interpolate

def _peak_energies(e0: float, escapes) -> list[tuple[str, float]]:
    out = [("full energy", e0)] + [(f"X-ray escape {x:g}", e0 - x) for x in escapes]
    if e0 > PAIR_THRESHOLD:
        out += [("single escape", e0 - MC2), ("double escape", e0 - PAIR_THRESHOLD), ("annihilation", MC2)]
    return out


def _split(row: np.ndarray, edges: np.ndarray, e0: float, escapes):
    """(peaks {name: probability}, continuum) of one row of deposited energies."""
    continuum = row.copy()
    peaks = {}
    m = row.size
    for name, energy in _peak_energies(e0, escapes):
        c = int(np.searchsorted(edges, energy, side="right") - 1)
        if not 0 <= c < m:
            peaks[name] = 0.0
            continue
        left = continuum[c - 1] if c >= 1 else 0.0
        right = continuum[c + 1] if c + 1 < m else 0.0
        # Just below the full energy the continuum goes on; above it there is nothing.
        base = left if name == "full energy" else 0.5 * (left + right)
        excess = max(continuum[c] - base, 0.0)
        peaks[name] = excess
        continuum[c] -= excess
    return peaks, continuum


def _density(continuum, edges):
    return continuum / np.diff(edges)


def _continuum_at(e_target, e_line, density_line, centres):
    """The density per unit deposit at the target's channel centres, taken from one line.

    Below the Compton edge a deposit T at energy E belongs to the scattering angle with
    cos(theta) = 1 - mc^2 (1/(E - T) - 1/E); the line's density at the same angle, times
    dT_line/dcos / dT/dcos, is the density at the target.  Between the edge and the full
    energy the fraction of the way from edge to peak is kept, and the density scaled by the
    ratio of the gaps.
    """
    t = centres
    edge, edge_line = float(compton_edge(e_target)), float(compton_edge(e_line))
    out = np.zeros(t.size)
    below = (t > 0) & (t <= edge)
    cos = 1.0 - MC2 * (1.0 / (e_target - t[below]) - 1.0 / e_target)
    after_line = e_line / (1.0 + (e_line / MC2) * (1.0 - cos))
    t_line = e_line - after_line
    after = e_target - t[below]
    jacobian = (after_line * after_line) / (after * after)      # dT_line/dcos over dT/dcos
    out[below] = np.interp(t_line, centres, density_line, left=0.0, right=0.0) * jacobian
    between = (t > edge) & (t < e_target)
    if np.any(between):
        u = (t[between] - edge) / (e_target - edge)
        t_line = edge_line + u * (e_line - edge_line)
        out[between] = np.interp(t_line, centres, density_line, left=0.0, right=0.0) * \
            ((e_line - edge_line) / (e_target - edge))
    return out


def interpolate(lines, energies, *, resolution=None, escapes=()):
    if not isinstance(lines, Response):
        raise TypeError(f"lines: expected a Response, got {type(lines).__name__}")
    line_energies = np.asarray(lines.bin_energies, dtype=np.float64)
    if line_energies.size < 2:
        raise ValueError(f"lines: expected responses at 2 or more line energies, got {line_energies.size}")
    targets = v.real_array("energies", energies)
    v.finite("energies", targets)
    v.ascending("energies", targets)
    escapes = tuple(float(x) for x in escapes)
    centres = np.asarray(lines.channel_energies, dtype=np.float64)
    edges = gaussian.edges_from_centres(centres)
    dense = _dense(lines)
    split = [_split(dense[i], edges, float(e), escapes) for i, e in enumerate(line_energies)]
    law = None if resolution is None else as_law(resolution)
    rows = np.zeros((targets.size, centres.size))
    continua = np.zeros((targets.size, centres.size))
    for j, e in enumerate(targets):
        i = int(np.clip(np.searchsorted(line_energies, e) - 1, 0, line_energies.size - 2))
        e1, e2 = float(line_energies[i]), float(line_energies[i + 1])
        w = (e - e1) / (e2 - e1)
        (p1, c1), (p2, c2) = split[i], split[i + 1]
        d1 = _continuum_at(e, e1, _density(c1, edges), centres)
        d2 = _continuum_at(e, e2, _density(c2, edges), centres)
        density = (1.0 - w) * d1 + w * d2
        continuum = np.maximum(density * np.diff(edges), 0.0)
        # The continuum's whole probability, interpolated in energy like the peaks'.
        total = (1.0 - w) * float(np.sum(c1)) + w * float(np.sum(c2))
        have = float(np.sum(continuum))
        if have > 0.0:
            continuum *= total / have
        continua[j] = continuum
        names = [name for name, _ in _peak_energies(float(e), escapes)]
        peak_energies = np.array([energy for _, energy in _peak_energies(float(e), escapes)])
        weights = np.array([max((1.0 - w) * p1.get(name, 0.0) + w * p2.get(name, 0.0), 0.0) for name in names])
        if law is None:
            rows[j] = gaussian.bin_lines(peak_energies, weights, edges)
        else:
            rows[j] = gaussian.fold_lines(peak_energies, weights, edges, law.sigma(np.maximum(peak_energies, 1.0)))
    if law is None:
        rows += continua
    else:
        rows += np.asarray(_resolution_fold(law, centres, edges).fold(continua))
    response = Response.from_dense(rows, targets, centres)
    return response.with_metadata(metadata(
        "interpolated", lines=line_energies.tolist(), source=dict(lines.metadata).get("kind"),
        resolution="none: the deposited energies" if law is None else law.describe(),
        resolution_law=None if law is None else law.as_metadata(),
        method="Guttormsen et al., Nucl. Instrum. Methods A 374 (1996) 371"))


def _dense(response) -> np.ndarray:
    out = np.zeros((response.n_bins, response.n_channels))
    rows = np.repeat(np.arange(response.n_bins), np.diff(response.offsets))
    out[rows, response.indices] = response.values
    return out


def statistical_uncertainty(table, events, emitted, bin_edges, channel_edges_):
    """The simulation's own binomial uncertainty per bin (tessik.systematics.ResponseUncertainty.simulation).

    The full-energy peak of bin i is every deposit in a channel that overlaps
    the bin's own energies [bin_edges[i], bin_edges[i + 1]).
    """
    from tessik.systematics import ResponseUncertainty

    lo = np.searchsorted(channel_edges_, bin_edges[:-1], side="right") - 1
    hi = np.searchsorted(channel_edges_, bin_edges[1:], side="left")
    m = table.shape[1]
    lo, hi = np.clip(lo, 0, m), np.clip(hi, 0, m)
    peak = np.array([table[i, lo[i]:hi[i]].sum() for i in range(table.shape[0])], dtype=np.int64)
    centres = 0.5 * (bin_edges[:-1] + bin_edges[1:])
    keep = centres > 0
    return ResponseUncertainty.simulation(
        f"the binomial statistics of the simulated events: {int(np.sum(events))} events that deposited energy "
        f"of {float(np.sum(emitted)):.6g} emitted, per bin of incident energy; bins independent",
        energies=centres[keep], events=events[keep], peak_events=peak[keep], emitted=emitted[keep])
