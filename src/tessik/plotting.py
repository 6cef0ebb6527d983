"""Optional plotting: matplotlib is an extra (`pip install 'tessik[plot]'`).

Everything here draws into a file with the Agg backend, so it works on a
machine without a display.
"""

from __future__ import annotations

from types import ModuleType

INSTALL_HINT = "pip install 'tessik[plot]'"


def pyplot() -> ModuleType | None:
    """matplotlib.pyplot on the file-only Agg backend, or None if matplotlib is missing."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt
