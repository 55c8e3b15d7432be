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

// The object's instance dictionary (borrowed), or null when it has none,
// as _PyObject_GetDictPtr finds it (on 3.11 that makes instance values into
// a dictionary); read in place where the layout is plain.
inline PyObject *instance_dict_of(PyObject *obj) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    // A managed dictionary: the values pointer four words before the object,
    // the dictionary three; values made into a dictionary leave the former null.
    if ((Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) && !reinterpret_cast<void **>(obj)[-4]) {
        return reinterpret_cast<PyObject **>(obj)[-3];
    }
#elif PY_VERSION_HEX < 0x030B0000
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset > 0) return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
#endif
    PyObject **dictptr = _PyObject_GetDictPtr(obj);
    return dictptr ? *dictptr : nullptr;
}

// The dictionary of a type (new reference, or null), also of a static
// builtin type, whose tp_dict is null from 3.12.
inline PyObject *dict_of_type(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

// The version tag of a type, which changes whenever the type, or a class
// along its MRO, changes an attribute or its bases; 0 when it has none.
inline unsigned int type_version(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// The interpreter's own texts for a missing attribute of an object and of
// a class: from 3.12 it prints up to 100 characters of the type's name.
#if PY_VERSION_HEX >= 0x030C0000
#define TWK_NO_ATTRIBUTE "'%.100s' object has no attribute '%U'"
#define TWK_NO_CLASS_ATTRIBUTE "type object '%.100s' has no attribute '%U'"
#else
#define TWK_NO_ATTRIBUTE "'%.50s' object has no attribute '%U'"
#define TWK_NO_CLASS_ATTRIBUTE "type object '%.50s' has no attribute '%U'"
#endif

// Whether the interpreter has begun finalising; callable without the lock.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#elif PY_VERSION_HEX >= 0x03070000
    return _Py_IsFinalizing() != 0;
#else
    return _Py_Finalizing != nullptr;
#endif
}

// Whether the cyclic collector tracks the object.
inline bool gc_tracked(PyObject *o) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_GC_IsTracked(o) != 0;
#else
    return _PyObject_GC_IS_TRACKED(o);
#endif
}

// Sets the reference count of an object being destroyed, to bring it back.
inline void set_refcount(PyObject *o, Py_ssize_t n) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_REFCNT(o, n);
#else
    Py_REFCNT(o) = n;
#endif
}

// Whether Python runs its assert statements (no -O). The flag is deprecated
// since 3.12, but it is still set from the configuration at start-up, and
// no public call reads that configuration before 3.14.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline bool python_asserts() noexcept { return Py_OptimizeFlag == 0; }
#pragma GCC diagnostic pop

}  // namespace twk
