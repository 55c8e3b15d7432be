// JavaMethod: one constructor or method overload. Construction from a JNI
// signature or a reflected Method/Constructor, its declaration text, and
// binding to instances.
#include "model/caller_sensitive.h"
#include "model/descriptors.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <string>
#include <vector>

namespace twk {

// A method object is created empty and filled in by method_setup, which is reached from Python's
// __init__ or from new_method in C++; until that succeeds its plan is null and it counts as
// uninitialised. Attribute access goes through method_descr_get, which gives back the method
// itself or a bound object pairing it with an instance. Calling that pair leads through
// bound_call_impl to call_with_instance, which puts the instance in front of the arguments for
// call_method; call_bound takes the same route without creating the pair. ready_method_types has
// to run before any of these objects is made, because it fills the slots of both type objects.
PyTypeObject JavaMethod_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
TWKJavaMethod_vtable JavaMethod_vtable;
uint64_t member_setups = 0;

namespace {

PyTypeObject BoundMethod_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Both references are owned, so a stored bound method keeps its instance alive. method_descr_get
// is where these objects are made.
struct BoundMethodObj {
    PyObject_HEAD
#if TWK_HAVE_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    PyObject *method;
    PyObject *obj;
};

// 'V' is left out, unlike in sig_kind, so split_method_sig rejects a void parameter.
bool is_primitive_letter(Py_UCS4 c) {
    switch (c) {
        case 'Z': case 'B': case 'C': case 'S': case 'I': case 'J': case 'F': case 'D': return true;
        default: return false;
    }
}

// (return signature, tuple of argument signatures) of a method signature.
std::pair<Py, Py> split_method_sig(PyObject *definition) {
    // Traced for "(I[Ljava/lang/String;)V": rest drops the '(', close is 20, the return signature
    // is "V" and the arguments are "I" and "[Ljava/lang/String;".
    Py text = Py::steal(PyObject_Str(definition));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    // When python_asserts() is false the first character is dropped unchecked, and an empty text
    // goes on to fail below for want of a ')'.
    if (python_asserts() && (n == 0 || PyUnicode_READ_CHAR(text.get(), 0) != '(')) {
        PyErr_SetNone(PyExc_AssertionError);
        throw_error();
    }
    Py rest = Py::steal(PyUnicode_Substring(text.get(), n > 0 ? 1 : 0, n));
    const Py_ssize_t rn = PyUnicode_GET_LENGTH(rest.get());
    const Py_ssize_t close = PyUnicode_FindChar(rest.get(), ')', 0, rn, 1);
    // PyUnicode_FindChar gives -2 for an error with the exception already set, and -1 for not
    // found, so the two need separate handling.
    if (close == -2) throw_error();
    if (close < 0) raisef(PyExc_ValueError, "need more than %zd value%.1s to unpack", Py_ssize_t{1}, "");
    // Exactly one ')' is accepted; a second one would leave the split between arguments and return
    // type ambiguous.
    if (PyUnicode_FindChar(rest.get(), ')', close + 1, rn, 1) >= 0) {
        raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    }
    Py return_sig = Py::steal(PyUnicode_Substring(rest.get(), close + 1, rn));
    std::vector<Py> args;
    Py_ssize_t i = 0;
    while (i < close) {
        // start is taken before the brackets are skipped, so an array keeps all its dimensions:
        // "[[I" becomes one argument, not an "I".
        const Py_ssize_t start = i;
        while (i < close && PyUnicode_READ_CHAR(rest.get(), i) == '[') ++i;
        // Reached when brackets run up to the ')' with no element type, as in "([)V"; reading on
        // would take the ')' for a type code.
        if (i >= close) raise(PyExc_IndexError, "string index out of range");
        const Py_UCS4 c = PyUnicode_READ_CHAR(rest.get(), i);
        if (is_primitive_letter(c)) {
            ++i;
        } else if (c == 'L') {
            // The search ends at close, so a ';' in the return type cannot complete an unfinished
            // argument: "(Lfoo)Ljava/lang/String;" is an error.
            const Py_ssize_t semi = PyUnicode_FindChar(rest.get(), ';', i, close, 1);
            if (semi == -2) throw_error();
            if (semi < 0) raisef(PyExc_ValueError, "need more than %zd value%.1s to unpack", Py_ssize_t{1}, "");
            i = semi + 1;
        } else {
            Py code = Py::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
            raisef(PyExc_ValueError, "Invalid type code '%U' in definition '%U'", code.get(), text.get());
        }
        args.push_back(Py::steal(PyUnicode_Substring(rest.get(), start, i)));
    }
    // PyTuple_SET_ITEM steals a reference, so each item gets a new one while the vector keeps and
    // later drops its own.
    Py tuple = Py::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    for (size_t k = 0; k < args.size(); ++k) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), Py::borrow(args[k].get()).release());
    }
    return {return_sig, tuple};
}

// Appends a signature that jni_sig gave for a reflected type: a Java class
// may map to None, and a Primitive subclass's `sig` to anything.
void append_sig(std::string &out, PyObject *sig) {
    if (!PyUnicode_Check(sig) || PyUnicode_GET_LENGTH(sig) == 0) {
        raisef(PyExc_TypeError, "%R does not specify a Java type", sig);
    }
    const char *text = PyUnicode_AsUTF8(sig);
    if (!text) throw_error();
    out += text;
}

// Everything is found and checked before any field changes; then all are
// set at once, so a failure leaves the method as it was.
void method_setup(PyObject *self, PyObject *cls, PyObject *name, PyObject *definition_or_reflected, bool is_static,
                  bool is_final, bool is_abstract, bool is_varargs) {
    auto *m = as_method(self);
    // Counted before anything is checked, so a set-up that fails counts too.
    ++member_setups;
    // name has not been checked yet at this point, hence the test for a str before the comparison.
    const bool is_constructor = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "<init>") == 0;
    Py definition, return_sig, args_sig, reflected = none(), caller_sensitive = none();
    // With a signature string the caller's four flags stand and reflected stays None; with a
    // reflected object the flags are all replaced by what the object reports.
    if (PyUnicode_Check(definition_or_reflected)) {
        auto [r, a] = split_method_sig(definition_or_reflected);
        return_sig = r;
        args_sig = a;
        definition = Py::borrow(definition_or_reflected);
    } else {
        reflected = Py::borrow(definition_or_reflected);
        // A reflected Constructor has no getReturnType, and JNI looks up <init> with a void
        // return, so "V" is supplied directly.
        return_sig = is_constructor ? Py::steal(PyUnicode_FromString("V"))
                                    : jni_sig(call(attr(reflected.get(), "getReturnType").get()).get());
        Py params = call(attr(reflected.get(), "getParameterTypes").get());
        Py items = Py::steal(PySequence_List(params.get()));
        args_sig = Py::steal(PyTuple_New(PyList_GET_SIZE(items.get())));
        std::string joined = "(";
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            // For parameters int and String and a void result, joined grows to
            // "(ILjava/lang/String;)V". Each signature is checked by append_sig before it enters
            // args_sig, so the tuple holds only non-empty strings.
            Py sig = jni_sig(PyList_GET_ITEM(items.get(), i));
            append_sig(joined, sig.get());
            PyTuple_SET_ITEM(args_sig.get(), i, sig.release());
        }
        joined += ")";
        append_sig(joined, return_sig.get());
        definition = Py::steal(PyUnicode_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
        Py modifiers = call(attr(reflected.get(), "getModifiers").get());
        PyObject *modifier = need(model.Modifier, "Modifier");
        is_static = truth(call(attr(modifier, "isStatic").get(), modifiers.get()).get());
        is_final = truth(call(attr(modifier, "isFinal").get(), modifiers.get()).get());
        is_abstract = truth(call(attr(modifier, "isAbstract").get(), modifiers.get()).get());
        is_varargs = truth(call(attr(reflected.get(), "isVarArgs").get()).get());
        if (!is_constructor) {
            // A null result leaves caller_sensitive at None, which then becomes the fourth item of
            // the plan.
            if (Py method = caller_sensitive_method(reflected.get())) caller_sensitive = method;
        }
    }
    // args_sig_to_java writes the last parameter as the variable one, so there has to be a last
    // parameter.
    if (is_varargs && PyTuple_GET_SIZE(args_sig.get()) == 0) {
        raise(PyExc_ValueError, "a variable-arity method needs a parameter");
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args_sig.get());
    // One byte per argument, at the same index as in args_sig: ("I", "[I", "J") gives the bytes I,
    // L, J, since arrays count as references.
    Py kinds = Py::steal(PyBytes_FromStringAndSize(nullptr, n));
    for (Py_ssize_t i = 0; i < n; ++i) PyBytes_AS_STRING(kinds.get())[i] = sig_kind(PyTuple_GET_ITEM(args_sig.get(), i));
    // set_member_names requires an exact str or None; testing here keeps that rule while the
    // method is still unchanged.
    check_exact_type(name, &PyUnicode_Type);
    Py env = new_env();
    Py klass_attr = member_class_ref(cls);
    // JNI has separate lookups for static and instance methods, and an ID from one must not be
    // used with the call functions of the other. Constructors go through GetMethodID.
    jmethodID id = is_static
                       ? TWKEnv_GetStaticMethodID(as_env(env), as_ref(klass_attr.get()), name, definition.get())
                       : TWKEnv_GetMethodID(as_env(env), as_ref(klass_attr.get()), name, definition.get());
    if (!id) throw_error();

    // The GlobalRef in the plan also keeps the Java class loaded; a jmethodID does not do that
    // itself and becomes invalid once its class is unloaded.
    Py plan = Py::steal(PyTuple_Pack(4, klass_attr.get(), args_sig.get(), kinds.get(), caller_sensitive.get()));
    // Released at the end, when the method is whole again: releasing may run Python code.
    Py old_plan = Py::steal_nullable(m->plan), old_reflected = Py::steal_nullable(m->pub.reflected),
       old_ret = Py::steal_nullable(m->pub.return_sig), old_args = Py::steal_nullable(m->pub.args_sig);
    // The old_ holders already own what the fields still point to. Nothing may throw or run Python
    // code until each of these fields is overwritten, or a reference would be released twice or
    // read after its release.
    m->plan = plan.release();
    m->pub.j_method = id;
    m->lookup = is_constructor ? Lookup::Constructor : is_static ? Lookup::Static : Lookup::Instance;
    // Must come before return_sig.release() below, which empties the holder.
    m->return_kind = sig_kind(return_sig.get());
    // A repeated set-up may name another class, so the cached answer about the earlier one is
    // dropped.
    m->proxy_class = -1;
    m->pub.reflected = reflected.release();
    m->pub.return_sig = return_sig.release();
    m->pub.args_sig = args_sig.release();
    m->pub.is_constructor = is_constructor;
    m->pub.base.is_static = is_static;
    m->pub.base.is_final = is_final;
    m->pub.is_abstract = is_abstract;
    m->pub.is_varargs = is_varargs;
    set_member_names(self, cls, name);
}

// The public object fields start as None so that they can be read before __init__, while plan
// stays null; plan is what is_initialised tests. new_method calls this directly with null args and
// kwargs.
PyObject *method_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = JavaSimpleMember_Type.tp_new(type, args, kwargs);
    if (!self) return nullptr;
    auto *m = as_method(self);
    m->pub.reflected = Py::borrow(Py_None).release();
    m->pub.return_sig = Py::borrow(Py_None).release();
    m->pub.args_sig = Py::borrow(Py_None).release();
    m->proxy_class = -1;
#if TWK_HAVE_VECTORCALL
    // The interpreter reads the entry from the object itself, at the offset given by the type, so
    // it has to be set in every new object.
    m->vectorcall = method_vectorcall;
#endif
    return self;
}

int method_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaMethod.__init__", -1, {
        static const Params params = [] {
            // The index in names is also the index into a: 0 to 2 are required and may be
            // positional, 3 to 6 are keyword-only flags. An omitted flag is a null entry and
            // counts as false.
            Params p;
            p.names[0] = "cls";
            p.names[1] = "name";
            p.names[2] = "definition_or_reflected";
            p.names[3] = "static";
            p.names[4] = "final";
            p.names[5] = "abstract";
            p.names[6] = "varargs";
            p.npositional = 3;
            p.nrequired = 3;
            p.nkwonly = 4;
            return p;
        }();
        Args a;
        parse_args("__init__", params, args, kwargs, a);
        auto flag = [&](int i) { return a[i] && truth(a[i]); };
        method_setup(self, a[0], a[1], a[2], flag(3), flag(4), flag(5), flag(6));
        return 0;
    });
}

// With is_varargs the last signature loses one leading '[' and gains "...", so "[[I" is written as
// the Java form of "[I" followed by "...". An empty tuple gives "()".
Py args_sig_to_java(PyObject *args_sig, bool is_varargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args_sig);
    Py parts = Py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *sig = PyTuple_GET_ITEM(args_sig, i);
        Py text;
        if (is_varargs && i == n - 1) {
            if (python_asserts() && (PyUnicode_GET_LENGTH(sig) == 0 || PyUnicode_READ_CHAR(sig, 0) != '[')) {
                PyErr_SetNone(PyExc_AssertionError);
                throw_error();
            }
            Py element = Py::steal(PyUnicode_Substring(sig, 1, PyUnicode_GET_LENGTH(sig)));
            Py java = sig_to_java(element.get());
            text = Py::steal(PyUnicode_FromFormat("%U...", java.get()));
        } else {
            text = sig_to_java(sig);
        }
        if (PyList_Append(parts.get(), text.get()) < 0) throw_error();
    }
    Py joined = Py::steal(PyUnicode_Join(TWK_ID(", "), parts.get()));
    return Py::steal(PyUnicode_FromFormat("(%U)", joined.get()));
}

// The C entry for the vtable: the caller gets a new reference, or null on failure instead of a C++
// exception.
PyObject *format_declaration_slot(TWKJavaMethodObject *self) {
    return TWK_GUARD("JavaMethod.format_declaration", static_cast<PyObject *>(nullptr),
                     { return format_declaration(reinterpret_cast<PyObject *>(self)).release(); });
}

// An uninitialised method is handled first because format_declaration raises for one, and a repr
// should still work on it.
PyObject *method_repr(PyObject *self) {
    return TWK_GUARD("JavaMethod.__repr__", static_cast<PyObject *>(nullptr), {
        if (!is_initialised(as_method(self))) return PyUnicode_FromString("<JavaMethod (not initialised)>");
        Py declaration = format_declaration(self);
        return PyUnicode_FromFormat("<JavaMethod %U>", declaration.get());
    });
}

// getClass read through a class: the Class object of that class.
PyObject *class_of_class(PyObject *cls, PyObject *) {
    return TWK_GUARD("JavaMethod.__get__.getClass", static_cast<PyObject *>(nullptr), {
        PyObject *klass = reinterpret_cast<PyObject *>(class_ref(cls));
        return wrap_instance(need(model.Class, "Class"), klass).release();
    });
}
// PyCFunction_New keeps a pointer to this definition and does not copy it, so it must have static
// lifetime.
PyMethodDef class_of_class_def = {"getClass", class_of_class, METH_NOARGS, nullptr};

// An obj of None is treated like access through the class. Static methods and constructors come
// back unbound even from an instance, since they take no instance argument.
PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    auto *m = as_method(self);
    if (!obj || obj == Py_None) {
        PyObject *name = m->pub.base.base.name;
        if (type && type != Py_None && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "getClass") == 0) {
            // The class is passed as the function's self and arrives in class_of_class as cls.
            return PyCFunction_New(&class_of_class_def, type);
        }
        return Py::borrow(self).release();
    }
    if (m->pub.base.is_static || m->pub.is_constructor) return Py::borrow(self).release();
    // PyObject_GC_New neither clears the memory nor tracks the object, so every field has to be
    // assigned before the PyObject_GC_Track call, after which the collector may traverse it.
    auto *b = PyObject_GC_New(BoundMethodObj, &BoundMethod_Type);
    if (!b) return nullptr;
#if TWK_HAVE_VECTORCALL
    b->vectorcall = bound_vectorcall;
#endif
    b->method = Py::borrow(self).release();
    b->obj = Py::borrow(obj).release();
    PyObject_GC_Track(b);
    return reinterpret_cast<PyObject *>(b);
}

// Untracking comes first so that the collector cannot visit a half-cleared object. This replaces
// the base type's deallocator, so the base fields cls and name are dropped here as well.
void method_dealloc(PyObject *self) {
    auto *m = as_method(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(m->pub.reflected);
    Py_CLEAR(m->pub.return_sig);
    Py_CLEAR(m->pub.args_sig);
    Py_CLEAR(m->plan);
    Py_CLEAR(m->pub.base.base.cls);
    Py_CLEAR(m->pub.base.base.name);
    Py_TYPE(self)->tp_free(self);
}

int method_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = as_method(self);
    Py_VISIT(m->pub.reflected);
    Py_VISIT(m->pub.args_sig);
    return member_traverse(self, visit, arg);
}

// reflected is set to None before the old value goes, because releasing it may run Python code
// that reads the field. The plan and signatures are left in place.
int method_clear(PyObject *self) {
    auto *m = as_method(self);
    Py old = Py::steal_nullable(m->pub.reflected);
    m->pub.reflected = Py::borrow(Py_None).release();
    member_clear_fields(self);
    return 0;
}

// The virtual flag of a bound call: whether the wrapper's _tarnwick_real_obj is not None.
bool wants_virtual(PyObject *obj) {
    // The generic lookup comes first and bypasses attribute hooks defined by the wrapper's class.
    // Only an AttributeError leads to the full lookup; another error is passed on.
    PyObject *real = PyObject_GenericGetAttr(obj, TWK_ID("_tarnwick_real_obj"));
    if (!real) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return attr(obj, "_tarnwick_real_obj").get() != Py_None;
    }
    Py keep = Py::steal(real);
    return real != Py_None;
}

// The stack array holds the instance and up to 7 arguments; with 8 arguments nargs + 1 is 9 and
// the vector is used. The pointers are borrowed, so the caller must keep the arguments alive for
// the whole call.
Py call_with_instance(PyObject *method, PyObject *obj, PyObject *const *args, Py_ssize_t nargs) {
    const bool is_virtual = wants_virtual(obj);
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **all = small;
    if (nargs + 1 > 8) {
        large.resize(static_cast<size_t>(nargs) + 1);
        all = large.data();
    }
    all[0] = obj;
    for (Py_ssize_t i = 0; i < nargs; ++i) all[i + 1] = args[i];
    return call_method(method, all, nargs + 1, is_virtual);
}

// Keywords are refused, and first_kw is read only when has_kw is true. A null result from the call
// means that a Java exception is already set as the Python exception, so just a traceback entry is
// added and null returned.
PyObject *bound_call_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, bool has_kw, PyObject *first_kw) {
    return TWK_GUARD("JavaMethod.__get__.bound", static_cast<PyObject *>(nullptr), {
        if (has_kw) raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "bound", first_kw);
        auto *b = reinterpret_cast<BoundMethodObj *>(self);
        Py result = call_with_instance(b->method, b->obj, args, nargs);
        if (!result) add_traceback("JavaMethod.__get__.bound", __FILE__, __LINE__);
        return result.release();
    });
}

#if !TWK_HAVE_VECTORCALL
PyObject *bound_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *first_kw = nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        Py_ssize_t pos = 0;
        PyObject *value;
        // One step is enough: the error message names a single keyword. The key is borrowed from
        // kwargs.
        PyDict_Next(kwargs, &pos, &first_kw, &value);
    }
    return bound_call_impl(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), first_kw != nullptr, first_kw);
}
#endif

// PyObject_GC_Del matches the PyObject_GC_New in method_descr_get.
void bound_dealloc(PyObject *self) {
    auto *b = reinterpret_cast<BoundMethodObj *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(b->method);
    Py_CLEAR(b->obj);
    PyObject_GC_Del(self);
}

int bound_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *b = reinterpret_cast<BoundMethodObj *>(self);
    Py_VISIT(b->method);
    Py_VISIT(b->obj);
    return 0;
}

// Dropping obj breaks cycles that run through the instance; method is held until bound_dealloc.
int bound_clear(PyObject *self) {
    auto *b = reinterpret_cast<BoundMethodObj *>(self);
    Py_CLEAR(b->obj);
    return 0;
}

// Shows the type of the instance, not the instance, so the instance's own __repr__ is not run.
PyObject *bound_repr(PyObject *self) {
    auto *b = reinterpret_cast<BoundMethodObj *>(self);
    return PyUnicode_FromFormat("<bound %R of %R>", b->method, Py_TYPE(b->obj));
}

}  // namespace

#if TWK_HAVE_VECTORCALL
PyObject *bound_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // kwnames may be null or an empty tuple; both mean that no keywords were given.
    const bool has_kw = kwnames && PyTuple_GET_SIZE(kwnames) > 0;
    // nargsf can carry a flag bit beside the count, which PyVectorcall_NARGS masks off.
    return bound_call_impl(self, args, PyVectorcall_NARGS(nargsf), has_kw,
                           has_kw ? PyTuple_GET_ITEM(kwnames, 0) : nullptr);
}
#endif

Py format_declaration(PyObject *method) {
    if (!PyObject_TypeCheck(method, &JavaMethod_Type)) raise(PyExc_TypeError, "overload is not a JavaMethod");
    auto *m = as_method(method);
    if (!is_initialised(m)) raise_uninitialised(method);
    // Held: the class's attribute hooks, run for the full name, may re-initialise the method.
    Py return_sig = Py::borrow(m->pub.return_sig), args_sig = Py::borrow(m->pub.args_sig);
    // Copied together with the signatures, so that a re-initialisation during member_fqn cannot
    // pair the old args_sig with a new flag.
    const bool is_varargs = m->pub.is_varargs;
    Py modifiers = format_modifiers(method);
    Py ret = sig_to_java(return_sig.get());
    Py name = member_fqn(method);
    Py args = args_sig_to_java(args_sig.get(), is_varargs);
    // No space is placed between modifiers and return type, so any separator has to be part of
    // what format_modifiers returns.
    return Py::steal(PyUnicode_FromFormat("%U%U %U%U", modifiers.get(), ret.get(), name.get(), args.get()));
}

// is_static matters only for a signature string; for a reflected object method_setup finds all the
// flags itself. If the set-up throws, the unfinished object is released with m.
Py new_method(PyObject *cls, PyObject *name, PyObject *definition_or_reflected, bool is_static) {
    Py m = Py::steal(method_new(&JavaMethod_Type, nullptr, nullptr));
    method_setup(m.get(), cls, name, definition_or_reflected, is_static, false, false, false);
    return m;
}

// The result is borrowed: it lasts only until the method is set up again or freed. It is None for
// a method that was never initialised.
PyObject *method_args_sig(PyObject *method) {
    if (!PyObject_TypeCheck(method, &JavaMethod_Type)) raise(PyExc_TypeError, "overload is not a JavaMethod");
    return as_method(method)->pub.args_sig;
}

Py call_bound(PyObject *member, PyObject *obj, PyObject *const *args, Py_ssize_t nargs) {
    if (PyObject_TypeCheck(member, &JavaMethod_Type)) {
        auto *m = as_method(member);
        // The same condition as in method_descr_get, so the call behaves as if bound first but
        // saves creating the bound object.
        if (obj && obj != Py_None && !m->pub.base.is_static && !m->pub.is_constructor) {
            return call_with_instance(member, obj, args, nargs);
        }
        // Without a bound instance the arguments go through unchanged, so for an instance method
        // args[0] has to be the instance, and dispatch is not virtual.
        return call_method(member, args, nargs, false);
    }
    // Members of other types go through the ordinary descriptor protocol; one without __get__ is
    // called as it is.
    descrgetfunc get = Py_TYPE(member)->tp_descr_get;
    Py bound = get ? Py::steal(get(member, obj ? obj : Py_None, obj ? reinterpret_cast<PyObject *>(Py_TYPE(obj)) : Py_None))
                   : Py::borrow(member);
    Py tuple = Py::steal(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py::borrow(args[i]).release());
    // A null result is handed on with the Python exception set, as call_method does for Java
    // exceptions.
    return Py::steal_nullable(PyObject_Call(bound.get(), tuple.get(), nullptr));
}

void ready_method_types() {
    // The base table is copied by value, so it must be complete before this runs; later changes to
    // it would not reach JavaMethod.
    JavaMethod_vtable.base = JavaSimpleMember_vtable;
    JavaMethod_vtable.format_declaration = format_declaration_slot;
    fill_method_slots();

    PyTypeObject &t = JavaMethod_Type;
    init_member_type(t, "java.tarnwick.JavaMethod", sizeof(JavaMethodObj), &JavaSimpleMember_Type);
    t.tp_new = method_new;
    t.tp_init = method_init;
    t.tp_repr = method_repr;
    t.tp_descr_get = method_descr_get;
    t.tp_dealloc = method_dealloc;
    t.tp_traverse = method_traverse;
    t.tp_clear = method_clear;
    // All slots, these included, must be in place before ready_type.
    set_call_slots(t, TWK_VECTORCALL_OFFSET(JavaMethodObj), method_tp_call);
    ready_type(&JavaMethod_Type, &JavaMethod_vtable, "JavaMethod");

    PyTypeObject &b = BoundMethod_Type;
    b.tp_name = "java.tarnwick.JavaMethod.bound";
    b.tp_basicsize = sizeof(BoundMethodObj);
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so bound_dealloc needs to handle
    // exactly this layout.
    b.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    b.tp_dealloc = bound_dealloc;
    b.tp_traverse = bound_traverse;
    b.tp_clear = bound_clear;
    b.tp_repr = bound_repr;
    // bound_call is compiled only for builds without vectorcall; in the others TWK_TUPLE_CALL
    // discards the name and passes null.
    set_call_slots(b, TWK_VECTORCALL_OFFSET(BoundMethodObj), TWK_TUPLE_CALL(bound_call));
    if (PyType_Ready(&BoundMethod_Type) < 0) throw_error();
}

}  // namespace twk
