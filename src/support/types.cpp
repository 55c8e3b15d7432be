/*
 * Readies extension types in a fixed order: PyType_Ready comes first because the later steps write
 * into tp_dict, then the method table capsule, the module attribute and the pickling names.
 * Failures travel as PyError with a Python exception set. Writing to tp_dict directly bypasses
 * normal attribute assignment, so PyType_Modified follows to drop cached lookups.
 */
#include "support/types.h"

#include "support/errors.h"
#include "support/module_state.h"

namespace twk {

namespace {

// The attribute of `type`, or null (no error) when it has none.
Py lookup(PyObject *type, const char *name) {
    Py v = Py::steal_nullable(PyObject_GetAttrString(type, name));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
    }
    return v;
}

bool named(PyObject *func, const char *name) {
    Py n = lookup(func, "__name__");
    return n && PyUnicode_Check(n.get()) && PyUnicode_CompareWithASCIIString(n.get(), name) == 0;
}

void setup_reduce_or_throw(PyTypeObject *type) {
    PyObject *t = reinterpret_cast<PyObject *>(&*type);
    PyObject *object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    // An inherited object.__getstate__ (3.11 and later) counts as absent.
    Py getstate = lookup(t, "__getstate__");
    Py object_getstate = lookup(object, "__getstate__");
    if (getstate && getstate.get() != object_getstate.get()) return;
    Py reduce_ex = lookup(t, "__reduce_ex__");
    // Looked up through a type, an inherited object method is the very same descriptor, so a
    // different pointer means some class in between overrides it.
    if (reduce_ex.get() != lookup(object, "__reduce_ex__").get()) return;
    Py reduce = lookup(t, "__reduce__");
    // A `__reduce__` published by this function for a base keeps its function name
    // `_tarnwick_reduce`, so inheriting it does not count as custom pickling.
    if (reduce.get() != lookup(object, "__reduce__").get() && !named(reduce.get(), "_tarnwick_reduce")) return;

    PyObject *dict = type->tp_dict;
    PyObject *own_reduce = PyDict_GetItemString(dict, "_tarnwick_reduce");
    if (!own_reduce) return;  // the type has no pickling pair of its own
    if (PyDict_SetItemString(dict, "__reduce__", own_reduce) < 0) throw_error();
    // The `__reduce__` entry already holds a reference, so dropping the private name cannot free
    // the borrowed function.
    if (PyDict_DelItemString(dict, "_tarnwick_reduce") < 0) throw_error();
    Py setstate = lookup(t, "__setstate__");
    if (!setstate || named(setstate.get(), "_tarnwick_setstate")) {
        if (PyObject *own = PyDict_GetItemString(dict, "_tarnwick_setstate")) {
            if (PyDict_SetItemString(dict, "__setstate__", own) < 0) throw_error();
            if (PyDict_DelItemString(dict, "_tarnwick_setstate") < 0) throw_error();
        }
    }
    PyType_Modified(type);
}

}  // namespace

void setup_reduce(PyTypeObject *type) {
    try {
        setup_reduce_or_throw(type);
    } catch (const PyError &) {
        if (!PyErr_Occurred()) raisef(PyExc_RuntimeError, "Unable to initialize pickling for %s", type->tp_name);
        throw;
    }
}

void check_slots(const char *type_name, void *const *slots, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!slots[i]) raisef(PyExc_SystemError, "slot %zu of the method table of %s is not set", i, type_name);
    }
}

void ready_type(PyTypeObject *type, const void *vtable, const char *attribute) {
    if (PyType_Ready(type) < 0) throw_error();
    if (vtable) {
        // The capsule has a null name, so readers must also pass null to PyCapsule_GetPointer.
        Py capsule = Py::steal(PyCapsule_New(const_cast<void *>(vtable), nullptr, nullptr));
        if (PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0) throw_error();
        PyType_Modified(type);
    }
    if (attribute) set_global(attribute, reinterpret_cast<PyObject *>(type));
    setup_reduce(type);
}

}  // namespace twk
