"""The tasks of a scale-out run: one chunk of spectra through `tessik.unfold`, and what a task is given.

A task takes a chunk of counts and the setup task (the response's arrays and the options, one task
of the graph), checks the chunk, unfolds it with `tessik.unfold` and returns its fields as a dict of
NumPy arrays, one per field of `tessik.result.FIELDS`.  The options and the background of a run are
checked here before any graph is made, with the messages of `tessik.unfold`.
"""

from __future__ import annotations

import dataclasses
import threading
import warnings
from typing import Any

import dask
import numpy as np

from tessik import checks as v
from tessik.options import UnfoldOptions, mixed_options_error
from tessik.result import FIELDS
from tessik.text import first_few
from tessik.warnings import TessikWarning

# Engine threads per chunk unless the options say otherwise: Dask runs one
# chunk per core already, and a chunk that took every core would only fight
# the others for them.  Results do not depend on it.
CHUNK_THREADS = 1


def library():
    import tessik

    return tessik


def spectra_text(indices: np.ndarray, limit: int = 8) -> str:
    return first_few(np.asarray(indices).tolist(), limit)


def checked_block(block, first: int, rows: int, channels: int) -> np.ndarray:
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
            f"counts: spectra {spectra_text(bad + first)} hold NaN or infinite counts "
            f"(spectrum {int(bad[0]) + first} at channel {channel})"
        )
    negative = y < 0.0
    if negative.any():
        bad = np.flatnonzero(negative.any(axis=1))
        channel = int(np.flatnonzero(negative[bad[0]])[0])
        raise ValueError(
            f"counts: spectra {spectra_text(bad + first)} hold negative counts "
            f"(spectrum {int(bad[0]) + first} at channel {channel})"
        )
    return y

_RESPONSES: dict = {}

_RESPONSES_LOCK = threading.Lock()


def response_of(setup):
    """The Response of a setup task, rebuilt once per process from its arrays (a few kept)."""
    token, arrays, options = setup
    with _RESPONSES_LOCK:
        response = _RESPONSES.get(token)
        if response is None:
            response = library().Response(*arrays)
            while len(_RESPONSES) >= 4:
                _RESPONSES.pop(next(iter(_RESPONSES)))
            _RESPONSES[token] = response
    return response, options


def unfold_block(counts, setup, start=None, background=None, *, first: int, rows: int) -> dict:
    """tessik.unfold on one chunk of spectra; a dict of NumPy arrays, one per field.

    `start` and `background` are this chunk's rows of a per-spectrum array
    (rows, ...) or one array (n,) / (m,) for every spectrum.
    """
    response, options = response_of(setup)
    y = checked_block(counts, first, rows, response.n_channels)
    if rows == 0:
        return empty_fields(response)
    options = dict(options)
    if start is not None:
        options["start"] = np.asarray(start, dtype=np.float64)
    if background is not None:
        # Not converted here: tessik.unfold checks it (and its values) as it
        # checks a background given to it directly.
        options["background"] = background
    tessik = library()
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
                    parts.append(fields_of(tessik.unfold(y[j], response, **one), 1))
                fields = joined(parts)
            else:
                fields = fields_of(tessik.unfold(y, response, seed=seed, **options), rows)
    except (ValueError, FloatingPointError) as exc:
        raise ValueError(f"spectra {first}..{first + rows - 1}: {exc}") from exc
    finally:
        warn_of_chunk(caught, first, rows)
    return fields


def warn_of_chunk(caught, first: int, rows: int) -> None:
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


def empty_fields(response) -> dict:
    """The fields of a chunk of no spectra (Dask may make one): arrays of no rows."""
    n, m = response.n_bins, response.n_channels
    empty = {f.name: np.empty((0,) + f.tail(n, m), f.dtype) for f in FIELDS}
    empty["history"] = {"deviance": np.empty((0, 0)), "change": np.empty((0, 0))}
    return empty


def joined(parts: list) -> dict:
    """The fields of consecutive single-spectrum results as one chunk's."""
    joined = {}
    for name, first in parts[0].items():
        if first is None:
            joined[name] = None
        elif name == "history":
            width = max(p["history"]["deviance"].shape[1] for p in parts)
            joined[name] = {h: np.concatenate([widened(p["history"][h], width) for p in parts])
                            for h in first}
        else:
            joined[name] = np.concatenate([p[name] for p in parts])
    return joined


def widened(a: np.ndarray, width: int) -> np.ndarray:
    out = np.full((a.shape[0], width), np.nan)
    out[:, : a.shape[1]] = a
    return out


def spectrum_seed(seed: Any, index: int) -> np.random.SeedSequence:
    """The seed of the bootstrap replicas of spectrum `index` of a collection run with `seed`."""
    if isinstance(seed, np.random.SeedSequence):
        return np.random.SeedSequence(seed.entropy, spawn_key=tuple(seed.spawn_key) + (index,))
    return np.random.SeedSequence(seed, spawn_key=(index,))


def fields_of(result, rows: int) -> dict:
    """The fields of an Unfolding of `rows` spectra as (rows, ...) arrays."""
    n, m = result.response.n_bins, result.response.n_channels
    fields = {}
    for f in FIELDS:
        value = getattr(result, f.name)
        if value is None and f.name == "expected_deviance":
            # NaN where tessik.unfold gives none: a Dask field is an array in every chunk.
            value = np.full(rows, np.nan)
        fields[f.name] = None if value is None else np.asarray(value, dtype=f.dtype).reshape((rows,) + f.tail(n, m))
    fields["history"] = {name: np.asarray(getattr(result.history, name), dtype=np.float64).reshape(rows, -1)
                         for name in ("deviance", "change")}
    return fields


def map_block(counts, setup, *extra, names=(), block_info=None):
    # Each chunk knows its place in the collection, so that the messages
    # about a damaged chunk name the spectra of the whole collection.
    # `extra` are the chunk's blocks of the per-spectrum data named in `names`.
    first, stop = block_info[0]["array-location"][0]
    return unfold_block(counts, setup, first=first, rows=stop - first, **dict(zip(names, extra)))


def take_field(parts: dict, name: str):
    return parts[name]


def take_history(parts: dict, name: str, passes: int):
    # Chunks differ in the most passes one of their spectra ran: every chunk
    # is widened to the most passes allowed, NaN after a spectrum stopped, as
    # tessik.unfold fills the columns after a spectrum's last pass.
    return widened(parts["history"][name], passes)

# Arguments of tessik.unfold that are data, not options: they go with the graph.
DATA = ("sensitivity", "start", "background")


def checked_options(options: dict) -> UnfoldOptions:
    """The options object of keyword options, refused here (as tessik.unfold refuses them), not in a task."""
    names = set(UnfoldOptions.names()) | set(DATA) | {"options"}
    unknown = sorted(set(options) - names)
    if unknown:
        raise TypeError(
            f"unfold() got an unexpected keyword argument {unknown[0]!r} "
            f"(options of tessik.unfold: {', '.join(sorted(names))})"
        )
    given = options.get("options")
    keywords = {k: v for k, v in options.items() if k in UnfoldOptions.names()}
    if given is not None:
        v.instance("options", given, UnfoldOptions, "a tessik.UnfoldOptions")
        if keywords:
            name = next(iter(keywords))
            raise mixed_options_error(name, keywords[name])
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


def unfold_options(options: dict) -> dict:
    """The options as tessik.unfold names them, checked; unknown names refused here, not in a task.

    An options object given as `options=` is spelt out as keywords, so that a
    task and the settings of a collection see one kind of options.
    """
    checked = checked_options(options)
    if options.get("options") is not None:
        options = {**{name: getattr(checked, name) for name in UnfoldOptions.names()},
                   **{k: v for k, v in options.items() if k in DATA}}
    options = {k: v for k, v in options.items() if k not in ("progress", "options")}
    options.setdefault("threads", CHUNK_THREADS)
    return options


def response_task(response, options: dict):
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


def numpy_background(background, k: int, m: int) -> np.ndarray:
    """A background for k spectra of m channels as float64 (m,) or (k, m), checked as tessik.unfold checks it.

    With tessik.unfold's own check and messages (a (m,) background is not
    spread to (k, m) for it).
    """
    from tessik.arguments import background_rows

    counts = np.broadcast_to(np.empty(()), (k, m))      # the counts' shape, for the messages
    two = np.ndim(background) == 2
    b = background_rows(background, counts, k if two else 1, m)
    return b if two else b[0]
