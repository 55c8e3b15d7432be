// Conversions of single Java primitive values between JNI and Python, shared
// by call results, array elements and fields.
#pragma once

#include "support/range_checks.h"
#include "support/int_convert.h"
#include "support/py.h"

#include <jni.h>

namespace twk {

// Python values of primitive JNI values.
inline Py to_python(jboolean v) { return boolean(v != JNI_FALSE); }
inline Py to_python(jbyte v) { return Py::steal(PyLong_FromLong(v)); }
inline Py to_python(jchar v) { return char_str(v); }
inline Py to_python(jshort v) { return Py::steal(PyLong_FromLong(v)); }
inline Py to_python(jint v) { return Py::steal(PyLong_FromLong(v)); }
inline Py to_python(jlong v) { return Py::steal(PyLong_FromLongLong(v)); }
inline Py to_python(jfloat v) { return Py::steal(PyFloat_FromDouble(static_cast<double>(v))); }
inline Py to_python(jdouble v) { return Py::steal(PyFloat_FromDouble(v)); }

// Element values from Python; a failure raises before anything is written.
// The integer kinds convert with their own range.
template <class J>
J from_python(PyObject *value) {
    return to_int<J>(value);
}

// Java takes only 0 and 1 for a boolean: any other true byte would be an
// invalid value, so every non-zero integer is stored as 1.
template <>
inline jboolean from_python<jboolean>(PyObject *value) {
    return to_int<jboolean>(value) != 0 ? JNI_TRUE : JNI_FALSE;
}
template <>
inline jfloat from_python<jfloat>(PyObject *value) {
    return float32_value(value);
}
template <>
inline jdouble from_python<jdouble>(PyObject *value) {
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) throw_error();
    return d;
}
template <>
inline jchar from_python<jchar>(PyObject *value) {
    return char_code(value);
}

}  // namespace twk
