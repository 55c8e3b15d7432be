// Lazy member reflection: members are looked up one name at a time through
// the class's Reflector and cached in the class's own dictionary.
#include "model/descriptors.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <utility>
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

// ---- Remembered misses and hidden names ------------------------------------------
// A name that reflection with inheritance found nowhere on a class is kept
// in the class's set of misses: Java classes gain no members, so it is not
// asked of Java again. A name that the class's bases have only as static
// methods of interfaces, which Java does not inherit, is kept in its table
// of hidden names instead (the value is its hidden entry): the lookup
// passes over those statics (visible_lookup). Python attributes added later
// (to the class, a base or an instance) are still found by the lookup that
// follows the reflection test. Only exact str names are kept, so a lookup
// runs no Python code; each table is bounded, past that names are reflected
// at each access as before.

constexpr Py_ssize_t kMaxRemembered = 4096;

[[gnu::hot]] bool known_miss(PyObject *cls, PyObject *name) {
    if (!is_java_class(cls) || !PyUnicode_CheckExact(name)) return false;
    PyObject *misses = reinterpret_cast<JavaClassObject *>(cls)->misses;
    if (!misses) return false;
    const int r = PySet_Contains(misses, name);
    if (r < 0) throw_error();
    return r != 0;
}

// Makes the table in `slot` on first use (new reference).
Py table_in(PyObject *&slot, PyObject *(*make)()) {
    if (!slot) {
        Py fresh = Py::steal(make());
        // Making it may collect, which can run another thread's code.
        if (!slot) slot = fresh.release();
    }
    return Py::borrow(slot);
}

void remember_unfound(PyObject *cls, PyObject *name, bool hidden) {
    if (!is_java_class(cls) || !PyUnicode_CheckExact(name)) return;
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    if (hidden) {
        Py table = table_in(jc->hidden, PyDict_New);
        if (PyDict_GET_SIZE(table.get()) < kMaxRemembered && PyDict_SetItem(table.get(), name, Py_False) < 0) {
            throw_error();
        }
    } else {
        Py misses = table_in(jc->misses, [] { return PySet_New(nullptr); });
        if (PySet_GET_SIZE(misses.get()) < kMaxRemembered && PySet_Add(misses.get(), name) < 0) throw_error();
    }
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

// Whether the Java class is an interface, asked of Java once per class.
bool is_interface(PyObject *cls) {
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    if (is_java_class(cls) && jc->interface_state) return jc->interface_state == 2;
    Py klass = wrap_instance(need(model.Class, "Class"), reinterpret_cast<PyObject *>(class_ref(cls)));
    const bool interface = truth(call(attr(klass.get(), "isInterface").get()).get());
    if (is_java_class(cls)) jc->interface_state = interface ? 2 : 1;
    return interface;
}

// Whether `later`, an inherited method with the parameter types of the
// inherited `kept` that an earlier base passed on, is the one Java gives
// `cls` instead: for a class, a class's method wins over an interface's;
// else the one of the more specific declaring type wins. (An interface
// has java.lang.Object's class as a base, but its superinterfaces' methods
// come before Object's.)
bool overrides_inherited(PyObject *cls, PyObject *kept, PyObject *later) {
    // Held: asking Java lets other threads run, which may rebind a member's class.
    Py kept_cls = Py::borrow(as_member(kept)->cls), later_cls = Py::borrow(as_member(later)->cls);
    if (kept_cls.get() == later_cls.get() || !is_java_class(kept_cls.get()) || !is_java_class(later_cls.get())) {
        return false;
    }
    if (!is_interface(cls)) {
        const bool kept_in_interface = is_interface(kept_cls.get());
        if (kept_in_interface != is_interface(later_cls.get())) return kept_in_interface;
    }
    return is_subclass(later_cls.get(), kept_cls.get());
}

// The inherited methods with one of each parameter-type tuple, in the order
// first met; for each tuple the method Java gives `cls` (overrides_inherited).
Py merge_inherited(PyObject *cls, PyObject *methods) {
    if (PyList_GET_SIZE(methods) < 2) return Py::borrow(methods);
    Py result = Py::steal(PyList_New(0));
    Py where = Py::steal(PyDict_New());  // args_sig -> index in result
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject *m = PyList_GET_ITEM(methods, i);
        PyObject *sig = method_args_sig(m);
        PyObject *at = PyDict_GetItemWithError(where.get(), sig);
        if (!at && PyErr_Occurred()) throw_error();
        if (!at) {
            Py index = Py::steal(PyLong_FromSsize_t(PyList_GET_SIZE(result.get())));
            if (PyDict_SetItem(where.get(), sig, index.get()) < 0 || PyList_Append(result.get(), m) < 0) throw_error();
            continue;
        }
        const Py_ssize_t k = PyLong_AsSsize_t(at);
        if (overrides_inherited(cls, PyList_GET_ITEM(result.get(), k), m)) {
            if (PyList_SetItem(result.get(), k, Py::borrow(m).release()) < 0) throw_error();
        }
    }
    return result;
}

bool is_static_method(PyObject *m) noexcept {
    return PyObject_TypeCheck(m, &JavaMethod_Type) && as_method(m)->pub.base.is_static;
}

// The overloads of a JavaMultipleMethod (borrowed list), or null when it has none to merge.
PyObject *overloads_of(PyObject *member) noexcept {
    PyObject *methods = multiple_methods(member);
    return methods && PyList_Check(methods) ? methods : nullptr;
}

// Whether `member` is a method member with a static overload.
bool any_static_method(PyObject *member) noexcept {
    if (PyObject_TypeCheck(member, &JavaMethod_Type)) return is_static_method(member);
    if (!PyObject_TypeCheck(member, &JavaMultipleMethod_Type)) return false;
    PyObject *methods = overloads_of(member);
    for (Py_ssize_t i = 0; methods && i < PyList_GET_SIZE(methods); ++i) {
        if (is_static_method(PyList_GET_ITEM(methods, i))) return true;
    }
    return false;
}

// Whether `member` is a method member whose overloads are all static.
bool only_static_methods(PyObject *member) noexcept {
    if (PyObject_TypeCheck(member, &JavaMethod_Type)) return is_static_method(member);
    if (!PyObject_TypeCheck(member, &JavaMultipleMethod_Type)) return false;
    PyObject *methods = overloads_of(member);
    if (!methods || PyList_GET_SIZE(methods) == 0) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        if (!is_static_method(PyList_GET_ITEM(methods, i))) return false;
    }
    return true;
}

// Appends the overloads of `member` to `out`, the static ones only when
// `with_statics`. False when `member` is no method member.
bool append_overloads(PyObject *out, PyObject *member, bool with_statics) {
    if (PyObject_TypeCheck(member, &JavaMethod_Type)) {
        if ((with_statics || !is_static_method(member)) && PyList_Append(out, member) < 0) throw_error();
        return true;
    }
    if (!PyObject_TypeCheck(member, &JavaMultipleMethod_Type)) return false;
    PyObject *methods = overloads_of(member);
    if (!methods) raise(PyExc_TypeError, "methods is not a list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject *m = PyList_GET_ITEM(methods, i);
        if ((with_statics || !is_static_method(m)) && PyList_Append(out, m) < 0) throw_error();
    }
    return true;
}

// One member for a non-empty list of overloads, own first: the single
// method left, else a JavaMultipleMethod of the class.
Py overload_set(PyObject *cls, PyObject *name, PyObject *methods) {
    Py kept = apply_overrides(methods);
    if (PyList_GET_SIZE(kept.get()) == 1) return Py::borrow(PyList_GET_ITEM(kept.get(), 0));
    return new_multiple_method(cls, name, kept.get());
}

// The class's own field or nested class of that name, or None.
Py field_or_nested(PyObject *cls, PyObject *name, PyObject *reflector) {
    Py field = call(attr(reflector, "getField").get(), name);
    if (field.get() != Py_None) return new_field(cls, name, field.get());
    Py nested = call(attr(reflector, "getNestedClass").get(), name);
    if (nested.get() == Py_None) return none();
    Py nested_name = call(attr(nested.get(), "getName").get());
    return lookup_class(nested_name.get());
}

// The class's own methods of that name followed by `inherited_methods`;
// with none of either, its own field or nested class, else `other`.
Py find_member_with(PyObject *cls, PyObject *name, PyObject *inherited_methods, PyObject *other) {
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
    const Py_ssize_t n = PyList_GET_SIZE(methods.get());
    if (PyList_SetSlice(methods.get(), n, n, inherited_methods) < 0) throw_error();
    if (PyList_GET_SIZE(methods.get()) > 0) return overload_set(cls, name, methods.get());
    Py own = field_or_nested(cls, name, reflector.get());
    return truth(own.get()) ? own : Py::borrow(other ? other : Py_None);
}

// Calls `visit` with each base of `cls` that is a Java class, in order.
template <class Visit>
void for_java_bases(PyObject *cls, Visit &&visit) {
    PyObject *object_class = need(model.JavaObject, "JavaObject");
    Py bases = Py::borrow(reinterpret_cast<PyTypeObject *>(cls)->tp_bases);
    for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases.get()); ++i) {
        PyObject *base = PyTuple_GET_ITEM(bases.get(), i);
        if (PyType_Check(base) && is_subclass(base, object_class)) visit(base);
    }
}

Py reflect_name(PyObject *cls, PyObject *name, PyObject *stem, bool inherit, bool &hidden);

// The member that `base` has under `name` itself, reflected and cached in
// the base on first need; `hidden` tells a base that hides the name. An
// alias that the base cached for its own stem (the very value under the
// stem) is no member of that name.
Py base_member(PyObject *base, PyObject *name, PyObject *stem, bool &hidden) {
    hidden = false;
    PyObject *d = type_dict(base);
    PyObject *own = PyDict_GetItemWithError(d, name);
    if (!own && PyErr_Occurred()) throw_error();
    if (own) {
        PyObject *under_stem = stem ? PyDict_GetItemWithError(d, stem) : nullptr;
        if (!under_stem && PyErr_Occurred()) throw_error();
        return under_stem == own ? none() : Py::borrow(own);
    }
    if (known_miss(base, name)) return none();
    hidden = hidden_entry(base, name) != nullptr;
    if (hidden) return none();
    Py found = reflect_name(base, name, stem, true, hidden);
    if (truth(found.get())) {
        hidden = false;
        store(base, name, found.get());
    } else if (!stem) {
        remember_unfound(base, name, hidden);  // an alias could still resolve through its stem
    }
    return found;
}

// What `base` passes on under `name`: its methods go to `methods`, but the
// static ones of an interface, which Java does not inherit. With no method
// left the result is the base's field or nested class (or None), and
// `hidden` is set when the base has the name as interface statics alone.
Py passed_on(PyObject *base, PyObject *name, PyObject *stem, PyObject *methods, bool &hidden) {
    bool base_hidden = false;
    Py found = base_member(base, name, stem, base_hidden);
    if (base_hidden) hidden = true;
    const Py_ssize_t before = PyList_GET_SIZE(methods);
    const bool with_statics = !any_static_method(found.get()) || !is_interface(base);
    if (!append_overloads(methods, found.get(), with_statics)) return found;
    if (PyList_GET_SIZE(methods) > before) return none();
    // The interface's methods of that name are all static: what it passes
    // on is what it has under the name besides them.
    hidden = true;
    Py other = field_or_nested(base, name, get_reflector(base).get());
    if (truth(other.get())) return other;
    Py unused = Py::steal(PyList_New(0));  // its bases' methods are among its own
    for_java_bases(base, [&](PyObject *up) {
        Py up_other = passed_on(up, name, stem, unused.get(), hidden);
        if (!truth(other.get())) other = up_other;
    });
    return other;
}

// The member of that very name: the class's own methods, then those that
// each Java base passes on in base order, an own method hiding inherited
// ones of its parameter types (merge_inherited decides among those); with
// none, a field or nested class of the class or the first a base passes on.
// `hidden` is set when a base has the name as interface statics alone.
// `stem` is the reserved word when `name` is its alias, else null.
Py reflect_name(PyObject *cls, PyObject *name, PyObject *stem, bool inherit, bool &hidden) {
    hidden = false;
    Py methods = Py::steal(PyList_New(0));
    Py other = none();
    if (inherit) {
        for_java_bases(cls, [&](PyObject *base) {
            Py passed = passed_on(base, name, stem, methods.get(), hidden);
            // The first thing found (a nested class) is kept over a later base's nothing.
            if (other.get() == Py_None) other = passed;
        });
    }
    Py inherited = merge_inherited(cls, methods.get());
    if (!is_proxy_class(cls)) return find_member_with(cls, name, inherited.get(), other.get());
    return PyList_GET_SIZE(inherited.get()) ? overload_set(cls, name, inherited.get()) : other;
}

}  // namespace

[[gnu::hot]] PyObject *hidden_entry(PyObject *cls, PyObject *name) noexcept {
    if (!is_java_class(cls) || !PyUnicode_CheckExact(name)) return nullptr;
    PyObject *hidden = reinterpret_cast<JavaClassObject *>(cls)->hidden;
    return hidden ? PyDict_GetItemWithError(hidden, name) : nullptr;  // exact str keys: no error
}

PassedTest passed_tests[size_t{1} << kPassedBits];

PyObject *passed(PyObject *cls, PyObject *name) noexcept {
    const unsigned int version = type_version(reinterpret_cast<PyTypeObject *>(cls));
    if (version == 0 || !PyUnicode_CheckExact(name)) return nullptr;
    PassedTest &t = passed_slot(cls, name);
    // The old name is an exact str: its release runs no Python code.
    Py old = Py::steal_nullable(std::exchange(t.name, Py::borrow(name).release()));
    t.cls = cls;
    t.version = version;
    t.plain = false;
    return nullptr;
}

void note_plain(PyObject *cls, PyObject *name) noexcept {
    PassedTest &t = passed_slot(cls, name);
    if (t.name == name && t.cls == cls && t.version == type_version(reinterpret_cast<PyTypeObject *>(cls))) {
        t.plain = true;
    }
}

[[gnu::hot]] PyObject *reflect_if_needed(PyObject *cls, PyObject *name) {
    if (passed_test(cls, name)) return nullptr;
    if (known_miss(cls, name)) return passed(cls, name);
    const int own = PyDict_Contains(type_dict(cls), name);
    if (own < 0) throw_error();
    if (own) return passed(cls, name);
    if (PyObject *hidden = hidden_entry(cls, name)) return hidden;
    const int special = PySet_Contains(model.special_attrs, name);
    if (special < 0) throw_error();
    if (special) return passed(cls, name);
    reflect_member(cls, name, true);
    return hidden_entry(cls, name);
}

Py reflect_member(PyObject *cls, PyObject *name, bool inherit) {
    PyObject *own = PyDict_GetItemWithError(type_dict(cls), name);
    if (own) return Py::borrow(own);
    if (PyErr_Occurred()) throw_error();
    if (inherit && (known_miss(cls, name) || hidden_entry(cls, name))) return none();
    Py stem = alias_stem(name);
    bool hidden = false;
    Py member = reflect_name(cls, name, stem.get(), inherit, hidden);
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
    if (inherit) remember_unfound(cls, name, hidden);
    return none();
}

PyObject *visible_lookup(PyTypeObject *type, PyObject *name, PyObject *entry) noexcept {
    // The entry is False, or the version of the type (see type_version) at
    // which nothing along the MRO had the name but the statics passed over.
    if (PyLong_CheckExact(entry) && type_version(type) && PyLong_AsUnsignedLong(entry) == type_version(type)) {
        return nullptr;
    }
    PyObject *found = cached_type_lookup(type, name);
    if (!found || !only_static_methods(found)) return found;
    const unsigned int version = type_version(type);  // the lookup gives the type one
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        Py d = Py::steal_nullable(dict_of_type(reinterpret_cast<PyTypeObject *>(base)));
        PyObject *value = d ? PyDict_GetItemWithError(d.get(), name) : nullptr;
        if (value && !(is_java_class(base) && only_static_methods(value))) return value;
    }
    PyObject *hidden = reinterpret_cast<JavaClassObject *>(type)->hidden;
    if (version && hidden) {
        Py mark = Py::steal_nullable(PyLong_FromUnsignedLong(version));
        if (!mark || PyDict_SetItem(hidden, name, mark.get()) < 0) PyErr_Clear();
    }
    return nullptr;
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
    Py methods = Py::steal(PyList_New(0));
    if (inherited && append_overloads(methods.get(), inherited, true)) inherited = nullptr;
    return find_member_with(cls, name, methods.get(), inherited);
}

}  // namespace twk
