// heap_exporter.Block(values): doubles in memory of its own, exported through
// the buffer protocol by a heap type made with PyType_FromSpec (whose
// __buffer__ is then a slot wrapper in the type's dict, as for the types of
// most extensions).  move() puts the contents into new memory and frees the
// old even while buffers are exported, as some C exporters do (ctypes.resize
// does): a view taken before then dangles, and only asking the exporter again
// shows it.  Built by the tests that need it (test_module_safety.py).
#include <Python.h>

#include <cstring>

namespace {

struct Block {
    PyObject_HEAD
    double* data;
    Py_ssize_t size;
};

int block_init(PyObject* self, PyObject* args, PyObject*) {
    auto* b = reinterpret_cast<Block*>(self);
    PyObject* values = nullptr;
    if (!PyArg_ParseTuple(args, "O", &values)) return -1;
    PyObject* seq = PySequence_Fast(values, "Block() takes a sequence of floats");
    if (!seq) return -1;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    auto* data = static_cast<double*>(PyMem_RawMalloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(double)));
    if (!data) {
        Py_DECREF(seq);
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        data[i] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq, i));
        if (data[i] == -1.0 && PyErr_Occurred()) {
            PyMem_RawFree(data);
            Py_DECREF(seq);
            return -1;
        }
    }
    Py_DECREF(seq);
    PyMem_RawFree(b->data);
    b->data = data;
    b->size = n;
    return 0;
}

void block_dealloc(PyObject* self) {
    auto* b = reinterpret_cast<Block*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyMem_RawFree(b->data);
    type->tp_free(self);
    Py_DECREF(type);
}

int block_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* b = reinterpret_cast<Block*>(self);
    if (PyBuffer_FillInfo(view, self, b->data, b->size * static_cast<Py_ssize_t>(sizeof(double)), 0, flags) != 0)
        return -1;
    if (flags & PyBUF_FORMAT) view->format = const_cast<char*>("d");
    // Items of eight bytes: the shape counts them (PyBuffer_FillInfo's
    // would count bytes), and the stride, if asked for, points to itemsize.
    view->itemsize = sizeof(double);
    if (flags & PyBUF_ND) view->shape = &b->size;
    return 0;
}

void block_releasebuffer(PyObject*, Py_buffer*) {}

PyObject* block_move(PyObject* self, PyObject*) {
    auto* b = reinterpret_cast<Block*>(self);
    const size_t bytes = static_cast<size_t>(b->size > 0 ? b->size : 1) * sizeof(double);
    auto* moved = static_cast<double*>(PyMem_RawMalloc(bytes));
    if (!moved) return PyErr_NoMemory();
    std::memcpy(moved, b->data, bytes);
    PyMem_RawFree(b->data);
    b->data = moved;
    Py_RETURN_NONE;
}

PyMethodDef block_methods[] = {
    {"move", block_move, METH_NOARGS, "Moves the contents to new memory and frees the old."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot block_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(block_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_tp_methods, block_methods},
    {Py_bf_getbuffer, reinterpret_cast<void*>(block_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(block_releasebuffer)},
    {0, nullptr},
};

PyType_Spec block_spec = {"heap_exporter.Block", sizeof(Block), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                          block_slots};

int module_exec(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &block_spec, nullptr);
    if (!type) return -1;
    const int added = PyModule_AddObjectRef(module, "Block", type);
    Py_DECREF(type);
    return added;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "heap_exporter", nullptr, 0, nullptr, module_slots,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_heap_exporter() { return PyModuleDef_Init(&module_def); }
