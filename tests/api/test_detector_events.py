"""Response.from_events: histograms of simulated events, per event or per deposit, streamed."""

import tracemalloc

import numpy as np
import pytest

import tessik
from tessik.detector.events import _dense

BINS = np.array([0.0, 100.0, 200.0])          # two bins: 0-100 and 100-200 keV
CHANNELS = np.array([0.0, 50.0, 100.0, 150.0, 200.0])

# Eight events by hand: (incident, deposited).
EVENTS = np.array([
    [60.0, 60.0],      # bin 0, channel 1
    [60.0, 20.0],      # bin 0, channel 0
    [60.0, 0.0],       # bin 0, nothing deposited: emitted, not recorded
    [150.0, 150.0],    # bin 1, channel 3 (a deposit on an edge goes to the channel above)
    [150.0, 120.0],    # bin 1, channel 2
    [150.0, 149.0],    # bin 1, channel 2
    [250.0, 100.0],    # outside the bins
    [150.0, 250.0],    # bin 1, deposit beyond the channels: not recorded in any channel
])


def test_hand_made_events():
    r = tessik.Response.from_events(EVENTS[:, 0], EVENTS[:, 1], emitted=[4.0, 10.0], bins=BINS,
                                    channels=CHANNELS)
    want = np.array([[1, 1, 0, 0], [0, 0, 2, 1]]) / np.array([[4.0], [10.0]])
    np.testing.assert_array_equal(_dense(r), want)
    assert r.bin_energies.tolist() == [50.0, 150.0]
    assert r.channel_energies.tolist() == [25.0, 75.0, 125.0, 175.0]
    assert r.metadata["events_per_bin"] == [2, 4]
    assert r.metadata["emitted"] == [4.0, 10.0]
    assert r.metadata["events_outside_bins"] == 1
    assert r.metadata["kind"] == "simulated events"


@pytest.mark.parametrize("size", [1, 2, 3, 8])
def test_chunks_give_the_same_response(size):
    whole = tessik.Response.from_events(EVENTS[:, 0], EVENTS[:, 1], emitted=5.0, bins=BINS, channels=CHANNELS)
    parts = [EVENTS[i:i + size] for i in range(0, len(EVENTS), size)]
    streamed = tessik.Response.from_events((p[:, 0] for p in parts), (p[:, 1] for p in parts), emitted=5.0,
                                           bins=BINS, channels=CHANNELS)
    assert _dense(streamed).tobytes() == _dense(whole).tobytes()


def test_deposits_of_one_event_are_summed_across_chunks():
    # Event 7's deposits straddle the chunk boundary: 30 + 40 = 70 keV, channel 1.
    event = [[5, 5, 7], [7, 9]]
    incident = [[60.0, 60.0, 160.0], [160.0, 160.0]]
    deposited = [[10.0, 15.0, 30.0], [40.0, 120.0]]
    r = tessik.Response.from_events(iter(incident), iter(deposited), event=iter(event), emitted=1.0,
                                    bins=BINS, channels=CHANNELS)
    np.testing.assert_array_equal(_dense(r), [[1, 0, 0, 0], [0, 1, 1, 0]])
    assert r.metadata["events_per_bin"] == [1, 2]


def test_a_resolution_folds_each_channel():
    r = tessik.Response.from_events(EVENTS[:, 0], EVENTS[:, 1], emitted=[4.0, 10.0], bins=BINS,
                                    channels=np.linspace(0.0, 200.0, 201), resolution=(4.0, 0.0, 0.0))
    raw = tessik.Response.from_events(EVENTS[:, 0], EVENTS[:, 1], emitted=[4.0, 10.0], bins=BINS,
                                      channels=np.linspace(0.0, 200.0, 201))
    # A 2 keV Gaussian keeps what is far from the ends.
    np.testing.assert_allclose(r.efficiency, raw.efficiency, rtol=1e-12)
    assert r.nnz > raw.nnz


REFUSED = {
    "lengths differ": (dict(incident_energy=[1.0, 2.0], deposited_energy=[1.0]), ValueError, "same length"),
    "chunks differ": (dict(incident_energy=iter([[1.0], [2.0]]), deposited_energy=iter([[1.0]])), ValueError,
                      "same number of chunks"),
    "nan deposit": (dict(incident_energy=[1.0], deposited_energy=[np.nan]), ValueError, "deposited_energy"),
    "one edge": (dict(incident_energy=[1.0], deposited_energy=[1.0], bins=[0.0]), ValueError, "at least 2 edges"),
    "no emitted": (dict(incident_energy=[1.0], deposited_energy=[1.0], emitted=0.0), ValueError, "emitted"),
    "not arrays": (dict(incident_energy=5, deposited_energy=[1.0]), TypeError, "iterable of arrays"),
    # Refused before the table is made: 2^34 cells would be 128 GiB of int64 counts.
    "table too large": (dict(incident_energy=[1.0], deposited_energy=[1.0], bins=np.arange(2.0**17 + 1),
                             channels=np.arange(2.0**17 + 1)), ValueError,
                        "131072 bins x 131072 channels are 17179869184 cells of counts"),
    # An event that comes back would be split in two: its rows are not consecutive.
    "event comes back": (dict(incident_energy=[60.0, 60.0, 60.0], deposited_energy=[10.0, 20.0, 30.0],
                              event=[1, 2, 1]), ValueError, "got event 1 at row 2 after event 2; sort the rows"),
    "event comes back in the next chunk": (
        dict(incident_energy=iter([[60.0, 60.0], [60.0]]), deposited_energy=iter([[10.0, 20.0], [30.0]]),
             event=iter([[1, 2], [1]])), ValueError, "got event 1 at row 2 after event 2"),
    "nan event": (dict(incident_energy=[60.0, 60.0], deposited_energy=[10.0, 20.0], event=[1.0, np.nan]),
                  ValueError, "event.* nan"),
    # 1 / 1e-320 is beyond the largest double: the row would be inf per emitted photon.
    "emitted too small": (dict(incident_energy=[60.0], deposited_energy=[10.0], emitted=1e-320), ValueError,
                          r"emitted: 1e-320 photons in bin 0 \(0 to 100\) for its 1 events give a response beyond"),
}


@pytest.mark.parametrize("given, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_refusals(given, error, message):
    arguments = dict(emitted=1.0, bins=BINS, channels=CHANNELS) | given
    with pytest.raises(error, match=message):
        tessik.Response.from_events(arguments.pop("incident_energy"), arguments.pop("deposited_energy"),
                                    **arguments)


def test_small_chunks_of_a_large_table_count_the_same():
    # Chunks much smaller than the table are counted by sorting, not by a
    # bincount of the whole table per chunk: the same integers either way.
    rng = np.random.default_rng(3)
    incident, deposited = rng.uniform(0.0, 3000.0, 5000), rng.uniform(0.0, 3000.0, 5000)
    bins, channels = np.linspace(0.0, 3000.0, 65), np.linspace(0.0, 3000.0, 2049)
    whole = tessik.Response.from_events(incident, deposited, emitted=1.0, bins=bins, channels=channels)
    parts = range(0, 5000, 7)
    streamed = tessik.Response.from_events((incident[i:i + 7] for i in parts), (deposited[i:i + 7] for i in parts),
                                           emitted=1.0, bins=bins, channels=channels)
    assert [a.tobytes() for a in streamed.deposits] == [a.tobytes() for a in whole.deposits]
    assert streamed.metadata["events_per_bin"] == whole.metadata["events_per_bin"]


def test_ten_million_events_in_bounded_memory():
    chunk, chunks = 200_000, 50             # 10^7 events
    bins = np.linspace(0.0, 3000.0, 301)
    channels = np.linspace(0.0, 3000.0, 1025)
    seen = np.zeros((300, 1024), np.int64)

    def stream(seed, which):
        rng = np.random.default_rng(seed)
        for _ in range(chunks):
            incident = rng.uniform(0.0, 3000.0, chunk)
            deposited = incident * rng.uniform(0.0, 1.0, chunk) ** 0.3
            yield incident if which == 0 else deposited

    for incident, deposited in zip(stream(1, 0), stream(1, 1)):
        i = np.searchsorted(bins, incident, side="right") - 1
        k = np.searchsorted(channels, deposited, side="right") - 1
        seen += np.bincount(i * 1024 + k, minlength=300 * 1024).reshape(300, 1024)
    tracemalloc.start()
    r = tessik.Response.from_events(stream(1, 0), stream(1, 1), emitted=1.0, bins=bins, channels=channels)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    # The table (300 x 1024 int64 and its float64 copies, a few MB) and a few chunks: far below the
    # 160 MB that 10^7 pairs of doubles would take at once.
    assert peak < 40e6, peak
    assert sum(r.metadata["events_per_bin"]) == 10_000_000
    np.testing.assert_array_equal(_dense(r), seen)


def test_simulated_lines_interpolate_to_a_left_out_simulation():
    # Event lists of 600 and 800 keV photons on a 3x3 in. NaI (the photon-by-photon Monte Carlo
    # standing in for Geant4) give the response at 700 keV that its own simulation gives.
    from support.photon_transport import simulate
    from tessik.detector.model import compton_edge

    n = 200_000
    channels = np.arange(0.0, 900.0 + 1e-9, 4.0)
    deposits = {e: simulate("NaI", 7.62, 7.62, e, n, seed=int(e)) for e in (600.0, 700.0, 800.0)}
    lines = tessik.Response.from_events([np.full(n, 600.0), np.full(n, 800.0)], [deposits[600.0], deposits[800.0]],
                                        emitted=float(n), bins=[500.0, 700.0, 900.0], channels=channels)
    interpolated = _dense(tessik.Response.interpolate(lines, [700.0], escapes=(28.52, 32.29),
                                                      resolution="nai-3x3"))[0]
    simulated = _dense(tessik.Response.from_events(np.full(n, 700.0), deposits[700.0], emitted=float(n),
                                                   bins=[650.0, 750.0], channels=channels,
                                                   resolution="nai-3x3"))[0]
    centres = 0.5 * (channels[1:] + channels[:-1])
    edge = float(compton_edge(700.0))
    for low, high in ((0.2 * edge, 0.8 * edge), (edge - 40.0, edge + 10.0), (670.0, 730.0)):
        inside = (centres >= low) & (centres <= high)
        assert interpolated[inside].sum() == pytest.approx(simulated[inside].sum(), rel=0.05), (low, high)
    assert interpolated.sum() == pytest.approx(simulated.sum(), rel=0.01)
