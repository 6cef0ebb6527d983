// The prepared response kept across calls (response.hpp).
#include <cstring>
#include <memory>
#include <string>

#include "response.hpp"

namespace tessik::engine {

namespace {

// The kept response: which objects it came from, and the copies its
// contents are compared with (indices and values are the prepared ones).
struct Kept {
    PyObject* offsets = nullptr;  // borrowed: only compared, and dropped by the weak reference's callback
    PyObject* indices = nullptr;
    PyObject* values = nullptr;
    std::ptrdiff_t m = 0;
    bool has_sensitivity = false;
    LargeVector<std::int64_t> offsets_copy;
    LargeVector<double> sensitivity_copy;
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

bool matches(const Kept& k, const ResponseArgs& args, std::ptrdiff_t m, const ArrayArg* sensitivity) {
    if (!k.prepared || k.offsets != args.offsets.base.ptr() || k.indices != args.indices.base.ptr() ||
        k.values != args.values.base.ptr() || k.m != m || k.has_sensitivity != (sensitivity != nullptr))
        return false;
    const PreparedResponse& p = *k.prepared;
    return same_contents(args.offsets, k.offsets_copy.data(), k.offsets_copy.size()) &&
           same_contents(args.indices, p.own_indices.data(), p.own_indices.size()) &&
           same_contents(args.values, p.own_values.data(), p.own_values.size()) &&
           (sensitivity == nullptr ||
            same_contents(*sensitivity, k.sensitivity_copy.data(), k.sensitivity_copy.size()));
}

}  // namespace

std::shared_ptr<PreparedResponse> prepared_response(const char* function, const ResponseArgs& args,
                                                    std::ptrdiff_t m, const ArrayArg* sensitivity,
                                                    const std::string& channels) {
    Kept& k = kept();
    if (matches(k, args, m, sensitivity)) return k.prepared;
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
    k.prepared = prepared;
    return prepared;
}

}  // namespace tessik::engine
