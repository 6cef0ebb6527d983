"""The mistakes a new user makes with measured files: each gives a clear refusal, or a correct result with
a note, never a silent wrong one.

One table: the command, its arguments, the exit status, what standard error (or, for --help, standard
output) must hold and must not, and for the runs that succeed what the output must be."""

from pathlib import Path

import numpy as np
import pytest

import tessik.data
from support.cli_support import _in_process
from support.spectrum_files import spe_bytes
from tessik.cli import response as response_cli
from tessik.cli import survey
from tessik.cli import unfold as unfold_cli

CHANNELS = np.arange(200, dtype=np.float64)
ENERGY = -2.4 + 2.93 * CHANNELS
COUNTS = np.round(40.0 + 900.0 * np.exp(-0.5 * ((ENERGY - 320.0) / 14.0) ** 2))
FILES = {
    "run.spe": spe_bytes(COUNTS, mca_cal=(-2.4, 2.93, "keV")),
    "counts.txt": "".join(f"{c!r}\n" for c in COUNTS.tolist()).encode(),
    "e.txt": "".join(f"{e!r}\n" for e in ENERGY.tolist()).encode(),
    "e_mev.txt": "".join(f"{e / 1000.0!r}\n" for e in ENERGY.tolist()).encode(),
}
K = ["-k", "0.0027"]
EU152 = str(Path(tessik.data.__file__).parent / "eu152_hpge_7cm.spe")


def energies_in_mev(tmp_path, run):
    table = np.genfromtxt(tmp_path / "u.csv", delimiter=",", names=True)
    # The file's keV, as MeV: the channels above 0, which the law leaves in.
    assert np.array_equal(table["energy"], ENERGY[ENERGY > 0] / 1000.0)


def unfolds_with_the_response(tmp_path, run):
    done = run("unfold", "run.spe", "--response", "r.npz", "-n", "5", "-o", "u.csv")
    assert done.returncode == 0, done.stderr
    assert "note: left out 1 channel at or below 0" in done.stderr
    assert np.genfromtxt(tmp_path / "u.csv", delimiter=",", names=True).size == np.count_nonzero(ENERGY > 0)


# id, command, arguments, status, what the stream must hold, what it must not, a check of the result
MISTAKES = [
    ("--unit MeV on keV data converts", "unfold", ["run.spe", *K, "-n", "5", "--unit", "MeV", "-o", "u.csv"], 0,
     [], ["error"], energies_in_mev),
    ("--unit of no known unit", "unfold", ["run.spe", *K, "--unit", "furlong"], 2,
     ["argument --unit: expected one of eV, keV, MeV, got 'furlong'"], [], None),
    ("a MeV calibration with a keV preset", "unfold", ["counts.txt", "--calibration", "0,0.002", "--crystal",
                                                       "nai-3x3"], 2,
     ["--calibration 0.0,0.002: the channels' energies reach only 0.398 (0.0 to 0.398)", "nai-3x3 preset's law is in keV"],
     ["0.39800000000000002"], None),
    ("MeV energies with a keV preset", "unfold", ["counts.txt", "--energies", "e_mev.txt", "--resolution",
                                                  "labr3"], 2,
     ["--energies e_mev.txt: the channels' energies reach only 0.58067", "labr3 preset's law is in keV"], [], None),
    ("-n beyond any run", "unfold", ["run.spe", *K, "-n", "10000000000"], 2,
     ["argument -n/--iterations: iterations must be <= 1000000, got 10000000000"], [], None),
    ("--calibration over the file's own", "unfold", ["run.spe", *K, "-n", "5", "--calibration", "0,3", "-o",
                                                     "u.csv"], 0,
     ["note: --calibration replaces the energy calibration of run.spe (E = -2.4 + 2.93*ch keV)"], [], None),
    ("tessik-response detector --help", "response", ["detector", "--help"], 0, ["--material", "--fwhm"],
     ["--crystal", "--shape-cal", "--response"], None),
    ("tessik-response detector --crystal", "response",
     ["detector", "--material", "NaI", "--size", "5,5", "--calibration", "0,3", "--channels", "100", "--crystal",
      "nai-3x3", "-o", "r.npz"], 2, ["unrecognized arguments: --crystal"], [], None),
    ("tessik-survey --help", "survey", ["--help"], 0, ["--fwhm", "--crystal"], ["--shape-cal"], None),
    ("tessik-response gaussian on channels at or below 0", "response",
     ["gaussian", "--energies", "e.txt", "--fwhm", "20,2.8,0.0008", "-o", "r.npz"], 0,
     ["note: left out 1 channel at or below 0 (value 1, energy -2.4)"], [], unfolds_with_the_response),
    ("--bins with a response file", "unfold", ["run.spe", "--response", "r.npz", "--bins", "100"], 2,
     ["--bins: goes with a resolution law; the response r.npz has bins of its own"], [], None),
    ("16384 channels with a bin each", "unfold", [EU152, "--crystal", "hpge-coax", "--bins", "channels"], 1,
     ["more than the 1000 MB bound: give fewer bins (--bins N or --bin-width KEV)"], ["bins="], None),
    ("a crystal's response is built in silence", "unfold", ["run.spe", "--crystal", "nai-3x3", "-n", "5",
                                                             "--progress", "-o", "u.csv"], 0,
     ["building the nai-3x3 crystal's response", "built the nai-3x3 crystal's response"], [], None),
]

MAINS = {"unfold": unfold_cli.main, "response": response_cli.main, "survey": survey.main}


@pytest.mark.parametrize("command, argv, status, holds, lacks, check", [m[1:] for m in MISTAKES],
                         ids=[m[0] for m in MISTAKES])
def test_each_mistake_is_refused_or_gives_a_correct_result(tmp_path, monkeypatch, capsys, command, argv, status,
                                                           holds, lacks, check):
    for name, data in FILES.items():
        (tmp_path / name).write_bytes(data)

    def run(command, *args):
        return _in_process(MAINS[command], tmp_path, monkeypatch, capsys)(*args)

    done = run(command, *argv)
    said = done.stdout if "--help" in argv else done.stderr
    assert done.returncode == status, done.stderr
    for text in holds:
        assert text in said, said
    for text in lacks:
        assert text not in said, said
    if status:
        # One line of error, the last (a note of what was read may come before it).
        lines = said.splitlines()
        assert done.stdout == "" and [line for line in lines if ": error: " in line] == lines[-1:]
    if check is not None:
        check(tmp_path, run)


@pytest.mark.parametrize("argv, noted", [([], True), (["-n", "5"], False), (["--stop", "holdout"], False)])
def test_a_collection_handed_on_by_tessik_unfold_says_which_passes_it_runs(tmp_path, monkeypatch, capsys, argv,
                                                                           noted):
    h5py = pytest.importorskip("h5py")
    pytest.importorskip("dask")
    with h5py.File(tmp_path / "survey.h5", "w") as f:
        f.create_dataset("counts", data=np.tile(COUNTS, (3, 1))).attrs["channel_energies"] = ENERGY - ENERGY[0] + 10
    done = _in_process(unfold_cli.main, tmp_path, monkeypatch, capsys)("survey.h5:/counts", *K, "--no-progress",
                                                                      *argv)
    assert done.returncode == 0, done.stderr
    refused = _in_process(unfold_cli.main, tmp_path, monkeypatch, capsys)("survey.h5:/counts", *K,
                                                                         "--keep-threshold")
    assert refused.returncode == 2 and "--keep-threshold: not for a collection" in refused.stderr
    assert ("note: a collection runs 100 passes a spectrum without -n or --stop, not the hold-out a spectrum "
            "file gets" in done.stderr) == noted
