/*
 * Builds the constants that the module shares, resolves module-level names at the time of use and
 * adds traceback entries to pending exceptions. create_constants has to succeed before name() or
 * lookup_global is used, since both rely on the interned strings it leaves in state. run_body
 * calls add_traceback when a body fails, and the entry is made only if state.globals is set.
 */
#include "state.hpp"

#include <frameobject.h>

#include <cstring>

#include "ref.hpp"

namespace tessik {

ModuleState state;

bool create_constants() {
    if (state.constants_ready) return true;
    for (int i = 0; i < static_cast<int>(texts::Name::count); ++i) {
        // After a failed attempt, a later call keeps the names already made and fills only the
        // empty slots.
        if (state.names[i]) continue;
        PyObject* s = PyUnicode_DecodeUTF8(texts::name_text[i],
                                           static_cast<Py_ssize_t>(strlen(texts::name_text[i])),
                                           nullptr);
        if (!s) return false;
        PyUnicode_InternInPlace(&s);
        // Interning may replace s with an equal string that already exists, so ownership is taken
        // only after it.
        Ref interned(s);
        if (PyObject_Hash(s) == -1) return false;
        state.names[i] = interned.release();
    }
    struct {
        PyObject** slot;
        PyObject* (*make)();
    } const objects[] = {
        {&state.float_0, [] { return PyFloat_FromDouble(0.0); }},
        {&state.empty_tuple, [] { return PyTuple_New(0); }},
        {&state.empty_bytes, [] { return PyBytes_FromStringAndSize("", 0); }},
    };
    for (const auto& o : objects) {
        if (*o.slot) continue;
        *o.slot = o.make();
        if (!*o.slot) return false;
    }
    state.constants_ready = true;
    return true;
}

PyObject* lookup_global(texts::Name id) {
    PyObject* key = name(id);
    if (state.globals) {
        PyObject* found = PyDict_GetItemWithError(state.globals, key);
        if (found) return Py_NewRef(found);
        // A null result means absent or failed. Only absence may fall through to the builtins.
        if (PyErr_Occurred()) return nullptr;
    }
    if (state.builtins) {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(state.builtins), key);
        if (found) return Py_NewRef(found);
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_NameError, texts::msg::name_not_defined, key);
    return nullptr;
}

void add_traceback(texts::Name function, int line) {
    // Making the code and frame objects may fail (no memory); the exception
    // that brought us here must survive that, so it is set aside meanwhile.
    Ref frame;
    {
        ExceptionGuard pending;
        Ref code(reinterpret_cast<PyObject*>(
            PyCode_NewEmpty(texts::text(texts::Name::file_name), texts::text(function), line)));
        if (code && state.globals) {
            frame = Ref(reinterpret_cast<PyObject*>(PyFrame_New(
                PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.globals, nullptr)));
        }
        // Drops an error from making the two objects before the guard puts the original exception
        // back.
        PyErr_Clear();
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace tessik
