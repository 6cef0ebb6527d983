"""Text from files reaches the terminal and plot titles with its control characters escaped."""

import numpy as np
import pytest

import tessik
from tessik.text import printable

HOSTILE = "NaI\x1b[2J\x1b]0;owned\x07\r\u202eevil\u2028"
SHOWN = "NaI\\x1b[2J\\x1b]0;owned\\x07\\x0d\\u202eevil\\u2028"


@pytest.mark.parametrize("text, shown", [
    (HOSTILE, SHOWN),
    ("tab\tnew\nline\x7f\x9b", "tab\\x09new\\x0aline\\x7f\\x9b"),
    ("\ud800 lone surrogate, \ufeff byte-order mark", "\\ud800 lone surrogate, \\ufeff byte-order mark"),
    # Letters of any script, signs and spaces (no-break, ideographic) are shown as they are.
    ("Détecteur µ 3\u00a0\u2033 \u3000ゲルマニウム", "Détecteur µ 3\u00a0\u2033 \u3000ゲルマニウム"),
    (42, "42"),
])
def test_printable(text, shown):
    assert printable(text) == shown


def hostile_response():
    r = tessik.Response.from_dense(np.eye(2), [1.0, 2.0], [1.0, 2.0])
    return r._described({"kind": "tabulated", "detector": HOSTILE, "source\x1b[31m": HOSTILE})


def test_repr_escapes_the_metadata():
    shown = repr(hostile_response())
    assert SHOWN in shown and "\x1b" not in shown


def test_plot_titles_escape_the_title_and_the_names():
    pytest.importorskip("matplotlib")
    from tessik.plotting import figure

    result = tessik.unfold(np.array([[5.0, 3.0], [2.0, 7.0]]), hostile_response(), iterations=3)
    fig, tops, _ = figure(result, title=HOSTILE, names=[HOSTILE, "second"])
    titles = [fig._suptitle.get_text()] + [ax.get_title() for ax in tops]
    assert all("\x1b" not in t and "\u202e" not in t for t in titles)
    assert SHOWN[:10] in titles[0] and titles[1] == SHOWN
