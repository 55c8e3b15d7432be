// Static fields of classes whose initializer is still running. A static
// field ID looked up on the thread that runs the class's initializer (one
// that calls Python) comes back at once and is cached like any other, but
// Get/SetStatic<Type>Field never wait for initialisation: through that ID
// another thread would read and write the field while the initializer still
// runs. Such classes are noted here, and a static field access on one waits
// for its initializer first, as a fresh lookup would.
#include "core/core.h"
#include "support/errors.h"
#include "support/gil.h"
#include "support/jni_local.h"
#include "support/module_state.h"

#include <jvmti.h>

namespace twk {

Py_ssize_t classes_in_init = 0;

namespace {

// (GlobalRef of the class, field name bytes, definition bytes) per noted
// class; the lookup is repeated to wait for the initializer.
Global noted;
jvmtiEnv *tool_env = nullptr;

// Whether the class has finished initialising; true when the VM cannot
// tell, which keeps the plain behaviour.
bool initialised(jclass klass) noexcept {
    if (!tool_env) {
        JavaVM *vm = any_known_vm();
        if (!vm || vm->GetEnv(reinterpret_cast<void **>(&tool_env), JVMTI_VERSION_1_0) != JNI_OK) {
            tool_env = nullptr;
            return true;
        }
    }
    jint status = 0;
    if (tool_env->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE) return true;
    return (status & JVMTI_CLASS_STATUS_INITIALIZED) != 0;
}

// Index of the entry of `klass` in the noted list, or -1.
Py_ssize_t find_noted(JNIEnv *env, jclass klass) noexcept {
    PyObject *list = noted.get();
    for (Py_ssize_t i = 0; list && i < PyList_GET_SIZE(list); ++i) {
        PyObject *ref = PyTuple_GET_ITEM(PyList_GET_ITEM(list, i), 0);
        if (env->IsSameObject(ref_obj(ref), klass)) return i;
    }
    return -1;
}

}  // namespace

void note_static_field_id(TWKEnvObject *env, TWKJNIRefObject *klass, PyObject *name, PyObject *definition) {
    auto k = static_cast<jclass>(klass->obj);
    if (initialised(k) || find_noted(env->j_env, k) >= 0) return;
    if (!noted) noted.set(Py::steal(PyList_New(0)));
    Py ref = Py::steal(global_ref(klass));
    Py n = str_for_c(name);
    Py d = str_for_c(definition);
    Py entry = Py::steal(PyTuple_Pack(3, ref.get(), n.get(), d.get()));
    if (PyList_Append(noted.get(), entry.get()) < 0) throw_error();
    classes_in_init = PyList_GET_SIZE(noted.get());
}

void wait_for_noted_init(JNIEnv *env, jclass klass) {
    const Py_ssize_t i = find_noted(env, klass);
    if (i >= 0 && !initialised(klass)) {
        // Held: the list may change while the lock is released.
        Py entry = Py::borrow(PyList_GET_ITEM(noted.get(), i));
        jfieldID id;
        {
            ReleaseGIL unlocked;  // the initializer may need it to finish
            id = env->GetStaticFieldID(klass, PyBytes_AS_STRING(PyTuple_GET_ITEM(entry.get(), 1)),
                                       PyBytes_AS_STRING(PyTuple_GET_ITEM(entry.get(), 2)));
        }
        if (!id) {
            // The initializer failed: the class stays noted, so that every access raises.
            Py e = new_env();
            check_exception(as_env(e));
            raise(PyExc_SystemError, "GetStaticFieldID failed without a Java exception");
        }
    }
    // Drops every class that has finished, so that the check costs nothing
    // again; a class whose initializer runs on this thread stays.
    PyObject *list = noted.get();
    for (Py_ssize_t j = PyList_GET_SIZE(list) - 1; j >= 0; --j) {
        if (j >= PyList_GET_SIZE(list)) continue;
        PyObject *ref = PyTuple_GET_ITEM(PyList_GET_ITEM(list, j), 0);
        if (initialised(static_cast<jclass>(ref_obj(ref))) && PySequence_DelItem(list, j) < 0) throw_error();
    }
    classes_in_init = PyList_GET_SIZE(list);
}

void initialise_class(TWKEnvObject *env, PyObject *klass_ref, PyObject *java_name) {
    if (!j_forName) return;  // before set_jvm's end no proxy class is made
    JNIEnv *j = env->j_env;
    // A Python-visible attribute: only a live reference to a Class reaches JNI as one.
    if (!is_ref(klass_ref)) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(klass_ref)->tp_name, JNIRef_Type.tp_name);
    }
    Py live = live_ref(klass_ref);
    TWKJNIRefObject *klass = as_ref(live.get());
    if (!klass->obj || !j->IsInstanceOf(klass->obj, static_cast<jclass>(ref_obj(forName_class.get())))) {
        raisef(PyExc_TypeError, "%R is not a reference to a java.lang.Class", klass_ref);
    }
    static jmethodID get_class_loader = nullptr;
    if (!get_class_loader) {
        get_class_loader = TWKEnv_GetMethodID(env, as_ref(forName_class.get()), TWK_ID("getClassLoader"),
                                              TWK_ID("()Ljava/lang/ClassLoader;"));
        if (!get_class_loader) throw_error();
    }
    // Straight through JNI, without reflecting members of Class from Python.
    LocalObj loader(j, j->CallObjectMethod(klass->obj, get_class_loader));
    check_exception(env);
    Py jname = Py::steal(reinterpret_cast<PyObject *>(p2j_string(j, java_name)));
    if (!jname) throw_error();
    jvalue args[3];
    args[0].l = ref_obj(jname.get());
    args[1].z = JNI_TRUE;
    args[2].l = loader.get();
    // The lock is released for the call: the initializers may wait for other threads.
    Py made = Py::steal(reinterpret_cast<PyObject *>(
        TWKEnv_vtable_instance.CallStaticObjectMethodA(env, as_ref(forName_class.get()), j_forName, args)));
    if (!made) throw_error();
}

}  // namespace twk
