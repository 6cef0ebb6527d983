"""What a file says is what is read, or it is refused: energy units, repeated sections, counts that
are not counts, and objects that only look like becquerel's."""

import warnings

import numpy as np
import pytest

from support.spectrum_files import n42_2006, n42_2011, spe_bytes, tka_bytes, write
from tessik.io.readers import FormatError, read_file
from tessik.warnings import NonIntegerCountsWarning, TessikWarning

COUNTS = np.array([0, 0, 3, 17, 40, 22, 5, 0, 1, 0, 0, 2], dtype=np.float64)
C = np.arange(COUNTS.size, dtype=np.float64)


# ------------------------------------------------------------------ energy units

UNITS = {
    # name, content, the lower edges in keV
    "SPE in keV": ("k.spe", spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "keV")), 0.5 + 0.75 * C),
    "SPE in MeV": ("m.spe", spe_bytes(COUNTS, mca_cal=(0.0005, 0.00075, "MeV")), 0.5 + 0.75 * C),
    "SPE in eV": ("e.spe", spe_bytes(COUNTS, mca_cal=(500.0, 750.0, "eV")), 0.5 + 0.75 * C),
    "SPE in upper case": ("u.spe", spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "KEV")), 0.5 + 0.75 * C),
    "N42-2006 in MeV": ("m.n42", n42_2006(COUNTS, (0.0005, 0.00075, 0.0), unit="MeV"), 0.5 + 0.75 * C),
    "N42-2006 in eV": ("e.n42", n42_2006(COUNTS, (500.0, 750.0, 0.0), unit="eV"), 0.5 + 0.75 * C),
    "N42-2011 edges in MeV": ("b.n42", n42_2011({"s": COUNTS}, boundaries=(0.5 + 0.75 * np.arange(13)) / 1000.0)
                              .replace(b'<EnergyCalibration id="ec1">',
                                       b'<EnergyCalibration id="ec1" energyUnits="MeV">'),
                              0.5 + 0.75 * C),
}


@pytest.mark.parametrize("name, content, edges", UNITS.values(), ids=UNITS.keys())
def test_energies_in_mev_or_ev_are_read_in_kev(tmp_path, name, content, edges):
    """A MeV calibration once went on as keV: --resolution nai-3x3 on it exits 0 with a deviance of 430."""
    (spectrum,) = read_file(write(tmp_path, name, content)).spectra
    assert np.allclose(spectrum.energies("edge"), edges, rtol=1e-14, atol=0)
    assert spectrum.calibration.unit == "keV"


@pytest.mark.parametrize("name, content, fragment", [
    ("f.spe", spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "furlongs")), "line 31: $MCA_CAL: energy unit 'furlongs'"),
    ("c.n42", n42_2006(COUNTS, (0.5, 0.75, 0.0), unit="channels"), "energy unit 'channels'"),
], ids=["SPE", "N42"])
def test_an_energy_unit_not_known_is_refused_by_name(tmp_path, name, content, fragment):
    path = write(tmp_path, name, content)
    with pytest.raises(FormatError) as caught:
        read_file(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: ") and fragment in message and "keV, MeV and eV" in message
    assert "\n" not in message


# ------------------------------------------------------------------ SPE sections read as written

@pytest.mark.parametrize("content, fragment", [
    # A third number after two coefficients was dropped and '1e-4 keV' kept as the unit.
    (spe_bytes(COUNTS, mca_cal=(0.0, 3.0, "1e-4 keV")), "expected 2 coefficients (1 to 4) and optionally their unit"),
    (spe_bytes(COUNTS, mca_cal=(0.0, 3.0, "keV per channel")), "expected 2 coefficients"),
    # A second $DATA section was ignored.
    (spe_bytes(COUNTS) + b"$DATA:\r\n0 1\r\n5 6\r\n", "line 34: a second $DATA: section (the first is at line 11)"),
    (spe_bytes(COUNTS) + b"$MEAS_TIM:\r\n1 2\r\n", "a second $MEAS_TIM: section (the first is at line 9)"),
], ids=["a number after the coefficients", "a unit of several words", "two $DATA", "two $MEAS_TIM"])
def test_spe_sections_are_read_whole_or_refused(tmp_path, content, fragment):
    path = write(tmp_path, "x.spe", content)
    with pytest.raises(FormatError) as caught:
        read_file(path)
    assert str(caught.value).startswith(f"{path}: ") and fragment in str(caught.value)


def test_sections_not_read_may_repeat(tmp_path):
    content = spe_bytes(COUNTS, mca_cal=(0.5, 0.75, "keV")) + b"$ROI:\r\n0\r\n"
    assert read_file(write(tmp_path, "r.spe", content)).spectra[0].counts.tobytes() == COUNTS.tobytes()


# ------------------------------------------------------------------ counts that are not counts

RATES = COUNTS * 0.01
NON_INTEGER = {
    "SPE": ("r.spe", spe_bytes(RATES), "line 15 (channel 2): 0.03"),
    "TKA": ("r.tka", tka_bytes(600, 612, [1, 2, 3]).replace(b"\n2\n", b"\n2.5\n"), "line 4 (channel 1): 2.5"),
    "N42-2011": ("r.n42", n42_2011({"a": COUNTS, "b": COUNTS}).replace(b">0 0 3 ", b">0 0 0.25 ", 1),
                 "Spectrum a, channel 2: 0.25"),
}


@pytest.mark.parametrize("name, content, fragment", NON_INTEGER.values(), ids=NON_INTEGER.keys())
def test_counts_that_are_not_whole_numbers_warn_once_per_file(tmp_path, name, content, fragment):
    """Rates of 0.01-0.9 with --stop deviance:1 stopped after one pass without a word."""
    path = write(tmp_path, name, content)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        read_file(path)
    (warning,) = [w for w in caught if issubclass(w.category, TessikWarning)]
    assert warning.category is NonIntegerCountsWarning
    assert str(warning.message).startswith(f"{path}: ") and fragment in str(warning.message)
    assert "Poisson" in str(warning.message)


def test_whole_counts_do_not_warn(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        read_file(write(tmp_path, "c.spe", spe_bytes(COUNTS * 1e6, mca_cal=(0.5, 0.75, "keV"))))


# ------------------------------------------------------------------ becquerel's shape

def test_an_object_whose_counts_refuse_gives_a_type_error_not_its_own():
    """hasattr evaluated becquerel's counts_vals property, whose exception escaped."""
    class RatesOnly:
        livetime = None

        @property
        def counts_vals(self):
            raise LookupError("counts not known for a spectrum of rates")

    with pytest.raises(TypeError, match="gives no counts"):
        read_file(RatesOnly())


def test_a_calibration_of_edges_is_described_in_plain_numbers(tmp_path):
    """NumPy 2 wrote np.float64(0.0) to np.float64(3072.0) into --list and the directory's messages."""
    from support.spectrum_files import n42_2011 as n42

    (spectrum,) = read_file(write(tmp_path, "e.n42", n42({"s": COUNTS}, boundaries=np.arange(13.0) * 2.0))).spectra
    assert spectrum.calibration.describe() == "13 channel edges 0.0 to 24.0 (EnergyBoundaryValues)"
