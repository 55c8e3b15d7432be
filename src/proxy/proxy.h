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

// Wrappers kept by the anchor of a proxy object's instance dictionary
// while only Java refers to them. An anchor keeps at most one, of the class
// set here (the class of the wrapper first bound to the object).
void may_keep_wrappers(PyObject *dict, PyObject *cls);
// Whether the live anchor of `dict` would keep a wrapper of `cls` now.
bool can_keep(PyObject *dict, PyObject *cls) noexcept;
// The anchor of `dict` takes over a reference to `wrapper` (steals it when
// true, as can_keep foretold).
bool keep(PyObject *dict, PyObject *wrapper) noexcept;
bool is_kept(PyObject *wrapper) noexcept;
// The anchor's reference to a kept wrapper (null when none keeps it): the
// wrapper is no longer kept.
Py release_kept(PyObject *wrapper) noexcept;

void init_handles();

}  // namespace twk
