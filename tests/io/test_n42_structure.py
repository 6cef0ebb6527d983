"""N42 files as instruments nest them: measurement classes and derived spectra kept on the records, times
found in the measurement around a spectrum, and files whose shape alone would make a reader slow or big."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.spectrum_files import n42_2011, n42_measurements, write
from tessik.io.n42 import seconds
from tessik.io.readers import FormatError, read_file, read_spectra

COUNTS = np.array([0, 0, 3, 17, 40, 22, 5, 0, 1, 0, 0, 2], dtype=np.float64)


def test_classes_and_derived_spectra_are_kept(tmp_path):
    """A background measurement and a summed spectrum were read as two more samples."""
    path = write(tmp_path, "bgfg.n42", n42_measurements(
        [("Background", 3000, COUNTS * 10), ("Foreground", 300, COUNTS)], derived=[("Foreground", 3300, COUNTS * 11)]))
    spectra = read_file(path).spectra
    assert [(s.measurement_class, s.derived, s.live_time, s.real_time) for s in spectra] == [
        ("Background", False, 3000.0, 3000.0), ("Foreground", False, 300.0, 300.0), ("Foreground", True, 3300.0, 3300.0)]
    assert [s.foreground for s in spectra] == [False, True, False]


@pytest.mark.parametrize("measurements, derived", [
    ([("Background", 3000, COUNTS), ("Foreground", 300, COUNTS)], []),
    ([("Foreground", 300, COUNTS)], [("Foreground", 300, COUNTS)]),
], ids=["background with foreground", "foreground with its sum"])
def test_a_file_read_whole_is_refused_when_it_mixes_kinds(tmp_path, measurements, derived):
    path = write(tmp_path, "mixed.n42", n42_measurements(measurements, derived))
    with pytest.raises(FormatError, match="holds measurements of several kinds"):
        read_spectra(path)


def test_the_background_of_a_mixed_file_is_read_by_its_class(tmp_path):
    path = write(tmp_path, "bgfg.n42", n42_measurements([("Background", 3000, COUNTS * 10), ("Foreground", 300, COUNTS)],
                                                        derived=[("Background", 3300, COUNTS)]))
    background = read_spectra(path, with_energy=False, classes=("Background",))
    assert background.counts.tolist() == [(COUNTS * 10).tolist()] and background.live_time == [3000.0]
    with pytest.raises(FormatError, match="holds no counted spectrum of the class Calibration"):
        read_spectra(path, classes=("Calibration",))


def test_a_file_of_background_only_reads_whole(tmp_path):
    path = write(tmp_path, "bg.n42", n42_measurements([("Background", 3000, COUNTS), ("Background", 3000, COUNTS)]))
    assert read_spectra(path, with_energy=False).counts.shape == (2, COUNTS.size)


@pytest.mark.parametrize("text, value", [
    ("PT600S", 600.0), ("PT1H2M3.5S", 3723.5), ("600", 600.0),
    ("-PT600S", None), ("-5", None), ("PT0S", None), ("P", None), ("soon", None),
])
def test_durations(text, value):
    """A negative duration was read as its magnitude."""
    assert seconds(text) == value


@pytest.mark.parametrize("data, fragment", [
    ("5 0 0 3", "Spectrum s: CountedZeroes ChannelData with a run of zeros of length 0"),
    ("5 0 2.5 3", "Spectrum s: CountedZeroes ChannelData with a run of zeros of length 2.5, not a whole number"),
    ("5 0", "Spectrum s: CountedZeroes ChannelData ends a run of zeros without its length"),
    # The file's own figure, not the 2^62 the count was capped at.
    ("0 1e30", "expands to 1e+30 channels, more than the 16777216 (2^24)"),
], ids=["length 0", "length 2.5", "no length", "1e30 zeros"])
def test_each_counted_zeroes_fault_says_what_it_is(tmp_path, data, fragment):
    path = write(tmp_path, "cz.n42", n42_2011({"s": [1]}).replace(b'"None">1<', f'"CountedZeroes">{data}<'.encode()))
    with pytest.raises(FormatError) as caught:
        read_file(path)
    assert str(caught.value).startswith(f"{path}: ") and fragment in str(caught.value)


def test_an_error_in_a_spectrum_names_its_id(tmp_path):
    (spectrum,) = read_file(write(tmp_path, "a.n42", n42_2011({"fg7": COUNTS}))).spectra
    assert spectrum.channel_place(3) == "Spectrum fg7, channel 3"


def test_nesting_deeper_than_an_n42_file_needs_is_refused(tmp_path):
    path = write(tmp_path, "deep.n42", b"<a>" * 100 + b"</a>" * 100)
    with pytest.raises(FormatError, match="nests elements more than 64 deep"):
        read_file(path)


def _peak_and_time(path):
    """(peak bytes of the heap, seconds) of reading `path` in a fresh interpreter."""
    code = textwrap.dedent(f"""
        import time, tracemalloc
        from tessik.io.readers import FormatError, read_file
        tracemalloc.start()
        t0 = time.process_time()
        try:
            read_file({str(path)!r})
        except FormatError:
            pass
        print(tracemalloc.get_traced_memory()[1], time.process_time() - t0)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    peak, seconds = done.stdout.split()
    return int(peak), float(seconds)


@pytest.mark.heavy
def test_the_shape_of_a_file_costs_in_proportion_to_its_size(tmp_path):
    """8000 spectra under one measurement took 72 s (each looked through all its siblings for a time);
    10 MB of empty elements took 480 MB of tree."""
    spectrum = ('<Spectrum id="s{}" energyCalibrationReference="ec1"><LiveTimeDuration>PT1S</LiveTimeDuration>'
                '<ChannelData>1 2</ChannelData></Spectrum>')
    few, many = (write(tmp_path, f"flat{n}.n42", n42_2011({"s": [1]}).replace(
        b"</RadMeasurement>", "".join(spectrum.format(i) for i in range(n)).encode() + b"</RadMeasurement>"))
        for n in (1000, 8000))
    (_, t_few), (_, t_many) = _peak_and_time(few), _peak_and_time(many)
    # Linear: 8 times the spectra in about 8 times the time (quadratic was 64 times); generous for load.
    assert t_many < 30 * t_few + 0.5
    empty = write(tmp_path, "empty.n42", b"<RadInstrumentData>" + b"<a/>" * 2_500_000 + b"</RadInstrumentData>")
    peak, _ = _peak_and_time(empty)
    assert peak < 2 * empty.stat().st_size + 20e6


def test_entities_declared_past_the_first_64_kb_are_refused_too(tmp_path):
    """Only the first 64 KB were looked at for <!ENTITY."""
    path = write(tmp_path, "late.n42", b'<?xml version="1.0"?>' + b" " * 70000 +
                 b'<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">]><r>&a;</r>')
    with pytest.raises(FormatError, match="declares XML entities"):
        read_file(path)
