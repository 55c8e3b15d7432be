/*
 * Wraps static FunctionDef records in a callable Python type, so that C++ functions bind as
 * methods, carry attributes and pickle by name. ready_function_type has to run before
 * make_function creates the first object. A call enters function_call, which serves the
 * no-argument and one-argument forms itself and sends the rest through parse_args into an Args for
 * the general form. parse_args reports errors by throwing, and function_call turns the throw into
 * the null return the interpreter expects.
 */
#include "function.h"

#include "errors.h"
#include "module_state.h"

#include <structmember.h>

#include <cstring>

namespace twk {

namespace {

// The definition is pointed to, not owned or copied; the object fields are owned references. The
// dictionary stays null until attributes are first needed.
struct FunctionObject {
    PyObject_HEAD
    const FunctionDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *dict;
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Words the message by the limit that was missed. With one required parameter out of three, no
// arguments give "at least 1 positional argument (0 given)" and four give "at most 3 positional
// arguments (4 given)".
[[noreturn]] void raise_count(const char *func, const Params &p, Py_ssize_t given) {
    const int max = p.npositional;
    const int min = p.nrequired;
    const char *how;
    Py_ssize_t count;
    if (min == max) {
        how = "exactly";
        count = min;
    } else if (given < min) {
        how = "at least";
        count = min;
    } else {
        how = "at most";
        count = max;
    }
    raisef(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, how, count,
           count == 1 ? "" : "s", given);
}

// The index found is also the parameter's place in Args::v, where keyword-only parameters follow
// the positional ones. An unknown name gives -1.
int find_param(const Params &p, PyObject *key) {
    const int n = p.npositional + p.nkwonly;
    for (int i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) return i;
    }
    return -1;
}

}  // namespace

// The values stored in `out` are borrowed, so args and kwargs must outlive it. `out` must arrive
// with its slots null, because a filled slot is taken to mean that the argument was already given.
void parse_args(const char *func, const Params &p, PyObject *args, PyObject *kwargs, Args &out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > p.npositional && !p.varargs) raise_count(func, p, nargs);
    // With two positional parameters and *args, the call f(1, 2, 3) takes two values into the
    // slots and leaves (3,) for varargs. Without extras varargs is an empty tuple, not null.
    const Py_ssize_t ntaken = nargs < p.npositional ? nargs : p.npositional;
    for (Py_ssize_t i = 0; i < ntaken; ++i) out.v[i] = PyTuple_GET_ITEM(args, i);
    if (p.varargs) out.varargs = Py::steal(PyTuple_GetSlice(args, ntaken, nargs));
    if (p.varkw) out.varkw = Py::steal(PyDict_New());

    if (kwargs && PyDict_Size(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raisef(PyExc_TypeError, "%.200s() keywords must be strings", func);
            const int i = find_param(p, key);
            if (i < 0) {
                if (!p.varkw) raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
                if (PyDict_SetItem(out.varkw.get(), key, value) < 0) throw_error();
                continue;
            }
            // The slot was filled by position, as in f(1, a=2) where `a` is the first parameter.
            if (out.v[i]) raisef(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", func, key);
            out.v[i] = value;
        }
    }
    for (int i = 0; i < p.nrequired; ++i) {
        // The count reported is of positional arguments alone: with two required parameters,
        // f(b=1) says "exactly 2 positional arguments (0 given)".
        if (!out.v[i]) raise_count(func, p, nargs);
    }
    if (!p.kwonly_optional) {
        for (int i = p.npositional; i < p.npositional + p.nkwonly; ++i) {
            if (!out.v[i]) raisef(PyExc_TypeError, "%s() needs keyword-only argument %s", func, p.names[i]);
        }
    }
}

namespace {

PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    const FunctionDef &def = *f->def;
    // An empty keyword dictionary counts as no keywords, so f(**{}) is accepted by the forms that
    // take none.
    const bool has_kw = kwargs && PyDict_Size(kwargs) > 0;
    if (def.noargs || def.onearg) {
        if (has_kw) return PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name);
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        if (def.noargs) {
            if (n != 0)
                return PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def.name, n);
            return def.noargs();
        }
        if (n != 1)
            return PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", def.name, n);
        return def.onearg(PyTuple_GET_ITEM(args, 0));
    }
    // Declared outside the try block so that the values it owns, the *args tuple and **kwargs
    // dictionary, live through the call below.
    Args parsed;
    try {
        parse_args(def.name, def.params, args, kwargs, parsed);
    } catch (const PyError &) {
        return nullptr;
    } catch (...) {
        set_error_from_cpp();
        return nullptr;
    }
    // Called outside the try block, so the function must signal failure by returning null with an
    // exception set, not by throwing. The same holds for the two short forms above.
    return def.general(parsed);
}

// Lookup through a class passes a null object and yields the function itself; lookup through an
// instance yields a bound method that puts the instance first in the arguments.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Untracked first, so that a collection set off by one of the releases below cannot traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    PyObject_GC_Del(self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    return 0;
}

// Dropping the dictionary breaks cycles that run through an attribute stored on the function.
int function_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->dict);
    return 0;
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled by reference: the module attribute of the same name.
PyObject *function_reduce(PyObject *self, PyObject *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // pickle takes a string result as the name of a global, so attributes set on the function are
    // not saved.
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The name and qualified name are read-only, so Python code cannot change the name that __reduce__
// returns; the module and doc fields can be assigned.
PyMemberDef function_members[] = {
    {const_cast<char *>("__name__"), T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {const_cast<char *>("__qualname__"), T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {const_cast<char *>("__module__"), T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {const_cast<char *>("__doc__"), T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {const_cast<char *>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void ready_function_type() {
    // Makes a repeated call harmless: the slots are filled in once.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = "tarnwick_function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_call = function_call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_members = function_members;
    FunctionType.tp_getset = function_getset;
    // Tells the generic attribute code where the dictionary is; the __dict__ getter relies on it
    // too and creates the dictionary on first access.
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    // Has to come after the assignments above, since it builds the type's attributes from these
    // tables and inherits the slots left empty.
    if (PyType_Ready(&FunctionType) < 0) throw_error();
}

Py make_function(const FunctionDef &def) {
    // The strings are made before the object, so a failure here leaves no half-filled function
    // behind.
    Py name = Py::steal(PyUnicode_InternFromString(def.name));
    Py qualname = Py::steal(PyUnicode_FromString(def.qualname));
    Py doc = def.doc ? Py::steal(PyUnicode_FromString(def.doc)) : none();
    Py module = Py::steal(PyUnicode_FromString("java.tarnwick"));
    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw_error();
    f->def = &def;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = doc.release();
    f->dict = nullptr;
    // Tracked last, when each field holds a valid reference or null, because the collector may
    // traverse the object from here on.
    PyObject_GC_Track(f);
    return Py::steal(f);
}

// Binds under the plain name, not the qualified one. set_module must have run, as set_global
// writes to that module's dictionary.
Py bind_function(const FunctionDef &def) {
    Py f = make_function(def);
    set_global(def.name, f.get());
    return f;
}

}  // namespace twk
