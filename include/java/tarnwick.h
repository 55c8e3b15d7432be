/*
 * C-level interface of the extension module java.tarnwick.
 *
 * Other compiled modules include this header to use the functions published
 * in the module's __pyx_capi__ dict and the method tables published as
 * __pyx_vtable__ on its extension types. The module itself is built from the
 * same declarations, so the layouts below are the ones it uses.
 *
 * Every function here is called with the interpreter lock held. Functions
 * returning a pointer return null with a Python exception set on failure,
 * unless stated otherwise.
 */
#ifndef JAVA_TARNWICK_H
#define JAVA_TARNWICK_H

#include <Python.h>
#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reference holders ------------------------------------------------ */

struct TWKJNIRef_vtable;
struct TWKGlobalRef_vtable;
struct TWKLocalRef_vtable;
struct TWKWeakRef_vtable;
/* TWKEnvObject points at this table and the table's entries take TWKEnvObject, so the tag is named
   before either is defined. */
struct TWKEnv_vtable;

/* The structure name is part of the capsule signature texts. */
struct __pyx_obj_4java_8tarnwick_JNIRef {
    /* The object header comes first, which lets a holder be cast to PyObject * and back, as
       ModuleApi::adopt and the native entries do. */
    PyObject_HEAD
    const void *vtab;     /* the type's method table */
    /* The holder owns this handle, so reading the field only borrows it. Code that needs the
       handle after the holder is released takes its own reference first, as object_result does
       with NewLocalRef. */
    jobject obj;          /* null for a null reference */
    jint identity_hash;   /* 0 until computed */
};
typedef struct __pyx_obj_4java_8tarnwick_JNIRef TWKJNIRefObject;

typedef struct { TWKJNIRefObject base; } TWKGlobalRefObject;
typedef struct { TWKJNIRefObject base; } TWKWeakRefObject;
typedef struct {
    TWKJNIRefObject base;
    /* A JNIEnv belongs to one thread and a local reference is valid only on the thread that made
       it, so the two have to be used together there. */
    JNIEnv *env;          /* environment of the thread that made the reference */
} TWKLocalRefObject;

/* Callers reach entries by position, so the slot order is part of the binary interface: an entry
   inserted in the middle shifts those after it for modules already compiled. Derived tables embed
   this one first, which keeps slots 0 to 2 in place. With 8-byte pointers, adopt in slot 4 of the
   LocalRef table lies at byte 32. */
struct TWKJNIRef_vtable {
    /* 0 */ TWKGlobalRefObject *(*global_ref)(TWKJNIRefObject *self);
    /* 1 */ TWKWeakRefObject *(*weak_ref)(TWKJNIRefObject *self);
    /* 2 */ jobject (*return_ref)(TWKJNIRefObject *self, JNIEnv *env); /* new local ref; never raises */
};

/* Slot 3 is create here and in the weak and local tables, but each returns its own holder type, so
   a table must be read through the struct that matches its Python type. */
struct TWKGlobalRef_vtable {
    struct TWKJNIRef_vtable base;
    /* 3 */ TWKGlobalRefObject *(*create)(JNIEnv *env, jobject obj);
};

struct TWKWeakRef_vtable {
    struct TWKJNIRef_vtable base;
    /* 3 */ TWKWeakRefObject *(*create)(JNIEnv *env, jobject obj);
};

/* create leaves the caller's reference with the caller: dynamic_self passes it the proxy, which
   Java still owns. adopt hands obj to the holder, so after success the caller must not delete it;
   after a failure it still has to. */
struct TWKLocalRef_vtable {
    struct TWKJNIRef_vtable base;
    /* 3 */ TWKLocalRefObject *(*create)(JNIEnv *env, jobject obj);
    /* 4 */ TWKLocalRefObject *(*adopt)(JNIEnv *env, jobject obj); /* takes ownership */
};

/* ---- JNI environment wrapper ------------------------------------------ */

typedef struct {
    PyObject_HEAD
    const struct TWKEnv_vtable *vtab;
    JNIEnv *j_env;
} TWKEnvObject;

/* Expands to ten entries in a fixed order, so the same position in each family is the same return
   type: the Int entry is sixth, which makes it slot 17, 27 and 39 in the three families below.
   recv may stand for two parameters. Passing it as a macro name keeps its comma from splitting the
   arguments. */
#define TWK_CALL_FAMILY(prefix, recv)                                                   \
    TWKLocalRefObject *(*prefix##ObjectMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *); \
    PyObject *(*prefix##BooleanMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);        \
    PyObject *(*prefix##ByteMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);           \
    PyObject *(*prefix##CharMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);           \
    PyObject *(*prefix##ShortMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);          \
    PyObject *(*prefix##IntMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);            \
    PyObject *(*prefix##LongMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);           \
    PyObject *(*prefix##FloatMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);          \
    PyObject *(*prefix##DoubleMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);         \
    PyObject *(*prefix##VoidMethodA)(TWKEnvObject *, recv, jmethodID, jvalue *);

/* Receiver of the non-virtual family: the object, then the class. */
#define TWK_NONVIRTUAL_RECV TWKJNIRefObject *obj, TWKJNIRefObject *klass

/* There is no base table here, so wrap, which takes no wrapper, is slot 0. The entries that take
   jsize or jvalue * expect C values already converted, while lengths for new arrays arrive as
   Python objects. Elements obtained from GetByteArrayElements must go back through
   ReleaseByteArrayElements with the same array; that entry returns void, so its caller gets no
   failure result to test. */
struct TWKEnv_vtable {
    /* 0 */ TWKEnvObject *(*wrap)(JNIEnv *j_env);
    /* 1 */ TWKGlobalRefObject *(*FindClass)(TWKEnvObject *, PyObject *name);
    /* 2 */ TWKLocalRefObject *(*FindClass_JNI)(TWKEnvObject *, PyObject *name);
    /* 3 */ TWKLocalRefObject *(*FindClass_ClassLoader)(TWKEnvObject *, PyObject *name);
    /* 4 */ PyObject *(*IsAssignableFrom)(TWKEnvObject *, TWKJNIRefObject *klass1, TWKJNIRefObject *klass2);
    /* 5 */ TWKLocalRefObject *(*ExceptionOccurred)(TWKEnvObject *);
    /* 6 */ PyObject *(*ExceptionClear)(TWKEnvObject *);
    /* 7 */ PyObject *(*IsSameObject)(TWKEnvObject *, TWKJNIRefObject *ref1, TWKJNIRefObject *ref2);
    /* 8 */ TWKLocalRefObject *(*NewObjectA)(TWKEnvObject *, TWKJNIRefObject *klass, jmethodID, jvalue *);
    /* 9 */ TWKLocalRefObject *(*GetObjectClass)(TWKEnvObject *, TWKJNIRefObject *obj);
    /* 10 */ PyObject *(*IsInstanceOf)(TWKEnvObject *, TWKJNIRefObject *obj, TWKJNIRefObject *klass);
    /* 11 */ jmethodID (*GetMethodID)(TWKEnvObject *, TWKJNIRefObject *klass, PyObject *name, PyObject *definition);
    /* 12-21 */ TWK_CALL_FAMILY(Call, TWKJNIRefObject *obj)
    /* 22-31 */ TWK_CALL_FAMILY(CallNonvirtual, TWK_NONVIRTUAL_RECV)
    /* 32 */ jfieldID (*GetFieldID)(TWKEnvObject *, TWKJNIRefObject *klass, PyObject *name, PyObject *definition);
    /* 33 */ jmethodID (*GetStaticMethodID)(TWKEnvObject *, TWKJNIRefObject *klass, PyObject *name, PyObject *definition);
    /* 34-43 */ TWK_CALL_FAMILY(CallStatic, TWKJNIRefObject *klass)
    /* 44 */ jfieldID (*GetStaticFieldID)(TWKEnvObject *, TWKJNIRefObject *klass, PyObject *name, PyObject *definition);
    /* 45 */ PyObject *(*GetArrayLength)(TWKEnvObject *, TWKJNIRefObject *array);
    /* 46 */ TWKLocalRefObject *(*NewBooleanArray)(TWKEnvObject *, PyObject *length);
    /* 47 */ TWKLocalRefObject *(*NewByteArray)(TWKEnvObject *, PyObject *length);
    /* 48 */ TWKLocalRefObject *(*NewShortArray)(TWKEnvObject *, PyObject *length);
    /* 49 */ TWKLocalRefObject *(*NewIntArray)(TWKEnvObject *, PyObject *length);
    /* 50 */ TWKLocalRefObject *(*NewLongArray)(TWKEnvObject *, PyObject *length);
    /* 51 */ TWKLocalRefObject *(*NewFloatArray)(TWKEnvObject *, PyObject *length);
    /* 52 */ TWKLocalRefObject *(*NewDoubleArray)(TWKEnvObject *, PyObject *length);
    /* 53 */ TWKLocalRefObject *(*NewCharArray)(TWKEnvObject *, PyObject *length);
    /* 54 */ TWKLocalRefObject *(*NewObjectArray)(TWKEnvObject *, PyObject *length, TWKJNIRefObject *klass);
    /* 55 */ jbyte *(*GetByteArrayElements)(TWKEnvObject *, TWKJNIRefObject *array); /* null: reported as unraisable */
    /* 56 */ void (*ReleaseByteArrayElements)(TWKEnvObject *, TWKJNIRefObject *array, jbyte *elems, jint mode);
    /* 57 */ PyObject *(*GetBooleanArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 58 */ PyObject *(*GetByteArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 59 */ PyObject *(*GetShortArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 60 */ PyObject *(*GetIntArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 61 */ PyObject *(*GetLongArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 62 */ PyObject *(*GetFloatArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 63 */ PyObject *(*GetDoubleArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 64 */ PyObject *(*GetCharArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 65 */ TWKLocalRefObject *(*GetObjectArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index);
    /* 66 */ PyObject *(*SetByteArrayRegion)(TWKEnvObject *, TWKJNIRefObject *array, jsize start, jsize length, const jbyte *buf);
    /* 67 */ PyObject *(*SetBooleanArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 68 */ PyObject *(*SetByteArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 69 */ PyObject *(*SetShortArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 70 */ PyObject *(*SetIntArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 71 */ PyObject *(*SetLongArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 72 */ PyObject *(*SetFloatArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 73 */ PyObject *(*SetDoubleArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 74 */ PyObject *(*SetCharArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, PyObject *value);
    /* 75 */ PyObject *(*SetObjectArrayElement)(TWKEnvObject *, TWKJNIRefObject *array, jsize index, TWKJNIRefObject *value);
    /* 76 */ TWKLocalRefObject *(*adopt_notnull)(TWKEnvObject *, jobject obj);
    /* 77 */ TWKLocalRefObject *(*adopt)(TWKEnvObject *, jobject obj);
    /* 78 */ PyObject *(*expect_exception)(TWKEnvObject *, PyObject *message); /* always null */
    /* 79 */ PyObject *(*check_exception)(TWKEnvObject *);
};

#undef TWK_CALL_FAMILY
#undef TWK_NONVIRTUAL_RECV

/* ---- Member descriptors -------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    const void *vtab;
    PyObject *cls;        /* the Python class the member was reflected on */
    PyObject *name;       /* str or None; "<init>" for constructors */
} TWKJavaMemberObject;

typedef struct {
    TWKJavaMemberObject base;
    int is_static;
    int is_final;
} TWKJavaSimpleMemberObject;

typedef struct {
    TWKJavaSimpleMemberObject base;
    PyObject *definition; /* JNI type signature */
    /* JNI keeps instance and static field IDs apart, so this ID is usable only with the group of
       calls that agrees with is_static in the base. */
    jfieldID j_field;
} TWKJavaFieldObject;

typedef struct {
    TWKJavaSimpleMemberObject base;
    PyObject *reflected;  /* the reflected Method or Constructor, or None */
    jmethodID j_method;
    PyObject *return_sig; /* str */
    /* There is one entry per declared parameter, so its length is also the number of values
       p2j_args must hold. A variable-arity parameter is a single array in Java and counts once,
       however many arguments the Python caller gives. */
    PyObject *args_sig;   /* tuple of str */
    int is_constructor;
    int is_abstract;
    int is_varargs;
} TWKJavaMethodObject;

/* This extends the plain member, not the simple one, because static and final belong to each
   overload. A cast to TWKJavaSimpleMemberObject would read the bytes of the methods pointer as
   is_static, so the Python type has to be checked before such a cast. */
typedef struct {
    TWKJavaMemberObject base;
    PyObject *methods;        /* list of JavaMethod, or None */
    PyObject *overload_cache; /* dict, or None */
} TWKJavaMultipleMethodObject;

struct TWKJavaMember_vtable {
    /* 0 */ PyObject *(*fqn)(TWKJavaMemberObject *self);
};

struct TWKJavaSimpleMember_vtable {
    struct TWKJavaMember_vtable base;
    /* 1 */ PyObject *(*format_modifiers)(TWKJavaSimpleMemberObject *self);
};

struct TWKJavaField_vtable {
    struct TWKJavaSimpleMember_vtable base;
    /* 2 */ PyObject *(*write_field)(TWKJavaFieldObject *self, PyObject *obj, PyObject *value);
    /* 3 */ PyObject *(*read_field)(TWKJavaFieldObject *self, PyObject *obj);
    /* 4 */ PyObject *(*write_static_field)(TWKJavaFieldObject *self, PyObject *value);
    /* 5 */ PyObject *(*read_static_field)(TWKJavaFieldObject *self);
};

/* p2j_args: a list with one converted value per parameter. */
struct TWKJavaMethod_vtable {
    /* The base fills slots 0 and 1, so the method's own entries begin at 2. call_constructor and
       call_static_method take no obj, and the constructor call returns a reference holder where
       the others return a Python object. */
    struct TWKJavaSimpleMember_vtable base;
    /* 2 */ PyObject *(*format_declaration)(TWKJavaMethodObject *self);
    /* 3 */ PyObject *(*check_args)(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *args); /* (obj, args) */
    /* 4 */ TWKGlobalRefObject *(*call_constructor)(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *p2j_args);
    /* 5 */ PyObject *(*call_virtual_method)(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args);
    /* 6 */ PyObject *(*call_nonvirtual_method)(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args);
    /* 7 */ PyObject *(*call_proxy_method)(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args);
    /* 8 */ PyObject *(*call_static_method)(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *p2j_args);
};

struct TWKJavaMultipleMethod_vtable {
    struct TWKJavaMember_vtable base;
    /* 1 */ PyObject *(*find_applicable)(TWKJavaMultipleMethodObject *self, TWKEnvObject *env, PyObject *obj,
                                         PyObject *args, int autobox, int varargs);
    /* 2 */ PyObject *(*overload_err)(TWKJavaMultipleMethodObject *self, PyObject *msg, PyObject *args, PyObject *methods);
};

/* ---- __pyx_capi__ ------------------------------------------------------ */

/* Optional arguments of p2j; a null record means autobox is true. */
struct __pyx_opt_args_4java_8tarnwick_p2j {
    /* Tells how many optional arguments were given, and autobox is read only when this is 1. So
       {1, 0} turns boxing off, while {0, 0} leaves the default of true, just as a null record
       does. */
    int __pyx_n;   /* 0 or 1 */
    int autobox;
};

/* These texts are capsule names. PyCapsule_GetPointer compares them character for character, so
   even a changed space makes the lookup fail. They have to change together with the function types
   below, because the compiler can't check the cast from void * that follows a lookup. */
#define TWK_CAPI_SIG_J2P "PyObject *(JNIEnv *, struct __pyx_obj_4java_8tarnwick_JNIRef *)"
/* With the same text as j2p, the signature check can't tell the two functions apart; only the key
   in __pyx_capi__ does. */
#define TWK_CAPI_SIG_J2P_STRING TWK_CAPI_SIG_J2P
#define TWK_CAPI_SIG_J2P_PYOBJECT "PyObject *(JNIEnv *, jobject)"
/* The parameter name at the end means nothing to C but is part of the compared text, so it can't
   be dropped or renamed here alone. */
#define TWK_CAPI_SIG_P2J \
    "PyObject *(JNIEnv *, PyObject *, PyObject *, struct __pyx_opt_args_4java_8tarnwick_p2j *__pyx_optional_args)"
#define TWK_CAPI_SIG_P2J_STRING "struct __pyx_obj_4java_8tarnwick_JNIRef *(JNIEnv *, PyObject *)"
/* The result is a bare JNI reference, not a holder. The native layer puts it in a Local, which
   deletes it at the end of the scope. */
#define TWK_CAPI_SIG_P2J_PYOBJECT "jobject (JNIEnv *, PyObject *)"
#define TWK_CAPI_SIG_BOX_SIG TWK_CAPI_SIG_J2P
#define TWK_CAPI_SIG_SET_JVM "PyObject *(JavaVM *)"
/* For the platform's native layer, which calls Python from Java: the module
   attribute _proxy_kept (not in __pyx_capi__), called after a call into a proxy
   object's Python methods in which Python code took a reference to its wrapper. */
#define TWK_CAPI_SIG_PROXY_KEPT "void (JNIEnv *, PyObject *)"

typedef PyObject *(*twk_j2p_fn)(JNIEnv *, TWKJNIRefObject *);
typedef PyObject *(*twk_j2p_pyobject_fn)(JNIEnv *, jobject);
/* The second argument is the JNI signature and the third the value; both are PyObject *, so
   swapping them still compiles. The result depends on the signature: object_result reads it as a
   JNIRef holder, while integral_result and floating_result read a Python value from it. */
typedef PyObject *(*twk_p2j_fn)(JNIEnv *, PyObject *, PyObject *, struct __pyx_opt_args_4java_8tarnwick_p2j *);
typedef TWKJNIRefObject *(*twk_p2j_string_fn)(JNIEnv *, PyObject *);
typedef jobject (*twk_p2j_pyobject_fn)(JNIEnv *, PyObject *);
typedef PyObject *(*twk_set_jvm_fn)(JavaVM *);
typedef void (*twk_proxy_kept_fn)(JNIEnv *, PyObject *);

#ifdef __cplusplus
}
#endif

#endif /* JAVA_TARNWICK_H */
