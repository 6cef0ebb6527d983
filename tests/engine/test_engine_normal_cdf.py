"""_engine.normal_cdf (and tessik.gaussian.normal_cdf through it) against math.erf, bit for bit."""

import math
import struct

import numpy as np
import pytest

from tessik import _engine, gaussian

SQRT2 = math.sqrt(2.0)


def plain(z: float) -> float:
    return 0.5 * (1.0 + math.erf(z / SQRT2))


def bits(x: float) -> int:
    return struct.unpack("<q", struct.pack("<d", x))[0]


def test_every_value_is_math_erfs():
    rng = np.random.default_rng(3)
    z = np.concatenate((rng.standard_normal(20000) * 4.0, rng.uniform(-40.0, 40.0, 2000),
                        [0.0, -0.0, 5e-324, -5e-324, 1e-300, 8.0, -8.0, 38.0, -38.0, 1e308, -1e308,
                         math.inf, -math.inf]))
    got = _engine.normal_cdf(z)
    assert [bits(v) for v in got.tolist()] == [bits(plain(v)) for v in z.tolist()]
    assert math.isnan(float(_engine.normal_cdf(np.array([math.nan]))[0]))


@pytest.mark.parametrize("shape", [(0,), (7,), (3, 5), (2, 1, 4)])
def test_the_package_function_keeps_the_shape(shape):
    z = np.linspace(-9.0, 9.0, math.prod(shape)).reshape(shape)
    got = gaussian.normal_cdf(z)
    assert got.shape == shape and got.dtype == np.float64
    assert np.array_equal(got.ravel(), np.array([plain(v) for v in z.ravel().tolist()]))
    # A strided view gives what a contiguous copy gives.
    assert np.array_equal(gaussian.normal_cdf(z.T), got.T)


@pytest.mark.parametrize("bad, error", [(np.zeros(3, np.float32), TypeError), (np.zeros((2, 2)), ValueError),
                                        (None, TypeError), ([0.5], TypeError)])
def test_the_engine_refuses_what_is_not_float64_of_one_dimension(bad, error):
    with pytest.raises(error):
        _engine.normal_cdf(bad)
