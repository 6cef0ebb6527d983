"""The spectrum readers of tessik.io.readers: tables with names, .npy arrays, IAEA SPE files."""

import numpy as np
import pytest

from support.spectrum_files import n42_2006, n42_2011, npy_bytes, rows, spe_bytes, table_of, write
from tessik.io.readers import (
    FormatError,
    calibrated_energies,
    parse_coefficients,
    read_file,
    read_matrix,
    read_spe,
    read_spectra,
    read_vector,
)

ENERGY = np.arange(100.0, 300.0, 10.0)
A = np.round(40.0 + 300.0 * np.exp(-0.5 * ((ENERGY - 180.0) / 9.0) ** 2))
B = np.round(5.0 + 80.0 * np.exp(-0.5 * ((ENERGY - 240.0) / 11.0) ** 2))
COUNTS = np.vstack([A, B])


# ------------------------------------------------------------------ tables and arrays

SAME_TWO_SPECTRA = {
    "csv with names": ("t.csv", table_of(ENERGY, A, B, header=["E_keV", "alpha", "beta"]), ["alpha", "beta"]),
    "tsv with names": ("t.tsv", table_of(ENERGY, A, B, header=["E", "alpha", "beta"], delimiter="\t"),
                       ["alpha", "beta"]),
    "spaces, no header": ("t.txt", table_of(ENERGY, A, B, delimiter="  "), ["spectrum1", "spectrum2"]),
    "npy N x 3": ("t.npy", npy_bytes(np.c_[ENERGY, A, B]), ["spectrum1", "spectrum2"]),
    "npy of int32": ("t.npy", npy_bytes(np.c_[ENERGY, A, B].astype(np.int32)), ["spectrum1", "spectrum2"]),
}


@pytest.mark.parametrize("name, content, names", SAME_TWO_SPECTRA.values(), ids=SAME_TWO_SPECTRA.keys())
def test_tables_of_several_spectra_keep_order_and_names(tmp_path, name, content, names):
    spectra = read_spectra(write(tmp_path, name, content))
    assert spectra.names == names
    assert spectra.energy.tobytes() == ENERGY.tobytes()
    assert spectra.counts.dtype == np.float64 and spectra.counts.flags.c_contiguous
    assert spectra.counts.tobytes() == COUNTS.tobytes()
    assert len(spectra.where) == ENERGY.size


COUNTS_ONLY = {
    "one column with a header": ("c.csv", table_of(None, A, header=["counts"]), A[None], ["counts"]),
    "one column, no header": ("c.txt", table_of(None, A), A[None], ["measured"]),
    "two named columns": ("c.csv", table_of(None, A, B, header=["alpha", "beta"]), COUNTS, ["alpha", "beta"]),
    "npy (m,)": ("c.npy", npy_bytes(A), A[None], ["measured"]),
    "npy (k, m), one spectrum per row": ("c.npy", npy_bytes(COUNTS), COUNTS, ["spectrum1", "spectrum2"]),
    "npy (k, m) transposed in memory": ("c.npy", npy_bytes(np.asfortranarray(COUNTS)), COUNTS,
                                        ["spectrum1", "spectrum2"]),
}


@pytest.mark.parametrize("name, content, counts, names", COUNTS_ONLY.values(), ids=COUNTS_ONLY.keys())
def test_counts_only(tmp_path, name, content, counts, names):
    spectra = read_spectra(write(tmp_path, name, content), with_energy=False)
    assert spectra.energy is None
    assert spectra.names == names
    assert spectra.counts.tobytes() == np.ascontiguousarray(counts).tobytes()
    assert spectra.channels.tolist() == list(range(ENERGY.size))


def test_first_column_of_a_table_lends_its_energies(tmp_path):
    for name, content in [("e.csv", table_of(ENERGY, A, B, header=["E", "a", "b"])),
                          ("e.txt", table_of(ENERGY)), ("e.npy", npy_bytes(ENERGY))]:
        values, where = read_vector(write(tmp_path, name, content), "energies")
        assert values.tobytes() == ENERGY.tobytes(), name
        assert len(where) == ENERGY.size


def test_matrix_from_text_and_npy(tmp_path):
    matrix = np.arange(12.0).reshape(3, 4) / 7.0
    text = rows(*(",".join(map(repr, r)) for r in matrix.tolist()))
    assert read_matrix(write(tmp_path, "m.csv", text)).tobytes() == matrix.tobytes()
    assert read_matrix(write(tmp_path, "m.npy", npy_bytes(matrix))).tobytes() == matrix.tobytes()


def npy_declaring(shape, data):
    """A .npy file whose header declares `shape` but which holds only `data`."""
    import io

    stream = io.BytesIO()
    np.lib.format.write_array_header_1_0(stream, {"descr": "<f8", "fortran_order": False, "shape": shape})
    return stream.getvalue() + data.tobytes()        # the header writer writes the magic too


BAD_TABLES = [
    # id, name, content, with_energy, fragment
    ("a name twice", "t.csv", rows("E,a,a", "1,2,3"), True, "names the column 'a' twice"),
    ("a row too short", "t.csv", rows("E,a,b", "1,2,3", "2,3"), True,
     "line 3: expected 3 columns (energy and 2 of counts)"),
    ("a counts column without energies", "t.csv", rows("5", "6"), True,
     "a counts-only column needs --calibration or --energies"),
    ("two columns of counts, one short", "t.csv", rows("5,1", "6"), False, "line 2: expected 2 columns of counts"),
    ("npy (m,) taken for a table", "t.npy", npy_bytes(A), True, "counts only? give the energies"),
    ("an underscore in a count", "t.csv", rows("E,a", "1,2", "2,1_000"), True, "line 3: '1_000' is not a number"),
    ("an Arabic-Indic digit", "t.csv", rows("E,a", "1,2", "2,\u0663"), True, "line 3: '\u0663' is not a number"),
    ("a full-width digit", "t.txt", rows("1 2", "\uff12 3"), True, "line 2: '\uff12' is not a number"),
    ("npy of rank 3", "t.npy", npy_bytes(np.zeros((2, 2, 2))), False, "expected counts of shape (m,) or (k, m)"),
    ("npy of strings", "t.npy", npy_bytes(np.array([["1", "2"]])), True, "expected real numbers"),
    ("npy declaring more than it holds", "t.npy", npy_declaring((9999999999, 2), np.zeros(6)), True,
     "header declares shape (9999999999, 2) of float64, 159999999984 bytes, but the file holds 48 bytes"),
]


@pytest.mark.parametrize("name, content, with_energy, fragment", [c[1:] for c in BAD_TABLES],
                         ids=[c[0] for c in BAD_TABLES])
def test_bad_tables(tmp_path, name, content, with_energy, fragment):
    path = write(tmp_path, name, content)
    with pytest.raises(FormatError) as caught:
        read_spectra(path, with_energy=with_energy)
    assert str(caught.value).startswith(str(path) + ": ")
    assert fragment in str(caught.value)
    assert "\n" not in str(caught.value)


# ------------------------------------------------------------------ IAEA SPE

SPE_COUNTS = A.astype(int)


@pytest.mark.parametrize("per_line", [1, 8], ids=["one count per line", "eight per line"])
def test_spe_with_a_quadratic_calibration(tmp_path, per_line):
    mca_cal = (0.5, 0.75, 1.0 / 1024.0, "keV")
    path = write(tmp_path, "run7.Spe", spe_bytes(SPE_COUNTS, mca_cal=mca_cal, ener_fit=(9.0, 9.0),
                                                 per_line=per_line))
    spectra = read_spectra(path)
    assert spectra.counts.tolist() == [SPE_COUNTS.astype(float).tolist()]
    channels = np.arange(SPE_COUNTS.size, dtype=np.float64)
    # $MCA_CAL wins over the older $ENER_FIT; E = a + b*c + q*c^2.
    assert spectra.energy.tobytes() == ((0.5 + 0.75 * channels) + (1.0 / 1024.0) * (channels * channels)).tobytes()
    assert spectra.unit == "keV"
    assert spectra.title == "Cs-137 check source, NaI(Tl) 3x3"
    assert spectra.names == ["measured"]


def test_spe_channel_numbers_and_ener_fit(tmp_path):
    spectra = read_spe(write(tmp_path, "s.spe", spe_bytes(SPE_COUNTS, first=10, ener_fit=(1.5, 0.25))))
    channels = np.arange(10, 10 + SPE_COUNTS.size, dtype=np.float64)
    assert spectra.channels.tobytes() == channels.tobytes()
    assert spectra.energy.tobytes() == (1.5 + 0.25 * channels).tobytes()
    assert spectra.where[0] == "line 13 (channel 10)"
    assert spectra.unit is None


def test_spe_without_a_calibration_has_no_energies(tmp_path):
    # Some analysers write $MCA_CAL with a zero gain when nothing was calibrated.
    for content in (spe_bytes(SPE_COUNTS), spe_bytes(SPE_COUNTS, mca_cal=(0.0, 0.0, "keV"))):
        spectra = read_spectra(write(tmp_path, "s.spe", content))
        assert spectra.energy is None
        assert spectra.counts.shape == (1, SPE_COUNTS.size)


def spe_edit(old, new, **options):
    return spe_bytes([3, 4, 5], **options).replace(old.encode(), new.encode(), 1)


BAD_SPE = [
    ("no data section", spe_edit("$DATA:", "$DAT_X:"), "without a $DATA: section"),
    ("fewer counts than channels", spe_edit("0 2", "0 3"), "names channels 0 to 3 (4 counts), but holds 3"),
    ("more counts than channels", spe_edit("0 2", "0 1"), "but holds 3"),
    ("bounds not numbers", spe_edit("0 2", "first last"), "starts with the first and last channel numbers"),
    ("bounds backwards", spe_edit("0 2", "5 2"), "channels 5 to 2 are not a range"),
    ("a word among the counts", spe_edit("       4", "    four"), "'four' in $DATA is not a number"),
    ("coefficients missing", spe_edit("0.5 0.75 keV", "keV", mca_cal=(0.5, 0.75, "keV")),
     "$MCA_CAL: expected 2 coefficients"),
    ("text before the first section", b"hello\r\n" + spe_bytes([3, 4, 5]), "an SPE file starts with a $SECTION"),
    ("not text", b"$SPEC_ID:\r\n\xff\xfe\x00", "not a text file"),
    # Python's float takes these; no analyser writes them, and a reader that took them would misread.
    ("an underscore in a count", spe_edit("       4", "   1_000"), "line 14: '1_000' in $DATA is not a number"),
    ("an Arabic-Indic digit", spe_edit("       4", "       \u0663"), "'\u0663' in $DATA is not a number"),
    ("a full-width digit", spe_edit("       4", "       \uff12"), "'\uff12' in $DATA is not a number"),
    ("a full-width channel bound", spe_edit("0 2", "0 \uff12"), "starts with the first and last channel numbers"),
    ("an underscore in the live time", spe_edit("$MEAS_TIM:\r\n", "$MEAS_TIM:\r\n1_0 "),
     "line 9: $MEAS_TIM: expected the live and the real time in seconds, found '1_0 600 612'"),
    ("a negative gain", spe_bytes([3, 4, 5], mca_cal=(100.0, -2.0, "keV")),
     "line 22: $MCA_CAL: the energy calibration (E = 100.0 + -2.0*c keV) does not rise with the channel: "
     "98.0 keV at channel 1 after 100.0 keV at channel 0 (a negative or zero gain?); correct the calibration"),
    ("a gain that turns over", spe_bytes([3, 4, 5], mca_cal=(0.0, 3.0, -1.0, "keV")),
     "does not rise with the channel: 2.0 keV at channel 2 after 2.0 keV at channel 1"),
]


# ------------------------------------------------------------------ calibrations

def test_calibrations():
    channels = np.arange(5.0)
    assert calibrated_energies(channels, (1.0, 2.0)).tolist() == [1.0, 3.0, 5.0, 7.0, 9.0]
    assert calibrated_energies(channels, (0.0, 1.0, 0.5)).tolist() == [0.0, 1.5, 4.0, 7.5, 12.0]
    assert parse_coefficients("0.5, 0.75", (2, 3), "x") == (0.5, 0.75)
    for text in ("1", "1,2,3,4", "1,,2", "a,b", "1,nan", "1,inf"):
        with pytest.raises(ValueError, match="expected 2 or 3 finite numbers"):
            parse_coefficients(text, (2, 3), "offset,gain")


# ------------------------------------------------------------------ ANSI N42.42

N42_COUNTS = np.array([0, 0, 0, 5, 9, 0, 12, 0, 0, 3], dtype=np.float64)
N42_OTHER = N42_COUNTS[::-1].copy()


@pytest.mark.parametrize("counted_zeroes", [False, True], ids=["plain", "CountedZeroes"])
def test_n42_2011_two_spectra_one_calibration(tmp_path, counted_zeroes):
    content = n42_2011({"fg": N42_COUNTS, "bg": N42_OTHER}, coefficients=(1.5, 3.0, 0.25, 0.0),
                       counted_zeroes=counted_zeroes)
    spectra = read_spectra(write(tmp_path, "s.n42", content))
    assert spectra.names == ["fg", "bg"]
    assert spectra.counts.tobytes() == np.vstack([N42_COUNTS, N42_OTHER]).tobytes()
    c = np.arange(10.0)
    assert spectra.energy.tobytes() == ((1.5 + 3.0 * c) + 0.25 * (c * c)).tobytes()


def test_a_cubic_n42_calibration_is_taken_whole(tmp_path):
    spectra = read_spectra(write(tmp_path, "c.n42", n42_2011({"a": N42_COUNTS}, coefficients=(0.0, 1.0, 0.0, 1e-3))))
    c = np.arange(10.0)
    assert spectra.energy.tobytes() == ((0.0 + 1.0 * c) + 0.0 * (c * c) + 1e-3 * (c * c * c)).tobytes()


def test_n42_boundaries_and_the_2006_schema(tmp_path):
    edges = np.arange(11.0) * 2.0 + 10.0
    spectra = read_spectra(write(tmp_path, "b.xml", n42_2011({"s": N42_COUNTS}, boundaries=edges)))
    # The boundaries are the channels' edges: the lower ones by default, the midpoints at "centre".
    assert spectra.energy.tolist() == edges[:-1].tolist()
    centres = read_spectra(tmp_path / "b.xml", at="centre")
    assert centres.energy.tolist() == (edges[:-1] + 1.0).tolist() and centres.energy_at == "centre"
    # A calibration in MeV is read in keV, the unit every resolution law and preset takes.
    spectra = read_spectra(write(tmp_path, "old.n42", n42_2006(N42_COUNTS, (0.5, 2.0), unit="MeV")))
    assert spectra.energy.tolist() == (500.0 + 2000.0 * np.arange(10.0)).tolist()
    assert spectra.unit == "keV" and spectra.names == ["measured"]
    uncalibrated = read_spectra(write(tmp_path, "u.n42", n42_2011({"s": N42_COUNTS}, coefficients=(0.0, 0.0))))
    assert uncalibrated.energy is None and uncalibrated.kind == "n42"


BAD_N42 = [
    ("not XML", b"<RadInstrumentData><Spectrum>", "not readable XML"),
    ("no spectrum", b"<?xml version='1.0'?><RadInstrumentData/>", "no Spectrum element"),
    ("lengths differ", n42_2011({"a": N42_COUNTS, "b": N42_COUNTS[:4]}), "different numbers of channels (4, 10)"),
    ("a missing calibration", n42_2011({"a": N42_COUNTS}, references=["ec9"]),
     "Spectrum a refers to the energy calibration 'ec9', which the file does not hold"),
    ("boundaries of the wrong number", n42_2011({"a": N42_COUNTS}, boundaries=np.arange(10.0)),
     "10 energy boundaries for 10 channels (expected 11)"),
    ("a word in the counts", n42_2011({"a": N42_COUNTS}).replace(b" 9 ", b" nine "),
     "'nine' in the ChannelData of a is not a number"),
    ("a run of zeros without its length", n42_2011({"a": [1, 0]}, counted_zeroes=True).replace(b"1 0 1<", b"1 0<"),
     "ends a run of zeros without its length"),
    ("deviation pairs not in pairs", n42_2011({"a": N42_COUNTS}).replace(
        b"</CoefficientValues>", b"</CoefficientValues><EnergyValues>0 662 900</EnergyValues>"
                                 b"<EnergyDeviationValues>0 1.5</EnergyDeviationValues>"),
     "Spectrum a: its energy calibration has 2 EnergyDeviationValues for 3 EnergyValues; they come in pairs"),
    ("mixed content in ChannelData", n42_2011({"a": N42_COUNTS}).replace(b" 9 ", b" 9 <x/> "),
     "Spectrum a: its ChannelData holds an element <x> among the counts"),
    ("two ChannelData", n42_2011({"a": N42_COUNTS}).replace(b"</ChannelData>", b"</ChannelData><ChannelData>1 2"
                                                             b"</ChannelData>"),
     "Spectrum a holds 2 ChannelData elements, where a spectrum has one"),
    ("a negative gain", n42_2011({"a": N42_COUNTS}, coefficients=(30.0, -3.0, 0.0)),
     "Spectrum a: the energy calibration (E = 30.0 + -3.0*c) does not rise with the channel: 27.0 keV at "
     "channel 1 after 30.0 keV at channel 0 (a negative or zero gain?)"),
    ("full-width digits in the counts", n42_2011({"a": N42_COUNTS}).replace(b" 9 ", " \uff19 ".encode()),
     "'\uff19' in the ChannelData of a is not a number"),
    ("an equation model not read", n42_2006(N42_COUNTS).replace(b'"Polynomial"', b'"LowerChannelEdge"'),
     "an energy calibration of the model 'LowerChannelEdge' is not read (only Polynomial, and FullRangeFraction "
     "through SpecUtils); give --calibration"),
]

def test_comments_among_the_counts_keep_every_count(tmp_path):
    """Only an element splits ChannelData's text (refused above); a comment or a processing instruction does not."""
    content = n42_2011({"a": N42_COUNTS}).replace(b" 9 ", b" 9 <!-- c --> ").replace(b" 12 ", b" 12 <?pi x?> ")
    assert read_spectra(write(tmp_path, "c.n42", content)).counts.tolist() == [list(map(float, N42_COUNTS))]


def test_deviation_pairs_without_specutils_are_refused_naming_the_route(tmp_path, monkeypatch):
    import tessik.io.specutils as bridge

    monkeypatch.setattr(bridge, "_module", lambda: None)
    path = write(tmp_path, "d.n42", n42_2011({"a": N42_COUNTS}).replace(
        b"</CoefficientValues>", b"</CoefficientValues><EnergyValues>0 662</EnergyValues>"
                                 b"<EnergyDeviationValues>0 1.5</EnergyDeviationValues>"))
    with pytest.raises(FormatError) as caught:
        read_spectra(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: Spectrum a: its energy calibration has nonlinear deviation pairs "
                              "(EnergyDeviationValues), which tessik applies through SpecUtils, not installed: ")
    assert "or give --calibration" in message and "CNF" not in message
    path = write(tmp_path, "f.n42", n42_2006(N42_COUNTS).replace(b'"Polynomial"', b'"FullRangeFraction"'))
    with pytest.raises(FormatError, match="its energy calibration has the model FullRangeFraction, which tessik "
                                          "applies through SpecUtils, not installed: "):
        read_spectra(path)


IEC_1455 = rows("A004USERDEFINED                                                        ",
                "A004  1024.000000  1024.000000   16384                                 ",
                "A004NUCICA    2026-12-18 09:14:02                                      ")

OTHER_FORMATS = [
    # id, name, content, fragment: files that hold no spectra tessik reads, named for what they are
    ("an empty .h5", "x.h5", b"", "x.h5: empty (0 bytes): no spectra"),
    ("an empty table", "x.csv", b"", "x.csv: empty (0 bytes): no spectra"),
    ("an HDF5 file", "x.h5", b"\x89HDF\r\n\x1a\n" + bytes(504),
     "x.h5: an HDF5 or netCDF file, not a file of spectra read here; a collection of spectra in one is unfolded by "
     "tessik-survey"),
    ("an HDF5 file of another name", "x.dat", b"\x89HDF\r\n\x1a\n" + bytes(504), "an HDF5 or netCDF file"),
    ("a netCDF-3 file", "x.nc", b"CDF\x01" + bytes(60), "an HDF5 or netCDF file"),
    ("an IEC 1455 file", "x.iec", IEC_1455,
     "x.iec: an IEC 1455 file (its lines start A004), which tessik does not read; becquerel reads it: spectrum = "
     "becquerel.Spectrum.from_file(path), then tessik.io.readers.read_file(spectrum)"),
    ("an IEC 1455 file named .txt", "x.txt", IEC_1455, "an IEC 1455 file"),
    ("a .npz", "x.npz", b"PK\x03\x04" + bytes(40), "a ZIP archive (a .npz of NumPy arrays, or a response?)"),
]


@pytest.mark.parametrize("name, content, fragment", [c[1:] for c in OTHER_FORMATS], ids=[c[0] for c in OTHER_FORMATS])
@pytest.mark.parametrize("reader", [read_spectra, read_file, lambda p: read_vector(p, "energies"), read_matrix],
                         ids=["read_spectra", "read_file", "read_vector", "read_matrix"])
def test_files_of_other_formats_are_named_with_the_route_that_reads_them(tmp_path, reader, name, content,
                                                                        fragment):
    path = write(tmp_path, name, content)
    with pytest.raises(FormatError) as caught:
        reader(path)
    assert str(caught.value).startswith(f"{path}: ") and fragment in str(caught.value)


# (file name, cases): the files of each format that the readers refuse
BAD_FILES = [("s.spe", BAD_SPE), ("s.n42", BAD_N42)]


@pytest.mark.parametrize("name, content, fragment", [(name, *c[1:]) for name, cases in BAD_FILES for c in cases],
                         ids=[f"{name[2:]}-{c[0]}" for name, cases in BAD_FILES for c in cases])
def test_bad_files(tmp_path, name, content, fragment):
    """Refused with a FormatError that names the file first."""
    path = write(tmp_path, name, content)
    with pytest.raises(FormatError) as caught:
        read_spectra(path)
    assert str(caught.value).startswith(str(path) + ": ")
    assert fragment in str(caught.value)
