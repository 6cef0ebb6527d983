"""Sphinx configuration of the tessik documentation (built by `make docs`)."""

import re
from importlib import metadata

import matplotlib

matplotlib.use("Agg")

project = "tessik"
author = "the tessik developers"
copyright = "2026, the tessik developers"
release = metadata.version("tessik")
version = release

extensions = [
    "myst_parser",                  # the narrative pages are Markdown, as the README is
    "numpydoc",                     # the docstrings are in numpydoc form
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "tools", "examples/README.txt"]
myst_enable_extensions = ["dollarmath", "deflist"]
myst_heading_anchors = 3

# One page per public name, generated from its docstring.
autosummary_generate = True
autosummary_ignore_module_all = False
templates_path = ["_templates"]
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Names in the docstrings' type fields that are not documented objects.
numpydoc_xref_param_type = False

# No network while building, so no intersphinx inventories: the classes of
# other packages in signatures stay plain text.  Every other cross-reference
# must resolve (a broken one fails the build).
intersphinx_mapping = {}
nitpicky = True
nitpick_ignore_regex = [
    ("py:class", r"(numpy|pathlib|os|datetime|dask|distributed|h5py|zarr|scipy|matplotlib|typing|collections\.abc|types)\..*"),
    # numpy.typing.ArrayLike, which signatures show by its alias name alone.
    ("py:class", r"ArrayLike"),
]

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "line_numbers": False,
    "min_reported_time": 1e9,
    # Each API page shows the examples that use its name, with their figures.
    "doc_module": ("tessik",),
    "backreferences_dir": "reference/generated/backreferences",
    "inspect_global_variables": False,
}

html_theme = "pydata_sphinx_theme"
html_title = f"tessik {release}"
html_static_path = ["_static"]
html_css_files = ["tables.css"]
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": False,
    # The pages a spectroscopist needs first stay in the top bar, not under "More".
    "header_links_before_dropdown": 5,
    "show_toc_level": 2,
    "navbar_end": ["navbar-icon-links"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
# Pages without pages below them have no navigation for the left column to show.
html_sidebars = {page: [] for page in ("index", "getting-started", "python-api", "detectors", "formats",
                                       "passes-and-uncertainties", "line-intensities", "activities", "calibration",
                                       "reference-simulation",
                                       "scale-out", "performance", "developer-guide")}

default_role = "py:obj"


# A docstring that is not yet valid reStructuredText (plain text with its own
# indented lists, as some modules still have) is shown as written, under its
# summary line, rather than mangled or failing the build; the build ends by
# naming them, as docstrings to put into numpydoc form.  Docstrings in
# numpydoc form parse cleanly and are rendered in full.
_AS_WRITTEN = set()
def _as_written(app, what, name, obj, options, lines):
    import io

    import docutils.core
    import docutils.utils

    if len(lines) < 2:
        return
    # Sphinx's roles need its environment: parse the text with them as plain literals.
    text = re.sub(r":[\w.:-]+:`", "`", "\n".join(lines))
    # numpydoc's own parameter names *args and **kwargs are not emphasis.
    text = re.sub(r"^(\s*)\*\*?(\w+)", r"\1\2", text, flags=re.M)
    messages = io.StringIO()
    docutils.core.publish_doctree(text, settings_overrides={
        "report_level": docutils.utils.Reporter.WARNING_LEVEL, "halt_level": 5, "warning_stream": messages,
        "env": app.env})
    faults = [m for m in messages.getvalue().splitlines() if "WARNING" in m or "ERROR" in m]
    if faults:
        _AS_WRITTEN.add(name)
        body = lines[1:]
        lines[1:] = ["", "::", ""] + ["    " + line for line in body]


def _name_as_written(app, exception):
    if _AS_WRITTEN:
        print(f"docs: {len(_AS_WRITTEN)} docstrings are shown as written, not yet in numpydoc form: "
              + ", ".join(sorted(_AS_WRITTEN)))


# The getting-started page shows what its command draws: the same command,
# run on the shipped spectrum while the site is built (two engine threads,
# which changes no bit of the result, only how long a loaded machine takes).
GETTING_STARTED = ["--fwhm", "20,2.8,0.0008", "--range", "20:", "--stop", "deviance:1",
                   "--errors", "bootstrap:100", "--seed", "1"]


# The measured Eu-152 spectrum of the same page, with the command the page shows.
EU152 = ["--resolution", "hpge-coax", "--calibrate-from", "121.78,344.28,778.90,964.06,1408.01",
         "--lines", "121.78,244.70,344.28,778.90,964.06,1112.08,1408.01"]


def _draw_getting_started(app):
    import contextlib
    import io
    import tempfile
    from pathlib import Path

    from tessik.cli import unfold
    from tessik.data import example_spectrum

    figure = Path(app.srcdir) / "_generated" / "unfolded.png"
    figure.parent.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch, contextlib.redirect_stderr(io.StringIO()) as said:
        status = unfold.main([str(example_spectrum()), *GETTING_STARTED, "--threads", "2",
                              "-o", str(Path(scratch) / "unfolded.csv"), "--plot", str(figure)])
    if status != 0:
        raise RuntimeError(f"tessik-unfold for the getting-started figure failed: {said.getvalue()}")
    from tessik.data import eu152_spectrum

    with tempfile.TemporaryDirectory() as scratch, contextlib.redirect_stderr(io.StringIO()) as said, \
            contextlib.redirect_stdout(io.StringIO()):
        status = unfold.main([str(eu152_spectrum()), *EU152, "--threads", "2", "-o", str(Path(scratch) / "eu152.csv"),
                              "--plot", str(figure.with_name("eu152.png"))])
    if status != 0:
        raise RuntimeError(f"tessik-unfold for the Eu-152 figure failed: {said.getvalue()}")


def setup(app):
    app.connect("builder-inited", _draw_getting_started)
    app.connect("autodoc-process-docstring", _as_written, priority=100)
    app.connect("build-finished", _name_as_written)
