from typing import Any

import numpy as np

from tessik.response import Response
from tessik.unfolding import Unfolding

__all__ = ["unfold", "compute"]
CHUNK_THREADS: int

def spectrum_seed(seed: Any, index: int) -> np.random.SeedSequence: ...
def unfold(counts: Any, response: Response, **options: Any) -> Unfolding: ...
def compute(result: Unfolding, **kwargs: Any) -> Unfolding: ...
