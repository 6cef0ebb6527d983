// New NumPy arrays made through the module's `np`, and the views the
// kernels write them through.
#pragma once

#include <Python.h>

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

// The arrays of one call: its argument views (and those of a native caller,
// for the arrays of a chained call) and the arrays np made for it.  The
// views must outlive it.
//
// np can be rebound to return any array, and writing through one that
// shares memory with an argument would change the caller's data and, for
// index arrays, what was checked before the loops: add_made refuses such
// an array.  And any Python code run during the call (np itself, a
// conversion, an ndarray subclass's item access) can reallocate an array
// whose view is held: in_place (which add_made asks first, np having run)
// is asked before a kernel reads or writes through the views after such
// code.
//
// Fixed storage: no call needs more, and nothing here may allocate.
class CallArrays {
public:
    void add_argument(texts::Name function, texts::Name argument, const HeldView& held) noexcept;
    // ValueError when `made`, the array np.<made_by>() returned for
    // `function`, shares memory with anything held; otherwise it is held
    // too.  Asks in_place first, of `made` as well.
    bool add_made(texts::Name function, texts::Name made_by, const HeldView& made);
    // BufferError naming the first array whose memory is no longer where its
    // view was taken (BufferOwner::in_place), or the check's own exception.
    bool in_place() const;

private:
    struct Region {
        texts::Name function;
        texts::Name name;  // the argument, or the np function that made it
        const HeldView* held;
        bool made;
    };
    static constexpr int capacity = 24;
    Region regions_[capacity];
    int count_ = 0;
    bool overflow_ = false;
    bool add(const Region& region) noexcept;
};

// Raise the ValueError or TypeError of an argument the kernel cannot use.
Raised raise_none_argument(texts::Name function, texts::Name argument);
Raised raise_too_short(texts::Name function, texts::Name argument, Py_ssize_t length, Py_ssize_t needed,
                       const char* why);

}  // namespace tessik
