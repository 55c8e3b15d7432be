// Pickled state of the member descriptors: JavaMember, JavaSimpleMember and
// JavaMultipleMethod reduce to a state tuple under a checksum of their field
// list; JavaField and JavaMethod, which hold JNI IDs, refuse.
#include "model/descriptors.h"
#include "module/units.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/int_convert.h"
#include "support/module_state.h"

namespace twk {

namespace {

// Reducing a member yields a module-level unpickle function, its arguments and a tuple of field
// values; loading checks the checksum, creates the object through __new__ and refills it with
// set_state. The layout picks the checksum, function name and field count for both directions.
// state_of writes the tuple and set_state reads it by position, so the two must keep the same
// order. pickling_methods hands each type its pair of methods, and bind_unpickle_functions must
// have run before a member can be reduced, since the function is looked up by name.
enum class Layout { Member, SimpleMember, MultipleMethod };

// nfields counts the fixed items of the state tuple; an instance __dict__, if there is one,
// follows at that index. unpickle must equal a name in unpickle_defs. message has one %s, for the
// checksum that was received.
struct LayoutInfo {
    long long checksum;
    const char *message;
    const char *unpickle;
    PyTypeObject *type;
    Py_ssize_t nfields;
};

// Each message repeats its checksum and field list as text. A change of fields has to be made
// here, in state_of and in set_state together.
LayoutInfo info(Layout l) {
    switch (l) {
        case Layout::Member:
            return {0x7db1a66, "Incompatible checksums (%s vs 0x7db1a66 = (cls, name))", "__pyx_unpickle_JavaMember",
                    &JavaMember_Type, 2};
        case Layout::SimpleMember:
            return {0xac738a4, "Incompatible checksums (%s vs 0xac738a4 = (cls, is_final, is_static, name))",
                    "__pyx_unpickle_JavaSimpleMember", &JavaSimpleMember_Type, 4};
        default:
            return {0xa50b08b, "Incompatible checksums (%s vs 0xa50b08b = (cls, methods, name, overload_cache))",
                    "__pyx_unpickle_JavaMultipleMethod", &JavaMultipleMethod_Type, 4};
    }
}

// PyObject_TypeCheck accepts subclasses, so a Python subclass uses the layout of the type it
// extends. Whatever matches neither test is treated as a plain member, which is why the derived
// types are tested first.
Layout layout_of(PyObject *self) {
    if (PyObject_TypeCheck(self, &JavaMultipleMethod_Type)) return Layout::MultipleMethod;
    if (PyObject_TypeCheck(self, &JavaSimpleMember_Type)) return Layout::SimpleMember;
    return Layout::Member;
}

// Replaces an owned field.
void put(PyObject *&field, PyObject *value) {
    // The old value is released when this function returns, after the field holds the new one, so
    // code run by that release sees a valid field.
    Py old = Py::steal_nullable(field);
    field = Py::borrow(value).release();
}

// PyTuple_GET_ITEM does not check bounds, and a pickled state may be shorter than its layout. The
// result is borrowed from the tuple.
PyObject *item(PyObject *state, Py_ssize_t i) {
    if (i >= PyTuple_GET_SIZE(state)) raise(PyExc_IndexError, "tuple index out of range");
    return PyTuple_GET_ITEM(state, i);
}

void set_state(PyObject *self, PyObject *state) {
    // Must come before the reads below, which use tuple macros that do not check the type.
    if (state == Py_None) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    auto *m = as_member(self);
    const Layout l = layout_of(self);
    switch (l) {
        case Layout::Member:
            put(m->cls, item(state, 0));
            check_exact_type(item(state, 1), &PyUnicode_Type);
            put(m->name, item(state, 1));
            break;
        case Layout::SimpleMember: {
            auto *s = reinterpret_cast<TWKJavaSimpleMemberObject *>(self);
            put(m->cls, item(state, 0));
            s->is_final = truth(item(state, 1));
            s->is_static = truth(item(state, 2));
            check_exact_type(item(state, 3), &PyUnicode_Type);
            put(m->name, item(state, 3));
            break;
        }
        case Layout::MultipleMethod: {
            auto *mm = reinterpret_cast<TWKJavaMultipleMethodObject *>(self);
            // The lines may hold methods found for the previous list. They are not part of the
            // state; calls fill them again from the restored dict.
            clear_overload_lines(self);
            put(m->cls, item(state, 0));
            check_exact_type(item(state, 1), &PyList_Type);
            put(mm->methods, item(state, 1));
            check_exact_type(item(state, 2), &PyUnicode_Type);
            put(m->name, item(state, 2));
            check_exact_type(item(state, 3), &PyDict_Type);
            put(mm->overload_cache, item(state, 3));
            break;
        }
    }
    const Py_ssize_t n = info(l).nfields;
    // An extra item is the saved __dict__. For JavaMultipleMethod, with four fields, a state of
    // five items has it at index 4. If the object has no __dict__ to update, the item is dropped
    // without an error.
    if (PyTuple_GET_SIZE(state) > n) {
        PyObject *d = PyObject_GetAttrString(self, "__dict__");
        if (!d) {
            PyErr_Clear();
            return;
        }
        Py dict = Py::steal(d);
        call(attr(dict.get(), "update").get(), PyTuple_GET_ITEM(state, n));
    }
}

// Returns the fields in layout order. has_object is set if an object field is not None; is_final
// and is_static are plain flags and do not count towards it.
Py state_of(PyObject *self, bool &has_object) {
    auto *m = as_member(self);
    switch (layout_of(self)) {
        case Layout::Member:
            has_object = m->cls != Py_None || m->name != Py_None;
            return Py::steal(PyTuple_Pack(2, m->cls, m->name));
        case Layout::SimpleMember: {
            auto *s = reinterpret_cast<TWKJavaSimpleMemberObject *>(self);
            has_object = m->cls != Py_None || m->name != Py_None;
            return Py::steal(PyTuple_Pack(4, m->cls, s->is_final ? Py_True : Py_False,
                                          s->is_static ? Py_True : Py_False, m->name));
        }
        default: {
            auto *mm = reinterpret_cast<TWKJavaMultipleMethodObject *>(self);
            has_object = m->cls != Py_None || m->name != Py_None || mm->methods != Py_None ||
                         mm->overload_cache != Py_None;
            return Py::steal(PyTuple_Pack(4, m->cls, mm->methods, m->name, mm->overload_cache));
        }
    }
}

// Has two forms. If has_object is set or there is a __dict__, the state is returned as a third
// item, to be applied after the object exists. pickle can then record the object before it saves
// the state, so a state that refers back to the object works. Otherwise the state travels inside
// the arguments.
PyObject *member_reduce(PyObject *self, PyObject *) {
    return TWK_GUARD("JavaMember.__reduce__", static_cast<PyObject *>(nullptr), {
        bool has_object = false;
        Py state = state_of(self, has_object);
        PyObject *d = PyObject_GetAttrString(self, "__dict__");
        if (!d) {
            // A missing __dict__ is normal and shows up as AttributeError; other errors are passed
            // on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            PyErr_Clear();
        }
        Py dict = Py::steal_nullable(d);
        bool through_setstate = has_object;
        if (dict && dict.get() != Py_None) {
            Py extra = Py::steal(PyTuple_Pack(1, dict.get()));
            // Appending places the dict right after the fixed fields, at index nfields, where
            // set_state looks for it.
            state = Py::steal(PySequence_Concat(state.get(), extra.get()));
            through_setstate = true;
        }
        const LayoutInfo li = info(layout_of(self));
        Py unpickle = get_global(li.unpickle);
        Py checksum = Py::steal(PyLong_FromLongLong(li.checksum));
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
        if (through_setstate) {
            // None in the state position tells unpickle to leave the fields alone, because the
            // state arrives separately.
            Py args = Py::steal(PyTuple_Pack(3, type, checksum.get(), Py_None));
            return PyTuple_Pack(3, unpickle.get(), args.get(), state.get());
        }
        Py args = Py::steal(PyTuple_Pack(3, type, checksum.get(), state.get()));
        return PyTuple_Pack(2, unpickle.get(), args.get());
    });
}

PyObject *member_setstate(PyObject *self, PyObject *state) {
    return TWK_GUARD("JavaMember.__setstate__", static_cast<PyObject *>(nullptr), {
        check_exact_type(state, &PyTuple_Type);
        set_state(self, state);
        return none().release();
    });
}

// Serves both reduce and setstate: METH_NOARGS and METH_O functions share one signature, and the
// arguments are ignored.
PyObject *refuse_field(PyObject *, PyObject *) {
    return TWK_GUARD("JavaField.__reduce__", static_cast<PyObject *>(nullptr), {
        raise(PyExc_TypeError, "self.j_field cannot be converted to a Python object for pickling");
        return static_cast<PyObject *>(nullptr);
    });
}

PyObject *refuse_method(PyObject *, PyObject *) {
    return TWK_GUARD("JavaMethod.__reduce__", static_cast<PyObject *>(nullptr), {
        raise(PyExc_TypeError, "self.j_method cannot be converted to a Python object for pickling");
        return static_cast<PyObject *>(nullptr);
    });
}

// The checksum is compared before an object is created. The received value is printed in decimal,
// so 1 gives "Incompatible checksums (1 vs 0x7db1a66 = (cls, name))" for a plain member.
Py unpickle(Layout l, Args &a) {
    const LayoutInfo li = info(l);
    const long long checksum = to_int<long long>(a[1]);
    if (checksum != li.checksum) {
        Py pickle = Py::steal(PyImport_ImportModule("pickle"));
        Py error = attr(pickle.get(), "PickleError");
        Py text = Py::steal(PyUnicode_FromFormat(li.message, std::to_string(checksum).c_str()));
        PyErr_SetObject(error.get(), text.get());
        throw_error();
    }
    // __new__ comes from the layout's own type but receives the pickled type, so a subclass
    // instance is restored as such and an unrelated type is refused by Python. __init__ is not
    // run.
    Py new_method = attr(reinterpret_cast<PyObject *>(li.type), "__new__");
    Py obj = call(new_method.get(), a[0]);
    if (a[2] != Py_None) {
        check_exact_type(a[2], &PyTuple_Type);
        set_state(obj.get(), a[2]);
    }
    return obj;
}

FunctionDef unpickle_def(const char *name, PyObject *(*f)(Args &)) {
    FunctionDef d{.name = name, .qualname = name};
    d.general = f;
    d.params.names[0] = "__pyx_type";
    d.params.names[1] = "__pyx_checksum";
    d.params.names[2] = "__pyx_state";
    d.params.npositional = 3;
    d.params.nrequired = 3;
    return d;
}

PyObject *unpickle_member(Args &a) {
    return TWK_GUARD("__pyx_unpickle_JavaMember", static_cast<PyObject *>(nullptr),
                     { return unpickle(Layout::Member, a).release(); });
}
PyObject *unpickle_simple(Args &a) {
    return TWK_GUARD("__pyx_unpickle_JavaSimpleMember", static_cast<PyObject *>(nullptr),
                     { return unpickle(Layout::SimpleMember, a).release(); });
}
PyObject *unpickle_multiple(Args &a) {
    return TWK_GUARD("__pyx_unpickle_JavaMultipleMethod", static_cast<PyObject *>(nullptr),
                     { return unpickle(Layout::MultipleMethod, a).release(); });
}

const FunctionDef unpickle_defs[] = {
    unpickle_def("__pyx_unpickle_JavaMember", unpickle_member),
    unpickle_def("__pyx_unpickle_JavaSimpleMember", unpickle_simple),
    unpickle_def("__pyx_unpickle_JavaMultipleMethod", unpickle_multiple),
};

PyMethodDef member_pickling[] = {
    {"_tarnwick_reduce", member_reduce, METH_NOARGS, nullptr},
    {"_tarnwick_setstate", member_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef field_pickling[] = {
    {"_tarnwick_reduce", refuse_field, METH_NOARGS, nullptr},
    {"_tarnwick_setstate", refuse_field, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef method_pickling[] = {
    {"_tarnwick_reduce", refuse_method, METH_NOARGS, nullptr},
    {"_tarnwick_setstate", refuse_method, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Compares type pointers exactly; a type other than these two gets the pair that really saves
// state.
PyMethodDef *pickling_methods(PyTypeObject *type) {
    if (type == &JavaField_Type) return field_pickling;
    if (type == &JavaMethod_Type) return method_pickling;
    return member_pickling;
}

// member_reduce fetches these functions by name through get_global, so they must be bound before
// the first member is pickled.
void bind_unpickle_functions() {
    for (const FunctionDef &def : unpickle_defs) bind_function(def);
}

}  // namespace twk
