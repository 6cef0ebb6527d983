"""Text from files shown to people: control characters made visible.

A response's metadata and a spectrum file's title are written by whoever made
the file.  Printed raw, an escape sequence in them (ESC [ ... m) recolours or
rewrites the user's terminal, a carriage return hides what came before it,
and a right-to-left override reorders what follows; in a plot title they
draw as missing glyphs.  Every such text goes through `printable` before it
is shown, in repr, on the command lines and in plot titles.
"""

from __future__ import annotations

import unicodedata

__all__ = ["printable", "first_few"]

# Control characters (C0, DEL, C1), format characters (bidirectional
# overrides, zero-width joiners, the byte-order mark), lone surrogates, and
# the line and paragraph separators, which end a line in some terminals.
_ESCAPED = frozenset(("Cc", "Cf", "Cs", "Zl", "Zp"))


def _escape(character: str) -> str:
    code = ord(character)
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def printable(text: object) -> str:
    """`text` as a string whose control and format characters are shown as escapes.

    Parameters
    ----------
    text : object
        What to show; anything else than a string is shown by its ``str``.

    Returns
    -------
    str
        The text with every control character (C0, DEL, C1, so also tab and
        newline), format character (such as U+202E, the right-to-left
        override), lone surrogate and line or paragraph separator written as
        the escape Python's repr uses (``\\x1b``, ``\\u202e``); every other
        character, letters of any script and spaces included, as it is.

    Notes
    -----
    The result is for people to read, not to parse back: a backslash of the
    text is left as it is, so ``\\x1b`` written literally and an escaped ESC
    look alike.

    Examples
    --------
    >>> from tessik.text import printable
    >>> printable("NaI 3x3\\x1b[2J")
    'NaI 3x3\\\\x1b[2J'
    >>> printable("Détecteur µ")
    'Détecteur µ'
    """
    text = str(text)
    if text.isprintable():
        return text
    return "".join(_escape(c) if unicodedata.category(c) in _ESCAPED else c for c in text)


def first_few(items, limit: int, total: int | None = None) -> str:
    """The first `limit` of `items` joined by commas, and how many more there are: the one form of every
    such list in messages.  `total` counts them where `items` holds only the first ones.

    Examples
    --------
    >>> from tessik.text import first_few
    >>> first_few(["a", "b", "c", "d"], 2)
    'a, b and 2 more'
    >>> first_few([1, 2], 5)
    '1, 2'
    """
    items = [str(item) for item in items]
    more = (len(items) if total is None else total) - limit
    return ", ".join(items[:limit]) + (f" and {more} more" if more > 0 else "")
