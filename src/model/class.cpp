// The metaclass JavaClass: class creation with reflected bases, the class
// cache, wrapping of existing Java objects, class attribute access; jclass.
#include "model/model.h"
#include "support/compat.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <optional>
#include <vector>

namespace twk {

// Turns Java class names and references into Python classes, and Java references into instances of
// them. A name goes through jclass_impl, which normalises it and searches the cache, then
// new_class, which passes it to JavaClass_new in a reserved dictionary entry. That method asks
// Java for the bases, which come back through lookup_class, so missing ancestors are created and
// cached first. wrap_instance is the path for existing objects and may wrap one as its runtime
// class too. ready_class_types must run before init_class_unit, which readies the metaclass and
// creates the cache the other functions use.
PyTypeObject JavaClass_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

bool starts_with(PyObject *s, Py_UCS4 c) {
    return PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == c;
}

// Module and simple name of a looked-up class: split at the last "." unless
// the name has no "." or holds a "[".
std::pair<Py, Py> module_and_name(PyObject *java_name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(java_name);
    const Py_ssize_t dot = PyUnicode_FindChar(java_name, '.', 0, n, -1);
    const Py_ssize_t bracket = PyUnicode_FindChar(java_name, '[', 0, n, 1);
    if (dot == -2 || bracket == -2) throw_error();
    // "java.util.Map$Entry" gives "java.util" and "Map$Entry". An array name such as
    // "[Ljava.lang.String;" stays whole, as its last dot lies inside the element type.
    if (dot < 0 || bracket >= 0) return {Py::steal(PyUnicode_FromString("")), Py::borrow(java_name)};
    return {Py::steal(PyUnicode_Substring(java_name, 0, dot)), Py::steal(PyUnicode_Substring(java_name, dot + 1, n))};
}

// True when `a` is a strict Python subclass of `b`.
bool derives(PyObject *a, PyObject *b) { return a != b && is_subclass(a, b); }

// Every class before its own bases; otherwise the Java order.
Py order_bases(std::vector<Py> candidates) {
    // Python refuses a bases tuple in which a class comes before its own subclass. Each round
    // takes the first candidate that no other remaining candidate derives from. For a class with
    // superclass Object and interface Runnable, the candidates are [Object, Runnable]: Object is
    // passed over because Runnable derives from it, and the result is (Runnable, Object).
    std::vector<Py> ordered;
    while (!candidates.empty()) {
        size_t pick = 0;
        for (; pick < candidates.size(); ++pick) {
            bool has_subclass = false;
            for (size_t j = 0; j < candidates.size() && !has_subclass; ++j) {
                has_subclass = j != pick && derives(candidates[j].get(), candidates[pick].get());
            }
            if (!has_subclass) break;
        }
        if (pick == candidates.size()) pick = 0;  // a cycle cannot happen among classes
        ordered.push_back(candidates[pick]);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    Py tuple = Py::steal(PyTuple_New(static_cast<Py_ssize_t>(ordered.size())));
    for (size_t i = 0; i < ordered.size(); ++i) {
        // PyTuple_SET_ITEM takes over a reference, so a new one is made and released into the
        // tuple while the vector keeps its own.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py::borrow(ordered[i].get()).release());
    }
    return tuple;
}

Py call_method0(PyObject *obj, const char *name) { return call(attr(obj, name).get()); }


Py dict_pop(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v) {
        if (PyErr_Occurred()) throw_error();
        return Py();
    }
    // The dictionary's reference is the only one known here, so the value is held before the entry
    // is deleted. A missing key gives an empty holder and no error.
    Py value = Py::borrow(v);
    if (PyDict_DelItem(d, key) < 0) throw_error();
    return value;
}

}  // namespace

std::pair<Py, Py> make_class(PyTypeObject *metacls, PyObject *cls_name_arg, PyObject *bases, PyObject *cls_dict) {
    Py cls_name = Py::borrow(cls_name_arg);
    if (!PyDict_Check(cls_dict)) raise(PyExc_TypeError, "JavaClass.__new__() argument 3 must be dict");

    Py java_name = dict_pop(cls_dict, TWK_ID("_tarnwick_name"));
    if (!java_name || !truth(java_name.get())) {
        raise(PyExc_TypeError, "Java classes can only be inherited using static_proxy or dynamic_proxy");
    }
    const int has_klass = PyDict_Contains(cls_dict, TWK_ID("_tarnwick_j_klass"));
    if (has_klass < 0) throw_error();
    if (!has_klass) {
        Py env = new_env();
        Py klass = Py::steal(TWKEnv_FindClass(as_env(env), java_name.get()));
        if (PyDict_SetItem(cls_dict, TWK_ID("_tarnwick_j_klass"), klass.get()) < 0) throw_error();
        if (!PyUnicode_Check(java_name.get())) raise(PyExc_TypeError, "Java class names must be str");
        auto [module, name] = module_and_name(java_name.get());
        if (PyDict_SetItem(cls_dict, TWK_ID("__module__"), module.get()) < 0) throw_error();
        cls_name = name;
    }

    Py new_bases;
    if (bases == Py_None) {
        PyObject *klass = PyDict_GetItemWithError(cls_dict, TWK_ID("_tarnwick_j_klass"));
        if (!klass) throw_error();
        PyObject *class_class = need(model.Class, "Class");
        Py wrapper = wrap_instance(class_class, klass);
        Py reflected = get_bases(wrapper.get());
        Py post = dict_pop(cls_dict, TWK_ID("_tarnwick_post_bases"));
        if (post) {
            Py post_tuple = Py::steal(PySequence_Tuple(post.get()));
            new_bases = Py::steal(PySequence_Concat(reflected.get(), post_tuple.get()));
        } else {
            new_bases = reflected;
        }
        if (model.StaticProxy) {
            const int found = PySequence_Contains(new_bases.get(), model.StaticProxy);
            if (found < 0) throw_error();
            if (found) {
                raisef(PyExc_TypeError, "static_proxy class %S loaded before its Python counterpart",
                       java_name.get());
            }
        }
    } else {
        new_bases = Py::borrow(bases);
    }

    Py type_args = Py::steal(PyTuple_Pack(3, cls_name.get(), new_bases.get(), cls_dict));
    Py cls = Py::steal(PyType_Type.tp_new(metacls, type_args.get(), nullptr));
    auto *jc = cls.as<JavaClassObject>();
    jc->abstract_state = -1;
    jc->element_kind = 0;
    Py qualname = attr(cls.get(), "__name__");
    if (PyType_Type.tp_setattro(cls.get(), TWK_ID("__qualname__"), qualname.get()) < 0) throw_error();
    patch_object_slots(cls.as<PyTypeObject>());
    if (cls.as<PyTypeObject>()->tp_free == PyObject_GC_Del) cls.as<PyTypeObject>()->tp_free = free_wrapper;
    return {cls, java_name};
}

namespace {

PyObject *JavaClass_new(PyTypeObject *metacls, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaClass.__new__", static_cast<PyObject *>(nullptr), {
        static const Params params = [] {
            Params p;
            p.names[0] = "cls_name";
            p.names[1] = "bases";
            p.names[2] = "cls_dict";
            p.npositional = 3;
            p.nrequired = 3;
            return p;
        }();
        Args a;
        parse_args("__new__", params, args, kwargs, a);
        auto [cls, java_name] = make_class(metacls, a[0], a[1], a[2]);
        if (PyDict_SetItem(model.jclass_cache, java_name.get(), cls.get()) < 0) throw_error();
        return cls.release();
    });
}

// "instance" may only be a reference holder or None.
PyObject *JavaClass_call(PyObject *cls, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaClass.__call__", static_cast<PyObject *>(nullptr), {
        PyObject *instance = nullptr;
        Py rest_kwargs;
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
            instance = PyDict_GetItemWithError(kwargs, TWK_ID("instance"));
            if (!instance && PyErr_Occurred()) throw_error();
            if (instance) {
                rest_kwargs = Py::steal(PyDict_Copy(kwargs));
                if (PyDict_DelItem(rest_kwargs.get(), TWK_ID("instance")) < 0) throw_error();
                check_arg_type(instance, &JNIRef_Type, "instance", true);
            } else {
                rest_kwargs = Py::borrow(kwargs);
            }
        }
        if (!instance || instance == Py_None) {
            auto *type = reinterpret_cast<PyTypeObject *>(cls);
            PyObject *kw = rest_kwargs && PyDict_GET_SIZE(rest_kwargs.get()) ? rest_kwargs.get() : nullptr;
            Py obj = Py::steal(type->tp_new(type, args, kw));
            if (!PyObject_TypeCheck(obj.get(), type)) return obj.release();
            PyTypeObject *obj_type = Py_TYPE(obj.get());
            // JavaObject.__init__ directly when it is the one that would run.
            PyObject *init = type_lookup(reinterpret_cast<PyObject *>(obj_type), TWK_ID("__init__"));
            const bool fresh = type->tp_new == PyBaseObject_Type.tp_new;  // a wrapper never bound
            if (init && init == model.object_init) {
                if (kw) {
                    Py_ssize_t pos = 0;
                    PyObject *key, *value;
                    PyDict_Next(kw, &pos, &key, &value);
                    raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__", key);
                }
                construct(obj.get(), args, fresh);
            } else if (obj_type->tp_init == JavaArray_Type.tp_init) {
                if (init_array(obj.get(), args, kw, fresh) < 0) throw_error();
            } else if (obj_type->tp_init && obj_type->tp_init(obj.get(), args, kw) < 0) {
                throw_error();
            }
            return obj.release();
        }
        if (!ref_obj(instance)) raise(PyExc_TypeError, "cannot wrap a null reference");
        if (PyTuple_GET_SIZE(args) || (rest_kwargs && PyDict_GET_SIZE(rest_kwargs.get()))) {
            raise(PyExc_TypeError, "no other arguments may be given together with instance");
        }
        return wrap_instance(cls, instance).release();
    });
}

void check_name_arg(PyObject *name) {
    // The exact check also refuses subclasses of str, whose own hashing or comparison could run
    // Python code during a lookup.
    if (!PyUnicode_CheckExact(name)) {
        raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "name", "str",
               Py_TYPE(name)->tp_name);
    }
}

// type.__getattribute__ for a name that the class hides, given its hidden
// entry (new reference, or null with the error set): the class's own
// lookup passes over the hidden values; the metaclass's attributes come
// first as usual. (JavaClass's own are all special names, never hidden.)
[[gnu::noinline]] PyObject *hidden_class_attribute(PyObject *cls, PyObject *name, PyObject *entry) noexcept {
    PyTypeObject *meta = Py_TYPE(cls);
    Py meta_attr = Py::borrow(meta == &JavaClass_Type ? nullptr : cached_type_lookup(meta, name));
    descrgetfunc meta_get = meta_attr ? Py_TYPE(meta_attr.get())->tp_descr_get : nullptr;
    if (meta_get && Py_TYPE(meta_attr.get())->tp_descr_set) {
        return meta_get(meta_attr.get(), cls, reinterpret_cast<PyObject *>(meta));
    }
    if (Py found = Py::borrow(visible_lookup(reinterpret_cast<PyTypeObject *>(cls), name, entry))) {
        descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
        return get ? get(found.get(), nullptr, cls) : found.release();
    }
    if (meta_get) return meta_get(meta_attr.get(), cls, reinterpret_cast<PyObject *>(meta));
    if (meta_attr) return meta_attr.release();
    return PyErr_Format(PyExc_AttributeError, TWK_NO_CLASS_ATTRIBUTE, reinterpret_cast<PyTypeObject *>(cls)->tp_name,
                        name);
}

// A miss leaves as the lookup's own AttributeError, without a C++ throw.
[[gnu::hot]] PyObject *JavaClass_getattro(PyObject *cls, PyObject *name) {
    PyObject *hidden = nullptr;
    const bool tested = TWK_GUARD("JavaClass.__getattribute__", false, {
        check_name_arg(name);
        hidden = reflect_if_needed(cls, name);
        return true;
    });
    if (!tested) return nullptr;
    return hidden ? hidden_class_attribute(cls, name, hidden) : PyType_Type.tp_getattro(cls, name);
}

int JavaClass_setattro(PyObject *cls, PyObject *name, PyObject *value) {
    return TWK_GUARD("JavaClass.__setattr__", -1, {
        if (!value) return PyType_Type.tp_setattro(cls, name, nullptr);
        check_name_arg(name);
        PyObject *hidden = reflect_if_needed(cls, name);
        PyObject *found = hidden ? visible_lookup(reinterpret_cast<PyTypeObject *>(cls), name, hidden)
                                 : type_lookup(cls, name);
        if (found && is_member(found)) {
            Py keep = Py::borrow(found);
            descrsetfunc set = Py_TYPE(found)->tp_descr_set;
            if (!set) raise(PyExc_AttributeError, "member cannot be assigned");
            if (set(found, Py_None, value) < 0) throw_error();
            return 0;
        }
        if (PyType_Type.tp_setattro(cls, name, value) < 0) throw_error();
        return 0;
    });
}

// Walks the MRO and joins the names in each class's dictionary with those its reflector reports.
// Java members not yet looked up are thus listed too, and the set drops names that occur in
// several classes.
PyObject *JavaClass_dir(PyObject *cls, PyObject *) {
    return TWK_GUARD("JavaClass.__dir__", static_cast<PyObject *>(nullptr), {
        Py names = Py::steal(PySet_New(nullptr));
        Py mro = attr(cls, "__mro__");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
            PyObject *c = PyTuple_GET_ITEM(mro.get(), i);
            Py d = attr(c, "__dict__");
            Py keys = Py::steal(PyMapping_Keys(d.get()));
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
                if (PySet_Add(names.get(), PyList_GET_ITEM(keys.get(), k)) < 0) throw_error();
            }
            // Classes that are instances of ProxyClass add only their dictionary names here; their
            // Java ancestors are reached later in the MRO.
            if (is_java_class(c) && !(model.ProxyClass && is_instance(c, model.ProxyClass))) {
                Py reflector = get_reflector(c);
                Py members = call(attr(reflector.get(), "dir").get());
                Py iter = Py::steal(PyObject_GetIter(members.get()));
                while (Py item = Py::steal_nullable(PyIter_Next(iter.get()))) {
                    // Names are converted to Python str, so that one reported by Java and the same
                    // one from a dictionary count once.
                    Py text = Py::steal(PyObject_Str(item.get()));
                    if (PySet_Add(names.get(), text.get()) < 0) throw_error();
                }
                // The iterator returns null both at its end and on failure, so the error has to be
                // tested after the loop.
                if (PyErr_Occurred()) throw_error();
            }
        }
        return Py::steal(PySequence_List(names.get())).release();
    });
}

void JavaClass_dealloc(PyObject *cls) {
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    Py misses = Py::steal_nullable(jc->misses), hidden = Py::steal_nullable(jc->hidden);
    Py plain = Py::steal_nullable(jc->plain_constructor);
    jc->misses = jc->hidden = jc->plain_constructor = nullptr;
    PyType_Type.tp_dealloc(cls);
}

// The remembered constructor refers back to its class.
int JavaClass_traverse(PyObject *cls, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<JavaClassObject *>(cls)->plain_constructor);
    return PyType_Type.tp_traverse(cls, visit, arg);
}

int JavaClass_clear(PyObject *cls) {
    Py_CLEAR(reinterpret_cast<JavaClassObject *>(cls)->plain_constructor);
    return PyType_Type.tp_clear(cls);
}

PyMethodDef JavaClass_methods[] = {
    {"__dir__", JavaClass_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- jclass -------------------------------------------------------------------

// A name that is not a str fails in its own startswith("["), as the str
// operations on a name would (bytes: TypeError); TypeError if it does not.
[[noreturn]] void refuse_name(PyObject *clsname) {
    Py result = Py::steal(PyObject_CallMethod(clsname, "startswith", "s", "["));
    raisef(PyExc_TypeError, "a class name must be a str, not %.200s", Py_TYPE(clsname)->tp_name);
}

// Brings the spellings of a name to one cache key: "java.util.Map", "java/util/Map" and
// "Ljava/util/Map;" all end as "java.util.Map". Array names leave early for jarray, and primitive
// names are refused. On a cache miss the class is created.
Py jclass_impl(PyObject *clsname, PyObject *cls_dict) {
    if (!PyUnicode_Check(clsname)) refuse_name(clsname);
    if (starts_with(clsname, '[')) {
        // Only the first bracket is removed, so "[[I" asks jarray for an array of "[I". The
        // cls_dict argument plays no part for arrays.
        Py rest = Py::steal(PyUnicode_Substring(clsname, 1, PyUnicode_GET_LENGTH(clsname)));
        return jarray(rest.get());
    }
    PyObject *table = need(model.primitives_by_name, "primitives_by_name");
    const int primitive = PySequence_Contains(table, clsname);
    if (primitive < 0) throw_error();
    if (primitive) raise(PyExc_ValueError, "Cannot reflect a primitive type");
    Py key = Py::borrow(clsname);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(clsname);
    // For "Ljava/lang/Object;" n is 18, and characters 1 to 16 remain. The length test keeps both
    // reads within the string.
    if (n >= 2 && PyUnicode_READ_CHAR(clsname, 0) == 'L' && PyUnicode_READ_CHAR(clsname, n - 1) == ';') {
        key = Py::steal(PyUnicode_Substring(clsname, 1, n - 1));
    }
    key = Py::steal(PyUnicode_Replace(key.get(), TWK_ID("/"), TWK_ID("."), -1));
    // Held from the cache search until the new class is stored, so two threads cannot both create
    // it. The lock must be re-entrant: creating a class looks up its bases, which comes back here
    // on the same thread.
    ClassLock lock;
    PyObject *cached = PyDict_GetItemWithError(model.jclass_cache, key.get());
    if (cached) {
        // The dictionary can shape a class only while it is being created. None or an empty one
        // asks for nothing and is accepted on a cache hit.
        if (cls_dict && cls_dict != Py_None && truth(cls_dict)) {
            raise(PyExc_ValueError, "Can't alter class dict: class has already been reflected");
        }
        return Py::borrow(cached);
    }
    // A null result means either a missing key or a failed lookup, and only the error state tells
    // them apart.
    if (PyErr_Occurred()) throw_error();
    return new_class(key.get(), nullptr, cls_dict);
}

PyObject *jclass_function(Args &a) {
    return TWK_GUARD("jclass", static_cast<PyObject *>(nullptr), { return jclass_impl(a[0], a[1]).release(); });
}

const FunctionDef jclass_def = [] {
    FunctionDef d{
        .name = "jclass",
        .qualname = "jclass",
        .doc = "Returns a Python class for a Java class or interface type. The name must be fully-qualified,\n"
               "    using either Java notation (e.g. `java.lang.Object`) or JNI notation (e.g.\n"
               "    `Ljava/lang/Object;`). To refer to a nested or inner class, separate it from the containing\n"
               "    class with `$`, e.g. `java.util.Map$Entry`.\n"
               "\n"
               "    If the class cannot be found, a `NoClassDefFoundError` is raised.\n"
               "    ",
    };
    d.general = jclass_function;
    d.params.names[0] = "clsname";
    d.params.names[1] = "cls_dict";
    d.params.npositional = 2;
    // cls_dict may be left out; jclass_impl treats null and None alike.
    d.params.nrequired = 1;
    return d;
}();

}  // namespace

Py lookup_class(PyObject *clsname, PyObject *cls_dict) {
    // A failure leaves the guard as null and is thrown again by Py::steal. class_for_klass relies
    // on this when it catches PyError.
    return Py::steal(TWK_GUARD("jclass", static_cast<PyObject *>(nullptr),
                               { return jclass_impl(clsname, cls_dict).release(); }));
}

// A dictionary given by the caller is used directly, not copied, so the reserved entries are
// written into it.
Py new_class(PyObject *java_name, PyObject *bases, PyObject *cls_dict) {
    Py d = cls_dict && cls_dict != Py_None ? Py::borrow(cls_dict) : Py::steal(PyDict_New());
    if (PyDict_SetItem(d.get(), TWK_ID("_tarnwick_name"), java_name) < 0) throw_error();
    // The None in first place is a class name that JavaClass_new replaces. It does so only if the
    // dictionary has no _tarnwick_j_klass, which is why class_from_ref calls the metaclass itself
    // with a real name.
    Py args = Py::steal(PyTuple_Pack(3, Py_None, bases ? bases : Py_None, d.get()));
    return Py::steal(PyObject_Call(reinterpret_cast<PyObject *>(&JavaClass_Type), args.get(), nullptr));
}

// Borrowed, and only the class's own dictionary: bases are not searched and JavaClass_getattro
// does not run, so nothing is reflected.
PyObject *type_dict(PyObject *cls) { return reinterpret_cast<PyTypeObject *>(cls)->tp_dict; }

// The first value under `name` along the MRO, borrowed, or null.
PyObject *type_lookup(PyObject *cls, PyObject *name) {
    return cached_type_lookup(reinterpret_cast<PyTypeObject *>(cls), name);
}

// Python bases for the Java class behind the Class wrapper `klass`.
Py get_bases(PyObject *klass) {
    // The superclass goes first and the interfaces follow in Java's order; order_bases changes
    // this only where Python needs it.
    Py superclass = call_method0(klass, "getSuperclass");
    Py interfaces = call_method0(klass, "getInterfaces");
    Py items = Py::steal(PySequence_List(interfaces.get()));
    std::vector<Py> candidate_classes;
    if (superclass.get() != Py_None) {
        candidate_classes.push_back(superclass);
    } else if (PyList_GET_SIZE(items.get()) == 0) {
        // An interface without superinterfaces gets java.lang.Object as its base, so its views
        // have Object's methods as well. java.lang.Object itself has no superclass either and
        // would end up here, so it has to be created with explicit bases.
        PyObject *object_class = need(model.JavaObject, "JavaObject");
        candidate_classes.push_back(call(attr(object_class, "getClass").get()));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        candidate_classes.push_back(Py::borrow(PyList_GET_ITEM(items.get(), i)));
    }
    std::vector<Py> bases;
    for (const Py &c : candidate_classes) {
        // getName returns the dotted form that jclass_impl uses as its key. A base not yet known
        // is created by this lookup, with its own ancestors before it.
        Py name = call_method0(c.get(), "getName");
        bases.push_back(lookup_class(name.get()));
    }
    return order_bases(std::move(bases));
}


// The result is borrowed from the class. A caller that runs Python code while using it must hold
// its own reference, as wrap_instance does.
TWKJNIRefObject *class_ref(PyObject *cls) {
    PyObject *k = type_lookup(cls, TWK_ID("_tarnwick_j_klass"));
    if (!k) attr(cls, "_tarnwick_j_klass");  // raises the AttributeError
    // A holder that passed the test below is marked, so later calls skip the JNI check. Assigning
    // another reference to the attribute brings an unmarked holder, which is tested anew.
    if (holder_checked(k, &JavaClass_Type, 0)) return as_ref(k);
    if (!is_ref(k)) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(k)->tp_name, JNIRef_Type.tp_name);
    }
    // The attribute is Python's to change: only a live global reference to
    // a java.lang.Class may reach JNI as a class.
    bool is_class = Py_TYPE(k) == &GlobalRef_Type && ref_obj(k);
    // JNI is asked only about a non-null global reference; other holders already count as failed.
    if (is_class) {
        JNIEnv *j = jnienv();
        StackEnv env(j);
        Py class_class = Py::steal(TWKEnv_FindClass(env.get(), TWK_ID("Ljava/lang/Class;")));
        is_class = j->IsInstanceOf(ref_obj(k), static_cast<jclass>(ref_obj(class_class.get())));
    }
    if (!is_class) {
        Py name = attr(cls, "__name__");
        raisef(PyExc_TypeError, "%U._tarnwick_j_klass is not a GlobalRef of a java.lang.Class (got %R)", name.get(), k);
    }
    // The mark is set only after the test has passed, so a refused holder is tested again next
    // time.
    mark_holder_checked(k, &JavaClass_Type, 0);
    return as_ref(k);
}

namespace {

// A class made from its class reference: for a class that cannot be found
// by name (a hidden class, such as a lambda's). `key` is its cache key.
Py class_from_ref(JNIEnv *j, TWKJNIRefObject *klass, PyObject *key) {
    // The Class wrapper is needed only to ask for getName, whose result supplies the Python module
    // and name, while key serves the cache.
    Py klass_wrapper = wrap_instance(need(model.Class, "Class"), reinterpret_cast<PyObject *>(klass));
    Py java_name = call(attr(klass_wrapper.get(), "getName").get());
    Py dict = Py::steal(PyDict_New());
    // The reference passed in may be a local one, as it is from wrap_instance, and would end
    // before the class does. class_ref also accepts nothing but a GlobalRef.
    Py global = Py::steal(GlobalRef_create(j, klass->obj));
    if (!global) throw_error();
    if (PyDict_SetItem(dict.get(), TWK_ID("_tarnwick_j_klass"), global.get()) < 0) throw_error();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(java_name.get());
    // A hidden class's name has a slash before its suffix, and the package must be split off ahead
    // of it. In "a.b.C$$Lambda/0x1f" the slash is at 13 and the last dot before it at 3, giving
    // module "a.b" and name "C$$Lambda/0x1f".
    Py_ssize_t end = PyUnicode_FindChar(java_name.get(), '/', 0, n, 1);
    if (end == -2) throw_error();
    if (end < 0) end = n;
    const Py_ssize_t dot = PyUnicode_FindChar(java_name.get(), '.', 0, end, -1);
    if (dot == -2) throw_error();
    Py module = dot < 0 ? Py::steal(PyUnicode_FromString("")) : Py::steal(PyUnicode_Substring(java_name.get(), 0, dot));
    // Without a dot, dot is -1, so the substring starts at 0 and the whole name is kept.
    Py name = Py::steal(PyUnicode_Substring(java_name.get(), dot + 1, n));
    if (PyDict_SetItem(dict.get(), TWK_ID("__module__"), module.get()) < 0) throw_error();
    // JavaClass_new stores the class under this key, the same one class_for_klass searches for, so
    // the next object of the class finds it.
    if (PyDict_SetItem(dict.get(), TWK_ID("_tarnwick_name"), key) < 0) throw_error();
    Py args = Py::steal(PyTuple_Pack(3, name.get(), Py_None, dict.get()));
    return Py::steal(PyObject_Call(reinterpret_cast<PyObject *>(&JavaClass_Type), args.get(), nullptr));
}

}  // namespace

// The Python class for a class reference (a runtime class): jclass of its
// signature, else, for a class that cannot be found by name, one made from
// the reference itself.
Py class_for_klass(JNIEnv *j, TWKJNIRefObject *klass) {
    StackEnv env(j);
    Py sig = klass_sig(env.get(), klass);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(sig.get());
    // Array classes go to lookup_class with their full signature, since the step below would cut a
    // character from each end.
    if (n > 0 && PyUnicode_READ_CHAR(sig.get(), 0) == '[') return lookup_class(sig.get());
    Py inner = Py::steal(PyUnicode_Substring(sig.get(), 1, n - 1));
    // Builds the same key as jclass_impl: "Ljava/lang/String;" becomes "java.lang.String".
    Py key = Py::steal(PyUnicode_Replace(inner.get(), TWK_ID("/"), TWK_ID("."), -1));
    // Covers the search, the lookup by name and the fallback, so one class reference does not lead
    // to two Python classes.
    ClassLock lock;
    PyObject *cached = PyDict_GetItemWithError(model.jclass_cache, key.get());
    // This also finds classes made by class_from_ref, which a lookup by name could not create.
    if (cached) return Py::borrow(cached);
    if (PyErr_Occurred()) throw_error();
    try {
        return lookup_class(key.get());
    } catch (const PyError &) {
        // Only a class that cannot be found leads to the fallback; other errors go on to the
        // caller. Before NoClassDefFoundError is set in model, no error can be recognised as that
        // one.
        if (!model.NoClassDefFoundError || !PyErr_ExceptionMatches(model.NoClassDefFoundError)) throw;
        // The error must be cleared first, because the fallback calls Python functions that may
        // not run with one pending.
        PyErr_Clear();
    }
    return class_from_ref(j, klass, key.get());
}

Py wrap_instance(PyObject *cls, PyObject *instance_arg) {
    // A weak reference is held strong while the object is wrapped.
    Py instance = live_ref(instance_arg);
    // Only a proxy object binds through Java calls (its shared dictionary),
    // under the lock; for the others the cache's store keeps one wrapper
    // per object and class.
    const bool proxy = model.ProxyClass && PyObject_TypeCheck(cls, reinterpret_cast<PyTypeObject *>(model.ProxyClass));
    // The optional lets the lock last to the end of the function when it is taken, and costs other
    // classes nothing.
    std::optional<ClassLock> lock;
    if (proxy) lock.emplace();
    // The count is read before the cache is searched and passed on to bind_wrapper. Read any
    // later, it would already include a store that the search had missed.
    const uint64_t seen = instance_stores();
    if (Py cached = cached_instance(cls, as_ref(instance.get()))) return cached;
    jobject obj = ref_obj(instance.get());
    // This test must come before IsInstanceOf, which JNI defines to be true for a null object with
    // any class.
    if (!obj) raise(PyExc_TypeError, "cannot wrap a null reference");
    JNIEnv *j = jnienv();
    // Held: making the wrapper runs Python code, which may replace the class's reference.
    Py klass_holder = Py::borrow(reinterpret_cast<PyObject *>(class_ref(cls)));
    TWKJNIRefObject *klass = klass_holder.as<TWKJNIRefObject>();
    if (!j->IsInstanceOf(obj, static_cast<jclass>(klass->obj))) {
        StackEnv env(j);
        // Signatures are converted to Java notation for the message only, so the cost falls on the
        // failing path.
        Py want = sig_to_java(klass_sig(env.get(), klass).get());
        Py got = sig_to_java(object_sig(env.get(), as_ref(instance.get())).get());
        raisef(PyExc_TypeError, "cannot create %U proxy from %U instance", want.get(), got.get());
    }
    Py real;
    {
        // The holder owns the local reference from GetObjectClass and gives it up at the end of
        // this block.
        Py runtime = Py::steal(LocalRef_adopt(j, j->GetObjectClass(obj)));
        // When the object's exact class is the one asked for, real stays empty. An ArrayList
        // wrapped as List is first wrapped as ArrayList, and that wrapper is passed on as real.
        // The inner call finds the two classes the same, so the recursion ends there.
        if (!j->IsSameObject(ref_obj(runtime.get()), klass->obj)) {
            Py runtime_cls = class_for_klass(j, as_ref(runtime.get()));
            // The comparison of Python classes keeps the function from calling itself with the
            // same arguments.
            if (runtime_cls.get() != cls) real = wrap_instance(runtime_cls.get(), instance.get());
        }
    }
    // The wrapper outlives the current native frame, so it is bound to a global reference,
    // whatever kind the caller passed.
    Py global = Py::steal(reinterpret_cast<PyObject *>(global_ref(as_ref(instance.get()))));
    return bind_wrapper(cls, instance.get(), global.get(), real.get(), seen);
}

void ready_class_types() {
    PyTypeObject &t = JavaClass_Type;
    t.tp_name = "java.tarnwick.JavaClass";
    t.tp_basicsize = sizeof(JavaClassObject);
    // GC support is inherited only by types that set neither tp_traverse nor tp_clear.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_base = &PyType_Type;
    t.tp_new = JavaClass_new;
    t.tp_dealloc = JavaClass_dealloc;
    t.tp_traverse = JavaClass_traverse;
    t.tp_clear = JavaClass_clear;
    t.tp_call = JavaClass_call;
    t.tp_getattro = JavaClass_getattro;
    t.tp_setattro = JavaClass_setattro;
    t.tp_methods = JavaClass_methods;
}

void init_class_unit() {
    Py functools = Py::steal(PyImport_ImportModule("functools"));
    set_global("cmp_to_key", attr(functools.get(), "cmp_to_key").get());
    Py itertools = Py::steal(PyImport_ImportModule("itertools"));
    set_global("chain", attr(itertools.get(), "chain").get());
    set_global("groupby", attr(itertools.get(), "groupby").get());
    Py keyword = Py::steal(PyImport_ImportModule("keyword"));
    set_global("keyword", keyword.get());
    Py threading = Py::steal(PyImport_ImportModule("threading"));
    set_global("RLock", attr(threading.get(), "RLock").get());
    Py weakref = Py::steal(PyImport_ImportModule("weakref"));
    set_global("WeakValueDictionary", attr(weakref.get(), "WeakValueDictionary").get());

    // The hooks receive the addresses of the model fields, not their values, so they see the
    // exception classes once these are set.
    model_hooks = {&model.Throwable, &model.NoClassDefFoundError, &model.ClassNotFoundException,
                   [](PyObject *name) { return lookup_class(name); }, j2p};
    // Creating the bootstrap classes needs a running VM, so the work is only registered here.
    add_vm_step(setup_bootstrap_classes);

    for (const char *name : {"java.lang.ClassNotFoundException", "java.lang.NoClassDefFoundError",
                             "java.lang.reflect.InvocationTargetException"}) {
        Py n = Py::steal(PyUnicode_FromString(name));
        global_class(n.get(), Py_None);
    }
    // Must exist before the first lookup or class creation. Its values are strong references, so a
    // class stays alive as long as its entry.
    model.jclass_cache = PyDict_New();
    if (!model.jclass_cache) throw_error();
    Py special = Py::steal(PySet_New(nullptr));
    // Collects the attribute names that type itself has, to which the loop below adds the reserved
    // names this package keeps on its classes and objects.
    Py type_names = Py::steal(PyObject_Dir(reinterpret_cast<PyObject *>(&PyType_Type)));
    Py iter = Py::steal(PyObject_GetIter(type_names.get()));
    while (Py item = Py::steal_nullable(PyIter_Next(iter.get()))) {
        if (PySet_Add(special.get(), item.get()) < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
    for (const char *name : {"_tarnwick_j_klass", "_tarnwick_reflector", "_tarnwick_this", "_tarnwick_real_obj",
                             "_tarnwick_len"}) {
        if (PySet_Add(special.get(), ident(name)) < 0) throw_error();
    }
    model.special_attrs = special.release();

    bind_function(jclass_def);
    // Needs the slots from ready_class_types, and has to succeed before the metaclass is published
    // or called.
    if (PyType_Ready(&JavaClass_Type) < 0) throw_error();
    set_global("JavaClass", reinterpret_cast<PyObject *>(&JavaClass_Type));
    Py words = Py::steal(PySet_New(nullptr));
    // Some of these, such as exec and print, are not keywords in Python 3, so the keyword module
    // does not list them.
    for (const char *w : {"exec", "print", "nonlocal", "True", "False", "None", "async", "await"}) {
        if (PySet_Add(words.get(), ident(w)) < 0) throw_error();
    }
    set_global("EXTRA_RESERVED_WORDS", words.get());
}

}  // namespace twk
