// Module definition and import-time initialisation.
//
// All state is process-wide (state.hpp): the module serves the first
// interpreter that loads it, is initialised once, and keeps its objects
// until the process ends.
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <iterator>

#include "function_type.hpp"
#include "routine_tables.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace tessik {
namespace {

namespace msg = texts::msg;
using texts::Name;

// ---------------------------------------------------------------- creation

// Copies one attribute of the module spec into the namespace; an attribute
// that the module spec lacks is skipped.  `skip_none`: store only a value
// other than None.
bool copy_spec_attribute(PyObject* spec, PyObject* dict, Name from, Name to, bool skip_none) {
    // `from` is the attribute's name on the spec and `to` the key in the module dictionary.
    Ref value(PyObject_GetAttr(spec, name(from)));
    if (!value) {
        // Only a missing attribute is tolerated; an error of another kind raised by the lookup
        // ends the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) return true;
    return PyDict_SetItem(dict, name(to), value.get()) == 0;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    // -1 is also the error value, hence the PyErr_Occurred test.
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // -1 in the state means that no interpreter has been recorded. The first one to get here
    // claims the process, and a different id is refused from then on.
    if (state.interpreter_id == -1) {
        state.interpreter_id = id;
    } else if (state.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError, msg::interpreter_change);
        return nullptr;
    }
    // A repeated import receives the existing module; execute recognises it and does nothing.
    if (state.module) return Py_NewRef(state.module);

    // The names of the module spec attributes are needed before the constants exist.
    if (!create_constants()) return nullptr;
    Ref module_name(PyObject_GetAttr(spec, name(Name::name)));
    if (!module_name) return nullptr;
    Ref module(PyModule_NewObject(module_name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!dict) return nullptr;
    // Only the search locations skip None: a plain module has None there, and setting __path__
    // would make it look like a package.
    if (!copy_spec_attribute(spec, dict, Name::loader, Name::dunder_loader, false) ||
        !copy_spec_attribute(spec, dict, Name::origin, Name::dunder_file, false) ||
        !copy_spec_attribute(spec, dict, Name::parent, Name::dunder_package, false) ||
        !copy_spec_attribute(spec, dict, Name::submodule_search_locations, Name::dunder_path, true))
        return nullptr;
    return module.release();
}

// ------------------------------------------------------------- NumPy check

// Slots of NumPy's exported function table (numpy/__multiarray_api.h).
constexpr int slot_abi_version = 0;
constexpr int slot_endianness = 210;
constexpr int slot_feature_version = 211;
constexpr unsigned int abi_numpy_2 = 0x02000000;
constexpr unsigned int api_numpy_1_25 = 0x11;
constexpr int little_endian = 1;

// Returns false with or without an exception set, which is why the caller replaces whatever is
// there with one message.
bool numpy_interface_ok() {
    Ref umath(PyImport_Import(name(Name::umath_2)));
    // Only a missing module leads to the second name; an import that fails in another way is a
    // failure of the check.
    if (!umath && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        umath = Ref(PyImport_Import(name(Name::umath_1)));
    }
    if (!umath) return false;
    Ref capsule(PyObject_GetAttr(umath.get(), name(Name::array_api)));
    if (!capsule) return false;
    if (Py_TYPE(capsule.get()) != &PyCapsule_Type) return false;
    // The null name matches only a capsule that was created without a name.
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) return false;
    using version_fn = unsigned int (*)();
    using endianness_fn = int (*)();
    // The table holds untyped pointers, so each slot is cast to its function's signature before
    // the call. An ABI number up to 0x02000000 passes, which lets in the 1.x value 0x01000009; a
    // feature version of 0x10 fails and 0x11 passes.
    if (reinterpret_cast<version_fn>(table[slot_abi_version])() > abi_numpy_2) return false;
    if (reinterpret_cast<version_fn>(table[slot_feature_version])() < api_numpy_1_25) return false;
    if (reinterpret_cast<endianness_fn>(table[slot_endianness])() != little_endian) return false;
    return true;
}

bool import_numpy_interface() {
    if (numpy_interface_ok()) return true;
    // One message for every way the check can fail, without chaining.
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, msg::numpy_import);
    return false;
}

// ------------------------------------------------------------ type objects

// How an instance size larger than the one we were built against is taken.
enum class Larger { accept, warn };

// Compares a type's instance size with the expected one: smaller is an error, larger is accepted
// or warned about as `larger` says. On success `keep`, if given, receives a reference that the
// caller owns; on failure it is untouched.
bool test_type(PyObject* module, const char* module_text, Name type_name, Py_ssize_t expected,
               Larger larger, PyObject** keep = nullptr) {
    Ref type(PyObject_GetAttr(module, name(type_name)));
    if (!type) return false;
    const char* type_text = texts::text(type_name);
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, msg::not_a_type, module_text, type_text);
        return false;
    }
    Py_ssize_t found = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
    if (found < expected) {
        PyErr_Format(PyExc_ValueError, msg::type_size_smaller, module_text, type_text, expected, found);
        return false;
    }
    if (found > expected && larger == Larger::warn) {
        char text[200];
        std::snprintf(text, sizeof text, msg::type_size_larger, module_text, type_text, expected, found);
        // A warning filter can turn the warning into an exception, and then the import fails.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 0) < 0) return false;
    }
    if (keep) *keep = type.release();
    return true;
}

bool test_type_objects() {
    Ref builtins(PyImport_Import(name(Name::builtins)));
    if (!builtins) return false;
    if (!test_type(builtins.get(), texts::text(Name::builtins), Name::type, sizeof(PyHeapTypeObject), Larger::warn))
        return false;
    Ref numpy(PyImport_Import(name(Name::numpy)));
    if (!numpy) return false;
    // Only the object header of NumPy's types is relied on.
    constexpr Py_ssize_t header = sizeof(PyObject);
    // Larger::accept marks the types whose instances are expected to exceed the bare header, so
    // that they cause no warning on each import.
    struct {
        Name type;
        Larger larger;
    } const numpy_types[] = {
        {Name::dtype, Larger::accept},         {Name::flatiter, Larger::accept},
        {Name::broadcast, Larger::accept},     {Name::ndarray, Larger::accept},
        {Name::generic, Larger::warn},         {Name::number, Larger::warn},
        {Name::integer, Larger::warn},         {Name::signedinteger, Larger::warn},
        {Name::unsignedinteger, Larger::warn}, {Name::inexact, Larger::warn},
        {Name::floating, Larger::warn},        {Name::complexfloating, Larger::warn},
        {Name::flexible, Larger::warn},        {Name::character, Larger::warn},
        {Name::ufunc, Larger::accept},
    };
    for (const auto& t : numpy_types) {
        PyObject* keep = nullptr;
        bool is_ndarray = t.type == Name::ndarray;
        if (!test_type(numpy.get(), texts::text(Name::numpy), t.type, header, t.larger, is_ndarray ? &keep : nullptr))
            return false;
        // Takes over the reference from test_type and releases the one that an earlier, failed
        // import may have left.
        if (is_ndarray) Py_XSETREF(state.ndarray_type, keep);
    }
    return true;
}

// --------------------------------------------------------------- execution

bool bind(PyObject* dict, Name key, PyObject* value) {
    return PyDict_SetItem(dict, name(key), value) == 0;
}

// The code objects of the functions, in the order of `routines`; equal
// argument-name tuples are shared.
bool make_codes(Ref (&codes)[std::size(routines)]) {
    Ref shared(PyDict_New());
    if (!shared) return false;
    for (std::size_t f = 0; f < std::size(routines); ++f) {
        const Signature& s = *routines[f];
        Ref varnames(PyTuple_New(s.count));
        if (!varnames) return false;
        for (int p = 0; p < s.count; ++p)
            PyTuple_SET_ITEM(varnames.get(), p, Py_NewRef(name(s.params[p].name)));
        // Returns the tuple already stored under an equal key, or stores this one. The result is
        // borrowed from `shared`, which outlives the new_code call that uses it.
        PyObject* canonical = PyDict_SetDefault(shared.get(), varnames.get(), varnames.get());
        if (!canonical) return false;
        codes[f] = Ref(new_code(s, canonical));
        if (!codes[f]) return false;
    }
    return true;
}

// Clearing module and globals lets a later import start again; otherwise execute would refuse the
// new module as a reinitialisation. The constants and the function type are kept for that attempt.
int fail_import(int line) {
    add_traceback(Name::q_init, line);
    Py_CLEAR(state.module);
    Py_CLEAR(state.globals);
    return -1;
}

// The same reset for the steps before the NumPy check, without a traceback entry.
int fail_import_early() {
    Py_CLEAR(state.module);
    Py_CLEAR(state.globals);
    return -1;
}

int execute(PyObject* module) {
    // The import system runs this step again when create has returned the existing module, and
    // everything is already in place.
    if (state.module == module) return 0;
    if (state.module) {
        PyErr_SetString(PyExc_RuntimeError, msg::reinitialisation);
        return -1;
    }
    PyObject* dict = PyModule_GetDict(module);
    if (!dict) return -1;
    // Set before the steps below because they depend on it: new_function copies state.globals into
    // each function. From here on every failure must go through one of the fail_import functions.
    state.module = Py_NewRef(module);
    state.globals = Py_NewRef(dict);

    if (!create_constants()) return fail_import_early();
    if (!state.builtins) {
        state.builtins = PyImport_Import(name(Name::builtins));
        if (!state.builtins) return fail_import_early();
    }
    if (PyObject_SetAttr(module, name(Name::dunder_builtins), state.builtins) < 0)
        return fail_import_early();

    // Py_Version is the running interpreter's number, while the PY_ macros were fixed at build
    // time. 0x030C01F0 gives 3 and 12. A differing micro version is not looked at.
    const int running_major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int running_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (running_major != PY_MAJOR_VERSION || running_minor != PY_MINOR_VERSION) {
        char text[200];
        std::snprintf(text, sizeof text, msg::version_mismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                      texts::module_name, msg::does_not_match, running_major, running_minor);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) < 0) return fail_import_early();
    }

    if (!import_numpy_interface()) return fail_import(texts::line::init);

    PyObject* modules = PyImport_GetModuleDict();
    // Registers the module under its full name when the import used another one; an existing entry
    // is left alone.
    int registered = PyDict_Contains(modules, name(Name::module_name));
    if (registered < 0) return fail_import(texts::line::init);
    if (!registered && PyDict_SetItem(modules, name(Name::module_name), module) < 0)
        return fail_import(texts::line::init);

    // The interpreter's own built-ins must be there; a stripped builtins
    // module is not one this module can run under.
    for (Name builtin : {Name::dunder_import, Name::enumerate, Name::Ellipsis, Name::id}) {
        // The reference is borrowed. A missing key sets no exception, so the NameError is raised
        // only if the lookup itself did not fail.
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(state.builtins), name(builtin));
        if (!found) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, msg::name_not_defined, name(builtin));
            return fail_import(texts::line::init);
        }
    }

    Ref defaults[std::size(routines)];
    for (std::size_t f = 0; f < std::size(routines); ++f) {
        defaults[f] = Ref(new_defaults(*routines[f]));
        // Null without an exception means that the routine has no optional parameters.
        if (!defaults[f] && PyErr_Occurred()) return fail_import(texts::line::init);
    }
    Ref codes[std::size(routines)];
    if (!make_codes(codes)) return fail_import(texts::line::init);

    // Both must succeed before the functions are made: new_function needs the type, and
    // test_type_objects also stores NumPy's ndarray type in the state.
    if (!create_function_type() || !test_type_objects()) return fail_import(texts::line::init);

    Ref numpy;
    {
        // A sys.modules lookup gives a borrowed reference and an import gives an owned one, so the
        // two are wrapped differently. A lookup error leaves numpy empty and its exception set.
        PyObject* cached = PyDict_GetItemWithError(modules, name(Name::numpy));
        numpy = cached ? Ref::borrow(cached) : Ref(PyErr_Occurred() ? nullptr : PyImport_Import(name(Name::numpy)));
    }
    if (!numpy || !bind(dict, Name::np, numpy.get())) return fail_import(texts::line::init_numpy);

    // The ratio of a Gaussian's full width at half maximum to its standard
    // deviation, 2*sqrt(2*ln 2).  Doubling is exact, so l + l and s + s are
    // the multiplications by two.
    const double l = std::log(2.0);
    // In numbers: l = 0.693147, t = 1.386294, s = 1.177410, and the stored factor is 2.354820.
    const double t = l + l;
    const double s = std::sqrt(t);
    state.sigma_to_fwhm = s + s;

    for (std::size_t f = 0; f < std::size(routines); ++f) {
        const Signature& signature = *routines[f];
        // The function takes its own references to the code and defaults, so the local arrays can
        // be released on return. A failure is reported at the first line of the routine concerned.
        Ref function(new_function(signature, codes[f].get(), defaults[f].get()));
        if (!function || !bind(dict, signature.name, function.get())) return fail_import(signature.first_line);
    }

    Ref test(PyDict_New());
    if (!test || !bind(dict, Name::dunder_test, test.get())) return fail_import(texts::line::init);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {0, nullptr},
};

// Multi-phase initialisation needs a size that is not negative; 0 asks for no per-module memory,
// as the state is process-wide.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    texts::short_module_name,
    nullptr,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tessik

// Hands over only the definition; the import system then runs create and, with the module it
// returned, execute.
PyMODINIT_FUNC PyInit_deconvolution(void) { return PyModuleDef_Init(&tessik::definition); }
