from dataclasses import dataclass
from typing import ClassVar, SupportsFloat

import numpy

__all__ = ["Rule", "Holdout", "tolerance", "deviance", "discrepancy", "holdout"]
KINDS: tuple[str, ...]
HOLDOUT_FRACTION: float
HOLDOUT_SPLITS: int
HOLDOUT_SPLITS_MAX: int
HOLDOUT_GROUP_COUNTS: int
HOLDOUT_BEYOND_FACTOR: int
HOLDOUT_BEYOND_PASSES: int
HOLDOUT_BEYOND_DROP: float

@dataclass(frozen=True)
class Rule:
    tolerance: float = 0.0
    deviance: float = 0.0
    discrepancy: float = 0.0
    @property
    def active(self) -> bool: ...
    def __post_init__(self) -> None: ...
    def __or__(self, other: Rule) -> Rule: ...

def tolerance(t: SupportsFloat) -> Rule: ...
def deviance(d: SupportsFloat) -> Rule: ...
def discrepancy(tau: SupportsFloat = 1.0) -> Rule: ...
@dataclass(frozen=True)
class Holdout:
    fraction: float
    splits: int
    seed: object
    first: int = 0
    active: ClassVar[bool]
    def __init__(self, fraction: SupportsFloat, splits: int, seed: object, first: int = 0) -> None: ...
    def __post_init__(self) -> None: ...
    def check_counts(self, y: object) -> None: ...
    def streams(self, k: int) -> list[numpy.random.Generator]: ...

WHOLE_COUNTS_MAX: float

def holdout(fraction: SupportsFloat = 0.8, splits: int = 5, seed: object = None) -> Holdout: ...
def combine(rules: Rule | Holdout | list[Rule | Holdout] | tuple[Rule | Holdout, ...] | None) -> Rule | Holdout: ...
