"""The shape of the Python package: no module imports itself back, no private name crosses a package.

Both are read from the sources: import-linter sees neither the imports inside functions (which make
the circles it cannot see) nor the names a module takes from another.  A package is a directory of
src/tessik: the core modules beside tessik/__init__.py are one package, tessik.io another.
"""

import ast
import json
import random
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2] / "src"

# Private modules every package may use: the engine's binding and the fixed native module.
SHARED_PRIVATE = ("tessik._engine", "tessik.utils.numerics.native.deconvolution")


def _modules():
    found = {}
    for path in sorted((SOURCE / "tessik").rglob("*.py")):
        parts = list(path.relative_to(SOURCE).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


MODULES = _modules()


def _package(module):
    return module if MODULES[module].name == "__init__.py" else module.rpartition(".")[0]


def _home(dotted):
    """The longest prefix of a dotted name that is a module of the package, or None."""
    while dotted and dotted not in MODULES:
        dotted = dotted.rpartition(".")[0]
    return dotted or None


def _imports(module):
    """(line, dotted name) of every name the module imports, at the top and inside functions alike,
    and the local names they are bound to."""
    tree = ast.parse(MODULES[module].read_text())
    package = _package(module)
    found, bound = [], {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.append((node.lineno, alias.name))
                bound[alias.asname or alias.name.split(".")[0]] = alias.name if alias.asname else \
                    alias.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:
                found.append((node.lineno, f"{base}.{alias.name}"))
                bound[alias.asname or alias.name] = f"{base}.{alias.name}"
    return tree, found, bound


def _private_part(dotted):
    """The dotted name up to its first private part (not a dunder), or None."""
    parts = dotted.split(".")
    for i, part in enumerate(parts):
        if part.startswith("_") and not (part.startswith("__") and part.endswith("__")):
            return ".".join(parts[:i + 1])
    return None


def private_crossings(module):
    """'line: name' for every private name of another package that `module` takes: `from X import _y`,
    `X._y` on a module or on a class imported from one."""
    if not module.startswith("tessik"):
        return []
    tree, found, bound = _imports(module)
    used = [(line, name) for line, name in found if name.startswith("tessik.")]
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute):
            chain, value = [node.attr], node.value
            while isinstance(value, ast.Attribute):
                chain.append(value.attr)
                value = value.value
            if isinstance(value, ast.Name) and bound.get(value.id, "").startswith("tessik"):
                used.append((node.lineno, ".".join([bound[value.id]] + chain[::-1])))
    crossings = []
    package = _package(module)
    for line, name in used:
        private = _private_part(name)
        if private is None or private.startswith(SHARED_PRIVATE) or private in SHARED_PRIVATE:
            continue
        owner = _home(private.rpartition(".")[0])
        if owner is None or owner == module or _package(owner) == package:
            continue
        crossings.append(f"{line}: {private}")
    return sorted(set(crossings))


# Crossings that wait for a public home in the module named.
PENDING: dict[str, str] = {}


@pytest.mark.parametrize("module", [
    pytest.param(m, marks=pytest.mark.xfail(strict=True, reason=PENDING[m])) if m in PENDING else m
    for m in MODULES])
def test_no_private_name_crosses_a_package(module):
    assert private_crossings(module) == []


@pytest.mark.parametrize("source, crossings", [
    ("from tessik.io.readers import _File", ["1: tessik.io.readers._File"]),
    ("from tessik import _validate as v", ["1: tessik._validate"]),
    ("import tessik.io.collections as c\nc._Lock", ["2: tessik.io.collections._Lock"]),
    ("from tessik.response import Response\nResponse._owned", ["2: tessik.response.Response._owned"]),
    ("from tessik import _engine\nfrom tessik.io.spe import read_spe", []),
    ("from tessik.dask.tasks import library", []),
], ids=["from-import", "private module", "module attribute", "class attribute", "allowed", "public"])
def test_the_private_name_check_sees_every_form(tmp_path, monkeypatch, source, crossings):
    """A module of tessik.cli written with each form; the check must name exactly the private ones."""
    path = tmp_path / "probe.py"
    path.write_text(source + "\n")
    monkeypatch.setitem(MODULES, "tessik.cli.probe", path)
    assert private_crossings("tessik.cli.probe") == crossings


def import_circles():
    """The sets of modules that import one another round, lazily or not (Tarjan's components)."""
    graph = {}
    for module in MODULES:
        _, found, _ = _imports(module)
        targets = {_home(name) for _, name in found if name.startswith("tessik")}
        graph[module] = sorted(t for t in targets if t not in (None, module, "tessik"))
    index, low, stack, on, circles = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                circles.append(sorted(component))

    for v in graph:
        if v not in index:
            visit(v)
    return circles


@pytest.mark.xfail(strict=True, reason="tessik.response and the detector modules build responses through each "
                   "other (and tessik.line_fit through both)")
def test_no_module_imports_itself_back():
    assert import_circles() == []


def test_the_circles_found_are_only_the_known_one():
    """Until the response's constructors live with their physics, that circle is the only one."""
    known = {"tessik.response", "tessik.line_fit"} | {m for m in MODULES if m.startswith("tessik.detector.")}
    assert all(set(circle) <= known for circle in import_circles()), import_circles()


IMPORT_ALL = """
import importlib, json, sys
failed = {}
for name in json.loads(sys.argv[1]):
    try:
        importlib.import_module(name)
    except ImportError as exc:
        if "pip install" not in str(exc):     # an extra that is not installed says how to install it
            failed[name] = repr(exc)
print(json.dumps(failed))
"""


def _orders():
    names = sorted(m for m in MODULES if not m.endswith("__main__"))
    depth = sorted(names, key=lambda m: (m.count("."), m))
    shuffled = list(names)
    random.Random(30).shuffle(shuffled)
    return {"by name": names, "reversed": names[::-1], "outer first": depth[::-1], "shuffled": shuffled}


@pytest.mark.parametrize("order", list(_orders()))
def test_every_module_imports_in_a_fresh_interpreter_in_any_order(order):
    done = subprocess.run([sys.executable, "-c", IMPORT_ALL, json.dumps(_orders()[order])], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {}
