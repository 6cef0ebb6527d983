"""Spectrum unfolding with detector responses.

`tessik.Response` holds a detector response with its energy axes,
`tessik.unfold` unfolds measured counts with it by ML-EM (stopping rules in
`tessik.stop`, uncertainties by bootstrap or linear propagation), and the
four exact routines it builds on are in
`tessik.utils.numerics.native.deconvolution`.
"""

from tessik import stop
from tessik.response import Response
from tessik.unfolding import History, Unfolding, unfold

__all__ = ["History", "Response", "Unfolding", "stop", "unfold"]
