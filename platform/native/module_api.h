// What the native layer uses of java.tarnwick: the published C-level
// functions of __pyx_capi__ and the method table of LocalRef, found once,
// plus small owners for Python and JNI references.
#pragma once

#include "java/tarnwick.h"
#include "python_gate.h"

#include <memory>

namespace twk_platform {

// A Python exception is set; the entry point turns it into a Java exception.
struct PythonError {};
// A Java exception is pending; the entry point returns and leaves it to Java.
struct JavaError {};

// While the interpreter finalises no thread of this layer holds its lock
// (entries refuse, and a thread taking it back is ended), so what the
// unwinding of an ended thread releases is left to the process's exit.
struct Decref {
    void operator()(PyObject *o) const noexcept {
        if (!interpreter_finalizing()) Py_XDECREF(o);
    }
};
// One owned Python reference.
using Obj = std::unique_ptr<PyObject, Decref>;

// Takes a new reference; null means a Python exception is set.
inline Obj owned(PyObject *p) {
    if (!p) throw PythonError{};
    return Obj(p);
}
inline Obj borrowed(PyObject *p) {
    Py_XINCREF(p);
    return Obj(p);
}

// A JNI local reference made here, deleted at the end of the scope.
class Local {
  public:
    Local(JNIEnv *env, jobject obj) noexcept : env_(env), obj_(obj) {}
    ~Local() {
        if (obj_) env_->DeleteLocalRef(obj_);
    }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
    jobject get() const noexcept { return obj_; }
    jobject release() noexcept {
        jobject o = obj_;
        obj_ = nullptr;
        return o;
    }

  private:
    JNIEnv *env_;
    jobject obj_;
};

// Throws JavaError when a Java exception is pending.
inline void check_java(JNIEnv *env) {
    if (env->ExceptionCheck()) throw JavaError{};
}

struct ModuleApi {
    twk_j2p_fn j2p = nullptr;
    twk_j2p_pyobject_fn j2p_pyobject = nullptr;
    twk_p2j_fn p2j = nullptr;
    twk_p2j_pyobject_fn p2j_pyobject = nullptr;
    twk_proxy_kept_fn proxy_kept = nullptr;
    const TWKLocalRef_vtable *local_ref = nullptr;
    PyTypeObject *member_type = nullptr;  // java.tarnwick.JavaMember
    PyTypeObject *ref_type = nullptr;     // java.tarnwick.JNIRef
    PyObject *module = nullptr;

    // Imports the module and reads its tables, once; needs the interpreter lock.
    void load();
    // The Python class of java.lang.Throwable once the bootstrap has bound it, else null (borrowed).
    PyObject *throwable();
    // A LocalRef holder owning `obj` (adopted; null gives a null holder).
    Obj adopt(JNIEnv *env, jobject obj);

  private:
    PyObject *throwable_ = nullptr;
};

extern ModuleApi api;

}  // namespace twk_platform
