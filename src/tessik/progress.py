"""Progress on stderr and engine calls that Ctrl-C can interrupt, for `unfold` and the command lines."""

from __future__ import annotations

import math
import sys
import threading
import time

from tessik import _engine

# A progress bar appears only once a run has taken this long.
PROGRESS_DELAY = 0.5


def interruptible(function, *args, label=None, **kwargs):
    """Call the engine's `function` on a worker thread so that Ctrl-C reaches the caller while it runs.

    The engine works with the interpreter lock released, so the main thread
    can wait in short steps and take KeyboardInterrupt; it then cancels the
    call through its job, which stops between passes (within tens of
    milliseconds), and the worker ends with it. With a label, the job's
    progress is drawn as a bar.
    """
    box = {}
    job = _engine.Job()
    kwargs["job"] = job

    def work():
        try:
            box["result"] = function(*args, **kwargs)
        except BaseException as exc:
            box["error"] = exc

    worker = threading.Thread(target=work, name="tessik-jacobian", daemon=True)
    bar = None if label is None else ProgressBar(label, 1)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(0.05)
            if bar is not None and job.total:
                bar.total = job.total
                bar.update(job.done)
    except BaseException:
        job.cancel()
        raise
    finally:
        if bar is not None:
            bar.close()
    if "error" in box:
        raise box["error"]
    if "result" not in box:
        # The thread ended before its own try (a trace or profile hook that
        # raised, an interpreter shutting down): nothing came back to report.
        raise RuntimeError(f"{getattr(function, '__name__', 'the engine call')}: expected a result from the "
                           f"worker thread {worker.name!r}, but it ended without a result or an error")
    return box["result"]


class ProgressBar:
    """A one-line progress bar on stderr, drawn once a run has taken PROGRESS_DELAY seconds.

    The one bar of the package: unfold draws it between blocks of passes, the
    collection run of the command lines between chunks.
    """

    WIDTH = 30

    def __init__(self, label: str, total: int) -> None:
        self.label = label
        self.total = max(total, 1)
        self.began = time.perf_counter()
        self.drawn = False
        self.last = 0.0

    def update(self, done: int) -> None:
        now = time.perf_counter()
        elapsed = now - self.began
        if elapsed < PROGRESS_DELAY or (self.drawn and now - self.last < 0.1 and done < self.total):
            return
        self.last = now
        fraction = min(done / self.total, 1.0)
        filled = int(round(fraction * self.WIDTH))
        left = elapsed * (1 - fraction) / fraction if fraction > 0 else math.inf
        eta = f", {left:.0f} s left" if math.isfinite(left) else ""
        sys.stderr.write(f"\r{self.label} [{'#' * filled}{'.' * (self.WIDTH - filled)}] {100 * fraction:3.0f}% "
                         f"{elapsed:.1f} s{eta}   ")
        sys.stderr.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()
