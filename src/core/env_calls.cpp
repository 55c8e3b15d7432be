// TWKEnv.NewObjectA and the three call families: Call<Type>MethodA,
// CallNonvirtual<Type>MethodA and CallStatic<Type>MethodA. The interpreter
// lock is released for the JNI call alone.
#include "core/core.h"
#include "core/primitives.h"
#include "support/range_checks.h"
#include "support/errors.h"
#include "support/gil.h"
#include "support/jni_local.h"

#include <type_traits>

namespace twk {

namespace {

// One Java result type: its JNI type, the JNI function of each family and
// the traceback names of the members.
#define TWK_RESULT_TYPE(Type, jtype)                                                          \
    struct Type##Result {                                                                     \
        using J = jtype;                                                                      \
        static constexpr auto virtual_call = &JNIEnv::Call##Type##MethodA;                    \
        static constexpr auto nonvirtual_call = &JNIEnv::CallNonvirtual##Type##MethodA;       \
        static constexpr auto static_call = &JNIEnv::CallStatic##Type##MethodA;               \
        static constexpr const char *virtual_name = "TWKEnv.Call" #Type "MethodA";            \
        static constexpr const char *nonvirtual_name = "TWKEnv.CallNonvirtual" #Type "MethodA"; \
        static constexpr const char *static_name = "TWKEnv.CallStatic" #Type "MethodA";       \
    };

TWK_RESULT_TYPE(Object, jobject)
TWK_RESULT_TYPE(Boolean, jboolean)
TWK_RESULT_TYPE(Byte, jbyte)
TWK_RESULT_TYPE(Char, jchar)
TWK_RESULT_TYPE(Short, jshort)
TWK_RESULT_TYPE(Int, jint)
TWK_RESULT_TYPE(Long, jlong)
TWK_RESULT_TYPE(Float, jfloat)
TWK_RESULT_TYPE(Double, jdouble)
TWK_RESULT_TYPE(Void, void)

#undef TWK_RESULT_TYPE

template <class R>
using Out = std::conditional_t<std::is_same_v<typename R::J, jobject>, TWKLocalRefObject *, PyObject *>;

// The pending Java exception as the Python one; always null.
template <class T>
T java_exception(TWKEnvObject *self) {
    Py checked = Py::steal_nullable(TWKEnv_check_exception(self));
    if (checked) raise(PyExc_SystemError, "a pending Java exception went away");
    return nullptr;
}

// Runs `jni_call(env)` without the interpreter lock, then checks for a
// pending Java exception before the result is converted: an object result
// is adopted only after a clean check. A Java exception gives null with the
// Python exception set, without a C++ throw.
template <class R, class Call>
Out<R> run(TWKEnvObject *self, Call &&jni_call) {
    JNIEnv *env = self->j_env;
    using J = typename R::J;
    if constexpr (std::is_void_v<J>) {
        {
            ReleaseGIL unlocked;
            jni_call(env);
        }
        if (env->ExceptionCheck()) return java_exception<Out<R>>(self);
        return none().release();
    } else {
        J result;
        {
            ReleaseGIL unlocked;
            result = jni_call(env);
        }
        if constexpr (std::is_same_v<J, jobject>) {
            LocalObj local(env, result);  // deleted if the check raises
            if (env->ExceptionCheck()) return java_exception<Out<R>>(self);
            return Py::steal(TWKEnv_adopt(self, local.release())).release_as<TWKLocalRefObject>();
        } else {
            if (env->ExceptionCheck()) return java_exception<Out<R>>(self);
            return to_python(result).release();
        }
    }
}

// A null result with the exception set gets this member's traceback entry.
template <class T>
T traced(const char *qualname, T result) {
    if (!result) add_traceback(qualname, __FILE__, __LINE__);
    return result;
}

template <class R>
Out<R> call_virtual(TWKEnvObject *self, TWKJNIRefObject *obj, jmethodID method, jvalue *args) noexcept {
    return TWK_GUARD(R::virtual_name, static_cast<Out<R>>(nullptr), {
        return traced(R::virtual_name, run<R>(self, [&](JNIEnv *env) { return (env->*R::virtual_call)(obj->obj, method, args); }));
    });
}

template <class R>
Out<R> call_nonvirtual(TWKEnvObject *self, TWKJNIRefObject *obj, TWKJNIRefObject *klass, jmethodID method,
                       jvalue *args) noexcept {
    return TWK_GUARD(R::nonvirtual_name, static_cast<Out<R>>(nullptr), {
        return traced(R::nonvirtual_name, run<R>(self, [&](JNIEnv *env) {
            return (env->*R::nonvirtual_call)(obj->obj, static_cast<jclass>(klass->obj), method, args);
        }));
    });
}

template <class R>
Out<R> call_static(TWKEnvObject *self, TWKJNIRefObject *klass, jmethodID method, jvalue *args) noexcept {
    return TWK_GUARD(R::static_name, static_cast<Out<R>>(nullptr), {
        return traced(R::static_name, run<R>(self, [&](JNIEnv *env) {
            return (env->*R::static_call)(static_cast<jclass>(klass->obj), method, args);
        }));
    });
}

// NewObjectA as allocation and constructor call: a VM may leave the new
// object's local reference behind when the constructor throws, and this way
// it is ours to delete. A Java exception gives null with the Python
// exception set, without a C++ throw.
jobject construct_local(TWKEnvObject *self, TWKJNIRefObject *klass, jmethodID constructor, jvalue *args) {
    JNIEnv *env = self->j_env;
    auto k = static_cast<jclass>(klass->obj);
    jobject made;
    {
        // AllocObject initialises the class, maybe waiting for another thread.
        ReleaseGIL unlocked;
        made = env->AllocObject(k);
        if (made) env->CallNonvirtualVoidMethodA(made, k, constructor, args);
    }
    LocalObj obj(env, made);
    if (!obj) {
        check_exception(self);
        raise(PyExc_Exception, "NULL object");
    }
    if (env->ExceptionCheck()) return traced("TWKEnv.NewObjectA", java_exception<jobject>(self));
    return obj.release();
}

TWKLocalRefObject *NewObjectA(TWKEnvObject *self, TWKJNIRefObject *klass, jmethodID constructor, jvalue *args) noexcept {
    return TWK_GUARD("TWKEnv.NewObjectA", static_cast<TWKLocalRefObject *>(nullptr), {
        jobject made = construct_local(self, klass, constructor, args);
        if (!made) return static_cast<TWKLocalRefObject *>(nullptr);
        return Py::steal(TWKEnv_adopt(self, made)).release_as<TWKLocalRefObject>();
    });
}

}  // namespace

TWKGlobalRefObject *new_object_global(TWKEnvObject *self, TWKJNIRefObject *klass, jmethodID constructor,
                                      jvalue *args) noexcept {
    return TWK_GUARD("TWKEnv.NewObjectA", static_cast<TWKGlobalRefObject *>(nullptr), {
        LocalObj made(self->j_env, construct_local(self, klass, constructor, args));
        if (!made) return static_cast<TWKGlobalRefObject *>(nullptr);
        return GlobalRef_create(self->j_env, made.get());
    });
}

void fill_call_slots(TWKEnv_vtable &vt) noexcept {
    vt.NewObjectA = NewObjectA;

#define TWK_FILL_FAMILY(prefix, family)                                \
    vt.prefix##ObjectMethodA = family<ObjectResult>;                   \
    vt.prefix##BooleanMethodA = family<BooleanResult>;                 \
    vt.prefix##ByteMethodA = family<ByteResult>;                       \
    vt.prefix##CharMethodA = family<CharResult>;                       \
    vt.prefix##ShortMethodA = family<ShortResult>;                     \
    vt.prefix##IntMethodA = family<IntResult>;                         \
    vt.prefix##LongMethodA = family<LongResult>;                       \
    vt.prefix##FloatMethodA = family<FloatResult>;                     \
    vt.prefix##DoubleMethodA = family<DoubleResult>;                   \
    vt.prefix##VoidMethodA = family<VoidResult>;

    TWK_FILL_FAMILY(Call, call_virtual)
    TWK_FILL_FAMILY(CallNonvirtual, call_nonvirtual)
    TWK_FILL_FAMILY(CallStatic, call_static)

#undef TWK_FILL_FAMILY
}

}  // namespace twk
