// Object layouts of the member descriptors: the public part from the C
// header, then the module's own cached state.
#pragma once

#include "model/model.h"
#include "support/compat.h"

namespace twk {

extern TWKJavaMember_vtable JavaMember_vtable;
extern TWKJavaSimpleMember_vtable JavaSimpleMember_vtable;
extern TWKJavaField_vtable JavaField_vtable;
extern TWKJavaMethod_vtable JavaMethod_vtable;
extern TWKJavaMultipleMethod_vtable JavaMultipleMethod_vtable;
// The count of JavaMethod and JavaMultipleMethod set-ups so far, first or again.
extern uint64_t member_setups;

// How a member's JNI ID was looked up. The JNI function family of an access
// or call follows it, never the flags that Python can rewrite.
enum class Lookup : char { None, Instance, Static, Constructor };

// The fields are set together with the ID, by one successful __init__; a
// failed one leaves them all as they were.
struct JavaMethodObj {
    TWKJavaMethodObject pub;
#if TWK_HAVE_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    // Owned: the tuple (GlobalRef the ID was looked up on, args_sig, bytes
    // with the sig_kind of each of args_sig, the GlobalRef of the Method that
    // Invoker calls for a caller-sensitive method or None); null until
    // __init__ succeeds.
    // A call holds it whole, so a new __init__ meanwhile cannot free it.
    PyObject *plan;
    char return_kind;      // sig_kind of return_sig
    Lookup lookup;
    int proxy_class;       // -1 unknown; whether cls derives from Proxy
};

// The kind of an argument or result signature: a primitive letter, 'V', 'L'
// for references (classes and arrays), or 0 for an invalid one.
inline char sig_kind(PyObject *sig) {
    if (!PyUnicode_Check(sig) || PyUnicode_GET_LENGTH(sig) == 0) return 0;
    switch (const Py_UCS4 c = PyUnicode_READ_CHAR(sig, 0)) {
        case 'L': case '[': return 'L';
        case 'Z': case 'B': case 'C': case 'S': case 'I': case 'J': case 'F': case 'D': case 'V':
            return static_cast<char>(c);
        default: return 0;
    }
}

// The fields are set together with the ID, as for methods.
struct JavaFieldObj {
    TWKJavaFieldObject pub;
    PyObject *klass;  // owned: the GlobalRef the ID was looked up on; null until __init__ succeeds
    char kind;        // first letter of the definition
    Lookup lookup;
    bool is_final;    // whether writes are refused, as found when the ID was looked up
};

// A recent choice of overload_cache in C form; its references are owned,
// so that nothing done to the dict can leave a line dangling.
struct CacheLine {
    PyObject *obj_type;
    int nargs;
    PyObject *types[6];
    PyObject *method;
};

struct JavaMultipleMethodObj {
    TWKJavaMultipleMethodObject pub;
#if TWK_HAVE_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    CacheLine lines[8];
    int next_line;
};

inline JavaMethodObj *as_method(PyObject *o) { return reinterpret_cast<JavaMethodObj *>(o); }
inline TWKJavaMemberObject *as_member(PyObject *o) { return reinterpret_cast<TWKJavaMemberObject *>(o); }
inline bool is_initialised(JavaMethodObj *m) { return m->plan != nullptr; }

Py member_fqn(PyObject *member);
// TypeError for a field or method made by __new__ alone (no ID yet).
[[noreturn]] void raise_uninitialised(PyObject *member);
// Stores `cls` and `name` (exactly a str, or None) in a member's fields.
void set_member_names(PyObject *member, PyObject *cls, PyObject *name);
// cls._tarnwick_j_klass, which must be a reference holder (new reference).
Py member_class_ref(PyObject *cls);
Py format_modifiers(PyObject *member);
Py format_declaration(PyObject *method);

// Calls one overload. `args` are the call's positional arguments, the
// instance first for an instance method; `is_virtual` asks for virtual
// dispatch. These calls give a Java exception as a null result with the
// Python exception set; other failures throw.
Py call_method(PyObject *method, PyObject *const *args, Py_ssize_t nargs, bool is_virtual);
// Calls the member bound to `obj` (may be null) the way its __get__ and call would.
Py call_bound(PyObject *member, PyObject *obj, PyObject *const *args, Py_ssize_t nargs);
// Resolves and calls an overloaded member.
Py call_multiple(PyObject *member, PyObject *obj, PyObject *objtype, PyObject *const *args, Py_ssize_t nargs);
// The overload that resolution picks for a call without arguments when it
// needs no comparing (borrowed): the only one that declares no parameters.
// Null when there is none or more than one, or when an overload is not an
// initialised JavaMethod (resolution reports those).
PyObject *sole_overload_without_parameters(PyObject *member) noexcept;
void clear_overload_lines(PyObject *member);

// Call entries of the method types.
PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);
PyObject *method_tp_call(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *bound_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);
void fill_method_slots();

void ready_method_types();
void ready_field_type();
void ready_multiple_method_type();
// The pickling pair of a member type (pickle.cpp).
PyMethodDef *pickling_methods(PyTypeObject *type);
// Calls through vectorcall at `vectorcall_offset` where the interpreter has
// it, else through `tuple_call` (give it as TWK_TUPLE_CALL(f)).
void set_call_slots(PyTypeObject &t, Py_ssize_t vectorcall_offset, ternaryfunc tuple_call);
#if TWK_HAVE_VECTORCALL
#define TWK_TUPLE_CALL(f) nullptr
#define TWK_VECTORCALL_OFFSET(type) static_cast<Py_ssize_t>(offsetof(type, vectorcall))
#else
#define TWK_TUPLE_CALL(f) f
#define TWK_VECTORCALL_OFFSET(type) Py_ssize_t{0}
#endif
void init_member_type(PyTypeObject &t, const char *name, Py_ssize_t size, PyTypeObject *base);
int member_traverse(PyObject *self, visitproc visit, void *arg);
void member_clear_fields(PyObject *self);

}  // namespace twk
