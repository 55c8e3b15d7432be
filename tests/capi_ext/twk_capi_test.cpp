// _twk_capi_test: a test-only client of java.tarnwick's C-level interface.
//
// It sees the module the way another compiled module does: through the public
// header, the __pyx_vtable__ capsules of the extension types and the
// __pyx_capi__ capsules, never through the module's internal headers. Every
// function here is a thin Python-callable shim over one table slot, plus a
// few raw JNI helpers that let tests look at the Java side.
//
// Arguments are checked before any slot is called: holders must be holders,
// environments must be TWKEnv objects with an environment, IDs must come from
// the lookup functions. Every local reference made here is deleted here.
#include "java/tarnwick.h"

#include <dlfcn.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Layout checks against the published slot orders ----------------------

constexpr size_t slot_of(size_t offset) { return offset / sizeof(void *); }
// Turns a byte offset into a slot number: with 8-byte pointers, offset 88 is slot 11.
#define TWK_SLOT(table, member) slot_of(offsetof(table, member))

// These checks pin the header's layout at compile time, so a slot that is added, removed or moved
// stops the build instead of sending a call through the wrong pointer. Pinning both ends of a run
// fixes its length: CallObjectMethodA at 12 and CallVoidMethodA at 21 leave exactly ten slots, one
// per result kind.
static_assert(sizeof(TWKEnv_vtable) == 80 * sizeof(void *));
static_assert(TWK_SLOT(TWKEnv_vtable, wrap) == 0 && TWK_SLOT(TWKEnv_vtable, FindClass) == 1);
static_assert(TWK_SLOT(TWKEnv_vtable, NewObjectA) == 8 && TWK_SLOT(TWKEnv_vtable, GetMethodID) == 11);
static_assert(TWK_SLOT(TWKEnv_vtable, CallObjectMethodA) == 12 && TWK_SLOT(TWKEnv_vtable, CallVoidMethodA) == 21);
static_assert(TWK_SLOT(TWKEnv_vtable, CallNonvirtualObjectMethodA) == 22);
static_assert(TWK_SLOT(TWKEnv_vtable, CallNonvirtualVoidMethodA) == 31);
static_assert(TWK_SLOT(TWKEnv_vtable, GetFieldID) == 32 && TWK_SLOT(TWKEnv_vtable, GetStaticMethodID) == 33);
static_assert(TWK_SLOT(TWKEnv_vtable, CallStaticObjectMethodA) == 34);
static_assert(TWK_SLOT(TWKEnv_vtable, CallStaticVoidMethodA) == 43);
static_assert(TWK_SLOT(TWKEnv_vtable, GetStaticFieldID) == 44 && TWK_SLOT(TWKEnv_vtable, GetArrayLength) == 45);
// Slots 46 to 53 are the eight primitive array constructors. The element getters at 57 and setters
// at 67 are runs of eight as well, each followed by its Object form at 65 and 75.
static_assert(TWK_SLOT(TWKEnv_vtable, NewBooleanArray) == 46 && TWK_SLOT(TWKEnv_vtable, NewCharArray) == 53);
static_assert(TWK_SLOT(TWKEnv_vtable, NewObjectArray) == 54 && TWK_SLOT(TWKEnv_vtable, GetByteArrayElements) == 55);
static_assert(TWK_SLOT(TWKEnv_vtable, GetBooleanArrayElement) == 57);
static_assert(TWK_SLOT(TWKEnv_vtable, GetObjectArrayElement) == 65);
static_assert(TWK_SLOT(TWKEnv_vtable, SetByteArrayRegion) == 66);
static_assert(TWK_SLOT(TWKEnv_vtable, SetBooleanArrayElement) == 67);
static_assert(TWK_SLOT(TWKEnv_vtable, SetObjectArrayElement) == 75);
static_assert(TWK_SLOT(TWKEnv_vtable, adopt_notnull) == 76 && TWK_SLOT(TWKEnv_vtable, check_exception) == 79);
static_assert(sizeof(TWKJNIRef_vtable) == 3 * sizeof(void *) && sizeof(TWKGlobalRef_vtable) == 4 * sizeof(void *));
static_assert(sizeof(TWKWeakRef_vtable) == 4 * sizeof(void *) && sizeof(TWKLocalRef_vtable) == 5 * sizeof(void *));
// The shims read these fields straight from the object, so their positions matter as much as the
// tables. With a 16-byte object header and 8-byte pointers, vtab is at 16 and obj at 24.
static_assert(offsetof(TWKJNIRefObject, vtab) == sizeof(PyObject));
static_assert(offsetof(TWKJNIRefObject, obj) == sizeof(PyObject) + sizeof(void *));
static_assert(offsetof(TWKEnvObject, j_env) == sizeof(PyObject) + sizeof(void *));

// ---- Small owners -----------------------------------------------------------

struct Decref {
    // Runs when an Obj leaves scope, so the GIL must be held there.
    void operator()(PyObject *o) const noexcept { Py_XDECREF(o); }
};
using Obj = std::unique_ptr<PyObject, Decref>;

// A JNI local reference made here, deleted at the end of the scope.
class Local {
  public:
    // Takes over `obj`, which may be null. A local reference belongs to the thread that made it,
    // so `env` must be that thread's environment and the Local must end on the same thread.
    Local(JNIEnv *env, jobject obj) noexcept : env_(env), obj_(obj) {}
    ~Local() {
        // JNI permits DeleteLocalRef while a Java exception is pending, so a Local may end at an
        // early return or just after a throw.
        if (obj_) env_->DeleteLocalRef(obj_);
    }
    // A copy would delete the same local reference twice.
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
    jobject get() const noexcept { return obj_; }
    jclass klass() const noexcept { return static_cast<jclass>(obj_); }
    jobject release() noexcept {
        jobject o = obj_;
        obj_ = nullptr;
        return o;
    }

  private:
    JNIEnv *env_;
    jobject obj_;
};

// Lets the dispatch macros wrap a slot's result in the same way whether the slot returns a plain
// PyObject or one of the typed object structs. The reference count is not touched.
inline PyObject *py(PyObject *p) noexcept { return p; }
template <class T>
inline PyObject *py(T *p) noexcept {
    return reinterpret_cast<PyObject *>(p);
}

// ---- What the module publishes ------------------------------------------------

struct TypeTable {
    // Attribute name looked up in java.tarnwick, and the name tests use to select this entry.
    const char *name;
    // Number of pointers in the published table; it bounds the reads in f_table_slots.
    size_t slots;
    PyTypeObject *type;  // owned
    // Points into the type's capsule; the reference held in `type` keeps the type, and with it the
    // dict entry, alive.
    const void *table;
};

// The order must match the enum below, whose values index this array. The two null columns are
// filled by load_tables during module initialisation.
TypeTable types[] = {
    {"TWKEnv", 80, nullptr, nullptr},   {"JNIRef", 3, nullptr, nullptr},    {"GlobalRef", 4, nullptr, nullptr},
    {"LocalRef", 5, nullptr, nullptr},  {"WeakRef", 4, nullptr, nullptr},   {"JavaField", 6, nullptr, nullptr},
    {"JavaMethod", 9, nullptr, nullptr},
};
enum { kEnvType, kJNIRefType, kGlobalType, kLocalType, kWeakType, kFieldType, kMethodType };

// These accessors give null until load_tables has run. Each cast is valid because the index and
// the table struct name the same type, so the two must be changed together.
const TWKEnv_vtable *env_vt() { return static_cast<const TWKEnv_vtable *>(types[kEnvType].table); }
const TWKGlobalRef_vtable *global_vt() { return static_cast<const TWKGlobalRef_vtable *>(types[kGlobalType].table); }
const TWKLocalRef_vtable *local_vt() { return static_cast<const TWKLocalRef_vtable *>(types[kLocalType].table); }
const TWKWeakRef_vtable *weak_vt() { return static_cast<const TWKWeakRef_vtable *>(types[kWeakType].table); }
const TWKJavaField_vtable *field_vt() { return static_cast<const TWKJavaField_vtable *>(types[kFieldType].table); }
const TWKJavaMethod_vtable *method_vt() { return static_cast<const TWKJavaMethod_vtable *>(types[kMethodType].table); }

struct CapiEntry {
    // Key of the entry in `__pyx_capi__`.
    const char *name;
    // Text the capsule must carry as its name; it stands in for a type check on the function
    // pointer.
    const char *signature;
    void *function;  // null unless present with the expected name
};

CapiEntry capi[] = {
    {"j2p", TWK_CAPI_SIG_J2P, nullptr},
    {"j2p_string", TWK_CAPI_SIG_J2P_STRING, nullptr},
    {"j2p_pyobject", TWK_CAPI_SIG_J2P_PYOBJECT, nullptr},
    {"p2j", TWK_CAPI_SIG_P2J, nullptr},
    {"p2j_string", TWK_CAPI_SIG_P2J_STRING, nullptr},
    {"p2j_pyobject", TWK_CAPI_SIG_P2J_PYOBJECT, nullptr},
    {"box_sig", TWK_CAPI_SIG_BOX_SIG, nullptr},
    {"set_jvm", TWK_CAPI_SIG_SET_JVM, nullptr},
};

// The module's __pyx_capi__; kept for the life of the process (no static
// destructor: it would run after the interpreter has gone).
PyObject *capi_dict = nullptr;

// Returns a pointer into the array, or null without an exception when the header has no such name.
CapiEntry *capi_entry(const char *name) {
    for (CapiEntry &e : capi) {
        if (std::strcmp(e.name, name) == 0) return &e;
    }
    return nullptr;
}

void *capi_function(const char *name) {
    // `name` has to be one of the names in capi[], as the entry is dereferenced without a test. A
    // null return has LookupError set.
    CapiEntry *e = capi_entry(name);
    if (!e->function) PyErr_Format(PyExc_LookupError, "__pyx_capi__ has no usable entry %s", name);
    return e->function;
}

bool load_tables(PyObject *module) {
    // Runs once from module initialisation, before a shim can be called. A false return means that
    // a Python exception is set; entries filled up to that point stay filled.
    for (TypeTable &t : types) {
        Obj type(PyObject_GetAttrString(module, t.name));
        if (!type) return false;
        if (!PyType_Check(type.get())) {
            PyErr_Format(PyExc_ImportError, "java.tarnwick.%s is not a type", t.name);
            return false;
        }
        // Reads the type's own dict instead of using attribute lookup, so a subtype that publishes
        // no table is reported rather than being given its base's table, which may have fewer
        // slots.
        PyObject *capsule = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(type.get())->tp_dict,
                                                 "__pyx_vtable__");  // borrowed
        if (!capsule) {
            PyErr_Format(PyExc_ImportError, "java.tarnwick.%s has no __pyx_vtable__", t.name);
            return false;
        }
        // The capsules are stored without a name, and PyCapsule_GetPointer fails unless the name
        // passed matches, hence the null.
        t.table = PyCapsule_GetPointer(capsule, nullptr);
        if (!t.table) return false;
        // The reference moves from the Obj into the array and is kept for the life of the process.
        t.type = reinterpret_cast<PyTypeObject *>(type.release());
    }
    capi_dict = PyObject_GetAttrString(module, "__pyx_capi__");
    if (!capi_dict) return false;
    if (!PyDict_Check(capi_dict)) {
        PyErr_SetString(PyExc_ImportError, "java.tarnwick.__pyx_capi__ is not a dict");
        return false;
    }
    for (CapiEntry &e : capi) {
        PyObject *capsule = PyDict_GetItemString(capi_dict, e.name);  // borrowed
        // A missing or mismatched entry does not fail the import. Its function stays null, and
        // capi_function raises LookupError when a shim asks for it.
        if (!capsule || !PyCapsule_CheckExact(capsule)) continue;
        const char *name = PyCapsule_GetName(capsule);
        // The pointer is accepted only when the capsule's signature text equals the header's,
        // because calling through a different function type would be undefined.
        if (name && std::strcmp(name, e.signature) == 0) e.function = PyCapsule_GetPointer(capsule, name);
        if (PyErr_Occurred()) return false;
    }
    return true;
}

// ---- Argument converters (for "O&") -------------------------------------------

int env_arg(PyObject *o, void *out) {
    // Like the other converters, returns 1 after writing `out`, or 0 with an exception set, as
    // "O&" requires. The type must match exactly, so a subclass of TWKEnv is refused.
    if (Py_TYPE(o) != types[kEnvType].type) {
        PyErr_Format(PyExc_TypeError, "expected a TWKEnv, got %.200s", Py_TYPE(o)->tp_name);
        return 0;
    }
    auto *e = reinterpret_cast<TWKEnvObject *>(o);
    // Several shims call JNI directly through j_env, so an object without one is stopped here.
    if (!e->j_env) {
        PyErr_SetString(PyExc_ValueError, "the TWKEnv has no JNI environment");
        return 0;
    }
    *static_cast<TWKEnvObject **>(out) = e;
    return 1;
}

// Accepts JNIRef and its subtypes, unlike the exact match in env_arg.
bool is_holder(PyObject *o) { return PyObject_TypeCheck(o, types[kJNIRefType].type); }

int ref_arg(PyObject *o, void *out) {
    // Stores a borrowed pointer and lets a holder with a null `obj` through; shims that need a
    // live reference test for that themselves.
    if (!is_holder(o)) {
        PyErr_Format(PyExc_TypeError, "expected a reference holder, got %.200s", Py_TYPE(o)->tp_name);
        return 0;
    }
    *static_cast<TWKJNIRefObject **>(out) = reinterpret_cast<TWKJNIRefObject *>(o);
    return 1;
}

// A holder's reference, or null for None.
int jobject_arg(PyObject *o, void *out) {
    if (o == Py_None) {
        *static_cast<jobject *>(out) = nullptr;
        return 1;
    }
    // The jobject still belongs to the holder and must not be deleted by the caller. A holder
    // whose `obj` is null gives null, just as None does.
    TWKJNIRefObject *r;
    if (!ref_arg(o, &r)) return 0;
    *static_cast<jobject *>(out) = r->obj;
    return 1;
}

int id_arg(PyObject *o, void *out) {
    // IDs travel through Python as plain ints made by id_result. They are not references, so they
    // need no release.
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected an ID (int), got %.200s", Py_TYPE(o)->tp_name);
        return 0;
    }
    // PyLong_AsVoidPtr returns null both for the int 0 and on failure; the error check below tells
    // them apart and keeps the original exception.
    void *p = PyLong_AsVoidPtr(o);
    if (!p) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "null ID");
        return 0;
    }
    *static_cast<void **>(out) = p;
    return 1;
}

int jsize_arg(PyObject *o, void *out) {
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected an int, got %.200s", Py_TYPE(o)->tp_name);
        return 0;
    }
    // -1 is a valid value as well as the error mark, so it counts as a failure only with an
    // exception set.
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return 0;
    // Only the 32-bit range is tested: 2147483648 is refused, while -1 goes on to the slot, which
    // has to deal with negative indexes and lengths itself.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "outside the range of jsize");
        return 0;
    }
    *static_cast<jsize *>(out) = static_cast<jsize>(v);
    return 1;
}

// ---- Kinds of values --------------------------------------------------------------

enum Kind { kObject, kBoolean, kByte, kChar, kShort, kInt, kLong, kFloat, kDouble, kVoid };
// A letter's position is its Kind value: 'I' is at index 5, which is kInt. Adding a kind means
// changing the enum and this string at the same place.
constexpr char kind_letters[] = "LZBCSIJFDV";

bool kind_of(int letter, Kind *out) {
    // The bounds matter because strchr finds the terminator for 0, which would give index 10, and
    // converts its argument to char, so 332 would pass for 'L' (76).
    const char *p = letter > 0 && letter < 128 ? std::strchr(kind_letters, letter) : nullptr;
    if (!p) return false;
    *out = static_cast<Kind>(p - kind_letters);
    return true;
}

int kind_arg(PyObject *o, void *out) {
    auto *kind = static_cast<Kind *>(out);
    // Anything but a one-character str with a known letter falls through to the shared error.
    if (PyUnicode_Check(o) && PyUnicode_GetLength(o) == 1 && kind_of(static_cast<int>(PyUnicode_ReadChar(o, 0)), kind))
        return 1;
    // An exception already set is kept instead of being overwritten by the general message.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "expected one of the letters %s, got %R", kind_letters, o);
    return 0;
}

int array_kind_arg(PyObject *o, void *out) {
    if (!kind_arg(o, out)) return 0;
    // kind_arg has already written the kind, so the test reads it back from `out`.
    if (*static_cast<Kind *>(out) == kVoid) {
        PyErr_SetString(PyExc_ValueError, "there are no arrays of void");
        return 0;
    }
    return 1;
}

// A jvalue from a simple Python value, by its signature letter.
bool pack_value(Kind kind, PyObject *v, jvalue *out) {
    // Object arguments must be a holder or None; other Python values are not converted. The jvalue
    // borrows the holder's reference.
    if (kind == kObject) return jobject_arg(v, &out->l);
    if (kind == kBoolean) {
        // Accepts any object by its truth value, so 2 or a non-empty str gives JNI_TRUE.
        const int t = PyObject_IsTrue(v);
        if (t < 0) return false;
        out->z = t ? JNI_TRUE : JNI_FALSE;
        return true;
    }
    if (kind == kFloat || kind == kDouble) {
        // Accepts ints and objects with `__float__` too. As -1.0 is an ordinary value, the error
        // check decides whether it means failure.
        const double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return false;
        // A double is stored as it is. For a float, NaN and the infinities pass, but a finite
        // value beyond FLT_MAX, such as 1e39, is refused because narrowing it would be undefined
        // in C++.
        if (kind == kDouble) {
            out->d = d;
        } else if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
            PyErr_Format(PyExc_OverflowError, "%R is out of range for kind F", v);
            return false;
        } else {
            out->f = static_cast<jfloat>(d);
        }
        return true;
    }
    if (kind == kChar && PyUnicode_Check(v)) {
        // A str of the wrong length is given 0x110000, one past the last code point, so it fails
        // the same test as a character above U+FFFF and both share one error.
        const Py_UCS4 c = PyUnicode_GetLength(v) == 1 ? PyUnicode_ReadChar(v, 0) : 0x110000;
        if (c > 0xFFFF) {
            PyErr_Format(PyExc_ValueError, "a char argument must be one BMP character, got %R", v);
            return false;
        }
        out->c = static_cast<jchar>(c);
        return true;
    }
    // A char may also be given as an int and reaches this point in that case. A bool passes, being
    // an int subtype; a float does not.
    if (!PyLong_Check(v)) {
        PyErr_Format(PyExc_TypeError, "argument of kind %c must be an int, got %.200s", kind_letters[kind],
                     Py_TYPE(v)->tp_name);
        return false;
    }
    // Values beyond 64 bits already raise OverflowError here, so kLong needs no narrower limits
    // below.
    const long long x = PyLong_AsLongLong(v);
    if (x == -1 && PyErr_Occurred()) return false;
    // The range is tested before narrowing, so a byte of 200 raises OverflowError instead of
    // wrapping to -56.
    long long lo = INT64_MIN, hi = INT64_MAX;
    switch (kind) {
        case kByte: lo = INT8_MIN, hi = INT8_MAX; break;
        case kChar: lo = 0, hi = 0xFFFF; break;
        case kShort: lo = INT16_MIN, hi = INT16_MAX; break;
        case kInt: lo = INT32_MIN, hi = INT32_MAX; break;
        default: break;
    }
    if (x < lo || x > hi) {
        PyErr_Format(PyExc_OverflowError, "%R is out of range for kind %c", v, kind_letters[kind]);
        return false;
    }
    // Writes just the union member for the kind. The default case is kLong, as pack_args has
    // refused void and the other kinds returned earlier.
    switch (kind) {
        case kByte: out->b = static_cast<jbyte>(x); break;
        case kChar: out->c = static_cast<jchar>(x); break;
        case kShort: out->s = static_cast<jshort>(x); break;
        case kInt: out->i = static_cast<jint>(x); break;
        default: out->j = static_cast<jlong>(x); break;
    }
    return true;
}

// Packs args[first:] by the letters of `sig`.
bool pack_args(PyObject *sig, PyObject *args, Py_ssize_t first, std::vector<jvalue> &out) {
    if (!PyUnicode_Check(sig)) {
        PyErr_Format(PyExc_TypeError, "the argument signature must be a str, got %.200s", Py_TYPE(sig)->tp_name);
        return false;
    }
    const Py_ssize_t n = PyUnicode_GetLength(sig);
    // `first` is the index of the first Java argument in the whole call tuple. For call(env,
    // "static", "I", klass, id, "IJ", 1, 2) it is 6, and 8 - 6 matches the two letters.
    if (PyTuple_GET_SIZE(args) - first != n) {
        PyErr_Format(PyExc_TypeError, "argument signature %R takes %zd values, got %zd", sig, n,
                     PyTuple_GET_SIZE(args) - first);
        return false;
    }
    // Value-initialising clears the bytes of a jvalue that a narrow kind leaves unwritten.
    out.assign(static_cast<size_t>(n) + 1, jvalue{});  // +1: never a zero-length array
    for (Py_ssize_t i = 0; i < n; ++i) {
        Kind kind;
        // Void is a result kind only, so its letter is refused among the arguments.
        if (!kind_of(static_cast<int>(PyUnicode_ReadChar(sig, i)), &kind) || kind == kVoid) {
            PyErr_Format(PyExc_ValueError, "bad letter at %zd of the argument signature %R", i, sig);
            return false;
        }
        // Object entries borrow references from holders in `args`, so the tuple must stay alive
        // until the Java call has returned.
        if (!pack_value(kind, PyTuple_GET_ITEM(args, first + i), &out[static_cast<size_t>(i)])) return false;
    }
    return true;
}

// A slot's result: null must come with an exception, a value must not.
PyObject *slot_result(PyObject *r, const char *slot) {
    // Checks the calling convention that Python expects of C functions, so a slot that breaks it
    // shows up as SystemError naming the slot. Ownership of `r` passes through to the caller.
    if (!r && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "%s returned null without an exception set", slot);
    } else if (r && PyErr_Occurred()) {
        // The value is dropped, and the SystemError replaces the exception that the slot left set.
        Py_DECREF(r);
        PyErr_Format(PyExc_SystemError, "%s returned a value with an exception set", slot);
        return nullptr;
    }
    return r;
}

PyObject *id_result(void *id, const char *slot) {
    // A null ID goes through slot_result, which keeps the slot's exception or raises SystemError
    // when there is none.
    if (!id) return slot_result(nullptr, slot);
    if (PyErr_Occurred()) return PyErr_Format(PyExc_SystemError, "%s returned an ID with an exception set", slot);
    return PyLong_FromVoidPtr(id);
}

// Clears a pending Java exception left by a raw JNI call here and raises `what`.
bool raw_failed(JNIEnv *env, const char *what) {
    // Has to run after a raw JNI call that can throw, before the next one, since most JNI
    // functions must not be called with an exception pending.
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    PyErr_Format(PyExc_RuntimeError, "Java exception in the test helper: %s", what);
    return true;
}

// ---- Environment --------------------------------------------------------------------

// The VM behind the environments handed out by env(), for is_attached().
JavaVM *seen_vm = nullptr;

PyObject *f_env(PyObject *, PyObject *) {
    PyObject *e = PyObject_CallObject(py(types[kEnvType].type), nullptr);
    // The VM is recorded from the first environment and then kept, because a JNIEnv belongs to one
    // thread while the JavaVM can be asked from others.
    if (e && !seen_vm) reinterpret_cast<TWKEnvObject *>(e)->j_env->GetJavaVM(&seen_vm);
    return e;
}

// Whether the calling thread is attached to the VM (asks the VM only).
PyObject *f_is_attached(PyObject *, PyObject *) {
    if (!seen_vm) return PyErr_Format(PyExc_RuntimeError, "call env() first");
    JNIEnv *env = nullptr;
    // GetEnv reports JNI_EDETACHED for an unattached thread and does not attach it, so asking
    // leaves the state under test unchanged.
    return PyBool_FromLong(seen_vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_OK);
}

PyObject *f_wrap(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&:wrap", env_arg, &e)) return nullptr;
    // Passes the raw JNIEnv of an existing TWKEnv, so the result can be compared with its source
    // through env_fields.
    return slot_result(py(env_vt()->wrap(e->j_env)), "wrap");
}

// (table of the object == TWKEnv's table, j_env as an int); reads any TWKEnv.
PyObject *f_env_fields(PyObject *, PyObject *o) {
    // Tests the type directly instead of using env_arg, which would refuse an object whose j_env
    // is null; here that pointer reads as 0.
    if (Py_TYPE(o) != types[kEnvType].type) return PyErr_Format(PyExc_TypeError, "expected a TWKEnv");
    auto *e = reinterpret_cast<TWKEnvObject *>(o);
    // "N" hands the two new references to the tuple, so nothing needs releasing afterwards.
    return Py_BuildValue("(NN)", PyBool_FromLong(e->vtab == types[kEnvType].table), PyLong_FromVoidPtr(e->j_env));
}

PyObject *f_find_class(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    PyObject *name;
    int path = 0;  // 0: FindClass, 1: FindClass_JNI, 2: FindClass_ClassLoader
    // `name` is passed on without a type check, so the slot's own handling of unsuitable names can
    // be observed.
    if (!PyArg_ParseTuple(args, "O&O|i:find_class", env_arg, &e, &name, &path)) return nullptr;
    switch (path) {
        case 0: return slot_result(py(env_vt()->FindClass(e, name)), "FindClass");
        case 1: return slot_result(py(env_vt()->FindClass_JNI(e, name)), "FindClass_JNI");
        case 2: return slot_result(py(env_vt()->FindClass_ClassLoader(e, name)), "FindClass_ClassLoader");
        default: return PyErr_Format(PyExc_ValueError, "unknown lookup path %d", path);
    }
}

// Slot is a pointer to a data member of the table that itself holds a function pointer.
// `env_vt()->*Slot` reads that pointer at call time, so one body serves the four method and field
// lookups while the types are checked at compile time.
template <class ID, ID (*TWKEnv_vtable::*Slot)(TWKEnvObject *, TWKJNIRefObject *, PyObject *, PyObject *)>
PyObject *f_id_lookup(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *klass;
    PyObject *name, *definition;
    if (!PyArg_ParseTuple(args, "O&O&OO", env_arg, &e, ref_arg, &klass, &name, &definition)) return nullptr;
    // ref_arg admits null holders, and a null class must not reach the JNI lookup.
    if (!klass->obj) return PyErr_Format(PyExc_ValueError, "the class holder is null");
    return id_result(reinterpret_cast<void *>((env_vt()->*Slot)(e, klass, name, definition)), "ID lookup");
}

// One body for the three slots that compare two references. Holders with a null `obj` are passed
// through here, unlike in the lookups and calls.
template <PyObject *(*TWKEnv_vtable::*Slot)(TWKEnvObject *, TWKJNIRefObject *, TWKJNIRefObject *)>
PyObject *f_two_refs(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *a, *b;
    if (!PyArg_ParseTuple(args, "O&O&O&", env_arg, &e, ref_arg, &a, ref_arg, &b)) return nullptr;
    return slot_result((env_vt()->*Slot)(e, a, b), "identity test");
}

PyObject *f_get_object_class(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *obj;
    if (!PyArg_ParseTuple(args, "O&O&:get_object_class", env_arg, &e, ref_arg, &obj)) return nullptr;
    // JNI's GetObjectClass needs an object, so a null holder stops here with ValueError.
    if (!obj->obj) return PyErr_Format(PyExc_ValueError, "the holder is null");
    return slot_result(py(env_vt()->GetObjectClass(e, obj)), "GetObjectClass");
}

// ---- Calls -------------------------------------------------------------------------

enum class Family { Virtual, Nonvirtual, Static };

// The second word is pasted into slot names: X(kInt, Int) yields CallIntMethodA,
// CallNonvirtualIntMethodA and CallStaticIntMethodA. A kind left out of this list would reach the
// "unknown kind" error in dispatch_call.
#define TWK_RESULT_KINDS(X) \
    X(kObject, Object) X(kBoolean, Boolean) X(kByte, Byte) X(kChar, Char) X(kShort, Short) X(kInt, Int) \
    X(kLong, Long) X(kFloat, Float) X(kDouble, Double) X(kVoid, Void)

// `obj` is unused for a static call and `klass` for a virtual one; f_call passes null there.
// `args` must hold one jvalue per parameter of the method behind `id`, because JNI does not check
// them.
PyObject *dispatch_call(Family family, Kind kind, TWKEnvObject *e, TWKJNIRefObject *obj, TWKJNIRefObject *klass,
                        jmethodID id, jvalue *args) {
    const TWKEnv_vtable *vt = env_vt();
    switch (kind) {
#define X(k, Word)                                                                              \
    case k:                                                                                     \
        switch (family) {                                                                       \
            case Family::Virtual: return py(vt->Call##Word##MethodA(e, obj, id, args));         \
            case Family::Nonvirtual:                                                            \
                return py(vt->CallNonvirtual##Word##MethodA(e, obj, klass, id, args));          \
            case Family::Static: return py(vt->CallStatic##Word##MethodA(e, klass, id, args));  \
        }                                                                                       \
        break;
        // Expands to one case per kind, and each family branch inside it returns.
        TWK_RESULT_KINDS(X)
#undef X
    }
    return PyErr_Format(PyExc_SystemError, "unknown kind");
}

// call(env, family, kind, target..., method_id, argsig, *values)
//   family "virtual": target is obj; "nonvirtual": obj, klass; "static": klass.
PyObject *f_call(PyObject *, PyObject *args) {
    // PyTuple_GET_ITEM does no bounds check, so the size is tested before the first reads and
    // again once the family is known.
    if (PyTuple_GET_SIZE(args) < 5) return PyErr_Format(PyExc_TypeError, "call() needs at least 5 arguments");
    TWKEnvObject *e;
    Kind kind;
    if (!env_arg(PyTuple_GET_ITEM(args, 0), &e) || !kind_arg(PyTuple_GET_ITEM(args, 2), &kind)) return nullptr;
    PyObject *family_name = PyTuple_GET_ITEM(args, 1);
    // `targets` is the number of holders between the kind and the method ID, which shifts the
    // positions of everything after them.
    static const struct {
        const char *name;
        Family family;
        Py_ssize_t targets;
    } families[] = {
        {"virtual", Family::Virtual, 1}, {"nonvirtual", Family::Nonvirtual, 2}, {"static", Family::Static, 1}};
    const auto *f = std::begin(families);
    for (; f != std::end(families); ++f) {
        // A name that is not a str matches nothing and ends as the same ValueError as an unknown
        // one.
        if (PyUnicode_Check(family_name) && PyUnicode_CompareWithASCIIString(family_name, f->name) == 0) break;
    }
    if (f == std::end(families)) return PyErr_Format(PyExc_ValueError, "unknown call family %R", family_name);
    // Three leading arguments, the targets, then the ID and signature: the values start at index 6
    // for "virtual" and "static" and at 7 for "nonvirtual".
    const Py_ssize_t first_value = 3 + f->targets + 2;
    if (PyTuple_GET_SIZE(args) < first_value) return PyErr_Format(PyExc_TypeError, "too few arguments for %s", f->name);
    TWKJNIRefObject *target[2] = {nullptr, nullptr};
    for (Py_ssize_t i = 0; i < f->targets; ++i) {
        if (!ref_arg(PyTuple_GET_ITEM(args, 3 + i), &target[i])) return nullptr;
        // JNI must not be given a null receiver or class, so this is refused before the slot is
        // called.
        if (!target[i]->obj) return PyErr_Format(PyExc_ValueError, "the receiver or class holder is null");
    }
    jmethodID id;
    if (!id_arg(PyTuple_GET_ITEM(args, 3 + f->targets), &id)) return nullptr;
    std::vector<jvalue> values;
    if (!pack_args(PyTuple_GET_ITEM(args, 4 + f->targets), args, first_value, values)) return nullptr;
    // The single target of a static call is the class, not a receiver. For a virtual call
    // target[1] was never filled, so `klass` is null.
    TWKJNIRefObject *obj = f->family == Family::Static ? nullptr : target[0];
    TWKJNIRefObject *klass = f->family == Family::Static ? target[0] : target[1];
    // `values` has to outlive the call, since the slot gets a pointer into it. For no arguments
    // the pointer is still valid, because pack_args adds a spare element.
    return slot_result(dispatch_call(f->family, kind, e, obj, klass, id, values.data()), "call");
}

// new_object(env, klass, constructor_id, argsig, *values)
PyObject *f_new_object(PyObject *, PyObject *args) {
    if (PyTuple_GET_SIZE(args) < 4) return PyErr_Format(PyExc_TypeError, "new_object() needs at least 4 arguments");
    TWKEnvObject *e;
    TWKJNIRefObject *klass;
    jmethodID id;
    if (!env_arg(PyTuple_GET_ITEM(args, 0), &e) || !ref_arg(PyTuple_GET_ITEM(args, 1), &klass) ||
        !id_arg(PyTuple_GET_ITEM(args, 2), &id))
        return nullptr;
    if (!klass->obj) return PyErr_Format(PyExc_ValueError, "the class holder is null");
    std::vector<jvalue> values;
    // The values follow env, class, ID and signature, hence index 4.
    if (!pack_args(PyTuple_GET_ITEM(args, 3), args, 4, values)) return nullptr;
    // Argument types are not compared with the constructor: `argsig` must agree with the
    // definition used to look up the ID.
    return slot_result(py(env_vt()->NewObjectA(e, klass, id, values.data())), "NewObjectA");
}

// ---- Arrays -------------------------------------------------------------------------

#define TWK_PRIMITIVE_KINDS(X) \
    X(kBoolean, Boolean) X(kByte, Byte) X(kChar, Char) X(kShort, Short) X(kInt, Int) X(kLong, Long) \
    X(kFloat, Float) X(kDouble, Double)

bool live_array(TWKJNIRefObject *array) {
    // Returns false with ValueError set. Callers put it after the parse in an `||` chain, so
    // `array` is read only once the parse has assigned it.
    if (array->obj) return true;
    PyErr_SetString(PyExc_ValueError, "the array holder is null");
    return false;
}

PyObject *f_array_length(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *array;
    if (!PyArg_ParseTuple(args, "O&O&:array_length", env_arg, &e, ref_arg, &array) || !live_array(array))
        return nullptr;
    // The slot builds the Python int itself, so its result needs no conversion here.
    return slot_result(env_vt()->GetArrayLength(e, array), "GetArrayLength");
}

// new_array(env, kind, length[, klass]); the length goes to the slot unchanged.
PyObject *f_new_array(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    Kind kind;
    PyObject *length;
    // Stays null when the fourth argument is absent, as the converter does not run then.
    TWKJNIRefObject *klass = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&O|O&:new_array", env_arg, &e, array_kind_arg, &kind, &length, ref_arg, &klass))
        return nullptr;
    const TWKEnv_vtable *vt = env_vt();
    switch (kind) {
        case kObject:
            // A missing class and a holder with a null `obj` are refused alike. For primitive
            // kinds a class is accepted and ignored.
            if (!klass || !klass->obj) return PyErr_Format(PyExc_TypeError, "an Object array needs a class holder");
            return slot_result(py(vt->NewObjectArray(e, length, klass)), "NewObjectArray");
// #Word also builds the slot name used in errors: Int gives "NewIntArray".
#define X(k, Word) \
    case k: return slot_result(py(vt->New##Word##Array(e, length)), "New" #Word "Array");
            TWK_PRIMITIVE_KINDS(X)
#undef X
        default: break;
    }
    // The switch covers the kinds that array_kind_arg lets through, so this is reached only if the
    // two get out of step.
    return PyErr_Format(PyExc_SystemError, "unknown kind");
}

PyObject *f_get_element(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    Kind kind;
    TWKJNIRefObject *array;
    jsize index;
    // The index is checked against the jsize range alone. Comparing it with the array length is
    // left to the slot, so negative and too large indexes reach it.
    if (!PyArg_ParseTuple(args, "O&O&O&O&:get_element", env_arg, &e, array_kind_arg, &kind, ref_arg, &array,
                          jsize_arg, &index) ||
        !live_array(array))
        return nullptr;
    const TWKEnv_vtable *vt = env_vt();
    // `kind` must match the real element type of the array, since it alone selects the slot.
    switch (kind) {
        case kObject: return slot_result(py(vt->GetObjectArrayElement(e, array, index)), "GetObjectArrayElement");
#define X(k, Word) \
    case k: return slot_result(vt->Get##Word##ArrayElement(e, array, index), "Get" #Word "ArrayElement");
            TWK_PRIMITIVE_KINDS(X)
#undef X
        default: break;
    }
    return PyErr_Format(PyExc_SystemError, "unknown kind");
}

// set_element(env, kind, array, index, value); primitive values go to the slot
// unchanged, an Object value must be a holder.
PyObject *f_set_element(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    Kind kind;
    TWKJNIRefObject *array;
    jsize index;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "O&O&O&O&O:set_element", env_arg, &e, array_kind_arg, &kind, ref_arg, &array,
                          jsize_arg, &index, &value) ||
        !live_array(array))
        return nullptr;
    const TWKEnv_vtable *vt = env_vt();
    switch (kind) {
        case kObject: {
            TWKJNIRefObject *holder;
            // None is refused here, because ref_arg takes holders only. To hand the slot a null
            // element, pass a holder whose `obj` is null.
            if (!ref_arg(value, &holder)) return nullptr;
            return slot_result(vt->SetObjectArrayElement(e, array, index, holder), "SetObjectArrayElement");
        }
// `value` is a borrowed reference from the argument tuple, so it is not released after the slot
// returns.
#define X(k, Word) \
    case k: return slot_result(vt->Set##Word##ArrayElement(e, array, index, value), "Set" #Word "ArrayElement");
            TWK_PRIMITIVE_KINDS(X)
#undef X
        default: break;
    }
    return PyErr_Format(PyExc_SystemError, "unknown kind");
}

PyObject *f_set_byte_region(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *array;
    jsize start, length;
    Py_buffer data;
    // On failure PyArg_ParseTuple releases a buffer it has already filled, so returning at once
    // leaks nothing.
    if (!PyArg_ParseTuple(args, "O&O&O&O&y*:set_byte_region", env_arg, &e, ref_arg, &array, jsize_arg, &start,
                          jsize_arg, &length, &data))
        return nullptr;
    PyObject *r = nullptr;
    // The empty branch leaves `r` null with the exception from live_array set. From here on every
    // path must reach PyBuffer_Release, so there are no early returns.
    if (!live_array(array)) {
    } else if (length > 0 && data.len < length) {
        // JNI would read past the buffer otherwise: a length of 4 with 3 bytes of data is refused.
        // A negative length skips this test and goes to the slot.
        PyErr_SetString(PyExc_ValueError, "the data holds fewer bytes than the length");
    } else {
        r = slot_result(env_vt()->SetByteArrayRegion(e, array, start, length, static_cast<const jbyte *>(data.buf)),
                        "SetByteArrayRegion");
    }
    // Releasing waits until the slot has returned, as it reads straight from the caller's buffer.
    PyBuffer_Release(&data);
    return r;
}

// get_byte_elements(env, array, overwrite=None, mode=JNI_ABORT): the elements
// as bytes (None when the slot gives null), after writing `overwrite` into
// them and releasing them with `mode`.
PyObject *f_get_byte_elements(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *array;
    PyObject *overwrite = Py_None;
    int mode = JNI_ABORT;
    if (!PyArg_ParseTuple(args, "O&O&|Oi:get_byte_elements", env_arg, &e, ref_arg, &array, &overwrite, &mode) ||
        !live_array(array))
        return nullptr;
    // Both argument checks come before the elements are acquired, so a bad argument cannot leave
    // them unreleased.
    if (overwrite != Py_None && !PyBytes_Check(overwrite)) {
        return PyErr_Format(PyExc_TypeError, "overwrite must be bytes");
    }
    if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
        return PyErr_Format(PyExc_ValueError, "bad mode %d", mode);
    }
    jbyte *elements = env_vt()->GetByteArrayElements(e, array);
    if (!elements) {
        if (PyErr_Occurred()) return nullptr;  // the slot must not leave one set
        Py_RETURN_NONE;
    }
    // The slot returns a bare pointer, so the length is asked of JNI directly.
    const jsize n = e->j_env->GetArrayLength(static_cast<jarray>(array->obj));
    // The copy is made before `overwrite` is applied, so the result shows the old contents. If it
    // fails there is no early return: the elements are still released, and the null is returned
    // with its exception.
    Obj copy(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(elements), n));
    if (overwrite != Py_None) {
        // The shorter length wins: 3 bytes over a 5-element array change the first three, and
        // surplus bytes are ignored.
        std::memcpy(elements, PyBytes_AS_STRING(overwrite),
                    static_cast<size_t>(std::min<Py_ssize_t>(PyBytes_GET_SIZE(overwrite), n)));
    }
    // Mode 0 copies the elements back and frees the buffer, and JNI_ABORT frees it without copying
    // back. JNI_COMMIT copies back but keeps the buffer, which is why a second release follows.
    env_vt()->ReleaseByteArrayElements(e, array, elements, mode);
    if (mode == JNI_COMMIT) env_vt()->ReleaseByteArrayElements(e, array, elements, JNI_ABORT);  // frees the buffer
    return copy.release();
}

// The raw byte of a boolean element, and a raw store of one, bypassing the
// module's conversions.
PyObject *f_raw_boolean(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *array;
    jsize index;
    PyObject *value = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&O&|O:raw_boolean", env_arg, &e, ref_arg, &array, jsize_arg, &index, &value) ||
        !live_array(array))
        return nullptr;
    JNIEnv *j = e->j_env;
    jboolean b = 0;
    // With a value, stores it and returns that same number without reading it back; without one,
    // reads the element.
    if (value) {
        const long v = PyLong_AsLong(value);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        // The whole byte range is accepted, not just 0 and 1, so an element can be given a raw
        // value such as 2.
        if (v < 0 || v > 255) return PyErr_Format(PyExc_OverflowError, "not a byte");
        b = static_cast<jboolean>(v);
        j->SetBooleanArrayRegion(static_cast<jbooleanArray>(array->obj), index, 1, &b);
    } else {
        // The cast is unchecked, so `array` must hold a boolean[].
        j->GetBooleanArrayRegion(static_cast<jbooleanArray>(array->obj), index, 1, &b);
    }
    // An index outside the array raises a Java exception, which ends up as RuntimeError with no
    // Java exception left pending.
    if (raw_failed(j, "boolean array region")) return nullptr;
    return PyLong_FromLong(b);
}

// ---- Exceptions and adoption ----------------------------------------------------------

PyObject *f_exception_occurred(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&:exception_occurred", env_arg, &e)) return nullptr;
    return slot_result(py(env_vt()->ExceptionOccurred(e)), "ExceptionOccurred");
}

PyObject *f_exception_clear(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&:exception_clear", env_arg, &e)) return nullptr;
    return slot_result(env_vt()->ExceptionClear(e), "ExceptionClear");
}

PyObject *f_exception_pending(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&:exception_pending", env_arg, &e)) return nullptr;
    // Asks JNI directly rather than through a slot, and leaves the exception pending.
    return PyBool_FromLong(e->j_env->ExceptionCheck());
}

PyObject *f_check_exception(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&:check_exception", env_arg, &e)) return nullptr;
    return slot_result(env_vt()->check_exception(e), "check_exception");
}

PyObject *f_expect_exception(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    PyObject *message;
    if (!PyArg_ParseTuple(args, "O&O:expect_exception", env_arg, &e, &message)) return nullptr;
    // This slot succeeds by raising: the expected outcome is null with a Python exception set.
    PyObject *r = env_vt()->expect_exception(e, message);
    if (r) {
        // The unexpected value is owned here, so it is dropped before the error is raised.
        Py_DECREF(r);
        return PyErr_Format(PyExc_SystemError, "expect_exception returned normally");
    }
    // The slot's exception passes through unchanged; a null without one becomes SystemError.
    return slot_result(nullptr, "expect_exception");
}

// adopt(env, holder_or_None, notnull=False): hands a new local reference to
// the same object (or null) to TWKEnv.adopt / adopt_notnull.
PyObject *f_adopt(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    jobject obj;
    int notnull = 0;
    if (!PyArg_ParseTuple(args, "O&O&|p:adopt", env_arg, &e, jobject_arg, &obj, &notnull)) return nullptr;
    // A new local reference is made because the slot takes ownership, while the original still
    // belongs to its holder. Giving away the holder's own reference would have it deleted twice.
    jobject mine = obj ? e->j_env->NewLocalRef(obj) : nullptr;
    // Both take the reference over, on failure too.
    TWKLocalRefObject *r = notnull ? env_vt()->adopt_notnull(e, mine) : env_vt()->adopt(e, mine);
    return slot_result(py(r), notnull ? "adopt_notnull" : "adopt");
}

// throw_new(env, class_name, message_or_None): leaves a Java exception pending.
PyObject *f_throw_new(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    const char *name;
    PyObject *message;
    // `name` goes to FindClass as it is, so it uses slashes, as in "java/lang/String".
    if (!PyArg_ParseTuple(args, "O&sO:throw_new", env_arg, &e, &name, &message)) return nullptr;
    // Stays null for None, so the exception gets no message. Otherwise the text is borrowed from
    // `message`, which the argument tuple keeps alive.
    const char *text = nullptr;
    if (message != Py_None && !(text = PyUnicode_AsUTF8(message))) return nullptr;
    JNIEnv *j = e->j_env;
    Local klass(j, j->FindClass(name));
    // An unknown class is reported as RuntimeError and its Java exception cleared, so afterwards a
    // pending exception is always the requested one.
    if (raw_failed(j, name)) return nullptr;
    // On success the exception stays pending when the function returns; the Local for the class is
    // still deleted, which JNI allows in that state.
    if (j->ThrowNew(klass.klass(), text) != 0) return PyErr_Format(PyExc_RuntimeError, "ThrowNew failed");
    Py_RETURN_NONE;
}

// ---- Holders --------------------------------------------------------------------------

// (vtab address, obj address, identity_hash, env address or None)
PyObject *f_ref_fields(PyObject *, PyObject *o) {
    TWKJNIRefObject *r;
    if (!ref_arg(o, &r)) return nullptr;
    // `env` is always an owned reference, even for None, because "N" below takes it over.
    PyObject *env = Py_None;
    Py_INCREF(env);
    // The `env` field exists in the LocalRef struct alone, so the cast must stay behind this test.
    if (PyObject_TypeCheck(o, types[kLocalType].type)) {
        Py_DECREF(env);
        env = PyLong_FromVoidPtr(reinterpret_cast<TWKLocalRefObject *>(o)->env);
    }
    // Addresses are given as ints for comparison only; a null pointer reads as 0.
    return Py_BuildValue("(NNiN)", PyLong_FromVoidPtr(const_cast<void *>(r->vtab)), PyLong_FromVoidPtr(r->obj),
                         static_cast<int>(r->identity_hash), env);
}

PyObject *f_set_identity_hash(PyObject *, PyObject *args) {
    TWKJNIRefObject *r;
    int value;
    if (!PyArg_ParseTuple(args, "O&i:set_identity_hash", ref_arg, &r, &value)) return nullptr;
    // Writes the field directly, bypassing the module, so tests can plant a hash and see where it
    // is used.
    r->identity_hash = value;
    Py_RETURN_NONE;
}

const TypeTable *type_named(PyObject *name) {
    // Returns an entry of types[], so callers may identify it by address. A name that is not a str
    // matches nothing and raises ValueError.
    for (const TypeTable &t : types) {
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, t.name) == 0) return &t;
    }
    PyErr_Format(PyExc_ValueError, "unknown type %R", name);
    return nullptr;
}

// The slot pointers of a type's published table, as ints.
PyObject *f_table_slots(PyObject *, PyObject *name) {
    const TypeTable *t = type_named(name);
    if (!t) return nullptr;
    // Reading the table as an array of pointers relies on its holding function pointers only, with
    // `slots` as its true length.
    auto *slots = static_cast<void *const *>(t->table);
    Obj list(PyList_New(static_cast<Py_ssize_t>(t->slots)));
    if (!list) return nullptr;
    for (size_t i = 0; i < t->slots; ++i) {
        PyObject *v = PyLong_FromVoidPtr(slots[i]);
        // The list is partly filled here; its unset items are null, which the list's deallocation
        // accepts.
        if (!v) return nullptr;
        // Takes over `v`, so it is not released separately.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list.release();
}

PyObject *f_table_address(PyObject *, PyObject *name) {
    const TypeTable *t = type_named(name);
    return t ? PyLong_FromVoidPtr(const_cast<void *>(t->table)) : nullptr;
}

// Uses the table the object itself carries, so a subtype's own functions are called. The cast
// relies on the holders' tables beginning with the JNIRef slots.
const TWKJNIRef_vtable *own_table(TWKJNIRefObject *r) { return static_cast<const TWKJNIRef_vtable *>(r->vtab); }

// global_ref / weak_ref through the holder's own table, as a client calls them.
PyObject *f_global_ref(PyObject *, PyObject *o) {
    TWKJNIRefObject *r;
    if (!ref_arg(o, &r)) return nullptr;
    return slot_result(py(own_table(r)->global_ref(r)), "global_ref");
}

PyObject *f_weak_ref(PyObject *, PyObject *o) {
    TWKJNIRefObject *r;
    if (!ref_arg(o, &r)) return nullptr;
    return slot_result(py(own_table(r)->weak_ref(r)), "weak_ref");
}

// return_ref(holder, env) -> (is null, denotes the holder's object, is a
// reference distinct from the holder's); the reference is deleted here.
PyObject *f_return_ref(PyObject *, PyObject *args) {
    TWKJNIRefObject *r;
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&O&:return_ref", ref_arg, &r, env_arg, &e)) return nullptr;
    JNIEnv *j = e->j_env;
    // The slot hands over a reference of its own, and the Local deletes it after the comparisons
    // below.
    Local mine(j, own_table(r)->return_ref(r, j));
    if (PyErr_Occurred()) return nullptr;  // return_ref never raises
    // JNI treats two nulls as the same object, so a holder with a null `obj` and a null result
    // gives (True, True, False).
    return Py_BuildValue("(NNN)", PyBool_FromLong(mine.get() == nullptr),
                         PyBool_FromLong(j->IsSameObject(mine.get(), r->obj)),
                         PyBool_FromLong(mine.get() != r->obj));
}

// create(type_name, env, holder_or_None): the static create of that type.
PyObject *f_create(PyObject *, PyObject *args) {
    PyObject *name;
    TWKEnvObject *e;
    jobject obj;
    if (!PyArg_ParseTuple(args, "OO&O&:create", &name, env_arg, &e, jobject_arg, &obj)) return nullptr;
    const TypeTable *t = type_named(name);
    if (!t) return nullptr;
    // The slot gets the holder's own reference, not a new one as in f_adopt, so `create` must not
    // take it over.
    if (t == &types[kGlobalType]) return slot_result(py(global_vt()->create(e->j_env, obj)), "GlobalRef.create");
    if (t == &types[kWeakType]) return slot_result(py(weak_vt()->create(e->j_env, obj)), "WeakRef.create");
    if (t == &types[kLocalType]) return slot_result(py(local_vt()->create(e->j_env, obj)), "LocalRef.create");
    // Reached for TWKEnv, the bare JNIRef and the two member descriptor types.
    return PyErr_Format(PyExc_ValueError, "%s has no create", t->name);
}

// local_adopt(env, holder_or_None): LocalRef.adopt of a new local reference.
PyObject *f_local_adopt(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    jobject obj;
    if (!PyArg_ParseTuple(args, "O&O&:local_adopt", env_arg, &e, jobject_arg, &obj)) return nullptr;
    jobject mine = obj ? e->j_env->NewLocalRef(obj) : nullptr;
    // As in f_adopt, the new reference is given away and not deleted here.
    return slot_result(py(local_vt()->adopt(e->j_env, mine)), "LocalRef.adopt");
}

// ---- Java-side probes -----------------------------------------------------------------

// Runs a static method by raw JNI, checking for a pending exception.
bool raw_static(JNIEnv *j, const char *klass_name, const char *name, const char *sig, jvalue *out,
                const jvalue *args = nullptr) {
    // A missing class gives a null Local, whose destructor does nothing when raw_failed returns
    // false from here.
    Local klass(j, j->FindClass(klass_name));
    if (raw_failed(j, klass_name)) return false;
    jmethodID id = j->GetStaticMethodID(klass.klass(), name, sig);
    if (raw_failed(j, name)) return false;
    // The character after ')' is the result's first letter: "()J" gives 'J'. `sig` must therefore
    // be a full method signature.
    const char ret = std::strchr(sig, ')')[1];
    // Only void, long, int and reference results are told apart; another primitive would wrongly
    // take the object branch, so add a case before using one. An object result is a local
    // reference that the caller must delete.
    if (ret == 'V') j->CallStaticVoidMethodA(klass.klass(), id, args);
    else if (ret == 'J') out->j = j->CallStaticLongMethodA(klass.klass(), id, args);
    else if (ret == 'I') out->i = j->CallStaticIntMethodA(klass.klass(), id, args);
    else out->l = j->CallStaticObjectMethodA(klass.klass(), id, args);
    if (raw_failed(j, name)) {
        if (ret == 'L' && out->l) j->DeleteLocalRef(out->l);
        return false;
    }
    return true;
}

bool collect(JNIEnv *j) {
    // Stays unwritten, since a void method stores no result.
    jvalue unused;
    return raw_static(j, "java/lang/System", "gc", "()V", &unused);
}

// make_java_weak(env, holder) -> GlobalRef of a new java.lang.ref.WeakReference to it.
PyObject *f_make_java_weak(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *r;
    if (!PyArg_ParseTuple(args, "O&O&:make_java_weak", env_arg, &e, ref_arg, &r)) return nullptr;
    JNIEnv *j = e->j_env;
    Local klass(j, j->FindClass("java/lang/ref/WeakReference"));
    if (raw_failed(j, "WeakReference")) return nullptr;
    jmethodID init = j->GetMethodID(klass.klass(), "<init>", "(Ljava/lang/Object;)V");
    if (raw_failed(j, "WeakReference.<init>")) return nullptr;
    // The Java WeakReference does not keep its referent alive, so the holder passed in can be
    // dropped and the object collected.
    Local weak(j, j->NewObject(klass.klass(), init, r->obj));
    if (raw_failed(j, "new WeakReference")) return nullptr;
    // The GlobalRef keeps the WeakReference itself alive after the Local deletes its local
    // reference.
    return slot_result(py(global_vt()->create(j, weak.get())), "GlobalRef.create");
}

// java_weak_cleared(env, weak, tries=20): whether the WeakReference's referent
// has been collected, after up to `tries` rounds of System.gc().
PyObject *f_java_weak_cleared(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    TWKJNIRefObject *weak;
    int tries = 20;
    if (!PyArg_ParseTuple(args, "O&O&|i:java_weak_cleared", env_arg, &e, ref_arg, &weak, &tries)) return nullptr;
    JNIEnv *j = e->j_env;
    Local klass(j, j->FindClass("java/lang/ref/Reference"));
    if (raw_failed(j, "Reference")) return nullptr;
    jmethodID get = j->GetMethodID(klass.klass(), "get", "()Ljava/lang/Object;");
    if (raw_failed(j, "Reference.get")) return nullptr;
    // With `tries` of 0 or less the loop is skipped and the answer is False, without a collection.
    for (int i = 0; i < tries; ++i) {
        if (!collect(j)) return nullptr;
        // A live referent comes back as a strong local reference. It must be deleted at the end of
        // each round, or it would keep the object from being collected in the next one.
        Local referent(j, j->CallObjectMethod(weak->obj, get));
        if (raw_failed(j, "Reference.get")) return nullptr;
        if (!referent.get()) Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

// Bytes of the Java heap in use after System.gc().
PyObject *f_java_heap_used(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&:java_heap_used", env_arg, &e)) return nullptr;
    JNIEnv *j = e->j_env;
    // System.gc() is a request rather than a guarantee, so it is repeated to steady the figure.
    for (int i = 0; i < 3; ++i) {
        if (!collect(j)) return nullptr;
    }
    jvalue runtime;
    if (!raw_static(j, "java/lang/Runtime", "getRuntime", "()Ljava/lang/Runtime;", &runtime)) return nullptr;
    // Takes over the local reference that raw_static left in `runtime`.
    Local rt(j, runtime.l);
    Local klass(j, j->GetObjectClass(rt.get()));
    jmethodID total = j->GetMethodID(klass.klass(), "totalMemory", "()J");
    if (raw_failed(j, "totalMemory")) return nullptr;
    jmethodID free = j->GetMethodID(klass.klass(), "freeMemory", "()J");
    if (raw_failed(j, "freeMemory")) return nullptr;
    const jlong t = j->CallLongMethod(rt.get(), total);
    if (raw_failed(j, "totalMemory")) return nullptr;
    const jlong f = j->CallLongMethod(rt.get(), free);
    if (raw_failed(j, "freeMemory")) return nullptr;
    // Used heap is the current heap size less its free part: 256 MiB total with 200 MiB free gives
    // 56 MiB.
    return PyLong_FromLongLong(t - f);
}

PyObject *f_identity_hash(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    jvalue arg;
    if (!PyArg_ParseTuple(args, "O&O&:identity_hash", env_arg, &e, jobject_arg, &arg.l)) return nullptr;
    jvalue out;
    // `arg` serves as an argument array of one element. For None the Java method receives null and
    // returns 0.
    if (!raw_static(e->j_env, "java/lang/System", "identityHashCode", "(Ljava/lang/Object;)I", &out, &arg))
        return nullptr;
    return PyLong_FromLong(out.i);
}

// java_string(env, text) -> LocalRef of a new java.lang.String (lone
// surrogates allowed), adopted through the environment's table.
PyObject *f_java_string(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    PyObject *text;
    if (!PyArg_ParseTuple(args, "O&U:java_string", env_arg, &e, &text)) return nullptr;
    // Naming the byte order keeps a byte order mark out of the result, and "surrogatepass" encodes
    // lone surrogates instead of raising. The bytes are then read as jchar, which assumes a
    // little-endian machine.
    Obj utf16(PyUnicode_AsEncodedString(text, "utf-16-le", "surrogatepass"));
    if (!utf16) return nullptr;
    JNIEnv *j = e->j_env;
    // The length counts UTF-16 units, not characters: "a" followed by U+1F600 encodes to 6 bytes,
    // so 3 units.
    jstring s = j->NewString(reinterpret_cast<const jchar *>(PyBytes_AS_STRING(utf16.get())),
                             static_cast<jsize>(PyBytes_GET_SIZE(utf16.get()) / 2));
    if (raw_failed(j, "NewString")) return nullptr;
    // The adopting slot takes over the new local reference, so it is not wrapped in a Local.
    return slot_result(py(env_vt()->adopt(e, s)), "adopt");
}

// java_str(env, holder) -> the str of a java.lang.String, or None for null.
PyObject *f_java_str(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    jobject obj;
    if (!PyArg_ParseTuple(args, "O&O&:java_str", env_arg, &e, jobject_arg, &obj)) return nullptr;
    if (!obj) Py_RETURN_NONE;
    JNIEnv *j = e->j_env;
    Local string_class(j, j->FindClass("java/lang/String"));
    if (raw_failed(j, "String")) return nullptr;
    // The type is checked first because the string functions of JNI are undefined for other
    // objects.
    if (!j->IsInstanceOf(obj, string_class.klass())) return PyErr_Format(PyExc_TypeError, "not a java.lang.String");
    auto s = static_cast<jstring>(obj);
    const jsize n = j->GetStringLength(s);
    const jchar *chars = j->GetStringChars(s, nullptr);
    if (!chars) {
        // Clears the Java exception if there is one; the RuntimeError it sets is then replaced by
        // MemoryError.
        raw_failed(j, "GetStringChars");
        return PyErr_NoMemory();
    }
    // A fixed order also stops the decoder from treating a leading U+FEFF as a byte order mark, so
    // it stays in the text.
    int byteorder = -1;  // little-endian
    // The length is widened before doubling, as twice a large jsize would not fit in 32 bits.
    PyObject *r = PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(chars), 2 * static_cast<Py_ssize_t>(n),
                                        "surrogatepass", &byteorder);
    // The str has its own copy by now. Releasing before `r` is looked at covers a failed decode
    // too.
    j->ReleaseStringChars(s, chars);
    return r;
}

// ---- VM binding -------------------------------------------------------------------------

// set_jvm_again(env): the published set_jvm with the VM already bound.
PyObject *f_set_jvm_again(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&:set_jvm_again", env_arg, &e)) return nullptr;
    auto set_jvm = reinterpret_cast<twk_set_jvm_fn>(capi_function("set_jvm"));
    if (!set_jvm) return nullptr;
    JavaVM *vm = nullptr;
    // The VM comes from a working environment, so it is the one that environment already runs in.
    if (e->j_env->GetJavaVM(&vm) != JNI_OK) return PyErr_Format(PyExc_RuntimeError, "GetJavaVM failed");
    return slot_result(set_jvm(vm), "set_jvm");
}

// (entry name, capsule name matches the header's text or None for an entry
// the header does not know), in the dict's order.
PyObject *f_capi_entries(PyObject *, PyObject *) {
    Obj out(PyList_New(0));
    if (!out) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Keys and values are borrowed, and the dict must not change during the walk; the loop body
    // only reads it.
    while (PyDict_Next(capi_dict, &pos, &key, &value)) {
        const char *name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (!name) return PyErr_Format(PyExc_TypeError, "__pyx_capi__ has a key that is not a str");
        CapiEntry *entry = capi_entry(name);
        PyObject *matches = Py_None;
        if (entry) {
            // An entry that is not a capsule has no name to compare and so counts as a mismatch,
            // False rather than None.
            const char *capsule_name = PyCapsule_CheckExact(value) ? PyCapsule_GetName(value) : nullptr;
            matches = capsule_name && std::strcmp(capsule_name, entry->signature) == 0 ? Py_True : Py_False;
        }
        // "O" adds a reference of its own, which suits the borrowed None, True or False in
        // `matches`.
        Obj item(Py_BuildValue("(sO)", name, matches));
        if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

// p2j_pyobject(env, value) -> (result is null, exception pending); a non-null
// result is deleted.
PyObject *f_p2j_pyobject(PyObject *, PyObject *args) {
    TWKEnvObject *e;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "O&O:p2j_pyobject", env_arg, &e, &value)) return nullptr;
    auto fn = reinterpret_cast<twk_p2j_pyobject_fn>(capi_function("p2j_pyobject"));
    if (!fn) return nullptr;
    // The Local deletes the returned reference, and it accepts the null of a failed conversion.
    Local result(e->j_env, fn(e->j_env, value));
    // The error state is saved before being cleared. Clearing is needed because a function must
    // not return a value with an exception set.
    const bool pending = PyErr_Occurred() != nullptr;
    PyErr_Clear();
    return Py_BuildValue("(NN)", PyBool_FromLong(result.get() == nullptr), PyBool_FromLong(pending));
}

// A VM created here and not bound to the module (the Java-first setting
// before set_jvm): start_unbound_vm(libjvm_path, options), wrap_unbound(),
// bind_unbound().
JavaVM *unbound_vm = nullptr;
// Belongs to the thread that ran start_unbound_vm, so wrap_unbound has to be called on that same
// thread.
JNIEnv *unbound_env = nullptr;

PyObject *f_start_unbound_vm(PyObject *, PyObject *args) {
    const char *path;
    PyObject *options;
    if (!PyArg_ParseTuple(args, "sO!:start_unbound_vm", &path, &PyList_Type, &options)) return nullptr;
    // A process can hold just one VM, so a second request is refused before the library is loaded.
    if (unbound_vm) return PyErr_Format(PyExc_RuntimeError, "a VM was already created here");
    // The handle is not closed after success, as the VM's code must stay loaded.
    void *lib = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) return PyErr_Format(PyExc_OSError, "dlopen failed: %s", dlerror());
    using Create = jint (*)(JavaVM **, void **, void *);
    auto create = reinterpret_cast<Create>(dlsym(lib, "JNI_CreateJavaVM"));
    if (!create) return PyErr_Format(PyExc_OSError, "no JNI_CreateJavaVM in %s", path);
    // Copies of the option texts, which must live until the create call returns, since the VM
    // options only point at them.
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(options); ++i) {
        const char *s = PyUnicode_AsUTF8(PyList_GET_ITEM(options, i));
        if (!s) return nullptr;
        texts.emplace_back(s);
    }
    std::vector<JavaVMOption> vm_options(texts.size());
    // Pointers are taken after the vector has stopped growing. Growth moves the strings, and a
    // short string keeps its characters inside the object, so earlier pointers would dangle.
    for (size_t i = 0; i < texts.size(); ++i) vm_options[i].optionString = texts[i].data();
    JavaVMInitArgs init{};
    init.version = JNI_VERSION_1_6;
    init.nOptions = static_cast<jint>(vm_options.size());
    init.options = vm_options.data();
    // An option the VM does not know makes creation fail instead of being dropped silently.
    init.ignoreUnrecognized = JNI_FALSE;
    // The GIL is released while the VM starts, so no Python API may be used until it is restored.
    PyThreadState *state = PyEval_SaveThread();
    const jint rc = create(&unbound_vm, reinterpret_cast<void **>(&unbound_env), &init);
    PyEval_RestoreThread(state);
    if (rc != JNI_OK) {
        // Cleared so that a later call may try again and bind_unbound does not use a pointer from
        // a failed creation.
        unbound_vm = nullptr;
        return PyErr_Format(PyExc_RuntimeError, "JNI_CreateJavaVM failed: %d", static_cast<int>(rc));
    }
    Py_RETURN_NONE;
}

PyObject *f_wrap_unbound(PyObject *, PyObject *) {
    if (!unbound_env) return PyErr_Format(PyExc_RuntimeError, "no VM was created here");
    // Reaches the wrap slot without binding the VM, so the module's behaviour before set_jvm can
    // be seen.
    return slot_result(py(env_vt()->wrap(unbound_env)), "wrap");
}

// ---- Member descriptors ------------------------------------------------------------

template <int Type>
int member_arg(PyObject *o, void *out) {
    // Type indexes types[], which gives both the check and the name in the message. Subtypes are
    // accepted, so the casts in the callers rely on inherited layout.
    if (!PyObject_TypeCheck(o, types[Type].type)) {
        PyErr_Format(PyExc_TypeError, "expected a %s, got %.200s", types[Type].name, Py_TYPE(o)->tp_name);
        return 0;
    }
    *static_cast<PyObject **>(out) = o;
    return 1;
}

// field_slot(field, slot, *args): read_field(obj), read_static_field(),
// write_field(obj, value) or write_static_field(value) of JavaField's table.
PyObject *f_field_slot(PyObject *, PyObject *args) {
    PyObject *field, *a = nullptr, *b = nullptr;
    const char *slot;
    if (!PyArg_ParseTuple(args, "O&s|OO:field_slot", member_arg<kFieldType>, &field, &slot, &a, &b)) return nullptr;
    auto *f = reinterpret_cast<TWKJavaFieldObject *>(field);
    const TWKJavaField_vtable *vt = field_vt();
    const std::string name = slot;
    // The optional arguments are filled from the left, so a missing one is null and its slot is
    // passed over, ending in the ValueError below. An extra argument to a matching slot is
    // ignored.
    if (name == "read_field" && a) return slot_result(vt->read_field(f, a), slot);
    if (name == "read_static_field") return slot_result(vt->read_static_field(f), slot);
    // Testing `b` is enough, because it cannot be given without `a`.
    if (name == "write_field" && b) return slot_result(vt->write_field(f, a, b), slot);
    if (name == "write_static_field" && a) return slot_result(vt->write_static_field(f, a), slot);
    return PyErr_Format(PyExc_ValueError, "no slot %s with these arguments", slot);
}

// method_slot(method, slot, env, [obj,] p2j_args): one of the call slots of
// JavaMethod's table; obj for the virtual, non-virtual and proxy calls.
PyObject *f_method_slot(PyObject *, PyObject *args) {
    PyObject *method, *a, *b = nullptr;
    const char *slot;
    TWKEnvObject *e;
    if (!PyArg_ParseTuple(args, "O&sO&O|O:method_slot", member_arg<kMethodType>, &method, &slot, env_arg, &e, &a, &b)) {
        return nullptr;
    }
    auto *m = reinterpret_cast<TWKJavaMethodObject *>(method);
    const TWKJavaMethod_vtable *vt = method_vt();
    const std::string name = slot;
    // What `a` means depends on the slot: the argument tuple in these three, the receiver in the
    // three below, where `b` is the argument tuple.
    if (name == "check_args") return slot_result(vt->check_args(m, e, a), slot);
    if (name == "call_constructor") return slot_result(py(vt->call_constructor(m, e, a)), slot);
    if (name == "call_static_method") return slot_result(vt->call_static_method(m, e, a), slot);
    // The slot's name is matched together with the presence of `b`, so a call without a receiver
    // is refused instead of passing null.
    if (b && name == "call_virtual_method") return slot_result(vt->call_virtual_method(m, e, a, b), slot);
    if (b && name == "call_nonvirtual_method") return slot_result(vt->call_nonvirtual_method(m, e, a, b), slot);
    if (b && name == "call_proxy_method") return slot_result(vt->call_proxy_method(m, e, a, b), slot);
    return PyErr_Format(PyExc_ValueError, "no slot %s with these arguments", slot);
}

PyObject *f_bind_unbound(PyObject *, PyObject *) {
    if (!unbound_vm) return PyErr_Format(PyExc_RuntimeError, "no VM was created here");
    auto set_jvm = reinterpret_cast<twk_set_jvm_fn>(capi_function("set_jvm"));
    // A missing entry returns null with LookupError already set by capi_function, so it must not
    // go through slot_result with another name.
    return set_jvm ? slot_result(set_jvm(unbound_vm), "set_jvm") : nullptr;
}

// ---- Module -----------------------------------------------------------------------------

#define TWK_FN(name, flags) {#name, reinterpret_cast<PyCFunction>(f_##name), flags, nullptr}

// The flags must agree with how each function reads its second parameter: METH_O passes the object
// itself, METH_VARARGS a tuple and METH_NOARGS null. The null entry at the end stops the scan.
PyMethodDef methods[] = {
    TWK_FN(env, METH_NOARGS),
    TWK_FN(is_attached, METH_NOARGS),
    TWK_FN(wrap, METH_VARARGS),
    TWK_FN(env_fields, METH_O),
    TWK_FN(find_class, METH_VARARGS),
    {"get_method_id", f_id_lookup<jmethodID, &TWKEnv_vtable::GetMethodID>, METH_VARARGS, nullptr},
    {"get_static_method_id", f_id_lookup<jmethodID, &TWKEnv_vtable::GetStaticMethodID>, METH_VARARGS, nullptr},
    {"get_field_id", f_id_lookup<jfieldID, &TWKEnv_vtable::GetFieldID>, METH_VARARGS, nullptr},
    {"get_static_field_id", f_id_lookup<jfieldID, &TWKEnv_vtable::GetStaticFieldID>, METH_VARARGS, nullptr},
    {"is_assignable_from", f_two_refs<&TWKEnv_vtable::IsAssignableFrom>, METH_VARARGS, nullptr},
    {"is_same_object", f_two_refs<&TWKEnv_vtable::IsSameObject>, METH_VARARGS, nullptr},
    {"is_instance_of", f_two_refs<&TWKEnv_vtable::IsInstanceOf>, METH_VARARGS, nullptr},
    TWK_FN(get_object_class, METH_VARARGS),
    TWK_FN(call, METH_VARARGS),
    TWK_FN(new_object, METH_VARARGS),
    TWK_FN(array_length, METH_VARARGS),
    TWK_FN(new_array, METH_VARARGS),
    TWK_FN(get_element, METH_VARARGS),
    TWK_FN(set_element, METH_VARARGS),
    TWK_FN(set_byte_region, METH_VARARGS),
    TWK_FN(get_byte_elements, METH_VARARGS),
    TWK_FN(raw_boolean, METH_VARARGS),
    TWK_FN(exception_occurred, METH_VARARGS),
    TWK_FN(exception_clear, METH_VARARGS),
    TWK_FN(exception_pending, METH_VARARGS),
    TWK_FN(check_exception, METH_VARARGS),
    TWK_FN(expect_exception, METH_VARARGS),
    TWK_FN(adopt, METH_VARARGS),
    TWK_FN(throw_new, METH_VARARGS),
    TWK_FN(ref_fields, METH_O),
    TWK_FN(set_identity_hash, METH_VARARGS),
    TWK_FN(table_slots, METH_O),
    TWK_FN(table_address, METH_O),
    TWK_FN(global_ref, METH_O),
    TWK_FN(weak_ref, METH_O),
    TWK_FN(return_ref, METH_VARARGS),
    TWK_FN(create, METH_VARARGS),
    TWK_FN(local_adopt, METH_VARARGS),
    TWK_FN(make_java_weak, METH_VARARGS),
    TWK_FN(java_weak_cleared, METH_VARARGS),
    TWK_FN(java_heap_used, METH_VARARGS),
    TWK_FN(identity_hash, METH_VARARGS),
    TWK_FN(java_string, METH_VARARGS),
    TWK_FN(java_str, METH_VARARGS),
    TWK_FN(set_jvm_again, METH_VARARGS),
    TWK_FN(capi_entries, METH_NOARGS),
    TWK_FN(p2j_pyobject, METH_VARARGS),
    TWK_FN(start_unbound_vm, METH_VARARGS),
    TWK_FN(wrap_unbound, METH_NOARGS),
    TWK_FN(bind_unbound, METH_NOARGS),
    TWK_FN(field_slot, METH_VARARGS),
    TWK_FN(method_slot, METH_VARARGS),
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the state lives in C globals, here types[], capi[] and the VM pointers, so
// the module does not support being created separately per interpreter.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_twk_capi_test", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__twk_capi_test(void) {
    Obj target(PyImport_ImportModule("java.tarnwick"));
    // The tables are loaded before the module exists, so no shim can run with a null table.
    // Afterwards `target` may be released, as the types and the capsule dict are held by
    // references of their own.
    if (!target || !load_tables(target.get())) return nullptr;
    PyObject *m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    if (PyModule_AddIntConstant(m, "JNI_COMMIT", JNI_COMMIT) < 0 ||
        PyModule_AddIntConstant(m, "JNI_ABORT", JNI_ABORT) < 0) {
        // The module is still owned here and has to be dropped when adding a constant fails.
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
