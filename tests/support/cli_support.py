"""Running the command lines in-process (fast) or as real processes (for what only a process shows)."""

import os
import subprocess
import sys
import threading
from types import SimpleNamespace

import pytest

from tessik.cli import response as response_cli
from tessik.cli import unfold as cli
from tessik.options import K_SCINTILLATOR

# tessik-unfold assumes no resolution.  The fixture tessik_unfold_k (and
# run_process of tessik.cli.unfold) adds "-k DEFAULT_K", richardson_lucy_cy's
# law with the k the tests were written for, to a command line that names
# no resolution or response itself and is not one that needs none (--list,
# --help, --version run as given, so that a resolution they should not need
# is not hidden); tessik_unfold_bare runs every command line as given, for
# the resolution options and their refusals.
DEFAULT_K = K_SCINTILLATOR
RESOLUTION_OPTIONS = ("-k", "--k", "--fwhm", "--shape-cal", "--resolution", "--crystal", "--response")
NEEDS_NO_RESOLUTION = ("--list", "--help", "-h", "--version")


def with_resolution(args):
    args = [str(a) for a in args]
    named = any(a.split("=")[0] in RESOLUTION_OPTIONS + NEEDS_NO_RESOLUTION for a in args)
    return args if named else args + ["-k", repr(DEFAULT_K)]


def run_process(tmp_path, module, *args, env=None, timeout=120):
    if module == "tessik.cli.unfold":
        args = with_resolution(args)
    # One BLAS thread: NumPy's pool would only spin up and down again in every run.
    env = dict(os.environ if env is None else env, OPENBLAS_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-m", module, *map(str, args)], cwd=tmp_path,
                          capture_output=True, text=True, env=env, timeout=timeout)


def _in_process(main, tmp_path, monkeypatch, capsys, complete=lambda args: [str(a) for a in args]):
    def call(*args):
        monkeypatch.chdir(tmp_path)
        capsys.readouterr()
        try:
            status = main(complete(args))
        except SystemExit as exit:      # argparse: --help, --version and usage errors
            status = exit.code
        out, err = capsys.readouterr()
        return SimpleNamespace(returncode=status, stdout=out, stderr=err)
    return call


@pytest.fixture
def tessik_unfold_k(tmp_path, monkeypatch, capsys):
    """tessik-unfold ARGS... -k DEFAULT_K run in this process with tmp_path as the working directory
    (ARGS alone where they name a resolution, or need none)."""
    return _in_process(cli.main, tmp_path, monkeypatch, capsys, with_resolution)


@pytest.fixture
def tessik_unfold_bare(tmp_path, monkeypatch, capsys):
    """tessik-unfold ARGS... exactly as given."""
    return _in_process(cli.main, tmp_path, monkeypatch, capsys)


@pytest.fixture
def tessik_response(tmp_path, monkeypatch, capsys):
    return _in_process(response_cli.main, tmp_path, monkeypatch, capsys)


def assert_one_line_error(done, status, fragment, prog="tessik-unfold"):
    assert done.returncode == status, done.stderr
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.endswith("\n"), done.stderr
    assert done.stderr.startswith(f"{prog}")
    assert ": error: " in done.stderr
    assert fragment in done.stderr
    assert "Traceback" not in done.stderr


def read_fifo_in_background(path):
    """Start reading a named pipe to its end in a thread: (the thread, a list that gets the bytes)."""
    received = []
    reader = threading.Thread(target=lambda: received.append(path.read_bytes()))
    reader.start()
    return reader, received
