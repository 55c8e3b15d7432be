// JavaMember and JavaSimpleMember, the bases of the member descriptors.
#include "model/descriptors.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

namespace twk {

// Provides the two base types that the field and method descriptors build on: a member with a
// class and a name, and one that adds static and final flags. It also holds helpers those
// descriptors share for creation, naming, full names and garbage collection. member_new gives an
// object its vtable and None placeholders, and the initialisers or the setup functions then fill
// in the real values. ready_member_types starts everything, going from base to derived because
// vtables are copied by value and a type needs its base.
PyTypeObject JavaMember_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject JavaSimpleMember_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
TWKJavaMember_vtable JavaMember_vtable;
TWKJavaSimpleMember_vtable JavaSimpleMember_vtable;

namespace {

// Walks from the type towards its bases, so the nearest known type wins. For a Python subclass of
// JavaField, the first step matches nothing and the second finds JavaField_vtable.
const void *vtable_of(PyTypeObject *type) {
    for (PyTypeObject *t = type; t; t = t->tp_base) {
        if (t == &JavaMultipleMethod_Type) return &JavaMultipleMethod_vtable;
        if (t == &JavaMethod_Type) return &JavaMethod_vtable;
        if (t == &JavaField_Type) return &JavaField_vtable;
        if (t == &JavaSimpleMember_Type) return &JavaSimpleMember_vtable;
        if (t == &JavaMember_Type) return &JavaMember_vtable;
    }
    return &JavaMember_vtable;
}

// tp_alloc zeroes the memory, so pointers added by derived types start as null. cls and name get
// None instead, which lets member_fqn run on an object that was never initialised.
PyObject *member_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *m = as_member(self);
    m->vtab = vtable_of(type);
    m->cls = Py::borrow(Py_None).release();
    m->name = Py::borrow(Py_None).release();
    return self;
}

// The type check comes before any change. `old` is released on return, when the new name is
// already in place, so code run by that release sees a whole object.
void set_name(PyObject *self, PyObject *name) {
    check_exact_type(name, &PyUnicode_Type);
    auto *m = as_member(self);
    Py old = Py::steal_nullable(m->name);
    m->name = Py::borrow(name).release();
}

// Takes cls and name by position or keyword, both required, and leaves type checks to
// set_member_names.
int member_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaMember.__init__", -1, {
        static const Params params = [] {
            Params p;
            p.names[0] = "cls";
            p.names[1] = "name";
            p.npositional = 2;
            p.nrequired = 2;
            return p;
        }();
        Args a;
        parse_args("__init__", params, args, kwargs, a);
        set_member_names(self, a[0], a[1]);
        return 0;
    });
}

// All four arguments are required here, unlike the keyword-only flags of JavaField. The class and
// name go through super(), so with multiple inheritance the next initialiser in the MRO gets its
// turn.
int simple_member_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaSimpleMember.__init__", -1, {
        static const Params params = [] {
            Params p;
            p.names[0] = "cls";
            p.names[1] = "name";
            p.names[2] = "static";
            p.names[3] = "final";
            p.npositional = 4;
            p.nrequired = 4;
            return p;
        }();
        Args a;
        parse_args("__init__", params, args, kwargs, a);
        // The initialiser after JavaSimpleMember in the instance's MRO.
        Py super_obj = call(reinterpret_cast<PyObject *>(&PySuper_Type),
                            reinterpret_cast<PyObject *>(&JavaSimpleMember_Type), self);
        call(attr(super_obj.get(), "__init__").get(), a[0], a[1]);
        auto *s = reinterpret_cast<TWKJavaSimpleMemberObject *>(self);
        s->is_static = truth(a[2]);
        s->is_final = truth(a[3]);
        return 0;
    });
}

// Having this slot makes members data descriptors, so an entry in an instance's __dict__ cannot
// shadow them. Assignment raises AttributeError. JavaField overrides it for assignment but still
// comes here for deletion.
int member_descr_set(PyObject *self, PyObject *, PyObject *value) {
    return TWK_GUARD(value ? "JavaMember.__set__" : "JavaMember.__delete__", -1, {
        if (!value) raise(PyExc_NotImplementedError, "__delete__");
        Py name = member_fqn(self);
        raisef(PyExc_AttributeError, "Java member %U is not a field", name.get());
        return -1;
    });
}

int member_tp_clear(PyObject *self) {
    member_clear_fields(self);
    return 0;
}

// JavaField and JavaMethod replace this function rather than chain to it, so a new owned pointer
// in this base has to be cleared in their deallocs too.
void member_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *m = as_member(self);
    Py_CLEAR(m->cls);
    Py_CLEAR(m->name);
    Py_TYPE(self)->tp_free(self);
}

PyObject *fqn_slot(TWKJavaMemberObject *self) {
    return TWK_GUARD("JavaMember.fqn", static_cast<PyObject *>(nullptr),
                     { return member_fqn(reinterpret_cast<PyObject *>(self)).release(); });
}

PyObject *format_modifiers_slot(TWKJavaSimpleMemberObject *self) {
    return TWK_GUARD("JavaSimpleMember.format_modifiers", static_cast<PyObject *>(nullptr),
                     { return format_modifiers(reinterpret_cast<PyObject *>(self)).release(); });
}

}  // namespace

// The name is not visited, since it is None or an exact str and cannot be part of a reference
// cycle.
int member_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_member(self)->cls);
    return 0;
}

// cls becomes None, not null, because member_fqn and others may still use the object after the
// collector has cleared it. The old class is released last.
void member_clear_fields(PyObject *self) {
    auto *m = as_member(self);
    Py old = Py::steal_nullable(m->cls);
    m->cls = Py::borrow(Py_None).release();
}

// cls is already replaced when set_name checks the name. A caller that must not leave a
// half-changed member checks the name first, as field_setup and method_setup do.
void set_member_names(PyObject *member, PyObject *cls, PyObject *name) {
    auto *m = as_member(member);
    Py old_cls = Py::steal_nullable(m->cls);
    m->cls = Py::borrow(cls).release();
    set_name(member, name);
}

// The type check guards class_ref against arbitrary objects. The result is an owned reference, so
// it outlives changes to the class object.
Py member_class_ref(PyObject *cls) {
    if (!PyType_Check(cls)) raisef(PyExc_TypeError, "expected a Java class, got %.200s", Py_TYPE(cls)->tp_name);
    return Py::borrow(reinterpret_cast<PyObject *>(class_ref(cls)));
}

Py member_fqn(PyObject *member) {
    auto *m = as_member(member);
    // Held: the class's attribute hooks may re-initialise the member.
    Py cls = Py::borrow(m->cls), name = Py::borrow(m->name);
    Py cls_name = cls_fullname(cls.get());
    // Goes through str() because %U needs a str and the name is None before initialisation. A
    // class name "a.B" and a name "c" give "a.B.c".
    Py name_text = Py::steal(PyObject_Str(name.get()));
    return Py::steal(PyUnicode_FromFormat("%U.%U", cls_name.get(), name_text.get()));
}

// Reports the object's actual type, so a subclass appears under its own name.
void raise_uninitialised(PyObject *member) {
    raisef(PyExc_TypeError, "%.200s object is not initialised", Py_TYPE(member)->tp_name);
}

// Each word carries its trailing space: both flags give "static final ", neither gives an empty
// string. Callers can therefore put the type straight after it.
Py format_modifiers(PyObject *member) {
    auto *s = reinterpret_cast<TWKJavaSimpleMemberObject *>(member);
    return Py::steal(PyUnicode_FromFormat("%s%s", s->is_static ? "static " : "", s->is_final ? "final " : ""));
}

// With vectorcall, PyVectorcall_Call serves tuple calls by reading a function pointer at this
// offset in the instance. Whoever creates instances must therefore fill that pointer; method_new
// and method_descr_get do so.
void set_call_slots(PyTypeObject &t, Py_ssize_t vectorcall_offset, ternaryfunc tuple_call) {
#if TWK_HAVE_VECTORCALL
    (void)tuple_call;
    t.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_vectorcall_offset = vectorcall_offset;
    t.tp_call = PyVectorcall_Call;
#else
    (void)vectorcall_offset;
    t.tp_call = tuple_call;
#endif
}

// Fills in the defaults for a member type. It overwrites these slots unconditionally, so a type's
// own functions have to be assigned after this call and before the type is readied.
void init_member_type(PyTypeObject &t, const char *name, Py_ssize_t size, PyTypeObject *base) {
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_base = base;
    t.tp_new = member_new;
    t.tp_dealloc = member_dealloc;
    t.tp_traverse = member_traverse;
    t.tp_clear = member_tp_clear;
    t.tp_descr_set = member_descr_set;
    t.tp_methods = pickling_methods(&t);
}

// The fqn slot is set before the table is copied into JavaSimpleMember_vtable, which must in turn
// be complete before the field and method types copy it. Otherwise derived tables would keep null
// slots.
void ready_member_types() {
    JavaMember_vtable.fqn = fqn_slot;
    JavaSimpleMember_vtable.base = JavaMember_vtable;
    JavaSimpleMember_vtable.format_modifiers = format_modifiers_slot;

    init_member_type(JavaMember_Type, "java.tarnwick.JavaMember", sizeof(TWKJavaMemberObject), nullptr);
    JavaMember_Type.tp_init = member_init;
    init_member_type(JavaSimpleMember_Type, "java.tarnwick.JavaSimpleMember", sizeof(TWKJavaSimpleMemberObject),
                     &JavaMember_Type);
    JavaSimpleMember_Type.tp_init = simple_member_init;
    ready_type(&JavaMember_Type, &JavaMember_vtable, "JavaMember");
    ready_type(&JavaSimpleMember_Type, &JavaSimpleMember_vtable, "JavaSimpleMember");
    ready_field_type();
    ready_method_types();
    ready_multiple_method_type();
}

}  // namespace twk
