"""Reading spectra and responses from files, and collections of spectra.

`tessik.io.readers` reads tables, .npy, IAEA SPE and ANSI N42 files (through
`files`, the bounded input, and `tables`, with the errors of `errors`);
`tessik.io.collections` opens spectra in HDF5 files, Zarr stores and
directories of spectrum files (`arrays`, `locations`, `directory`), and
`tessik.io.store` writes results back chunk by chunk, on the `backends`,
under the locks and durable writes of `durable`.
"""
