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

bool fail_with(std::string&& text) {
    // Format characters can be any byte; Latin-1 maps each to one character.
    Ref message(PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return false;
}

}  // namespace

bool BufferOwner::acquire(PyObject* exporter, int flags) {
    release();
    if (PyObject_GetBuffer(exporter, &buffer_, flags) != 0) return false;
    held_ = true;
    return true;
}

void BufferOwner::release() noexcept {
    if (!held_) return;
    held_ = false;
    if (PyErr_Occurred()) {
        ExceptionGuard keep;
        PyBuffer_Release(&buffer_);
    } else {
        PyBuffer_Release(&buffer_);
    }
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

    if (b.ndim != rank) {
        PyErr_Format(PyExc_ValueError, msg::wrong_ndim, rank, b.ndim);
        owner.release();
        return false;
    }
    if (auto problem = check_format(b.format, type)) {
        fail_with(std::move(*problem));
        owner.release();
        return false;
    }
    if (b.itemsize != static_cast<Py_ssize_t>(type.size)) {
        const char* fmt = acceptance == Acceptance::ndarray ? msg::itemsize_ndarray : msg::itemsize_buffer;
        PyErr_Format(PyExc_ValueError, fmt, b.itemsize, b.itemsize > 1 ? msg::plural_s : msg::singular,
                     type.name, static_cast<Py_ssize_t>(type.size), msg::plural_s);
        owner.release();
        return false;
    }
    // Indirect (PIL-style) axes cannot be read by stride arithmetic.
    if (b.len > 0 && b.suboffsets) {
        for (int d = 0; d < rank; ++d) {
            if (b.shape && b.shape[d] > 1 && !b.strides) {
                PyErr_SetString(PyExc_ValueError, msg::suboffsets_no_strides);
                owner.release();
                return false;
            }
            if (b.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError, msg::not_direct, d);
                owner.release();
                return false;
            }
        }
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
