#include "buffer.hpp"

#include <cstdint>
#include <cstring>

#include "ref.hpp"
#include "texts.hpp"

namespace tessik {
namespace {

namespace msg = texts::msg;

struct ElementNames {
    ElementType ndarray;
    ElementType writable_buffer;
    ElementType readonly_buffer;
};

const ElementNames& names_of(Element e) {
    static const ElementNames float64{{texts::element::ndarray_float64, ElementClass::real, 8},
                                      {texts::element::writable_double, ElementClass::real, 8},
                                      {texts::element::readonly_double, ElementClass::real, 8}};
    static const ElementNames int64{{texts::element::ndarray_int64, ElementClass::signed_int, 8},
                                    {texts::element::ndarray_int64, ElementClass::signed_int, 8},
                                    {texts::element::readonly_int64, ElementClass::signed_int, 8}};
    static const ElementNames int32{{texts::element::ndarray_int32, ElementClass::signed_int, 4},
                                    {texts::element::ndarray_int32, ElementClass::signed_int, 4},
                                    {texts::element::readonly_int32, ElementClass::signed_int, 4}};
    switch (e) {
        case Element::float64: return float64;
        case Element::int64: return int64;
        default: return int32;
    }
}

bool raise_format_problem(const FormatProblem& problem) {
    // Format characters can be any byte; Latin-1 maps each to one character.
    Ref message(PyUnicode_DecodeLatin1(problem.text, static_cast<Py_ssize_t>(std::strlen(problem.text)), nullptr));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return false;
}

// Whether the buffer `b` can be read as `rank` axes of `type`; raises the
// refusal otherwise.
bool check_buffer(const Py_buffer& b, int rank, const ElementType& type, Acceptance acceptance) {
    if (b.ndim != rank) return raise(PyExc_ValueError, msg::wrong_ndim, rank, b.ndim);
    if (auto problem = check_format(b.format, type)) return raise_format_problem(*problem);
    if (b.itemsize != static_cast<Py_ssize_t>(type.size)) {
        const char* fmt = acceptance == Acceptance::ndarray ? msg::itemsize_ndarray : msg::itemsize_buffer;
        return raise(PyExc_ValueError, fmt, b.itemsize, b.itemsize > 1 ? msg::plural_s : msg::singular,
                     type.name, static_cast<Py_ssize_t>(type.size), msg::plural_s);
    }
    // Indirect (PIL-style) axes cannot be read by stride arithmetic.
    if (b.len > 0 && b.suboffsets) {
        for (int d = 0; d < rank; ++d) {
            if (b.shape && b.shape[d] > 1 && !b.strides)
                return raise(PyExc_ValueError, "%s", msg::suboffsets_no_strides);
            if (b.suboffsets[d] >= 0) return raise(PyExc_ValueError, msg::not_direct, d);
        }
    }
    return true;
}

}  // namespace

bool BufferOwner::acquire(PyObject* exporter, int flags) {
    release();
    if (PyObject_GetBuffer(exporter, &buffer_, flags) != 0) return false;
    flags_ = flags;
    for (int d = 0; d < 2 && d < buffer_.ndim; ++d) {
        shape_[d] = buffer_.shape ? buffer_.shape[d] : 0;
        strides_[d] = buffer_.strides ? buffer_.strides[d] : 0;
    }
    held_ = true;
    return true;
}

void BufferOwner::release() noexcept {
    if (!held_) return;
    held_ = false;
    // A Python-level __release_buffer__ sets a pending exception aside by
    // itself, but a C exporter's bf_releasebuffer need not: one that calls
    // into the interpreter would otherwise see, or replace, the exception
    // of the failure that is unwinding the call.
    ExceptionGuard keep;
    PyBuffer_Release(&buffer_);
}

bool BufferOwner::in_place() const noexcept {
    if (!held_ || !buffer_.obj) return true;
    ExceptionGuard keep;
    Py_buffer now{};
    if (PyObject_GetBuffer(buffer_.obj, &now, flags_) != 0) {
        PyErr_Clear();
        return false;
    }
    bool same = now.buf == buffer_.buf && now.len == buffer_.len && now.ndim == buffer_.ndim &&
                now.itemsize == buffer_.itemsize;
    for (int d = 0; same && d < 2 && d < now.ndim; ++d)
        same = (now.shape ? now.shape[d] : 0) == shape_[d] && (now.strides ? now.strides[d] : 0) == strides_[d];
    PyBuffer_Release(&now);
    return same;
}

bool acquire_view(PyObject* object, Element element, int rank, Acceptance acceptance,
                  bool writable, BufferOwner& owner, RawView& view) {
    view = RawView{};
    view.rank = rank;
    if (object == Py_None) {
        view.none = true;
        return true;
    }

    const ElementNames& names = names_of(element);
    const ElementType& type = acceptance == Acceptance::ndarray
                                  ? names.ndarray
                                  : (writable ? names.writable_buffer : names.readonly_buffer);
    int flags = PyBUF_FORMAT | PyBUF_STRIDES;
    if (acceptance == Acceptance::buffer) flags = PyBUF_FORMAT | PyBUF_INDIRECT;
    if (writable) flags |= PyBUF_WRITABLE;
    if (!owner.acquire(object, flags)) return false;
    const Py_buffer& b = owner.buffer();
    if (!check_buffer(b, rank, type, acceptance)) {
        owner.release();
        return false;
    }

    view.data = static_cast<char*>(b.buf);
    view.itemsize = b.itemsize;
    view.writable = writable;
    // An exporter that leaves out shape or strides describes a C-contiguous
    // block; fill them in rather than read through a null pointer.
    Py_ssize_t stride = b.itemsize;
    for (int d = rank - 1; d >= 0; --d) {
        view.shape[d] = b.shape ? b.shape[d] : (rank == 1 ? b.len / b.itemsize : 0);
        view.strides[d] = b.strides ? b.strides[d] : stride;
        stride *= view.shape[d];
    }
    return true;
}

}  // namespace tessik
