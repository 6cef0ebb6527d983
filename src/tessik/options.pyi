from dataclasses import dataclass
from typing import Any, Final, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessik.stop import Rule

__all__ = ["UnfoldOptions", "HistoryLimitWarning", "ITERATIONS", "REPLICAS", "REPLICAS_MAX", "THREADS_MAX",
           "HISTORY_PASSES", "HISTORY_BYTES", "history_kept", "K_SCINTILLATOR", "ENERGY_RTOL", "SMOOTHING_MAX", "REASONS", "UNCERTAINTIES", "VARIANCES", "RESAMPLES", "energies_agree",
           "check_counts"]

ITERATIONS: Final[int]
REPLICAS: Final[int]
REPLICAS_MAX: Final[int]
THREADS_MAX: Final[int]
HISTORY_PASSES: Final[int]
HISTORY_BYTES: Final[int]
HISTORY_BYTES_PER_PASS: Final[int]
K_SCINTILLATOR: Final[float]
ENERGY_RTOL: Final[float]
REASONS: Final[tuple[str, ...]]
VARIANCES: Final[tuple[str, str]]
RESAMPLES: Final[tuple[str, str, str]]
SMOOTHING_MAX: Final[float]
UNCERTAINTIES: Final[tuple[str, str]]

class HistoryLimitWarning(UserWarning): ...

def history_kept(spectra: int) -> int: ...
def energies_agree(a: ArrayLike, b: ArrayLike) -> NDArray[np.bool_]: ...
def check_counts(name: str, value: Any) -> None: ...

@dataclass(frozen=True, kw_only=True)
class UnfoldOptions:
    iterations: int = 100
    stop: Rule | None = None
    smoothing: float = 0.0
    uncertainty: Literal["bootstrap", "propagation"] | None = None
    variance: Literal["model", "observed"] = "model"
    replicas: int = 200
    resample: Literal["counts", "response", "both"] = "counts"
    seed: int | tuple[int, ...] | np.random.SeedSequence | np.random.Generator | np.random.BitGenerator | None = None
    threads: int = 0
    progress: bool = False
    history: bool = True
    covariance: bool = True
    def __post_init__(self) -> None: ...
    @classmethod
    def names(cls) -> tuple[str, ...]: ...
    def replace(self, **changes: Any) -> UnfoldOptions: ...
    def history_passes(self, spectra: int = 1) -> int: ...
    def check_history(self, spectra: int) -> None: ...
    def warn_history_limit(self, passes: int, kept: int = ..., stacklevel: int = 3, spectra: int = 1) -> None: ...
