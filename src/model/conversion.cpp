// Value conversion between Python and Java: the conversion tables, j2p
// (Java to Python) and p2j (Python to Java) with boxing, strings, arrays and
// handles on Python objects.
#include "model/descriptors.h"
#include "support/range_checks.h"
#include "module/units.h"
#include "proxy/proxy.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace twk {

namespace {

// ---- Runtime classes of results -----------------------------------------------------
// What j2p does with an object of a runtime class, found once per class.

enum class Kind { String, Handle, PythonException, Box, Plain };

// Entries are plain structs that free nothing when copied or dropped; the references pass into the
// copy stored in runtime_classes, and no code here erases an entry. `box_letter` and `unbox` are
// set only for Kind::Box, `cls` and `key` only for Plain and PythonException.
struct ClassInfo {
    PyObject *klass;  // owned GlobalRef of the class
    Kind kind;
    char box_letter;
    jmethodID unbox;
    PyObject *cls;  // owned; the Python class for Plain and PythonException, as last found
    jfieldID value;  // the box's own field, read instead of calling unbox when found
    PyObject *key;   // owned; the class cache key of `cls`
    bool exact;      // `cls` stands for this very class (not one of another loader)
};

// Keyed by identity hash, which different classes can share, hence a multimap with an IsSameObject
// test per candidate. Its elements keep their address when the table grows, and recent_classes and
// the references given out by class_info depend on that.
std::unordered_multimap<jint, ClassInfo> runtime_classes;
// The JNI descriptor of a method without parameters that returns the primitive, so 'I' gives "()I"
// for intValue. An unknown letter gives null.
const char *unbox_definition(char letter) {
    switch (letter) {
        case 'Z': return "()Z";
        case 'B': return "()B";
        case 'S': return "()S";
        case 'I': return "()I";
        case 'J': return "()J";
        case 'F': return "()F";
        case 'D': return "()D";
        case 'C': return "()C";
        default: return nullptr;
    }
}

// The runtime classes met last, checked before the identity hash is asked.
ClassInfo *recent_classes[4] = {};
// The slot overwritten next. Slots are reused in turn, whatever their hits, so remembering a fifth
// class replaces the one remembered first.
int next_recent_class = 0;

ClassInfo &remember_class(ClassInfo &info) {
    recent_classes[next_recent_class] = &info;
    next_recent_class = (next_recent_class + 1) % 4;
    return info;
}

// The cache key of the class with the signature `sig`: the array
// signature itself, else the dotted name.
Py class_cache_key(PyObject *sig) {
    // "Ljava/util/List;" has 16 characters, so the substring from 1 up to 15 is "java/util/List"
    // and the key becomes "java.util.List". "[I" is returned unchanged.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(sig);
    if (n > 0 && PyUnicode_READ_CHAR(sig, 0) == '[') return Py::borrow(sig);
    Py inner = Py::steal(PyUnicode_Substring(sig, 1, n - 1));
    return Py::steal(PyUnicode_Replace(inner.get(), TWK_ID("/"), TWK_ID("."), -1));
}

// Whether `cls` is a class of the model whose Java class is `klass` itself.
bool stands_for(JNIEnv *j, PyObject *cls, jclass klass) {
    // The classes are compared as Java objects and not by name, because two class loaders can each
    // define a class of the same name.
    if (!is_java_class(cls)) return false;
    PyObject *k = type_lookup(cls, TWK_ID("_tarnwick_j_klass"));
    return k && is_ref(k) && j->IsSameObject(ref_obj(k), klass);
}

// Looks in the recent entries, then in the map by identity hash, and only then builds an entry.
// The entry is inserted as the last step, so an exception on the way leaves no half-filled one
// behind. The reference returned stays valid across later insertions.
ClassInfo &class_info(JNIEnv *j, jclass klass) {
    for (ClassInfo *info : recent_classes) {
        if (info && j->IsSameObject(ref_obj(info->klass), klass)) return *info;
    }
    // The hash is asked for only after the recent entries miss, since those need nothing but
    // IsSameObject.
    const jint h = identity_hash_of(j, klass);
    auto range = runtime_classes.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
        if (j->IsSameObject(ref_obj(it->second.klass), klass)) return remember_class(it->second);
    }
    Py holder = Py::steal(LocalRef_create(j, klass));
    StackEnv env(j);
    Py sig = klass_sig(env.get(), as_ref(holder.get()));
    ClassInfo info{nullptr, Kind::Plain, 0, nullptr, nullptr, nullptr, nullptr, false};
    if (PyUnicode_CompareWithASCIIString(sig.get(), "Ljava/lang/String;") == 0) {
        info.kind = Kind::String;
    } else if (PyUnicode_CompareWithASCIIString(sig.get(), "Lcom/veldra/python/PyObject;") == 0) {
        info.kind = Kind::Handle;
    } else if (PyUnicode_CompareWithASCIIString(sig.get(), "Lcom/veldra/python/PyException;") == 0) {
        info.kind = Kind::PythonException;
    } else if (PyObject *method = PyDict_GetItemWithError(model.UNBOX_METHODS, sig.get())) {
        // A null from the dictionary lookup can mean a plain class or a failed lookup; the
        // PyErr_Occurred branch at the end of this chain tells them apart.
        info.kind = Kind::Box;
        // The primitive letter from the boxed class's own name, through PRIMITIVE_TYPES.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // "Ljava/lang/" has 11 characters, so "Ljava/lang/Integer;" is cut from 11 up to 18 to
        // "Integer". PRIMITIVE_TYPES maps "I" to "Integer", and the loop searches it by value to
        // get the letter 'I'.
        Py inner = Py::steal(PyUnicode_Substring(sig.get(), 11, PyUnicode_GET_LENGTH(sig.get()) - 1));
        while (PyDict_Next(model.PRIMITIVE_TYPES, &pos, &key, &value)) {
            if (PyUnicode_Compare(value, inner.get()) == 0) info.box_letter = static_cast<char>(PyUnicode_READ_CHAR(key, 0));
        }
        // The bytes object must live until GetMethodID has read the name from its buffer.
        Py method_name = str_for_c(method);
        info.unbox = j->GetMethodID(klass, PyBytes_AS_STRING(method_name.get()), unbox_definition(info.box_letter));
        if (!info.unbox) {
            // A pending Java exception is reported first; the general message serves only when
            // check_exception returns.
            check_exception(env.get());
            raise(PyExc_Exception, "GetMethodID failed for an unboxing method");
        }
        // The descriptor of a primitive field is its letter alone, for example "I". JNI does not
        // enforce Java access rules, so a private field can be found too.
        const char field_sig[2] = {info.box_letter, 0};
        info.value = j->GetFieldID(klass, "value", field_sig);
        // A failed GetFieldID leaves a Java exception pending, and most JNI calls are not allowed
        // until it is cleared.
        if (!info.value) j->ExceptionClear();  // the unboxing method serves then
    } else if (PyErr_Occurred()) {
        throw_error();
    }
    Py key;
    // Only these two kinds can end in a Python wrapper object, so only they need a Python class
    // and its cache key.
    if (info.kind == Kind::Plain || info.kind == Kind::PythonException) {
        key = class_cache_key(sig.get());
        Py cls = class_for_klass(j, as_ref(holder.get()));
        // The class found may belong to another loader's class of the same name. `exact` records
        // this, and j2p_impl then chooses wrap_instance instead of wrap_exact.
        info.exact = stands_for(j, cls.get(), klass);
        info.cls = cls.release();
    }
    info.klass = reinterpret_cast<PyObject *>(GlobalRef_create(j, klass));
    if (!info.klass) {
        // `cls` has already left its Py holder and must be dropped by hand here, while `key` is
        // still held by one and frees itself.
        Py_XDECREF(info.cls);
        throw_error();
    }
    info.key = key.release();
    return remember_class(runtime_classes.emplace(h, info)->second);
}

// The class that jclass gives now for the info's class: a class statement
// of a Python-implemented class may have replaced the one found first.
PyObject *current_class(JNIEnv *j, ClassInfo &info) {
    // The usual case costs one dictionary lookup and a pointer comparison. When the cache holds
    // another class, or none, the entry takes over the new class and `exact` is worked out again.
    // The result is borrowed from the entry, so a caller that goes on to run Python code must take
    // its own reference.
    PyObject *cached = PyDict_GetItemWithError(model.jclass_cache, info.key);
    if (cached == info.cls) return cached;
    if (!cached && PyErr_Occurred()) throw_error();
    Py cls = cached ? Py::borrow(cached) : class_for_klass(j, as_ref(info.klass));
    info.exact = stands_for(j, cls.get(), static_cast<jclass>(ref_obj(info.klass)));
    // The old class is released only after the entry holds the new one, because dropping a last
    // reference can run code that comes back to this entry.
    PyObject *old = info.cls;
    info.cls = cls.release();
    Py_XDECREF(old);
    return info.cls;
}

// `ref` must hold a non-null object of the entry's class, since field and method IDs are valid
// only for that class. The default branches of both switches stand for 'C'.
Py unbox(TWKEnvObject *env, const ClassInfo &info, TWKJNIRefObject *ref) {
    if (info.value) {
        // A field read: no call into Java, and the interpreter lock stays held.
        JNIEnv *j = env->j_env;
        jobject o = ref->obj;
        switch (info.box_letter) {
            case 'Z': return boolean(j->GetBooleanField(o, info.value));
            case 'B': return Py::steal(PyLong_FromLong(j->GetByteField(o, info.value)));
            case 'S': return Py::steal(PyLong_FromLong(j->GetShortField(o, info.value)));
            case 'I': return Py::steal(PyLong_FromLong(j->GetIntField(o, info.value)));
            // A C long has 32 bits on some platforms, so the 64-bit jlong goes through long long.
            case 'J': return Py::steal(PyLong_FromLongLong(j->GetLongField(o, info.value)));
            case 'F': return Py::steal(PyFloat_FromDouble(j->GetFloatField(o, info.value)));
            case 'D': return Py::steal(PyFloat_FromDouble(j->GetDoubleField(o, info.value)));
            // A Java char is one UTF-16 code unit, so half of a surrogate pair comes out as a str
            // holding a lone surrogate.
            default: return Py::steal(PyUnicode_FromOrdinal(j->GetCharField(o, info.value)));
        }
    }
    const TWKEnv_vtable &vt = TWKEnv_vtable_instance;
    switch (info.box_letter) {
        case 'Z': return Py::steal(vt.CallBooleanMethodA(env, ref, info.unbox, nullptr));
        case 'B': return Py::steal(vt.CallByteMethodA(env, ref, info.unbox, nullptr));
        case 'S': return Py::steal(vt.CallShortMethodA(env, ref, info.unbox, nullptr));
        case 'I': return Py::steal(vt.CallIntMethodA(env, ref, info.unbox, nullptr));
        case 'J': return Py::steal(vt.CallLongMethodA(env, ref, info.unbox, nullptr));
        case 'F': return Py::steal(vt.CallFloatMethodA(env, ref, info.unbox, nullptr));
        case 'D': return Py::steal(vt.CallDoubleMethodA(env, ref, info.unbox, nullptr));
        default: return Py::steal(vt.CallCharMethodA(env, ref, info.unbox, nullptr));
    }
}

// `ref` is None or a JNI reference object, and a reference to Java null gives None as well. The
// result follows the runtime class and not a declared type: an Integer held in a field of type
// Object becomes a Python int.
Py j2p_impl(JNIEnv *j, PyObject *ref) {
    if (ref == Py_None || !ref_obj(ref)) return none();
    jobject o = ref_obj(ref);
    jclass runtime = j->GetObjectClass(o);
    ClassInfo *info;
    try {
        info = &class_info(j, runtime);
    } catch (...) {
        // The local reference to the class is deleted on both paths, so that converting many
        // objects within one native call does not fill the local reference table. Afterwards only
        // the entry's own global reference to the class is used.
        j->DeleteLocalRef(runtime);
        throw;
    }
    j->DeleteLocalRef(runtime);
    switch (info->kind) {
        case Kind::String: return Py::steal(j2p_string(j, as_ref(ref)));
        case Kind::Handle: return Py::steal(j2p_pyobject(j, o));
        case Kind::PythonException:
            // A Python exception that went through Java comes back as itself.
            if (Py original = python_exception_of(j, o)) return original;
            // A PyException that carries no Python exception is wrapped like any other Java
            // object.
            break;
        case Kind::Box: {
            StackEnv env(j);
            return unbox(env.get(), *info, as_ref(ref));
        }
        case Kind::Plain: break;
    }
    PyObject *cls = current_class(j, *info);
    // The entry's class can be replaced while the calls below run Python code; this reference
    // keeps the class in use alive until the wrapper is made.
    Py keep = Py::borrow(cls);
    // The runtime class is known: no instance test and no second class lookup.
    if (Py_TYPE(cls) == &JavaClass_Type && info->exact) return wrap_exact(j, cls, ref);
    if (Py_TYPE(cls) == &JavaClass_Type) return wrap_instance(cls, ref);
    // A class whose metaclass is not JavaClass_Type itself is called in the ordinary way with
    // `instance=ref`, so that a `__call__` of that metaclass takes part.
    Py empty = Py::steal(PyTuple_New(0));
    Py kwargs = Py::steal(PyDict_New());
    if (PyDict_SetItem(kwargs.get(), TWK_ID("instance"), ref) < 0) throw_error();
    return Py::steal(PyObject_Call(cls, empty.get(), kwargs.get()));
}

// ---- Python to Java -----------------------------------------------------------------

// isinstance for the classes of the package java and NoneCast, which have no
// __instancecheck__ of their own: the plain subtype test is enough.
bool is_a(PyObject *o, PyObject *cls) {
    // A class that is not set in the model yet gives false instead of a null dereference.
    return cls && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(cls));
}

// A reference object that holds Java null. It is a valid conversion result, unlike an empty Py,
// which the helpers below return to say that a conversion does not apply.
Py null_ref() { return Py::steal(reinterpret_cast<PyObject *>(LocalRef_adopt(nullptr, nullptr))); }

// The direction matters: this asks whether a `candidate` object can go where a `klass` is
// expected. Integer fits Number, but Number does not fit Integer.
bool fits(JNIEnv *j, PyObject *candidate, PyObject *klass) {
    return j->IsAssignableFrom(static_cast<jclass>(ref_obj(candidate)), static_cast<jclass>(ref_obj(klass)));
}

// The answers of fits for the class pairs of object arguments and boxes met last. The
// pairs hold their class references, so a pair cannot stand for other classes.
struct FitsAnswer {
    // Compared by pointer. Another holder of the same Java class merely misses and costs one more
    // JNI call.
    PyObject *candidate = nullptr, *klass = nullptr;  // owned
    bool fits = false;
};
// Replaced in turn like recent_classes. These tables have no lock of their own and rely on the
// interpreter lock, which the Python calls around them need anyway.
FitsAnswer fits_answers[8];
int next_fits_answer = 0;

bool class_fits(JNIEnv *j, PyObject *candidate, PyObject *klass) {
    for (const FitsAnswer &a : fits_answers) {
        if (a.candidate == candidate && a.klass == klass) return a.fits;
    }
    const bool answer = fits(j, candidate, klass);
    FitsAnswer &slot = fits_answers[next_fits_answer];
    next_fits_answer = (next_fits_answer + 1) % 8;
    // The old pair is released after the slot is rewritten, so code run by a release never meets a
    // slot with freed pointers.
    PyObject *old_candidate = slot.candidate, *old_klass = slot.klass;
    slot = FitsAnswer{Py::borrow(candidate).release(), Py::borrow(klass).release(), answer};
    Py_XDECREF(old_candidate);
    Py_XDECREF(old_klass);
    return answer;
}

Py find_class(TWKEnvObject *env, PyObject *name) {
    return Py::steal(reinterpret_cast<PyObject *>(TWKEnv_FindClass(env, name)));
}

// ---- Boxes ----
// A box is a new object of the boxed class, made by its constructor for the
// primitive type. A value of the type that constructor takes, within its
// range, goes straight to JNI; any other value takes the call of the boxed
// class's Python class, whose overload resolution and argument conversion
// decide and raise as for any constructor call.

struct BoxClass {
    const char *name;  // in java.lang
    char letter;       // the constructor's parameter
    // Holding the str keeps its address from being reused, so the pointer comparison in
    // box_class_named cannot match a different string.
    PyObject *name_seen = nullptr;   // owned; the str last found to name it
    PyObject *class_name = nullptr;  // owned; "java.lang." + name
    PyObject *klass = nullptr;       // owned; the class cache's holder of the class
    // Stays null when JNI finds no such constructor; p2j_box tests it before it calls new_box.
    jmethodID constructor = nullptr;
};

BoxClass box_classes[] = {{"Boolean", 'Z'}, {"Byte", 'B'},  {"Character", 'C'}, {"Short", 'S'},
                          {"Integer", 'I'}, {"Long", 'J'},  {"Float", 'F'},     {"Double", 'D'}};

// The box class of that name, its class and constructor found on first use.
// A constructor that JNI does not find leaves its boxes to the Python class.
BoxClass *box_class_named(TWKEnvObject *env, PyObject *box_name) {
    // The first pass compares pointers only, which is enough when the same table value comes
    // again. The second compares text and then remembers the new str. A name that is no str or is
    // not in the table gives null, and p2j_box then looks the class up by name.
    for (BoxClass &b : box_classes) {
        if (b.name_seen == box_name) return &b;
    }
    if (!PyUnicode_Check(box_name)) return nullptr;
    for (BoxClass &b : box_classes) {
        if (PyUnicode_CompareWithASCIIString(box_name, b.name) != 0) continue;
        if (!b.klass) {
            Py class_name = Py::steal(PyUnicode_FromFormat("java.lang.%s", b.name));
            Py klass = find_class(env, class_name.get());
            JNIEnv *j = env->j_env;
            // For 'I' this builds "(I)V", the descriptor of a constructor taking one int.
            const char definition[] = {'(', b.letter, ')', 'V', 0};
            b.constructor = j->GetMethodID(static_cast<jclass>(ref_obj(klass.get())), "<init>", definition);
            // The pending exception must be cleared before further JNI calls; the null constructor
            // is the only trace that is kept.
            if (!b.constructor) j->ExceptionClear();
            // Both fields are set only after the calls that may throw, so a failed lookup leaves
            // `klass` null and the next call tries again.
            b.class_name = class_name.release();
            b.klass = klass.release();
        }
        PyObject *old = b.name_seen;
        b.name_seen = Py::borrow(box_name).release();
        Py_XDECREF(old);
        return &b;
    }
    return nullptr;
}

// The JNI argument of the box constructor for `value`, when `value` has
// the Python type that the constructor's conversion takes and lies within
// its range; else false.
bool direct_box_arg(char letter, PyObject *value, jvalue &out) {
    switch (letter) {
        case 'Z':
            if (!PyBool_Check(value)) return false;
            out.z = value == Py_True ? JNI_TRUE : JNI_FALSE;
            return true;
        case 'C':
            if (!PyUnicode_CheckExact(value) || PyUnicode_GET_LENGTH(value) != 1) return false;
            // A character above U+FFFF takes two UTF-16 units and does not fit one jchar, so
            // U+1F600 is refused here.
            if (PyUnicode_READ_CHAR(value, 0) > 0xFFFF) return false;
            out.c = static_cast<jchar>(PyUnicode_READ_CHAR(value, 0));
            return true;
        case 'F': case 'D':
            // An int is refused for 'F' and 'D' as well and takes the Python class. The narrowing
            // to jfloat has no range test here, because p2j_box runs check_range_float32 first.
            if (!PyFloat_CheckExact(value)) return false;
            if (letter == 'F') out.f = static_cast<jfloat>(PyFloat_AS_DOUBLE(value));
            else out.d = PyFloat_AS_DOUBLE(value);
            return true;
        default: break;
    }
    // The exact test shuts out bool and other subclasses of int, whose conversion is left to the
    // Python class.
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Set for values beyond 64 bits, for example 2**63, so the default case below needs no further
    // test for 'J'.
    if (overflow) return false;
    switch (letter) {
        // The value is narrowed and compared with itself: 200 becomes the byte -56, which differs
        // from 200, so it is refused, while 100 survives the round trip.
        case 'B': out.b = static_cast<jbyte>(v); return v == out.b;
        case 'S': out.s = static_cast<jshort>(v); return v == out.s;
        case 'I': out.i = static_cast<jint>(v); return v == out.i;
        default: out.j = v; return true;
    }
}

// Needs a non-null `b.constructor` and an argument filled by direct_box_arg for the same letter.
Py new_box(TWKEnvObject *env, const BoxClass &b, const jvalue &arg) {
    JNIEnv *j = env->j_env;
    jobject made = j->NewObjectA(static_cast<jclass>(ref_obj(b.klass)), b.constructor, &arg);
    if (!made) {
        check_exception(env);
        raise(PyExc_Exception, "NewObjectA failed for a box");
    }
    // The new local reference passes to the reference object, so it is not deleted here.
    return Py::steal(reinterpret_cast<PyObject *>(LocalRef_adopt(j, made)));
}

// Returns an empty Py when the box class does not fit `klass`, which lets the caller try another
// box. The fit is tested before the value is looked at, so a value that cannot be converted raises
// only for a box that would have been used.
Py p2j_box(TWKEnvObject *env, PyObject *klass, PyObject *box_name, PyObject *value) {
    BoxClass *b = box_class_named(env, box_name);
    Py class_name = b ? Py::borrow(b->class_name) : Py::steal(PyUnicode_FromFormat("java.lang.%U", box_name));
    Py box_class = b ? Py::borrow(b->klass) : find_class(env, class_name.get());
    if (!class_fits(env->j_env, box_class.get(), klass)) return Py();
    Py v = Py::borrow(value);
    // A typed wrapper is reduced to its plain Python value first, since direct_box_arg recognises
    // plain types only.
    if (is_a(value, model.Primitive)) v = attr(value, "value");
    if (b && b->letter == 'F') check_range_float32(v.get());
    jvalue arg;
    if (b && b->constructor && direct_box_arg(b->letter, v.get(), arg)) return new_box(env, *b, arg);
    Py cls = lookup_class(class_name.get());
    Py box = call(cls.get(), v.get());
    return this_of(box.get());
}

// The first box that fits the slot wins. An int for a Number slot becomes a Long, as "J" comes
// first in INT_TYPES; for an Integer slot Long does not fit and Integer is taken; for a Double
// slot only FLOAT_TYPES helps. An exception while boxing ends the search instead of moving on to
// the next box.
Py try_boxes(TWKEnvObject *env, PyObject *klass, PyObject *obj, std::initializer_list<PyObject *> tables) {
    // The tables are filled once, in their order, so the dictionary's own order is theirs.
    for (PyObject *table : tables) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(table, &pos, &key, &value)) {
            Py box_name = Py::borrow(value);  // boxing may run Python code that changes the table
            if (Py made = p2j_box(env, klass, box_name.get(), obj)) return made;
        }
    }
    return Py();
}

[[noreturn]] void cannot_convert(PyObject *definition, PyObject *obj) {
    Py java_name = sig_to_java(definition);
    Py type_name = attr(reinterpret_cast<PyObject *>(Py_TYPE(obj)), "__name__");
    raisef(PyExc_TypeError, "Cannot convert %U object to %U", type_name.get(), java_name.get());
}

// In Python bool is a subclass of int, so without the second test True would pass as the number 1.
bool is_int(PyObject *o) { return PyLong_Check(o) && !PyBool_Check(o); }


Py primitive_sig(PyObject *obj) { return attr(obj, "sig"); }

// The wrapper's Java object when it is null or an instance of `klass`, else
// nothing: `_tarnwick_this` can be reassigned, so the wrapper's class alone
// does not tell.
Py this_fitting(JNIEnv *j, PyObject *obj, PyObject *klass) {
    Py this_ref = this_of(obj);
    if (!is_ref(this_ref.get())) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(this_ref.get())->tp_name,
               JNIRef_Type.tp_name);
    }
    jobject o = ref_obj(this_ref.get());
    // Null fits every class. For other objects a class already recorded on the reference spares
    // the JNI test, and a class is recorded only after that test has succeeded.
    if (!o || instance_checked(this_ref.get(), klass)) return this_ref;
    if (!j->IsInstanceOf(o, static_cast<jclass>(ref_obj(klass)))) return Py();
    mark_instance_checked(this_ref.get(), klass);
    return this_ref;
}

// Converts to a class type. The first matching branch decides: it returns, or falls through to the
// PyObject test at the end and then to the TypeError, without trying the later branches. A str for
// a PyObject slot fits neither String nor Character and so ends up as a handle.
Py class_slot(TWKEnvObject *env, PyObject *definition, PyObject *obj, bool autobox) {
    JNIEnv *j = env->j_env;
    // Looked up before the None test, so a class that cannot be found fails for None too.
    Py klass = find_class(env, definition);
    if (obj == Py_None) return null_ref();
    if (is_a(obj, model.NoneCast)) {
        // A null with a declared type is accepted only where that type fits: one cast to String
        // suits an Object slot but not an Integer slot.
        Py sig = attr(obj, "sig");
        Py k = find_class(env, sig.get());
        if (fits(j, k.get(), klass.get())) return null_ref();
    } else if (PyUnicode_Check(obj) || is_a(obj, model.jchar)) {
        if (PyUnicode_Check(obj)) {
            Py string_class = find_class(env, TWK_ID("Ljava/lang/String;"));
            // String is tried before Character, so a one-character str for an Object slot arrives
            // as a String. Only a slot that refuses String, such as Character, gets the box.
            if (class_fits(j, string_class.get(), klass.get())) {
                return Py::steal(reinterpret_cast<PyObject *>(p2j_string(j, obj)));
            }
        }
        if (autobox) {
            if (Py made = p2j_box(env, klass.get(), TWK_ID("Character"), obj)) return made;
        }
    } else if (PyBool_Check(obj) || is_a(obj, model.jboolean)) {
        if (autobox) {
            if (Py made = p2j_box(env, klass.get(), TWK_ID("Boolean"), obj)) return made;
        }
    } else if (is_int(obj) || is_a(obj, model.IntPrimitive)) {
        if (autobox) {
            if (is_int(obj)) {
                // A plain int has no Java width and may take the first box that fits, while a
                // typed wrapper below has exactly one box, given by its own signature. A wrapper
                // with the signature "I" is therefore refused for a Long slot.
                if (Py made = try_boxes(env, klass.get(), obj, {model.INT_TYPES, model.FLOAT_TYPES})) return made;
            } else {
                Py sig = primitive_sig(obj);
                PyObject *box = PyDict_GetItemWithError(model.NUMERIC_TYPES, sig.get());
                if (!box) throw_error();
                if (Py made = p2j_box(env, klass.get(), box, obj)) return made;
            }
        }
    } else if (PyFloat_Check(obj) || is_a(obj, model.FloatPrimitive)) {
        if (autobox) {
            if (PyFloat_Check(obj)) {
                if (Py made = try_boxes(env, klass.get(), obj, {model.FLOAT_TYPES})) return made;
            } else {
                Py sig = primitive_sig(obj);
                PyObject *box = PyDict_GetItemWithError(model.FLOAT_TYPES, sig.get());
                if (!box) throw_error();
                if (Py made = p2j_box(env, klass.get(), box, obj)) return made;
            }
        }
    } else if (model.JavaObject && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(model.JavaObject))) {
        PyObject *obj_klass = reinterpret_cast<PyObject *>(class_ref(reinterpret_cast<PyObject *>(Py_TYPE(obj))));
        // The test on the Python class uses remembered answers; this_fitting then tests the object
        // itself.
        if (class_fits(j, obj_klass, klass.get())) {
            if (Py this_ref = this_fitting(j, obj, klass.get())) return this_ref;
        }
    } else if (is_java_class(obj)) {
        Py class_class = find_class(env, TWK_ID("Ljava/lang/Class;"));
        // A Java class passed as a value becomes its java.lang.Class object, which suits a slot of
        // type Class or a supertype of it.
        if (fits(j, class_class.get(), klass.get())) return Py::borrow(reinterpret_cast<PyObject *>(class_ref(obj)));
    } else if (assignable_to_array(env, definition, obj)) {
        // The slot here is a class and not an array type, so it gives no element type and the
        // sequence becomes an Object[].
        return p2j_array(TWK_ID("Ljava/lang/Object;"), obj);
    }
    // The last resort for objects that no branch above converted: a PyObject slot takes a handle
    // on the Python object itself.
    if (PyUnicode_CompareWithASCIIString(definition, "Lcom/veldra/python/PyObject;") == 0) {
        jobject handle = p2j_pyobject(j, obj);
        // p2j_pyobject cannot throw, so its failure shows as null together with a pending Python
        // error.
        if (!handle && PyErr_Occurred()) throw_error();
        return Py::steal(reinterpret_cast<PyObject *>(LocalRef_adopt(j, handle)));
    }
    cannot_convert(definition, obj);
}

// Whether `definition` names a class of the boot loader that every Java
// String is an instance of: a str goes there as a new String, with no class
// lookup and no test.
bool takes_every_string(PyObject *definition) {
    static constexpr std::string_view kSigs[] = {"Ljava/lang/Object;", "Ljava/lang/String;",
                                                 "Ljava/lang/CharSequence;", "Ljava/lang/Comparable;",
                                                 "Ljava/io/Serializable;"};
    // The bytes are compared directly, which is right only for a ready ASCII string, where each
    // character takes one byte and the length is the byte count.
    if (!PyUnicode_IS_READY(definition) || !PyUnicode_IS_ASCII(definition)) return false;
    const std::string_view sig(static_cast<const char *>(PyUnicode_DATA(definition)),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(definition)));
    return std::find(std::begin(kSigs), std::end(kSigs), sig) != std::end(kSigs);
}

// For a primitive slot the result is still a Python value, with any typed wrapper removed and no
// range test made here. For a class or array slot, and for 'V', it is a reference object. When no
// rule applies, a TypeError is raised.
Py p2j_impl(JNIEnv *j, PyObject *definition, PyObject *obj, bool autobox) {
    if (!PyUnicode_Check(definition)) raise(PyExc_TypeError, "a JNI signature must be a str");
    // What class_slot does for an exact str and such a class, without its lookups.
    if (PyUnicode_CheckExact(obj) && takes_every_string(definition)) {
        return Py::steal(reinterpret_cast<PyObject *>(p2j_string(j, obj)));
    }
    if (PyUnicode_GET_LENGTH(definition) == 0) raise(PyExc_IndexError, "string index out of range");
    const Py_UCS4 first = PyUnicode_READ_CHAR(definition, 0);
    // Without the length test a signature such as "II" would pass as an int; this way it reaches
    // the ValueError.
    const bool single = PyUnicode_GET_LENGTH(definition) == 1;
    if (single && first == 'V') {
        if (obj == Py_None) return null_ref();
    } else if (single && first == 'Z') {
        if (PyBool_Check(obj)) return Py::borrow(obj);
        if (is_a(obj, model.jboolean)) return attr(obj, "value");
    } else if (single && PyDict_Contains(model.INT_TYPES, definition) == 1) {
        if (is_int(obj)) return Py::borrow(obj);
        if (is_a(obj, model.IntPrimitive)) {
            Py sig = primitive_sig(obj);
            // The tables run from wide to narrow, so a position at or after the slot's means that
            // the value widens. INT_TYPES is J, I, S, B: an "S" wrapper (2) fits an "I" slot (1),
            // but a "J" wrapper (0) does not.
            if (dict_index(model.INT_TYPES, sig.get()) >= dict_index(model.INT_TYPES, definition)) return attr(obj, "value");
        }
    } else if (single && PyDict_Contains(model.FLOAT_TYPES, definition) == 1) {
        if (PyFloat_Check(obj) || is_int(obj)) return Py::borrow(obj);
        if (is_a(obj, model.NumericPrimitive)) {
            Py sig = primitive_sig(obj);
            // NUMERIC_TYPES is D, F, J, I, S, B, which follows Java's widening: a "J" wrapper (2)
            // fits an "F" slot (1), while a "D" wrapper (0) does not.
            if (dict_index(model.NUMERIC_TYPES, sig.get()) >= dict_index(model.NUMERIC_TYPES, definition)) {
                return attr(obj, "value");
            }
        }
    } else if (single && first == 'C') {
        if (PyUnicode_Check(obj)) return Py::borrow(obj);
        if (is_a(obj, model.jchar)) return attr(obj, "value");
    } else if (first == 'L') {
        StackEnv env(j);
        return class_slot(env.get(), definition, obj, autobox);
    } else if (first == '[') {
        StackEnv env(j);
        if (assignable_to_array(env.get(), definition, obj)) {
            if (!is_java_array(obj)) {
                // Dropping the first character gives the element type: "[[I" leaves "[I". None and
                // NoneCast also come this way, and p2j_array turns them into null.
                Py element = Py::steal(PyUnicode_Substring(definition, 1, PyUnicode_GET_LENGTH(definition)));
                return p2j_array(element.get(), obj);
            }
            Py klass = find_class(env.get(), definition);
            // A Java array is passed as the object it is and not copied, so what Java writes into
            // it is visible through the same wrapper.
            if (Py this_ref = this_fitting(j, obj, klass.get())) return this_ref;
        }
    } else {
        raisef(PyExc_ValueError, "Invalid signature '%U'", definition);
    }
    // An error left pending by a check above is reported as it is, not replaced by the TypeError.
    if (PyErr_Occurred()) throw_error();
    cannot_convert(definition, obj);
}

jobject p2j_pyobject_impl(JNIEnv *j, PyObject *obj) { return handle_for(j, obj); }

Py j2p_pyobject_impl(JNIEnv *j, jobject handle) { return object_of_handle(j, handle); }

// A primitive class gives the signature of its box, "I" becoming "Ljava/lang/Integer;". Any other
// class gives its own signature back.
Py box_sig_impl(JNIEnv *j, TWKJNIRefObject *klass) {
    StackEnv env(j);
    Py sig = klass_sig(env.get(), klass);
    PyObject *box = PyDict_GetItemWithError(model.PRIMITIVE_TYPES, sig.get());
    if (box) return Py::steal(PyUnicode_FromFormat("Ljava/lang/%U;", box));
    if (PyErr_Occurred()) throw_error();
    return sig;
}

// Gives up ownership to the model, which keeps the reference.
PyObject *table(const char *name) {
    Py t = get_global(name);
    return t.release();
}

}  // namespace

// The position of `key` in iteration order, which p2j_impl uses as a rank of width. A missing key
// raises KeyError, so no value has to mean "not found".
Py_ssize_t dict_index(PyObject *d, PyObject *key) {
    Py iter = Py::steal(PyObject_GetIter(d));
    Py_ssize_t i = 0;
    while (Py k = Py::steal_nullable(PyIter_Next(iter.get()))) {
        const int eq = PyObject_RichCompareBool(k.get(), key, Py_EQ);
        if (eq < 0) throw_error();
        if (eq) return i;
        ++i;
    }
    if (PyErr_Occurred()) throw_error();
    PyErr_SetObject(PyExc_KeyError, key);
    throw_error();
}

// The functions declared noexcept are entered from callers that expect a null result and a Python
// error, and a C++ exception leaving one would end the process; the guard is there to prevent
// that. A null `ref` counts as None.
PyObject *j2p(JNIEnv *env, TWKJNIRefObject *ref) noexcept {
    return TWK_GUARD("j2p", static_cast<PyObject *>(nullptr), {
        return j2p_impl(env, ref ? reinterpret_cast<PyObject *>(ref) : Py_None).release();
    });
}

PyObject *j2p_pyobject(JNIEnv *env, jobject obj) noexcept {
    return TWK_GUARD("j2p_pyobject", static_cast<PyObject *>(nullptr),
                     { return j2p_pyobject_impl(env, obj).release(); });
}

PyObject *p2j(JNIEnv *env, PyObject *definition, PyObject *obj, struct __pyx_opt_args_4java_8tarnwick_p2j *opt) noexcept {
    // Boxing is on unless the caller passes the optional argument and it is false.
    return TWK_GUARD("p2j", static_cast<PyObject *>(nullptr), {
        const bool autobox = !opt || opt->__pyx_n < 1 || opt->autobox;
        return p2j_impl(env, definition, obj, autobox).release();
    });
}

jobject p2j_pyobject(JNIEnv *env, PyObject *obj) noexcept {
    return TWK_GUARD("p2j_pyobject", static_cast<jobject>(nullptr), { return p2j_pyobject_impl(env, obj); });
}

PyObject *box_sig(JNIEnv *env, TWKJNIRefObject *klass) noexcept {
    return TWK_GUARD("box_sig", static_cast<PyObject *>(nullptr), { return box_sig_impl(env, klass).release(); });
}

// The same conversion as j2p, for C++ callers: errors travel as exceptions instead of a null
// result.
Py to_python_value(JNIEnv *env, PyObject *ref) { return j2p_impl(env, ref); }

Py to_java(JNIEnv *env, PyObject *definition, PyObject *obj, bool autobox) {
    // The guard turns an exception into null under the name "p2j", and Py::steal turns that null
    // back into an exception for the C++ caller.
    return Py::steal(TWK_GUARD("p2j", static_cast<PyObject *>(nullptr),
                               { return p2j_impl(env, definition, obj, autobox).release(); }));
}

// A shortcut that yields a bare local reference, which the caller must release, with no reference
// object around it. Null means only that the shortcut does not apply and to_java has to be used; a
// failure throws.
jobject to_java_string(JNIEnv *env, PyObject *definition, PyObject *obj) {
    if (!PyUnicode_CheckExact(obj) || !PyUnicode_Check(definition) || !takes_every_string(definition)) return nullptr;
    jstring string = p2j_string_local(env, obj);
    if (!string) {
        add_traceback("p2j", __FILE__, __LINE__);  // as to_java's entry
        throw_error();
    }
    return string;
}

// Tells whether `obj` may be given as an array for `definition`, looking at the kind of object and
// not at its items. Items that do not convert are therefore found only when p2j_array builds the
// array.
bool assignable_to_array(TWKEnvObject *env, PyObject *definition, PyObject *obj) {
    if (PyUnicode_GET_LENGTH(definition) == 0) return false;
    // Besides array types, only the class types listed in ARRAY_CONVERSIONS can hold an array.
    if (PyUnicode_READ_CHAR(definition, 0) != '[') {
        const int r = PySequence_Contains(model.ARRAY_CONVERSIONS, definition);
        if (r < 0) throw_error();
        if (!r) return false;
    }
    if (obj == Py_None) return true;
    if (is_java_array(obj) || (model.NoneCast && is_a(obj, model.NoneCast))) {
        // Arrays and typed nulls carry a Java type, so the two classes are compared instead of
        // testing for iteration.
        Py sig = jni_sig(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
        Py value_class = find_class(env, sig.get());
        Py slot_class = find_class(env, definition);
        return fits(env->j_env, value_class.get(), slot_class.get());
    }
    // The iterator is made only as a test and no item is taken, so a generator still has all its
    // items when the array is built.
    Py iter = Py::steal_nullable(PyObject_GetIter(obj));
    if (!iter) {
        // TypeError is how Python reports an object that is not iterable and means "no" here; any
        // other exception is passed on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        PyErr_Clear();
        return false;
    }
    // A str is iterable but must not become an array of its characters.
    return !PyUnicode_Check(obj);
}

Py p2j_array(PyObject *element_type, PyObject *obj) {
    if (obj == Py_None || (model.NoneCast && is_a(obj, model.NoneCast))) return null_ref();
    Py array_class = jarray(element_type);
    // The items of an Object array are converted by p2j again, so nesting recurses.
    RecursionGuard guard(" while converting a Python sequence to a Java array");
    Py array = call(array_class.get(), obj);
    return this_of(array.get());
}

// Fills the module's globals first and then copies them into `model`, which the conversions read.
// The globals `OrderedDict` and `java` must exist before this runs.
void init_conversion_unit() {
    Py itertools = Py::steal(PyImport_ImportModule("itertools"));
    set_global("chain", attr(itertools.get(), "chain").get());
    Py re = Py::steal(PyImport_ImportModule("re"));
    set_global("re", re.get());

    Py ordered_dict = get_global("OrderedDict");
    auto pairs = [](std::initializer_list<std::pair<const char *, const char *>> items) {
        Py list = Py::steal(PyList_New(0));
        for (auto [k, v] : items) {
            Py pair = Py::steal(Py_BuildValue("(ss)", k, v));
            if (PyList_Append(list.get(), pair.get()) < 0) throw_error();
        }
        return list;
    };
    // The order is a rule and not a matter of style: widest first. try_boxes takes the first box
    // that fits and p2j_impl compares positions, so a reordering would change which conversions
    // are accepted and which boxes are made.
    Py int_pairs = pairs({{"J", "Long"}, {"I", "Integer"}, {"S", "Short"}, {"B", "Byte"}});
    Py float_pairs = pairs({{"D", "Double"}, {"F", "Float"}});
    Py int_types = call(ordered_dict.get(), int_pairs.get());
    Py float_types = call(ordered_dict.get(), float_pairs.get());
    set_global("INT_TYPES", int_types.get());
    set_global("FLOAT_TYPES", float_types.get());
    Py numeric_pairs = Py::steal(PySequence_List(float_pairs.get()));
    // A slice beyond the end is clamped to the end, so this appends the integer pairs and gives D,
    // F, J, I, S, B. The list was copied first, which leaves `float_pairs` as it was.
    if (PyList_SetSlice(numeric_pairs.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, int_pairs.get()) < 0) throw_error();
    Py numeric_types = call(ordered_dict.get(), numeric_pairs.get());
    set_global("NUMERIC_TYPES", numeric_types.get());
    Py primitive_types = Py::steal(PyDict_New());
    if (PyDict_SetItemString(primitive_types.get(), "C", TWK_ID("Character")) < 0 ||
        PyDict_SetItemString(primitive_types.get(), "Z", TWK_ID("Boolean")) < 0 ||
        PyDict_Update(primitive_types.get(), numeric_types.get()) < 0) {
        throw_error();
    }
    set_global("PRIMITIVE_TYPES", primitive_types.get());
    Py unbox_methods = Py::steal(PyDict_New());
    for (auto [boxed, primitive] : std::initializer_list<std::pair<const char *, const char *>>{
             {"Boolean", "boolean"}, {"Byte", "byte"}, {"Short", "short"}, {"Integer", "int"},
             {"Long", "long"}, {"Float", "float"}, {"Double", "double"}, {"Character", "char"}}) {
        // One entry reads "Ljava/lang/Integer;" to "intValue". class_info relies on this form when
        // it cuts the class name out of the signature.
        Py key = Py::steal(PyUnicode_FromFormat("Ljava/lang/%s;", boxed));
        Py value = Py::steal(PyUnicode_FromFormat("%sValue", primitive));
        if (PyDict_SetItem(unbox_methods.get(), key.get(), value.get()) < 0) throw_error();
    }
    set_global("UNBOX_METHODS", unbox_methods.get());
    // Besides array types, these are the types that Java lets every array be assigned to.
    Py array_conversions = Py::steal(Py_BuildValue("[sss]", "Ljava/lang/Object;", "Ljava/lang/Cloneable;",
                                                   "Ljava/io/Serializable;"));
    set_global("ARRAY_CONVERSIONS", array_conversions.get());
    set_global("JCHAR_ENCODING", TWK_ID(PY_LITTLE_ENDIAN ? "UTF-16-LE" : "UTF-16-BE"));
    init_range_checks();

    // The model holds the same dictionaries as the module's globals, so a change to their contents
    // is seen by the conversions, while binding a global name to another object later is not.
    model.INT_TYPES = table("INT_TYPES");
    model.FLOAT_TYPES = table("FLOAT_TYPES");
    model.NUMERIC_TYPES = table("NUMERIC_TYPES");
    model.PRIMITIVE_TYPES = table("PRIMITIVE_TYPES");
    model.UNBOX_METHODS = table("UNBOX_METHODS");
    model.ARRAY_CONVERSIONS = table("ARRAY_CONVERSIONS");
    Py java = get_global("java");
    model.Primitive = attr(java.get(), "Primitive").release();
    model.NumericPrimitive = attr(java.get(), "NumericPrimitive").release();
    model.IntPrimitive = attr(java.get(), "IntPrimitive").release();
    model.FloatPrimitive = attr(java.get(), "FloatPrimitive").release();
    model.jboolean = attr(java.get(), "jboolean").release();
    model.jchar = attr(java.get(), "jchar").release();
    model.primitives_by_name = attr(java.get(), "primitives_by_name").release();
}

}  // namespace twk
