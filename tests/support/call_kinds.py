"""Calls of the four routines of every kind: a success, and one of every
kind of failure (argument count, keyword, conversion, type test, view and
format, the kernels' own refusals, NumPy's errors passing through).

Shared by the reference-count tests and the Valgrind script, so both walk
the same paths.
"""

import array

import numpy as np

from tessik.utils.numerics.native import deconvolution as dc


class Refused(Exception):
    pass


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        if self.value is Refused:
            raise Refused
        return self.value


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if self.value is Refused:
            raise Refused
        return self.value


class RefusingKey(str):
    def __eq__(self, other):
        raise Refused

    __hash__ = str.__hash__


def f64(*v):
    return np.array(v, dtype=np.float64)


def readonly(a):
    a.flags.writeable = False
    return a


def mlem(**changes):
    """ML_EM_cy arguments: a 3 x 3 identity response, two passes."""
    args = dict(y=f64(1.0, 2.0, 3.0), offsets=np.arange(4, dtype=np.int64), indices=np.arange(3, dtype=np.int32),
                values=np.ones(3), sensitivity=np.ones(3), iterations=2)
    args.update(changes)
    return (dc.ML_EM_cy, (), args)


def gaussian(**changes):
    args = dict(axis=np.linspace(0.0, 4.0, 5), sigma=np.full(5, 0.7))
    args.update(changes)
    return (dc.build_gaussian_response, (), args)


def rl(**changes):
    args = dict(x=np.linspace(1.0, 5.0, 5), y=f64(1.0, 4.0, 9.0, 4.0, 1.0), k=0.3, sensitivity=np.ones(5),
                iterations=2)
    args.update(changes)
    return (dc.richardson_lucy_cy, (), args)


def process(**changes):
    args = dict(matrix=np.arange(1.0, 13.0).reshape(3, 4), ref_indicies=f64(0.0, 1.0, 2.0),
                ref_energy_axis=np.arange(4.0), requested_indices=f64(-1.0, 0.0, 0.5, 2.0),
                measured_energy_axis=np.arange(4.0) + 0.5)
    args.update(changes)
    return (dc.process_response_cy, (), args)


def positional(kind, count):
    """The first `count` arguments of `kind`, all positional; no others."""
    function, _, args = kind
    return (function, tuple(list(args.values())[:count]), {})


# name -> (function, positional arguments, keyword arguments) and what it
# raises (None: it returns).
KINDS = {
    "mlem_ok": (mlem(), None),
    "mlem_ok_positional": (positional(mlem(reg_tikhonov=True, reg_tikhonov_lambda=0.1), 8), None),
    "mlem_too_few": (positional(mlem(), 4), TypeError),
    "mlem_too_many": ((dc.ML_EM_cy, tuple(mlem()[2].values()) + (30, False, 0.1, False, None), {}), TypeError),
    "mlem_unexpected_keyword": (mlem(bogus=1), TypeError),
    "mlem_multiple_values": ((dc.ML_EM_cy, (f64(1.0),), mlem()[2]), TypeError),
    "mlem_missing_with_keywords": ((dc.ML_EM_cy, (), {k: v for k, v in mlem()[2].items() if k != "values"}),
                                   TypeError),
    "mlem_refusing_keyword": ((dc.ML_EM_cy, tuple(mlem()[2].values())[:5], {RefusingKey("iterations"): 1}),
                              Refused),
    "mlem_non_str_keyword": ((dc.ML_EM_cy, tuple(mlem()[2].values())[:5], {1: 2}), TypeError),
    "mlem_iterations_str": (mlem(iterations="3"), TypeError),
    "mlem_iterations_overflow": (mlem(iterations=2**31), OverflowError),
    "mlem_iterations_huge": (mlem(iterations=2**80), OverflowError),
    "mlem_iterations_int_refuses": (mlem(iterations=IntLike(Refused)), Refused),
    "mlem_iterations_int_non_int": (mlem(iterations=IntLike(2.5)), TypeError),
    "mlem_lambda_str": (mlem(reg_tikhonov_lambda="0.1"), TypeError),
    "mlem_lambda_float_refuses": (mlem(reg_tikhonov_lambda=FloatLike(Refused)), Refused),
    "mlem_lambda_overflow": (mlem(reg_tikhonov_lambda=10**400), OverflowError),
    "mlem_y_list": (mlem(y=[1.0, 2.0, 3.0]), TypeError),
    "mlem_flag_int": (mlem(reg_tikhonov=1), TypeError),
    "mlem_y_float32": (mlem(y=np.ones(3, dtype=np.float32)), ValueError),
    "mlem_y_2d": (mlem(y=np.ones((3, 1))), ValueError),
    "mlem_y_big_endian": (mlem(y=np.ones(3, dtype=">f8")), ValueError),
    "mlem_offsets_int32": (mlem(offsets=np.arange(4, dtype=np.int32)), ValueError),
    "mlem_values_record": (mlem(values=np.zeros(3, dtype=[("a", "f8"), ("b", "f8")])), ValueError),
    "mlem_none_y": (mlem(y=None), TypeError),
    "mlem_bad_channel": (mlem(indices=np.array([0, 1, 7], dtype=np.int32)), ValueError),
    "mlem_offsets_past_end": (mlem(offsets=np.array([0, 1, 2, 9], dtype=np.int64)), ValueError),
    "mlem_short_sensitivity": (mlem(sensitivity=np.ones(2)), ValueError),
    "mlem_empty_offsets": (mlem(offsets=np.zeros(0, dtype=np.int64)), ValueError),  # np.ones(-1)
    "gaussian_ok": (gaussian(nsigma=3), None),
    "gaussian_ok_buffers": (gaussian(axis=array.array("d", [0.0, 1.0, 2.0]),
                                     sigma=memoryview(array.array("d", [1.0, 1.0, 1.0]))), None),
    "gaussian_too_many": (positional(gaussian(nsigma=3.0, extra=None), 4), TypeError),
    "gaussian_axis_readonly": (gaussian(axis=readonly(np.arange(5.0))), ValueError),
    "gaussian_axis_bytes": (gaussian(axis=b"12345678"), BufferError),
    "gaussian_axis_list": (gaussian(axis=[0.0, 1.0]), TypeError),
    "gaussian_sigma_float32": (gaussian(sigma=np.ones(5, dtype=np.float32)), ValueError),
    "gaussian_nsigma_refuses": (gaussian(nsigma=FloatLike(Refused)), Refused),
    "gaussian_nsigma_str": (gaussian(nsigma="5"), TypeError),
    "gaussian_short_sigma": (gaussian(sigma=np.ones(4)), ValueError),
    "gaussian_none_sigma": (gaussian(sigma=None), TypeError),
    "rl_ok": (rl(reg_tikhonov=None), None),
    "rl_too_few": (positional(rl(), 3), TypeError),
    "rl_k_str": (rl(k="0.3"), TypeError),
    "rl_x_list": (rl(x=[1.0] * 5), TypeError),
    "rl_y_big_endian": (rl(y=np.ones(5, dtype=">f8")), ValueError),
    "rl_x_readonly": (rl(x=readonly(np.linspace(1.0, 5.0, 5))), ValueError),
    "rl_x_short": (rl(x=np.ones(4)), ValueError),
    "rl_none_y": (rl(y=None), ValueError),
    "rl_short_sensitivity": (rl(sensitivity=np.ones(4)), ValueError),
    "process_ok": (process(), None),
    "process_four_positional": (positional(process(), 4), TypeError),
    "process_matrix_1d": (process(matrix=np.ones(3)), ValueError),
    "process_none_matrix": (process(matrix=None), TypeError),
    "process_short_ref": (process(ref_indicies=f64(0.0, 1.0)), ValueError),
    "process_one_row": (process(matrix=np.ones((1, 4)), ref_indicies=f64(0.0), requested_indices=f64(0.0)),
                        ValueError),
    "process_interp_lengths": (process(ref_energy_axis=np.arange(3.0)), ValueError),  # NumPy's interp
    "process_row_assignment": (process(measured_energy_axis=np.arange(5.0)), ValueError),  # NumPy's setitem
}


def call(kind, raises):
    function, args, kwargs = kind
    if raises is None:
        return function(*args, **kwargs)
    try:
        function(*args, **kwargs)
    except raises:
        return None
    raise AssertionError(f"{raises.__name__} was not raised")
