import pytest


@pytest.fixture(scope="session")
def client():
    distributed = pytest.importorskip("distributed")
    import logging

    # The damaged chunk and the killed worker are logged by the workers as
    # errors; they are what the tests expect, not news for the reader.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", silence_logs=logging.CRITICAL) as cluster:
        with distributed.Client(cluster, timeout="30s") as c:
            c.wait_for_workers(2, timeout=60)
            yield c
