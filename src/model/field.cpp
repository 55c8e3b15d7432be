// JavaField: one Java field, read and written through the JNI field
// functions directly, with the interpreter lock held.
#include "core/primitives.h"
#include "model/descriptors.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

namespace twk {

// Implements the Python descriptor for one Java field. field_setup resolves the class, the JNI
// type definition and the field ID and stores them on the object. Access through __get__, __set__
// or the four vtable slots then ends in the read or write template, which takes a FieldState of
// that data and picks the typed JNI function by the definition's first character. The
// uninitialised state is a null klass, and it is tested before an access uses the ID.
// ready_field_type copies JavaSimpleMember_vtable, so that table has to be filled first.
PyTypeObject JavaField_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
TWKJavaField_vtable JavaField_vtable;

namespace {

JavaFieldObj *as_field(PyObject *o) { return reinterpret_cast<JavaFieldObj *>(o); }

// What one access reads of the field, taken before any Python code runs:
// the instance's attribute hooks and the value's conversion may
// re-initialise the field meanwhile. Only a write holds the definition.
struct FieldState {
    // These are owned references, so the class stays alive until the access ends even if the field
    // is set up again halfway.
    Py klass, definition;
    jfieldID id;
    char kind;

    FieldState(PyObject *self, bool is_static, bool is_write) {
        auto *f = as_field(self);
        if (!f->klass) raise_uninitialised(self);
        // The test uses lookup, which records the JNI call that produced the ID, and not
        // pub.base.is_static, which JavaSimpleMember's initialiser can also set. An ID from
        // GetStaticFieldID must not reach the instance functions, nor the reverse.
        if ((f->lookup == Lookup::Static) != is_static) {
            Py name = member_fqn(self);
            raisef(PyExc_TypeError, is_static ? "%U is not a static field" : "%U is a static field", name.get());
        }
        klass = Py::borrow(f->klass);
        if (is_write) definition = Py::borrow(f->pub.definition);
        id = f->pub.j_field;
        kind = f->kind;
    }
    jclass java_class() const { return static_cast<jclass>(ref_obj(klass.get())); }
};

// Ends the switches in read and write when kind is no known type letter, for instance 0 for an
// empty definition. The text shown is the field's current definition, because a read keeps no copy
// in its FieldState.
[[noreturn]] void invalid_definition(PyObject *self) {
    Py name = member_fqn(self);
    Py definition = Py::borrow(as_field(self)->pub.definition);
    raisef(PyExc_Exception, "Invalid definition for %U: '%U'", name.get(), definition.get());
}

// The Java object of `obj`, checked to be a non-null instance of the field's class.
jobject instance_of(PyObject *self, const FieldState &s, JNIEnv *j, PyObject *obj, Py &keep) {
    // The caller owns `keep`. The returned jobject belongs to that wrapper, so `keep` has to live
    // until the JNI access is done.
    keep = this_of(obj);
    check_stored_type(keep.get(), &JNIRef_Type);
    if (keep.get() == Py_None) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", "NoneType", JNIRef_Type.tp_name);
    }
    jobject o = ref_obj(keep.get());
    // JNI's IsInstanceOf answers true for a null object, hence the separate null test. The field
    // functions do not check the object's class themselves, so a foreign object would be read or
    // written at a meaningless place.
    if (!o || !j->IsInstanceOf(o, s.java_class())) {
        Py name = member_fqn(self);
        raisef(PyExc_TypeError, "%U cannot be accessed on %s", name.get(),
               o ? "an object of another class" : "a null reference");
    }
    return o;
}

// Static is a template argument, so the instance checks are not even compiled into the static
// variant, which ignores `obj`. The result is a new reference, and failures leave as C++
// exceptions for the caller's TWK_GUARD.
template <bool Static>
Py read(PyObject *self, PyObject *obj) {
    const FieldState s(self, Static, false);
    JNIEnv *j = jnienv();
    jobject o = nullptr;
    Py keep;
    if constexpr (!Static) o = instance_of(self, s, j, obj, keep);
    jclass k = s.java_class();
    jfieldID id = s.id;
    if constexpr (Static) finish_class_init(j, k);
// Static is a constant, so one branch is live in each instantiation: the static one uses the class
// k, the instance one the object o. The expansion has no outer parentheses and relies on being a
// whole argument or cast operand.
#define TWK_READ(Type) Static ? j->GetStatic##Type##Field(k, id) : j->Get##Type##Field(o, id)
    switch (s.kind) {
        // The cast fixes the C++ type by which to_python is chosen, so each JNI type gets its own
        // conversion. A 'Z' and a 'B' are both one byte wide but must not share one.
        case 'Z': return to_python(static_cast<jboolean>(TWK_READ(Boolean)));
        case 'B': return to_python(static_cast<jbyte>(TWK_READ(Byte)));
        case 'C': return to_python(static_cast<jchar>(TWK_READ(Char)));
        case 'S': return to_python(static_cast<jshort>(TWK_READ(Short)));
        case 'I': return to_python(static_cast<jint>(TWK_READ(Int)));
        case 'J': return to_python(static_cast<jlong>(TWK_READ(Long)));
        case 'F': return to_python(static_cast<jfloat>(TWK_READ(Float)));
        case 'D': return to_python(static_cast<jdouble>(TWK_READ(Double)));
        case 'L':
        case '[': {
            // The new local reference is handed to a Python object at once, so it is released with
            // `local` even if the conversion throws.
            Py local = Py::steal(LocalRef_adopt(j, TWK_READ(Object)));
            return to_python_value(j, local.get());
        }
        default: invalid_definition(self);
    }
#undef TWK_READ
}

// The order is: take the state, check the instance, convert the value, store. A wrong instance is
// thus reported before the value's conversion runs, and a failed conversion leaves the Java field
// untouched.
template <bool Static>
void write(PyObject *self, PyObject *obj, PyObject *value) {
    const FieldState s(self, Static, true);
    JNIEnv *j = jnienv();
    jobject o = nullptr;
    Py keep;
    if constexpr (!Static) o = instance_of(self, s, j, obj, keep);
    // Conversion can run Python code that sets this field up again, so it works from the
    // definition in `s`, and the store below uses the class and ID from `s` too. `converted` keeps
    // the result alive until the store.
    Py converted = to_java(j, s.definition.get(), value);
    jclass k = s.java_class();
    jfieldID id = s.id;
    PyObject *v = converted.get();
    if constexpr (Static) finish_class_init(j, k);
// The macro expands to a complete if/else statement, which is why its uses carry no semicolon. The
// branch not chosen by Static is discarded at compile time.
#define TWK_WRITE(Type, jv)                     \
    if constexpr (Static) {                     \
        j->SetStatic##Type##Field(k, id, jv);   \
    } else {                                    \
        j->Set##Type##Field(o, id, jv);         \
    }
    switch (s.kind) {
        // The braces give each case its own `x`. from_python finishes before the JNI call, so a
        // value it refuses throws with nothing stored.
        case 'Z': { const jboolean x = from_python<jboolean>(v); TWK_WRITE(Boolean, x) break; }
        case 'B': { const jbyte x = from_python<jbyte>(v); TWK_WRITE(Byte, x) break; }
        case 'C': { const jchar x = from_python<jchar>(v); TWK_WRITE(Char, x) break; }
        case 'S': { const jshort x = from_python<jshort>(v); TWK_WRITE(Short, x) break; }
        case 'I': { const jint x = from_python<jint>(v); TWK_WRITE(Int, x) break; }
        case 'J': { const jlong x = from_python<jlong>(v); TWK_WRITE(Long, x) break; }
        case 'F': { const jfloat x = from_python<jfloat>(v); TWK_WRITE(Float, x) break; }
        case 'D': { const jdouble x = from_python<jdouble>(v); TWK_WRITE(Double, x) break; }
        case 'L':
        case '[': {
            // ref_obj reads the object as a JNIRef without asking, so the type is checked first.
            // The message names the type of the converted value, not of the argument the caller
            // passed.
            if (!is_ref(v)) {
                raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(v)->tp_name, JNIRef_Type.tp_name);
            }
            jobject x = ref_obj(v);
            TWK_WRITE(Object, x)
            break;
        }
        default: invalid_definition(self);
    }
#undef TWK_WRITE
}

// Entry for callers that use the vtable. They expect the Python convention of a null result with
// an error set, so TWK_GUARD keeps C++ exceptions from crossing this boundary.
PyObject *write_field_slot(TWKJavaFieldObject *self, PyObject *obj, PyObject *value) {
    return TWK_GUARD("JavaField.write_field", static_cast<PyObject *>(nullptr), {
        write<false>(reinterpret_cast<PyObject *>(self), obj, value);
        return none().release();
    });
}
PyObject *read_field_slot(TWKJavaFieldObject *self, PyObject *obj) {
    return TWK_GUARD("JavaField.read_field", static_cast<PyObject *>(nullptr),
                     { return read<false>(reinterpret_cast<PyObject *>(self), obj).release(); });
}
// There is no instance to pass, and write<true> does not look at that argument.
PyObject *write_static_field_slot(TWKJavaFieldObject *self, PyObject *value) {
    return TWK_GUARD("JavaField.write_static_field", static_cast<PyObject *>(nullptr), {
        write<true>(reinterpret_cast<PyObject *>(self), nullptr, value);
        return none().release();
    });
}
PyObject *read_static_field_slot(TWKJavaFieldObject *self) {
    return TWK_GUARD("JavaField.read_static_field", static_cast<PyObject *>(nullptr),
                     { return read<true>(reinterpret_cast<PyObject *>(self), nullptr).release(); });
}

// Everything is found and checked before any field changes; then all are
// set at once, so a failure leaves the field as it was.
void field_setup(PyObject *self, PyObject *cls, PyObject *name, PyObject *definition_or_reflected, bool is_static,
                 bool is_final) {
    auto *f = as_field(self);
    // Calls one of java.lang.reflect.Modifier's tests by name, such as "isStatic", on the
    // modifiers of a reflected member.
    auto modifier_test = [](PyObject *reflected, const char *test) {
        Py modifiers = call(attr(reflected, "getModifiers").get());
        return truth(call(attr(need(model.Modifier, "Modifier"), test).get(), modifiers.get()).get());
    };
    Py definition;
    // Text is taken as the JNI definition itself, and the caller's flags apply. Anything else is
    // treated as a reflected field, whose own type and modifiers replace both flags.
    if (PyUnicode_Check(definition_or_reflected)) {
        check_exact_type(definition_or_reflected, &PyUnicode_Type);
        definition = Py::borrow(definition_or_reflected);
    } else {
        Py type = call(attr(definition_or_reflected, "getType").get());
        definition = jni_sig(type.get());
        is_static = modifier_test(definition_or_reflected, "isStatic");
        is_final = modifier_test(definition_or_reflected, "isFinal");
    }
    check_exact_type(name, &PyUnicode_Type);
    Py env = new_env();
    Py klass_attr = member_class_ref(cls);
    jfieldID id = is_static ? TWKEnv_GetStaticFieldID(as_env(env), as_ref(klass_attr.get()), name, definition.get())
                            : TWKEnv_GetFieldID(as_env(env), as_ref(klass_attr.get()), name, definition.get());
    // A null ID means the lookup failed, and the error is passed on before the object has been
    // changed.
    if (!id) throw_error();
    // Java's own answer for the ID decides whether writes are refused; a
    // definition given as text may only add finality.
    bool java_final = is_final;
    // Reflection is needed just when finality was not already claimed. Example: definition "I"
    // with no `final` flag on a Java final field leaves is_final false but sets java_final true,
    // so __set__ refuses the write.
    if (!java_final) {
        JNIEnv *j = as_env(env)->j_env;
        jobject field = j->ToReflectedField(static_cast<jclass>(ref_obj(klass_attr.get())), id, is_static);
        // A pending Java exception must be dealt with before further JNI calls, and before `field`
        // is used.
        check_exception(as_env(env));
        Py local = Py::steal(LocalRef_adopt(j, field));
        Py reflected = to_python_value(j, local.get());
        java_final = modifier_test(reflected.get(), "isFinal");
    }

    // Released at the end, when the field is whole again: releasing may run Python code.
    Py old_klass = Py::steal_nullable(f->klass), old_def = Py::steal_nullable(f->pub.definition);
    // The raw pointers can be overwritten without a decref because old_klass and old_def now own
    // the previous values.
    f->klass = klass_attr.release();
    f->pub.j_field = id;
    f->lookup = is_static ? Lookup::Static : Lookup::Instance;
    // "Ljava/lang/String;" gives 'L', "[I" gives '[' and "I" gives 'I'. This has to come before
    // the next line, which gives up `definition`.
    f->kind = PyUnicode_GET_LENGTH(definition.get()) ? static_cast<char>(PyUnicode_READ_CHAR(definition.get(), 0)) : 0;
    f->pub.definition = definition.release();
    f->pub.base.is_static = is_static;
    // The public flag keeps what was declared and appears in the repr, while f->is_final holds the
    // answer that __set__ obeys.
    f->pub.base.is_final = is_final;
    f->is_final = java_final;
    // The name's type was checked above, so set_name cannot reject it here, after the other fields
    // have changed.
    set_member_names(self, cls, name);
}

// `static` and `final` are keyword-only and optional. A missing argument is null in `a` and counts
// as false.
int field_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaField.__init__", -1, {
        static const Params params = [] {
            Params p;
            p.names[0] = "cls";
            p.names[1] = "name";
            p.names[2] = "definition_or_reflected";
            p.names[3] = "static";
            p.names[4] = "final";
            p.npositional = 3;
            p.nrequired = 3;
            p.nkwonly = 2;
            return p;
        }();
        Args a;
        parse_args("__init__", params, args, kwargs, a);
        field_setup(self, a[0], a[1], a[2], a[3] && truth(a[3]), a[4] && truth(a[4]));
        return 0;
    });
}

// The modifiers text brings its own trailing space, so "static " and "int" join to "static int"
// with no separator in the format. The definition is held because later calls may run Python code.
PyObject *field_repr(PyObject *self) {
    return TWK_GUARD("JavaField.__repr__", static_cast<PyObject *>(nullptr), {
        if (!as_field(self)->klass) return PyUnicode_FromString("<JavaField (not initialised)>");
        Py modifiers = format_modifiers(self);
        Py definition = Py::borrow(as_field(self)->pub.definition);
        Py type = sig_to_java(definition.get());
        Py name = member_fqn(self);
        return PyUnicode_FromFormat("<JavaField %U%U %U>", modifiers.get(), type.get(), name.get());
    });
}

// A static field reads the same through the class or an instance. An instance field read through
// the class raises AttributeError instead of returning the descriptor.
PyObject *field_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    return TWK_GUARD("JavaField.__get__", static_cast<PyObject *>(nullptr), {
        auto *f = as_field(self);
        if (!f->klass) raise_uninitialised(self);
        if (f->pub.base.is_static) return read<true>(self, nullptr).release();
        if (!obj || obj == Py_None) {
            Py name = member_fqn(self);
            raisef(PyExc_AttributeError, "Cannot access %U in static context", name.get());
        }
        return read<false>(self, obj).release();
    });
}

int field_descr_set(PyObject *self, PyObject *obj, PyObject *value) {
    // A null value is Python's request to delete. The base type's handler answers it with
    // NotImplementedError.
    if (!value) return JavaSimpleMember_Type.tp_descr_set(self, obj, value);
    return TWK_GUARD("JavaField.__set__", -1, {
        auto *f = as_field(self);
        if (!f->klass) raise_uninitialised(self);
        if (f->is_final) {
            Py name = member_fqn(self);
            raisef(PyExc_AttributeError, "%U is a final field", name.get());
        }
        if (f->pub.base.is_static) {
            write<true>(self, nullptr, value);
        } else {
            if (!obj || obj == Py_None) {
                Py name = member_fqn(self);
                raisef(PyExc_AttributeError, "Cannot access %U in static context", name.get());
            }
            write<false>(self, obj, value);
        }
        return 0;
    });
}

// The base constructor sets the vtable pointer, cls and name. klass stays null from the zeroed
// allocation, which marks the object as uninitialised, and definition starts as None.
PyObject *field_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = JavaSimpleMember_Type.tp_new(type, args, kwargs);
    if (self) as_field(self)->pub.definition = Py::borrow(Py_None).release();
    return self;
}

int field_traverse(PyObject *self, visitproc visit, void *arg) { return member_traverse(self, visit, arg); }

// Untracking comes first so that the collector cannot visit a half-cleared object. The base
// dealloc is not called, so cls and name are released here as well.
void field_dealloc(PyObject *self) {
    auto *f = as_field(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(f->pub.definition);
    Py_CLEAR(f->klass);
    Py_CLEAR(f->pub.base.base.cls);
    Py_CLEAR(f->pub.base.base.name);
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

// Skips __init__ and its argument parsing. For a reflected field both false flags are replaced by
// the real modifiers, and if setup throws, `f` frees the new object.
Py new_field(PyObject *cls, PyObject *name, PyObject *reflected) {
    Py f = Py::steal(field_new(&JavaField_Type, nullptr, nullptr));
    field_setup(f.get(), cls, name, reflected, false, false);
    return f;
}

void ready_field_type() {
    // The base table is copied by value, so later changes to JavaSimpleMember_vtable would not
    // show up here.
    JavaField_vtable.base = JavaSimpleMember_vtable;
    JavaField_vtable.write_field = write_field_slot;
    JavaField_vtable.read_field = read_field_slot;
    JavaField_vtable.write_static_field = write_static_field_slot;
    JavaField_vtable.read_static_field = read_static_field_slot;
    PyTypeObject &t = JavaField_Type;
    init_member_type(t, "java.tarnwick.JavaField", sizeof(JavaFieldObj), &JavaSimpleMember_Type);
    // These assignments override defaults that init_member_type has just written, so they must
    // follow it and precede ready_type.
    t.tp_new = field_new;
    t.tp_init = field_init;
    t.tp_repr = field_repr;
    t.tp_descr_get = field_descr_get;
    t.tp_descr_set = field_descr_set;
    t.tp_traverse = field_traverse;
    t.tp_dealloc = field_dealloc;
    ready_type(&JavaField_Type, &JavaField_vtable, "JavaField");
}

}  // namespace twk
