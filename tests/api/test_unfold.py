"""tessik.unfold: the estimate is ML_EM_cy's, blocks change nothing, rules stop where the history says,
uncertainties are what they claim to be, and bad input is refused before any work."""

import math
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tessik
import tessik.unfolding as unfolding
from support.references import assert_same_bits
from tessik import progress, runner
from tessik.extras import install_hint
from tessik.utils.numerics.native import deconvolution as dc


def peaks(energies, lines, floor):
    out = np.full_like(energies, floor)
    for centre, height, width in lines:
        out += height * np.exp(-0.5 * ((energies - centre) / width) ** 2)
    return out


@pytest.fixture(scope="module")
def detector():
    """A 160-bin x 200-channel response with a falling efficiency, and three measured spectra."""
    bins = np.linspace(40.0, 800.0, 160)
    channels = np.linspace(20.0, 820.0, 200)
    sigma = 0.5 * np.sqrt(bins)
    shape = np.exp(-0.5 * ((channels[None, :] - bins[:, None]) / sigma[:, None]) ** 2)
    dense = shape / shape.sum(axis=1, keepdims=True) * (0.8 * (bins / 100.0) ** -0.3)[:, None]
    dense[dense < 1e-9] = 0.0
    response = tessik.Response.from_dense(dense, bins, channels)
    rng = np.random.default_rng(2)
    truths = [peaks(bins, [(200.0, 3000.0, 3.0), (520.0, 1500.0, 4.0)], 30.0),
              peaks(bins, [(350.0, 800.0, 6.0)], 10.0),
              peaks(bins, [(150.0, 20000.0, 2.0), (600.0, 9000.0, 5.0)], 100.0)]
    counts = rng.poisson(response.fold(np.array(truths))).astype(np.int64)
    return response, counts


def ml_em(counts, response, iterations, smoothing=0.0, sensitivity=None):
    s = np.array(response.efficiency if sensitivity is None else sensitivity)
    return dc.ML_EM_cy(np.asarray(counts, np.float64), *response.csr, s, iterations, smoothing != 0.0, smoothing)


@pytest.mark.parametrize("smoothing", [0.0, 0.3])
def test_estimate_is_ml_em_cy_for_one_and_several_spectra(detector, smoothing):
    response, counts = detector
    u = tessik.unfold(counts[0], response, iterations=40, smoothing=smoothing)
    assert_same_bits(u.estimate, ml_em(counts[0], response, 40, smoothing))
    assert (u.passes, u.stopped_by) == (40, "iterations")
    assert_same_bits(u.refolded, response.fold(u.estimate))
    several = tessik.unfold(counts, response, iterations=40, smoothing=smoothing)
    for s in range(3):
        assert_same_bits(several.estimate[s], ml_em(counts[s], response, 40, smoothing))
    assert_same_bits(several.passes, np.array([40, 40, 40]))
    assert several.stopped_by.tolist() == ["iterations"] * 3


@pytest.mark.parametrize("dtype", [np.int16, np.uint32, np.int64, np.float32])
def test_counts_of_any_real_dtype_are_the_same_counts(detector, dtype):
    response, counts = detector
    as_float = tessik.unfold(counts[1].astype(np.float64), response, iterations=10)
    assert_same_bits(tessik.unfold(counts[1].astype(dtype), response, iterations=10).estimate, as_float.estimate)


def test_sensitivity_and_start(detector):
    response, counts = detector
    ones = np.ones(response.n_bins)
    assert_same_bits(tessik.unfold(counts[0], response, iterations=15, sensitivity=ones).estimate,
                     ml_em(counts[0], response, 15, sensitivity=ones))
    # 10 passes, then 5 more from there, are 15 passes.
    first = tessik.unfold(counts, response, iterations=10)
    again = tessik.unfold(counts, response, iterations=5, start=first.estimate)
    assert_same_bits(again.estimate, tessik.unfold(counts, response, iterations=15).estimate)
    flat = np.full(response.n_bins, 7.0)
    assert_same_bits(tessik.unfold(counts, response, iterations=0, start=flat).estimate, np.tile(flat, (3, 1)))
    zero = tessik.unfold(counts[0], response, iterations=0)
    assert_same_bits(zero.estimate, ones)
    assert zero.passes == 0 and zero.history.deviance.shape == (0,)


@pytest.fixture
def tiny_blocks(monkeypatch):
    """Every block one or two passes long, as on a machine where a pass takes long."""
    monkeypatch.setattr(runner, "FIRST_BLOCK_WORK", 1.0)
    monkeypatch.setattr(runner, "BLOCK_SECONDS", 1e-9)
    monkeypatch.setattr(runner, "OVERHEAD_FACTOR", 0.0)


@pytest.mark.parametrize("stop", [None, tessik.stop.tolerance(2e-3), tessik.stop.deviance(1.05),
                                  [tessik.stop.tolerance(1e-3), tessik.stop.deviance(1.0)]])
def test_blocks_give_the_bits_of_one_engine_call(detector, tiny_blocks, stop):
    from tessik import _engine
    response, counts = detector
    rule = tessik.stop.combine(stop)
    whole = _engine.mlem(counts.astype(np.float64), *response.csr, sensitivity=np.array(response.efficiency),
                         iterations=300, tolerance=rule.tolerance, deviance_target=rule.deviance, history=True)
    u = tessik.unfold(counts, response, iterations=300, stop=stop)
    assert_same_bits(u.estimate, whole.estimate)
    assert_same_bits(u.passes, whole.passes)
    assert u.stopped_by.tolist() == [unfolding.REASONS[r] for r in whole.reason]
    assert_same_bits(u.history.deviance, whole.deviance)
    assert_same_bits(u.history.change, whole.change)


def test_rules_stop_at_the_first_pass_that_meets_them(detector):
    response, counts = detector
    for stop, column in ((tessik.stop.deviance(1.1), "deviance"), (tessik.stop.tolerance(5e-3), "change")):
        u = tessik.unfold(counts, response, iterations=2000, stop=stop)
        threshold = stop.deviance or stop.tolerance
        full = getattr(tessik.unfold(counts, response, iterations=int(u.passes.max())).history, column)
        for s in range(3):
            met = np.flatnonzero(full[s] <= threshold)
            assert u.passes[s] == met[0] + 1
            assert u.stopped_by[s] == column.replace("change", "tolerance")
            assert np.isnan(getattr(u.history, column)[s, u.passes[s]:]).all()
    assert len(set(u.passes.tolist())) > 1                  # each spectrum stopped on its own
    both = tessik.unfold(counts[2], response, iterations=2000,
                         stop=tessik.stop.deviance(1.1) | tessik.stop.tolerance(1e-9))
    assert both.stopped_by == "deviance"
    capped = tessik.unfold(counts[2], response, iterations=3, stop=tessik.stop.deviance(1e-9))
    assert (capped.passes, capped.stopped_by) == (3, "iterations")


def finite_difference_covariance(counts, response, passes, smoothing, h=1e-3, variance=None):
    """J diag(w) J^T with J by central differences, all 2m perturbed spectra in one batch; w = y
    or the `variance` given."""
    m = counts.size
    steps = h * np.maximum(counts, 1.0)
    up = counts + np.diag(steps)
    down = counts - np.diag(steps)
    x = tessik.unfold(np.vstack([up, down]), response, iterations=passes, smoothing=smoothing).estimate
    jacobian = ((x[:m] - x[m:]) / (2.0 * steps)[:, None]).T
    return (jacobian * (counts if variance is None else variance)) @ jacobian.T


@pytest.mark.parametrize("variance", ["model", "observed"])
@pytest.mark.parametrize("passes, smoothing", [(1, 0.0), (12, 0.0), (40, 0.0), (12, 0.25)])
def test_propagation_is_the_finite_difference_covariance(passes, smoothing, variance):
    """J diag(e) J^T with the refolded means e (the default), or J diag(y) J^T with the counts."""
    rng = np.random.default_rng(passes)
    dense = rng.random((24, 30)) * (rng.random((24, 30)) < 0.4)
    response = tessik.Response.from_dense(dense)
    counts = rng.poisson(200.0, 30).astype(np.float64) + 5.0
    u = tessik.unfold(counts, response, iterations=passes, smoothing=smoothing, uncertainty="propagation",
                      variance=variance)
    assert u.variance == variance
    weights = u.refolded if variance == "model" else counts
    expected = finite_difference_covariance(counts, response, passes, smoothing, variance=weights)
    scale = np.abs(expected).max()
    assert np.abs(u.covariance - expected).max() <= 1e-6 * scale
    np.testing.assert_allclose(u.std, np.sqrt(np.diag(u.covariance)), rtol=1e-12)
    lean = tessik.unfold(counts, response, iterations=passes, smoothing=smoothing, uncertainty="propagation",
                         variance=variance, covariance=False)
    np.testing.assert_allclose(lean.std, u.std, rtol=1e-12)


def test_propagation_follows_the_pass_count_of_each_spectrum(detector):
    response, counts = detector
    u = tessik.unfold(counts, response, iterations=500, stop=tessik.stop.deviance(1.1), uncertainty="propagation")
    for s in range(3):
        alone = tessik.unfold(counts[s], response, iterations=int(u.passes[s]), uncertainty="propagation")
        np.testing.assert_allclose(u.covariance[s], alone.covariance, rtol=1e-12, atol=0)


@pytest.mark.parametrize("uncertainty", ["propagation", "bootstrap"])
def test_the_std_without_the_covariance(detector, uncertainty):
    """covariance=False gives the same std (the propagated one summed in another order, to
    rounding; the bootstrap's bit for bit) and builds no n x n matrix."""
    response, counts = detector
    options = dict(iterations=15, uncertainty=uncertainty, replicas=20, seed=3)
    full = tessik.unfold(counts, response, **options)
    lean = tessik.unfold(counts, response, covariance=False, **options)
    assert lean.covariance is None and full.covariance.shape == (3, response.n_bins, response.n_bins)
    assert_same_bits(lean.estimate, full.estimate)
    if uncertainty == "bootstrap":
        assert_same_bits(lean.std, full.std)
    else:
        np.testing.assert_allclose(lean.std, full.std, rtol=1e-12, atol=0)


def test_propagation_agrees_with_the_bootstrap_within_its_sampling_error():
    """A realistic spectrum (a 662 keV line and a Compton-like shelf over a falling continuum, a
    scintillator resolution, 60 passes): the bootstrap std of R replicas scatters by about
    1/sqrt(2(R-1)) of itself, and the two must agree within that."""
    energies = np.linspace(100.0, 1000.0, 120)
    response = tessik.Response.gaussian(energies, k=0.07 / math.sqrt(662.0))
    truth = (2000.0 * np.exp(-energies / 300.0) + 50.0 + 8000.0 * np.exp(-0.5 * ((energies - 662.0) / 3.0) ** 2)
             + 300.0 * (energies < 478.0))
    counts = np.random.default_rng(662).poisson(response.fold(truth))
    replicas = 800
    # With the observed counts' variance both linearise about the same counts; with the model's,
    # the bootstrap's replicas scatter about e and the propagation's J is taken at y.
    boot = tessik.unfold(counts, response, iterations=60, uncertainty="bootstrap", replicas=replicas, seed=1,
                         variance="observed")
    prop = tessik.unfold(counts, response, iterations=60, uncertainty="propagation", variance="observed")
    sampling = 1.0 / math.sqrt(2.0 * (replicas - 1))
    ratio = boot.std / prop.std
    assert np.all(np.abs(ratio - 1.0) < 4.5 * sampling), np.round(ratio, 3)
    assert abs(np.mean(ratio) - 1.0) < 3 * sampling / math.sqrt(ratio.size) + 0.01
    # The covariances agree too, off the diagonal: a
    # correlation from R replicas scatters by at most 1/sqrt(R).
    def correlation(c):
        return c / np.sqrt(np.outer(np.diag(c), np.diag(c)))

    assert np.abs(correlation(boot.covariance) - correlation(prop.covariance)).max() < 6 / math.sqrt(replicas)


def test_bootstrap_is_reproducible_and_consistent(detector):
    response, counts = detector
    a = tessik.unfold(counts[0], response, iterations=20, uncertainty="bootstrap", replicas=30, seed=5)
    b = tessik.unfold(counts[0], response, iterations=20, uncertainty="bootstrap", replicas=30, seed=5)
    c = tessik.unfold(counts[0], response, iterations=20, uncertainty="bootstrap", replicas=30, seed=6)
    assert_same_bits(a.std, b.std)
    assert_same_bits(a.covariance, b.covariance)
    assert not np.array_equal(a.std, c.std)
    np.testing.assert_allclose(np.diag(a.covariance), a.std ** 2, rtol=1e-12)
    # The replicas are those of numpy.random.default_rng(seed), unfolded with the same passes.
    # The replicas are Poisson about the refolded means (or, with variance="observed", the counts).
    for u, means in ((a, a.refolded), (tessik.unfold(counts[0], response, iterations=20, uncertainty="bootstrap",
                                                     replicas=30, seed=5, variance="observed"), counts[0])):
        replicas = np.random.default_rng(5).poisson(np.asarray(means, np.float64), size=(30, counts.shape[1]))
        estimates = tessik.unfold(replicas, response, iterations=20).estimate
        assert_same_bits(u.std, estimates.std(axis=0, ddof=1))
    several = tessik.unfold(counts, response, iterations=20, uncertainty="bootstrap", replicas=30, seed=5)
    assert several.std.shape == (3, response.n_bins)
    assert several.covariance.shape == (3, response.n_bins, response.n_bins)
    assert_same_bits(several.std[0], a.std)


def test_overflow_is_an_error_naming_bin_and_pass():
    # A channel of 1e300 counts that only an entry of 1e-300 reaches: the ratio overflows.
    response = tessik.Response.from_dense(np.array([[1e-300, 0.0], [0.0, 0.5]]), [1.0, 2.0], [1.0, 2.0])
    with pytest.raises(ValueError, match=r"the estimate became (inf|nan) at bin 0 \(energy 1\) in pass 1, "
                                         r"although counts, response, sensitivity and start are all finite"):
        tessik.unfold(np.array([1e300, 1.0]), response, iterations=50)
    with pytest.raises(ValueError, match=r"^spectrum 1: the estimate became"):
        tessik.unfold(np.array([[1.0, 1.0], [1e300, 1.0]]), response, iterations=50)


@pytest.fixture(scope="module")
def small_response():
    return tessik.Response.from_dense(np.eye(4) * 0.5 + 0.1, np.arange(1.0, 5.0), np.arange(1.0, 5.0))


REFUSALS = [
    (dict(counts=np.ones(5)), ValueError, r"counts: expected 4 elements \(one per channel of the response\), got 5"),
    (dict(counts=np.ones((2, 2, 4))), ValueError, r"counts: expected a 1-D or 2-D array, got shape \(2, 2, 4\)"),
    (dict(counts=np.array([1.0, -1.0, 0.0, 0.0])), ValueError, r"counts\[1\] is -1.0: expected numbers >= 0"),
    (dict(counts=np.array([[1.0, 1, 1, 1], [1, 1, np.nan, 1]])), ValueError, r"counts\[1\]\[2\] is nan"),
    (dict(counts=np.array([1.0, np.inf, 0, 0])), ValueError, r"counts\[1\] is inf: expected finite"),
    (dict(counts=np.ones(4, bool)), TypeError, "counts: expected an array of real numbers, got dtype bool"),
    (dict(counts=np.ones(4, complex)), TypeError, "got dtype complex128"),
    (dict(counts=["1", "2", "3", "4"]), TypeError, "got dtype <U1"),
    (dict(response=np.eye(4)), TypeError, "response: expected a tessik.Response, got ndarray"),
    (dict(iterations=-1), ValueError, "iterations must be >= 0, got -1"),
    (dict(iterations=2.5), TypeError, "iterations: expected an integer, got float"),
    (dict(smoothing=-0.01), ValueError, r"smoothing must lie in 0 <= lambda <= 0.5, got -0.01: .* diverges"),
    (dict(smoothing=1.0), ValueError, r"got 1.0: the in-place sweep is .* whose coefficients are all >= 0 only"),
    (dict(smoothing=0.51), ValueError, r"got 0.51: .* bins turn negative"),
    (dict(smoothing=1.5), ValueError, "smoothing must lie in 0 <= lambda <= 0.5, got 1.5"),
    (dict(smoothing=float("nan")), ValueError, "got nan"),
    (dict(smoothing="0.1"), TypeError, "smoothing: expected a real number, got str"),
    (dict(sensitivity=np.ones(3)), ValueError, r"sensitivity: expected 4 elements \(one per bin"),
    (dict(sensitivity=np.array([1.0, np.nan, 1, 1])), ValueError, r"sensitivity\[1\] is nan"),
    (dict(start=np.ones(5)), ValueError, "start: expected 4 elements"),
    (dict(start=np.ones((2, 4))), ValueError, r"start: expected shape \(4,\) for counts of shape \(4,\)"),
    (dict(start=-np.ones(4)), ValueError, r"start\[0\] is -1.0: expected numbers >= 0"),
    (dict(stop="deviance:1"), TypeError, "stop: expected None, a tessik.stop rule or a list of them, got str"),
    (dict(stop=[tessik.stop.deviance(1.0), 3]), TypeError, "stop: expected tessik.stop rules, got int"),
    (dict(stop=[tessik.stop.deviance(1.0), tessik.stop.deviance(2.0)]), ValueError, "two deviance rules"),
    (dict(uncertainty="jackknife"), ValueError,
     "uncertainty: expected None, 'bootstrap' or 'propagation', got 'jackknife'"),
    (dict(uncertainty="bootstrap", replicas=1), ValueError, "replicas must be >= 2, got 1"),
    (dict(threads=-1), ValueError, "threads must be >= 0, got -1"),
    (dict(progress="yes"), TypeError, "progress: expected True or False, got str"),
    (dict(unknown=1), TypeError, "unexpected keyword argument 'unknown'"),
]


@pytest.mark.parametrize("change, error, message", REFUSALS)
def test_refusals_come_before_any_work(small_response, monkeypatch, change, error, message):
    def no_engine(*args, **kwargs):
        raise AssertionError("the engine ran")

    monkeypatch.setattr(unfolding._engine, "mlem", no_engine)
    arguments = dict(counts=np.ones(4), response=small_response) | change
    with pytest.raises(error, match=message):
        tessik.unfold(arguments.pop("counts"), arguments.pop("response"), **arguments)


@pytest.mark.parametrize("make, error, message", [
    (lambda: tessik.stop.deviance(0.0), ValueError, r"stop.deviance: expected a finite number > 0, got 0.0"),
    (lambda: tessik.stop.tolerance(float("inf")), ValueError, "got inf"),
    (lambda: tessik.stop.tolerance("1e-3"), TypeError, "stop.tolerance: expected a real number, got str"),
    (lambda: tessik.stop.Rule(tolerance=-1.0), ValueError, "Rule.tolerance: expected a finite number >= 0"),
])
def test_rule_refusals(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_rules_combine():
    t, d = tessik.stop.tolerance(1e-3), tessik.stop.deviance(1.0)
    assert (t | d) == tessik.stop.combine([d, t]) == tessik.stop.Rule(tolerance=1e-3, deviance=1.0)
    assert repr(t | d) == "tolerance(0.001) | deviance(1.0)"
    with pytest.raises(ValueError, match="two tolerance rules"):
        t | tessik.stop.tolerance(2e-3)


def test_progress_bar_on_stderr_only_when_asked(detector, monkeypatch, capsys):
    response, counts = detector
    monkeypatch.setattr(progress, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(runner, "BLOCK_SECONDS", 1e-9)
    monkeypatch.setattr(runner, "OVERHEAD_FACTOR", 0.0)
    tessik.unfold(counts[0], response, iterations=30)
    assert capsys.readouterr() == ("", "")
    tessik.unfold(counts[0], response, iterations=30, progress=True, uncertainty="bootstrap", replicas=4, seed=1)
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.split("\n")
    assert lines[0].startswith("\runfolding [") and lines[0].rstrip().split("\r")[-1].startswith(
        "unfolding [##############################] 100%")
    assert lines[1].split("\r")[-1].startswith("bootstrap [##############################] 100%")
    assert lines[2] == ""


INTERRUPTED = textwrap.dedent("""
    import sys, time
    import numpy as np
    import tessik
    energies = np.linspace(1.0, 3000.0, {n})
    response = tessik.Response.gaussian(energies, k=0.07 / 662 ** 0.5)
    counts = np.random.default_rng(0).poisson(response.fold(np.full({n}, 100.0)))
    try:
        # Inside the try, with the CPU time spent so far (the imports, the response): an interrupt
        # that comes after this line is the run's to handle.
        print("started", time.process_time(), flush=True)
        tessik.unfold(counts, response, {options})
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.serial
@pytest.mark.parametrize("n, options", [
    (1024, "iterations=10**7"),
    # 20 quick passes, then a Jacobian that takes tens of seconds.
    (4096, "iterations=20, uncertainty='propagation'"),
])
def test_ctrl_c_stops_a_long_run_within_about_a_second(n, options):
    script = INTERRUPTED.replace("{n}", str(n)).replace("{options}", options)
    child = subprocess.Popen([sys.executable, "-c", script], text=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        word, before = child.stdout.readline().split()
        assert word == "started"
        # The long work has begun once the child has computed for a while after it said so
        # (a fixed sleep fails on a machine fast enough to finish first, and the CPU time of
        # the imports must not count, or a loaded machine sends the signal before the run).
        deadline = time.monotonic() + 120.0
        while cpu_seconds(child.pid) < float(before) + 1.0:
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        latency = time.perf_counter() - sent
        assert line == "interrupted\n", child.stderr.read()
        assert latency < 1.5, latency
    finally:
        child.kill()
        child.wait()


def test_plot_draws_the_one_figure_of_an_unfolding(detector):
    """Log counts with the refolded estimate over them, the estimate with a visible band, residuals,
    energies with a unit and a title of spectrum id and live time: the figure tessik-unfold --plot writes."""
    pytest.importorskip("matplotlib")
    from matplotlib.collections import PolyCollection

    from tessik.plotting import pyplot
    plt = pyplot()
    response, counts = detector
    u = tessik.unfold(counts, response, iterations=10, uncertainty="bootstrap", replicas=5, seed=1)
    ax = u.plot(spectrum=2, title="run 7 (Cs-137)", live_time=300.0)
    top, residuals = ax.figure.axes
    assert top is ax and ax.get_yscale() == "log"
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels == ["measured", "refolded", "unfolded", "±1σ (bootstrap)"]
    measured, refolded, estimate = ax.lines[:3]
    assert np.array_equal(measured.get_ydata(), counts[2]) and np.array_equal(refolded.get_ydata(), u.refolded[2])
    assert np.array_equal(estimate.get_ydata(), u.estimate[2])
    band, = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert band.get_alpha() >= 0.25
    top_edge = band.get_paths()[0].vertices[:, 1].max()
    assert top_edge == pytest.approx((u.estimate[2] + u.std[2]).max())
    assert residuals.get_xlabel() == "energy (keV)"
    scale = np.sqrt(np.maximum(u.refolded[2], 1.0))
    assert np.allclose(residuals.lines[0].get_ydata(), (counts[2] - u.refolded[2]) / scale, rtol=1e-12)
    title = ax.figure.get_suptitle()
    assert "run 7 (Cs-137)" in title and "live time 300 s" in title
    plt.close(ax.figure)

    # Several spectra: side by side, each panel with its own few labelled lines.
    panels = u.plot(spectrum=None, unit="MeV")
    assert len(panels) == 3 and len(panels[0].figure.axes) == 6
    assert [p.get_title() for p in panels] == ["spectrum 0", "spectrum 1", "spectrum 2"]
    assert all(len(p.get_legend().get_texts()) == 4 for p in panels)
    assert panels[0].figure.axes[3].get_xlabel() == "energy (MeV)"
    plt.close(panels[0].figure)

    fig, own = plt.subplots()
    assert tessik.unfold(counts[0], response, iterations=3).plot(own) is own
    assert len(own.collections) == 0                   # no band without an uncertainty
    assert len(fig.axes) == 2                          # the residual panel is taken from below it
    plt.close(fig)


def test_plot_without_matplotlib_names_the_extra(env_without_matplotlib):
    script = ("import numpy as np, tessik\n"
              "r = tessik.Response.from_dense(np.eye(3))\n"
              "u = tessik.unfold(np.ones(3), r, iterations=2)\n"
              "try:\n    u.plot()\nexcept ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env_without_matplotlib,
                          timeout=60)
    assert done.stdout.strip() == f"Unfolding.plot needs matplotlib: {install_hint('plot')}", done.stderr


def test_no_spectra_at_all(detector):
    response, _ = detector
    u = tessik.unfold(np.zeros((0, response.n_channels)), response, iterations=5)
    assert u.estimate.shape == (0, response.n_bins) and u.passes.shape == (0,)
    assert u.stopped_by.shape == (0,) and u.stopped_by.dtype.kind == "U"
    assert u.refolded.shape == (0, response.n_channels)
    assert repr(u) == "Unfolding(estimate 0x160, no spectra)"
