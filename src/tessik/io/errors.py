"""The errors and warnings of the readers, and the two helpers their messages are written with.

This module imports nothing: every reader, the spectrum records and the collections raise its
`FormatError` without importing one another for it.
"""


class FormatError(ValueError):
    """A file that cannot be read as asked; the message names the file and the place."""


class FormatWarning(UserWarning):
    """A file read, but not wholly as it is written; the message names the file and what differs."""


def num(value) -> str:
    """A number as Python writes a float: 1.5, -3.0, nan, inf."""
    return repr(float(value))


def one_line(text, limit: int = 60) -> str:
    """A piece of the user's file or of a system message, safe to print on one line."""
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[: limit - 3] + "..."
