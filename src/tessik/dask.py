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

`tessik.io.survey.unfold_collection` runs the same tasks over an HDF5 dataset
or a Zarr array and writes each chunk's results as soon as it is done.
"""

from __future__ import annotations

import dataclasses
import math
import threading
import warnings
from typing import Any

import numpy as np

from tessik._extras import install_hint

try:
    import dask
    import dask.array as da
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        f"tessik.dask needs Dask: {install_hint('dask')}"
    ) from exc

__all__ = ["unfold", "compute"]

from tessik.options import REASONS, UnfoldOptions, check_counts
from tessik.warnings import TessikWarning

# stopped_by as text: as wide as the longest reason.
_REASON_WIDTH = max(len(r) for r in REASONS)
# Engine threads per chunk unless the options say otherwise: Dask runs one
# chunk per core already, and a chunk that took every core would only fight
# the others for them.  Results do not depend on it.
CHUNK_THREADS = 1


# ----------------------------------------------------------------- the task

def _library():
    import tessik

    return tessik


def _spectra_text(indices: np.ndarray, limit: int = 8) -> str:
    shown = ", ".join(str(int(i)) for i in indices[:limit])
    more = indices.size - limit
    return shown + (f" and {more} more" if more > 0 else "")


def _checked_block(block, first: int, rows: int, channels: int) -> np.ndarray:
    """The counts of one chunk as float64, or ValueError naming the spectra at fault.

    A chunk comes from a file that may be damaged or from a loader that lies
    about its shape: nothing of it is unfolded unless it is what the graph
    promised, so a bad chunk never turns into results that look right.
    """
    last = first + rows - 1
    where = f"spectra {first}..{last}"
    block = np.asarray(block)
    if block.ndim != 2 or block.shape != (rows, channels):
        raise ValueError(
            f"counts: the chunk of {where} has shape {block.shape}, expected ({rows}, {channels}) "
            f"({channels} channels, as the response): the chunk is damaged or was read wrongly"
        )
    if block.dtype.kind not in "biuf":
        raise ValueError(f"counts: the chunk of {where} holds {block.dtype}, expected numbers")
    y = np.asarray(block, dtype=np.float64)
    finite = np.isfinite(y)
    if not finite.all():
        bad = np.flatnonzero(~finite.all(axis=1))
        channel = int(np.flatnonzero(~finite[bad[0]])[0])
        raise ValueError(
            f"counts: spectra {_spectra_text(bad + first)} hold NaN or infinite counts "
            f"(spectrum {int(bad[0]) + first} at channel {channel})"
        )
    negative = y < 0.0
    if negative.any():
        bad = np.flatnonzero(negative.any(axis=1))
        channel = int(np.flatnonzero(negative[bad[0]])[0])
        raise ValueError(
            f"counts: spectra {_spectra_text(bad + first)} hold negative counts "
            f"(spectrum {int(bad[0]) + first} at channel {channel})"
        )
    return y


_RESPONSES: dict = {}
_RESPONSES_LOCK = threading.Lock()


def _response_of(setup):
    """The Response of a setup task, rebuilt once per process from its arrays (a few kept)."""
    token, arrays, options = setup
    with _RESPONSES_LOCK:
        response = _RESPONSES.get(token)
        if response is None:
            response = _library().Response(*arrays)
            while len(_RESPONSES) >= 4:
                _RESPONSES.pop(next(iter(_RESPONSES)))
            _RESPONSES[token] = response
    return response, options


def _unfold_block(counts, setup, start=None, background=None, *, first: int, rows: int) -> dict:
    """tessik.unfold on one chunk of spectra; a dict of NumPy arrays, one per field.

    `start` and `background` are this chunk's rows of a per-spectrum array
    (rows, ...) or one array (n,) / (m,) for every spectrum.
    """
    response, options = _response_of(setup)
    y = _checked_block(counts, first, rows, response.n_channels)
    if rows == 0:
        return _empty_fields(response)
    options = dict(options)
    if start is not None:
        options["start"] = np.asarray(start, dtype=np.float64)
    if background is not None:
        # Not converted here: tessik.unfold checks it (and its values) as it
        # checks a background given to it directly.
        options["background"] = background
    tessik = _library()
    if isinstance(options.get("stop"), tessik.stop.Holdout):
        # The splits of each spectrum are keyed by its place in the collection.
        options["stop"] = dataclasses.replace(options["stop"], first=first)
    seed = options.pop("seed", None)
    caught = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", TessikWarning)
            if options.get("uncertainty") == "bootstrap" and seed is not None and rows:
                # Each spectrum draws its replicas from its own stream, keyed by
                # its place in the collection: the same whatever the chunking.
                parts = []
                for j in range(rows):
                    one = dict(options)
                    for name in ("start", "background"):
                        if name in one and np.ndim(one[name]) == 2:
                            one[name] = one[name][j]
                    one["seed"] = spectrum_seed(seed, first + j)
                    parts.append(_fields(tessik.unfold(y[j], response, **one), 1))
                fields = _joined(parts)
            else:
                fields = _fields(tessik.unfold(y, response, seed=seed, **options), rows)
    except (ValueError, FloatingPointError) as exc:
        raise ValueError(f"spectra {first}..{first + rows - 1}: {exc}") from exc
    finally:
        _warn_of_chunk(caught, first, rows)
    return fields


def _warn_of_chunk(caught, first: int, rows: int) -> None:
    """The warnings of a chunk's unfolding given on, the package's said of which chunk.

    They number the spectra of the call: without the chunk they would read as
    the collection's first spectra, and the chunks' warnings would merge into
    one line on a command line.
    """
    for record in caught:
        if issubclass(record.category, TessikWarning):
            warnings.warn(f"spectra {first}..{first + rows - 1} of the collection (numbered from 0 in the "
                          f"chunk): {record.message}", record.category, stacklevel=3)
        else:
            warnings.warn_explicit(record.message, record.category, record.filename, record.lineno)


def _empty_fields(response) -> dict:
    """The fields of a chunk of no spectra (Dask may make one): arrays of no rows."""
    n, m = response.n_bins, response.n_channels
    empty = {"estimate": np.empty((0, n)), "passes": np.empty(0, np.int64),
             "stopped_by": np.empty(0, f"<U{_REASON_WIDTH}"), "std": np.empty((0, n)),
             "covariance": np.empty((0, n, n)), "refolded": np.empty((0, m)),
             "deviance": np.empty(0), "expected_deviance": np.empty(0),
             "history": {"deviance": np.empty((0, 0)), "change": np.empty((0, 0))}}
    return empty


def _joined(parts: list) -> dict:
    """The fields of consecutive single-spectrum results as one chunk's."""
    joined = {}
    for name, first in parts[0].items():
        if first is None:
            joined[name] = None
        elif name == "history":
            width = max(p["history"]["deviance"].shape[1] for p in parts)
            joined[name] = {h: np.concatenate([_widened(p["history"][h], width) for p in parts])
                            for h in first}
        else:
            joined[name] = np.concatenate([p[name] for p in parts])
    return joined


def _widened(a: np.ndarray, width: int) -> np.ndarray:
    out = np.full((a.shape[0], width), np.nan)
    out[:, : a.shape[1]] = a
    return out


def spectrum_seed(seed, index: int) -> np.random.SeedSequence:
    """The seed of the bootstrap replicas of spectrum `index` of a collection run with `seed`."""
    if isinstance(seed, np.random.SeedSequence):
        return np.random.SeedSequence(seed.entropy, spawn_key=tuple(seed.spawn_key) + (index,))
    return np.random.SeedSequence(seed, spawn_key=(index,))


def _fields(result, rows: int) -> dict:
    """The fields of an Unfolding of `rows` spectra as (rows, ...) arrays."""
    def batch(a, tail):
        return None if a is None else np.asarray(a).reshape((rows,) + tail)

    estimate = np.asarray(result.estimate)
    n = estimate.shape[-1]
    refolded = getattr(result, "refolded", None)
    return {
        "estimate": batch(estimate, (n,)),
        "passes": batch(np.asarray(result.passes, dtype=np.int64), ()),
        "stopped_by": batch(np.asarray(result.stopped_by, dtype=f"<U{_REASON_WIDTH}"), ()),
        "std": batch(getattr(result, "std", None), (n,)),
        "covariance": batch(getattr(result, "covariance", None), (n, n)),
        "refolded": None if refolded is None else np.asarray(refolded).reshape(rows, -1),
        "deviance": batch(np.asarray(result.deviance, dtype=np.float64), ()),
        # NaN where tessik.unfold gives none: a Dask field is an array in every chunk.
        "expected_deviance": batch(np.asarray(np.nan if result.expected_deviance is None else
                                              result.expected_deviance, dtype=np.float64) * np.ones(rows), ()),
        "history": {name: np.asarray(getattr(result.history, name), dtype=np.float64).reshape(rows, -1)
                    for name in ("deviance", "change")},
    }


def _map_block(counts, setup, *extra, names=(), block_info=None):
    # Each chunk knows its place in the collection, so that the messages
    # about a damaged chunk name the spectra of the whole collection.
    # `extra` are the chunk's blocks of the per-spectrum data named in `names`.
    first, stop = block_info[0]["array-location"][0]
    return _unfold_block(counts, setup, first=first, rows=stop - first, **dict(zip(names, extra)))


def _take(parts: dict, name: str):
    return parts[name]


# ---------------------------------------------------------------- the graph

# Arguments of tessik.unfold that are data, not options: they go with the graph.
_DATA = ("sensitivity", "start", "background")


def _checked_options(options: dict) -> UnfoldOptions:
    """The options object of keyword options, refused here (as tessik.unfold refuses them), not in a task."""
    names = set(UnfoldOptions.names()) | set(_DATA) | {"options"}
    unknown = sorted(set(options) - names)
    if unknown:
        raise TypeError(
            f"unfold() got an unexpected keyword argument {unknown[0]!r} "
            f"(options of tessik.unfold: {', '.join(sorted(names))})"
        )
    given = options.get("options")
    keywords = {k: v for k, v in options.items() if k in UnfoldOptions.names()}
    if given is not None:
        if not isinstance(given, UnfoldOptions):
            raise TypeError(f"options: expected a tessik.UnfoldOptions, got {type(given).__name__}")
        if keywords:
            name = next(iter(keywords))
            raise TypeError(f"options: give the options either as options= or as keywords, not both "
                            f"(got options= and {name}={keywords[name]!r})")
        checked = given
    else:
        checked = UnfoldOptions(**keywords)
    if checked.progress:
        raise ValueError(
            "progress: a Dask computation shows its progress through Dask "
            "(dask.diagnostics.ProgressBar, or distributed.progress with a client), not per chunk"
        )
    if checked.uncertainty == "bootstrap" and isinstance(checked.seed, (np.random.Generator,
                                                                        np.random.BitGenerator)):
        raise TypeError(
            f"seed: a Dask run takes None, an integer >= 0, a sequence of them or a SeedSequence (each "
            f"spectrum draws its replicas from its own stream, keyed by its place), got {type(checked.seed).__name__}"
        )
    return checked


def _unfold_options(options: dict) -> dict:
    """The options as tessik.unfold names them, checked; unknown names refused here, not in a task.

    An options object given as `options=` is spelt out as keywords, so that a
    task and the settings of a collection see one kind of options.
    """
    checked = _checked_options(options)
    if options.get("options") is not None:
        options = {**{name: getattr(checked, name) for name in UnfoldOptions.names()},
                   **{k: v for k, v in options.items() if k in _DATA}}
    options = {k: v for k, v in options.items() if k not in ("progress", "options")}
    options.setdefault("threads", CHUNK_THREADS)
    return options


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


def _setup(response, options: dict):
    """The response and options as one task of the graph, named by their content.

    The response travels as its five arrays (a worker rebuilds it once), so
    that what crosses to another process is plain NumPy data.
    """
    arrays = tuple(np.asarray(a) for a in (response.offsets, response.indices, response.values,
                                           response.bin_energies, response.channel_energies))
    token = dask.base.tokenize(*arrays)
    # Arrays among the options (a sensitivity, a start) by their content: the
    # repr of a long array elides its middle, and two of them would share a key.
    described = [(key, dask.base.tokenize(value) if isinstance(value, np.ndarray) else repr(value))
                 for key, value in sorted(options.items(), key=lambda kv: kv[0])]
    name = "tessik-response-" + dask.base.tokenize(token, described)
    return dask.delayed((token, arrays, options), name=name, traverse=False)


def _numpy_background(background, k: int, m: int) -> np.ndarray:
    """A background for k spectra of m channels as float64 (m,) or (k, m), checked as tessik.unfold checks it.

    With tessik.unfold's own check and messages (a (m,) background is not
    spread to (k, m) for it).
    """
    from tessik.arguments import background_rows

    counts = np.broadcast_to(np.empty(()), (k, m))      # the counts' shape, for the messages
    two = np.ndim(background) == 2
    b = background_rows(background, counts, k if two else 1, m)
    return b if two else b[0]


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
            _numpy_background(np.broadcast_to(np.zeros((), background.dtype), background.shape), k, m)
        b = background
    else:
        b = _numpy_background(background, k, m)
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
    args: list[Any] = [counts, _setup(response, options), *extra]
    name = "tessik-unfold-" + dask.base.tokenize(*args, names)
    return da.map_blocks(
        _map_block, *args, names=tuple(names), name=name, dtype=np.float64, drop_axis=1,
        chunks=(counts.chunks[0],), meta=np.empty((0,), dtype=np.float64),
    )


def unfold(counts, response, **options):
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
    tessik = _library()
    if not isinstance(response, tessik.Response):
        raise TypeError(f"response: expected a tessik.Response, got {type(response).__name__}")
    checked = _checked_options(options)
    options = _unfold_options(options)
    counts = _as_counts(counts, response.n_channels)
    parts = _blocks(counts, response, options)
    k = counts.chunks[0]
    n, m = response.n_bins, response.n_channels
    uncertain = checked.uncertainty is not None

    def field(name, dtype, tail):
        if not tail:
            return parts.map_blocks(_take, name, dtype=dtype, chunks=(k,), meta=np.empty((0,), dtype))
        return parts.map_blocks(
            _take, name, dtype=dtype, chunks=(k,) + tuple((t,) for t in tail),
            new_axis=list(range(1, 1 + len(tail))), meta=np.empty((0,) * (1 + len(tail)), dtype),
        )

    values = {
        "estimate": field("estimate", np.float64, (n,)),
        "passes": field("passes", np.int64, ()),
        "stopped_by": field("stopped_by", np.dtype(f"<U{_REASON_WIDTH}"), ()),
        "refolded": field("refolded", np.float64, (m,)),
        "deviance": field("deviance", np.float64, ()),
        "expected_deviance": field("expected_deviance", np.float64, ()),
        "variance": checked.variance,
        "std": field("std", np.float64, (n,)) if uncertain else None,
        "covariance": field("covariance", np.float64, (n, n)) if uncertain else None,
        "history": _history(parts, k, checked.history_passes()),
        "counts": counts.astype(np.float64),
        "response": response,
        "uncertainty": checked.uncertainty,
    }
    return _unfolding(values)


def _take_history(parts: dict, name: str, passes: int):
    # Chunks differ in the most passes one of their spectra ran: every chunk
    # is widened to the most passes allowed, NaN after a spectrum stopped, as
    # tessik.unfold fills the columns after a spectrum's last pass.
    return _widened(parts["history"][name], passes)


def _history(parts, k, columns: int):
    tessik = _library()

    def column(name):
        return parts.map_blocks(_take_history, name, columns, dtype=np.float64, chunks=(k, (columns,)),
                                new_axis=[1], meta=np.empty((0, 0)))

    return tessik.History(deviance=column("deviance"), change=column("change"))


def _unfolding(values: dict):
    cls = _library().Unfolding
    names = {f.name for f in dataclasses.fields(cls)}
    return cls(**{k: v for k, v in values.items() if k in names})


def compute(result, **kwargs):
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
