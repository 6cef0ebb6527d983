"""python -m tessik.data: prints the path of the example spectrum, for use on a command line."""

from tessik.data import example_spectrum

print(example_spectrum())
