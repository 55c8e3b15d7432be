// Internal interface of the proxies unit: Python-implemented Java classes
// and the handles that carry Python objects through Java.
#pragma once

#include "core/core.h"

namespace twk {

// ---- Handles (handles.cpp) ----------------------------------------------------
// A new local reference to an owning com.veldra.python.PyObject handle on
// `obj` (null for None).
jobject handle_for(JNIEnv *j, PyObject *obj);
// The object behind an open handle the bridge made (new reference); None for
// null; ValueError for a closed or foreign handle, TypeError for a non-handle.
Py object_of_handle(JNIEnv *j, jobject handle);
// The Python exception a com.veldra.python.PyException carries (new
// reference), or a null Py without an error when it carries none.
Py python_exception_of(JNIEnv *j, jobject java_exception);

// The dictionary and type methods of proxy objects, called through the
// PyProxy and DynamicProxy interfaces by plain JNI, so that they work for
// proxy classes that are not public, from any thread.
Py proxy_get_dict(PyObject *this_ref);
void proxy_set_dict(PyObject *this_ref, PyObject *dict);
Py proxy_get_type(PyObject *this_ref);

void init_handles();

}  // namespace twk
