"""mypy's stubtest, taught that the module's callables are functions.

The four routines are instances of the module's own function type (it
carries __code__, __defaults__ and a signature, as inspect.signature
needs) rather than builtin functions, and stubtest then reports "is not a
function" for each although their parameters, kinds and defaults match.
Allowlisting the names would silence every check of them, so instead the
type is counted as a function here and everything else is left to
stubtest.

    python .ci/stubtest.py [stubtest arguments] MODULE ...
"""

import sys

import mypy.stubtest as stubtest

from tessik.utils.numerics.native import deconvolution

NATIVE_FUNCTION = type(deconvolution.ML_EM_cy)
_is_probably_a_function = stubtest.is_probably_a_function


def is_probably_a_function(runtime):
    return isinstance(runtime, NATIVE_FUNCTION) or _is_probably_a_function(runtime)


stubtest.is_probably_a_function = is_probably_a_function

if __name__ == "__main__":
    sys.exit(stubtest.main())
