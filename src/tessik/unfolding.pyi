from dataclasses import dataclass
from collections.abc import Sequence
from typing import Any, Final, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessik.nuclides import Activities
from tessik.line_fit import LineFit
from tessik.options import HISTORY_PASSES as HISTORY_PASSES, ITERATIONS as ITERATIONS, REASONS as REASONS
from tessik.options import REPLICAS as REPLICAS, UNCERTAINTIES as UNCERTAINTIES, UnfoldOptions
from tessik.response import Response
from tessik.stop import Rule

START_NAMES: Final[tuple[str, ...]]
BLOCK_SECONDS: float
FIRST_BLOCK_WORK: float
HOLDOUT_BLOCK_PASSES: int
HOLDOUT_BLOCK_VALUES: int
PROGRESS_DELAY: float
OVERHEAD_FACTOR: float
MAX_BLOCK_SECONDS: float
EARLY_PASSES: int
JACOBIAN_BYTES: int

@dataclass(frozen=True, eq=False)
class History:
    deviance: NDArray[np.float64]
    change: NDArray[np.float64]

@dataclass(frozen=True, eq=False)
class Unfolding:
    estimate: NDArray[np.float64]
    passes: int | NDArray[np.int64]
    stopped_by: str | NDArray[np.str_]
    history: History
    std: NDArray[np.float64] | None
    covariance: NDArray[np.float64] | None
    refolded: NDArray[np.float64]
    counts: NDArray[np.float64]
    response: Response
    uncertainty: str | None = None
    deviance: float | NDArray[np.float64] = ...
    expected_deviance: float | NDArray[np.float64] | None = None
    variance: str = "model"
    jacobian: Any = None
    replicas: NDArray[np.float64] | None = None
    kept: dict[int, NDArray[np.float64]] = ...
    background: NDArray[np.float64] | None = None
    @property
    def energies(self) -> NDArray[np.float64]: ...
    def lines(self, energies: ArrayLike, *, spectrum: int | None = None, live_time: float | None = None,
              **fit_options: Any) -> LineFit: ...
    def area(self, lo: float, hi: float, *, spectrum: int | None = None,
             bins: bool = False) -> tuple[float, float] | tuple[NDArray[np.float64], NDArray[np.float64]]: ...
    def rates(self, live_time: float) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]: ...
    def to_xarray(self) -> Any: ...
    def plot(self, ax: Any = None, *, spectrum: int | list[int] | None = 0, title: str | None = None,
             live_time: float | None = None, unit: str = "keV") -> Any: ...
    def activities(self, nuclides: str | Sequence[str], *, live_time: float, reference_date: Any = None,
                   measurement_date: Any = None, spectrum: int | None = None, real_time: float | None = None,
                   x_rays: bool = False) -> Activities: ...

def unfold(counts: ArrayLike, response: Response, *, iterations: int = 100,
           stop: Rule | list[Rule] | tuple[Rule, ...] | None = None, smoothing: float = 0.0,
           sensitivity: ArrayLike | None = None, start: ArrayLike | Literal["jeffreys"] | None = None,
           uncertainty: Literal["bootstrap", "propagation"] | None = None,
           variance: Literal["model", "observed"] = "model", replicas: int = 200,
           resample: Literal["counts", "response", "both"] = "counts",
           seed: int | np.random.SeedSequence | np.random.Generator | None = None, threads: int = 0,
           progress: bool = False, history: bool = True, covariance: bool = True,
           options: UnfoldOptions | None = None, keep: Any = (),
           background: ArrayLike | None = None) -> Unfolding: ...

class ProgressBar:
    WIDTH: int
    label: str
    total: int
    began: float
    drawn: bool
    last: float
    def __init__(self, label: str, total: int) -> None: ...
    def update(self, done: int) -> None: ...
    def close(self) -> None: ...
