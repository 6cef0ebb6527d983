"""Unfolding a collection on disk into a result store, chunk by chunk (tessik-survey's engine).

`unfold_collection(source, response, output, ...)` runs the tasks of
`tessik.dask` over an HDF5 dataset or a Zarr array and writes each chunk's
results as soon as the chunk is done, its marker set only after its data are
read back from the output, so that an interrupted run resumes where it
stopped.  The run owns its output from start to end (see
`tessik.io.collections.ResultStore`): a second run on the same output is
refused while the first lives, and a task of an earlier run cannot write
into it.

Needs the `dask` extra (h5py, Zarr, Dask).
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import time
from typing import Callable

import dask
import numpy as np

from tessik import checks as v
from tessik.dask.tasks import library, numpy_background, response_task, unfold_block, unfold_options
from tessik.io import collections
from tessik.io.store import STORED_FIELDS
from tessik.options import ITERATIONS, REPLICAS
from tessik.result import FIELDS

__all__ = ["unfold_collection", "RunSummary", "settings_digest"]


@dataclasses.dataclass(frozen=True)
class RunSummary:
    """What `unfold_collection` did: chunks in all, already written before, written now."""

    output: str
    chunks: int
    resumed: int
    written: int
    spectra: int
    seconds: float


def settings_digest(response, options: dict) -> dict:
    """What a resumed run must share with the run that wrote the chunks."""
    h = hashlib.sha256()
    for a in (response.offsets, response.indices, response.values,
              response.bin_energies, response.channel_energies):
        h.update(np.ascontiguousarray(a).tobytes())
    described = {}
    for name, value in sorted(options.items()):
        if name == "threads":       # changes how fast, never what is written
            continue
        if isinstance(value, np.ndarray):
            described[name] = "sha256:" + hashlib.sha256(np.ascontiguousarray(value).tobytes()).hexdigest()
        elif isinstance(value, np.random.SeedSequence):
            described[name] = repr((value.entropy, value.spawn_key))
        else:
            described[name] = repr(value)
    return {"response": "sha256:" + h.hexdigest(), "options": described}


def unfold_and_store(counts, setup, *, first: int, rows: int, chunk: int, store, background=None,
                      scale=None) -> int:
    # A task that the scheduler had begun when its run failed ends here
    # rather than unfolding for nothing.
    store.check_running(chunk, first, rows)
    if scale is not None:
        # Each spectrum's background, the product tessik-unfold forms for it.
        background = background * scale[:, None]
    parts = unfold_block(counts, setup, background=background, first=first, rows=rows)
    store.write(chunk, first, parts)
    return rows


def unfold_collection(source, response, output=None, *, chunk_rows: int | None = None,
                      overwrite: bool = False, progress: Callable[[int, int, int], None] | None = None,
                      client=None, scheduler=None, background=None, background_scale=None,
                      **options) -> RunSummary:
    """Unfold an HDF5 dataset or a Zarr array of counts and write the results chunk by chunk.

    `source` is `FILE.h5:/path/to/dataset`, a Zarr array directory or
    `DIR:/path` inside a Zarr group (or a `tessik.io.collections.Collection`);
    `output` the container to write (default: beside the input, see
    `tessik.io.collections.default_output`).  The estimates, `passes`,
    `stopped_by` and, with an uncertainty, `std` are written as arrays named
    after the input; `covariance` and `refolded` are not written.

    A chunk is written by the task that unfolds it, read back, then marked
    done; a run that finds an output of the same settings computes only the
    chunks not marked (an output of other settings is refused unless
    `overwrite`; an output another live run is writing is refused always,
    with `collections.OutputInUse`).  A chunk that cannot be written ends the
    run with `collections.WriteError` (an OSError, one line naming the file);
    the chunks marked before are kept.  `progress(done_chunks, all_chunks,
    done_spectra)` is called as chunks finish.  With `client` (a distributed
    Client) the tasks run there, otherwise on `scheduler` (default Dask's
    local threads).

    `background` is the known expected background counts, (m,) for every
    spectrum or (k, m), as `tessik.unfold` takes it; `background_scale` (k,)
    multiplies spectrum i's background by its element i (the ratio of live
    times, spectrum / background), so that one background measurement serves
    spectra of different live times without a (k, m) array in memory.  Both
    are settings: a resumed run must give the same.
    """
    tessik = library()
    v.instance("response", response, tessik.Response, "a tessik.Response")
    options = unfold_options(options)
    if options.get("start") is not None and np.ndim(options["start"]) == 2:
        raise ValueError("start: a collection run takes one start (n,) for every spectrum")
    source = collections.open_collection(source) if isinstance(source, str) else source
    k, m = source.shape
    if m != response.n_channels:
        raise ValueError(
            f"{source.location}: {m} channels per spectrum, the response has {response.n_channels} channels"
        )
    if source.energies is not None and response.channel_energies is not None:
        if source.energies.shape != np.shape(response.channel_energies) or not np.array_equal(
                source.energies, response.channel_energies):
            raise ValueError(
                f"{source.location}: its channel energies differ from the response's channel energies"
            )
    if background_scale is not None and background is None:
        raise ValueError("background_scale: scales a background; give background= too")
    if background is not None:
        background = numpy_background(background, k, m)
        data = {"background": background}
        if background_scale is not None:
            scale = v.real_array("background_scale", background_scale)
            v.length("background_scale", scale, k, "one per spectrum of the collection")
            v.finite("background_scale", scale)
            v.nonnegative("background_scale", scale)
            data["background_scale"] = background_scale = scale
    passes = max(1, int(options.get("iterations", ITERATIONS)))
    if options.get("uncertainty") == "bootstrap":
        passes *= 1 + int(options.get("replicas", REPLICAS))
    elif options.get("uncertainty") == "propagation":
        passes *= 1 + response.n_channels
    rows = chunk_rows or source.default_rows(response.n_bins, work=2.0 * response.nnz * passes)
    uncertain = options.get("uncertainty") is not None
    fields = {f.name: (STORED_FIELDS[f.name], f.tail(response.n_bins, m)) for f in FIELDS
              if f.name in STORED_FIELDS and (uncertain or not f.uncertain)}
    # The background is a setting only where one is given, so that the outputs
    # of runs without one stay resumable.
    digested = options if background is None else {**options, **data}
    settings = {"input": str(source.location), "shape": [k, m], "dtype": str(source.dtype),
                "chunk_rows": rows, **settings_digest(response, digested)}
    location = output if output is not None else collections.default_output(source.location)
    store, done = collections.ResultStore.prepare(
        location, source.location, k, rows, fields, json.dumps(settings, sort_keys=True),
        bin_energies=np.asarray(response.bin_energies), overwrite=overwrite)
    with store:
        return _run(store, done, source, response, options, rows, settings, progress, client, scheduler,
                    background, background_scale)


def _run(store, done, source, response, options, rows, settings, progress, client, scheduler,
         background, scale) -> RunSummary:
    k = source.shape[0]
    counts = source.to_dask(rows)
    blocks = counts.to_delayed().ravel()
    # The store keeps the std, never the covariance: the tasks do not build it.
    setup = response_task(response, {**options, "covariance": False} if options.get("uncertainty") else options)
    token = dask.base.tokenize(settings, str(store.location), store.run_id)
    # One background (m,) is one task of the graph, sent to each worker once.
    shared = None if background is None or background.ndim == 2 else dask.delayed(
        background, name="tessik-background-" + dask.base.tokenize(background), traverse=False)
    tasks = []
    todo = [i for i in range(len(blocks)) if not done[i]]
    for i in todo:
        first = i * rows
        n_rows = min(rows, k - first)
        part = shared if background is None or background.ndim == 1 else background[first:first + n_rows]
        tasks.append(dask.delayed(unfold_and_store, pure=False)(
            blocks[i], setup, background=part, scale=None if scale is None else scale[first:first + n_rows],
            first=first, rows=n_rows, chunk=i, store=store, dask_key_name=f"tessik-chunk-{token}-{i}"))
    begun = time.perf_counter()
    resumed = len(blocks) - len(todo)
    spectra = 0
    count = resumed
    if progress is not None:
        progress(count, len(blocks), 0)
    if tasks and client is not None:
        from distributed import as_completed

        futures = client.compute(tasks)
        try:
            for future in as_completed(futures):
                spectra += future.result()
                count += 1
                if progress is not None:
                    progress(count, len(blocks), spectra)
        except BaseException:
            client.cancel(futures)
            raise
    elif tasks:
        from dask.callbacks import Callback

        prefix = f"tessik-chunk-{token}-"

        def finished(key, result, dsk, state, worker_id):
            nonlocal spectra, count
            if isinstance(key, str) and key.startswith(prefix):
                spectra += int(result)
                count += 1
                if progress is not None:
                    progress(count, len(blocks), spectra)

        with Callback(posttask=finished):
            dask.compute(*tasks, scheduler=scheduler or "threads")
    return RunSummary(output=str(store.location), chunks=len(blocks), resumed=resumed,
                      written=len(todo), spectra=spectra, seconds=time.perf_counter() - begun)
