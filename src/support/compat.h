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


}  // namespace twk
