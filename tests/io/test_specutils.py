"""Files that SpecUtils writes, read by tessik (its own readers for SPE, TKA and N42; SpecUtils for the binary
formats), against SpecUtils' own reading of the same file.

SpecUtils keeps counts, energies, times and calibration coefficients as 32-bit floats.  The counts here
are whole numbers, so they agree exactly; times read by tessik's own readers are doubles and agree bit for
bit once rounded to float32.  Energies: SpecUtils rounds the file's coefficients to float32, evaluates the
polynomial at the lower edges in double and rounds the result to float32; tessik keeps the coefficients as
the file writes them.  The same evaluation with the coefficients rounded as SpecUtils rounds them gives
SpecUtils' energies bit for bit (same convention, same formula), and tessik's own differ from them by no
more than that rounding.  Formats read through SpecUtils give its values widened: they agree exactly.
"""

import datetime
import re

import numpy as np
import pytest

from support.spectrum_files import n42_2006, n42_2006_portal, n42_2011, spe_bytes, tka_bytes
from tessik.extras import install_hint
from tessik.io.readers import FormatError, FormatWarning, read_file, read_spectra
from tessik.io.spectrum import Calibration

SpecUtils = pytest.importorskip("SpecUtils")

M = 48
COUNTS = np.tile(np.array([0, 0, 3, 17, 40, 22, 5, 0, 1, 0, 0, 2], dtype=np.float64), 6)[:64]   # SpecUtils reads 16 channels and up
DETECTORS = ("Aa1", "Ba1")


def measurement(rng, detector, sample, offset):
    m = SpecUtils.Measurement.new()
    m.setGammaCounts([float(v) for v in rng.poisson(6.0, M)], 300.25 + offset, 301.5 + sample)
    m.setEnergyCalibration(SpecUtils.EnergyCalibration.fromPolynomial(M, [-1.25 + offset, 2.9973, 3.1e-5]))
    m.setDetectorName(detector)
    m.setSampleNumber(sample)
    m.setStartTime(datetime.datetime(2026, 12, 18, 9, 30, sample))
    return m


def spec_file(detectors, samples):
    rng = np.random.default_rng(11)
    f = SpecUtils.SpecFile()
    for sample in samples:
        for k, detector in enumerate(detectors):
            f.addMeasurement(measurement(rng, detector, sample, float(k)), False)
    f.cleanupAfterLoad(True, False, False)
    return f


# format to write, suffix, whether the file keeps several detectors and samples
WRITTEN = {
    "N42-2006": ("N42_2006", ".n42", True),
    "N42-2012": ("N42_2012", ".n42", True),
    "PCF": ("Pcf", ".pcf", True),
    "IAEA SPE": ("SpeIaea", ".spe", False),
    "TKA": ("Tka", ".tka", False),
    "CHN": ("Chn", ".chn", False),
    "SPC, integer": ("SpcBinaryInt", ".spc", False),
    "SPC, float": ("SpcBinaryFloat", ".spc", False),
    "CNF": ("Cnf", ".cnf", False),
}


@pytest.mark.parametrize("format, suffix, several", WRITTEN.values(), ids=WRITTEN.keys())
def test_files_specutils_writes_read_as_specutils_reads_them(tmp_path, format, suffix, several):
    written = spec_file(DETECTORS, (1, 2)) if several else spec_file(DETECTORS[:1], (1,))
    path = tmp_path / f"written{suffix}"
    written.writeAllToFile(str(path), getattr(SpecUtils.SaveSpectrumAsType, format))
    theirs = SpecUtils.SpecFile()
    theirs.loadFile(str(path), SpecUtils.ParserType.Auto, str(path))
    if format == "Chn":
        with pytest.warns(FormatWarning, match="reads channels 0, 1, 46 and 47 of a CHN file as 0"):
            ours = read_file(path)
    else:
        ours = read_file(path)
    assert len(ours.spectra) == len(theirs.measurements()) == (4 if several else 1)
    # The channels SpecUtils does not read of a CHN file are left out, not taken as measured zeros.
    read = slice(2, -2) if format == "Chn" else slice(None)
    for spectrum, m in zip(ours.spectra, theirs.measurements()):
        assert spectrum.counts.tobytes() == np.array(m.gammaCounts(), dtype=np.float64)[read].tobytes()
        assert spectrum.first_channel == (2 if format == "Chn" else 0)
        assert np.float32(spectrum.live_time) == np.float32(m.liveTime())
        assert np.float32(spectrum.real_time) == np.float32(m.realTime())
        if several:
            assert (spectrum.detector, spectrum.sample) == (m.detectorName(), m.sampleNumber())
        if format == "Tka":      # TKA has no calibration: SpecUtils makes one up, tessik takes none
            assert m.energyCalibrationModel() == SpecUtils.EnergyCalType.UnspecifiedUsingDefaultPolynomial
            assert spectrum.energies() is None
            continue
        edges = np.array(m.channelEnergies(), dtype=np.float32)
        if ours.kind == "specutils":
            assert spectrum.energies("edge").tobytes() == edges[:-1][read].astype(np.float64).tobytes()
            continue
        calibration = spectrum.calibration
        assert calibration.kind == "polynomial"
        as_float32 = Calibration("polynomial", tuple(float(np.float32(c)) for c in calibration.coefficients))
        assert as_float32.energies(spectrum.channels).astype(np.float32).tobytes() == edges[:-1].tobytes()
        assert np.allclose(spectrum.energies(), edges[:-1], rtol=1e-6, atol=1e-6)


def test_a_pcf_of_two_detectors_is_chosen_from_like_an_n42(tmp_path):
    from tessik.cli.selection import select

    path = tmp_path / "two.pcf"
    spec_file(DETECTORS, (1, 2, 3)).writeAllToFile(str(path), SpecUtils.SaveSpectrumAsType.Pcf)
    file = read_file(path)
    assert file.detectors == list(DETECTORS) and file.samples == [1, 2, 3]
    summed = select(file, detectors=["Ba1"], sums=["samples"])
    expected = sum(s.counts for s in file.spectra if s.detector == "Ba1")
    assert summed.counts.tobytes() == expected[None].tobytes()
    assert summed.live_time == [pytest.approx(3 * np.float32(301.25), rel=1e-12)]
    with pytest.raises(FormatError, match="--sum detectors: detectors Aa1 and Ba1 have different energy calibrations"):
        select(file, sums=["detectors"])


def test_without_specutils_a_binary_format_names_the_extra(tmp_path, monkeypatch):
    import tessik.io.specutils as bridge

    path = tmp_path / "x.cnf"
    spec_file(DETECTORS[:1], (1,)).writeAllToFile(str(path), SpecUtils.SaveSpectrumAsType.Cnf)
    monkeypatch.setattr(bridge, "_module", lambda: None)
    with pytest.raises(FormatError, match=re.escape(f"x.cnf: a .cnf file is read by SpecUtils, which is not installed "
                                                    f"({install_hint('formats')})")):
        read_spectra(path)


OUR_FILES = {
    # name, content: the files of tessik's own reader tests, written after the formats' descriptions
    "SPE": ("a.spe", lambda: spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "keV"))),
    "SPE, Windows-1252": ("w.spe", lambda: spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "keV"), encoding="cp1252",
                                                     remark="Probe 3 µSv/h bei 21 °C")),
    "TKA": ("t.tka", lambda: tka_bytes(598.25, 612.5, COUNTS)),
    "N42-2011, CountedZeroes": ("z.n42", lambda: n42_2011({"fg": COUNTS}, coefficients=(0.5, 0.75),
                                                          counted_zeroes=True)),
    "N42-2006, CountedZeroes": ("o.n42", lambda: n42_2006(COUNTS, (0.5, 0.75), compressed=True, times=(600, 612))),
    "N42-2006 portal, 8 detectors x 3 samples": ("p.n42", lambda: n42_2006_portal(
        np.random.default_rng(5).poisson(1.0, (3, 8, 16)), {f"{s}{i}": (1.0 * i, 3.0) for s in "AB" for i in range(1, 5)})),
}


@pytest.mark.parametrize("name, content", OUR_FILES.values(), ids=OUR_FILES.keys())
def test_our_files_read_as_specutils_reads_them(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content())
    theirs = SpecUtils.SpecFile()
    theirs.loadFile(str(path), SpecUtils.ParserType.Auto, str(path))
    measurements = sorted(theirs.measurements(), key=lambda m: (m.sampleNumber(), m.detectorName()))
    ours = sorted(read_file(path).spectra, key=lambda s: (s.sample or 0, s.detector or ""))
    assert len(ours) == len(measurements)
    for spectrum, m in zip(ours, measurements):
        assert spectrum.counts.tobytes() == np.array(m.gammaCounts(), dtype=np.float64).tobytes()
        assert np.float32(spectrum.live_time) == np.float32(m.liveTime())
        if spectrum.calibration.known:
            edges = np.array(m.channelEnergies(), dtype=np.float32)[:-1]
            as_float32 = Calibration("polynomial", tuple(float(np.float32(c)) for c in spectrum.calibration.coefficients))
            assert as_float32.energies(spectrum.channels).astype(np.float32).tobytes() == edges.tobytes()


def test_a_binary_file_of_another_name_is_tried_with_specutils(tmp_path):
    path = tmp_path / "run7.bin"
    spec_file(DETECTORS[:1], (1,)).writeAllToFile(str(path), SpecUtils.SaveSpectrumAsType.Cnf)
    file = read_file(path)
    assert file.kind == "specutils" and file.spectra[0].counts.size == M
    (tmp_path / "noise.bin").write_bytes(b"\x00\x01" * 300)
    with pytest.raises(FormatError, match=r"noise.bin: SpecUtils cannot read it as Auto"):
        read_file(tmp_path / "noise.bin")


@pytest.mark.parametrize("source, expected", [
    ("Foreground", ("Foreground", False, True)),
    ("Background", ("Background", False, False)),
], ids=["foreground", "background"])
def test_specutils_source_type_is_the_measurement_class(tmp_path, source, expected):
    """SpecUtils' source type was dropped: a background in a PCF went into sums as a sample."""
    written = spec_file(DETECTORS[:1], (1,))
    for m in written.measurements():
        m.setSourceType(getattr(SpecUtils.SourceType, source))
    path = tmp_path / "s.pcf"
    written.writeAllToFile(str(path), SpecUtils.SaveSpectrumAsType.Pcf)
    (spectrum,) = read_file(path).spectra
    assert (spectrum.measurement_class, spectrum.derived, spectrum.foreground) == expected


def _loaded(path):
    theirs = SpecUtils.SpecFile()
    theirs.loadFile(str(path), SpecUtils.ParserType.Auto, str(path))
    return theirs.measurements()


def assert_records_as_specutils_reads(ours, measurements, *, pairs_applied_by_tessik=False):
    """Every record against SpecUtils' measurement of the same file, in the file's order."""
    assert len(ours) == len(measurements)
    for spectrum, m in zip(ours, measurements):
        assert spectrum.counts.tobytes() == np.array(m.gammaCounts(), dtype=np.float64).tobytes()
        assert (spectrum.detector, spectrum.sample) == (m.detectorName(), m.sampleNumber())
        assert np.float32(spectrum.live_time) == np.float32(m.liveTime())
        assert np.float32(spectrum.real_time) == np.float32(m.realTime())
        assert datetime.datetime.fromisoformat(spectrum.start_time).replace(tzinfo=None) == m.startTime()
        if not pairs_applied_by_tessik:
            edges = np.array(m.channelEnergies(), dtype=np.float32)[:-1]
            assert spectrum.energies().astype(np.float32).tobytes() == edges.tobytes()


def portal(detectors, samples, *, real_by_detector, pairs=()):
    """A SpecFile of detectors x samples; real times that differ by detector make SpecUtils' N42-2012 writer
    give each detector of a sample a RadMeasurement of its own (Sample1Det0, ...)."""
    rng = np.random.default_rng(29)
    f = SpecUtils.SpecFile()
    for sample in samples:
        for k, detector in enumerate(detectors):
            m = SpecUtils.Measurement.new()
            m.setGammaCounts([float(v) for v in rng.poisson(4.0, M)], 0.9 + 0.01 * k,
                             1.0 + (0.125 * k if real_by_detector else 0.0))
            m.setEnergyCalibration(SpecUtils.EnergyCalibration.fromPolynomial(M, [-1.0 + k, 12.5], list(pairs)))
            m.setDetectorName(detector)
            m.setSampleNumber(sample)
            m.setStartTime(datetime.datetime(2026, 12, 18, 9, 30, 0) + datetime.timedelta(seconds=sample))
            f.addMeasurement(m, False)
    f.cleanupAfterLoad(True, False, False)
    return f


@pytest.mark.parametrize("real_by_detector", [True, False], ids=["a RadMeasurement per detector", "per sample"])
def test_n42_2012_of_a_portal_groups_its_detectors_by_sample_as_specutils(tmp_path, real_by_detector):
    """8 detectors x 5 samples read as 40 samples: --sample 2 unfolded one detector of slice 1."""
    from tessik.cli.selection import select

    detectors = [f"Aa{k}" for k in range(1, 9)]
    path = tmp_path / "portal.n42"
    portal(detectors, range(1, 6), real_by_detector=real_by_detector).writeAllToFile(
        str(path), SpecUtils.SaveSpectrumAsType.N42_2012)
    assert (b'<RadMeasurement id="Sample1Det0">' in path.read_bytes()) == real_by_detector
    file = read_file(path)
    assert_records_as_specutils_reads(file.spectra, _loaded(path))
    assert file.samples == [1, 2, 3, 4, 5] and file.detectors == detectors
    chosen = select(file, samples=(2, 2), detectors=["Aa3"])
    assert chosen.counts.tobytes() == next(s.counts for s in file.spectra
                                           if (s.detector, s.sample) == ("Aa3", 2))[None].tobytes()


PAIRS = [(0.0, 0.0), (100.0, 2.0), (357.0, -0.8), (600.0, 0.0)]


@pytest.mark.parametrize("format", ["N42_2006", "N42_2012", "Pcf"])
def test_deviation_pairs_are_applied_as_specutils_applies_them(tmp_path, format):
    """The pairs of an N42-2006 file (dndons:NonlinearityCorrection) were dropped: 0.8 keV off at 357 keV."""
    written = portal(["Aa1", "Ba1"], (1, 2), real_by_detector=False, pairs=PAIRS)
    path = tmp_path / f"pairs.{'pcf' if format == 'Pcf' else 'n42'}"
    written.writeAllToFile(str(path), getattr(SpecUtils.SaveSpectrumAsType, format))
    if format == "N42_2006":
        assert b"<dndons:NonlinearityCorrection" in path.read_bytes()
    ours = read_file(path).spectra
    # SpecUtils' reader drops the pairs of an N42-2006 file; tessik applies them (docs/formats.md says so).
    assert_records_as_specutils_reads(ours, _loaded(path), pairs_applied_by_tessik=format == "N42_2006")
    for spectrum, m in zip(ours, written.measurements()):
        with_pairs = np.array(m.channelEnergies(), dtype=np.float64)
        assert spectrum.calibration.lower_edges(spectrum.channels).tobytes() == with_pairs.tobytes()
        assert abs(spectrum.energies()[29] - (spectrum.calibration.coefficients[0] + 12.5 * 29)) > 0.5


def test_a_cnf_detector_name_is_stripped_and_matched_stripped(tmp_path):
    """SpecUtils reads a CNF's detector name padded to its field ('13000182        '): --detector 13000182 failed."""
    from tessik.cli.selection import select
    from tessik.io.specutils import from_specfile

    loaded = spec_file(["13000182        "], (1,))       # as SpecUtils' CNF reader gives it
    file = from_specfile(loaded, tmp_path / "d.cnf", "Cnf")
    assert file.detectors == ["13000182"]
    for asked in ("13000182", " 13000182  "):
        assert select(file, detectors=[asked]).counts.tobytes() == file.spectra[0].counts[None].tobytes()


def test_spectra_of_one_calibration_share_their_edges(tmp_path):
    path = tmp_path / "p.pcf"
    portal(["Aa1", "Ba1"], (1, 2, 3), real_by_detector=False).writeAllToFile(str(path),
                                                                               SpecUtils.SaveSpectrumAsType.Pcf)
    spectra = read_file(path).spectra
    assert_records_as_specutils_reads(spectra, _loaded(path))
    by_detector = {d: {id(s.calibration.edges) for s in spectra if s.detector == d} for d in ("Aa1", "Ba1")}
    assert [len(v) for v in by_detector.values()] == [1, 1] and by_detector["Aa1"] != by_detector["Ba1"]
    assert not spectra[0].calibration.edges.flags.writeable


@pytest.mark.parametrize("pairs", [(), PAIRS], ids=["polynomial", "with deviation pairs"])
def test_a_pcf_read_from_its_records_gives_specutils_lists_bit_for_bit(tmp_path, pairs):
    """The counts of a PCF are taken from its float32 records, checked against SpecUtils: the same records as
    through SpecUtils' lists, and none where the file's counts are not the ones SpecUtils holds."""
    from tessik.io import specutils as bridge

    path, other = tmp_path / "a.pcf", tmp_path / "b.pcf"
    portal(["Aa1", "Ba1", "Ca1"], (1, 2, 3), real_by_detector=True, pairs=pairs).writeAllToFile(
        str(path), SpecUtils.SaveSpectrumAsType.Pcf)
    read = bridge._pcf_records(bridge._load(SpecUtils, bridge.BoundedFile(path), "Pcf"), path, "Pcf")
    lists = bridge.from_specfile(bridge._load(SpecUtils, bridge.BoundedFile(path), "Pcf"), path, "Pcf")
    assert read is not None and len(read.spectra) == len(lists.spectra) == 9
    for ours, theirs in zip(read.spectra, lists.spectra):
        assert ours.counts.tobytes() == theirs.counts.tobytes()
        assert ours.calibration.edges.tobytes() == theirs.calibration.edges.tobytes()
        assert (ours.detector, ours.sample, ours.live_time, ours.start_time) == (
            theirs.detector, theirs.sample, theirs.live_time, theirs.start_time)
    # SpecUtils' reading of one file against the records of another of the same shape: refused, so that
    # read_file takes SpecUtils' lists.
    written = portal(["Aa1", "Ba1", "Ca1"], (1, 2, 3), real_by_detector=True, pairs=pairs)
    for m in written.measurements():
        m.setGammaCounts([float(v) + 1.0 for v in m.gammaCounts()], m.liveTime(), m.realTime())
    written.writeAllToFile(str(other), SpecUtils.SaveSpectrumAsType.Pcf)
    assert bridge._pcf_records(bridge._load(SpecUtils, bridge.BoundedFile(path), "Pcf"), other, "Pcf") is None
    assert_records_as_specutils_reads(read_file(path).spectra, _loaded(path))


def test_an_n42_2006_full_range_fraction_is_read_as_specutils_reads_it(tmp_path):
    path = tmp_path / "frf.n42"
    path.write_bytes(n42_2006(COUNTS, (-2.0, 3000.0, 5.0, 0.0, 1.5), times=(600, 612)).replace(
        b'"Polynomial"', b'"FullRangeFraction"'))
    (ours,) = read_file(path).spectra
    (theirs,) = _loaded(path)
    assert theirs.energyCalibrationModel() == SpecUtils.EnergyCalType.FullRangeFraction
    edges = np.array(theirs.channelEnergies(), dtype=np.float64)
    assert ours.calibration.lower_edges(ours.channels).tobytes() == edges.tobytes()
    assert ours.calibration.source_kind == "FullRangeFraction"


@pytest.mark.parametrize("installed, words", [
    (True, "SpecUtils reads binary spectrum formats by their names: .cnf, .chn, .spc, .pcf"),
    (False, f"binary spectrum formats need the formats extra: {install_hint('formats')}"),
], ids=["installed", "not installed"])
def test_a_binary_table_names_the_route_as_installed(tmp_path, monkeypatch, installed, words):
    """The advice said to install SpecUtils where it was installed."""
    import tessik.io.files as files

    monkeypatch.setattr(files, "_specutils_installed", lambda: installed)
    path = tmp_path / "t.csv"
    path.write_bytes(b"1,2\x00\x9f\xff")
    with pytest.raises(FormatError) as caught:
        read_spectra(path)
    assert str(caught.value).startswith(f"{path}: not a text file (it holds NUL bytes") and words in str(caught.value)
