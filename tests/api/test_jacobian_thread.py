"""unfold(uncertainty="propagation") runs the Jacobian on a worker thread: its end is always reported."""

import threading

import numpy as np
import pytest

import tessik


def test_a_worker_thread_that_dies_before_its_result_is_a_clear_error(monkeypatch):
    """A trace hook that raises in the new thread kills it before its call: no KeyError, a message."""
    response = tessik.Response.gaussian(np.linspace(100.0, 1000.0, 24), k=0.05)
    counts = np.full(24, 50.0)

    def hook(frame, event, arg):
        if threading.current_thread().name == "tessik-jacobian":
            raise SystemError("trace hook refused the thread")
        return None

    monkeypatch.setattr(threading, "excepthook", lambda args: None)   # the dying thread's own report
    threading.settrace(hook)
    try:
        with pytest.raises(RuntimeError, match=r"^mlem_jacobian: expected a result from the worker thread "
                                               r"'tessik-jacobian', but it ended without a result or an error$"):
            tessik.unfold(counts, response, iterations=3, uncertainty="propagation")
    finally:
        threading.settrace(None)
