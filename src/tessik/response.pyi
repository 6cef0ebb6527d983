import os
from collections.abc import Iterable, Mapping
from typing import Any, Final, SupportsFloat

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessik.systematics import ResponseUncertainty

FORMAT_NAME: Final[str]
FORMAT_VERSION: Final[int]
SIGMA_TO_FWHM: Final[float]
EFFICIENCY_SLACK: Final[float]
ROW_SUM_BLOCK: Final[int]

class Response:
    offsets: NDArray[np.int64]
    indices: NDArray[np.int32]
    values: NDArray[np.float64]
    bin_energies: NDArray[np.float64]
    channel_energies: NDArray[np.float64]
    n_bins: int
    n_channels: int
    efficiency: NDArray[np.float64]
    metadata: Mapping[str, Any]
    deposits: tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64]] | None
    def __init__(self, offsets: ArrayLike, indices: ArrayLike, values: ArrayLike, bin_energies: ArrayLike,
                 channel_energies: ArrayLike) -> None: ...
    @property
    def nnz(self) -> int: ...
    @property
    def bin_edges(self) -> NDArray[np.float64]: ...
    @property
    def channel_edges(self) -> NDArray[np.float64]: ...
    def sanity_warnings(self, stacklevel: int = 2) -> None: ...
    @classmethod
    def from_effects_by_causes(cls, matrix: ArrayLike, efficiencies: ArrayLike | None = None, *,
                               cause_energies: ArrayLike | None = None,
                               effect_energies: ArrayLike | None = None) -> Response: ...
    @property
    def csr(self) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]: ...
    @classmethod
    def gaussian(cls, energies: ArrayLike, *, k: SupportsFloat | None = None, sigma: ArrayLike | None = None,
                 fwhm: tuple[float, float, float] | None = None, nsigma: float = 5.0) -> Response: ...
    @classmethod
    def tabulated(cls, matrix: ArrayLike, ref_positions: ArrayLike, ref_axis: ArrayLike, bin_positions: ArrayLike,
                  measured_axis: ArrayLike) -> Response: ...
    @classmethod
    def from_dense(cls, a: ArrayLike, bin_energies: ArrayLike | None = None,
                   channel_energies: ArrayLike | None = None) -> Response: ...
    @classmethod
    def from_scipy(cls, m: Any, bin_energies: ArrayLike | None = None,
                   channel_energies: ArrayLike | None = None) -> Response: ...
    @classmethod
    def detector(cls, material: str, diameter: float, length: float, *, bins: ArrayLike, resolution: Any,
                 channels: ArrayLike | None = None, distance: float | None = None, surroundings: float = 0.0,
                 cell: float = 1.0, threads: int = 0, housing: Any = None, electrons: bool = True) -> Response: ...
    @classmethod
    def from_events(cls, incident_energy: Any, deposited_energy: Any, *, emitted: ArrayLike, bins: ArrayLike,
                    channels: ArrayLike, resolution: Any = None, event: Any = None) -> Response: ...
    @classmethod
    def simulate(cls, material: str, diameter: float, length: float, *, bins: ArrayLike, channels: ArrayLike,
                 photons_per_bin: Any, distance: float | None = None, housing: Any = "typical",
                 resolution: Any = None, seed: int = 0, threads: int = 0) -> Response: ...
    @classmethod
    def interpolate(cls, lines: Response, energies: ArrayLike, *, resolution: Any = None,
                    escapes: Iterable[float] = ()) -> Response: ...
    @property
    def uncertainty(self) -> ResponseUncertainty | None: ...
    def with_uncertainty(self, uncertainty: ResponseUncertainty | None) -> Response: ...
    def tune(self, counts: ArrayLike, nuclides: Any, *, live_time: float, activity: Any = None,
             **options: Any) -> Response: ...
    def to_scipy(self) -> Any: ...
    def fold(self, x: ArrayLike, *, threads: int = 0) -> NDArray[np.float64]: ...
    def save(self, path: str | os.PathLike[str]) -> None: ...
    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Response: ...
