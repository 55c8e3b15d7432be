/*
 * Looks up the C-level functions and the LocalRef method table of java.tarnwick and keeps them in
 * one shared object for the native entries. load has to succeed first, under the interpreter lock,
 * since throwable and adopt use what it stored. A failure leaves load and adopt as a PythonError
 * with the Python exception set, whereas throwable clears the error and returns null.
 */
#include "module_api.h"

#include <cstring>

namespace twk_platform {

ModuleApi api;

namespace {

void *capi_entry(PyObject *capi, const char *name, const char *signature) {
    PyObject *capsule = PyDict_GetItemString(capi, name);  // borrowed
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "java.tarnwick.__pyx_capi__ has no entry %s", name);
        throw PythonError{};
    }
    // A capsule published under another signature text gives null with a Python exception set, so
    // a mismatched function is never called.
    void *p = PyCapsule_GetPointer(capsule, signature);
    if (!p) throw PythonError{};
    return p;
}

}  // namespace

void ModuleApi::load() {
    if (module) return;
    Obj m = owned(PyImport_ImportModule("java.tarnwick"));
    Obj capi = owned(PyObject_GetAttrString(m.get(), "__pyx_capi__"));
    if (!PyDict_Check(capi.get())) {
        PyErr_SetString(PyExc_ImportError, "java.tarnwick.__pyx_capi__ is not a dict");
        throw PythonError{};
    }
    Obj local_type = owned(PyObject_GetAttrString(m.get(), "LocalRef"));
    Obj table = owned(PyObject_GetAttrString(local_type.get(), "__pyx_vtable__"));
    // The null name matches only an unnamed capsule, so the table's layout rests on the header
    // alone.
    auto *local = static_cast<const TWKLocalRef_vtable *>(PyCapsule_GetPointer(table.get(), nullptr));
    if (!local) throw PythonError{};
    Obj member = owned(PyObject_GetAttrString(m.get(), "JavaMember"));
    Obj ref = owned(PyObject_GetAttrString(m.get(), "JNIRef"));
    if (!PyType_Check(member.get()) || !PyType_Check(ref.get())) {
        PyErr_SetString(PyExc_ImportError, "java.tarnwick.JavaMember or JNIRef is not a type");
        throw PythonError{};
    }
    j2p = reinterpret_cast<twk_j2p_fn>(capi_entry(capi.get(), "j2p", TWK_CAPI_SIG_J2P));
    j2p_pyobject = reinterpret_cast<twk_j2p_pyobject_fn>(capi_entry(capi.get(), "j2p_pyobject", TWK_CAPI_SIG_J2P_PYOBJECT));
    p2j = reinterpret_cast<twk_p2j_fn>(capi_entry(capi.get(), "p2j", TWK_CAPI_SIG_P2J));
    p2j_pyobject = reinterpret_cast<twk_p2j_pyobject_fn>(capi_entry(capi.get(), "p2j_pyobject", TWK_CAPI_SIG_P2J_PYOBJECT));
    Obj kept = owned(PyObject_GetAttrString(m.get(), "_proxy_kept"));
    proxy_kept = reinterpret_cast<twk_proxy_kept_fn>(PyCapsule_GetPointer(kept.get(), TWK_CAPI_SIG_PROXY_KEPT));
    if (!proxy_kept) throw PythonError{};
    local_ref = local;
    // Both live as long as the process: the module stays loaded.
    member_type = reinterpret_cast<PyTypeObject *>(member.release());
    ref_type = reinterpret_cast<PyTypeObject *>(ref.release());
    // Set last because it is the guard tested on entry: a load that throws part way leaves it
    // null, and the next call starts again.
    module = m.release();
}

PyObject *ModuleApi::throwable() {
    if (throwable_) return throwable_;
    Obj t(PyObject_GetAttrString(module, "Throwable"));
    if (!t) {
        PyErr_Clear();
        return nullptr;
    }
    // Nothing is cached here, so a later call can still find the class.
    if (!PyType_Check(t.get())) return nullptr;  // None until the bootstrap
    throwable_ = t.release();  // kept for the life of the process
    return throwable_;
}

Obj ModuleApi::adopt(JNIEnv *env, jobject obj) {
    TWKLocalRefObject *holder = local_ref->adopt(env, obj);
    if (!holder) {
        // The holder did not take the reference, so it is released here and the caller has given
        // it up either way.
        if (obj) env->DeleteLocalRef(obj);
        throw PythonError{};
    }
    return Obj(reinterpret_cast<PyObject *>(holder));
}

}  // namespace twk_platform
