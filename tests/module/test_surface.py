"""The importable module: its namespace, its function objects, the import
lifecycle, and imports that must be refused (run in child interpreters)."""

import builtins
import importlib
import inspect
import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.hostile import NumpyStandIn
from support.surface_support import FILE, FIRST_LINE, QUALIFIED, past_binding

NAMES = ["ML_EM_cy", "process_response_cy", "build_gaussian_response", "richardson_lucy_cy"]

ARGUMENTS = {
    "ML_EM_cy": ("y", "offsets", "indices", "values", "sensitivity", "iterations", "reg_tikhonov",
                 "reg_tikhonov_lambda", "use_sensitivity"),
    "process_response_cy": ("matrix", "ref_indicies", "ref_energy_axis", "requested_indices",
                            "measured_energy_axis"),
    "build_gaussian_response": ("axis", "sigma", "nsigma"),
    "richardson_lucy_cy": ("x", "y", "k", "sensitivity", "iterations", "reg_tikhonov",
                           "reg_tikhonov_lambda", "use_sensitivity"),
}

DEFAULTS = {
    "ML_EM_cy": (30, False, 0.001, False),
    "process_response_cy": None,
    "build_gaussian_response": (5.0,),
    "richardson_lucy_cy": (30, False, 0.001, False),
}

SIGNATURES = {
    "ML_EM_cy": "(y, offsets, indices, values, sensitivity, iterations=30, reg_tikhonov=False, "
                "reg_tikhonov_lambda=0.001, use_sensitivity=False)",
    "process_response_cy": "(matrix, ref_indicies, ref_energy_axis, requested_indices, "
                           "measured_energy_axis)",
    "build_gaussian_response": "(axis, sigma, nsigma=5.0)",
    "richardson_lucy_cy": "(x, y, k, sensitivity, iterations=30, reg_tikhonov=False, "
                          "reg_tikhonov_lambda=0.001, use_sensitivity=False)",
}

NUMPY_IMPORT_ERROR = (
    "numpy.core.multiarray failed to import (auto-generated because you didn't call "
    "'numpy.import_array()' after cimporting numpy; use '<void>numpy._import_array' to "
    "disable if you are certain you don't need it)."
)


def gaussian_bits(result):
    return tuple(a.tobytes() for a in result)


# ------------------------------------------------------------------ namespace

def test_namespace(dec):
    public = {k for k in vars(dec) if not k.startswith("_")}
    assert public == {"np", *NAMES}
    assert dec.np is sys.modules["numpy"]
    assert not hasattr(dec, "SIGMA_TO_FWHM")
    assert type(dec.__test__) is dict and dec.__test__ == {}
    assert dec.__doc__ is None
    assert dec.__name__ == QUALIFIED
    assert vars(dec)["__builtins__"] is builtins


def test_namespace_from_the_module_spec(dec):
    spec = dec.__spec__
    assert spec.name == QUALIFIED
    assert dec.__loader__ is spec.loader
    assert dec.__file__ == spec.origin
    assert dec.__package__ == spec.parent == "tessik.utils.numerics.native"
    assert "__path__" not in vars(dec)


# ----------------------------------------------------------- function objects

@pytest.mark.parametrize("name", NAMES)
def test_function_attributes(dec, name):
    f = getattr(dec, name)
    assert callable(f)
    assert f.__module__ == QUALIFIED
    assert f.__name__ == f.__qualname__ == name
    assert f.__doc__ is None
    assert f.__globals__ is vars(dec)
    assert f.__closure__ is None
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {} and type(f.__annotations__) is dict
    assert f.__defaults__ == DEFAULTS[name]
    if f.__defaults__ is not None:
        assert [type(v) for v in f.__defaults__] == [type(v) for v in DEFAULTS[name]]


@pytest.mark.parametrize("name", NAMES)
def test_code_object(dec, name):
    code = getattr(dec, name).__code__
    arguments = ARGUMENTS[name]
    assert type(code) is type(test_code_object.__code__)
    assert code.co_argcount == len(arguments)
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_nlocals == len(arguments)
    assert code.co_varnames == arguments
    assert code.co_flags == 3
    assert code.co_filename == FILE
    assert code.co_name == code.co_qualname == name
    assert code.co_firstlineno == FIRST_LINE[name]
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_code and set(code.co_code) == {0}
    lines = [line for _, _, line in code.co_lines()]
    assert lines[0] == FIRST_LINE[name]


def test_functions_have_dicts_of_their_own(dec):
    dicts = [getattr(dec, name).__dict__ for name in NAMES]
    assert all(type(d) is dict for d in dicts)
    assert len({id(d) for d in dicts}) == 4
    f = dec.build_gaussian_response
    f.marker = 1
    try:
        assert f.__dict__ == {"marker": 1}
        assert "marker" not in dec.ML_EM_cy.__dict__
    finally:
        del f.marker


@pytest.mark.parametrize("name", NAMES)
def test_signature(dec, name):
    assert str(inspect.signature(getattr(dec, name))) == SIGNATURES[name]


@pytest.fixture
def saved_defaults(dec):
    saved = {name: getattr(dec, name).__defaults__ for name in NAMES}
    yield
    for name, value in saved.items():
        getattr(dec, name).__defaults__ = value


def test_assigned_defaults_change_introspection_only(dec, saved_defaults):
    dec.ML_EM_cy.__defaults__ = (1, True, 0.5, True)
    assert str(inspect.signature(dec.ML_EM_cy)) == (
        "(y, offsets, indices, values, sensitivity, iterations=1, reg_tikhonov=True, "
        "reg_tikhonov_lambda=0.5, use_sensitivity=True)")
    dec.process_response_cy.__defaults__ = (None,)
    assert str(inspect.signature(dec.process_response_cy)).endswith("measured_energy_axis=None)")

    axis = np.linspace(0.0, 4.0, 9)
    sigma = np.full(9, 0.7)
    dec.build_gaussian_response.__defaults__ = (0.0,)
    assert str(inspect.signature(dec.build_gaussian_response)) == "(axis, sigma, nsigma=0.0)"
    omitted = dec.build_gaussian_response(axis, sigma)
    assert gaussian_bits(omitted) == gaussian_bits(dec.build_gaussian_response(axis, sigma, nsigma=5.0))
    assert gaussian_bits(omitted) != gaussian_bits(dec.build_gaussian_response(axis, sigma, 0.0))

    # A function without defaults still requires its arguments.
    with pytest.raises(TypeError, match=r"takes exactly 5 positional arguments \(4 given\)"):
        dec.process_response_cy(*[np.ones(2)] * 4)
    dec.build_gaussian_response.__defaults__ = None
    assert str(inspect.signature(dec.build_gaussian_response)) == "(axis, sigma, nsigma)"
    assert gaussian_bits(dec.build_gaussian_response(axis, sigma)) == gaussian_bits(omitted)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_stores_a_reference(dec, name, protocol):
    f = getattr(dec, name)
    data = pickle.dumps(f, protocol)
    assert pickle.loads(data) is f
    assert name.encode() in data and QUALIFIED.encode() in data


# ------------------------------------------------------------------ np lookup

@pytest.fixture
def restore_np(dec):
    saved = vars(dec).get("np")
    yield
    if hasattr(builtins, "np"):
        del builtins.np
    dec.np = saved


def test_np_is_looked_up_at_each_call(dec, restore_np):
    axis, sigma = np.linspace(0.0, 3.0, 7), np.full(7, 0.5)
    expected = gaussian_bits(dec.build_gaussian_response(axis, sigma))
    stand_in = NumpyStandIn()
    dec.np = stand_in
    assert gaussian_bits(dec.build_gaussian_response(axis, sigma)) == expected
    assert stand_in.asked, "the call did not use the module's np"
    asked = len(stand_in.asked)
    dec.np = np
    dec.build_gaussian_response(axis, sigma)
    assert len(stand_in.asked) == asked


def test_np_deleted_raises_name_error_then_builtins_serve(dec, restore_np):
    axis, sigma = np.linspace(0.0, 3.0, 7), np.full(7, 0.5)
    expected = gaussian_bits(dec.build_gaussian_response(axis, sigma))
    del dec.np
    for args in [(axis, sigma), (np.empty(0), None)]:
        with pytest.raises(NameError) as info:
            dec.build_gaussian_response(*args)
        assert str(info.value) == "name 'np' is not defined"
    stand_in = NumpyStandIn()
    builtins.np = stand_in
    assert gaussian_bits(dec.build_gaussian_response(axis, sigma)) == expected
    assert stand_in.asked


# ------------------------------------------------------------------ lifecycle

def test_reload_changes_nothing(dec):
    before = dict(vars(dec))
    assert importlib.reload(dec) is dec
    after = vars(dec)
    for key in ["np", "__test__", "__builtins__", *NAMES]:
        assert after[key] is before[key], key
    assert sys.modules[QUALIFIED] is dec


def test_reimport_gives_the_same_objects(dec):
    functions = [getattr(dec, name) for name in NAMES]
    test_dict = dec.__test__
    del sys.modules[QUALIFIED]
    try:
        again = importlib.import_module(QUALIFIED)
    finally:
        sys.modules.setdefault(QUALIFIED, dec)
    assert again is dec
    assert [getattr(again, name) for name in NAMES] == functions
    assert all(getattr(again, name) is f for name, f in zip(NAMES, functions))
    assert again.__test__ is test_dict
    # Still callable after the second import.
    assert past_binding(dec.build_gaussian_response, np.arange(3.0), np.ones(3)) is not None


# ---------------------------------------------------- child interpreter cases

def run_child(code, *argv, path_first=None):
    """Runs `code` in a fresh interpreter and returns the JSON it prints last."""
    env = None
    if path_first is not None:
        env = dict(os.environ)
        env["PYTHONPATH"] = str(path_first) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, argv)],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_second_interpreter_is_refused():
    out = run_child("""
        import json
        import _xxsubinterpreters as interpreters
        import numpy as np
        import tessik.utils.numerics.native.deconvolution as dec
        other = interpreters.create(isolated=False)
        try:
            interpreters.run_string(other, "import tessik.utils.numerics.native.deconvolution")
            refused = None
        except interpreters.RunFailedError as exc:
            refused = str(exc)
        interpreters.destroy(other)
        offsets, indices, values = dec.build_gaussian_response(np.arange(4.0), np.ones(4))
        print(json.dumps({"refused": refused, "offsets": offsets.tolist()}))
    """)
    assert out["refused"] is not None
    assert "ImportError" in out["refused"]
    assert ("Interpreter change detected - this module can only be loaded into one interpreter "
            "per process.") in out["refused"]
    assert out["offsets"] == [0, 4, 8, 12, 16]


LOAD_UNDER_OTHER_NAME = """
    import importlib.util, json, pickle, sys
    Q = "tessik.utils.numerics.native.deconvolution"
    path = sys.argv[1]
    out = {"key_free": Q not in sys.modules}
    spec = importlib.util.spec_from_file_location("deconvolution", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    names = ["ML_EM_cy", "process_response_cy", "build_gaussian_response", "richardson_lucy_cy"]
    out["name"] = module.__name__
    out["registered"] = sys.modules.get(Q) is module
    out["top_level_registered"] = "deconvolution" in sys.modules
    out["package"] = module.__package__
    out["file"] = module.__file__ == path
    out["has_path"] = hasattr(module, "__path__")
    out["modules"] = [getattr(module, n).__module__ for n in names]
    out["globals"] = all(getattr(module, n).__globals__ is vars(module) for n in names)
    from tessik.utils.numerics.native import deconvolution as by_name
    out["import_gives_it"] = by_name is module
    out["pickle"] = pickle.loads(pickle.dumps(module.build_gaussian_response)) is module.build_gaussian_response
    import numpy as np
    out["offsets"] = module.build_gaussian_response(np.arange(3.0), np.ones(3))[0].tolist()
    print(json.dumps(out))
"""


def test_load_under_a_top_level_name(dec):
    out = run_child(LOAD_UNDER_OTHER_NAME, dec.__file__)
    assert out == {
        "key_free": True,
        "name": "deconvolution",
        "registered": True,
        "top_level_registered": False,
        "package": "",
        "file": True,
        "has_path": False,
        "modules": [QUALIFIED] * 4,
        "globals": True,
        "import_gives_it": True,
        "pickle": True,
        "offsets": [0, 3, 6, 9],
    }


def test_load_under_another_name_after_import_gives_the_module(dec):
    out = run_child("""
        import importlib.util, json, sys
        import tessik.utils.numerics.native.deconvolution as dec
        spec = importlib.util.spec_from_file_location("deconvolution", sys.argv[1])
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(json.dumps({"same": module is dec, "name": module.__name__,
                          "functions": module.ML_EM_cy is dec.ML_EM_cy}))
    """, dec.__file__)
    assert out == {"same": True, "name": QUALIFIED, "functions": True}


# Stand-ins for NumPy, placed first on the path of a child interpreter.  The
# capsule module exports a table whose slots 0, 210 and 211 answer NumPy's
# ABI version, byte order and API feature version.
CAPSULE = """
import ctypes
_version = ctypes.CFUNCTYPE(ctypes.c_uint)
_order = ctypes.CFUNCTYPE(ctypes.c_int)
_keep = [_version(lambda: {abi}), _order(lambda: {order}), _version(lambda: {feature})]
_table = (ctypes.c_void_p * 212)()
_table[0] = ctypes.cast(_keep[0], ctypes.c_void_p)
_table[210] = ctypes.cast(_keep[1], ctypes.c_void_p)
_table[211] = ctypes.cast(_keep[2], ctypes.c_void_p)
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.addressof(_table), {name!r}, None)
"""


def capsule(abi=0x01000009, order=1, feature=0x11, name=None):
    return CAPSULE.format(abi=abi, order=order, feature=feature, name=name)


def core(source):
    """A NumPy 1.x layout: numpy.core._multiarray_umath only."""
    return {"numpy/__init__.py": "", "numpy/core/__init__.py": "",
            "numpy/core/_multiarray_umath.py": source}


def core2(source):
    """A NumPy 2 layout: numpy._core._multiarray_umath."""
    return {"numpy/__init__.py": "", "numpy/_core/__init__.py": "",
            "numpy/_core/_multiarray_umath.py": source}


REFUSED, ACCEPTED = "refused", "accepted"

STAND_INS = [
    ("empty numpy package", {"numpy/__init__.py": ""}, REFUSED),
    ("numpy not installed",
     {"numpy/__init__.py": "raise ModuleNotFoundError(\"No module named 'numpy'\", name='numpy')"},
     REFUSED),
    ("NumPy 1.25 through numpy.core", core(capsule()), ACCEPTED),
    ("NumPy 1.26 through numpy.core", core(capsule(abi=0x01000009, feature=0x12)), ACCEPTED),
    ("NumPy 1.24 API", core(capsule(feature=0x10)), REFUSED),
    ("NumPy 2 through numpy._core", core2(capsule(abi=0x02000000, feature=0x13)), ACCEPTED),
    ("ABI newer than NumPy 2", core2(capsule(abi=0x02000001, feature=0x13)), REFUSED),
    ("big-endian NumPy", core(capsule(order=2)), REFUSED),
    ("undetermined byte order", core(capsule(order=0)), REFUSED),
    ("_ARRAY_API not a capsule", core("_ARRAY_API = 12345"), REFUSED),
    ("_ARRAY_API missing", core(""), REFUSED),
    ("capsule with a name", core(capsule(name=b"numpy._ARRAY_API")), REFUSED),
    ("numpy._core fails otherwise: no second try",
     {**core(capsule()), "numpy/_core/__init__.py": "raise RuntimeError('broken build')"}, REFUSED),
    ("numpy._core missing a dependency: second name",
     {**core(capsule()), "numpy/_core/__init__.py": "import no_such_module_here"}, ACCEPTED),
]

IMPORT_WITH_STAND_IN = """
    import importlib, json, sys, traceback
    Q = "tessik.utils.numerics.native.deconvolution"
    out = {}
    try:
        import tessik.utils.numerics.native.deconvolution
        out["error"] = None
    except BaseException as exc:
        last = traceback.extract_tb(exc.__traceback__)[-1]
        out.update(error=type(exc).__name__, message=str(exc), cause=exc.__cause__ is None,
                   context=exc.__context__ is None, last=[last.name, last.lineno, last.filename])
    out["left_registered"] = Q in sys.modules
    # The same process starts over with the real NumPy and gets a working module.
    sys.path.remove(sys.argv[1])
    for key in [k for k in sys.modules if k == "numpy" or k.startswith("numpy.")]:
        del sys.modules[key]
    importlib.invalidate_caches()
    import numpy as np
    import tessik.utils.numerics.native.deconvolution as dec
    out["retry"] = dec.build_gaussian_response(np.arange(3.0), np.ones(3))[0].tolist()
    out["retry_np"] = dec.np is np
    print(json.dumps(out))
"""


@pytest.mark.parametrize("files, outcome", [c[1:] for c in STAND_INS], ids=[c[0] for c in STAND_INS])
def test_numpy_interface_check(tmp_path, files, outcome):
    for relative, source in files.items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source)
    out = run_child(IMPORT_WITH_STAND_IN, tmp_path, path_first=tmp_path)
    init = [f"init {QUALIFIED}", 1, FILE]
    if outcome == REFUSED:
        assert out["error"] == "ImportError"
        assert out["message"] == NUMPY_IMPORT_ERROR
        assert out["cause"] and out["context"]
    else:
        # Past the interface check, the import stops at the type objects the
        # stand-in lacks: numpy.dtype is the first one asked for.
        assert out["error"] == "AttributeError"
        assert "dtype" in out["message"]
    assert out["last"] == init
    assert out["left_registered"] is False
    assert out["retry"] == [0, 3, 6, 9]
    assert out["retry_np"] is True


def test_executing_a_second_module_object_is_refused(dec):
    out = run_child("""
        import importlib.util, json, sys, traceback
        spec = importlib.util.spec_from_file_location("deconvolution", sys.argv[1])
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        out = {"distinct": first is not second}
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)  # the same module again: nothing happens
        try:
            spec.loader.exec_module(second)
            out["error"] = None
        except Exception as exc:
            entries = [fs.name for fs in traceback.extract_tb(exc.__traceback__)
                       if fs.filename == sys.argv[2]]
            out["error"] = [type(exc).__name__, str(exc), entries]
        out["registered"] = sys.modules["tessik.utils.numerics.native.deconvolution"] is first
        out["third"] = importlib.util.module_from_spec(spec) is first
        out["works"] = first.build_gaussian_response(None, None)[0].tolist()
        print(json.dumps(out))
    """, dec.__file__, FILE)
    assert out == {
        "distinct": True,
        "error": ["RuntimeError",
                  "Module 'deconvolution' has already been imported. Re-initialisation is not supported.", []],
        "registered": True,
        "third": True,
        "works": [0],
    }


def test_random_calls_do_not_crash():
    """Thousands of calls with arguments drawn mostly from plausible values and
    sometimes from a pool of odd ones, in a child interpreter: every call
    returns or raises; none brings the interpreter down."""
    out = run_child("""
        import array, json, math
        import numpy as np
        import tessik.utils.numerics.native.deconvolution as dec

        class IntRaises:
            def __int__(self):
                raise KeyError("int")

        class FloatRaises:
            def __float__(self):
                raise KeyError("float")

        read_only = np.ones(3)
        read_only.flags.writeable = False
        pool = [None, True, False, 0, 1, 3, -1, 7.9, math.nan, math.inf, 2**31, 2**70, "x", b"x", [1.0], (),
                {}, object(), np.float64(1.0), np.True_, IntRaises(), FloatRaises(),
                np.ones(3), np.ones(0), np.ones(1), np.ones((2, 3)), np.ones((3, 2)).T, np.array(1.0),
                np.arange(4, dtype=np.int64), np.array([0, 5, 2, 100], dtype=np.int64),
                np.array([3, 1, 0, -7], dtype=np.int64), np.arange(3, dtype=np.int32),
                np.array([-1, 7, 2], dtype=np.int32), np.ones(3, np.float32), np.ones(3)[::-1],
                np.linspace(0.0, 2.0, 5), np.array([math.nan, 1.0, -1.0]), read_only,
                np.ones(6)[::2], array.array("d", [1.0, 2.0, 3.0]), memoryview(bytearray(24)).cast("d"),
                bytearray(8)]
        f64 = [np.ones(3), np.ones(0), np.ones(1), np.ones(3)[::-1], np.linspace(0.0, 2.0, 5),
               np.array([math.nan, 1.0, -1.0]), read_only, np.ones(6)[::2], np.zeros(4)]
        plausible = {
            "f64": f64, "matrix": [np.ones((2, 3)), np.ones((3, 2)).T, np.ones((0, 3)), np.ones((3, 0)),
                                   np.full((1, 5), math.nan)],
            "i64": [np.arange(4, dtype=np.int64), np.array([0, 5, 2, 100], dtype=np.int64),
                    np.array([3, 1, 0, -7], dtype=np.int64), np.zeros(1, np.int64), np.zeros(0, np.int64)],
            "i32": [np.arange(3, dtype=np.int32), np.array([-1, 7, 2], dtype=np.int32), np.zeros(0, np.int32)],
            "int": [0, 1, 3, -1, -2**31], "real": [0.0, 0.5, -1.0, 5.0, math.nan, math.inf, 1e300],
            "flag": [True, False, None],
            "buffer": f64[:3] + [array.array("d", [1.0, 2.0, 3.0]), memoryview(bytearray(24)).cast("d"), None],
        }
        kinds_of = {
            "ML_EM_cy": ["f64", "i64", "i32", "f64", "f64", "int", "flag", "real", "flag"],
            "process_response_cy": ["matrix", "f64", "f64", "f64", "f64"],
            "build_gaussian_response": ["buffer", "buffer", "real"],
            "richardson_lucy_cy": ["f64", "f64", "real", "f64", "int", "flag", "real", "flag"],
        }
        rng = np.random.default_rng(7)

        def draw(kind):
            choices = plausible[kind] if rng.random() < 0.85 else pool
            return choices[rng.integers(len(choices))]

        kinds = {}
        calls = 0
        for _ in range(4000):
            name = list(kinds_of)[rng.integers(4)]
            f = getattr(dec, name)
            params = list(f.__code__.co_varnames)
            count = len(params) if rng.random() < 0.7 else int(rng.integers(0, len(params) + 2))
            args = [draw(kinds_of[name][i]) if i < len(params) else None for i in range(count)]
            kwargs = {}
            if rng.random() < 0.3:
                for k in rng.choice(len(params) + 1, rng.integers(1, 3), replace=False):
                    key = params[k] if k < len(params) else "bogus"
                    kwargs[key] = draw(kinds_of[name][k]) if k < len(params) else 1
            try:
                f(*args, **kwargs)
                kind = "returned"
            except Exception as exc:
                kind = type(exc).__name__
            kinds[kind] = kinds.get(kind, 0) + 1
            calls += 1
        print(json.dumps({"calls": calls, "kinds": kinds}))
    """)
    assert out["calls"] == 4000
    # The draws reach every stage: binding errors, routine errors and results.
    assert all(out["kinds"].get(kind, 0) > 50 for kind in ("TypeError", "ValueError", "returned")), out


def test_creation_copies_module_spec_attributes(dec):
    out = run_child("""
        import _imp, json, sys
        path = sys.argv[1]

        class ModuleSpecLike:
            def __init__(self, **attributes):
                self.__dict__.update(attributes)

        class RaisingParent(ModuleSpecLike):
            @property
            def parent(self):
                raise RuntimeError("no parent")

        class MissingParent(ModuleSpecLike):
            @property
            def parent(self):
                raise AttributeError("parent")

        def namespace(spec):
            module = _imp.create_dynamic(spec)
            return {k: v if k != "__file__" else v == path for k, v in vars(module).items()
                    if k not in ("__name__", "__doc__", "__spec__")} | {"name": module.__name__}

        out = {
            "minimal": namespace(ModuleSpecLike(name="a.b.deconvolution", origin=path)),
            "full": namespace(ModuleSpecLike(name="deconvolution", origin=path, loader="the loader", parent="the parent",
                                   submodule_search_locations=["here"])),
            "no search locations": namespace(ModuleSpecLike(name="deconvolution", origin=path, loader=None, parent=None,
                                                  submodule_search_locations=None)),
            "missing parent": namespace(MissingParent(name="deconvolution", origin=path, loader="L")),
        }
        try:
            _imp.create_dynamic(RaisingParent(name="deconvolution", origin=path, loader="L"))
        except RuntimeError as exc:
            out["raising parent"] = str(exc)
        print(json.dumps(out))
    """, dec.__file__)
    assert out == {
        "minimal": {"name": "a.b.deconvolution", "__package__": None, "__loader__": None, "__file__": True},
        "full": {"name": "deconvolution", "__package__": "the parent", "__loader__": "the loader", "__file__": True,
                 "__path__": ["here"]},
        "no search locations": {"name": "deconvolution", "__package__": None, "__loader__": None, "__file__": True},
        "missing parent": {"name": "deconvolution", "__package__": None, "__loader__": "L", "__file__": True},
        "raising parent": "no parent",
    }
