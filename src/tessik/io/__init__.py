"""Reading spectra and responses from files, and collections of spectra.

`tessik.io.readers` reads tables, .npy, IAEA SPE and ANSI N42 files;
`tessik.io.collections` reads spectra from HDF5 files and Zarr stores and
writes results back, chunk by chunk.
"""
