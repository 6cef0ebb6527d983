"""The uncertainties of `unfold`: bootstrap replicas (of the counts, of the response, or both) and linear
propagation through the passes."""

from __future__ import annotations

import numpy as np

from tessik import _engine
from tessik import stop as _stop
from tessik.progress import ProgressBar, interruptible
from tessik.runner import Runner

# The most memory the Jacobians (n x m doubles a spectrum) or the bootstrap's
# replica estimates of a call may take to be kept for areas when the
# covariance is not built.
JACOBIAN_BYTES = 256 << 20


def bootstrap(run, y, x0, passes, replicas, rng, with_covariance=True):
    """Poisson replicas about `y`, each unfolded with the passes the measured spectrum took.

    `y` is the model's expected counts (a parametric bootstrap, the default)
    or the observed counts.  The replica estimates are kept for areas when
    the covariance is not.

    The replicas are not stopped by the rules of their own: a replica y* ~ Poisson(y)
    scatters about the true mean by twice the variance of y itself, so a deviance rule
    would run it far longer (fitting that extra noise) than the measurement was run. The
    rule chooses the regularisation once, on the measured counts, and the replicas
    measure the spread of the estimate at that regularisation.
    """
    k, n = x0.shape
    std = np.empty((k, n))
    covariance = np.empty((k, n, n)) if with_covariance else None
    # The replica estimates are kept for areas when the covariance is not, if they fit.
    replica_estimates = None if with_covariance or 8 * k * replicas * n > JACOBIAN_BYTES else np.empty((k, replicas, n))
    for s in range(k):
        resampled = rng.poisson(y[s], size=(replicas, y.shape[1])).astype(np.float64)
        start = np.broadcast_to(x0[s], (replicas, n))
        label = "bootstrap" if k == 1 else f"bootstrap {s + 1}/{k}"
        background = None if run.background is None else np.broadcast_to(run.background[s], resampled.shape)
        estimates, *_ = run(resampled, start, history=False, label=label, iterations=int(passes[s]),
                            rule=_stop.Rule(), background=background,
                            names=lambda r, s=s: f"bootstrap replica {r}" + ("" if k == 1 else f" of spectrum {s}"))
        std[s] = estimates.std(axis=0, ddof=1)
        if with_covariance:
            covariance[s] = np.cov(estimates, rowvar=False)
        elif replica_estimates is not None:
            replica_estimates[s] = estimates
    return std, covariance, replica_estimates


def bootstrap_responses(run, resampler, y, weights, x0, passes, options, rng):
    """Replicas that each draw a response anew from its simulated events, and with "both" the counts too.

    A replica's response is made from a multinomial draw of the events behind
    the response (see `tessik.detector.events.Resampler`); its sensitivity is
    that response's own efficiency (a given sensitivity is refused).  With
    resample="response" every replica unfolds the measured counts `y`; with
    "both" Poisson counts about `weights` (the model's means, or the counts).
    Each replica has its own response, so the replicas cannot share an engine
    batch: they run side by side instead, one engine thread each, on as many
    workers as the threads allow.  The draws come from `rng` on this thread,
    spectrum by spectrum (a spectrum's counts with "both" first, then the
    tables of its replicas in order), so the results are the same bits for
    any number of workers; a worker makes its replica's response from its
    table and unfolds it.
    """
    import concurrent.futures as futures

    k, n = x0.shape
    replicas = options.replicas
    std = np.empty((k, n))
    covariance = np.empty((k, n, n)) if options.covariance else None
    replica_estimates = None if options.covariance or 8 * k * replicas * n > JACOBIAN_BYTES else np.empty((k, replicas, n))
    workers = max(1, min(replicas, run.engine_threads))
    single = options.replace(threads=1, progress=False)
    bar = ProgressBar("bootstrap, responses drawn anew", k * replicas) if options.progress else None
    finished = 0
    pool = futures.ThreadPoolExecutor(workers, thread_name_prefix="tessik-replica")
    try:
        for s in range(k):
            if options.resample == "both":
                counts = rng.poisson(weights[s], size=(replicas, y.shape[1])).astype(np.float64)
            else:
                counts = np.broadcast_to(y[s], (replicas, y.shape[1]))
            background = None if run.background is None else run.background[s:s + 1]
            estimates = np.empty((replicas, n))

            def replica(r, cells, s=s, counts=counts, background=background, estimates=estimates):
                response = resampler.response(cells)
                sens = np.array(response.efficiency)
                name = f"bootstrap replica {r}" + ("" if k == 1 else f" of spectrum {s}")
                estimates[r] = Runner(response, sens, single, background)(
                    counts[r:r + 1], x0[s:s + 1], history=False, label="", iterations=int(passes[s]),
                    rule=_stop.Rule(), names=lambda _: name)[0][0]

            pending = set()
            for r, cells in enumerate(resampler.tables(rng, replicas)):
                pending.add(pool.submit(replica, r, cells))
                # A few tables ahead of the workers, not all of them: memory stays bounded.
                if len(pending) >= 2 * workers:
                    done, pending = futures.wait(pending, return_when=futures.FIRST_COMPLETED)
                    for f in done:
                        f.result()
                    finished += len(done)
                    if bar is not None:
                        bar.update(finished)
            for f in futures.as_completed(pending):
                f.result()
                finished += 1
                if bar is not None:
                    bar.update(finished)
            std[s] = estimates.std(axis=0, ddof=1)
            if options.covariance:
                covariance[s] = np.cov(estimates, rowvar=False)
            elif replica_estimates is not None:
                replica_estimates[s] = estimates
    except BaseException:
        # Ctrl-C or a failed replica: the replicas not begun are dropped, those
        # running finish in the background.
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    finally:
        if bar is not None:
            bar.close()
    pool.shutdown(wait=True)
    return std, covariance, replica_estimates


def propagation(run, y, weights, x0, passes, with_covariance=True, model=True):
    """J diag(w) J^T, w the variance of the counts (the refolded means, or the counts).

    Without the covariance, J is kept for areas where the J of every spectrum
    fits in JACOBIAN_BYTES; beyond, the engine's mlem_std sums the std,
    weighted by w, as J's columns come, without holding J.
    """
    k, n = x0.shape
    r = run.r
    std = np.empty((k, n))
    covariance = np.empty((k, n, n)) if with_covariance else None
    jacobians = [] if not with_covariance and 8 * k * n * r.n_channels <= JACOBIAN_BYTES else None
    for s in range(k):
        label = "propagation" if k == 1 else f"propagation {s + 1}/{k}"
        label += f" ({int(passes[s])} passes x {r.n_channels} channels x {r.nnz} entries)"
        common = dict(sensitivity=run.sensitivity, start=x0[s], passes=int(passes[s]), smoothing=run.smoothing,
                      threads=run.engine_threads,
                      background=None if run.background is None else run.background[s],
                      label=label if run.progress else None)
        if not with_covariance and jacobians is None:
            std[s] = interruptible(_engine.mlem_std, y[s], r.offsets, r.indices, r.values, weights=weights[s],
                                    **common)
            continue
        jacobian = interruptible(_engine.mlem_jacobian, y[s], r.offsets, r.indices, r.values, **common)
        if jacobians is not None:
            std[s] = np.sqrt(np.einsum("ji,ji,i->j", jacobian, jacobian, weights[s]))
            jacobians.append((jacobian, weights[s]))
            continue
        # J diag(w) J^T as W W^T with W = J diag(sqrt(w)), formed in J's own memory.
        jacobian *= np.sqrt(weights[s])
        covariance[s] = jacobian @ jacobian.T
        std[s] = np.sqrt(np.einsum("ji,ji->j", jacobian, jacobian))
    return std, covariance, jacobians, "model" if model else "observed"
