"""Unfolding of measured energy spectra with a detector response.

Four routines in native code: an ML-EM unfolding over a sparse (CSR)
response, Richardson-Lucy deconvolution for a Gaussian resolution whose
FWHM grows as k*x*sqrt(x), the builder of that Gaussian response, and the
resampling of a response tabulated at reference positions.

A sparse response is the tuple (offsets, indices, values): row j (a bin of
the estimate) holds the entries offsets[j] ... offsets[j+1] - 1, each with
the measured channel indices[k] and the weight values[k].  The two builders
return exactly the arrays that ML_EM_cy takes.

Arrays are never copied or cast: an array of the wrong dtype, rank or byte
order is refused with ValueError, anything that is not an array with
TypeError.  Any strides are read in place; inputs are never written.  Every
sum runs in a fixed order without fused multiply-adds, so a result is the
same bit for bit on every run and every machine with IEEE doubles.  Each
call holds the interpreter lock from start to end.
"""

from collections.abc import Buffer
from typing import TypeAlias

import numpy as np
from numpy.typing import NDArray

_Float64: TypeAlias = NDArray[np.float64]
_Response: TypeAlias = tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]

__test__: dict[str, object]

def ML_EM_cy(
    y: _Float64,
    offsets: NDArray[np.int64],
    indices: NDArray[np.int32],
    values: _Float64,
    sensitivity: _Float64,
    iterations: int = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: float = 0.001,
    use_sensitivity: bool | None = False,
) -> _Float64:
    """Unfold a measured spectrum by maximum-likelihood expectation-maximisation.

    Starting from an estimate of ones, each pass folds the estimate through
    the response, e = R^T x; forms the ratios r = y / (e + 1e-12); projects
    them back, c = R r; and updates x[j] = c[j] / fmax(sensitivity[j], 1e-12)
    * x[j].  With `reg_tikhonov` a smoothing sweep follows each pass:
    x[j] += lambda * ((x[j-1] - (x[j] + x[j])) + x[j+1]) for j = 1 ... n-2,
    in place and in ascending order.  There is no convergence test and no
    bound on x.

    Parameters
    ----------
    y : float64, shape (m,)
        Measured counts per channel.
    offsets : int64, shape (n + 1,)
        CSR row starts; n = len(offsets) - 1 bins of the estimate.
    indices : int32, shape (nnz,)
        Channel 0 <= i < m of each stored entry.
    values : float64, shape (nnz,)
        Response of each entry: counts in channel i per unit in bin j.
    sensitivity : float64, shape (>= n,)
        Divisor per bin, normally the row sums of the response (the
        detection efficiency); values at or below 1e-12 count as 1e-12.
    iterations : int
        Number of passes; 0 or less returns the starting ones.
    reg_tikhonov : bool or None
        Smooth after every pass (None counts as False).
    reg_tikhonov_lambda : float
        Weight of the smoothing sweep.
    use_sensitivity : bool or None
        Accepted for compatibility; the sensitivity divides every pass.

    Returns
    -------
    float64, shape (n,)
        The estimate, a new array.

    Raises
    ------
    TypeError
        An array argument that is not a numpy.ndarray, or None; a flag that
        is not exactly True, False or None; wrong argument count or keyword.
    ValueError
        Wrong dtype (float64, int64, int32 exactly; nothing is cast), rank
        or byte order; `sensitivity` shorter than n; a row covering
        positions outside `indices`/`values`, or a channel outside 0 ... m-1;
        an empty `offsets`.
    OverflowError
        `iterations` outside the signed 32-bit range.

    Cost: O(nnz + n + m) per pass, no allocation after the first; memory
    for the result and three work arrays (2m + 2n doubles).
    """

def richardson_lucy_cy(
    x: _Float64,
    y: _Float64,
    k: float,
    sensitivity: _Float64,
    iterations: int = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: float = 0.001,
    use_sensitivity: bool | None = False,
) -> _Float64:
    """Deconvolve a spectrum for a Gaussian resolution with FWHM = k * x * sqrt(x).

    The width of bin i is sigma[i] = ((sqrt(x[i]) * k) * x[i]) / (2 sqrt(2 ln 2));
    the response is build_gaussian_response(x, sigma) (a window of
    +-5 sigma, rows normalised to one), and the result is that of ML_EM_cy
    with this response and the remaining arguments, bit for bit.

    Parameters
    ----------
    x : float64, shape (m,)
        Bin centres, ascending and positive (x <= 0 gives a zero or NaN
        width).  Must be writable.
    y : float64, shape (m,)
        Measured counts.
    k : float
        Resolution coefficient, in the unit of x to the power -1/2; for 7 %
        FWHM at 662 keV with x in keV, k = 0.07 / sqrt(662).
    sensitivity : float64, shape (>= m,)
        Divisor per bin, as for ML_EM_cy; ones for a pure deconvolution.
    iterations, reg_tikhonov, reg_tikhonov_lambda, use_sensitivity
        As for ML_EM_cy.

    Returns
    -------
    float64, shape (m,)
        The deconvolved spectrum, a new array.

    Raises
    ------
    TypeError
        As for ML_EM_cy; None for x while y is not empty.
    ValueError
        As for ML_EM_cy; x and y of different lengths; a read-only x.

    Cost: building the response, O(m log m + nnz) with nnz about
    sum(10 sigma[i] / bin width); then O(nnz + m) per pass.
    """

def build_gaussian_response(
    axis: _Float64 | Buffer,
    sigma: _Float64 | Buffer,
    nsigma: float = 5.0,
) -> _Response:
    """The sparse response of an axis with a Gaussian resolution.

    Row i is exp(-t * t / 2), t = (axis[j] - axis[i]) / sigma[i], sampled at
    every axis[j] in the closed window axis[i] -+ nsigma * sigma[i] and
    divided by the sum of its samples: a line at axis[i] deposits exactly
    one count over the points it reaches.  Rows cut short at the ends of
    the axis are renormalised the same way; no bin width enters.  A
    negative sigma[i] gives an empty row, sigma[i] = 0 a NaN weight.

    Parameters
    ----------
    axis : writable buffer of float64, shape (n,)
        Bin centres, ascending: a NumPy array, array.array('d'), a
        memoryview.  None is taken as an empty axis.
    sigma : writable buffer of float64, shape (>= n,)
        Standard deviation per row, in the unit of axis.
    nsigma : float
        Half-width of the window in standard deviations.

    Returns
    -------
    (offsets, indices, values)
        int64 (n + 1,), int32 (nnz,), float64 (nnz,): an n x n response in
        the form ML_EM_cy takes; columns ascending within each row.

    Raises
    ------
    TypeError
        An object without a buffer; None for sigma with a non-empty axis.
    ValueError
        A read-only buffer, a dtype other than float64, rank other than 1;
        sigma shorter than axis.
    OverflowError
        An axis of more than 2**31 - 1 points (columns are int32).

    Cost: two bisections of the axis per row and one exp per entry,
    O(n log n + nnz); 12 bytes per entry.
    """

def process_response_cy(
    matrix: _Float64,
    ref_indicies: _Float64,
    ref_energy_axis: _Float64,
    requested_indices: _Float64,
    measured_energy_axis: _Float64,
) -> _Response:
    """Resample a tabulated response onto the measured axis and the requested positions.

    Every row of `matrix` (one per reference position) is first resampled
    from `ref_energy_axis` to `measured_energy_axis` with
    np.interp(..., left=0.0, right=0.0).  Each request e then gets the row
    (b - a) * t + a, with a and b the resampled rows of the reference
    positions lo <= e < hi that bracket it and t = (e - lo) / (hi - lo);
    the bracket only moves forward, so requests are expected in
    non-decreasing order.  A request outside the reference positions gets
    an empty row; only values above 1e-12 are kept.

    Parameters
    ----------
    matrix : float64, shape (n_ref, n_ch)
        Tabulated response: row i for reference position i, column c at the
        energy ref_energy_axis[c].  Any strides.
    ref_indicies : float64, shape (>= n_ref,)
        Reference positions, non-decreasing (the name is spelled so).
    ref_energy_axis : float64, shape (n_ch,)
        Energies of the columns of matrix, increasing.
    requested_indices : float64, shape (n_req,)
        Positions to build rows for, non-decreasing, on the scale of
        ref_indicies.
    measured_energy_axis : float64, shape (n_ch,)
        Energies of the output columns.

    Returns
    -------
    (offsets, indices, values)
        int64 (n_req + 1,), int32 (nnz,), float64 (nnz,): an n_req x n_ch
        response in the form ML_EM_cy takes.

    Raises
    ------
    TypeError
        A non-array argument; None for matrix, ref_indicies or
        requested_indices.
    ValueError
        Wrong dtype or rank; ref_indicies shorter than the rows of matrix;
        requests with no reference rows, or in range of a single row;
        NumPy's errors when ref_energy_axis or measured_energy_axis do not
        have n_ch elements.
    OverflowError
        More than 2**31 - 1 columns.

    Cost: one np.interp per reference row; O(n_req + n_ref) to bracket the
    requests and O(n_ch) per request in range; memory n_ref * n_ch doubles
    for the resampled rows, 12 bytes per kept entry.
    """
