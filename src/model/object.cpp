// JavaObject, the class of java.lang.Object: construction, binding of
// wrappers to Java objects with the instance cache, attribute access with
// lazy reflection, and the methods built on toString, hashCode and equals.
#include "model/descriptors.h"
#include "proxy/proxy.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <unordered_map>
#include <vector>

namespace twk {

namespace {

// ---- Instance cache ---------------------------------------------------------------
// (Python class, Java object) -> wrapper, with weak values. Each entry holds
// the GlobalRef it was stored under, so the Java object stays alive as long
// as the entry. Touched only under the class lock and the interpreter lock.

struct Entry {
    PyObject *cls;     // borrowed: classes live as long as the process
    PyObject *holder;  // owned GlobalRef
    PyObject *weak;    // owned weak reference to the wrapper
};

std::unordered_multimap<size_t, Entry> instances;
std::unordered_map<PyObject *, size_t> key_of_weak;
PyObject *forget_callback = nullptr;

size_t cache_key(PyObject *cls, Py_hash_t identity) {
    return std::hash<const void *>()(cls) * 31u + static_cast<size_t>(identity);
}

Py_hash_t identity_hash(PyObject *holder) {
    const Py_hash_t h = PyObject_Hash(holder);
    if (h == -1) throw_error();
    return h;
}

// The weak reference's callback: its wrapper is gone.
PyObject *forget_wrapper(PyObject *, PyObject *weak) {
    auto it = key_of_weak.find(weak);
    if (it == key_of_weak.end()) Py_RETURN_NONE;
    const size_t key = it->second;
    key_of_weak.erase(it);
    auto range = instances.equal_range(key);
    for (auto e = range.first; e != range.second; ++e) {
        if (e->second.weak == weak) {
            Entry gone = e->second;
            instances.erase(e);
            Py_DECREF(gone.weak);
            Py_DECREF(gone.holder);
            break;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"forget_wrapper", forget_wrapper, METH_O, nullptr};

// The wrappers met last, checked with IsSameObject before the identity hash
// (a Java call) is asked: methods that return their own object (builders)
// and repeated reads of one object hit here.
// Only weak references are kept: neither the wrapper nor its Java object
// is kept alive by being recent.
struct Recent {
    PyObject *cls = nullptr;   // borrowed: classes live as long as the process
    PyObject *weak = nullptr;  // owned
};
Recent recent[2];
int next_recent = 0;

void remember(PyObject *cls, PyObject *weak) {
    Recent &slot = recent[next_recent];
    next_recent = (next_recent + 1) % 2;
    PyObject *old = slot.weak;
    slot = Recent{cls, Py::borrow(weak).release()};
    Py_XDECREF(old);
}

void cache_store(PyObject *cls, PyObject *holder, PyObject *wrapper) {
    JNIEnv *j = jnienv();
    const size_t key = cache_key(cls, identity_hash(holder));
    Py weak = Py::steal(PyWeakref_NewRef(wrapper, forget_callback));
    std::vector<Entry> replaced;
    auto range = instances.equal_range(key);
    for (auto e = range.first; e != range.second;) {
        if (e->second.cls == cls && j->IsSameObject(ref_obj(e->second.holder), ref_obj(holder))) {
            replaced.push_back(e->second);
            key_of_weak.erase(e->second.weak);
            e = instances.erase(e);
        } else {
            ++e;
        }
    }
    Py_INCREF(holder);
    instances.emplace(key, Entry{cls, holder, Py::borrow(weak.get()).release()});
    key_of_weak[weak.get()] = key;
    remember(cls, weak.get());
    for (const Entry &e : replaced) {  // released once the tables are consistent
        Py_DECREF(e.weak);
        Py_DECREF(e.holder);
    }
}

// ---- Attribute helpers -----------------------------------------------------------

bool has_tarnwick_prefix(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    const int r = PyUnicode_Tailmatch(name, TWK_ID("_tarnwick"), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw_error();
    return r != 0;
}

Py call_java_method0(PyObject *self, const char *name) { return call(attr(self, name).get()); }

bool is_proxy_class(PyObject *cls) {
    return model.ProxyClass && PyObject_TypeCheck(cls, reinterpret_cast<PyTypeObject *>(model.ProxyClass));
}

// ---- JavaObject methods ------------------------------------------------------------

Py object_getattr_impl(PyObject *self, PyObject *name) {
    reflect_if_needed(reinterpret_cast<PyObject *>(Py_TYPE(self)), name);
    PyObject *r = PyObject_GenericGetAttr(self, name);
    if (r) return Py::steal(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError) && has_tarnwick_prefix(name)) {
        PyErr_Clear();
        raisef(PyExc_AttributeError,
               "'%s' object's superclass __init__ must be called before using it as a Java object",
               Py_TYPE(self)->tp_name);
    }
    throw_error();
}

void object_setattr_impl(PyObject *self, PyObject *name, PyObject *value) {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    reflect_if_needed(cls, name);
    if (PyObject_GenericSetAttr(self, name, value) < 0) throw_error();
    if (has_tarnwick_prefix(name) || is_proxy_class(cls)) return;
    PyObject **dictptr = _PyObject_GetDictPtr(self);
    if (!dictptr || !*dictptr) return;
    const int present = PyDict_Contains(*dictptr, name);
    if (present < 0) throw_error();
    if (present) {
        if (PyDict_DelItem(*dictptr, name) < 0) throw_error();
        Py type_name = attr(cls, "__name__");
        raisef(PyExc_AttributeError, "'%U' object has no attribute '%U'", type_name.get(), name);
    }
}

PyObject *object_getattro_slot(PyObject *self, PyObject *name) {
    return TWK_GUARD("JavaObject.__getattribute__", static_cast<PyObject *>(nullptr),
                     { return object_getattr_impl(self, name).release(); });
}

int object_setattro_slot(PyObject *self, PyObject *name, PyObject *value) {
    return TWK_GUARD("JavaObject.__setattr__", -1, {
        if (!value) return PyObject_GenericSetAttr(self, name, nullptr);
        object_setattr_impl(self, name, value);
        return 0;
    });
}

PyObject *object_init(Args &a) {
    return TWK_GUARD("JavaObject.__init__", static_cast<PyObject *>(nullptr), {
        construct(a[0], a.varargs.get());
        return none().release();
    });
}

PyObject *object_getattribute(Args &a) {
    return TWK_GUARD("JavaObject.__getattribute__", static_cast<PyObject *>(nullptr),
                     { return object_getattr_impl(a[0], a[1]).release(); });
}

PyObject *object_setattr(Args &a) {
    return TWK_GUARD("JavaObject.__setattr__", static_cast<PyObject *>(nullptr), {
        object_setattr_impl(a[0], a[1], a[2]);
        return none().release();
    });
}

PyObject *object_dir(Args &a) {
    return TWK_GUARD("JavaObject.__dir__", static_cast<PyObject *>(nullptr), {
        PyObject *self = a[0];
        Py names = Py::steal(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self))));
        Py result = Py::steal(PySet_New(names.get()));
        Py d = attr(self, "__dict__");
        Py keys = Py::steal(PyMapping_Keys(d.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            if (PySet_Add(result.get(), PyList_GET_ITEM(keys.get(), i)) < 0) throw_error();
        }
        return Py::steal(PySequence_List(result.get())).release();
    });
}

// The text of a wrapper whose toString gave null.
Py null_string_text(PyObject *full_name) {
    return Py::steal(PyUnicode_FromFormat("<%U [toString returned null]>", full_name));
}

PyObject *object_repr(Args &a) {
    return TWK_GUARD("JavaObject.__repr__", static_cast<PyObject *>(nullptr), {
        PyObject *self = a[0];
        Py full_name = cls_fullname(reinterpret_cast<PyObject *>(Py_TYPE(self)));
        Py this_ref = attr(self, "_tarnwick_this");
        Py text;
        if (!truth(this_ref.get())) {
            text = Py::steal(PyUnicode_FromFormat("<%U [no instance]>", full_name.get()));
        } else {
            Py ts = call_java_method0(self, "toString");
            if (ts.get() == Py_None) {
                text = null_string_text(full_name.get());
            } else {
                const int starts = PyUnicode_Check(ts.get())
                                       ? PyUnicode_Tailmatch(ts.get(), full_name.get(), 0, PY_SSIZE_T_MAX, -1)
                                       : 0;
                if (starts < 0) throw_error();
                text = starts ? Py::steal(PyUnicode_FromFormat("<%U>", ts.get()))
                              : Py::steal(PyUnicode_FromFormat("<%U '%S'>", full_name.get(), ts.get()));
            }
        }
        return native_str(text.get()).release();
    });
}

PyObject *object_str(Args &a) {
    return TWK_GUARD("JavaObject.__str__", static_cast<PyObject *>(nullptr), {
        Py ts = call_java_method0(a[0], "toString");
        if (ts.get() == Py_None) {
            Py full_name = cls_fullname(reinterpret_cast<PyObject *>(Py_TYPE(a[0])));
            return null_string_text(full_name.get()).release();
        }
        return native_str(ts.get()).release();
    });
}

PyObject *object_unicode(Args &a) {
    return TWK_GUARD("JavaObject.__unicode__", static_cast<PyObject *>(nullptr),
                     { return call_java_method0(a[0], "toString").release(); });
}

PyObject *object_hash(Args &a) {
    return TWK_GUARD("JavaObject.__hash__", static_cast<PyObject *>(nullptr),
                     { return call_java_method0(a[0], "hashCode").release(); });
}

PyObject *object_eq(Args &a) {
    return TWK_GUARD("JavaObject.__eq__", static_cast<PyObject *>(nullptr), {
        Py equals = attr(a[0], "equals");
        PyObject *r = PyObject_CallFunctionObjArgs(equals.get(), a[1], nullptr);
        if (r) return r;
        // A value that cannot be a Java object is simply not equal.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        PyErr_Clear();
        return boolean(false).release();
    });
}

PyObject *object_ne(Args &a) {
    return TWK_GUARD("JavaObject.__ne__", static_cast<PyObject *>(nullptr), {
        const int eq = PyObject_RichCompareBool(a[0], a[1], Py_EQ);
        if (eq < 0) throw_error();
        return boolean(!eq).release();
    });
}

FunctionDef method_def(const char *name, const char *qualname, PyObject *(*f)(Args &), int nparams) {
    FunctionDef d{.name = name, .qualname = qualname};
    static const char *const names[] = {"self", "name", "value"};
    static const char *const other_names[] = {"self", "other"};
    d.general = f;
    const bool binary = std::string_view(name) == "__eq__" || std::string_view(name) == "__ne__";
    for (int i = 0; i < nparams; ++i) d.params.names[i] = binary ? other_names[i] : names[i];
    d.params.npositional = nparams;
    d.params.nrequired = nparams;
    return d;
}

const FunctionDef init_def = [] {
    FunctionDef d = method_def("__init__", "JavaObject.__init__", object_init, 1);
    d.params.varargs = true;
    return d;
}();
const FunctionDef getattribute_def =
    method_def("__getattribute__", "JavaObject.__getattribute__", object_getattribute, 2);
const FunctionDef setattr_def = method_def("__setattr__", "JavaObject.__setattr__", object_setattr, 3);
const FunctionDef dir_def = method_def("__dir__", "JavaObject.__dir__", object_dir, 1);
const FunctionDef repr_def = method_def("__repr__", "JavaObject.__repr__", object_repr, 1);
const FunctionDef str_def = method_def("__str__", "JavaObject.__str__", object_str, 1);
const FunctionDef unicode_def = method_def("__unicode__", "JavaObject.__unicode__", object_unicode, 1);
const FunctionDef hash_def = method_def("__hash__", "JavaObject.__hash__", object_hash, 1);
const FunctionDef eq_def = method_def("__eq__", "JavaObject.__eq__", object_eq, 2);
const FunctionDef ne_def = method_def("__ne__", "JavaObject.__ne__", object_ne, 2);

// Whether the class is abstract (an interface included), asked of Java once.
bool class_is_abstract(PyObject *cls) {
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    if (is_java_class(cls) && jc->abstract_state >= 0) return jc->abstract_state != 0;
    Py klass = wrap_instance(need(model.Class, "Class"), reinterpret_cast<PyObject *>(class_ref(cls)));
    Py modifiers = call_java_method0(klass.get(), "getModifiers");
    Py is_abstract = attr(need(model.Modifier, "Modifier"), "isAbstract");
    const bool abstract = truth(call(is_abstract.get(), modifiers.get()).get());
    if (is_java_class(cls)) jc->abstract_state = abstract ? 1 : 0;
    return abstract;
}

}  // namespace

Py cached_instance(PyObject *cls, TWKJNIRefObject *holder) {
    if (!holder->obj) return Py();
    JNIEnv *j = jnienv();
    for (const Recent &r : recent) {
        if (r.cls != cls) continue;
        PyObject *wrapper = PyWeakref_GET_OBJECT(r.weak);
        if (wrapper == Py_None) continue;
        Py keep = Py::borrow(wrapper);
        Py this_ref = this_of(wrapper);
        if (is_ref(this_ref.get()) && j->IsSameObject(ref_obj(this_ref.get()), holder->obj)) return keep;
    }
    const size_t key = cache_key(cls, identity_hash(reinterpret_cast<PyObject *>(holder)));
    auto range = instances.equal_range(key);
    for (auto e = range.first; e != range.second; ++e) {
        if (e->second.cls != cls || !j->IsSameObject(ref_obj(e->second.holder), holder->obj)) continue;
        PyObject *wrapper = PyWeakref_GET_OBJECT(e->second.weak);
        if (wrapper != Py_None) {  // present counts, whatever its truth
            remember(cls, e->second.weak);
            return Py::borrow(wrapper);
        }
    }
    return Py();
}

void set_this(PyObject *self, PyObject *this_ref, PyObject *real_obj) {
    ClassLock lock;
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    const bool proxy = is_proxy_class(cls);
    Py stored = proxy ? Py::steal(reinterpret_cast<PyObject *>(weak_ref(as_ref(this_ref)))) : Py::borrow(this_ref);
    if (PyObject_GenericSetAttr(self, TWK_ID("_tarnwick_this"), stored.get()) < 0) throw_error();
    if (PyObject_GenericSetAttr(self, TWK_ID("_tarnwick_real_obj"), real_obj ? real_obj : Py_None) < 0) {
        throw_error();
    }
    cache_store(cls, this_ref, self);
    if (proxy) {
        // Through the PyProxy interface, not the class's members: the
        // reflective route fails for proxy classes that are not public.
        Py shared = proxy_get_dict(this_ref);
        if (shared.get() == Py_None) {
            Py own = attr(self, "__dict__");
            proxy_set_dict(this_ref, own.get());
        } else if (PyObject_GenericSetAttr(self, TWK_ID("__dict__"), shared.get()) < 0) {
            throw_error();
        }
    }
}

Py this_of(PyObject *self) {
    // The generic lookup: no reflection, and the interpreter's own fast path
    // for instance attributes.
    if (PyObject *v = PyObject_GenericGetAttr(self, TWK_ID("_tarnwick_this"))) {
        Py this_ref = Py::steal(v);
        // A proxy's weak reference is made strong for the operation; a local
        // one must be of this thread.
        if (Py_TYPE(v) == &WeakRef_Type || Py_TYPE(v) == &LocalRef_Type) return live_ref(v);
        return this_ref;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return attr(self, "_tarnwick_this");  // the wrapper's own AttributeError text
}

void construct(PyObject *self, PyObject *args) {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (class_is_abstract(cls)) {
        Py name = cls_fullname(cls);
        raisef(PyExc_TypeError, "%U is abstract and cannot be instantiated", name.get());
    }
    Py ctor = reflect_member(cls, TWK_ID("<init>"), false);
    if (!truth(ctor.get())) {
        Py name = cls_fullname(cls);
        raisef(PyExc_TypeError, "%U has no accessible constructors", name.get());
    }
    // What binding and calling the member would do, without the bound callable.
    PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    Py ref;
    if (Py_TYPE(ctor.get()) == &JavaMultipleMethod_Type) {
        ref = call_multiple(ctor.get(), self, cls, items, n);
    } else if (Py_TYPE(ctor.get()) == &JavaMethod_Type) {
        ref = call_bound(ctor.get(), self, items, n);
    } else {
        descrgetfunc get = Py_TYPE(ctor.get())->tp_descr_get;
        Py bound = get ? Py::steal(get(ctor.get(), self, cls)) : ctor;
        ref = Py::steal_nullable(PyObject_Call(bound.get(), args, nullptr));
    }
    if (!ref) throw_error();
    set_this(self, ref.get(), nullptr);
}

void patch_object_slots(PyTypeObject *type) {
    PyObject *cls = reinterpret_cast<PyObject *>(type);
    if (model.object_getattribute && type_lookup(cls, TWK_ID("__getattribute__")) == model.object_getattribute) {
        type->tp_getattro = object_getattro_slot;
    }
    if (model.object_setattr && type_lookup(cls, TWK_ID("__setattr__")) == model.object_setattr) {
        type->tp_setattro = object_setattro_slot;
    }
}

void setup_object_class() {
    Py dict = Py::steal(PyDict_New());
    auto put = [&](const char *key, PyObject *value) {
        if (PyDict_SetItemString(dict.get(), key, value) < 0) throw_error();
    };
    put("__module__", TWK_ID("java.tarnwick"));
    put("__qualname__", TWK_ID("JavaObject"));
    put("_tarnwick_name", TWK_ID("java.lang.Object"));
    Py init = make_function(init_def);
    Py getattribute = make_function(getattribute_def);
    Py setattr_f = make_function(setattr_def);
    put("__init__", init.get());
    put("__getattribute__", getattribute.get());
    put("__setattr__", setattr_f.get());
    for (const FunctionDef *def : {&dir_def, &repr_def, &str_def, &unicode_def, &hash_def, &eq_def, &ne_def}) {
        put(def->name, make_function(*def).get());
    }
    model.object_init = init.release();
    model.object_getattribute = getattribute.release();
    model.object_setattr = setattr_f.release();
    Py bases = Py::steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    Py args = Py::steal(PyTuple_Pack(3, TWK_ID("JavaObject"), bases.get(), dict.get()));
    Py cls = Py::steal(PyObject_Call(reinterpret_cast<PyObject *>(&JavaClass_Type), args.get(), nullptr));
    model.JavaObject = Py::borrow(cls.get()).release();
    set_global("JavaObject", cls.get());
}

void init_object_unit() {
    forget_callback = PyCFunction_New(&forget_def, nullptr);
    if (!forget_callback) throw_error();
}

}  // namespace twk
