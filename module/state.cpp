#include "state.hpp"

#include <frameobject.h>

#include <cstring>

#include "ref.hpp"

namespace tessik {

ModuleState state;

bool create_constants() {
    if (state.constants_ready) return true;
    for (int i = 0; i < static_cast<int>(texts::Name::count); ++i) {
        if (state.names[i]) continue;
        PyObject* s = PyUnicode_DecodeUTF8(texts::name_text[i],
                                           static_cast<Py_ssize_t>(strlen(texts::name_text[i])),
                                           nullptr);
        if (!s) return false;
        PyUnicode_InternInPlace(&s);
        if (PyObject_Hash(s) == -1) {
            Py_DECREF(s);
            return false;
        }
        state.names[i] = s;
    }
    struct {
        PyObject** slot;
        PyObject* (*make)();
    } const objects[] = {
        {&state.float_0, [] { return PyFloat_FromDouble(0.0); }},
        {&state.float_5, [] { return PyFloat_FromDouble(5.0); }},
        {&state.float_0_001, [] { return PyFloat_FromDouble(0.001); }},
        {&state.int_0, [] { return PyLong_FromLong(0); }},
        {&state.int_minus_1, [] { return PyLong_FromLong(-1); }},
        {&state.int_30, [] { return PyLong_FromLong(30); }},
        {&state.empty_tuple, [] { return PyTuple_New(0); }},
        {&state.empty_bytes, [] { return PyBytes_FromStringAndSize("", 0); }},
        {&state.empty_str, [] { return PyUnicode_FromStringAndSize("", 0); }},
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
    PyObject* pending = PyErr_GetRaisedException();
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(
        texts::name_text[static_cast<int>(texts::Name::file_name)],
        texts::name_text[static_cast<int>(function)], line)));
    Ref frame;
    if (code && state.globals) {
        frame = Ref(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.globals,
            nullptr)));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace tessik
