// The prepared response kept across calls (response.hpp).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "response.hpp"

namespace tessik::engine {

namespace {

// The kept response: which objects it came from, and the copies its
// contents are compared with (indices and values are the prepared ones).
// An array whose elements lie in an immutable bytes object: its view (first
// element, length, stride) and a reference to the bytes, which keeps them.
// No code of Python or NumPy can write those elements (NumPy refuses to make
// an array over bytes writable), so the same view of the same bytes holds the
// same contents, and comparing the view is comparing the contents.
struct FrozenView {
    nb::object owner;  // the bytes object
    const char* first = nullptr;
    std::ptrdiff_t length = 0;
    std::ptrdiff_t stride = 0;
    bool same(const FrozenView& other) const noexcept {
        return owner.is_valid() && owner.ptr() == other.owner.ptr() && first == other.first &&
               length == other.length && stride == other.stride;
    }
};

// The frozen view of a checked rank-1 array, or one without owner when its
// elements are not all inside an immutable bytes object.  Reads the array's
// base, and the bases of NumPy's own arrays below it (an attribute of
// NumPy's own type, which runs no Python code), and its buffer; O(1) in its
// length.
FrozenView frozen_view(const ArrayArg& array, std::size_t itemsize) {
    FrozenView view;
    nb::object base = nb::steal(PyObject_GetAttrString(array.base.ptr(), "base"));
    // Views of views: down the chain of NumPy's own arrays to the owner.
    while (base.is_valid() && Py_TYPE(base.ptr()) == Py_TYPE(array.base.ptr()))
        base = nb::steal(PyObject_GetAttrString(base.ptr(), "base"));
    if (!base.is_valid()) throw nb::python_error();
    if (!PyBytes_CheckExact(base.ptr())) return view;
    HeldArray held;
    if (!held.take(array.base.ptr(), false)) throw nb::python_error();
    if (held.ndim() != 1) return view;
    const char* const begin = PyBytes_AS_STRING(base.ptr());
    const char* const end = begin + PyBytes_GET_SIZE(base.ptr());
    const std::ptrdiff_t n = held.shape(0), stride = held.stride(0);
    const char* const first = held.data();
    if (n > 0) {
        const char* const last = first + (n - 1) * stride;
        const char* const low = std::min(first, last);
        const char* const high = std::max(first, last);
        if (low < begin || high + itemsize > end) return view;
    }
    view.owner = std::move(base);
    view.first = first;
    view.length = n;
    view.stride = stride;
    return view;
}

struct Kept {
    PyObject* offsets = nullptr;  // borrowed: only compared, and dropped by the weak reference's callback
    PyObject* indices = nullptr;
    PyObject* values = nullptr;
    std::ptrdiff_t m = 0;
    bool has_sensitivity = false;
    LargeVector<std::int64_t> offsets_copy;
    LargeVector<double> sensitivity_copy;
    // The views of offsets, indices and values when all three are frozen.
    FrozenView frozen[3];
    std::shared_ptr<PreparedResponse> prepared;
    nb::object watch;  // a weak reference to the offsets array
};

// Never destroyed: it may hold Python references, and the interpreter is
// gone when static destructors run.  Touched only with the lock held.
Kept& kept() {
    static Kept* k = new Kept();
    return *k;
}

void forget() {
    Kept& k = kept();
    k.prepared.reset();
    k.offsets_copy = {};
    k.sensitivity_copy = {};
    k.offsets = k.indices = k.values = nullptr;
    for (FrozenView& view : k.frozen) view = FrozenView{};
    k.watch = nb::object();
}

// Whether the array holds exactly `count` elements equal, bit for bit, to
// data.  Runs no Python code.
template <class T>
bool same_contents(const ArrayArg& array, const T* data, std::size_t count) {
    HeldArray held;
    if (!held.take(array.base.ptr(), false)) throw nb::python_error();
    const Strided<T, 2> view = held.view2<T>();
    if (static_cast<std::size_t>(view.shape[0] * view.shape[1]) != count) return false;
    if (PyBuffer_IsContiguous(held.buffer(), 'C'))
        return count == 0 || std::memcmp(view.data, data, count * sizeof(T)) == 0;
    std::size_t at = 0;
    for (std::ptrdiff_t r = 0; r < view.shape[0]; ++r)
        for (std::ptrdiff_t c = 0; c < view.shape[1]; ++c) {
            const T v = view(r, c);
            if (std::memcmp(&v, &data[at++], sizeof(T)) != 0) return false;
        }
    return true;
}

// Whether the kept response serves this call: the same response contents
// and m, and for a call with a sensitivity (mlem) a response prepared with
// the same one.  A call without (fold) reads no divisor, so any kept
// preparation of the same response serves it.  frozen: the call's views.
// Frozen arrays are compared by their views, O(1); any other array element
// by element.
// Preparations made, and kept responses compared element by element (for
// the tests, through _cache_counts).  Touched only with the lock held.
std::int64_t preparations = 0, comparisons = 0;

bool matches(const Kept& k, const ResponseArgs& args, std::ptrdiff_t m, const ArrayArg* sensitivity,
             const FrozenView (&frozen)[3]) {
    if (!k.prepared || k.m != m || (sensitivity != nullptr && !k.has_sensitivity)) return false;
    const PreparedResponse& p = *k.prepared;
    const bool same_sensitivity =
        sensitivity == nullptr || same_contents(*sensitivity, k.sensitivity_copy.data(), k.sensitivity_copy.size());
    if (k.frozen[0].same(frozen[0]) && k.frozen[1].same(frozen[1]) && k.frozen[2].same(frozen[2]))
        return same_sensitivity;
    if (k.offsets != args.offsets.base.ptr() || k.indices != args.indices.base.ptr() ||
        k.values != args.values.base.ptr())
        return false;
    ++comparisons;
    return same_contents(args.offsets, k.offsets_copy.data(), k.offsets_copy.size()) &&
           same_contents(args.indices, p.own_indices.data(), p.own_indices.size()) &&
           same_contents(args.values, p.own_values.data(), p.own_values.size()) && same_sensitivity;
}

}  // namespace

std::shared_ptr<PreparedResponse> prepared_response(const char* function, const ResponseArgs& args,
                                                    std::ptrdiff_t m, const ArrayArg* sensitivity,
                                                    const std::string& channels) {
    Kept& k = kept();
    FrozenView frozen[3] = {frozen_view(args.offsets, sizeof(std::int64_t)),
                            frozen_view(args.indices, sizeof(std::int32_t)),
                            frozen_view(args.values, sizeof(double))};
    if (matches(k, args, m, sensitivity, frozen)) return k.prepared;
    ++preparations;
    OwnedCsr csr = copy_response(args);
    LargeVector<double> s = sensitivity ? copy_contents<double>(*sensitivity) : LargeVector<double>{};
    refuse_csr_fault(function, csr.view(m), channels);
    auto prepared = std::make_shared<PreparedResponse>();
    LargeVector<std::int64_t> offsets = std::move(csr.offsets);
    prepare_response(offsets, std::move(csr.indices), std::move(csr.values), m, sensitivity ? s.data() : nullptr,
                     *prepared);
    // Kept only for arrays that can be watched: the weak reference frees the
    // copies with the response.  (Creating it may run Python code, a
    // garbage collection, but nothing of this call is read after it.)
    forget();
    // Never released, as the kept response itself.
    static PyObject* const drop = nb::cpp_function([](nb::handle) { forget(); }).release().ptr();
    PyObject* watch = PyWeakref_NewRef(args.offsets.base.ptr(), drop);
    if (watch == nullptr) {
        PyErr_Clear();
        return prepared;
    }
    k.watch = nb::steal(watch);
    k.offsets = args.offsets.base.ptr();
    k.indices = args.indices.base.ptr();
    k.values = args.values.base.ptr();
    k.m = m;
    k.has_sensitivity = sensitivity != nullptr;
    k.offsets_copy = std::move(offsets);
    k.sensitivity_copy = std::move(s);
    if (frozen[0].owner.is_valid() && frozen[1].owner.is_valid() && frozen[2].owner.is_valid())
        for (int a = 0; a < 3; ++a) k.frozen[a] = std::move(frozen[a]);
    k.prepared = prepared;
    return prepared;
}

nb::object cache_counts_function() {
    return nb::make_tuple(nb::int_(preparations), nb::int_(comparisons));
}

}  // namespace tessik::engine
