"""ML-EM unfolding of many spectra at once, bit for bit as ML_EM_cy."""

import numpy


class MlemResult:
    """
    What mlem returns: the estimates, the passes run and why each spectrum stopped.
    """

    @property
    def estimate(self) -> numpy.ndarray:
        """float64 (n,) or (k, n), C order: the estimate of each spectrum."""

    @property
    def passes(self) -> numpy.ndarray:
        """int64, shape counts.shape[:-1]: the passes each spectrum ran."""

    @property
    def reason(self) -> numpy.ndarray:
        """int8, shape counts.shape[:-1]: 0 iterations, 1 tolerance, 2 deviance."""

    @property
    def deviance(self) -> numpy.ndarray | None:
        """
        With history=True, float64 counts.shape[:-1] + (P,): the deviance per channel after each pass, NaN after a spectrum stopped; else None.
        """

    @property
    def change(self) -> numpy.ndarray | None:
        """
        With history=True, float64 counts.shape[:-1] + (P,): the relative change of each pass, NaN after a spectrum stopped; else None.
        """

def mlem(counts: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, values: numpy.ndarray, *, sensitivity: numpy.ndarray, start: numpy.ndarray | None = None, iterations: int = 100, tolerance: float = 0.0, deviance_target: float = 0.0, smoothing: float = 0.0, history: bool = False, threads: int = 0) -> MlemResult:
    """
    ML-EM of every spectrum of counts (m,) or (k, m) over the CSR response (offsets, indices, values) of n bins, with per-spectrum stopping rules; bit for bit ML_EM_cy's passes.
    """

def fold(x: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, values: numpy.ndarray, channels: int, *, threads: int = 0) -> numpy.ndarray:
    """
    The expected counts R^T x of x (n,) or (k, n) on `channels` channels, in ML_EM_cy's order.
    """

def mlem_jacobian(counts: numpy.ndarray, offsets: numpy.ndarray, indices: numpy.ndarray, values: numpy.ndarray, *, sensitivity: numpy.ndarray, start: numpy.ndarray | None = None, passes: int, smoothing: float = 0.0, threads: int = 0) -> numpy.ndarray:
    """
    J (n, m): d estimate[j] / d counts[i] after exactly `passes` passes, by forward-mode differentiation along the trajectory.
    """
