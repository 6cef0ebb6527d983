"""Argument binding of the four functions: positional counts, keywords,
integer and double conversions, type tests of arrays and flags, the order
in which problems are reported, and the traceback entries of failures."""

import ctypes
import re
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from support.surface_support import ARGS, FIRST_LINE, QUALIFIED, dec, entries, module_entries, past_binding, type_name

ML, RL, PR, G = "ML_EM_cy", "richardson_lucy_cy", "process_response_cy", "build_gaussian_response"


def call(name, args=None, kwargs=None):
    return getattr(dec, name)(*(ARGS[name]() if args is None else args), **(kwargs or {}))


def raises_exactly(exc_type, message, name, args=None, kwargs=None):
    with pytest.raises(exc_type) as info:
        call(name, args, kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    return info.value


def ml(*override):
    """ML_EM_cy arguments with leading positions replaced."""
    base = list(ARGS[ML]())
    base[:len(override)] = override
    return tuple(base)


Y, OFFSETS, INDICES, VALUES, SENSITIVITY = ARGS[ML]()
X, RL_Y, K, RL_SENSITIVITY = ARGS[RL]()
MATRIX, REF_INDICIES, REF_ENERGY, REQUESTED, MEASURED = ARGS[PR]()
AXIS, SIGMA = ARGS[G]()
ML5 = ARGS[ML]()
PR5 = ARGS[PR]()
RL4 = ARGS[RL]()


# ------------------------------------------------------------ counts, keywords

COUNT_CASES = [
    (ML, ML5[:4], {}, "ML_EM_cy() takes at least 5 positional arguments (4 given)"),
    (ML, (), {}, "ML_EM_cy() takes at least 5 positional arguments (0 given)"),
    (ML, ML5 + (30, False, 0.001, False, None), {},
     "ML_EM_cy() takes at most 9 positional arguments (10 given)"),
    (ML, ML5 + (30, False, 0.001, False, None), {"iterations": 3},
     "ML_EM_cy() takes at most 9 positional arguments (10 given)"),
    # Keywords fill parameters; the first required one still empty gives the count.
    (ML, ML5[:3], {"values": VALUES}, "ML_EM_cy() takes at least 5 positional arguments (4 given)"),
    (ML, ML5[:3], {"sensitivity": SENSITIVITY},
     "ML_EM_cy() takes at least 5 positional arguments (3 given)"),
    (ML, (), {"offsets": OFFSETS, "indices": INDICES, "values": VALUES, "sensitivity": SENSITIVITY},
     "ML_EM_cy() takes at least 5 positional arguments (0 given)"),
    (ML, ML5[:4], {"iterations": 3}, "ML_EM_cy() takes at least 5 positional arguments (4 given)"),
    (PR, PR5[:4], {}, "process_response_cy() takes exactly 5 positional arguments (4 given)"),
    (PR, PR5 + (None,), {}, "process_response_cy() takes exactly 5 positional arguments (6 given)"),
    (PR, (), {}, "process_response_cy() takes exactly 5 positional arguments (0 given)"),
    (PR, PR5[:1], {"ref_indicies": REF_INDICIES},
     "process_response_cy() takes exactly 5 positional arguments (2 given)"),
    (PR, PR5 + (None,), {"matrix": MATRIX},
     "process_response_cy() takes exactly 5 positional arguments (6 given)"),
    (G, (AXIS,), {}, "build_gaussian_response() takes at least 2 positional arguments (1 given)"),
    (G, (AXIS, SIGMA, 5.0, None), {},
     "build_gaussian_response() takes at most 3 positional arguments (4 given)"),
    (G, (), {"sigma": SIGMA, "nsigma": 1.0},
     "build_gaussian_response() takes at least 2 positional arguments (0 given)"),
    (RL, RL4[:3], {}, "richardson_lucy_cy() takes at least 4 positional arguments (3 given)"),
    (RL, RL4 + (30, False, 0.001, False, None), {},
     "richardson_lucy_cy() takes at most 8 positional arguments (9 given)"),
    (RL, RL4[:2], {"sensitivity": RL_SENSITIVITY},
     "richardson_lucy_cy() takes at least 4 positional arguments (2 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", COUNT_CASES)
def test_positional_count(name, args, kwargs, message):
    exc = raises_exactly(TypeError, message, name, args, kwargs)
    assert entries(exc) == [(f"{QUALIFIED}.{name}", FIRST_LINE[name])]


def test_empty_keyword_mapping_is_no_keywords():
    raises_exactly(TypeError, "ML_EM_cy() takes at least 5 positional arguments (4 given)", ML, ML5[:4], {})
    with pytest.raises(TypeError, match=re.escape("(4 given)")):
        dec.ML_EM_cy(*ML5[:4], **{})


KEYWORD_CASES = [
    (ML, ML5, {"y": Y}, "ML_EM_cy() got multiple values for keyword argument 'y'"),
    (ML, ML5 + (30,), {"sensitivity": SENSITIVITY},
     "ML_EM_cy() got multiple values for keyword argument 'sensitivity'"),
    (PR, PR5, {"measured_energy_axis": MEASURED},
     "process_response_cy() got multiple values for keyword argument 'measured_energy_axis'"),
    (G, (AXIS, SIGMA), {"axis": AXIS}, "build_gaussian_response() got multiple values for keyword argument 'axis'"),
    (G, (AXIS, SIGMA, 1.0), {"nsigma": 2.0},
     "build_gaussian_response() got multiple values for keyword argument 'nsigma'"),
    (RL, RL4, {"k": 1.0}, "richardson_lucy_cy() got multiple values for keyword argument 'k'"),
    (ML, ML5, {"iteration": 3}, "ML_EM_cy() got an unexpected keyword argument 'iteration'"),
    (PR, PR5[:1], {"ref_indices": REF_INDICIES},
     "process_response_cy() got an unexpected keyword argument 'ref_indices'"),
    (G, (AXIS, SIGMA), {"n_sigma": 3}, "build_gaussian_response() got an unexpected keyword argument 'n_sigma'"),
    (RL, RL4, {"Y": RL_Y}, "richardson_lucy_cy() got an unexpected keyword argument 'Y'"),
    (G, (AXIS, SIGMA), {"n\u00efgma": 3},
     "build_gaussian_response() got an unexpected keyword argument 'n\u00efgma'"),
    (G, (AXIS, SIGMA), {"\U0001d70e": 3},
     "build_gaussian_response() got an unexpected keyword argument '\U0001d70e'"),
    # Keywords are examined in the order given ...
    (ML, ML5, {"bogus": 1, "y": Y}, "ML_EM_cy() got an unexpected keyword argument 'bogus'"),
    (ML, ML5, {"y": Y, "bogus": 1}, "ML_EM_cy() got multiple values for keyword argument 'y'"),
    # ... before the missing required parameters and before any conversion.
    (ML, (Y,), {"bogus": 1}, "ML_EM_cy() got an unexpected keyword argument 'bogus'"),
    (ML, ML5, {"iterations": "x", "bogus": 1}, "ML_EM_cy() got an unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", KEYWORD_CASES)
def test_keyword_errors(name, args, kwargs, message):
    exc = raises_exactly(TypeError, message, name, args, kwargs)
    assert entries(exc) == [(f"{QUALIFIED}.{name}", FIRST_LINE[name])]


def shuffled_keywords(name):
    names = getattr(dec, name).__code__.co_varnames
    values = ARGS[name]()
    return dict(reversed(list(zip(names, values))))


@pytest.mark.parametrize("name", [ML, PR, G, RL])
def test_every_argument_by_keyword(name):
    past_binding(getattr(dec, name), **shuffled_keywords(name))


def test_optional_arguments_by_keyword():
    past_binding(dec.ML_EM_cy, *ML5, use_sensitivity=None, iterations=2, reg_tikhonov_lambda=1,
                 reg_tikhonov=True)
    past_binding(dec.richardson_lucy_cy, *RL4[:2], sensitivity=RL_SENSITIVITY, k=0.1,
                 use_sensitivity=True)


def gaussian_bits(result):
    return tuple(a.tobytes() for a in result)


class Name(str):
    """A keyword name that is a str subclass: compared by equality."""


class RaisingName(str):
    def __eq__(self, other):
        raise ZeroDivisionError("compared " + str.__str__(self))

    __hash__ = str.__hash__


def test_keywords_matched_by_equality():
    expected = gaussian_bits(dec.build_gaussian_response(AXIS, SIGMA, 2.0))
    built = "".join(["ax", "is"])  # not interned: not the parameter's object
    assert gaussian_bits(dec.build_gaussian_response(**{built: AXIS, "sigma": SIGMA, "nsigma": 2.0})) == expected
    by_subclass = {Name("axis"): AXIS, Name("sigma"): SIGMA, Name("nsigma"): 2.0}
    assert gaussian_bits(dec.build_gaussian_response(**by_subclass)) == expected
    with pytest.raises(TypeError) as info:
        dec.build_gaussian_response(AXIS, SIGMA, **{Name("axis"): AXIS})
    assert str(info.value) == "build_gaussian_response() got multiple values for keyword argument 'axis'"
    # The subclass really fills the parameter it names: a bad value shows where it went.
    with pytest.raises(TypeError, match="an integer is required") as info:
        dec.ML_EM_cy(*ML5, **{Name("iterations"): "x"})
    assert entries(info.value) == [(f"{QUALIFIED}.ML_EM_cy", 166)]


def test_keyword_comparison_error_propagates():
    with pytest.raises(ZeroDivisionError, match="compared sigma") as info:
        dec.build_gaussian_response(AXIS, **{RaisingName("sigma"): SIGMA})
    assert entries(info.value) == [(f"{QUALIFIED}.build_gaussian_response", 337)]


def test_keyword_mapping_with_non_string_key():
    for f, args in [(dec.build_gaussian_response, (AXIS, SIGMA)), (dec.ML_EM_cy, ML5)]:
        with pytest.raises(TypeError) as info:
            f(*args, **{1: 2})
        assert str(info.value) == "keywords must be strings"


def vectorcall(f, args, kwnames, kwvalues):
    """Calls f in the fast-call form with the keyword names given as they are."""
    function = ctypes.pythonapi.PyObject_Vectorcall
    function.restype = ctypes.py_object
    function.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    items = list(args) + list(kwvalues)
    array = (ctypes.py_object * len(items))(*items)
    return function(f, ctypes.cast(array, ctypes.c_void_p), len(args), tuple(kwnames))


@pytest.mark.parametrize("name, args", [(G, (AXIS, SIGMA)), (ML, ML5), (PR, PR5[:4])])
def test_fast_call_with_non_string_keyword(name, args):
    f = getattr(dec, name)
    with pytest.raises(TypeError) as info:
        vectorcall(f, args, [b"nsigma"], [1.0])
    assert str(info.value) == f"{name}() keywords must be strings"
    assert entries(info.value) == [(f"{QUALIFIED}.{name}", FIRST_LINE[name])]


def test_fast_call_binds_keywords():
    assert gaussian_bits(vectorcall(dec.build_gaussian_response, (AXIS,), ["sigma", "nsigma"], [SIGMA, 2.0])) == \
        gaussian_bits(dec.build_gaussian_response(AXIS, SIGMA, 2.0))


# ---------------------------------------------------------------- conversions

class Convertible:
    """A stand-in whose test id is its class name, the same in every process."""

    def __repr__(self):
        return f"{type(self).__name__}()"


class IntReturnsFloat(Convertible):
    def __int__(self):
        return 1.5


class IntRaises(Convertible):
    def __int__(self):
        raise KeyError("no int here")


class IndexOnly(Convertible):
    def __index__(self):
        return 3


class IntSub(int):
    pass


class IntReturnsSubclass(Convertible):
    def __int__(self):
        return IntSub(3)


class IntReturnsInt(Convertible):
    def __int__(self):
        return 4


# Integer parameters: iterations of ML_EM_cy (line 166) and of
# richardson_lucy_cy (line 389).
INTEGER_ERRORS = [
    ("x", TypeError, "an integer is required"),
    (b"7", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    ([3], TypeError, "an integer is required"),
    (IndexOnly(), TypeError, "an integer is required"),
    (IntReturnsFloat(), TypeError, "__int__ returned non-int (type float)"),
    (IntRaises(), KeyError, "'no int here'"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
    (2.0**31, OverflowError, "value too large to convert to int"),
    (2**63, OverflowError, "Python int too large to convert to C long"),
    (2**70, OverflowError, "Python int too large to convert to C long"),
    (-2**70, OverflowError, "Python int too large to convert to C long"),
    (1e30, OverflowError, "Python int too large to convert to C long"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
]

INTEGER_PARAMETERS = [(ML, ML5, 166), (RL, RL4, 389)]


@pytest.mark.parametrize("value, exc_type, message", INTEGER_ERRORS, ids=lambda v: repr(v)[:40])
@pytest.mark.parametrize("name, args, line", INTEGER_PARAMETERS)
def test_integer_conversion_errors(name, args, line, value, exc_type, message):
    exc = raises_exactly(exc_type, message, name, args, {"iterations": value})
    assert entries(exc) == [(f"{QUALIFIED}.{name}", line)]
    # Positionally the same.
    exc = raises_exactly(exc_type, message, name, args + (value,))
    assert entries(exc) == [(f"{QUALIFIED}.{name}", line)]


INTEGER_VALUES = [7.9, -7.9, True, False, 0, 2**31 - 1, -2**31, IntSub(5), IntReturnsInt(),
                  np.int64(5), np.int32(-5), np.float64(7.9), Decimal("7.9"), Fraction(15, 2),
                  2.0**31 - 1]


def converted_then_refused(name, args, keyword, value):
    """A conversion that succeeds shows as the type error of the first array
    argument, which the binding tests after every conversion; the routine
    never runs (an accepted 2**31 - 1 iterations would take a long time)."""
    args = [[1.0]] + list(args[1:])
    first = getattr(dec, name).__code__.co_varnames[0]
    with pytest.raises(TypeError) as info:
        getattr(dec, name)(*args, **{keyword: value})
    assert str(info.value) == f"Argument '{first}' has incorrect type (expected numpy.ndarray, got list)"


@pytest.mark.parametrize("value", INTEGER_VALUES, ids=repr)
@pytest.mark.parametrize("name, args, line", INTEGER_PARAMETERS)
def test_integer_conversion_accepts(name, args, line, value):
    converted_then_refused(name, args, "iterations", value)


@pytest.mark.parametrize("value", [7.9, True, np.int64(2), IntReturnsInt()], ids=repr)
@pytest.mark.parametrize("name, args, line", INTEGER_PARAMETERS)
def test_integer_conversion_reaches_the_routine(name, args, line, value):
    past_binding(getattr(dec, name), *args, iterations=value)


@pytest.mark.parametrize("name, args, line", INTEGER_PARAMETERS)
def test_int_returning_subclass_warns(name, args, line):
    message = ("__int__ returned non-int (type IntSub).  The ability to return an instance of a "
               "strict subclass of int is deprecated, and may be removed in a future version of Python.")
    with pytest.warns(DeprecationWarning, match=re.escape(message)):
        converted_then_refused(name, args, "iterations", IntReturnsSubclass())
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            getattr(dec, name)(*args, iterations=IntReturnsSubclass())
    assert str(info.value) == message
    assert entries(info.value) == [(f"{QUALIFIED}.{name}", line)]


class FloatRaises(Convertible):
    def __float__(self):
        raise LookupError("no float here")


class FloatReturnsInt(Convertible):
    def __float__(self):
        return 1


class FloatMinusOne(Convertible):
    def __float__(self):
        return -1.0


DOUBLE_ERRORS = [
    ("x", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    ([1.0], TypeError, "must be real number, not list"),
    (1j, TypeError, "must be real number, not complex"),
    (10**400, OverflowError, "int too large to convert to float"),
    (FloatRaises(), LookupError, "no float here"),
    (FloatReturnsInt(), TypeError, "FloatReturnsInt.__float__ returned non-float (type int)"),
]

# Double parameters: reg_tikhonov_lambda (168, 391), k (387), nsigma (340).
DOUBLE_PARAMETERS = [
    (ML, ML5, {}, "reg_tikhonov_lambda", 168),
    (RL, RL4, {}, "reg_tikhonov_lambda", 391),
    (RL, RL4[:2], {"sensitivity": RL_SENSITIVITY}, "k", 387),
    (G, (AXIS, SIGMA), {}, "nsigma", 340),
]


@pytest.mark.parametrize("value, exc_type, message", DOUBLE_ERRORS, ids=lambda v: repr(v)[:40])
@pytest.mark.parametrize("name, args, kwargs, keyword, line", DOUBLE_PARAMETERS)
def test_double_conversion_errors(name, args, kwargs, keyword, line, value, exc_type, message):
    exc = raises_exactly(exc_type, message, name, args, {keyword: value, **kwargs})
    assert entries(exc) == [(f"{QUALIFIED}.{name}", line)]


@pytest.mark.parametrize("value", [3, True, -1.0, FloatMinusOne(), IndexOnly(), np.float32(0.5),
                                   Fraction(1, 3), Decimal("0.25"), float("nan"), float("inf")], ids=repr)
@pytest.mark.parametrize("name, args, kwargs, keyword, line", DOUBLE_PARAMETERS)
def test_double_conversion_accepts(name, args, kwargs, keyword, line, value):
    if name == G:
        past_binding(dec.build_gaussian_response, *args, **{keyword: value})
        return
    args = [[1.0]] + list(args[1:])
    with pytest.raises(TypeError, match=r"^Argument '(y|x)' has incorrect type"):
        getattr(dec, name)(*args, **{keyword: value, **kwargs})


@pytest.mark.parametrize("value, same_as", [
    (3, 3.0), (True, 1.0), (np.float32(0.5), 0.5), (Fraction(7, 2), 3.5), (IndexOnly(), 3.0),
    (FloatMinusOne(), -1.0), (2**53 + 1, float(2**53 + 1)), (np.int64(2), 2.0),
], ids=repr)
def test_double_conversion_values(value, same_as):
    axis = np.linspace(0.0, 5.0, 11)
    sigma = np.full(11, 0.9)
    assert gaussian_bits(dec.build_gaussian_response(axis, sigma, value)) == \
        gaussian_bits(dec.build_gaussian_response(axis, sigma, same_as))


# --------------------------------------------------------------- type tests

FLAG_REFUSED = [1, 0, 1.0, "yes", np.True_, np.False_, np.array(True), [True]]


@pytest.mark.parametrize("value", FLAG_REFUSED, ids=repr)
@pytest.mark.parametrize("name, args", [(ML, ML5), (RL, RL4)])
@pytest.mark.parametrize("flag", ["reg_tikhonov", "use_sensitivity"])
def test_flag_type(name, args, flag, value):
    message = f"Argument '{flag}' has incorrect type (expected bool, got {type_name(type(value))})"
    exc = raises_exactly(TypeError, message, name, args, {flag: value})
    assert entries(exc) == []


@pytest.mark.parametrize("value", [True, False, None])
@pytest.mark.parametrize("name, args", [(ML, ML5), (RL, RL4)])
def test_flag_accepts(name, args, value):
    past_binding(getattr(dec, name), *args, reg_tikhonov=value, use_sensitivity=value)


class Sub(np.ndarray):
    pass


NOT_ARRAYS = [[1.0, 2.0], (1.0,), np.float64(1.0), np.int64(1), memoryview(b"12345678").cast("d"),
              1.0, "abc", {}]

NDARRAY_PARAMETERS = [
    *[(ML, i, p) for i, p in enumerate(["y", "offsets", "indices", "values", "sensitivity"])],
    (RL, 0, "x"), (RL, 1, "y"), (RL, 3, "sensitivity"),
    *[(PR, i, p) for i, p in enumerate(["matrix", "ref_indicies", "ref_energy_axis", "requested_indices",
                                        "measured_energy_axis"])],
]


@pytest.mark.parametrize("value", NOT_ARRAYS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("name, position, parameter", NDARRAY_PARAMETERS)
def test_ndarray_type(name, position, parameter, value):
    args = list(ARGS[name]())
    args[position] = value
    message = (f"Argument '{parameter}' has incorrect type "
               f"(expected numpy.ndarray, got {type_name(type(value))})")
    exc = raises_exactly(TypeError, message, name, tuple(args))
    assert entries(exc) == []


@pytest.mark.parametrize("name, position, parameter", NDARRAY_PARAMETERS)
def test_ndarray_accepts_none_and_subclasses(name, position, parameter):
    f = getattr(dec, name)
    for value in [None, ARGS[name]()[position].view(Sub), np.ma.masked_array(ARGS[name]()[position])]:
        args = list(ARGS[name]())
        args[position] = value
        past_binding(f, *args)


def test_list_for_y_message():
    raises_exactly(TypeError, "Argument 'y' has incorrect type (expected numpy.ndarray, got list)", ML,
                   ml([1.0, 2.0, 3.0]))


# ------------------------------------------------------------ order of checks

Y_INT32 = Y.astype(np.int32)

ORDER_CASES = [
    # Conversions come before type tests ...
    (ML, ml([1.0]) + ("x",), {}, TypeError, "an integer is required"),
    (ML, ml([1.0]), {"reg_tikhonov_lambda": "x"}, TypeError, "must be real number, not str"),
    (ML, ml(Y, OFFSETS, INDICES, VALUES, SENSITIVITY, 30, 1, "x"), {}, TypeError,
     "must be real number, not str"),
    (RL, ([1.0], RL_Y, "k", RL_SENSITIVITY), {}, TypeError, "must be real number, not str"),
    # ... in declaration order, whatever the order of the keywords.
    (ML, ML5, {"reg_tikhonov_lambda": "x", "iterations": "y"}, TypeError, "an integer is required"),
    (RL, RL4, {"reg_tikhonov_lambda": "x", "iterations": 2**70}, OverflowError,
     "Python int too large to convert to C long"),
    (RL, (X, RL_Y, "k", RL_SENSITIVITY, "x"), {}, TypeError, "must be real number, not str"),
    (G, (np.zeros(4, np.float32), [1.0], "x"), {}, ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (G, (AXIS, [1.0], "x"), {}, TypeError, "a bytes-like object is required, not 'list'"),
    # Type tests come before views, in declaration order.
    (ML, ml(Y_INT32, OFFSETS, INDICES, VALUES, [1.0]), {}, TypeError,
     "Argument 'sensitivity' has incorrect type (expected numpy.ndarray, got list)"),
    (ML, ml([1.0]), {"reg_tikhonov": 1}, TypeError,
     "Argument 'y' has incorrect type (expected numpy.ndarray, got list)"),
    (ML, ml(Y, OFFSETS, INDICES, VALUES, [1.0]), {"reg_tikhonov": 1}, TypeError,
     "Argument 'sensitivity' has incorrect type (expected numpy.ndarray, got list)"),
    (ML, ML5, {"use_sensitivity": 0, "reg_tikhonov": 1}, TypeError,
     "Argument 'reg_tikhonov' has incorrect type (expected bool, got int)"),
    (ML, ml(Y_INT32), {"reg_tikhonov": 1}, TypeError,
     "Argument 'reg_tikhonov' has incorrect type (expected bool, got int)"),
    (RL, (Y_INT32, RL_Y, 0.1, [1.0]), {}, TypeError,
     "Argument 'sensitivity' has incorrect type (expected numpy.ndarray, got list)"),
    # Views in declaration order.
    (ML, ml(Y.astype(np.float32), OFFSETS.astype(np.int32)), {}, ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
    (ML, ml(Y, OFFSETS.astype(np.int32), INDICES.astype(np.int64)), {}, ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
    (PR, (MATRIX[0], REF_INDICIES.astype(np.float32), REF_ENERGY, REQUESTED, MEASURED), {}, ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    # The count comes before everything.
    (PR, ("a", "b", "c", "d", "e", "f"), {}, TypeError,
     "process_response_cy() takes exactly 5 positional arguments (6 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, exc_type, message", ORDER_CASES)
def test_first_problem_is_reported(name, args, kwargs, exc_type, message):
    raises_exactly(exc_type, message, name, args, kwargs)


# ---------------------------------------------------------- traceback entries

TRACEBACK_CASES = [
    ("count", lambda: dec.ML_EM_cy(Y), [(ML, 160)]),
    ("keyword", lambda: dec.process_response_cy(*PR5, bogus=1), [(PR, 232)]),
    ("count", lambda: dec.richardson_lucy_cy(), [(RL, 384)]),
    ("count", lambda: dec.build_gaussian_response(AXIS), [(G, 337)]),
    ("iterations", lambda: dec.ML_EM_cy(*ML5, iterations="x"), [(ML, 166)]),
    ("lambda", lambda: dec.ML_EM_cy(*ML5, reg_tikhonov_lambda="x"), [(ML, 168)]),
    ("k", lambda: dec.richardson_lucy_cy(X, RL_Y, "x", RL_SENSITIVITY), [(RL, 387)]),
    ("iterations", lambda: dec.richardson_lucy_cy(*RL4, iterations=2**31), [(RL, 389)]),
    ("lambda", lambda: dec.richardson_lucy_cy(*RL4, reg_tikhonov_lambda="x"), [(RL, 391)]),
    ("axis", lambda: dec.build_gaussian_response(np.zeros(3, np.float32), SIGMA), [(G, 338)]),
    ("sigma", lambda: dec.build_gaussian_response(AXIS, SIGMA.reshape(2, 2)), [(G, 339)]),
    ("nsigma", lambda: dec.build_gaussian_response(AXIS, SIGMA, "x"), [(G, 340)]),
    ("type test", lambda: dec.ML_EM_cy([1.0], *ML5[1:]), []),
    ("flag", lambda: dec.richardson_lucy_cy(*RL4, use_sensitivity=1), []),
    ("view", lambda: dec.ML_EM_cy(*ml(Y, Y)), [(ML, 160)]),
    ("view", lambda: dec.process_response_cy(*PR5[:4], MEASURED.reshape(1, 3)), [(PR, 232)]),
    ("view", lambda: dec.richardson_lucy_cy(X, np.zeros(3, np.float16), 0.1, RL_SENSITIVITY), [(RL, 384)]),
]


@pytest.mark.parametrize("what, action, expected", TRACEBACK_CASES,
                         ids=[f"{c[2][0][0] if c[2] else 'none'}-{c[0]}" for c in TRACEBACK_CASES])
def test_traceback_entries(what, action, expected):
    with pytest.raises(Exception) as info:
        action()
    found = module_entries(info.value)
    assert [(name, line) for name, line, _ in found] == [(f"{QUALIFIED}.{n}", line) for n, line in expected]
    for _, _, frame_globals in found:
        assert frame_globals is vars(dec)


def test_traceback_of_a_routine_failure():
    with pytest.raises(ValueError) as info:
        dec.build_gaussian_response(AXIS, SIGMA[:2])
    found = module_entries(info.value)
    name = f"{QUALIFIED}.build_gaussian_response"
    assert [entry[0] for entry in found] == [name, name]
    assert found[0][1] == 337
    # The routine's own entry is at a line of the function's body.
    body_lines = {line for _, _, line in dec.build_gaussian_response.__code__.co_lines()}
    assert found[1][1] != 337 and found[1][1] in body_lines
    assert all(g is vars(dec) for _, _, g in found)
