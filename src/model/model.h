// Internal interface of the Java object model: class lookup and creation,
// wrappers, reflection, member descriptors, conversion and arrays.
#pragma once

#include "core/core.h"
#include "support/gil.h"

#include <mutex>
#include <utility>

namespace twk {

// ---- Module state of the object model (state.cpp) ---------------------------
// Owned references, set once; null until the step that makes them has run.
struct ModelState {
    // Bootstrap classes.
    PyObject *JavaObject = nullptr, *Reflector = nullptr, *Class = nullptr, *Modifier = nullptr,
             *Method = nullptr, *Field = nullptr, *Constructor = nullptr, *Cloneable = nullptr,
             *Serializable = nullptr;
    // Global classes, set when the bootstrap binds them.
    PyObject *Throwable = nullptr, *NoClassDefFoundError = nullptr, *ClassNotFoundException = nullptr,
             *InvocationTargetException = nullptr, *Proxy = nullptr, *StaticProxy = nullptr;
    // The metaclass of Python-implemented Java classes, once it exists.
    PyObject *ProxyClass = nullptr;
    // Internal tables: Java name -> class; the names that never reflect.
    PyObject *jclass_cache = nullptr, *special_attrs = nullptr;
    // Python-level functions in the class body of JavaObject.
    PyObject *object_getattribute = nullptr, *object_setattr = nullptr, *object_init = nullptr;
    // java.Primitive and its subclasses, the package tables.
    PyObject *Primitive = nullptr, *NumericPrimitive = nullptr, *IntPrimitive = nullptr,
             *FloatPrimitive = nullptr, *jboolean = nullptr, *jchar = nullptr, *primitives_by_name = nullptr;
    PyObject *NoneCast = nullptr;
    // Conversion tables (module attributes too).
    PyObject *INT_TYPES = nullptr, *FLOAT_TYPES = nullptr, *NUMERIC_TYPES = nullptr, *PRIMITIVE_TYPES = nullptr,
             *UNBOX_METHODS = nullptr, *ARRAY_CONVERSIONS = nullptr;
};
extern ModelState model;

// ---- The class lock ------------------------------------------------------------
// Re-entrant; a thread that has to wait gives up the interpreter lock meanwhile
// (see lock_with_gil).
class ClassLock {
  public:
    ClassLock();
    ~ClassLock();
    ClassLock(const ClassLock &) = delete;
    ClassLock &operator=(const ClassLock &) = delete;
};

// ---- Classes (class.cpp) --------------------------------------------------------
extern PyTypeObject JavaClass_Type;  // the metaclass
// Class objects made by JavaClass carry this after the heap-type layout.
struct JavaClassObject {
    PyHeapTypeObject ht;
    int abstract_state;  // -1 not yet known, else 0 or 1
    char interface_state;  // 0 not yet known, 1 a class, 2 an interface
    char element_kind;   // array classes: first letter of the element signature; else 0
    void *wrappers;      // the instance cache's record of the class's wrappers; null (zeroed) until used
    PyObject *misses;    // owned set of the str names that reflection found nowhere; null until the first
    PyObject *hidden;    // owned dict: the str names that the class hides, to their hidden entries; null until the first
    // The constructor without parameters that construction without
    // arguments takes (owned, or null), valid while the class's type
    // version and member_setups are the ones noted with it.
    PyObject *plain_constructor;
    unsigned int plain_version;
    uint64_t plain_setups;
};
inline bool is_java_class(PyObject *o) noexcept { return PyObject_TypeCheck(o, &JavaClass_Type); }

// The class for a Java name in any notation (or an array signature).
Py lookup_class(PyObject *clsname, PyObject *cls_dict = nullptr);
// Creates the class without the cache; bases null means reflected bases.
Py new_class(PyObject *java_name, PyObject *bases, PyObject *cls_dict = nullptr);
// JavaClass.__new__ (`metacls` a subtype of JavaClass) short of its store in
// the class cache: the new class and its cache key.
std::pair<Py, Py> make_class(PyTypeObject *metacls, PyObject *cls_name, PyObject *bases, PyObject *cls_dict);
// The class's _tarnwick_j_klass (borrowed); TypeError when it is not a holder.
TWKJNIRefObject *class_ref(PyObject *cls);
// The own attribute dictionary of a class (borrowed).
PyObject *type_dict(PyObject *cls);
// The first value under `name` in the dictionaries along the class's MRO (borrowed), or null.
PyObject *type_lookup(PyObject *cls, PyObject *name);
// Wraps an existing Java object as an object of `cls` (JavaClass.__call__ with instance).
Py wrap_instance(PyObject *cls, PyObject *instance);
// Python bases for the Java class behind the Class wrapper `klass`: the
// superclass, then the interfaces, each class before its own bases.
Py get_bases(PyObject *klass);
// The class for a class reference (of a runtime class), hidden classes included.
Py class_for_klass(JNIEnv *j, TWKJNIRefObject *klass);
void ready_class_types();
void init_class_unit();

// ---- Wrappers (object.cpp) -------------------------------------------------------
// A count of stores that instance_stores() never reaches.
constexpr uint64_t kAlwaysCheck = UINT64_MAX;
// Binds a wrapper to its Java object (`this`: a GlobalRef; real_obj may be
// null) and stores it in the instance cache, in place of any other wrapper
// of the object and of the wrapper's entry under an object it was bound to
// before. `seen_stores`: instance_stores() at a time when no wrapper of the
// object could be cached (before its constructor ran), which spares the
// search while no store came since; kAlwaysCheck when there is none.
// `fresh`: the wrapper is new from object.__new__, so was never bound.
void set_this(PyObject *self, PyObject *this_ref, PyObject *real_obj, uint64_t seen_stores = kAlwaysCheck,
              bool fresh = false);
// After a cache miss, a new wrapper of `cls` bound to `global` (a GlobalRef
// of the object of the holder `instance`, which is known to be an instance
// of the class); or the wrapper another thread stored for it meanwhile.
// `seen_stores`: instance_stores() before the lookup that missed.
Py bind_wrapper(PyObject *cls, PyObject *instance, PyObject *global, PyObject *real_obj, uint64_t seen_stores);
// A count of the wrappers stored in the instance cache so far.
uint64_t instance_stores();
// The wrapper of `ref`, a reference of this thread, through `cls`, the class
// of its runtime class.
Py wrap_exact(JNIEnv *j, PyObject *cls, PyObject *ref);
// The wrapper's _tarnwick_this (new reference), AttributeError as the
// attribute lookup gives it when missing.
Py this_of(PyObject *self);
// The freeing function of classes made by JavaClass: drops the instance
// cache's entry that refers to the wrapper by pointer.
void free_wrapper(void *self) noexcept;
// The live wrapper of (cls, holder) from the instance cache, or null.
Py cached_instance(PyObject *cls, TWKJNIRefObject *holder);
// The dealloc step of proxy classes, for a wrapper whose count of references
// has reached 0: true when it lives on, kept for its Java object by the
// anchor of its instance dictionary (or referred to again), false when it is
// to be freed.
bool park_wrapper(PyObject *self) noexcept;
// Python code took a reference to the wrapper during a call from Java: a
// wrapper kept for Java is held by Python again. Leaves no error set.
void keep_proxy(JNIEnv *j, PyObject *wrapper) noexcept;
// JavaObject.__init__; `fresh` as for set_this.
void construct(PyObject *self, PyObject *args, bool fresh = false);
void setup_object_class();
void patch_object_slots(PyTypeObject *type);  // fast attribute slots for a new class

// ---- Bootstrap (bootstrap.cpp) -----------------------------------------------------
void setup_bootstrap_classes();

// ---- Reflection (reflect.cpp) ------------------------------------------------------
// The cached or reflected member (new reference; None when nothing is found).
Py reflect_member(PyObject *cls, PyObject *name, bool inherit = true);
Py find_member(PyObject *cls, PyObject *name, PyObject *inherited /* borrowed or null */);
Py get_reflector(PyObject *cls);
// Reflection test of the attribute hooks: reflects `name` on `cls` unless
// it is in the class's own dictionary, special, or a name that reflection
// on the class has found nowhere before. Null, or for a name that the
// class hides, its hidden entry: the lookup must then be visible_lookup.
PyObject *reflect_if_needed(PyObject *cls, PyObject *name);
// (class, name) pairs that passed the reflection test with nothing to
// reflect and nothing hidden, at the class's type version. While that
// version stands the answer stands: a store into the class's dictionary, or
// into one along its MRO, gives the class a new version; misses are never
// forgotten and never become hidden; the special names are fixed. So a
// pair met again skips the set and dictionary tests. `plain`: no class
// along the MRO has the name either (also fixed by the version).
struct PassedTest {
    PyObject *cls = nullptr;   // borrowed: only compared, together with the version
    PyObject *name = nullptr;  // owned exact str
    unsigned int version = 0;
    bool plain = false;
};
constexpr int kPassedBits = 8;
extern PassedTest passed_tests[size_t{1} << kPassedBits];

inline PassedTest &passed_slot(PyObject *cls, PyObject *name) noexcept {
    const uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name)) ^
                        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cls) >> 4)) *
                       0x9E3779B97F4A7C15ull;
    return passed_tests[h >> (64 - kPassedBits)];
}

// The pair's passed test, or null when it is not known to pass.
[[gnu::hot]] inline const PassedTest *passed_test(PyObject *cls, PyObject *name) noexcept {
    const PassedTest &t = passed_slot(cls, name);
    const bool hit = t.name == name && t.cls == cls && t.version != 0 &&
                     t.version == type_version(reinterpret_cast<PyTypeObject *>(cls));
    return hit ? &t : nullptr;
}
// Remembers that the pair passes; returns null, the test's result.
PyObject *passed(PyObject *cls, PyObject *name) noexcept;
// Marks the pair's passed test plain, if it is known at the current version.
void note_plain(PyObject *cls, PyObject *name) noexcept;

// The class's entry for a name that it hides (borrowed; valid until Python
// code runs), or null: its Java bases have the name only as static methods
// of interfaces, which Java does not inherit.
PyObject *hidden_entry(PyObject *cls, PyObject *name) noexcept;
// The lookup along the MRO for a name that the class hides, given its
// hidden entry (borrowed, no error set): the first value that is no static
// method of a Java class, or null.
PyObject *visible_lookup(PyTypeObject *type, PyObject *name, PyObject *entry) noexcept;

// ---- Member descriptors (member.cpp, field.cpp, method.cpp, method_call.cpp, overload.cpp) ---
extern PyTypeObject JavaMember_Type, JavaSimpleMember_Type, JavaField_Type, JavaMethod_Type,
    JavaMultipleMethod_Type;
inline bool is_member(PyObject *o) noexcept { return PyObject_TypeCheck(o, &JavaMember_Type); }
// A JavaMethod from a signature (bootstrap) or a reflected Method/Constructor.
Py new_method(PyObject *cls, PyObject *name, PyObject *definition_or_reflected, bool is_static = false);
Py new_field(PyObject *cls, PyObject *name, PyObject *reflected);
Py new_multiple_method(PyObject *cls, PyObject *name, PyObject *methods);
// The overloads of a method member: one JavaMethod or all of a JavaMultipleMethod (new list).
PyObject *method_args_sig(PyObject *method);  // borrowed args_sig of a JavaMethod; TypeError for others
PyObject *multiple_methods(PyObject *member);  // borrowed methods list of a JavaMultipleMethod
void ready_member_types();
void init_member_unit();

// ---- Conversion (conversion.cpp) -----------------------------------------------------
PyObject *j2p(JNIEnv *env, TWKJNIRefObject *ref) noexcept;
PyObject *j2p_pyobject(JNIEnv *env, jobject obj) noexcept;
PyObject *p2j(JNIEnv *env, PyObject *definition, PyObject *obj,
              struct __pyx_opt_args_4java_8tarnwick_p2j *opt) noexcept;
jobject p2j_pyobject(JNIEnv *env, PyObject *obj) noexcept;
PyObject *box_sig(JNIEnv *env, TWKJNIRefObject *klass) noexcept;
// Throwing forms.
Py to_python_value(JNIEnv *env, PyObject *ref);                   // j2p; ref: a holder or None
Py to_java(JNIEnv *env, PyObject *definition, PyObject *obj, bool autobox = true);  // p2j
// to_java of an exact str for a class that every Java String belongs to, as a
// bare local reference the caller deletes; null (no error) for other pairs.
jobject to_java_string(JNIEnv *env, PyObject *definition, PyObject *obj);
bool assignable_to_array(TWKEnvObject *env, PyObject *definition, PyObject *obj);
// None, a typed null, or a new Java array of the items of the sequence `obj`.
Py p2j_array(PyObject *element_type, PyObject *obj);
Py_ssize_t dict_index(PyObject *d, PyObject *key);
void init_conversion_tables();

// ---- Arrays (array.cpp) ----------------------------------------------------------------
extern PyTypeObject ArrayClass_Type, JavaArray_Type;
inline bool is_java_array(PyObject *o) noexcept { return PyObject_TypeCheck(o, &JavaArray_Type); }
// JavaArray.__init__ (-1 with an exception set); `fresh` as for set_this.
int init_array(PyObject *self, PyObject *args, PyObject *kwargs, bool fresh);
Py jarray(PyObject *element_type);
void ready_array_types();
void init_array_unit();

// ---- Small helpers shared by the model ---------------------------------------------------
bool is_instance(PyObject *obj, PyObject *cls);
// System.identityHashCode of a non-null object.
jint identity_hash_of(JNIEnv *j, jobject o);
bool is_subclass(PyObject *cls, PyObject *base);
// A stack TWKEnv for one call; never stored.
struct StackEnv {
    TWKEnvObject e;
    explicit StackEnv(JNIEnv *j) noexcept {
        e.ob_base.ob_refcnt = 1 << 20;
        e.ob_base.ob_type = &TWKEnv_Type;
        e.vtab = &TWKEnv_vtable_instance;
        e.j_env = j;
    }
    TWKEnvObject *get() noexcept { return &e; }
};

}  // namespace twk
