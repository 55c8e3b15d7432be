// TWKEnv array members: length, constructors, one-element getters and
// setters, and the byte-array block operations. The interpreter lock stays
// held throughout, but for the making of an object array.
#include "core/core.h"
#include "core/primitives.h"
#include "support/range_checks.h"
#include "support/errors.h"
#include "support/gil.h"
#include "support/int_convert.h"
#include "support/jni_local.h"

#include <string>

namespace twk {

namespace {

// One primitive element kind: its JNI types, functions and member names.
#define TWK_ELEMENT_KIND(Type, jtype)                                                    \
    struct Type##Element {                                                               \
        using J = jtype;                                                                 \
        static constexpr auto new_array = &JNIEnv::New##Type##Array;                     \
        static constexpr auto get_region = &JNIEnv::Get##Type##ArrayRegion;              \
        static constexpr auto set_region = &JNIEnv::Set##Type##ArrayRegion;              \
        using Array = jtype##Array;                                                      \
        static constexpr const char *new_name = "TWKEnv.New" #Type "Array";              \
        static constexpr const char *get_name = "TWKEnv.Get" #Type "ArrayElement";       \
        static constexpr const char *set_name = "TWKEnv.Set" #Type "ArrayElement";       \
    };

// For Int the macro yields IntElement, with J = jint, Array = jintArray and the member pointer
// &JNIEnv::NewIntArray. The structs hold no data. They are passed as the template argument E, so
// one body below serves every kind.
TWK_ELEMENT_KIND(Boolean, jboolean)
TWK_ELEMENT_KIND(Byte, jbyte)
TWK_ELEMENT_KIND(Short, jshort)
TWK_ELEMENT_KIND(Int, jint)
TWK_ELEMENT_KIND(Long, jlong)
TWK_ELEMENT_KIND(Float, jfloat)
TWK_ELEMENT_KIND(Double, jdouble)
TWK_ELEMENT_KIND(Char, jchar)

#undef TWK_ELEMENT_KIND

// The length of a new array. A negative one never reaches JNI: some VMs
// abort the process on it. It raises the NegativeArraySizeException (message:
// the length) that the other VMs throw.
jsize array_length(TWKEnvObject *self, PyObject *length) {
    const jsize n = to_int<jsize>(length);
    // Zero passes, since an empty array is legal in Java.
    if (n >= 0) return n;
    JNIEnv *env = self->j_env;
    // If the lookup itself fails, FindClass returns null and leaves its own Java exception
    // pending. ThrowNew is then skipped, and that exception is the one raised below.
    LocalObj error_class(env, env->FindClass("java/lang/NegativeArraySizeException"));
    if (error_class) env->ThrowNew(error_class.as<jclass>(), std::to_string(n).c_str());
    // This text is used only when no Java exception is pending. For a length of -3 the Java
    // message is "-3" and this one "negative array size: -3".
    Py message = Py::steal(PyUnicode_FromFormat("negative array size: %d", static_cast<int>(n)));
    TWKEnv_expect_exception(self, message.get());  // raises the NegativeArraySizeException
    // The call above returns null with the Python error set, whichever error it chose. This turns
    // that error into the C++ throw that the caller's guard catches.
    throw_error();
}

// JNI returns a null array when it cannot allocate one, so null is an error here, unlike in
// GetObjectArrayElement, where it is a valid element.
TWKLocalRefObject *adopt_array(TWKEnvObject *self, jobject array) {
    return Py::steal(TWKEnv_adopt_notnull(self, array)).release_as<TWKLocalRefObject>();
}

// The length is checked before the member pointer E::new_array is called. The function is
// noexcept, so a C++ throw has to end in the guard, which then returns the null given as its
// second argument.
template <class E>
TWKLocalRefObject *new_array(TWKEnvObject *self, PyObject *length) noexcept {
    return TWK_GUARD(E::new_name, static_cast<TWKLocalRefObject *>(nullptr), {
        const jsize n = array_length(self, length);
        return adopt_array(self, (self->j_env->*E::new_array)(n));
    });
}

// Copies a single element into a local variable through a region call of length 1, so there is no
// array buffer to release afterwards. The VM does the bounds check: index 5 in an array of five
// elements leaves an exception pending. The check must come before to_python, or the zero that
// `element` starts with would be returned as if it were read from the array.
template <class E>
PyObject *get_element(TWKEnvObject *self, TWKJNIRefObject *array, jsize index) noexcept {
    return TWK_GUARD(E::get_name, static_cast<PyObject *>(nullptr), {
        typename E::J element{};
        (self->j_env->*E::get_region)(static_cast<typename E::Array>(array->obj), index, 1, &element);
        check_exception(self);  // an index outside the array is a pending Java exception
        return to_python(element).release();
    });
}

// The value is converted before JNI is called, so a value that fails to convert leaves the array
// unchanged. Success returns None, and null means that a Python exception is set.
template <class E>
PyObject *set_element(TWKEnvObject *self, TWKJNIRefObject *array, jsize index, PyObject *value) noexcept {
    return TWK_GUARD(E::set_name, static_cast<PyObject *>(nullptr), {
        const typename E::J element = from_python<typename E::J>(value);
        (self->j_env->*E::set_region)(static_cast<typename E::Array>(array->obj), index, 1, &element);
        check_exception(self);
        return none().release();
    });
}

// There is no exception check because the JNI function throws nothing. The cast to jarray is not
// checked at run time, so the caller must pass a reference to a real array.
PyObject *GetArrayLength(TWKEnvObject *self, TWKJNIRefObject *array) noexcept {
    return TWK_GUARD("TWKEnv.GetArrayLength", static_cast<PyObject *>(nullptr), {
        return Py::steal(PyLong_FromLong(self->j_env->GetArrayLength(static_cast<jarray>(array->obj)))).release();
    });
}

TWKLocalRefObject *NewObjectArray(TWKEnvObject *self, PyObject *length, TWKJNIRefObject *klass) noexcept {
    return TWK_GUARD("TWKEnv.NewObjectArray", static_cast<TWKLocalRefObject *>(nullptr), {
        const jsize n = array_length(self, length);
        jobjectArray made;
        {
            // The VM initialises the element class, maybe waiting for another thread.
            ReleaseGIL unlocked;
            made = self->j_env->NewObjectArray(n, static_cast<jclass>(klass->obj), nullptr);
        }
        return adopt_array(self, made);
    });
}

// The pointer belongs to the VM, and may address either the array itself or a copy. Each
// successful call needs a matching ReleaseByteArrayElements with the same array and pointer.
jbyte *GetByteArrayElements(TWKEnvObject *self, TWKJNIRefObject *array) noexcept {
    return TWK_GUARD_UNRAISABLE("TWKEnv.GetByteArrayElements", static_cast<jbyte *>(nullptr), {
        jbyte *elements = self->j_env->GetByteArrayElements(static_cast<jbyteArray>(array->obj), nullptr);
        if (!elements) {
            // JNI signals failure by null. A pending Java exception takes precedence over this
            // text, which covers a null that came without one.
            Py message = Py::steal(PyUnicode_FromString("GetByteArrayElements failed"));
            TWKEnv_expect_exception(self, message.get());
            throw_error();
        }
        return elements;
    });
}

// No guard is needed, since nothing here raises or touches a Python object. Mode 0 copies changes
// back and frees the buffer, JNI_COMMIT copies back but keeps it, and JNI_ABORT frees it without
// copying back.
void ReleaseByteArrayElements(TWKEnvObject *self, TWKJNIRefObject *array, jbyte *elements, jint mode) noexcept {
    self->j_env->ReleaseByteArrayElements(static_cast<jbyteArray>(array->obj), elements, mode);
}

// The result is adopted before the check, so the reference already has an owner if check_exception
// throws. A null element is legal and comes back as a reference object, not as a null pointer.
TWKLocalRefObject *GetObjectArrayElement(TWKEnvObject *self, TWKJNIRefObject *array, jsize index) noexcept {
    return TWK_GUARD("TWKEnv.GetObjectArrayElement", static_cast<TWKLocalRefObject *>(nullptr), {
        Py element = Py::steal(
            TWKEnv_adopt(self, self->j_env->GetObjectArrayElement(static_cast<jobjectArray>(array->obj), index)));
        check_exception(self);
        return element.release_as<TWKLocalRefObject>();
    });
}

// `bytes` must have at least `length` readable bytes, which nothing here can verify. The VM checks
// only the array side: start 3 with length 3 needs six elements, so an array of five gives a
// pending Java exception.
PyObject *SetByteArrayRegion(TWKEnvObject *self, TWKJNIRefObject *array, jsize start, jsize length,
                             const jbyte *bytes) noexcept {
    return TWK_GUARD("TWKEnv.SetByteArrayRegion", static_cast<PyObject *>(nullptr), {
        self->j_env->SetByteArrayRegion(static_cast<jbyteArray>(array->obj), start, length, bytes);
        check_exception(self);
        return none().release();
    });
}

// `value` must be a reference object even when Java null is to be stored; its `obj` is then null.
PyObject *SetObjectArrayElement(TWKEnvObject *self, TWKJNIRefObject *array, jsize index,
                                TWKJNIRefObject *value) noexcept {
    return TWK_GUARD("TWKEnv.SetObjectArrayElement", static_cast<PyObject *>(nullptr), {
        self->j_env->SetObjectArrayElement(static_cast<jobjectArray>(array->obj), index, value->obj);
        check_exception(self);  // an element the array's type cannot hold is an ArrayStoreException
        return none().release();
    });
}

}  // namespace

// Each slot's type has to match the function assigned to it, so a changed signature fails to
// compile here.
void fill_array_slots(TWKEnv_vtable &vt) noexcept {
    vt.GetArrayLength = GetArrayLength;

// TWK_FILL_KIND(Int) sets NewIntArray, GetIntArrayElement and SetIntArrayElement from the
// templates with IntElement.
#define TWK_FILL_KIND(Type)                                     \
    vt.New##Type##Array = new_array<Type##Element>;             \
    vt.Get##Type##ArrayElement = get_element<Type##Element>;    \
    vt.Set##Type##ArrayElement = set_element<Type##Element>;

    // This list must cover the same kinds as the element structs above. A kind left out still
    // compiles, but its three slots are never assigned here.
    TWK_FILL_KIND(Boolean)
    TWK_FILL_KIND(Byte)
    TWK_FILL_KIND(Short)
    TWK_FILL_KIND(Int)
    TWK_FILL_KIND(Long)
    TWK_FILL_KIND(Float)
    TWK_FILL_KIND(Double)
    TWK_FILL_KIND(Char)

#undef TWK_FILL_KIND

    vt.NewObjectArray = NewObjectArray;
    vt.GetByteArrayElements = GetByteArrayElements;
    vt.ReleaseByteArrayElements = ReleaseByteArrayElements;
    vt.GetObjectArrayElement = GetObjectArrayElement;
    vt.SetByteArrayRegion = SetByteArrayRegion;
    vt.SetObjectArrayElement = SetObjectArrayElement;
}

}  // namespace twk
