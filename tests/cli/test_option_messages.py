"""A bad option is refused in the same words wherever it is given: tessik.unfold, tessik.dask.unfold,
tessik-unfold and tessik-survey (and tessik-unfold handing a collection on), before anything runs or is
written."""

import numpy as np
import pytest

import tessik
from support.cli_support import tessik_unfold_k  # noqa: F401 (a fixture)
from tessik.cli import survey
from tessik.options import UnfoldOptions

ENERGY = np.linspace(100.0, 1000.0, 24)
COUNTS = np.full(ENERGY.size, 30.0)

# option keywords of tessik.unfold, the command-line arguments that say the same, the flag named.
CASES = [
    ("iterations below 0", dict(iterations=-1), ["-n", "-1"], "-n/--iterations",
     "iterations must be >= 0, got -1"),
    ("smoothing diverging", dict(smoothing=1.5), ["--smoothing", "1.5"], "--smoothing",
     "smoothing must lie in 0 <= lambda <= 0.5, got 1.5"),
    ("smoothing making bins negative", dict(smoothing=0.6), ["--smoothing", "0.6"], "--smoothing",
     "smoothing must lie in 0 <= lambda <= 0.5, got 0.6"),
    ("smoothing below 0", dict(smoothing=-0.5), ["--smoothing", "-0.5"], "--smoothing",
     "smoothing must lie in 0 <= lambda <= 0.5, got -0.5"),
    ("smoothing nan", dict(smoothing=float("nan")), ["--smoothing", "nan"], "--smoothing",
     "smoothing must lie in 0 <= lambda <= 0.5, got nan"),
    ("one replica", dict(uncertainty="bootstrap", replicas=1), ["--errors", "bootstrap:1"], "--errors",
     "replicas must be >= 2, got 1"),
    ("too many replicas", dict(uncertainty="bootstrap", replicas=10**7), ["--errors", f"bootstrap:{10**7}"],
     "--errors", "replicas must be <= 1000000, got 10000000"),
    # The engine's own argument conversion would answer this one ("incompatible function arguments").
    ("threads beyond 64 bits", dict(threads=2**63), ["--threads", str(2**63)], "--threads",
     f"threads must be <= 256, got {2**63}"),
    ("threads below 0", dict(threads=-1), ["--threads", "-1"], "--threads", "threads must be >= 0, got -1"),
    # NumPy's own refusal named no argument.
    ("seed below 0", dict(uncertainty="bootstrap", seed=-1), ["--errors", "bootstrap:5", "--seed", "-1"], "--seed",
     "seed: expected None, an integer >= 0, a sequence of them, or a numpy SeedSequence or Generator, got -1"),
]


@pytest.fixture(scope="module")
def response():
    return tessik.Response.gaussian(ENERGY, k=tessik.options.K_SCINTILLATOR)


def python_message(options, response):
    with pytest.raises((TypeError, ValueError)) as refused:
        tessik.unfold(COUNTS, response, **options)
    return refused.type, str(refused.value)


@pytest.mark.parametrize("options, argv, flag, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_options_object_and_unfold_refuse_in_one_message(response, options, argv, flag, message):
    kind, said = python_message(options, response)
    assert said == message or said.startswith(message + ":")
    with pytest.raises(kind) as direct:
        UnfoldOptions(**options)
    assert str(direct.value) == said
    # The option is named for the command lines to map to their flag.
    assert direct.value.option in options


@pytest.mark.parametrize("options, argv, flag, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_dask_unfold_refuses_before_the_graph_in_the_same_words(response, options, argv, flag, message):
    da = pytest.importorskip("dask.array")
    import tessik.dask

    kind, said = python_message(options, response)
    with pytest.raises(kind) as refused:
        tessik.dask.unfold(da.from_array(np.tile(COUNTS, (3, 1)), chunks=(2, -1)), response, **options)
    assert str(refused.value) == said


@pytest.mark.parametrize("options, argv, flag, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_tessik_unfold_refuses_in_the_same_words(tmp_path, tessik_unfold_k, response, options, argv, flag, message):
    _, said = python_message(options, response)
    (tmp_path / "s.csv").write_text("".join(f"{e!r},{c!r}\n" for e, c in zip(ENERGY, COUNTS)))
    done = tessik_unfold_k("s.csv", "-o", "out.csv", "--plot", "out.png", *argv)
    assert done.returncode == 2
    assert done.stderr == f"tessik-unfold: error: argument {flag}: {said}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.csv"]


@pytest.mark.parametrize("command", ["tessik-survey", "tessik-unfold"])
@pytest.mark.parametrize("options, argv, flag, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_collection_run_refuses_in_the_same_words_before_its_output_exists(tmp_path, monkeypatch, capsys,
                                                                             tessik_unfold_k, response, command,
                                                                             options, argv, flag, message):
    h5py = pytest.importorskip("h5py")
    pytest.importorskip("dask")
    _, said = python_message(options, response)
    monkeypatch.chdir(tmp_path)
    with h5py.File("survey.h5", "w") as f:
        f.create_dataset("counts", data=np.tile(COUNTS, (4, 1))).attrs["channel_energies"] = ENERGY
    if command == "tessik-survey":
        status = survey.main(["survey.h5:/counts", "--no-progress", *argv])
        err = capsys.readouterr().err
    else:
        done = tessik_unfold_k("survey.h5:/counts", "--no-progress", *argv)
        status, err = done.returncode, done.stderr
    assert status == 2
    assert err == f"{command}: error: argument {flag}: {said}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["survey.h5"]
