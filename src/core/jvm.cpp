// Binding the module to one Java VM and attaching threads to it.
#include "core/core.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/gil.h"
#include "support/module_state.h"

namespace twk {

JavaVM *jvm = nullptr;
JavaVM *seen_vm = nullptr;
jmethodID j_forName = nullptr;
Global class_loader;

JNIEnv *get_jnienv() noexcept {
    TWK_ASSERT_GIL();
    return TWK_GUARD("get_jnienv", static_cast<JNIEnv *>(nullptr), {
        if (!jvm) raise(PyExc_Exception, "JVM not set");
        JNIEnv *env = nullptr;
        jint rc = jvm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
        if (rc != JNI_OK) raisef(PyExc_Exception, "AttachCurrentThread failed: %d", static_cast<int>(rc));
        return env;
    });
}

JNIEnv *jnienv() {
    JNIEnv *env = get_jnienv();
    if (!env) throw_error();
    return env;
}

void detach_current_thread() noexcept {
    if (jvm) jvm->DetachCurrentThread();
}

PyObject *set_jvm(JavaVM *vm) noexcept {
    return TWK_GUARD("set_jvm", static_cast<PyObject *>(nullptr), {
        if (jvm) raise(PyExc_Exception, "set_jvm cannot be called more than once");
        jvm = vm;
        Py config = get_global("config");
        if (PyObject_SetAttrString(config.get(), "vm_running", Py_True) < 0) throw_error();
        // The bootstrap classes, the import hook and class lookup through the
        // class loader join here with the object model.
        Py env = new_env();
        return none().release();
    });
}

namespace {

PyObject *detach() {
    return TWK_GUARD("detach", static_cast<PyObject *>(nullptr), {
        if (!jvm) raise(PyExc_Exception, "JVM not set");
        jvm->DetachCurrentThread();  // the result is ignored
        return none().release();
    });
}

const FunctionDef detach_def{
    .name = "detach",
    .qualname = "detach",
    .doc = "Detaches the current thread from the Java VM.\n"
           "\n"
           "    This is done automatically on exit for threads created via the threading module. Any\n"
           "    other non-Java-created thread which uses the java module must call detach before the\n"
           "    thread exits. Failing to do so will cause a crash on some Java implementations,\n"
           "    including most versions of Android.\n"
           "    ",
    .noargs = detach,
};

}  // namespace

void init_vm_unit() {
    Py platform = Py::steal(PyImport_ImportModule("platform"));
    set_global("platform", platform.get());
    // from . import config, relative to the package "java"
    Py fromlist = Py::steal(PyTuple_Pack(1, ident("config")));
    Py empty = Py::steal(PyUnicode_FromString(""));
    Py package = Py::steal(
        PyImport_ImportModuleLevelObject(empty.get(), module_dict(), nullptr, fromlist.get(), 1));
    Py config = Py::steal_nullable(PyObject_GetAttrString(package.get(), "config"));
    if (!config) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        raisef(PyExc_ImportError, "cannot import name %S", ident("config"));
    }
    set_global("config", config.get());
    jvm = nullptr;
    j_forName = nullptr;
    bind_function(detach_def);
}

}  // namespace twk
