// New NumPy arrays made through the module's `np`, and the views the
// kernels write them through.
#pragma once

#include <Python.h>

#include <vector>

#include "buffer.hpp"
#include "ref.hpp"
#include "texts.hpp"

namespace tessik {

// np.empty(length, dtype=np.<element>) as a writable view; a null Ref with
// an exception set on failure.
Ref new_array(Py_ssize_t length, Element element, HeldView& view);

// np.empty((rows, columns), dtype=np.float64) as a read-only rank-2 view,
// checked to have that shape before anything reads it.  The array is
// written through the interpreter's item assignment, never through `view`.
Ref new_matrix(Py_ssize_t rows, Py_ssize_t columns, HeldView& view);

// np.<function>(argument): ones(n), empty_like(y), ...  New reference.
Ref call_numpy(texts::Name function, PyObject* argument);

// np.<function>(argument) as a writable float64 view of `length` elements:
// ones(n) and empty_like(y), the arrays a kernel fills.  np can be rebound
// by the caller, so the result is checked (ndarray, element, rank, length)
// before anything writes through the view.  A null Ref with an exception
// set on failure.
Ref numpy_float64(texts::Name function, PyObject* argument, Py_ssize_t length, HeldView& view);

// Checks that `object` is None or an ndarray, for arrays the module made.
bool expect_ndarray(PyObject* object);

// True when the bytes that `a` and `b` span intersect; an empty view spans
// none.  Strided views are taken as the whole block from their lowest to
// their highest element, so interleaved views count as sharing.
bool share_memory(const RawView& a, const RawView& b);

// The memory that the arrays np makes for a call must keep out of.  np can
// be rebound to return any array, and writing through one that shares
// memory with an argument would change the caller's data and, for index
// arrays, what was checked before the loops.  Holds the argument views of
// the call (and of a native caller, for the arrays of a chained call) and
// the arrays made so far; the views must outlive it.
class KeepApart {
public:
    void add_argument(texts::Name function, texts::Name argument, const RawView& view);
    // ValueError when `made`, the array np.<made_by>() returned for
    // `function`, shares memory with anything held; otherwise it is held too.
    bool add_made(texts::Name function, texts::Name made_by, const RawView& made);

private:
    struct Region {
        texts::Name function;
        texts::Name argument;
        const RawView* view;
        bool made;
    };
    std::vector<Region> regions_;
};

// Raises the ValueError or TypeError of an argument the kernel cannot use.
void raise_none_argument(texts::Name function, texts::Name argument);
void raise_too_short(texts::Name function, texts::Name argument, Py_ssize_t length, Py_ssize_t needed,
                     const char* why);

}  // namespace tessik
