"""The install hints name every extra of pyproject.toml, with the packages it stands for."""

import re
import tomllib
from pathlib import Path

from tessik.extras import PACKAGES, install_hint


def test_every_extra_is_hinted_with_its_packages():
    project = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())["project"]
    extras = {name: deps for name, deps in project["optional-dependencies"].items() if name != "test"}
    assert set(PACKAGES) == set(extras)
    for name, deps in extras.items():
        # Each package of the extra, by its name without version or extras of its own.
        wanted = {re.split(r"[\[<>=!~ ]", d, maxsplit=1)[0].lower() for d in deps}
        named = {re.split(r"[\[']", p.strip("'"), maxsplit=1)[0].lower() for p in PACKAGES[name].split()}
        assert named == wanted, name
        assert f"pip install '.[{name}]'" in install_hint(name) and "tessik[" not in install_hint(name)
