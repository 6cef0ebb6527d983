#include "buffer.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#include "ref.hpp"
#include "state.hpp"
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

// The leading fields of NumPy's PyArrayObject_fields (numpy/ndarraytypes.h),
// laid out alike in NumPy 1.x and 2.x; an instance of ndarray or of any
// subclass starts with them.  Read directly, they say where the array's
// memory is now without asking the array anything that Python code could
// answer (a subclass may override .base, .ctypes or __buffer__).
struct NumpyArrayHead {
    PyObject_HEAD
    char* data;
    int nd;
    Py_intptr_t* dimensions;
    Py_intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

// NPY_ARRAY_OWNDATA: the array's memory is its own, freed with it.
constexpr int numpy_owndata = 0x0004;

// CPython 3.12 hands out the buffer of a class with a Python __buffer__
// through a private wrapper object (Objects/typeobject.c): the memoryview
// that __buffer__ returned, and the object.  The wrapper type exports no
// buffer of its own, so asking it again fails; the memoryview inside is
// where the memory came from.  The type is known by its name and by being
// a static type with that layout and a release but no get slot.
struct BufferWrapper {
    PyObject_HEAD
    PyObject* mv;
    PyObject* obj;
};

bool is_buffer_wrapper(PyObject* o) noexcept {
    PyTypeObject* t = Py_TYPE(o);
    return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && t->tp_basicsize == sizeof(BufferWrapper) && t->tp_as_buffer &&
           !t->tp_as_buffer->bf_getbuffer && std::strcmp(t->tp_name, "_buffer_wrapper") == 0;
}

// Whether asking `o` for a buffer runs Python code: a class defined in
// Python (a heap type) with its own __buffer__.  Such an exporter is asked
// only where the call asks it anyway, never by a check.  A heap type made
// in C (PyType_FromSpec with a buffer slot) has a __buffer__ too, the slot
// wrapper of its C function: that one runs no Python code.
bool python_exporter(PyObject* o) noexcept {
    // A static type has only static bases and no __buffer__ of Python (and
    // its tp_mro need not be set: the interpreter may keep it elsewhere).
    if (!(Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* mro = Py_TYPE(o)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || !t->tp_dict) continue;
        PyObject* entry = PyDict_GetItemWithError(t->tp_dict, name(texts::Name::dunder_buffer));
        if (entry) {
            if (Py_IS_TYPE(entry, &PyWrapperDescr_Type)) continue;
            return true;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// What a memoryview's memory came from: the object its managed buffer
// holds.  Null once the memoryview is released: its buffer then still names
// that object, but no longer holds a reference to it, and the object may
// be gone while memory it shared lives on.
PyObject* memoryview_source(PyObject* o) noexcept {
    const auto* view = reinterpret_cast<const PyMemoryViewObject*>(o);
    if ((view->flags & _Py_MEMORYVIEW_RELEASED) || !view->mbuf ||
        (view->mbuf->flags & _Py_MANAGED_BUFFER_RELEASED))
        return nullptr;
    return view->mbuf->master.obj;
}

Py_ssize_t element_count(const NumpyArrayHead& a) noexcept {
    Py_ssize_t count = 1;
    for (int d = 0; d < a.nd; ++d) count *= a.dimensions[d];
    return count;
}

// Chains longer than this are not followed (NumPy collapses its own to one
// step); such a buffer is checked as before, through its exporter.
constexpr int owner_depth = 64;

}  // namespace

void BufferOwner::find_owner() noexcept {
    owner_ = MemoryOwner{};
    askable_ = false;
    PyObject* o = buffer_.obj;
    for (int depth = 0; o && depth < owner_depth; ++depth) {
        if (PyMemoryView_Check(o)) {
            // A released one cuts the chain: what its memory belongs to is
            // not known (as for a capsule base), and taken as the chain holds it.
            o = memoryview_source(o);
            if (!o) return;
            continue;
        }
        if (is_buffer_wrapper(o)) {
            o = reinterpret_cast<BufferWrapper*>(o)->mv;
            continue;
        }
        if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(state.ndarray_type))) {
            // An array that owns its memory is the owner even with a base
            // (a write-back copy keeps the array it is written back to).
            const auto* a = reinterpret_cast<const NumpyArrayHead*>(o);
            if (a->base && !(a->flags & numpy_owndata)) {
                o = a->base;
                continue;
            }
            owner_ = MemoryOwner{MemoryOwner::array, Ref::borrow(o), a->data, element_count(*a), a->descr, 0};
            askable_ = true;
            return;
        }
        // An exporter of its own: the one asked, or one that a memoryview or
        // an ndarray base leads to, asked for all of its buffer.
        if (o == buffer_.obj) {
            owner_ = MemoryOwner{MemoryOwner::exporter, Ref::borrow(o), nullptr, 0, nullptr, flags_};
            askable_ = true;
            return;
        }
        // What an exporter written in Python exports is known only by
        // asking it, which a check must not do: np.frombuffer of such an
        // object, say.  Its memory is then taken as the chain holds it.
        if (python_exporter(o)) return;
        ExceptionGuard keep;
        Py_buffer whole{};
        if (PyObject_GetBuffer(o, &whole, PyBUF_FULL_RO) != 0) {
            // Not an exporter (a capsule as an ndarray's base, say): nothing
            // to ask, and the memory lives as long as the chain holds it.
            PyErr_Clear();
            return;
        }
        owner_ = MemoryOwner{MemoryOwner::exporter, Ref::borrow(o), static_cast<const char*>(whole.buf), whole.len,
                             nullptr, PyBUF_FULL_RO};
        PyBuffer_Release(&whole);
        askable_ = true;
        return;
    }
    if (o) owner_ = MemoryOwner{MemoryOwner::exporter, Ref::borrow(buffer_.obj), nullptr, 0, nullptr, flags_};
}

bool BufferOwner::acquire(PyObject* exporter, int flags) {
    release();
    if (PyObject_GetBuffer(exporter, &buffer_, flags) != 0) return false;
    flags_ = flags;
    for (int d = 0; d < 2 && d < buffer_.ndim; ++d) {
        shape_[d] = buffer_.shape ? buffer_.shape[d] : 0;
        strides_[d] = buffer_.strides ? buffer_.strides[d] : 0;
    }
    held_ = true;
    find_owner();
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
    owner_.object = Ref();
}

BufferOwner::Place BufferOwner::in_place() const noexcept {
    if (!held_) return Place::same;
    const MemoryOwner& o = owner_;
    switch (o.kind) {
        case MemoryOwner::unknown: return Place::same;
        case MemoryOwner::array: {
            const auto* a = reinterpret_cast<const NumpyArrayHead*>(o.object.get());
            const bool same = a->data == o.data && a->descr == o.descr && element_count(*a) == o.size;
            return same ? Place::same : Place::moved;
        }
        case MemoryOwner::exporter: break;
    }
    // A class that has been given a Python __buffer__ since the buffer was
    // acquired would run Python code in the middle of the check: what its
    // memory is now cannot be known without it, and is taken as moved.
    if (python_exporter(o.object.get())) return Place::moved;
    Py_buffer now{};
    if (PyObject_GetBuffer(o.object.get(), &now, o.flags) != 0) {
        // Out of memory says nothing about where the buffer is: that
        // exception is the call's.  Any other refusal is an exporter that no
        // longer gives what it gave.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return Place::failed;
        PyErr_Clear();
        return Place::moved;
    }
    bool same;
    if (o.object.get() == buffer_.obj) {
        same = now.buf == buffer_.buf && now.len == buffer_.len && now.ndim == buffer_.ndim &&
               now.itemsize == buffer_.itemsize;
        for (int d = 0; same && d < 2 && d < now.ndim; ++d)
            same = (now.shape ? now.shape[d] : 0) == shape_[d] && (now.strides ? now.strides[d] : 0) == strides_[d];
    } else {
        same = now.buf == o.data && now.len == o.size;
    }
    {
        ExceptionGuard keep;
        PyBuffer_Release(&now);
    }
    return same ? Place::same : Place::moved;
}

bool OwnedCopy::take(RawView& view) {
    // The block from the lowest to the highest element, strides kept: a
    // zero-stride view of 2^25 elements (as_strided) copies one element.
    if (!view.data || view.length() <= 0) return true;
    const Py_ssize_t reach = (view.length() - 1) * view.strides[0];
    const Py_ssize_t low = reach < 0 ? reach : 0;
    const Py_ssize_t high = (reach > 0 ? reach : 0) + view.itemsize;
    bytes.reset(new (std::nothrow) char[static_cast<std::size_t>(high - low)]);
    if (!bytes) return false;
    std::memcpy(bytes.get(), view.data + low, static_cast<std::size_t>(high - low));
    view.data = bytes.get() - low;
    return true;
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
