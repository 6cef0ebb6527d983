"""Instruments' files as tessik.io reads them: SPE (also Windows-1252 and UTF-16), TKA, N42-2006 and
N42-2011/2012, their times, detectors and samples, the bounds on what a file may declare, and the memory
a reader takes."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.spectrum_files import n42_2006, n42_2006_portal, n42_2011, spe_bytes, table_of, tka_bytes, write
from tessik.io.readers import FormatError, read_file, read_spectra
from tessik.io.spectrum import MAX_CHANNELS, from_becquerel

COUNTS = np.array([0, 0, 3, 17, 40, 22, 5, 0, 1, 0, 0, 2], dtype=np.float64)
C = np.arange(COUNTS.size, dtype=np.float64)


# ------------------------------------------------------------------ one table of formats

FORMATS = {
    # name, content, (live, real), lower edges, start
    "SPE": ("a.spe", spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "keV")), (600.0, 612.0), 0.5 + 0.75 * C,
            "2026-12-18T09:14:02"),
    "SPE with Windows-1252 remarks": ("w.spe", spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "keV"), encoding="cp1252",
                                                         remark="Probe 3 µSv/h bei 21 °C, é"),
                                      (600.0, 612.0), 0.5 + 0.75 * C, "2026-12-18T09:14:02"),
    "SPE in UTF-16 with its byte-order mark": ("u.spe", spe_bytes(COUNTS, ener_fit=(0.5, 0.75), encoding="utf-16",
                                                                  remark="µSv/h"),
                                               (600.0, 612.0), 0.5 + 0.75 * C, "2026-12-18T09:14:02"),
    "SPE in UTF-16 without a byte-order mark": ("v.spe", spe_bytes(COUNTS, ener_fit=(0.5, 0.75), encoding="utf-16-le"),
                                                (600.0, 612.0), 0.5 + 0.75 * C, "2026-12-18T09:14:02"),
    "SPE with times of a fraction of a second": ("f.spe", spe_bytes(COUNTS, mca_cal=(0.0, 1.0, "keV"),
                                                                    meas_tim="0.24 0.25"),
                                                 (0.24, 0.25), C, "2026-12-18T09:14:02"),
    "TKA": ("t.tka", tka_bytes(598.25, 612.5, COUNTS), (598.25, 612.5), None, None),
    "N42-2011": ("b.n42", n42_2011({"fg": COUNTS}, coefficients=(0.5, 0.75)), (600.0, 612.0), 0.5 + 0.75 * C,
                 "2026-12-18T09:00:00Z"),
    "N42-2011 CountedZeroes": ("z.n42", n42_2011({"fg": COUNTS}, coefficients=(0.5, 0.75), counted_zeroes=True),
                               (600.0, 612.0), 0.5 + 0.75 * C, "2026-12-18T09:00:00Z"),
    "N42-2012 with an undeclared InterSpec: prefix": (
        "i.n42", n42_2011({"fg": COUNTS}, coefficients=(0.5, 0.75), undeclared_prefix=True), (600.0, 612.0),
        0.5 + 0.75 * C, "2026-12-18T09:00:00Z"),
    "N42-2006 Compression=CountedZeroes": ("o.n42", n42_2006(COUNTS, (0.5, 0.75), compressed=True, times=(600, 612)),
                                           (600.0, 612.0), 0.5 + 0.75 * C, "2026-12-18T09:14:02"),
}


@pytest.mark.parametrize("name, content, times, edges, start", FORMATS.values(), ids=FORMATS.keys())
def test_each_format_gives_counts_energies_and_times(tmp_path, name, content, times, edges, start):
    file = read_file(write(tmp_path, name, content))
    (spectrum,) = file.spectra
    assert spectrum.counts.tobytes() == COUNTS.tobytes()
    assert (spectrum.live_time, spectrum.real_time) == times
    assert spectrum.start_time == start
    if edges is None:
        assert spectrum.energies() is None and not spectrum.calibration.known
    else:
        assert spectrum.energies("edge").tobytes() == edges.tobytes()
        # The centre of a channel is halfway to the next channel's lower edge.
        half = (edges[1] - edges[0]) / 2.0
        assert np.allclose(spectrum.energies("centre"), edges + half, rtol=0, atol=1e-12)


def test_windows_1252_remarks_are_read_as_such(tmp_path):
    path = write(tmp_path, "w.spe", spe_bytes(COUNTS, title="Bodenprobe µ°é", encoding="cp1252"))
    assert read_file(path).spectra[0].title == "Bodenprobe µ°é"


def test_a_2006_hpge_spectrum_of_16384_compressed_channels(tmp_path):
    """Compression="CountedZeroes" (2006) once read as 101 channels from 0.14 to 18.9 keV."""
    counts = np.zeros(16384)
    counts[[3, 4, 2206, 2207, 4437, 16383]] = [2, 1, 880, 1210, 310, 1]
    path = write(tmp_path, "hpge.n42", n42_2006(counts, (0.14, 0.18), compressed=True, times=(3600.5, 3612)))
    spectra = read_spectra(path)
    assert spectra.counts.shape == (1, 16384) and spectra.counts[0].tobytes() == counts.tobytes()
    assert spectra.energy[-1] == 0.14 + 0.18 * 16383
    assert spectra.live_time == [3600.5]


def test_a_portal_file_of_8_detectors_and_133_samples(tmp_path):
    calibrations = {f"{side}{i}": (1.0 * i, 3.0 + 0.01 * i) for side in "AB" for i in range(1, 5)}
    rng = np.random.default_rng(7)
    counts = rng.poisson(0.5, (133, 8, 16))
    file = read_file(write(tmp_path, "rpm.n42", n42_2006_portal(counts, calibrations)))
    assert file.format == "N42-2006"
    assert len(file.spectra) == 8 * 133
    assert file.detectors == list(calibrations) and file.samples == list(range(1, 134))
    for s in file.spectra[::97]:
        i = list(calibrations).index(s.detector)
        assert s.counts.tolist() == counts[s.sample - 1, i].tolist()
        assert (s.live_time, s.real_time) == (0.24, 0.25)
        assert s.calibration.coefficients == (calibrations[s.detector][0], calibrations[s.detector][1])
    # All of them at once: refused in one line that names a few and says what --list shows (the choice
    # of --detector belongs to the command line's spectrum, not to every file read whole).
    with pytest.raises(FormatError) as caught:
        read_spectra(file.path)
    message = str(caught.value)
    assert message.startswith(f"{file.path}: holds 1064 spectra of 8 detectors (A1, A2, A3, A4, ...) x 133 samples")
    assert "different energy calibrations; a file read whole here must hold spectra of one length" in message
    assert len(message) - 2 * len(str(file.path)) < 250 and "\n" not in message


def test_undeclared_prefixes_are_unknown_extension_elements(tmp_path):
    content = n42_2011({"fg": COUNTS}, undeclared_prefix=True).replace(
        b"</RadMeasurement>", b"<InterSpec:Spectrum><ChannelData>1 2 3</ChannelData></InterSpec:Spectrum>"
                              b"</RadMeasurement>")
    file = read_file(write(tmp_path, "i.n42", content))
    assert [s.title for s in file.spectra] == ["fg"]


def test_becquerel_spectra_are_read_by_their_names():
    class Shaped:       # the attributes of becquerel.Spectrum that are read
        counts_vals = COUNTS
        livetime, realtime = 300.0, 301.5
        is_calibrated = True
        bin_edges_kev = np.arange(COUNTS.size + 1) * 2.0
        start_time = None
    spectrum = from_becquerel(Shaped())
    assert read_file(Shaped()).spectra[0].counts.tobytes() == spectrum.counts.tobytes()
    assert spectrum.counts.tobytes() == COUNTS.tobytes()
    assert spectrum.energies().tolist() == (C * 2.0).tolist() and spectrum.live_time == 300.0


# ------------------------------------------------------------------ bounds

BIG = MAX_CHANNELS + 1
BOUNDS = [
    # id, name, content, fragments of the one-line refusal
    ("the decompression bomb", "bomb.n42", n42_2011({"s": [5, 0, 1]}, counted_zeroes=True).replace(
        b"5 0 1 1", b"5 0 100000000 1"),
     ["Spectrum s: CountedZeroes ChannelData expands to 100000002 channels", "16777216 (2^24)"]),
    ("runs that add up past 2^24", "runs.n42", n42_2006([1], compressed=False).replace(
        b"<ChannelData>1<", b'<ChannelData Compression="CountedZeroes">' + b"0 8388608 " * 2 + b"7<"),
     ["Spectrum 1: CountedZeroes ChannelData expands to 16777217 channels", "2^24"]),
    ("runs within 2^24, beyond what a small file may expand to", "wide.n42", n42_2011({"s": [1]}).replace(
        b'"None">1<', b'"CountedZeroes">0 9000000 1<'),
     ["Spectrum s: CountedZeroes ChannelData expands to 9000001 channels", "64 per byte of the file"]),
    ("an SPE declaring 2^24 + 1 channels", "big.spe", spe_bytes([1, 2, 3]).replace(b"0 2\r\n", b"0 16777216\r\n"),
     ["line 12: $DATA: names 16777217 channels", "16777216 (2^24)"]),
    ("an SPE declaring 2^24 channels but holding 3", "few.spe", spe_bytes([1, 2, 3]).replace(
        b"0 2\r\n", b"0 16777215\r\n"), ["names channels 0 to 16777215 (16777216 counts), but holds 3"]),
    ("an SPE holding more counts than it declares", "more.spe", spe_bytes([1, 2, 3] * 100).replace(
        b"0 299\r\n", b"0 1\r\n"), ["names channels 0 to 1 (2 counts), but holds 300 or more"]),
    ("XML entities", "lol.n42", b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">'
                                b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><r>&b;</r>', ["declares XML entities"]),
]


@pytest.mark.parametrize("name, content, fragments", [c[1:] for c in BOUNDS], ids=[c[0] for c in BOUNDS])
def test_what_a_file_declares_is_bounded_before_it_is_allocated(tmp_path, name, content, fragments):
    path = write(tmp_path, name, content)
    with pytest.raises(FormatError) as caught:
        read_file(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: ") and "\n" not in message
    for fragment in fragments:
        assert fragment in message


@pytest.mark.heavy
def test_a_table_or_array_of_more_than_2_24_channels_is_refused(tmp_path):
    path = tmp_path / "long.npy"
    np.save(path, np.zeros(MAX_CHANNELS + 1, dtype=np.uint8))
    with pytest.raises(FormatError, match=r"long.npy: 16777217 channels, more than the 16777216 \(2\^24\)"):
        read_spectra(path, with_energy=False)


def test_devices_are_refused_before_anything_is_read():
    with pytest.raises(FormatError, match=r"^/dev/zero: a character device, not a file of spectra"):
        read_spectra("/dev/zero")


def test_files_and_pipes_are_read_only_up_to_the_bound(tmp_path, monkeypatch):
    import threading

    from tessik.io import files

    monkeypatch.setattr(files, "MAX_INPUT_BYTES", 1000)
    path = write(tmp_path, "big.csv", b"1,2\n" * 500)
    with pytest.raises(FormatError, match=r"big.csv: 2000 bytes, more than the 1000 an input may hold"):
        read_spectra(path)
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    # 20 kB: within what a pipe buffers, so that the writer ends whatever the reader does.
    writer = threading.Thread(target=lambda: fifo.write_bytes(b"1,2\n" * 5000))
    writer.start()
    with pytest.raises(FormatError, match=r"pipe.csv: more than the 1000 bytes an input may hold"):
        read_spectra(fifo)
    writer.join(timeout=60)


MEMORY_PROBE = textwrap.dedent("""
    import sys, tracemalloc
    import numpy as np
    from tessik.io.readers import FormatError, read_file, read_spectra
    tracemalloc.start()
    try:
        read_file(sys.argv[1]) if sys.argv[2] == "file" else read_spectra(sys.argv[1])
    except FormatError:
        pass
    print(tracemalloc.get_traced_memory()[1])
""")


def peak_bytes(path, how="file"):
    """The most memory (bytes traced by tracemalloc, NumPy's included) that reading `path` took."""
    done = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(path), how], capture_output=True, text=True,
                          timeout=600, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_no_small_file_makes_a_reader_take_more_than_100_mb(tmp_path):
    paths = [write(tmp_path, name, content) for _, name, content, _ in BOUNDS]
    paths.append(write(tmp_path, "ok.n42", n42_2011({"s": [1]}).replace(b'"None">1<', b'"CountedZeroes">0 1000000 1<')))
    for path in paths:
        assert path.stat().st_size < 10_000
        peak = peak_bytes(path)
        assert peak < 100e6, (path.name, peak)


@pytest.mark.heavy
@pytest.mark.parametrize("per_line", [1, 16])
def test_an_spe_of_a_million_channels_takes_a_small_multiple_of_its_size(tmp_path, per_line):
    """The file, its text and the counts (the line of each count is kept as runs of lines); not a Python
    object per count."""
    m = 1_000_000
    counts = np.random.default_rng(3).poisson(2.0, m)
    path = write(tmp_path, "m.spe", spe_bytes(counts, mca_cal=(0.0, 0.01, "keV"), per_line=per_line))
    assert peak_bytes(path) < 2 * path.stat().st_size + 1.5 * 8 * m
    assert read_file(path).spectra[0].counts.tobytes() == counts.astype(np.float64).tobytes()


def test_each_count_is_traced_to_its_line(tmp_path):
    """Counts on lines of uneven width, with blank lines between: every channel names the line it was on."""
    widths = [3, 3, 3, 1, 0, 5, 5, 0, 0, 2, 7]
    lines, value, expected = [], 0, []
    for width in widths:
        lines.append(" ".join(str(value + i) for i in range(width)))
        value += width
    head = spe_bytes([0]).split(b"$DATA:")[0].decode()
    first_line = head.count("\r\n") + 3          # after "$DATA:" and "0 N"
    for number, width in enumerate(widths):
        expected += [first_line + number] * width
    text = head + f"$DATA:\r\n0 {value - 1}\r\n" + "\r\n".join(lines) + "\r\n$ROI:\r\n0\r\n"
    spectra = read_spectra(write(tmp_path, "uneven.spe", text.encode()), with_energy=False)
    assert spectra.counts[0].tolist() == list(range(value))
    assert list(spectra.where) == [f"line {n} (channel {c})" for c, n in enumerate(expected)]


@pytest.mark.heavy
def test_a_table_of_a_million_rows_takes_a_small_multiple_of_its_size(tmp_path):
    m = 1_000_000
    energy, counts = 1.0 + 0.01 * np.arange(m), np.random.default_rng(4).poisson(3.0, m).astype(np.float64)
    path = write(tmp_path, "t.csv", table_of(energy, counts, header=["E", "n"]))
    # The text twice, the numbers (16 MB) as rows, their copies as columns, and the blocks they came in.
    assert peak_bytes(path, "table") < 2 * path.stat().st_size + 4 * 16 * m
    spectra = read_spectra(path)
    assert spectra.counts[0].tobytes() == counts.tobytes() and spectra.where[m - 1] == f"line {m + 1}"
