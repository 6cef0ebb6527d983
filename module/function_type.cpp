/*
 * Defines a garbage-collected Python callable that carries a C++ Signature and forwards vectorcall
 * arguments to bind_and_call. The type has to exist in the shared state before an instance can be
 * made, so create_function_type runs before new_function. new_defaults and new_code turn the same
 * signature into the tuple and code object that new_function stores for introspection. Calls read
 * the signature alone, so the stored Python objects describe the function without steering it.
 */
#include "function_type.hpp"

#include <algorithm>
#include <new>

#include <structmember.h>

#include "ref.hpp"
#include "state.hpp"

namespace tessik {
namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed: dealloc never frees it, so the signature must outlive every function object made
    // from it.
    const Signature* signature;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    // Null stands for None; get_defaults makes the translation.
    PyObject* defaults;
    PyObject* annotations;
    // Null until new_function has filled it, and again after clear.
    PyObject* dict;
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Signature& s = *as_function(self)->signature;
    // No C++ exception may reach the interpreter.  The routine bodies have
    // a boundary of their own (run_body), which adds their entry; this one
    // serves the binding.
    try {
        // PyVectorcall_NARGS strips the flag bit that callers may set in nargsf. A Python error
        // from the binding is returned from here directly, without the traceback entry added
        // below.
        return bind_and_call(s, args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_SystemError, texts::msg::internal_error, texts::module_name);
    }
    // Reached only from the two handlers, once a Python exception has been set.
    add_traceback(s.qualname, s.first_line);
    return nullptr;
}

// An instance of a heap type owns a reference to its type, so the type is visited along with the
// fields that can take part in a cycle.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    return 0;
}

// Breaks cycles but leaves name, qualname, module and code in place, so repr and reduce still work
// on a cleared object. The getters for defaults and annotations accept the nulls left here.
int clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-cleared object. The type is
// read before the memory is freed and released last, because the instance held a reference to it.
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->code);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat(texts::msg::function_repr, as_function(self)->qualname, self);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}

// Deleting the attribute arrives as a null value and has the same effect as assigning None.
int set_defaults(PyObject* self, PyObject* value, void*) {
    // As for Python functions: a tuple or None; only introspection reads it.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, texts::msg::defaults_tuple);
        return -1;
    }
    // The new value is in place before the old one is released, since that release can run
    // arbitrary code that reads this field.
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    // new_function already supplies a dictionary, so this branch serves an object whose fields
    // clear has emptied.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

PyObject* reduce(PyObject* self, PyObject*) {
    // A string: pickle stores a reference to module.qualname.
    return Py_NewRef(as_function(self)->qualname);
}

// PyType_FromSpec takes the vectorcall and dict offsets from the first two entries. The object
// entries raise AttributeError when their field is null, as globals is after clear.
PyMemberDef members[] = {
    {texts::attr::vectorcalloffset, Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {texts::attr::dictoffset, Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {texts::attr::name, Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {texts::attr::qualname, Py_T_OBJECT_EX, offsetof(Function, qualname), Py_READONLY, nullptr},
    {texts::attr::module, Py_T_OBJECT_EX, offsetof(Function, module), Py_READONLY, nullptr},
    {texts::attr::code, Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {texts::attr::globals, Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {texts::attr::doc, get_none, nullptr, nullptr, nullptr},
    {texts::attr::closure, get_none, nullptr, nullptr, nullptr},
    {texts::attr::kwdefaults, get_none, nullptr, nullptr, nullptr},
    {texts::attr::defaults, get_defaults, set_defaults, nullptr, nullptr},
    {texts::attr::annotations, get_annotations, nullptr, nullptr, nullptr},
    {texts::attr::dict, PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {texts::attr::reduce, reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Python code can neither instantiate the type nor change its attributes, so instances come from
// new_function with their fields set.
PyType_Spec spec = {
    texts::function_type_name,
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// The 3.12 location table of a code object, in fixed storage: one entry
// per listed line, at most 1 + 5 + 1 of them, each of at most 7 bytes.
struct LineTable {
    // Seven bytes are one head byte plus a 32-bit value cut into groups of six bits, which takes
    // at most six bytes.
    unsigned char bytes[(max_params + 2) * 7];
    int size = 0;

    // One entry: `units` code units (1 ... 8) on the line `delta` lines
    // after the previous entry, no columns.
    void append(int units, int delta) {
        constexpr int no_columns = 13;
        // The top bit marks the start of an entry and the low three bits hold units - 1, so one
        // unit gives 0x80 | 0x68 | 0 = 0xE8.
        bytes[size++] = static_cast<unsigned char>(0x80 | (no_columns << 3) | (units - 1));
        // The sign moves to the lowest bit: 3 becomes 6 and -3 becomes 7.
        unsigned int zigzag = delta < 0 ? (static_cast<unsigned int>(-delta) << 1) | 1u
                                        : static_cast<unsigned int>(delta) << 1;
        // Low groups go first, and 0x40 says that another follows. A delta of 40 gives zigzag 80,
        // stored as 0x50 and then 0x01.
        while (zigzag >= 64) {
            bytes[size++] = static_cast<unsigned char>(0x40 | (zigzag & 63));
            zigzag >>= 6;
        }
        bytes[size++] = static_cast<unsigned char>(zigzag);
    }
};

}  // namespace

bool create_function_type() {
    // The type survives a failed import, so a later attempt reuses it.
    if (state.function_type) return true;
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) return false;
    state.function_type = reinterpret_cast<PyTypeObject*>(type);
    return true;
}

PyObject* new_function(const Signature& signature, PyObject* code, PyObject* defaults) {
    // The memory behind the object header is not initialised, so every field must be set before
    // PyObject_GC_Track lets the collector see the object.
    Function* f = PyObject_GC_New(Function, state.function_type);
    if (!f) return nullptr;
    f->vectorcall = call;
    f->signature = &signature;
    f->name = Py_NewRef(name(signature.name));
    f->qualname = Py_NewRef(name(signature.name));
    f->module = Py_NewRef(name(texts::Name::module_name));
    f->globals = Py_NewRef(state.globals);
    f->code = Py_NewRef(code);
    f->defaults = Py_XNewRef(defaults);
    f->annotations = nullptr;
    f->dict = nullptr;
    PyObject_GC_Track(f);
    // From here an early return releases the object through dealloc. The two dictionaries are made
    // only now, because their allocation may start a collection, which finds null fields and skips
    // them.
    Ref owner(reinterpret_cast<PyObject*>(f));
    f->annotations = PyDict_New();
    f->dict = PyDict_New();
    if (!f->annotations || !f->dict) return nullptr;
    return owner.release();
}

PyObject* new_code(const Signature& signature, PyObject* varnames) {
    // One code unit per listed line.
    LineTable table;
    // Starting at first_line makes the first entry's delta 0; each later delta is relative to the
    // line listed before it.
    int previous = signature.first_line;
    int units = 0;
    auto list = [&](int line) {
        table.append(1, line - previous);
        previous = line;
        ++units;
    };
    list(signature.first_line);
    for (int p = 0; p < signature.count; ++p)
        if (signature.params[p].line) list(signature.params[p].line);
    list(signature.body_line);
    Ref code_bytes(PyBytes_FromStringAndSize(nullptr, 2 * units));
    if (!code_bytes) return nullptr;
    std::fill_n(PyBytes_AS_STRING(code_bytes.get()), 2 * units, '\0');
    Ref line_table(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table.bytes), table.size));
    if (!line_table) return nullptr;
    // All parameters can be passed by position or by name, and there are no locals beyond them, so
    // varnames must hold exactly this many names.
    const int argcount = signature.count;
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        argcount, 0, 0, argcount, 0, CO_OPTIMIZED | CO_NEWLOCALS, code_bytes.get(),
        state.empty_tuple, state.empty_tuple, varnames, state.empty_tuple, state.empty_tuple,
        name(texts::Name::file_name), name(signature.name), name(signature.name),
        signature.first_line, line_table.get(), state.empty_bytes));
}

// ML_EM_cy has 9 parameters, 5 of them required, which gives the tuple (30, False, 0.001, False).
PyObject* new_defaults(const Signature& signature) {
    const int optional = signature.count - signature.required;
    if (optional == 0) return nullptr;
    Ref defaults(PyTuple_New(optional));
    if (!defaults) return nullptr;
    for (int i = 0; i < optional; ++i) {
        // Relies on the optional parameters standing after all required ones in the table.
        const Param& param = signature.params[signature.required + i];
        PyObject* value = nullptr;
        switch (param.kind) {
            case Kind::integer: value = PyLong_FromLong(param.integer_default); break;
            case Kind::real: value = PyFloat_FromDouble(param.real_default); break;
            case Kind::flag: value = Py_NewRef(Py_False); break;
            default: value = Py_NewRef(Py_None); break;
        }
        if (!value) return nullptr;
        // The tuple takes over the reference, so value is not released here.
        PyTuple_SET_ITEM(defaults.get(), i, value);
    }
    return defaults.release();
}

}  // namespace tessik
