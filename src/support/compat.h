// Differences between the interpreter lines the module builds for.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x03090000
#define TWK_HAVE_VECTORCALL 1
#else
#define TWK_HAVE_VECTORCALL 0
#endif

#ifndef PyDict_GET_SIZE
#define PyDict_GET_SIZE(d) PyDict_Size(d)
#endif

namespace twk {

// The attribute of a type along its MRO (borrowed, no error set), through
// the interpreter's type attribute cache.
inline PyObject *cached_type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// The generic attribute lookup (new reference). A missing attribute gives
// null with no error set where the interpreter can skip making the
// AttributeError (3.7 and later), else null with it set.
inline PyObject *generic_getattr_or_missing(PyObject *obj, PyObject *name) {
#if PY_VERSION_HEX >= 0x03070000
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
#else
    return PyObject_GenericGetAttr(obj, name);
#endif
}


}  // namespace twk
