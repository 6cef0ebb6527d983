"""Argument checks shared by Response and unfold: each error names the argument, what was expected, and what came."""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
from numpy.typing import NDArray


def _where(index) -> str:
    return "".join(f"[{i}]" for i in np.atleast_1d(index))


def real_array(name: str, value: object, ndims: tuple[int, ...] = (1,), *, copy: bool = True) -> NDArray[np.float64]:
    """`value` as a float64 array, refusing what is not real numbers of the right rank.

    Integer counts (as instruments write them) and single-precision data are
    converted explicitly; booleans, complex numbers, strings and objects are
    refused rather than guessed at.  The array is new, or with ``copy=False``
    `value` itself where it is already C-ordered float64.
    """
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected an array of real numbers, got dtype {a.dtype}")
    if a.ndim not in ndims:
        ranks = " or ".join(f"{d}-D" for d in ndims)
        raise ValueError(f"{name}: expected a {ranks} array, got shape {a.shape}")
    return np.array(a, dtype=np.float64, order="C", copy=True) if copy else np.ascontiguousarray(a, np.float64)


def integer_array(name: str, value: object, dtype: Any, *, copy: bool = True) -> NDArray[Any]:
    """`value` as a 1-D array of `dtype`, refusing what is not integers or does not fit (new unless ``copy=False``)."""
    a = np.asarray(value)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name}: expected an array of integers, got dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array, got shape {a.shape}")
    info = np.iinfo(dtype)
    if a.size and (a.min() < info.min or a.max() > info.max):
        bad = int(np.flatnonzero((a < info.min) | (a > info.max))[0])
        raise ValueError(f"{name}{_where(bad)} = {a[bad]} does not fit in {np.dtype(dtype).name}")
    return np.array(a, dtype=dtype, order="C", copy=True) if copy else np.ascontiguousarray(a, dtype)


def finite(name, a):
    bad = np.argwhere(~np.isfinite(a))
    if bad.size:
        i = tuple(bad[0])
        raise ValueError(f"{name}{_where(i)} is {a[i]}: expected finite numbers")


def nonnegative(name, a):
    bad = np.argwhere(a < 0)
    if bad.size:
        i = tuple(bad[0])
        raise ValueError(f"{name}{_where(i)} is {a[i]}: expected numbers >= 0")


def ascending(name, a):
    if a.size > 1:
        bad = np.flatnonzero(~(np.diff(a) > 0))
        if bad.size:
            i = int(bad[0])
            raise ValueError(f"{name} must be strictly ascending: {name}[{i}] = {a[i]} is followed by "
                             f"{a[i + 1]}")


def length(name, a, expected, what):
    if a.shape[-1] != expected:
        raise ValueError(f"{name}: expected {expected} elements ({what}), got {a.shape[-1]}")


def instance(name: str, value: object, kind: type, what: str) -> None:
    """Refuse `value` unless it is a `kind`; `what` names the kind in the message ("a tessik.Response")."""
    if not isinstance(value, kind):
        raise TypeError(f"{name}: expected {what}, got {type(value).__name__}")


def integer(name: str, value: object, minimum: int | None = None, maximum: int | None = None) -> int:
    """`value` as a Python int: an integer (not a bool), within minimum ... maximum where given."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected an integer, got {value!r}")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}") from None
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {value}")
    if maximum is not None and value > maximum:
        raise ValueError(f"{name} must be <= {maximum}, got {value}")
    return value


def real(name: str, value: object) -> float:
    """`value` as a float: a real number (an int, float or NumPy one; not a bool or a string)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name}: expected a real number, got {type(value).__name__}")
    return float(value)
