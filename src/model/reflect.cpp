// Lazy member reflection: members are looked up one name at a time through
// the class's Reflector and cached in the class's own dictionary.
#include "model/descriptors.h"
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

// ---- Remembered misses ----------------------------------------------------------
// A name that reflection with inheritance found nowhere on a class is kept
// in the class's set of misses: Java classes gain no members, so it is not
// asked of Java again. Python attributes added later (to the class, a base
// or an instance) are still found by the lookup that follows the reflection
// test. Only exact str names are kept, so a lookup runs no Python code; the
// set is bounded, past that names are reflected at each access as before.

constexpr Py_ssize_t kMaxMisses = 4096;

bool known_miss(PyObject *cls, PyObject *name) {
    if (!is_java_class(cls) || !PyUnicode_CheckExact(name)) return false;
    PyObject *misses = reinterpret_cast<JavaClassObject *>(cls)->misses;
    if (!misses) return false;
    const int r = PySet_Contains(misses, name);
    if (r < 0) throw_error();
    return r != 0;
}

void remember_miss(PyObject *cls, PyObject *name) {
    if (!is_java_class(cls) || !PyUnicode_CheckExact(name)) return;
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    if (!jc->misses) {
        Py fresh = Py::steal(PySet_New(nullptr));
        // Making the set may collect, which can run another thread's code.
        if (!jc->misses) jc->misses = fresh.release();
    }
    Py misses = Py::borrow(jc->misses);
    if (PySet_GET_SIZE(misses.get()) < kMaxMisses && PySet_Add(misses.get(), name) < 0) throw_error();
}

// ---- Hidden interface statics ---------------------------------------------------
// The entry of a class whose bases have a name only as static methods of
// interfaces, which Java does not inherit: it hides them from the class
// attribute lookup, so the name reads as missing on the class and its
// instances. Not a data descriptor: an instance attribute of that name wins.

struct HiddenStaticObject {
    PyObject_HEAD
    PyObject *name;  // owned str
};

PyTypeObject HiddenStatic_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool is_hidden_static(PyObject *o) noexcept { return Py_TYPE(o) == &HiddenStatic_Type; }

Py hidden_static(PyObject *name) {
    Py self = Py::steal(PyObject_New(HiddenStaticObject, &HiddenStatic_Type));
    self.as<HiddenStaticObject>()->name = Py::borrow(name).release();
    return self;
}

PyObject *hidden_static_get(PyObject *self, PyObject *obj, PyObject *type) {
    PyObject *name = reinterpret_cast<HiddenStaticObject *>(self)->name;
    if (obj && obj != Py_None) {
        return PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(obj)->tp_name,
                            name);
    }
    const char *type_name = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "?";
    return PyErr_Format(PyExc_AttributeError, "type object '%.50s' has no attribute '%U'", type_name, name);
}

PyObject *hidden_static_repr(PyObject *self) {
    return PyUnicode_FromFormat("<interface statics %R, not inherited>", reinterpret_cast<HiddenStaticObject *>(self)->name);
}

void hidden_static_dealloc(PyObject *self) {
    Py name = Py::steal_nullable(reinterpret_cast<HiddenStaticObject *>(self)->name);
    Py_TYPE(self)->tp_free(self);
}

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

// The reserved word that `name` is the alias of ("from" for "from_"), or null.
Py alias_stem(PyObject *name) {
    if (!PyUnicode_Check(name)) return Py();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n < 2 || PyUnicode_READ_CHAR(name, n - 1) != '_') return Py();
    Py stem = Py::steal(PyUnicode_Substring(name, 0, n - 1));
    return is_reserved_word(stem.get()) ? stem : Py();
}

bool is_interface(PyObject *cls) {
    Py klass = wrap_instance(need(model.Class, "Class"), reinterpret_cast<PyObject *>(class_ref(cls)));
    return truth(call(attr(klass.get(), "isInterface").get()).get());
}

bool is_static_method(PyObject *m) {
    return PyObject_TypeCheck(m, &JavaMethod_Type) && as_method(m)->pub.base.is_static;
}

// What `base` passes on to `cls` of its member `found`: Java inherits no
// static method of an interface. Only the interface's own statics can be in
// its result, since its bases' were dropped the same way. None when nothing
// is left.
Py inheritable(PyObject *cls, PyObject *name, PyObject *base, PyObject *found) {
    if (PyObject_TypeCheck(found, &JavaMethod_Type)) {
        return is_static_method(found) && is_interface(base) ? none() : Py::borrow(found);
    }
    if (!PyObject_TypeCheck(found, &JavaMultipleMethod_Type)) return Py::borrow(found);
    PyObject *methods = multiple_methods(found);
    if (!methods || !PyList_Check(methods)) return Py::borrow(found);
    Py kept = Py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject *m = PyList_GET_ITEM(methods, i);
        if (!is_static_method(m) && PyList_Append(kept.get(), m) < 0) throw_error();
    }
    const Py_ssize_t n = PyList_GET_SIZE(kept.get());
    if (n == PyList_GET_SIZE(methods) || !is_interface(base)) return Py::borrow(found);
    if (n == 0) return none();
    if (n == 1) return Py::borrow(PyList_GET_ITEM(kept.get(), 0));
    return new_multiple_method(cls, name, kept.get());
}

Py reflect_name(PyObject *cls, PyObject *name, PyObject *stem, bool inherit);

// The member that `base` has under `name` itself, reflected and cached in
// the base on first need. An alias that the base cached for its own stem
// (the very value under the stem) is no member of that name.
Py base_member(PyObject *base, PyObject *name, PyObject *stem) {
    PyObject *d = type_dict(base);
    PyObject *own = PyDict_GetItemWithError(d, name);
    if (!own && PyErr_Occurred()) throw_error();
    if (own) {
        PyObject *under_stem = stem ? PyDict_GetItemWithError(d, stem) : nullptr;
        if (!under_stem && PyErr_Occurred()) throw_error();
        return under_stem == own ? none() : Py::borrow(own);
    }
    if (known_miss(base, name)) return none();
    Py found = reflect_name(base, name, stem, true);
    if (truth(found.get())) {
        store(base, name, found.get());
    } else if (!stem) {
        remember_miss(base, name);  // an alias could still resolve through its stem
    }
    return found;
}

// The member of that very name: inherited from the first Java base that has
// one, merged with the class's own; a hidden static when the bases have the
// name only as interface statics and nothing else is found. `stem` is the
// reserved word when `name` is its alias, else null.
Py reflect_name(PyObject *cls, PyObject *name, PyObject *stem, bool inherit) {
    Py inherited = none();
    bool hidden = false;
    if (inherit) {
        PyObject *object_class = need(model.JavaObject, "JavaObject");
        PyObject *bases = reinterpret_cast<PyTypeObject *>(cls)->tp_bases;
        for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases); ++i) {
            PyObject *base = PyTuple_GET_ITEM(bases, i);
            if (!PyType_Check(base) || !is_subclass(base, object_class)) continue;
            Py found = base_member(base, name, stem);
            if (is_hidden_static(found.get())) {
                hidden = true;
                continue;
            }
            Py kept = inheritable(cls, name, base, found.get());
            if (is_member(kept.get())) {
                inherited = kept;
                break;
            }
            if (is_member(found.get())) hidden = true;
            // Keep the first thing found (a nested class) over a later base's nothing.
            if (inherited.get() == Py_None) inherited = kept;
        }
    }
    Py member = is_proxy_class(cls) ? inherited : find_member(cls, name, inherited.get());
    return hidden && !truth(member.get()) ? hidden_static(name) : member;
}

}  // namespace

void reflect_if_needed(PyObject *cls, PyObject *name) {
    if (known_miss(cls, name)) return;
    const int own = PyDict_Contains(type_dict(cls), name);
    if (own < 0) throw_error();
    if (own) return;
    const int special = PySet_Contains(model.special_attrs, name);
    if (special < 0) throw_error();
    if (!special) reflect_member(cls, name, true);
}

Py reflect_member(PyObject *cls, PyObject *name, bool inherit) {
    PyObject *own = PyDict_GetItemWithError(type_dict(cls), name);
    if (own) return Py::borrow(own);
    if (PyErr_Occurred()) throw_error();
    if (inherit && known_miss(cls, name)) return none();
    Py stem = alias_stem(name);
    Py member = reflect_name(cls, name, stem.get(), inherit);
    if (truth(member.get())) {
        store(cls, name, member.get());
        return member;
    }
    // The stem is resolved on this class, with its own inheritance, so that
    // an alias a base cached for its own stem never hides this class's.
    if (stem) {
        Py aliased = reflect_member(cls, stem.get(), inherit);
        if (truth(aliased.get())) {
            store(cls, name, aliased.get());
            return aliased;
        }
    }
    if (inherit) remember_miss(cls, name);
    return none();
}

Py get_reflector(PyObject *cls) {
    PyObject *cached = PyDict_GetItemWithError(type_dict(cls), TWK_ID("_tarnwick_reflector"));
    if (cached && truth(cached)) return Py::borrow(cached);
    if (PyErr_Occurred()) throw_error();
    Py klass_wrapper = wrap_instance(need(model.Class, "Class"), reinterpret_cast<PyObject *>(class_ref(cls)));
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

void ready_reflect_types() {
    PyTypeObject &t = HiddenStatic_Type;
    t.tp_name = "java.tarnwick.HiddenStatic";
    t.tp_basicsize = sizeof(HiddenStaticObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_dealloc = hidden_static_dealloc;
    t.tp_repr = hidden_static_repr;
    t.tp_descr_get = hidden_static_get;
    if (PyType_Ready(&HiddenStatic_Type) < 0) throw_error();
}

}  // namespace twk
