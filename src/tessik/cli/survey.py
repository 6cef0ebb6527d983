"""tessik-survey: unfold a collection of spectra in an HDF5 file or a Zarr store, with Dask.

    tessik-survey survey.h5:/flight/counts --response detector.npz --stop deviance:1
    tessik-survey year.zarr:/station7 -k 0.0027 --workers 16 --errors bootstrap:100 --seed 1
    tessik-survey survey.h5:/flight/counts --response detector.npz --scheduler tcp://head:8786

The run itself, its options and its output are described in
`tessik.cli.collection`, which tessik-unfold shares for the collections
it is given.
"""

from __future__ import annotations

import sys

from tessik.cli import collection

PROG = "tessik-survey"


def main(argv=None) -> int:
    return collection.main(sys.argv[1:] if argv is None else list(argv), PROG)


if __name__ == "__main__":
    sys.exit(main())
