"""Unfolding collections of spectra too large for one call: Dask arrays, any scheduler.

`unfold(counts, response, **options)` takes a Dask array of counts (k, m),
chunked along the spectra, and returns the `Unfolding` that `tessik.unfold`
returns, with Dask arrays in its array fields.  Every chunk of spectra is one
task that calls `tessik.unfold` on that chunk, so every spectrum's result is
the one `tessik.unfold` gives for the same counts, bit for bit: the engine
unfolds each spectrum on its own, in a fixed order of operations, so neither
the chunking nor the scheduler nor the number of workers can change a bit.

The response (with the options) is one task of the graph, so it is sent to
each worker once and not once per chunk.  Without a scheduler configured the
graph runs on Dask's local threads, which run at the same time because the
engine releases the interpreter lock; with a `dask.distributed` client it runs
on that cluster, unchanged.

`tessik.dask.survey.unfold_collection` runs the same tasks over an HDF5 dataset
or a Zarr array and writes each chunk's results as soon as it is done.
"""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING, Any

import numpy as np

from tessik import checks as v
from tessik.extras import install_hint

try:
    import dask
    import dask.array as da
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        f"tessik.dask needs Dask: {install_hint('dask')}"
    ) from exc

from tessik.dask.tasks import CHUNK_THREADS as CHUNK_THREADS
from tessik.dask.tasks import (
    checked_options,
    library,
    map_block,
    numpy_background,
    response_task,
    take_field,
    take_history,
    unfold_options,
)
from tessik.dask.tasks import spectrum_seed as spectrum_seed
from tessik.options import check_counts
from tessik.result import FIELDS

if TYPE_CHECKING:
    from tessik.response import Response
    from tessik.result import Unfolding

__all__ = ["unfold", "compute"]


def _as_counts(counts, channels: int):
    if not isinstance(counts, da.Array):
        check_counts("counts", counts)
        if isinstance(counts, np.ndarray) and counts.ndim == 2:
            counts = da.from_array(counts, chunks=(max(1, min(counts.shape[0], 1024)), -1))
        else:
            raise TypeError(f"counts: expected a Dask array (k, m), got {type(counts).__name__}")
    if counts.ndim != 2:
        raise ValueError(f"counts: expected a 2-D array (spectra, channels), got shape {counts.shape}")
    if counts.dtype.kind not in "biuf":
        raise TypeError(f"counts: expected integer or floating-point counts, got dtype {counts.dtype}")
    if any(math.isnan(c) for c in counts.shape):
        raise ValueError("counts: the number of spectra per chunk must be known (call compute_chunk_sizes())")
    check_counts("counts", counts._meta)
    if counts.shape[1] != channels:
        raise ValueError(
            f"counts: {counts.shape[1]} channels per spectrum, the response has {channels} channels"
        )
    if counts.numblocks[1] != 1:
        # Each spectrum is unfolded whole: only the spectra axis is split.
        counts = counts.rechunk({1: -1})
    return counts


def _checked_background(background, counts):
    """The background as a Dask array (m,) in one chunk or (k, m) chunked with the counts.

    A NumPy array (or anything array-like) is checked at once; a Dask array
    by its shape and kind here, its values by each task's tessik.unfold as
    they are read.
    """
    k, m = counts.shape
    if isinstance(background, da.Array):
        check_counts("background", background._meta)
        if background.dtype.kind not in "iuf" or background.shape not in ((m,), (k, m)):
            # A stand-in of its shape and kind draws the check's message (it is
            # made only here, where the check refuses it).
            numpy_background(np.broadcast_to(np.zeros((), background.dtype), background.shape), k, m)
        b = background
    else:
        b = numpy_background(background, k, m)
    if b.ndim == 1:
        return da.asarray(b).rechunk(-1)
    return da.asarray(b).rechunk((counts.chunks[0], (m,)))


def _blocks(counts, response, options: dict):
    """The per-chunk dicts of results, as a 1-D Dask array of the spectra axis."""
    options = dict(options)
    start = options.pop("start", None)
    background = options.pop("background", None)
    n = response.n_bins
    extra, names = [], []
    if start is not None and np.ndim(start) == 2:
        start = da.asarray(start)
        if start.shape != (counts.shape[0], n):
            raise ValueError(f"start: expected shape ({counts.shape[0]}, {n}), got {start.shape}")
        extra.append(start.rechunk((counts.chunks[0], (n,))))
        names.append("start")
    elif start is not None:
        options["start"] = start
    if background is not None:
        # One chunk (m,) is one key of the graph, read by every task; (k, m)
        # follows the counts' chunks, whatever its own.
        extra.append(_checked_background(background, counts))
        names.append("background")
    args: list[Any] = [counts, response_task(response, options), *extra]
    name = "tessik-unfold-" + dask.base.tokenize(*args, names)
    return da.map_blocks(
        map_block, *args, names=tuple(names), name=name, dtype=np.float64, drop_axis=1,
        chunks=(counts.chunks[0],), meta=np.empty((0,), dtype=np.float64),
    )


def unfold(counts: Any, response: Response, **options: Any) -> Unfolding:
    """Unfold every spectrum of a Dask array of counts (k, m); lazily.

    Parameters
    ----------
    counts : dask.array.Array or numpy.ndarray, shape (k, m)
        Integer or floating-point counts, one spectrum per row, chunked along
        the spectra (chunks along the channels are joined); k >= 1.
    response : tessik.Response
        The detector response of n bins x m channels.
    **options
        Those of `tessik.unfold` (iterations, stop, smoothing, sensitivity,
        start, background, uncertainty, replicas, seed, threads, history, or one
        ``options=tessik.UnfoldOptions(...)``), checked as `tessik.unfold`
        checks them, with the same messages, before the graph is made.
        `start` may be (n,) for every spectrum or an array (k, n);
        `background` (m,) for every spectrum or (k, m), NumPy or Dask, split
        with the counts (a Dask background's values are checked in the tasks,
        a bad one failing the computation with its chunk's spectra named).
        `threads` is the engine's threads per chunk, 1 unless given (Dask
        runs one chunk per core; 0 chooses per chunk, see
        `tessik.UnfoldOptions`). `progress` is refused: use Dask's progress
        bars.

    Returns
    -------
    Unfolding
        The result of `tessik.unfold` with Dask arrays: `estimate` (k, n),
        `passes` (k,), `stopped_by` (k,) of str, `refolded` (k, m),
        `deviance` and `expected_deviance` (k,) (NaN where tessik.unfold
        gives None), and with
        an uncertainty `std` (k, n) and `covariance` (k, n, n); `history`
        holds Dask arrays (k, iterations), NaN after each spectrum's last
        pass (tessik.unfold stops its columns at the most passes a spectrum
        ran; a chunk cannot know that of the others). `counts` is the counts
        as float64. Nothing runs until they are computed; `compute(result)`
        computes all of them in one pass over the counts.

    Raises
    ------
    TypeError, ValueError
        A bad option or argument, before the graph is made. A chunk that is
        damaged (a wrong shape, NaN, infinite or negative counts) makes the
        computation fail with a ValueError naming its spectra.

    Notes
    -----
    Spectrum i's fields equal ``tessik.unfold(counts[i], response, **options)``
    bit for bit (with ``background=background[i]`` for a (k, m) background),
    whatever the chunking and the scheduler; with
    ``uncertainty="bootstrap"`` and a seed, spectrum i's replicas come from
    ``spectrum_seed(seed, i)`` (so a seed must be an integer, a sequence of
    them or a SeedSequence, not a Generator).

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import tessik, tessik.dask
    >>> energies = np.linspace(100.0, 1000.0, 32)
    >>> response = tessik.Response.gaussian(energies, k=tessik.options.K_SCINTILLATOR)
    >>> counts = da.from_array(np.random.default_rng(2).poisson(50.0, (10, 32)), chunks=(4, 32))
    >>> lazy = tessik.dask.unfold(counts, response, iterations=20)
    >>> done = tessik.dask.compute(lazy)
    >>> done.estimate.shape
    (10, 32)
    >>> bool((done.estimate[3] == tessik.unfold(counts[3].compute(), response, iterations=20).estimate).all())
    True
    """
    tessik = library()
    v.instance("response", response, tessik.Response, "a tessik.Response")
    checked = checked_options(options)
    options = unfold_options(options)
    counts = _as_counts(counts, response.n_channels)
    parts = _blocks(counts, response, options)
    k = counts.chunks[0]
    n, m = response.n_bins, response.n_channels
    uncertain = checked.uncertainty is not None

    def field(name, dtype, tail):
        if not tail:
            return parts.map_blocks(take_field, name, dtype=dtype, chunks=(k,), meta=np.empty((0,), dtype))
        return parts.map_blocks(
            take_field, name, dtype=dtype, chunks=(k,) + tuple((t,) for t in tail),
            new_axis=list(range(1, 1 + len(tail))), meta=np.empty((0,) * (1 + len(tail)), dtype),
        )

    values = {f.name: field(f.name, f.dtype, f.tail(n, m)) if uncertain or not f.uncertain else None
              for f in FIELDS}
    values.update({
        "variance": checked.variance,
        "history": _history(parts, k, checked.history_passes()),
        "counts": counts.astype(np.float64),
        "response": response,
        "uncertainty": checked.uncertainty,
    })
    return _unfolding(values)


def _history(parts, k, columns: int):
    tessik = library()

    def column(name):
        return parts.map_blocks(take_history, name, columns, dtype=np.float64, chunks=(k, (columns,)),
                                new_axis=[1], meta=np.empty((0, 0)))

    return tessik.History(deviance=column("deviance"), change=column("change"))


def _unfolding(values: dict):
    cls = library().Unfolding
    names = {f.name for f in dataclasses.fields(cls)}
    return cls(**{key: value for key, value in values.items() if key in names})


def compute(result: Unfolding, **kwargs: Any) -> Unfolding:
    """The Unfolding of `unfold` with every Dask field computed, in one pass over the counts.

    Parameters
    ----------
    result : Unfolding
        What `unfold` returned.
    **kwargs
        Passed to `dask.compute` (for example ``scheduler="threads"``).

    Returns
    -------
    Unfolding
        The same fields as NumPy arrays.

    Examples
    --------
    See `unfold`.
    """
    names = [f.name for f in dataclasses.fields(result)]
    lazy = {name: getattr(result, name) for name in names
            if dask.is_dask_collection(getattr(result, name))}
    history = getattr(result, "history", None)
    if history is not None and dataclasses.is_dataclass(history):
        lazy["history"] = {f.name: getattr(history, f.name) for f in dataclasses.fields(history)}
    computed = dask.compute(lazy, **kwargs)[0]
    if "history" in computed:
        computed["history"] = dataclasses.replace(history, **computed["history"])
    return dataclasses.replace(result, **computed)
