// Lazy member reflection: members are looked up one name at a time through
// the class's Reflector and cached in the class's own dictionary.
#include "model/model.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <vector>

namespace twk {

namespace {

PyObject *iskeyword = nullptr;      // keyword.iskeyword
PyObject *extra_reserved = nullptr;  // EXTRA_RESERVED_WORDS

bool is_reserved_word(PyObject *word) {
    if (!iskeyword) {
        Py keyword = get_global("keyword");
        iskeyword = attr(keyword.get(), "iskeyword").release();
        extra_reserved = get_global("EXTRA_RESERVED_WORDS").release();
    }
    if (truth(call(iskeyword, word).get())) return true;
    const int r = PySet_Contains(extra_reserved, word);
    if (r < 0) throw_error();
    return r != 0;
}

void store(PyObject *cls, PyObject *name, PyObject *value) {
    if (PyType_Type.tp_setattro(cls, name, value) < 0) throw_error();
}

bool is_proxy_class(PyObject *cls) { return model.ProxyClass && is_instance(cls, model.ProxyClass); }

// The first method of each argument-signature tuple, in order.
Py apply_overrides(PyObject *methods) {
    Py result = Py::steal(PyList_New(0));
    Py seen = Py::steal(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject *m = PyList_GET_ITEM(methods, i);
        PyObject *sig = method_args_sig(m);
        const int known = PySet_Contains(seen.get(), sig);
        if (known < 0) throw_error();
        if (known) continue;
        if (PySet_Add(seen.get(), sig) < 0 || PyList_Append(result.get(), m) < 0) throw_error();
    }
    return result;
}

}  // namespace

void reflect_if_needed(PyObject *cls, PyObject *name) {
    const int special = PySet_Contains(model.special_attrs, name);
    if (special < 0) throw_error();
    if (special) return;
    const int own = PyDict_Contains(type_dict(cls), name);
    if (own < 0) throw_error();
    if (!own) reflect_member(cls, name, true);
}

Py reflect_member(PyObject *cls, PyObject *name, bool inherit) {
    PyObject *own = PyDict_GetItemWithError(type_dict(cls), name);
    if (own) return Py::borrow(own);
    if (PyErr_Occurred()) throw_error();

    Py inherited = none();
    if (inherit) {
        PyObject *object_class = need(model.JavaObject, "JavaObject");
        PyObject *bases = reinterpret_cast<PyTypeObject *>(cls)->tp_bases;
        for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases); ++i) {
            PyObject *base = PyTuple_GET_ITEM(bases, i);
            if (!PyType_Check(base) || !is_subclass(base, object_class)) continue;
            Py found = reflect_member(base, name, true);
            if (is_member(found.get())) {
                inherited = found;
                break;
            }
            // Keep the first thing found (a nested class) over a later base's nothing.
            if (inherited.get() == Py_None) inherited = found;
        }
    }
    Py member = is_proxy_class(cls) ? inherited : find_member(cls, name, inherited.get());
    if (truth(member.get())) {
        store(cls, name, member.get());
        return member;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n > 1 && PyUnicode_READ_CHAR(name, n - 1) == '_') {
        Py stem = Py::steal(PyUnicode_Substring(name, 0, n - 1));
        if (is_reserved_word(stem.get())) {
            Py aliased = reflect_member(cls, stem.get(), inherit);
            if (truth(aliased.get())) {
                store(cls, name, aliased.get());
                return aliased;
            }
        }
    }
    return none();
}

Py get_reflector(PyObject *cls) {
    PyObject *cached = PyDict_GetItemWithError(type_dict(cls), TWK_ID("_tarnwick_reflector"));
    if (cached && truth(cached)) return Py::borrow(cached);
    if (PyErr_Occurred()) throw_error();
    PyObject *klass = PyDict_GetItemWithError(type_dict(cls), TWK_ID("_tarnwick_j_klass"));
    if (!klass) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, TWK_ID("_tarnwick_j_klass"));
        throw_error();
    }
    Py klass_wrapper = wrap_instance(need(model.Class, "Class"), klass);
    Py new_instance = attr(need(model.Reflector, "Reflector"), "newInstance");
    Py reflector = call(new_instance.get(), klass_wrapper.get());
    store(cls, TWK_ID("_tarnwick_reflector"), reflector.get());
    return reflector;
}

Py find_member(PyObject *cls, PyObject *name, PyObject *inherited) {
    Py reflector = get_reflector(cls);
    Py reflected = call(attr(reflector.get(), "getMethods").get(), name);
    Py methods = Py::steal(PyList_New(0));
    if (reflected.get() != Py_None) {
        Py iter = Py::steal(PyObject_GetIter(reflected.get()));
        while (Py m = Py::steal_nullable(PyIter_Next(iter.get()))) {
            Py method = new_method(cls, name, m.get());
            if (PyList_Append(methods.get(), method.get()) < 0) throw_error();
        }
        if (PyErr_Occurred()) throw_error();
    }
    if (inherited && PyObject_TypeCheck(inherited, &JavaMethod_Type)) {
        if (PyList_Append(methods.get(), inherited) < 0) throw_error();
    } else if (inherited && PyObject_TypeCheck(inherited, &JavaMultipleMethod_Type)) {
        PyObject *inherited_methods = multiple_methods(inherited);
        if (!inherited_methods || !PyList_Check(inherited_methods)) raise(PyExc_TypeError, "methods is not a list");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inherited_methods); ++i) {
            if (PyList_Append(methods.get(), PyList_GET_ITEM(inherited_methods, i)) < 0) throw_error();
        }
    }
    if (PyList_GET_SIZE(methods.get()) > 0) {
        Py kept = apply_overrides(methods.get());
        if (PyList_GET_SIZE(kept.get()) == 1) return Py::borrow(PyList_GET_ITEM(kept.get(), 0));
        return new_multiple_method(cls, name, kept.get());
    }
    Py field = call(attr(reflector.get(), "getField").get(), name);
    if (field.get() != Py_None) return new_field(cls, name, field.get());
    Py nested = call(attr(reflector.get(), "getNestedClass").get(), name);
    if (nested.get() != Py_None) {
        Py nested_name = call(attr(nested.get(), "getName").get());
        return lookup_class(nested_name.get());
    }
    return Py::borrow(inherited ? inherited : Py_None);
}

}  // namespace twk
