// Internal interface of the JNI runtime core: VM binding, the environment
// wrapper and reference holders, signatures, exceptions and utilities.
#pragma once

#include "java/tarnwick.h"
#include "support/py.h"

namespace twk {

// ---- VM binding (jvm.cpp) ------------------------------------------------
extern JavaVM *jvm;          // null until set_jvm; never cleared
extern jmethodID j_forName;  // Class.forName, set as the last step of set_jvm
extern Global forName_class;  // GlobalRef of java.lang.Class, taken with j_forName
extern Global class_loader;  // GlobalRef of the loader of com.veldra.python.Python, or None

PyObject *set_jvm(JavaVM *vm) noexcept;  // new reference to None, or null
JNIEnv *get_jnienv() noexcept;           // null with an exception set
// Set in the child of a fork() of a process with a VM: nothing may call it.
extern bool vm_left_by_fork;
void refuse_if_forked();                 // raises RuntimeError in such a child
JNIEnv *jnienv();                        // throwing form of get_jnienv
bool is_thread_env(JNIEnv *env) noexcept;  // whether get_jnienv gave this thread `env`, still attached
JNIEnv *known_thread_env() noexcept;       // what get_jnienv gave this thread, or null
void detach_current_thread() noexcept;   // no-op without a VM

// The VM seen through an environment handed to us before set_jvm (Java first).
extern JavaVM *seen_vm;
inline void note_vm_of(JNIEnv *env) noexcept {
    if (!jvm && !seen_vm) env->GetJavaVM(&seen_vm);
}
inline JavaVM *any_known_vm() noexcept { return jvm ? jvm : seen_vm; }
void init_vm_unit();  // also empties the list of set_jvm steps

// The steps of set_jvm that belong to the units above the core (the
// bootstrap, the import hook): each unit adds its own at import, after the VM
// unit; set_jvm runs them in that order once vm_running is set. A step throws.
void add_vm_step(void (*step)());

// ---- What the core takes from the object model above it ---------------------
// Filled by the class unit at import, before any VM can be bound.
struct ModelHooks {
    // The object model's own slots of these classes (null in them until bound).
    PyObject *const *Throwable, *const *NoClassDefFoundError, *const *ClassNotFoundException;
    Py (*lookup_class)(PyObject *name);                             // as jclass
    PyObject *(*j2p)(JNIEnv *env, TWKJNIRefObject *ref) noexcept;  // Java reference -> Python value
};
extern ModelHooks model_hooks;

// ---- VM creation (jvm_start.cpp) ------------------------------------------
JavaVM *start_jvm() noexcept;  // null with an exception set

// ---- Reference holders (refs.cpp) -----------------------------------------
extern PyTypeObject JNIRef_Type, GlobalRef_Type, LocalRef_Type, WeakRef_Type;
extern struct TWKJNIRef_vtable JNIRef_vtable;
extern struct TWKGlobalRef_vtable GlobalRef_vtable;
extern struct TWKLocalRef_vtable LocalRef_vtable;
extern struct TWKWeakRef_vtable WeakRef_vtable;

void ready_ref_types();  // readies the four types in order and binds them
void reset_identity_hash_cache() noexcept;

inline bool is_ref(PyObject *o) noexcept {
    PyTypeObject *t = Py_TYPE(o);  // the final types first, without the MRO walk
    return t == &GlobalRef_Type || t == &LocalRef_Type || t == &WeakRef_Type || PyObject_TypeCheck(o, &JNIRef_Type);
}
inline TWKJNIRefObject *as_ref(PyObject *o) noexcept { return reinterpret_cast<TWKJNIRefObject *>(o); }
inline jobject ref_obj(PyObject *o) noexcept { return as_ref(o)->obj; }

TWKGlobalRefObject *global_ref(TWKJNIRefObject *self) noexcept;
TWKWeakRefObject *weak_ref(TWKJNIRefObject *self) noexcept;
jobject return_ref(TWKJNIRefObject *self, JNIEnv *env) noexcept;
TWKGlobalRefObject *GlobalRef_create(JNIEnv *env, jobject obj) noexcept;
TWKWeakRefObject *WeakRef_create(JNIEnv *env, jobject obj) noexcept;
TWKLocalRefObject *LocalRef_create(JNIEnv *env, jobject obj) noexcept;
TWKLocalRefObject *LocalRef_adopt(JNIEnv *env, jobject obj) noexcept;

// Room for `n` more local references in the current frame, of which JNI
// promises 16: paths whose count of live local references grows with the
// input ask first. A failure raises the pending Java error, else MemoryError.
void ensure_local_capacity(JNIEnv *env, Py_ssize_t n);

// The holder for one operation on this thread (new reference): the holder
// itself, except that a WeakRef gives a new LocalRef that keeps its object
// alive meanwhile. A weak reference whose object has been collected raises
// ReferenceError, a LocalRef of another thread Exception; neither reaches JNI.
Py live_ref(PyObject *holder);

// Holders a caller has checked for a purpose (`owner`, `detail`), in a small
// table; a holder leaves it when it is destroyed, so a hit always means the
// same Java object.
bool holder_checked(PyObject *holder, const void *owner, int detail) noexcept;
void mark_holder_checked(PyObject *holder, const void *owner, int detail) noexcept;
// Holders whose Java object was found an instance of the class that the
// holder `klass` refers to (both holders of non-null references).
bool instance_checked(PyObject *holder, PyObject *klass) noexcept;
void mark_instance_checked(PyObject *holder, PyObject *klass) noexcept;

// ---- Environment wrapper (env.cpp, env_calls.cpp, env_arrays.cpp, exception.cpp) --
extern PyTypeObject TWKEnv_Type;
extern struct TWKEnv_vtable TWKEnv_vtable_instance;
void ready_env_type();
void init_env_unit();

// A new TWKEnv for the calling thread (attaches it): TWKEnv().
Py new_env();
inline TWKEnvObject *as_env(const Py &e) noexcept { return e.as<TWKEnvObject>(); }

TWKEnvObject *TWKEnv_wrap(JNIEnv *j_env) noexcept;
TWKGlobalRefObject *TWKEnv_FindClass(TWKEnvObject *self, PyObject *name) noexcept;
TWKLocalRefObject *TWKEnv_FindClass_JNI(TWKEnvObject *self, PyObject *name) noexcept;
TWKLocalRefObject *TWKEnv_FindClass_ClassLoader(TWKEnvObject *self, PyObject *name) noexcept;
PyObject *TWKEnv_IsAssignableFrom(TWKEnvObject *self, TWKJNIRefObject *k1, TWKJNIRefObject *k2) noexcept;
TWKLocalRefObject *TWKEnv_ExceptionOccurred(TWKEnvObject *self) noexcept;
PyObject *TWKEnv_ExceptionClear(TWKEnvObject *self) noexcept;
PyObject *TWKEnv_IsSameObject(TWKEnvObject *self, TWKJNIRefObject *r1, TWKJNIRefObject *r2) noexcept;
TWKLocalRefObject *TWKEnv_GetObjectClass(TWKEnvObject *self, TWKJNIRefObject *obj) noexcept;
PyObject *TWKEnv_IsInstanceOf(TWKEnvObject *self, TWKJNIRefObject *obj, TWKJNIRefObject *klass) noexcept;
jmethodID TWKEnv_GetMethodID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name, PyObject *def) noexcept;
jfieldID TWKEnv_GetFieldID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name, PyObject *def) noexcept;
jmethodID TWKEnv_GetStaticMethodID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name,
                                   PyObject *def) noexcept;
jfieldID TWKEnv_GetStaticFieldID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name,
                                 PyObject *def) noexcept;
TWKLocalRefObject *TWKEnv_adopt_notnull(TWKEnvObject *self, jobject obj) noexcept;
TWKLocalRefObject *TWKEnv_adopt(TWKEnvObject *self, jobject obj) noexcept;
PyObject *TWKEnv_expect_exception(TWKEnvObject *self, PyObject *message) noexcept;  // always null
PyObject *TWKEnv_check_exception(TWKEnvObject *self) noexcept;

// NewObjectA with the new object in a global reference, without a LocalRef holder.
TWKGlobalRefObject *new_object_global(TWKEnvObject *self, TWKJNIRefObject *klass, jmethodID constructor,
                                      jvalue *args) noexcept;

// Fills the slots of the call families (env_calls.cpp) and array members (env_arrays.cpp).
void fill_call_slots(struct TWKEnv_vtable &vt) noexcept;
void fill_array_slots(struct TWKEnv_vtable &vt) noexcept;

// Throwing forms for the module's own code.
inline void check_exception(TWKEnvObject *env) { Py::steal(TWKEnv_check_exception(env)); }

// ---- Classes still being initialised (class_init.cpp) ----------------------
// A static field ID that the initializing thread looked up during its own
// class initialisation is noted; a static field access waits for that
// initializer (without the interpreter lock) before it reads or writes.
extern Py_ssize_t classes_in_init;  // how many classes are noted
void note_static_field_id(TWKEnvObject *env, TWKJNIRefObject *klass, PyObject *name, PyObject *definition);
void wait_for_noted_init(JNIEnv *env, jclass klass);
inline void finish_class_init(JNIEnv *env, jclass klass) {
    if (classes_in_init) wait_for_noted_init(env, klass);
}
// Initialises the class of the holder `klass_ref` (checked: a reference to
// the Class named `java_name`) unless it is, with the interpreter lock
// released while its initializers run.
void initialise_class(TWKEnvObject *env, PyObject *klass_ref, PyObject *java_name);

// ---- Exceptions (exception.cpp) --------------------------------------------
void init_exception_unit();
void find_stack_overflow_class();  // a step of set_jvm, before any Java call can overflow

// ---- Signatures (signature.cpp) ---------------------------------------------
Py name_to_sig(PyObject *name);
Py sig_to_java(PyObject *sig);
Py jni_sig(PyObject *c);
Py klass_sig(TWKEnvObject *env, TWKJNIRefObject *klass);
Py object_sig(TWKEnvObject *env, TWKJNIRefObject *obj);
void init_signature_unit();

// ---- Utilities (utils.cpp) ----------------------------------------------------
void global_class(PyObject *full_name, PyObject *cls_dict /* or None */);
PyObject *global_classes() noexcept;  // borrowed registry OrderedDict; null before the utilities unit runs
Py str_for_c(PyObject *value);  // bytes: UTF-8 of a str (modified UTF-8 for JNI), or the bytes itself
Py cls_fullname(PyObject *cls);
Py native_str(PyObject *s);
Py plural(PyObject *n, PyObject *noun);
void init_utils_unit();       // global_classes
void bind_utils_functions();  // native_str, crash, crash_jni

// ---- String conversion (strings.cpp) ------------------------------------------
// Java String -> str; the reference must be a java.lang.String or null (None).
PyObject *j2p_string(JNIEnv *env, TWKJNIRefObject *ref) noexcept;
// str -> new Java String; returns a LocalRef of the calling environment.
TWKJNIRefObject *p2j_string(JNIEnv *env, PyObject *s) noexcept;
// p2j_string of a str, as a bare local reference the caller deletes; null
// with the exception set (and the same traceback entry) where that fails.
jstring p2j_string_local(JNIEnv *env, PyObject *s) noexcept;

}  // namespace twk
