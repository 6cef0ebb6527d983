"""Response files that lie about their size, are not files, or get the wrong permissions.

Response.load checks what an archive declares (the sizes in its zip
directory, the shape in each array's header) before it reads a byte of the
data, so that a damaged or hostile file gives one ValueError naming it and
never an allocation of what it claims to hold.  Response.save and
tessik-response give their files the permissions of the umask, without setting it.
"""

import os
import stat
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import tessik
from support.cli_support import tessik_response  # noqa: F401


@pytest.fixture
def response():
    dense = np.array([[0.5, 0.25, 0.0, 0.0],
                      [0.0, 0.0, 0.0, 0.0],
                      [0.0, 0.1, 0.0, 0.7]])
    return tessik.Response.from_dense(dense, [10.0, 20.0, 30.0], [5.0, 15.0, 25.0, 35.0])


def npy_header(shape, dtype="<f8") -> bytes:
    """A .npy version 1.0 header that declares `shape`, padded as np.save pads it."""
    text = repr({"descr": dtype, "fortran_order": False, "shape": tuple(shape)}).encode("latin1")
    pad = -(10 + len(text) + 1) % 64
    text += b" " * pad + b"\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text


def rewritten(path, response, member, content):
    """A response file whose `member` is replaced by `content` (bytes), the others as save writes them."""
    response.save(path)
    with zipfile.ZipFile(path) as z:
        others = {name: z.read(name) for name in z.namelist() if name != member}
    with zipfile.ZipFile(path, "w") as z:
        for name, data in others.items():
            z.writestr(name, data)
        z.writestr(member, content)
    return path


@pytest.mark.parametrize("member, shape, dtype", [
    ("values.npy", (2**40,), "<f8"),          # 8 TiB: the MemoryError of np.load
    ("offsets.npy", (2**62,), "<i8"),         # 2^65 bytes: beyond any signed 64-bit size
    ("values.npy", (3,), "<f8"),              # fewer than it holds: a header of another array
    ("format.npy", (2**30,), "<U15"),         # the scalars are bounded too
])
def test_a_header_that_declares_more_than_the_archive_holds(tmp_path, response, member, shape, dtype):
    path = rewritten(tmp_path / "r.npz", response, member, npy_header(shape, dtype) + bytes(32))
    with pytest.raises(ValueError) as caught:
        tessik.Response.load(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: not a tessik response file: {member[:-4]} declares shape {shape}")
    assert "but the archive holds 32 bytes for it" in message


# The peak is the process's own VmHWM: getrusage's ru_maxrss survives exec on
# Linux, so a child of a large pytest worker would report the worker's peak.
BOMB_CHILD = """
import sys, tessik
try:
    tessik.Response.load(sys.argv[1])
except ValueError as exc:
    print(exc)
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(peak // 1024, "MiB")
"""


def test_a_zip_bomb_is_refused_from_its_directory_without_unpacking(tmp_path, response):
    """A 1 MiB archive whose values unpack to 1 GiB: refused before a byte of them is read."""
    path = tmp_path / "bomb.npz"
    response.save(path)
    with zipfile.ZipFile(path) as z:
        others = {name: z.read(name) for name in z.namelist() if name != "values.npy"}
    block = bytes(2**20)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data in others.items():
            z.writestr(name, data)
        with z.open("values.npy", "w", force_zip64=True) as member:
            member.write(npy_header((2**27,)))
            for _ in range(2**10):
                member.write(block)
    assert path.stat().st_size < 8 * 2**20
    run = subprocess.run([sys.executable, "-c", BOMB_CHILD, str(path)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    message, peak = run.stdout.splitlines()
    assert message.startswith(f"{path}: not a tessik response file: its arrays unpack to ")
    assert "(values: 1073741952)" in message and "zip bomb" in message
    # The interpreter with NumPy and tessik takes some 40 MiB; the member's 1 GiB is never held.
    assert int(peak.split()[0]) < 200, peak


def _fifo(tmp_path):
    path = tmp_path / "pipe.npz"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("make, kind", [
    (lambda tmp_path: "/dev/zero", "a character device"),
    (lambda tmp_path: tmp_path, "a directory"),
    (_fifo, "a named pipe"),                  # and the open must not wait for a writer
])
def test_what_is_not_a_regular_file_is_refused_before_it_is_read(tmp_path, make, kind):
    path = make(tmp_path)
    with pytest.raises(ValueError, match=f"^{path}: not a tessik response file: {kind}, expected a regular file"):
        tessik.Response.load(path)


@pytest.fixture(params=[0o022, 0o077, 0o002], ids=lambda m: f"umask {m:03o}")
def umask(request):
    old = os.umask(request.param)
    yield request.param
    os.umask(old)


def test_save_gives_the_file_the_umask_mode(tmp_path, response, umask):
    response.save(tmp_path / "r.npz")
    assert stat.S_IMODE((tmp_path / "r.npz").stat().st_mode) == 0o666 & ~umask
    assert tessik.Response.load(tmp_path / "r.npz").nnz == response.nnz


def test_tessik_response_gives_its_file_the_umask_mode(tmp_path, tessik_response, umask):
    run = tessik_response("gaussian", "--calibration", "10,2", "--channels", "50", "-k", "0.01", "-o", "r.npz")
    assert run.returncode == 0, run.stderr
    assert stat.S_IMODE((tmp_path / "r.npz").stat().st_mode) == 0o666 & ~umask


def test_tessik_response_show_of_a_device_is_one_line(tessik_response):
    run = tessik_response("show", "/dev/zero")
    assert run.returncode == 1
    assert run.stderr == ("tessik-response: error: /dev/zero: not a tessik response file: a character device, "
                          "expected a regular file (an .npz archive)\n")


def npy_text(text: str) -> bytes:
    import io

    stream = io.BytesIO()
    np.save(stream, np.array(text))
    return stream.getvalue()


# The metadata's JSON nests arrays and objects: past the parser's recursion
# ("[" * 100000 raised RecursionError) or past what save and pickle could
# write back, the file is refused like any other damaged one.
@pytest.mark.parametrize("text, refused", [
    ("[" * 100_000, True),
    ('{"a": ' + "[" * 64 + "]" * 64 + "}", True),
    ('{"a": ' + "[" * 63 + "]" * 63 + "}", False),
])
def test_deeply_nested_metadata_is_one_value_error_naming_the_file(tmp_path, response, text, refused):
    path = rewritten(tmp_path / "r.npz", response, "metadata.npy", npy_text(text))
    if not refused:
        assert tessik.Response.load(path).metadata["a"]
        return
    with pytest.raises(ValueError, match=f"{path}: not a tessik response file: metadata nests more than 64 arrays "
                                         "or objects deep"):
        tessik.Response.load(path)


def _umask_untouchable(*_):
    raise AssertionError("os.umask sets the umask of every thread while it reads it")


@pytest.mark.parametrize("write", [
    pytest.param(lambda path, response: response.save(path), id="Response.save"),
    pytest.param(lambda path, response: __import__("tessik.cli.common").cli.common.write_file(
        path, lambda stream: stream.write(b"x")), id="write_file"),
    pytest.param(lambda path, response: __import__("tessik.cli.common").cli.common.write_files(
        [(path, b"x"), (path.with_name("b"), b"y")]), id="write_files"),
])
def test_writes_leave_the_umask_alone(tmp_path, response, monkeypatch, write):
    monkeypatch.setattr(os, "umask", _umask_untouchable)
    write(tmp_path / "r.npz", response)
    assert (tmp_path / "r.npz").stat().st_size > 0


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    from tessik.files import atomic_write

    (tmp_path / "r").write_bytes(b"old")
    with pytest.raises(KeyboardInterrupt), atomic_write(tmp_path / "r") as stream:
        stream.write(b"half")
        raise KeyboardInterrupt
    assert [p.name for p in tmp_path.iterdir()] == ["r"] and (tmp_path / "r").read_bytes() == b"old"
