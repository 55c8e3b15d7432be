// Binding the module to one Java VM and attaching threads to it.
#include "core/core.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/gil.h"
#include "support/module_state.h"

#include <pthread.h>
#include <vector>

namespace twk {

// Binds the process to one Java VM and hands each thread its JNI environment. init_vm_unit resets
// the state and stores the config module that set_jvm later reads, so it has to run first. set_jvm
// then records the VM, runs the registered steps and caches what class lookup needs. From there
// get_jnienv attaches threads on demand and remembers the result per thread, until
// detach_current_thread forgets it. A fork after a VM is known turns these paths off in the child
// through one flag.
JavaVM *jvm = nullptr;
// Counts as a VM for the fork check even while jvm is still null.
JavaVM *seen_vm = nullptr;
// init_vm_unit leaves this set, so initialising again in a forked child does not make the VM
// usable there.
bool vm_left_by_fork = false;
// set_jvm assigns this last, after forName_class, so a non-null ID implies that its class
// reference is already held.
jmethodID j_forName = nullptr;
Global forName_class;
Global class_loader;
ModelHooks model_hooks;

namespace {
// This thread's environment once get_jnienv has attached it; cleared when
// the module detaches the thread.
thread_local JNIEnv *thread_env = nullptr;

// The VM's threads do not survive fork(): a child of a process with a VM
// must never call it, since it would wait on them for good.
void note_fork_in_child() noexcept {
    if (jvm || seen_vm) vm_left_by_fork = true;
}
}  // namespace

void refuse_if_forked() {
    if (vm_left_by_fork) {
        raise(PyExc_RuntimeError,
              "the Java VM cannot be used in a process made by fork() after it started; "
              "use multiprocessing's 'spawn' or 'forkserver' start method");
    }
}

JNIEnv *get_jnienv() noexcept {
    TWK_ASSERT_GIL();
    // The cached pointer alone is not enough: init_vm_unit can null jvm, and a fork can set the
    // flag, while thread_env keeps its old value.
    if (thread_env && jvm && !vm_left_by_fork) return thread_env;
    return TWK_GUARD("get_jnienv", static_cast<JNIEnv *>(nullptr), {
        refuse_if_forked();
        if (!jvm) raise(PyExc_Exception, "JVM not set");
        JNIEnv *env = nullptr;
        // An attached thread gets its environment without attaching again.
        if (jvm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
            // A thread attached here stays attached until it is detached explicitly, and it must
            // detach before it exits.
            jint rc = jvm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
            if (rc != JNI_OK) raisef(PyExc_Exception, "AttachCurrentThread failed: %d", static_cast<int>(rc));
        }
        thread_env = env;
        return env;
    });
}

// False does not prove that env is foreign: a thread attached by other means has no cached value
// until it calls get_jnienv. holder_dealloc therefore falls back to GetEnv.
bool is_thread_env(JNIEnv *env) noexcept { return env && env == thread_env && jvm && !vm_left_by_fork; }

// Null may just mean that nothing is cached yet, so delete_global asks the VM before it attaches
// the thread.
JNIEnv *known_thread_env() noexcept { return jvm && !vm_left_by_fork ? thread_env : nullptr; }

JNIEnv *jnienv() {
    JNIEnv *env = get_jnienv();
    if (!env) throw_error();
    return env;
}

void detach_current_thread() noexcept {
    // The environment pointer is invalid once the thread is detached; with the cache cleared, the
    // next get_jnienv attaches afresh.
    thread_env = nullptr;
    if (jvm && !vm_left_by_fork) jvm->DetachCurrentThread();
}

namespace {
std::vector<void (*)()> vm_steps;
}  // namespace

// Steps run in the order added, once jvm is set; one added after set_jvm has gone through them is
// not run for that VM.
void add_vm_step(void (*step)()) { vm_steps.push_back(step); }

PyObject *set_jvm(JavaVM *vm) noexcept {
    // jvm is stored before the steps and lookups because get_jnienv refuses to work while it is
    // null.
    return TWK_GUARD("set_jvm", static_cast<PyObject *>(nullptr), {
        if (jvm) raise(PyExc_Exception, "set_jvm cannot be called more than once");
        jvm = vm;
        Py config = get_global("config");
        if (PyObject_SetAttrString(config.get(), "vm_running", Py_True) < 0) throw_error();
        find_stack_overflow_class();
        for (auto step : vm_steps) step();
        Py env = new_env();
        Py python = model_hooks.lookup_class(TWK_ID("com.veldra.python.Python"));
        Py klass = call(attr(python.get(), "getClass").get());
        Py loader = call(attr(klass.get(), "getClassLoader").get());
        Py loader_ref = attr(loader.get(), "_tarnwick_this");
        if (loader_ref.get() != Py_None && !PyObject_TypeCheck(loader_ref.get(), &GlobalRef_Type)) {
            // Reached only for a value that is neither None nor a GlobalRef; None is accepted and
            // stored as the loader.
            raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(loader_ref.get())->tp_name,
                   GlobalRef_Type.tp_name);
        }
        class_loader.set(loader_ref);
        Py class_class = get_global("Class");
        Py class_klass = attr(class_class.get(), "_tarnwick_j_klass");
        if (!PyObject_TypeCheck(class_klass.get(), &GlobalRef_Type) || !ref_obj(class_klass.get())) {
            // The type test comes first so that ref_obj reads only a real holder; a GlobalRef
            // holding null is refused too.
            raise(PyExc_TypeError, "Class has no class reference");
        }
        jmethodID for_name = TWKEnv_GetStaticMethodID(as_env(env), as_ref(class_klass.get()), TWK_ID("forName"),
                                                      TWK_ID("(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;"));
        if (!for_name) throw_error();
        forName_class.set(class_klass);
        j_forName = for_name;
        return none().release();
    });
}

namespace {

PyObject *detach() {
    return TWK_GUARD("detach", static_cast<PyObject *>(nullptr), {
        if (!jvm) raise(PyExc_Exception, "JVM not set");
        detach_current_thread();  // the result is ignored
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
    // Level 1 makes the import relative to the package in module_dict(), and the fromlist gets
    // config loaded as a submodule if needed. The call returns the package, so config is fetched
    // from it next.
    Py package = Py::steal(
        PyImport_ImportModuleLevelObject(empty.get(), module_dict(), nullptr, fromlist.get(), 1));
    Py config = Py::steal_nullable(PyObject_GetAttrString(package.get(), "config"));
    if (!config) {
        // Only a missing attribute becomes ImportError; any other error passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        raisef(PyExc_ImportError, "cannot import name %S", ident("config"));
    }
    set_global("config", config.get());
    jvm = nullptr;
    j_forName = nullptr;
    // Steps must be registered after this point, or they are lost.
    vm_steps.clear();
    // The static makes registration happen once per process, since a fork handler cannot be
    // removed; a failure code is kept as well and raises again on later calls.
    static const int at_fork = pthread_atfork(nullptr, nullptr, note_fork_in_child);
    if (at_fork != 0) raise(PyExc_RuntimeError, "pthread_atfork failed");
    bind_function(detach_def);
}

}  // namespace twk
