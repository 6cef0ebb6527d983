/*
 * Makes arrays by calling whatever `np` the module's globals hold, and tests each result before a
 * kernel may use it. Since `np` can be rebound, a created array is checked for type, then viewed,
 * then compared with the length or shape asked for. CallArrays keeps pointers to the views of one
 * call: arguments are added first, then each made array is compared with everything already held.
 * Its in_place check has to be repeated after Python code has run, because such code can move
 * memory under a held view.
 */
#include "arrays.hpp"

#include <cstdint>

#include "binding.hpp"
#include "state.hpp"

namespace tessik {
namespace {

using texts::text;

texts::Name dtype_name(Element element) {
    switch (element) {
        case Element::float64: return texts::Name::float64;
        case Element::int64: return texts::Name::int64;
        default: return texts::Name::int32;
    }
}

// The address range [low, high) of the bytes a view spans.
struct Span {
    // Equal bounds mean that no bytes are spanned; share_memory relies on this.
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

// Each axis extends the block down or up according to the sign of its stride. For shape {3, 4},
// strides {-32, 8} and itemsize 8, the reaches are -64 and 24, so the span is [data - 64, data +
// 32), 96 bytes.
Span span_of(const RawView& v) {
    Span s;
    if (!v.data || v.itemsize <= 0) return s;
    std::intptr_t low = 0, high = v.itemsize;
    for (int d = 0; d < v.rank; ++d) {
        // One axis without elements empties the whole view, so any reach added by earlier axes is
        // dropped.
        if (v.shape[d] <= 0) return Span{};
        const std::intptr_t reach = static_cast<std::intptr_t>(v.shape[d] - 1) * v.strides[d];
        if (reach < 0)
            low += reach;
        else
            high += reach;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(v.data);
    // A negative low wraps in the unsigned cast, and the modular addition then lands below base as
    // intended.
    s.low = base + static_cast<std::uintptr_t>(low);
    s.high = base + static_cast<std::uintptr_t>(high);
    return s;
}

// np.empty(shape, dtype=np.<element>), checked to be an ndarray (or None).
Ref numpy_empty(PyObject* shape, Element element) {
    Ref np(lookup_global(texts::Name::np));
    if (!np) return Ref();
    Ref empty(PyObject_GetAttr(np.get(), name(texts::Name::empty)));
    if (!empty) return Ref();
    Ref dtype(PyObject_GetAttr(np.get(), name(dtype_name(element))));
    if (!dtype) return Ref();
    Ref kwnames(PyTuple_Pack(1, name(texts::Name::dtype)));
    if (!kwnames) return Ref();
    PyObject* args[] = {shape, dtype.get()};
    // The count of 1 covers only the positional shape; the dtype value follows it in args and is
    // matched through kwnames.
    Ref array(PyObject_Vectorcall(empty.get(), args, 1, kwnames.get()));
    if (!array || !expect_ndarray(array.get())) return Ref();
    return array;
}

}  // namespace

bool expect_ndarray(PyObject* object) {
    if (is_ndarray_or_none(object)) return true;
    return raise(PyExc_TypeError, texts::msg::cannot_convert, Py_TYPE(object)->tp_name,
                 reinterpret_cast<PyTypeObject*>(state.ndarray_type)->tp_name);
}

bool share_memory(const RawView& a, const RawView& b) {
    const Span sa = span_of(a), sb = span_of(b);
    // Empty spans must be ruled out first: [5, 5) against [0, 10) would pass the overlap test
    // below.
    if (sa.low == sa.high || sb.low == sb.high) return false;
    // Both comparisons are strict because high is exclusive: [0, 16) and [16, 32) touch but share
    // nothing.
    return sa.low < sb.high && sb.low < sa.high;
}

// A full table sets overflow_ for good instead of raising, so that add_argument can stay noexcept;
// in_place reports it later.
bool CallArrays::add(const Region& region) noexcept {
    if (count_ == capacity) {
        overflow_ = true;
        return false;
    }
    regions_[count_++] = region;
    return true;
}

// Only the address of `held` is stored, so the view must stay where it is while this object is in
// use.
void CallArrays::add_argument(texts::Name function, texts::Name argument, const HeldView& held) noexcept {
    add(Region{function, argument, &held, false});
}

bool CallArrays::add_made(texts::Name function, texts::Name made_by, const HeldView& made) {
    // np ran since the views were taken: a view over freed memory would
    // compare with addresses that mean nothing any more.
    if (!in_place()) return false;
    // `made` is not among the regions yet, so the in_place call above did not ask its owner.
    switch (made.owner.in_place()) {
        case BufferOwner::Place::same: break;
        case BufferOwner::Place::failed: return false;
        case BufferOwner::Place::moved:
            return raise(PyExc_BufferError, texts::msg::moved_made, text(function), text(made_by));
    }
    for (int i = 0; i < count_; ++i) {
        const Region& r = regions_[i];
        if (!share_memory(made.view, r.held->view)) continue;
        // Arrays made earlier count too: if np hands out the same non-empty array twice, the
        // second is refused here.
        if (r.made) return raise(PyExc_ValueError, texts::msg::shares_made, text(function), text(made_by));
        return raise(PyExc_ValueError, texts::msg::shares_argument, text(function), text(made_by),
                     text(r.name), text(r.function));
    }
    // The call writes through it after more Python code has run (np again,
    // a signal handler), and could not see that code free it.
    const Span bytes = span_of(made.view);
    // An empty array is let through, as there are no bytes to write.
    if (!made.owner.askable() && bytes.low != bytes.high)
        return raise(PyExc_ValueError, texts::msg::unaskable_made, text(function), text(made_by));
    if (!add(Region{function, made_by, &made, true}) || overflow_)
        return raise(PyExc_SystemError, texts::msg::internal_error, texts::module_name);
    return true;
}

bool CallArrays::in_place() const {
    // A region that did not fit would go unchecked, so an overflow fails the check before any
    // owner is asked.
    if (overflow_) return raise(PyExc_SystemError, texts::msg::internal_error, texts::module_name);
    for (int i = 0; i < count_; ++i) {
        const Region& r = regions_[i];
        const BufferOwner::Place place = r.held->owner.in_place();
        if (place == BufferOwner::Place::same) continue;
        // The owner's check has left its own exception set, which must not be replaced.
        if (place == BufferOwner::Place::failed) return false;
        if (r.made) return raise(PyExc_BufferError, texts::msg::moved_made, text(r.function), text(r.name));
        return raise(PyExc_BufferError, texts::msg::moved_argument, text(r.function), text(r.name));
    }
    return true;
}

Ref call_numpy(texts::Name function, PyObject* argument) {
    Ref np(lookup_global(texts::Name::np));
    if (!np) return Ref();
    Ref callable(PyObject_GetAttr(np.get(), name(function)));
    if (!callable) return Ref();
    return Ref(PyObject_CallOneArg(callable.get(), argument));
}

Ref numpy_float64(texts::Name function, PyObject* argument, Py_ssize_t length, HeldView& view) {
    Ref array = call_numpy(function, argument);
    // The type is tested before acquiring because Acceptance::buffer by itself does not require an
    // ndarray.
    if (!array || !expect_ndarray(array.get())) return Ref();
    if (!view.acquire(array.get(), Element::float64, 1, Acceptance::buffer, true)) return Ref();
    if (view.view.length() != length)
        return raise(PyExc_ValueError, texts::msg::wrong_length, text(function), view.view.length(), length);
    return array;
}

Ref new_array(Py_ssize_t length, Element element, HeldView& view) {
    Ref size(PyLong_FromSsize_t(length));
    if (!size) return Ref();
    Ref array = numpy_empty(size.get(), element);
    if (!array) return Ref();
    if (!view.acquire(array.get(), element, 1, Acceptance::buffer, true)) return Ref();
    // A kernel trusts `length` for its loops, so a replaced np.empty returning another size must
    // be stopped here.
    if (view.view.length() != length)
        return raise(PyExc_ValueError, texts::msg::wrong_length, text(texts::Name::empty),
                     view.view.length(), length);
    return array;
}

Ref new_matrix(Py_ssize_t rows, Py_ssize_t columns, HeldView& view) {
    Ref r(PyLong_FromSsize_t(rows));
    if (!r) return Ref();
    Ref c(PyLong_FromSsize_t(columns));
    if (!c) return Ref();
    Ref shape(PyTuple_Pack(2, r.get(), c.get()));
    if (!shape) return Ref();
    Ref array = numpy_empty(shape.get(), Element::float64);
    if (!array) return Ref();
    if (!view.acquire(array.get(), Element::float64, 2, Acceptance::ndarray, false)) return Ref();
    // Each axis is compared, not the element count: a 3 by 2 result for a requested 2 by 3 has the
    // same six elements but is refused.
    if (view.view.shape[0] != rows || view.view.shape[1] != columns)
        return raise(PyExc_ValueError, texts::msg::wrong_shape, text(texts::Name::empty), view.view.shape[0],
                     view.view.shape[1], rows, columns);
    return array;
}

Raised raise_none_argument(texts::Name function, texts::Name argument) {
    return raise(PyExc_TypeError, texts::msg::none_array, text(function), text(argument));
}

// Only raises; the caller has already compared `length` with `needed`, and `why` goes into the
// message.
Raised raise_too_short(texts::Name function, texts::Name argument, Py_ssize_t length, Py_ssize_t needed,
                       const char* why) {
    return raise(PyExc_ValueError, texts::msg::too_short, text(function), text(argument), length, needed, why);
}

}  // namespace tessik
