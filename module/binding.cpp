#include "binding.hpp"

#include <climits>

#include "ref.hpp"
#include "state.hpp"

namespace tessik {
namespace {

namespace msg = texts::msg;
using texts::text;

void raise_count(const Signature& s, bool above, Py_ssize_t given) {
    const bool exact = s.required == s.count;
    const char* wording = exact ? msg::exactly : (above ? msg::at_most : msg::at_least);
    Py_ssize_t bound = above ? s.count : s.required;
    PyErr_Format(PyExc_TypeError, msg::positional_count, text(s.name), wording, bound,
                 bound == 1 ? msg::singular : msg::plural_s, given);
}

// -1 on error, 0 when `key` differs from the parameter name, 1 when equal.
// Exact strings compare by value and cannot fail; a str subclass may
// define its own equality, whose error propagates.
int same_name(PyObject* key, PyObject* param_name) {
    if (key == param_name) return 1;
    if (PyUnicode_CheckExact(key)) {
        if (PyObject_Hash(key) != PyObject_Hash(param_name)) return 0;
        return PyUnicode_Compare(key, param_name) == 0 ? 1 : 0;
    }
    return PyObject_RichCompareBool(key, param_name, Py_EQ);
}

bool type_test(PyObject* object, texts::Name param, const char* expected_name, bool ok) {
    if (ok) return true;
    return raise(PyExc_TypeError, msg::incorrect_type, text(param), expected_name, Py_TYPE(object)->tp_name);
}

}  // namespace

bool to_int32(PyObject* object, std::int32_t& out) {
    Ref converted;
    if (!PyLong_Check(object)) {
        PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
        if (!number || !number->nb_int) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, msg::integer_required);
            return false;
        }
        converted = Ref(number->nb_int(object));
        if (!converted) return false;
        if (!PyLong_CheckExact(converted.get())) {
            if (!PyLong_Check(converted.get()))
                return raise(PyExc_TypeError, msg::int_returned_non_int, Py_TYPE(converted.get())->tp_name);
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1, msg::int_returned_subclass,
                                 Py_TYPE(converted.get())->tp_name) < 0)
                return false;
        }
        object = converted.get();
    }
    long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < INT32_MIN || value > INT32_MAX) return raise(PyExc_OverflowError, msg::value_too_large, msg::c_int);
    out = static_cast<std::int32_t>(value);
    return true;
}

bool to_double(PyObject* object, double& out) {
    double value = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool is_ndarray_or_none(PyObject* object) {
    return object == Py_None ||
           PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(state.ndarray_type));
}

PyObject* bind_and_call(const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    auto failed = [&s](int line) -> PyObject* {
        add_traceback(s.qualname, line ? line : s.first_line);
        return nullptr;
    };

    Arguments a;
    bool given[max_params] = {};

    // Positional count, then keywords in the order given.
    if (nargs > s.count) {
        raise_count(s, true, nargs);
        return failed(0);
    }
    if (nkw == 0 && nargs < s.required) {
        raise_count(s, false, nargs);
        return failed(0);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        a.objects[i] = args[i];
        given[i] = true;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, msg::keywords_must_be_strings, text(s.name));
            return failed(0);
        }
        int found = -1;
        // Identity first: keywords written in source are interned, like ours.
        for (int p = static_cast<int>(nargs); p < s.count && found < 0; ++p)
            if (key == name(s.params[p].name)) found = p;
        for (int p = static_cast<int>(nargs); p < s.count && found < 0; ++p) {
            int same = same_name(key, name(s.params[p].name));
            if (same < 0) return failed(0);
            if (same) found = p;
        }
        if (found >= 0 && !given[found]) {
            a.objects[found] = args[nargs + k];
            given[found] = true;
            continue;
        }
        bool positional = found >= 0;
        for (int p = 0; p < nargs && !positional; ++p) {
            int same = same_name(key, name(s.params[p].name));
            if (same < 0) return failed(0);
            positional = same != 0;
        }
        PyErr_Format(PyExc_TypeError, positional ? msg::multiple_values : msg::unexpected_keyword,
                     text(s.name), key);
        return failed(0);
    }
    if (nkw > 0) {
        for (int p = 0; p < s.required; ++p) {
            if (!given[p]) {
                raise_count(s, false, p);
                return failed(0);
            }
        }
    }

    // Defaults come from the table, never from the function's __defaults__.
    for (int p = 0; p < s.count; ++p) {
        if (given[p]) continue;
        const Param& param = s.params[p];
        a.objects[p] = param.kind == Kind::flag ? Py_False : nullptr;
        a.integers[p] = param.integer_default;
        a.reals[p] = param.real_default;
    }

    // Conversions of numbers and plain buffers, in declaration order.  A
    // buffer over memory that no check can find again is read from a copy
    // taken as soon as it is acquired: a later argument's exporter or
    // __float__, or np in the body, could free that memory.
    HeldView held[max_params];
    OwnedCopy copies[max_params];
    for (int p = 0; p < s.count; ++p) {
        if (!given[p]) continue;
        const Param& param = s.params[p];
        bool ok = true;
        switch (param.kind) {
            case Kind::integer: ok = to_int32(a.objects[p], a.integers[p]); break;
            case Kind::real: ok = to_double(a.objects[p], a.reals[p]); break;
            case Kind::buffer:
                ok = held[p].acquire(a.objects[p], param.element, param.rank, Acceptance::buffer, true);
                if (ok && !held[p].owner.askable() && !copies[p].take(held[p].view)) {
                    raise_no_memory();
                    ok = false;
                }
                break;
            default: break;
        }
        if (!ok) return failed(param.line);
    }

    // Type tests raise without a traceback entry.
    for (int p = 0; p < s.count; ++p) {
        const Param& param = s.params[p];
        PyObject* o = a.objects[p];
        if (param.kind == Kind::ndarray) {
            if (!type_test(o, param.name, reinterpret_cast<PyTypeObject*>(state.ndarray_type)->tp_name,
                           is_ndarray_or_none(o)))
                return nullptr;
        } else if (param.kind == Kind::flag) {
            if (!type_test(o, param.name, msg::bool_type, o == Py_None || PyBool_Check(o))) return nullptr;
        }
    }

    // Views of the array parameters, held for the whole call.
    for (int p = 0; p < s.count; ++p) {
        const Param& param = s.params[p];
        if (param.kind != Kind::ndarray) continue;
        if (!held[p].acquire(a.objects[p], param.element, param.rank, Acceptance::ndarray, false))
            return failed(0);
    }

    // Conversions and exporters may have run Python code since a view was
    // taken, and that code may have reallocated the array under the view.
    for (int p = 0; p < s.count; ++p) {
        a.views[p] = &held[p];
        switch (held[p].owner.in_place()) {
            case BufferOwner::Place::same: break;
            case BufferOwner::Place::failed: return failed(0);
            case BufferOwner::Place::moved:
                raise(PyExc_BufferError, msg::moved_argument, text(s.name), text(s.params[p].name));
                return failed(0);
        }
    }

    PyObject* result = s.invoke(a);
    if (!result) return failed(0);
    return result;
}

}  // namespace tessik
