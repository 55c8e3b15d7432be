// Native side of javafirst.JavaFirst: opens the interpreter's shared library
// with its symbols global (java.tarnwick and the platform layer expect them
// from the process), starts the interpreter and binds the module to this VM.
//
// Nothing here links the interpreter: every function is looked up in the
// library opened by JNI_OnLoad.
#include "java/tarnwick.h"

#include <dlfcn.h>
#include <string>
#include <type_traits>

namespace {

JavaVM *the_vm = nullptr;

struct Python {
    decltype(&Py_InitializeEx) initialize;
    decltype(&PyImport_ImportModule) import_module;
    decltype(&PyObject_GetAttrString) get_attr;
    decltype(&PyDict_GetItemString) dict_get;  // borrowed result
    decltype(&PyCapsule_GetPointer) capsule_pointer;
    int (*run_flags)(const char *, PyCompilerFlags *);  // PyRun_SimpleString is a macro on some versions
    decltype(&PyErr_Print) print_error;
    decltype(&PyEval_SaveThread) save_thread;
    decltype(&PyGILState_Ensure) gil_ensure;
    decltype(&PyGILState_Release) gil_release;
    decltype(&Py_DecRef) decref;
    int run(const char *code) const { return run_flags(code, nullptr); }
} py;

bool resolve(void *lib, std::string &error) {
    auto find = [&](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
        if (!slot && error.empty()) error = std::string("missing symbol ") + name;
    };
    find(py.initialize, "Py_InitializeEx");
    find(py.import_module, "PyImport_ImportModule");
    find(py.get_attr, "PyObject_GetAttrString");
    find(py.dict_get, "PyDict_GetItemString");
    find(py.capsule_pointer, "PyCapsule_GetPointer");
    find(py.run_flags, "PyRun_SimpleStringFlags");
    find(py.print_error, "PyErr_Print");
    find(py.save_thread, "PyEval_SaveThread");
    find(py.gil_ensure, "PyGILState_Ensure");
    find(py.gil_release, "PyGILState_Release");
    find(py.decref, "Py_DecRef");
    return error.empty();
}

void throw_java(JNIEnv *env, const char *cls, const std::string &message) {
    if (env->ExceptionCheck()) return;
    jclass c = env->FindClass(cls);
    if (c) env->ThrowNew(c, message.c_str());
}

// The system property javafirst.libpython, or "" (a Java exception may be pending).
std::string library_path(JNIEnv *env) {
    jclass system = env->FindClass("java/lang/System");
    if (!system) return "";
    jmethodID get = env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring key = env->NewStringUTF("javafirst.libpython");
    std::string path;
    if (get && key) {
        auto value = static_cast<jstring>(env->CallStaticObjectMethod(system, get, key));
        if (value && !env->ExceptionCheck()) {
            const char *chars = env->GetStringUTFChars(value, nullptr);
            if (chars) {
                path = chars;
                env->ReleaseStringUTFChars(value, chars);
            }
        }
        if (value) env->DeleteLocalRef(value);
    }
    if (key) env->DeleteLocalRef(key);
    env->DeleteLocalRef(system);
    return path;
}

// Owns one reference, given back through the library's Py_DecRef.
struct Ref {
    PyObject *p;
    explicit Ref(PyObject *o) : p(o) {}
    ~Ref() {
        if (p) py.decref(p);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
};

// With the interpreter lock held: java.tarnwick imported and bound to the VM.
bool bind_module() {
    Ref module(py.import_module("java.tarnwick"));
    if (!module.p) return false;
    Ref capi(py.get_attr(module.p, "__pyx_capi__"));
    if (!capi.p) return false;
    PyObject *capsule = py.dict_get(capi.p, "set_jvm");
    if (!capsule) return false;
    auto set_jvm = reinterpret_cast<twk_set_jvm_fn>(py.capsule_pointer(capsule, TWK_CAPI_SIG_SET_JVM));
    if (!set_jvm) return false;
    Ref result(set_jvm(the_vm));
    return result.p != nullptr;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    the_vm = vm;
    const std::string path = library_path(env);
    if (env->ExceptionCheck()) return JNI_ERR;
    if (path.empty()) {
        throw_java(env, "java/lang/UnsatisfiedLinkError", "the system property javafirst.libpython is not set");
        return JNI_ERR;
    }
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    std::string error;
    if (!lib) {
        error = dlerror();
    } else {
        resolve(lib, error);
    }
    if (!error.empty()) {
        throw_java(env, "java/lang/UnsatisfiedLinkError", path + ": " + error);
        return JNI_ERR;
    }
    return JNI_VERSION_1_6;
}

extern "C" JNIEXPORT void JNICALL Java_javafirst_JavaFirst_startPython(JNIEnv *env, jclass) {
    // No signal handlers of Python's own: the VM keeps its.
    py.initialize(0);
    const bool ok = py.run("import sys\nsys.argv = ['javafirst']\n") == 0 && bind_module();
    if (!ok) py.print_error();
    // This thread keeps its thread state; the lock is free for Java threads
    // calling into Python until runPython takes it back.
    py.save_thread();
    if (!ok) throw_java(env, "java/lang/IllegalStateException", "java.tarnwick could not be bound to the VM");
}

extern "C" JNIEXPORT jboolean JNICALL Java_javafirst_JavaFirst_runPython(JNIEnv *env, jclass, jstring code) {
    const char *chars = env->GetStringUTFChars(code, nullptr);
    if (!chars) return JNI_FALSE;
    const std::string text = chars;
    env->ReleaseStringUTFChars(code, chars);
    PyGILState_STATE state = py.gil_ensure();
    const bool ok = py.run(text.c_str()) == 0;  // prints the traceback itself
    // The interpreter is not finalised: its buffered output goes out now.
    py.run("import sys\nsys.stdout.flush()\nsys.stderr.flush()\n");
    py.gil_release(state);
    return ok ? JNI_TRUE : JNI_FALSE;
}
