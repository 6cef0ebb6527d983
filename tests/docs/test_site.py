"""The built documentation site: pages render in a browser with their figures, and no internal link is broken.

Runs on the site that `make docs` builds (build/docs/html, or $TESSIK_DOCS_HTML)
and skips when there is none; `make docs-check` sets TESSIK_DOCS_REQUIRED=1,
so that a missing site or browser fails there instead.
"""

import os
import re
import shutil
import subprocess
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import numpy as np
import pytest

HTML = Path(os.environ.get("TESSIK_DOCS_HTML", Path(__file__).resolve().parents[2] / "build" / "docs" / "html")).resolve()
REQUIRED = os.environ.get("TESSIK_DOCS_REQUIRED") == "1"
# The pages a newcomer meets first: they must show their figures.
PAGES = ["index.html", "getting-started.html", "reference/generated/tessik.unfold.html",
         "gallery/plot_gaussian_unfolding.html"]


def need(condition, reason):
    if not condition:
        if REQUIRED:
            pytest.fail(reason)
        pytest.skip(reason)


@pytest.fixture(scope="module")
def site():
    need((HTML / "index.html").is_file(), f"no built site in {HTML} (make docs)")
    return HTML


class _Links(HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.ids, self.images = [], set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "a" and "name" in attrs:
            self.ids.add(attrs["name"])
        for name in ("href", "src"):
            if attrs.get(name):
                self.links.append((tag, attrs[name]))
        if tag == "img" and attrs.get("src"):
            self.images.append(attrs["src"])


def parsed(path: Path) -> _Links:
    links = _Links()
    links.feed(path.read_text(encoding="utf-8"))
    return links


def internal_target(page: Path, link: str):
    """(file, fragment) for a relative link, None for an external one or a page-less anchor."""
    parts = urlsplit(link)
    if parts.scheme or parts.netloc or link.startswith(("//", "mailto:", "javascript:")):
        return None
    target = page if not parts.path else (page.parent / unquote(parts.path)).resolve()
    if target.is_dir():
        target = target / "index.html"
    return target, unquote(parts.fragment)


def test_every_relative_link_and_image_resolves(site):
    # _static holds the theme's files, among them Jinja templates that are not pages.
    pages = sorted(p for p in site.rglob("*.html") if "_static" not in p.relative_to(site).parts)
    assert len(pages) > 10
    ids, broken = {}, []
    for page in pages:
        links = parsed(page)
        ids[page.resolve()] = links.ids
        for tag, link in links.links:
            found = internal_target(page, link)
            if found is None:
                continue
            target, fragment = found
            if not target.is_file():
                broken.append(f"{page.relative_to(site)}: <{tag}> {link} (no file)")
            elif fragment and target.suffix == ".html":
                if target not in ids:
                    ids[target] = parsed(target).ids
                if fragment not in ids[target]:
                    broken.append(f"{page.relative_to(site)}: <{tag}> {link} (no anchor {fragment!r})")
    assert not broken, "\n".join(broken)


def chromium():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def browser(site, tmp_path, page, *arguments):
    binary = chromium()
    need(binary is not None, "no chromium (Debian's chromium package)")
    # A hang guard only: a page loads in well under a second.
    done = subprocess.run([binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           f"--user-data-dir={tmp_path / 'profile'}", "--window-size=1280,1600", *arguments,
                           (site / page).as_uri()], capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    return done.stdout


def image_pixels(path: Path) -> np.ndarray:
    image = pytest.importorskip("matplotlib.image").imread(path)
    return np.asarray(image, dtype=np.float64)


def drawn(pixels: np.ndarray) -> bool:
    """More than a blank or one-colour canvas: many colours, spread over the picture."""
    rgb = pixels[..., :3].reshape(-1, 3)
    return len(np.unique(np.round(rgb * 255), axis=0)) > 20 and rgb.std(axis=0).max() > 0.05


@pytest.mark.parametrize("page", PAGES)
def test_page_renders_with_its_figures(site, tmp_path, page):
    dom = browser(site, tmp_path, page, "--dump-dom")
    assert "</html>" in dom and "<main" in dom
    links = _Links()
    links.feed(dom)
    figures = [src for src in links.images if src.endswith(".png") and "_static" not in src]
    assert figures, f"{page} shows no figure"
    for src in figures:
        target, _ = internal_target(site / page, src)
        assert target.is_file(), src
        assert drawn(image_pixels(target)), f"{page}: {src} is blank"
    shot = tmp_path / "page.png"
    browser(site, tmp_path, page, f"--screenshot={shot}")
    assert drawn(image_pixels(shot)), f"{page} renders blank"


# The wide tables of the pages a spectroscopist reads first.
WIDE_TABLES = ["detectors.html", "formats.html", "passes-and-uncertainties.html"]
# Run where the page's scripts run, after its style sheets: the tables that reach past the
# article's right edge with no box around them that scrolls.
_CUT_TABLES = """<script>
(() => {
  const scrolls = (el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowX);
  const cut = [...document.querySelectorAll("article table")].filter((table) => {
    const edge = table.closest("article").getBoundingClientRect().right;
    for (let el = table; el && el !== document.body; el = el.parentElement) {
      if (scrolls(el) && el.getBoundingClientRect().right <= edge + 1) return false;
    }
    return table.getBoundingClientRect().right > edge + 1;
  });
  document.body.setAttribute("data-cut-tables", String(cut.length));
})();
</script>"""


@pytest.mark.parametrize("page", WIDE_TABLES)
def test_no_table_is_cut_off_at_1400_px(site, tmp_path, page):
    source = site / page
    need(source.is_file(), f"no {page} in the built site")
    # A copy beside the page, so that its style sheets and scripts load as the page's own do.
    probe = source.with_name(f"_probe_{source.name}")
    probe.write_text(source.read_text(encoding="utf-8").replace("</body>", _CUT_TABLES + "</body>"),
                     encoding="utf-8")
    try:
        dom = browser(site, tmp_path, probe.relative_to(site).as_posix(), "--window-size=1400,1000", "--dump-dom")
    finally:
        probe.unlink()
    found = re.search(r'data-cut-tables="(\d+)"', dom)
    assert found, f"{page}: the check did not run"
    assert found.group(1) == "0", f"{page}: {found.group(1)} table(s) cut off at 1400 px"
