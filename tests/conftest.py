import os

import pytest

from tessik.utils.numerics.native import deconvolution


@pytest.fixture
def dec():
    return deconvolution


@pytest.fixture
def env_without_matplotlib(tmp_path_factory):
    """Environment for a subprocess in which `import matplotlib` fails, as on a machine without it."""
    shadow = tmp_path_factory.mktemp("no_matplotlib")
    (shadow / "matplotlib").mkdir()
    (shadow / "matplotlib" / "__init__.py").write_text('raise ImportError("matplotlib is hidden")\n')
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(shadow), env.get("PYTHONPATH")) if p)
    return env


# Tests that must run alone (the Makefile runs them after the parallel part).
def pytest_configure(config):
    config.addinivalue_line("markers", "serial: timing-sensitive; run one at a time, not beside other tests")
    config.addinivalue_line("markers", "heavy: a long Monte Carlo or a size bound in NumPy and Python code, which "
                            "the sanitizer runs leave out: it reaches no native path that the rest does not")
