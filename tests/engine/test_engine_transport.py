"""tessik._engine.transport: the checks of its arguments, and the tracking through cylinders against
the exact attenuation of a purely absorbing material."""

import math
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from tessik import _engine

G = 16
STEP = math.log(10000.0) / (G - 1)
MU = 0.7                                  # 1/cm, photoabsorption only


def tables(materials=1, mu=MU):
    att = np.zeros((4 * materials, G))
    att[0::4] = mu
    return dict(attenuation=att, k_probability=np.zeros((4 * materials, G)), k_lines=np.zeros((4 * materials, 4)),
                electron=np.zeros((2, G)))


def run(cylinders, photons=20000, **kw):
    t = tables(kw.pop("materials", 1))
    t.update(kw.pop("override", {}))
    args = dict(grid_start=1.0, grid_step=STEP, source_z=-5.0, beam_radius=1.0, energy_lo=100.0, energy_hi=100.0,
                electrons=False, photons=photons, seed=3)
    args.update(kw)
    return _engine.transport(t["attenuation"], t["k_probability"], t["k_lines"], t["electron"],
                             np.asarray(cylinders, dtype=np.float64), **args)


@pytest.mark.parametrize("cylinders, absorbed", [
    # one absorber of length 2 cm: 1 - exp(-2 mu)
    ([[2.0, 0.0, 2.0, 0]], 1 - math.exp(-2 * MU)),
    # behind 0.5 cm of the same material, unscored, and a vacuum cylinder that holds both
    ([[2.0, 0.0, 2.0, 0], [2.0, -0.5, 2.0, 0], [3.0, -1.0, 3.0, -1]], math.exp(-0.5 * MU) * (1 - math.exp(-2 * MU))),
])
def test_absorption_follows_exp_minus_mu_x(cylinders, absorbed):
    d = run(cylinders)
    assert set(np.unique(d)) <= {0.0, 100.0}
    p = np.mean(d == 100.0)
    assert abs(p - absorbed) < 4 * math.sqrt(absorbed * (1 - absorbed) / d.size)


def test_same_bits_for_any_threads():
    cyl = [[2.0, 0.0, 2.0, 0], [2.5, -0.5, 2.0, 1], [2.5, 2.0, 3.0, 1]]
    t = tables(2)
    t["attenuation"][1::4] = 0.3          # Compton as well
    t["attenuation"][2::4, -3:] = 0.05    # pair at the top
    kw = dict(materials=2, override=t, energy_lo=10.0, energy_hi=5000.0, electrons=True, rayleigh=True,
              source_z=-2.0, beam_radius=0.0, radiation_length=2.5)
    t["electron"][0] = np.linspace(1e-4, 2.0, G)
    t["electron"][1] = np.linspace(0.0, 0.1, G)
    many = max(2, min(4, len(os.sched_getaffinity(0))))
    assert run(cyl, threads=1, **kw).tobytes() == run(cyl, threads=many, **kw).tobytes()


def test_no_photons():
    assert run([[1.0, 0.0, 1.0, 0]], photons=0).shape == (0,)


@pytest.mark.parametrize("change, match", [
    (dict(cylinders=[[1.0, 0.0, 1.0, 1]]), "'cylinders' row 0 must name a material 0 ... 0"),
    (dict(cylinders=[[1.0, 0.0, 1.0, -1]]), "'cylinders' row 0 must name a material"),
    (dict(cylinders=[[1.0, 1.0, 0.0, 0]]), "'cylinders' row 0 must hold a finite radius > 0 and finite z0 <= z1"),
    (dict(cylinders=[[0.0, 0.0, 1.0, 0]]), "'cylinders' row 0 must hold"),
    (dict(cylinders=[[1.0, 0.0, 1.0, 0.5]]), "must name a material"),
    (dict(cylinders=np.zeros((0, 4))), "'cylinders' must have shape"),
    (dict(photons=-1), "'photons' must not be negative"),
    (dict(energy_lo=0.0), "'energy_lo' and 'energy_hi'"),
    (dict(energy_lo=200.0, energy_hi=100.0), "'energy_lo' and 'energy_hi'"),
    (dict(grid_step=0.0), "'grid_start' and 'grid_step'"),
    (dict(beam_radius=-1.0), "'beam_radius'"),
    (dict(cutoff=float("nan")), "'cutoff'"),
    (dict(radiation_length=-1.0), "'radiation_length'"),
    (dict(override={"attenuation": np.zeros((4, G))}), "has no interaction"),
    (dict(override={"attenuation": np.full((3, G), 1.0)}), "4 rows per material"),
    (dict(override={"k_probability": np.zeros((3, G))}), "'k_probability' must have shape"),
    (dict(override={"k_lines": np.zeros((4, 3))}), "'k_lines' must have shape"),
    (dict(override={"electron": np.zeros((2, G - 1))}), "'electron' must have shape"),
    (dict(override={"electron": np.full((2, G), -1.0)}), "'electron' must hold finite values >= 0"),
])
def test_bad_arguments_are_refused(change, match):
    change = dict(change)
    cylinders = change.pop("cylinders", [[1.0, 0.0, 1.0, 0]])
    with pytest.raises(ValueError, match=match):
        run(cylinders, photons=change.pop("photons", 10), **change)


def test_wrong_dtype_names_the_argument():
    t = tables()
    with pytest.raises(TypeError, match="attenuation"):
        _engine.transport(t["attenuation"].astype(np.float32), t["k_probability"], t["k_lines"], t["electron"],
                          np.array([[1.0, 0.0, 1.0, 0.0]]), grid_start=1.0, grid_step=STEP, source_z=-1.0,
                          energy_lo=10.0, energy_hi=10.0, photons=1)


INTERRUPTED = textwrap.dedent("""
    import time
    import numpy as np
    from tessik import _engine
    G = 16
    att = np.zeros((4, G)); att[0] = 1e-3; att[1] = 0.05
    # A photon crosses 400 cylinders, most of them vacuum, at every step: a long call of few photons.
    cylinders = np.array([[50.0, 0.0, 50.0, 0]] + [[50.0 + k, -1.0 - k, 51.0 + k, -1] for k in range(400)])
    print("begun", flush=True)
    try:
        _engine.transport(att, np.zeros((4, G)), np.zeros((4, 4)), np.zeros((2, G)), cylinders, grid_start=1.0,
                          grid_step=0.6, source_z=-500.0, beam_radius=10.0, energy_lo=100.0, energy_hi=100.0,
                          photons=10**7, threads=4)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        time.sleep(1.0)
        before = time.process_time()
        time.sleep(1.0)
        print(f"cpu {time.process_time() - before:.3f}", flush=True)
""")


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_ctrl_c_stops_the_transport(tmp_path):
    # As tests/engine/test_engine_interrupts.py: wait until the child computes, then SIGINT; the
    # limits are hang guards only.
    script = tmp_path / "child.py"
    script.write_text(INTERRUPTED)
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "begun"
        start = _cpu_seconds(child.pid)
        deadline = time.monotonic() + 120.0
        while _cpu_seconds(child.pid) - start < 0.3:
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120.0)
    finally:
        child.kill()
        child.wait()
    lines = out.split()
    assert lines[:1] == ["interrupted"], out
    assert float(lines[2]) < 0.05, out
