// Reference holders: JNIRef (owns nothing), GlobalRef, LocalRef, WeakRef.
#include "core/core.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

namespace twk {

PyTypeObject JNIRef_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject GlobalRef_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject LocalRef_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WeakRef_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

TWKJNIRef_vtable JNIRef_vtable;
TWKGlobalRef_vtable GlobalRef_vtable;
TWKLocalRef_vtable LocalRef_vtable;
TWKWeakRef_vtable WeakRef_vtable;

namespace {

Global System_klass;  // GlobalRef of java.lang.System, once looked up
jmethodID j_identityHashCode = nullptr;

// The table behind holder_checked and instance_checked: one entry per slot,
// chosen by the holder's address. Holders are borrowed; holder_dealloc
// clears theirs.
struct CheckedHolder {
    PyObject *holder = nullptr;
    const void *owner = nullptr;
    int detail = 0;
    bool owns = false;  // instance checks name this holder as their class
    // Class holders the holder's object was found an instance of, and in which epoch.
    PyObject *classes[2] = {nullptr, nullptr};
    int epochs[2] = {0, 0};
};
constexpr int kCheckedBits = 11;
CheckedHolder checked_holders[size_t{1} << kCheckedBits];

// Fibonacci hashing of the address: holders lie at fixed strides in memory.
CheckedHolder &checked_slot(PyObject *holder) noexcept {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(holder) >> 4) * 0x9E3779B97F4A7C15ull;
    return checked_holders[h >> (64 - kCheckedBits)];
}

// Instance checks hold when made in the current epoch. A new one starts
// whenever the entry of a class holder that they may name goes (taken by
// another holder, or its holder destroyed), so none outlives its class holder.
int instance_epoch = 1;

void new_epoch() noexcept {
    if (++instance_epoch == INT_MAX) {  // old checks must never hold again
        for (CheckedHolder &c : checked_holders) {
            c.classes[0] = c.classes[1] = nullptr;
            c.epochs[0] = c.epochs[1] = 0;
        }
        instance_epoch = 1;
    }
}

// The slot's entry for `holder`, made empty when another holder had it.
CheckedHolder &take_slot(PyObject *holder) noexcept {
    CheckedHolder &slot = checked_slot(holder);
    if (slot.holder != holder) {
        if (slot.owns) new_epoch();
        slot = CheckedHolder{};
        slot.holder = holder;
    }
    return slot;
}

const void *vtable_for(PyTypeObject *type) {
    if (type == &GlobalRef_Type) return &GlobalRef_vtable;
    if (type == &LocalRef_Type) return &LocalRef_vtable;
    if (type == &WeakRef_Type) return &WeakRef_vtable;
    return &JNIRef_vtable;
}

// Environment of the calling thread, or null when it is not attached (or no VM).
JNIEnv *current_env_if_attached(JavaVM *vm) noexcept {
    JNIEnv *env = nullptr;
    if (!vm || vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
    return env;
}

// A local reference is only valid on the thread, and through the
// environment, that made it: refuse one of another thread before any JNI
// call sees it. Null holders belong to every thread.
void check_usable_here(PyObject *holder) {
    if (Py_TYPE(holder) != &LocalRef_Type || !ref_obj(holder)) return;
    JNIEnv *current = current_env_if_attached(any_known_vm());
    if (!current || current != reinterpret_cast<TWKLocalRefObject *>(holder)->env) {
        raise(PyExc_Exception, "LocalRef used outside the thread and environment that made it");
    }
}

// Freed holders of the three final types, kept for reuse: wrapping a Java
// object makes and frees one or two of them. Touched under the interpreter lock.
struct FreeHolders {
    static constexpr int kCapacity = 32;
    PyObject *items[kCapacity];
    int count = 0;
};
FreeHolders free_global, free_local, free_weak;

FreeHolders *free_holders_of(PyTypeObject *type) noexcept {
#ifdef Py_GIL_DISABLED
    (void)type;
    return nullptr;
#else
    if (type == &GlobalRef_Type) return &free_global;
    if (type == &LocalRef_Type) return &free_local;
    if (type == &WeakRef_Type) return &free_weak;
    return nullptr;
#endif
}

// A new holder of `type` with a null reference.
TWKJNIRefObject *alloc_holder(PyTypeObject *type) noexcept {
    FreeHolders *reuse = free_holders_of(type);
    PyObject *o = reuse && reuse->count ? PyObject_Init(reuse->items[--reuse->count], type) : type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto *r = as_ref(o);
    r->vtab = vtable_for(type);
    r->obj = nullptr;
    r->identity_hash = 0;
    if (type == &LocalRef_Type || (type != &GlobalRef_Type && PyType_IsSubtype(type, &LocalRef_Type))) {
        reinterpret_cast<TWKLocalRefObject *>(o)->env = nullptr;
    }
    return r;
}

PyObject *holder_new(PyTypeObject *type, PyObject *, PyObject *) {
    return reinterpret_cast<PyObject *>(alloc_holder(type));
}

// ---- Slots --------------------------------------------------------------

TWKGlobalRefObject *JNIRef_global_ref(TWKJNIRefObject *self) noexcept {
    return TWK_GUARD("JNIRef.global_ref", static_cast<TWKGlobalRefObject *>(nullptr), {
        check_usable_here(reinterpret_cast<PyObject *>(self));
        JNIEnv *env = jnienv();
        return GlobalRef_create(env, self->obj);
    });
}

TWKGlobalRefObject *GlobalRef_global_ref(TWKJNIRefObject *self) noexcept {
    Py_INCREF(self);
    return reinterpret_cast<TWKGlobalRefObject *>(self);
}

TWKWeakRefObject *JNIRef_weak_ref(TWKJNIRefObject *self) noexcept {
    return TWK_GUARD("JNIRef.weak_ref", static_cast<TWKWeakRefObject *>(nullptr), {
        check_usable_here(reinterpret_cast<PyObject *>(self));
        JNIEnv *env = jnienv();
        return WeakRef_create(env, self->obj);
    });
}

TWKWeakRefObject *WeakRef_weak_ref(TWKJNIRefObject *self) noexcept {
    Py_INCREF(self);
    return reinterpret_cast<TWKWeakRefObject *>(self);
}

// ---- Python-level behaviour ------------------------------------------------

int holder_bool(PyObject *self) { return ref_obj(self) != nullptr; }

PyObject *holder_repr(PyObject *self) {
    const char *name = Py_TYPE(self)->tp_name;
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    char hex[2 * sizeof(void *) + 1];
    std::snprintf(hex, sizeof hex, "%" PRIxPTR, reinterpret_cast<uintptr_t>(ref_obj(self)));
    return PyUnicode_FromFormat("<%s obj=0x%s>", name, hex);
}

Py_hash_t holder_hash(PyObject *self) {
    return TWK_GUARD("JNIRef.__hash__", static_cast<Py_hash_t>(-1), {
        check_usable_here(self);
        auto *r = as_ref(self);
        if (r->identity_hash == 0) {
            if (!System_klass || !j_identityHashCode) {
                Py env = new_env();
                Py name = Py::steal(PyUnicode_FromString("Ljava/lang/System;"));
                Py klass = Py::steal(TWKEnv_FindClass(as_env(env), name.get()));
                System_klass.set(klass);
                Py mname = Py::steal(PyUnicode_FromString("identityHashCode"));
                Py mdef = Py::steal(PyUnicode_FromString("(Ljava/lang/Object;)I"));
                jmethodID id = TWKEnv_GetStaticMethodID(as_env(env), as_ref(klass.get()), mname.get(), mdef.get());
                if (!id) throw_error();
                j_identityHashCode = id;
            }
            JNIEnv *env = jnienv();
            jint h = env->CallStaticIntMethod(static_cast<jclass>(ref_obj(System_klass.get())), j_identityHashCode,
                                              r->obj);
            // identityHashCode does not throw; never leave anything pending.
            if (env->ExceptionCheck()) {
                Py wrapped = Py::steal(TWKEnv_wrap(env));
                check_exception(as_env(wrapped));
            }
            r->identity_hash = h;
        }
        Py_hash_t h = r->identity_hash;
        return h == -1 ? static_cast<Py_hash_t>(-2) : h;
    });
}

PyObject *holder_richcompare(PyObject *self, PyObject *other, int op) {
    return TWK_GUARD("JNIRef.__richcmp__", static_cast<PyObject *>(nullptr), {
        check_arg_type(other, &JNIRef_Type, "other", true);
        check_usable_here(self);
        if (other != Py_None) check_usable_here(other);
        Py env = new_env();
        JNIEnv *j = as_env(env)->j_env;
        jobject a = ref_obj(self);
        jobject b = other == Py_None ? nullptr : ref_obj(other);
        const bool same = j->IsSameObject(a, b);
        switch (op) {
            case Py_EQ: return boolean(same).release();
            case Py_NE: return boolean(!same).release();
            default: PyErr_SetNone(PyExc_NotImplementedError); throw_error();
        }
    });
}

// Deletes a global or weak reference on whatever thread runs this; a thread
// that has to be attached for it is detached again afterwards. A failure is
// left set.
template <void (JNIEnv::*Delete)(jobject)>
void delete_global(jobject obj) noexcept {
    if (!jvm) {
        PyErr_SetString(PyExc_Exception, "JVM not set");
        return;
    }
    JNIEnv *env = known_thread_env();
    if (!env) env = current_env_if_attached(jvm);
    bool attached_here = false;
    if (!env) {
        jint rc = jvm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
        if (rc != JNI_OK) {
            PyErr_Format(PyExc_Exception, "AttachCurrentThread failed: %d", static_cast<int>(rc));
            return;
        }
        attached_here = true;
    }
    (env->*Delete)(obj);
    if (attached_here) jvm->DetachCurrentThread();
}

// Releases the reference with any exception in flight put aside; a failure
// is reported as unraisable under the type's __dealloc__.
void holder_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    CheckedHolder &checked = checked_slot(self);
    if (checked.holder == self) {
        if (checked.owns) new_epoch();
        checked = CheckedHolder{};
    }
    jobject obj = ref_obj(self);
    if (obj && !vm_left_by_fork) {  // a forked child holds copies of the parent's references
        if (type == &GlobalRef_Type) {
            SavedError saved("GlobalRef.__dealloc__");
            delete_global<&JNIEnv::DeleteGlobalRef>(obj);
        } else if (type == &WeakRef_Type) {
            SavedError saved("WeakRef.__dealloc__");
            delete_global<&JNIEnv::DeleteWeakGlobalRef>(obj);
        } else if (type == &LocalRef_Type) {
            SavedError saved("LocalRef.__dealloc__");
            auto *l = reinterpret_cast<TWKLocalRefObject *>(self);
            // A local reference may only be deleted through the environment
            // of the thread that made it, while that thread is attached.
            JNIEnv *current = is_thread_env(l->env) ? l->env : current_env_if_attached(any_known_vm());
            if (current && current == l->env) {
                l->env->DeleteLocalRef(obj);
            } else {
                PyErr_SetString(PyExc_Exception, "LocalRef released outside the thread and environment that made it");
            }
        }
    }
    FreeHolders *reuse = free_holders_of(type);
    if (reuse && reuse->count < FreeHolders::kCapacity) {
        reuse->items[reuse->count++] = self;
    } else {
        type->tp_free(self);
    }
}

PyObject *refuse_pickling(PyObject *self, const char *method) {
    const bool local = Py_TYPE(self) == &LocalRef_Type;
    PyErr_SetString(PyExc_TypeError, local ? "self.env,self.obj cannot be converted to a Python object for pickling"
                                           : "self.obj cannot be converted to a Python object for pickling");
    const char *name = Py_TYPE(self)->tp_name;
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    char qualname[96];
    std::snprintf(qualname, sizeof qualname, "%s.%s", name, method);
    add_traceback(qualname, __FILE__, __LINE__);
    return nullptr;
}

PyObject *refuse_reduce(PyObject *self, PyObject *) { return refuse_pickling(self, "__reduce__"); }
PyObject *refuse_setstate(PyObject *self, PyObject *) { return refuse_pickling(self, "__setstate__"); }

PyMethodDef holder_methods[] = {
    {"_tarnwick_reduce", refuse_reduce, METH_NOARGS, nullptr},
    {"_tarnwick_setstate", refuse_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void init_holder_type(PyTypeObject &t, const char *name, Py_ssize_t size, PyTypeObject *base, bool final) {
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_flags = Py_TPFLAGS_DEFAULT | (final ? 0 : Py_TPFLAGS_BASETYPE);
    t.tp_base = base;
    t.tp_new = holder_new;
    t.tp_dealloc = holder_dealloc;
    t.tp_repr = holder_repr;
    t.tp_hash = holder_hash;
    t.tp_richcompare = holder_richcompare;
    t.tp_methods = holder_methods;
    static PyNumberMethods number = [] {
        PyNumberMethods n{};
        n.nb_bool = holder_bool;
        return n;
    }();
    t.tp_as_number = &number;
}

// A holder of `type` with a new global or weak reference to `obj`. A null
// result for an object that is not null (out of memory) raises the pending
// Java exception, else MemoryError; a weak reference whose object has been
// collected stands for null and gives a null holder.
template <jobject (JNIEnv::*New)(jobject)>
Py new_global_holder(PyTypeObject *type, JNIEnv *env, jobject obj, const char *jni_function) {
    Py holder = Py::steal(alloc_holder(type));
    if (!obj) return holder;
    jobject made = (env->*New)(obj);
    if (!made) {
        if (env->ExceptionCheck()) {
            Py wrapped = Py::steal(TWKEnv_wrap(env));
            check_exception(as_env(wrapped));
        }
        if (!env->IsSameObject(obj, nullptr)) {
            raisef(PyExc_MemoryError, "%s failed: the Java VM is out of memory for references", jni_function);
        }
    }
    as_ref(holder.get())->obj = made;
    return holder;
}

}  // namespace

// ---- Slots shared with other compiled modules -------------------------------

TWKGlobalRefObject *global_ref(TWKJNIRefObject *self) noexcept {
    return reinterpret_cast<const TWKJNIRef_vtable *>(self->vtab)->global_ref(self);
}

TWKWeakRefObject *weak_ref(TWKJNIRefObject *self) noexcept {
    return reinterpret_cast<const TWKJNIRef_vtable *>(self->vtab)->weak_ref(self);
}

jobject return_ref(TWKJNIRefObject *self, JNIEnv *env) noexcept {
    return self->obj ? env->NewLocalRef(self->obj) : nullptr;
}

TWKGlobalRefObject *GlobalRef_create(JNIEnv *env, jobject obj) noexcept {
    return TWK_GUARD("GlobalRef.create", static_cast<TWKGlobalRefObject *>(nullptr), {
        return new_global_holder<&JNIEnv::NewGlobalRef>(&GlobalRef_Type, env, obj, "NewGlobalRef")
            .release_as<TWKGlobalRefObject>();
    });
}

TWKWeakRefObject *WeakRef_create(JNIEnv *env, jobject obj) noexcept {
    return TWK_GUARD("WeakRef.create", static_cast<TWKWeakRefObject *>(nullptr), {
        return new_global_holder<&JNIEnv::NewWeakGlobalRef>(&WeakRef_Type, env, obj, "NewWeakGlobalRef")
            .release_as<TWKWeakRefObject>();
    });
}

TWKLocalRefObject *LocalRef_create(JNIEnv *env, jobject obj) noexcept {
    return LocalRef_adopt(env, obj ? env->NewLocalRef(obj) : nullptr);
}

TWKLocalRefObject *LocalRef_adopt(JNIEnv *env, jobject obj) noexcept {
    auto *r = reinterpret_cast<TWKLocalRefObject *>(alloc_holder(&LocalRef_Type));
    if (!r) {
        if (obj) env->DeleteLocalRef(obj);  // the reference was handed to us
        return nullptr;
    }
    r->base.obj = obj;
    r->env = env;
    if (obj) note_vm_of(env);
    return r;
}

void ensure_local_capacity(JNIEnv *env, Py_ssize_t n) {
    if (n > INT_MAX) n = INT_MAX;
    if (env->EnsureLocalCapacity(static_cast<jint>(n)) == JNI_OK) return;
    if (env->ExceptionCheck()) {
        Py wrapped = Py::steal(TWKEnv_wrap(env));
        check_exception(as_env(wrapped));
    }
    raise(PyExc_MemoryError, "EnsureLocalCapacity failed: the Java VM is out of memory for local references");
}

Py live_ref(PyObject *holder) {
    check_usable_here(holder);
    if (Py_TYPE(holder) != &WeakRef_Type || !ref_obj(holder)) return Py::borrow(holder);
    JNIEnv *env = jnienv();
    jobject strong = env->NewLocalRef(ref_obj(holder));
    if (!strong) raise(PyExc_ReferenceError, "the Java object of this weak reference has been collected");
    return Py::steal(LocalRef_adopt(env, strong));
}

bool holder_checked(PyObject *holder, const void *owner, int detail) noexcept {
    const CheckedHolder &c = checked_slot(holder);
    return c.holder == holder && c.owner == owner && c.detail == detail;
}

void mark_holder_checked(PyObject *holder, const void *owner, int detail) noexcept {
    CheckedHolder &c = take_slot(holder);
    c.owner = owner;
    c.detail = detail;
}

bool instance_checked(PyObject *holder, PyObject *klass) noexcept {
    const CheckedHolder &c = checked_slot(holder);
    return c.holder == holder && ((c.classes[0] == klass && c.epochs[0] == instance_epoch) ||
                                  (c.classes[1] == klass && c.epochs[1] == instance_epoch));
}

void mark_instance_checked(PyObject *holder, PyObject *klass) noexcept {
    if (&checked_slot(holder) == &checked_slot(klass)) return;  // the two entries cannot both stay
    take_slot(klass).owns = true;
    CheckedHolder &c = take_slot(holder);  // may start a new epoch
    c.classes[1] = c.classes[0];
    c.epochs[1] = c.epochs[0];
    c.classes[0] = klass;
    c.epochs[0] = instance_epoch;
}

void ready_ref_types() {
    JNIRef_vtable = {JNIRef_global_ref, JNIRef_weak_ref, return_ref};
    GlobalRef_vtable = {JNIRef_vtable, GlobalRef_create};
    GlobalRef_vtable.base.global_ref = GlobalRef_global_ref;
    LocalRef_vtable = {JNIRef_vtable, LocalRef_create, LocalRef_adopt};
    WeakRef_vtable = {JNIRef_vtable, WeakRef_create};
    WeakRef_vtable.base.weak_ref = WeakRef_weak_ref;

    init_holder_type(JNIRef_Type, "java.tarnwick.JNIRef", sizeof(TWKJNIRefObject), nullptr, false);
    init_holder_type(GlobalRef_Type, "java.tarnwick.GlobalRef", sizeof(TWKGlobalRefObject), &JNIRef_Type, true);
    init_holder_type(LocalRef_Type, "java.tarnwick.LocalRef", sizeof(TWKLocalRefObject), &JNIRef_Type, true);
    init_holder_type(WeakRef_Type, "java.tarnwick.WeakRef", sizeof(TWKWeakRefObject), &JNIRef_Type, true);
    ready_type(&JNIRef_Type, &JNIRef_vtable, "JNIRef");
    ready_type(&GlobalRef_Type, &GlobalRef_vtable, "GlobalRef");
    ready_type(&LocalRef_Type, &LocalRef_vtable, "LocalRef");
    ready_type(&WeakRef_Type, &WeakRef_vtable, "WeakRef");
}

void reset_identity_hash_cache() noexcept { j_identityHashCode = nullptr; }

}  // namespace twk
