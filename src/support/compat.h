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

// The instance dictionary of `o`, or null when it has none (borrowed).
inline PyObject *instance_dict(PyObject *o) {
    PyObject **p = _PyObject_GetDictPtr(o);
    return p ? *p : nullptr;
}

}  // namespace twk
