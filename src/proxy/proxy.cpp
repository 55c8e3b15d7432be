// Python-implemented Java classes: the placeholder bases made by
// dynamic_proxy and static_proxy, the metaclasses ProxyClass,
// DynamicProxyClass and StaticProxyClass, the initialisers every proxy
// class inherits, and the signature decorators.
#include "model/model.h"
#include "module/units.h"
#include "proxy/proxy.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <vector>

namespace twk {

namespace {

// The metaclasses, set once by the unit's module-level code.
PyObject *dynamic_proxy_class = nullptr;
PyObject *static_proxy_class = nullptr;

// The name is the mark of a placeholder base: proxy_new_impl makes a class of this name as a
// placeholder, and is_placeholder recognises one among the bases by it.
PyObject *base_name() { return TWK_ID("_tarnwick_proxy"); }

bool equals(PyObject *a, PyObject *b) {
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

bool is_placeholder(PyObject *base) {
    Py name = attr(base, "__name__");
    return equals(name.get(), base_name());
}

Py call_method0(PyObject *obj, const char *name) { return call(attr(obj, name).get()); }

Py call_kw(PyObject *callable, PyObject *args, const char *key, PyObject *value) {
    Py kwargs = Py::steal(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), key, value) < 0) throw_error();
    return Py::steal(PyObject_Call(callable, args, kwargs.get()));
}


// ---- ProxyClass ---------------------------------------------------------------------

// The deallocator that the interpreter gives classes made by a class
// statement, found on the first proxy class.
destructor interpreter_dealloc = nullptr;

// Proxy classes: a wrapper that Java still needs lives on (park_wrapper).
void proxy_object_dealloc(PyObject *self) {
    // When this is true the object lives on, so the function must leave without touching it
    // further.
    if (park_wrapper(self)) return;
    // The interpreter's deallocator clears what each class added up to the
    // first base whose deallocator is not its own, so it must find its own
    // on every proxy class along the MRO while it runs; meanwhile, objects of
    // those classes are freed without the check.
    PyTypeObject *type = Py_TYPE(self);
    Py held_type = Py::borrow(type);  // the last instance may hold the last reference
    std::vector<PyTypeObject *> own;
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t k = 0; mro && k < PyTuple_GET_SIZE(mro); ++k) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, k));
        // With proxy class B derived from proxy class A, swapping B alone would make the
        // interpreter's deallocator stop at A and call this function again for the same object.
        // Classes already swapped by an outer call fail this test, so a nested call neither
        // records nor restores them; the outer one does.
        if (base->tp_dealloc == proxy_object_dealloc) {
            base->tp_dealloc = interpreter_dealloc;
            own.push_back(base);
        }
    }
    interpreter_dealloc(self);
    for (PyTypeObject *base : own) base->tp_dealloc = proxy_object_dealloc;
}

// The interpreter gives its own deallocator to each class it creates, also below another proxy
// class, so this must run for every new proxy class. The first one supplies interpreter_dealloc,
// which has to be read before the slot is replaced. A slot holding anything else is left alone,
// and a second run on the same class changes nothing.
void install_dealloc(PyObject *cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (!PyType_IS_GC(type) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    if (!interpreter_dealloc) interpreter_dealloc = type->tp_dealloc;
    if (type->tp_dealloc == interpreter_dealloc) type->tp_dealloc = proxy_object_dealloc;
}

// The test that type's Python-level __new__ makes of its first argument.
void check_metaclass(PyObject *metacls, PyTypeObject *type) {
    if (!PyType_Check(metacls)) {
        raisef(PyExc_TypeError, "%s.__new__(X): X is not a type object (%.200s)", type->tp_name,
               Py_TYPE(metacls)->tp_name);
    }
    const char *name = reinterpret_cast<PyTypeObject *>(metacls)->tp_name;
    if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(metacls), type)) {
        raisef(PyExc_TypeError, "%s.__new__(%.200s): %.200s is not a subtype of %s", type->tp_name, name, name,
               type->tp_name);
    }
}

// Serves two kinds of class. One named _tarnwick_proxy, asked for by dynamic_proxy or
// static_proxy, is made as an ordinary Python class that carries the declared attributes. For a
// user's class the placeholder is used up: with class C(dynamic_proxy(I), M), get_klass supplies
// the Java class, and the final bases are those from get_bases followed by M.
Py proxy_new_impl(PyObject *metacls, PyObject *cls_name, PyObject *bases, PyObject *cls_dict) {
    if (equals(cls_name, base_name())) {
        // type.__new__ itself: the Python-level wrapper refuses to skip JavaClass.__new__.
        check_metaclass(metacls, &PyType_Type);
        Py args = Py::steal(PyTuple_Pack(3, cls_name, bases, cls_dict));
        return Py::steal(PyType_Type.tp_new(reinterpret_cast<PyTypeObject *>(metacls), args.get(), nullptr));
    }
    Py proxy_func = attr(metacls, "proxy_func");
    const Py_ssize_t nbases = PySequence_Size(bases);
    if (nbases < 0) throw_error();
    Py first = nbases ? Py::steal(PySequence_GetItem(bases, 0)) : Py();
    // An empty base list leaves first null and gets the same error as a wrong first base. The null
    // test must come before is_placeholder, which reads an attribute.
    if (!first || !is_placeholder(first.get())) {
        raisef(PyExc_TypeError, "%S must be used first in class bases", proxy_func.get());
    }
    Py rest = Py::steal(PySequence_GetSlice(bases, 1, nbases));
    Py rest_tuple = Py::steal(PySequence_Tuple(rest.get()));
    bool repeated = false;  // every later base is looked at
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rest_tuple.get()); ++i) {
        if (is_placeholder(PyTuple_GET_ITEM(rest_tuple.get(), i))) repeated = true;
    }
    if (repeated) raisef(PyExc_TypeError, "%S can only be used once in class bases", proxy_func.get());

    // Looked up on metacls, so DynamicProxyClass has Java generate a class from the interfaces
    // while StaticProxyClass finds an existing one by name. The placeholder in first carries the
    // declaration both of them read.
    Py klass = call(attr(metacls, "get_klass").get(), cls_name, first.get());
    Py this_ref = attr(klass.get(), "_tarnwick_this");
    // Written into the caller's own cls_dict before make_class receives it, so the Java class and
    // its name are there from the start of class creation.
    if (PyObject_SetItem(cls_dict, TWK_ID("_tarnwick_j_klass"), this_ref.get()) < 0) throw_error();
    Py java_name = call_method0(klass.get(), "getName");
    if (PyObject_SetItem(cls_dict, TWK_ID("_tarnwick_name"), java_name.get()) < 0) throw_error();
    Py all_bases = Py::steal(PySequence_Concat(get_bases(klass.get()).get(), rest_tuple.get()));
    {
        // Before any of the class is made: its initializers (its bases' too)
        // may wait for threads that call Python.
        Py env = new_env();
        initialise_class(as_env(env), this_ref.get(), java_name.get());
    }
    check_metaclass(metacls, &JavaClass_Type);

    // The user's code that class creation runs (__init_subclass__,
    // __set_name__, metaclass hooks) runs without the class lock, and the
    // class reaches the class cache only once its members are installed:
    // under the lock, so that it replaces an entry made meanwhile.
    auto [cls, cache_key] = make_class(reinterpret_cast<PyTypeObject *>(metacls), cls_name, all_bases.get(), cls_dict);
    install_dealloc(cls.get());
    // Also looked up on metacls, so a dynamic proxy class gets _tarnwickGetType as well. A failure
    // here throws before the cache is touched, so a class without its members is not stored there.
    call(attr(metacls, "add_members").get(), cls.get());
    ClassLock lock;
    if (PyDict_SetItem(model.jclass_cache, cache_key.get(), cls.get()) < 0) throw_error();
    return cls;
}

PyObject *proxy_new(Args &a) {
    return TWK_GUARD("ProxyClass.__new__", static_cast<PyObject *>(nullptr),
                     { return proxy_new_impl(a[0], a[1], a[2], a[3]).release(); });
}

// Stores find_member's result through type.__setattr__, which keeps the
// type's method cache right.
void install_member(PyObject *cls, const char *name) {
    Py member = find_member(cls, ident(name), nullptr);
    // Goes straight to type's own slot, so a __setattr__ defined by the metaclass of cls does not
    // run.
    if (PyType_Type.tp_setattro(cls, ident(name), member.get()) < 0) throw_error();
}

PyObject *proxy_add_members(Args &a) {
    return TWK_GUARD("ProxyClass.add_members", static_cast<PyObject *>(nullptr), {
        for (const char *name : {"<init>", "_tarnwickGetDict", "_tarnwickSetDict"}) install_member(a[1], name);
        return none().release();
    });
}

// ---- Dynamic proxies ------------------------------------------------------------------

PyObject *dynamic_proxy_function(Args &a) {
    // Checks the interfaces, then calls the metaclass with the placeholder name, no bases and the
    // interfaces under implements. proxy_new_impl makes the placeholder from that, and
    // dynamic_get_klass later reads implements back. With no arguments the loop is skipped and
    // implements is an empty tuple.
    return TWK_GUARD("dynamic_proxy", static_cast<PyObject *>(nullptr), {
        PyObject *implements = a.varargs.get();
        for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(implements); ++n) {
            PyObject *i = PyTuple_GET_ITEM(implements, n);
            // The type test goes first because PyObject_IsSubclass raises an error of its own for
            // something that is no class. A Java class that is not an interface passes this line
            // and is refused by isInterface.
            bool ok = PyType_Check(i) && is_subclass(i, need(model.JavaObject, "JavaObject"));
            if (ok) {
                Py klass = call_method0(i, "getClass");
                ok = truth(call_method0(klass.get(), "isInterface").get());
            }
            if (!ok) {
                Py text = Py::steal(PyObject_Repr(i));
                raisef(PyExc_TypeError, "%U is not a Java interface", text.get());
            }
        }
        Py dict = Py::steal(PyDict_New());
        if (PyDict_SetItemString(dict.get(), "implements", implements) < 0) throw_error();
        Py empty = Py::steal(PyTuple_New(0));
        return call(dynamic_proxy_class, base_name(), empty.get(), dict.get()).release();
    });
}

// Without an instance, or with a null one, the object made by JavaClass's own call is the result;
// that slot is called directly, since calling cls would come back here. For a live Java object,
// the object itself decides: if _tarnwickGetType gives a class other than cls, the first wrapper
// is dropped and that class is called with the same instance. In that second call the reported
// class equals cls, so it ends at that test.
PyObject *dynamic_call(Args &a) {
    return TWK_GUARD("DynamicProxyClass.__call__", static_cast<PyObject *>(nullptr), {
        PyObject *cls = a[0];
        PyObject *instance = a[1] ? a[1] : Py_None;
        check_arg_type(instance, &JNIRef_Type, "instance", true);
        Py kwargs = Py::steal(PyDict_Copy(a.varkw.get()));
        if (PyDict_SetItem(kwargs.get(), TWK_ID("instance"), instance) < 0) throw_error();
        Py self = Py::steal(JavaClass_Type.tp_call(cls, a.varargs.get(), kwargs.get()));
        if (instance == Py_None || !ref_obj(instance)) return self.release();
        Py actual = proxy_get_type(instance);
        if (actual.get() == cls) return self.release();
        // The class Java reports must be one this object can belong to.
        bool fits = is_instance(actual.get(), dynamic_proxy_class);
        if (fits) {
            JNIEnv *j = jnienv();
            jclass runtime = j->GetObjectClass(ref_obj(instance));
            // The runtime class must be the very Java class of the reported Python class; a
            // subclass or a common interface is not enough. class_ref is reached only for a class
            // that passed the metaclass test.
            fits = j->IsSameObject(runtime, class_ref(actual.get())->obj);
            // A local reference otherwise lasts until the native frame returns to Java, which on a
            // long-running Python thread may be much later.
            j->DeleteLocalRef(runtime);
        }
        if (!fits) {
            Py name = cls_fullname(cls);
            raisef(PyExc_TypeError, "_tarnwickGetType gave %R, which is not a dynamic proxy class bound to %U",
                   actual.get(), name.get());
        }
        Py empty = Py::steal(PyTuple_New(0));
        return call_kw(actual.get(), empty.get(), "instance", instance).release();
    });
}

// Puts DynamicProxy in front of the placeholder's interfaces: dynamic_proxy(Runnable) gives
// (DynamicProxy, Runnable). For the same loader and the same interfaces in the same order Java
// returns the same class, so two Python classes can share one Java class. That is why dynamic_call
// asks the object for its type and does not rely on the Java class. The class name in a[1] plays
// no part.
PyObject *dynamic_get_klass(Args &a) {
    return TWK_GUARD("DynamicProxyClass.get_klass", static_cast<PyObject *>(nullptr), {
        Py proxy = get_global("Proxy");
        Py get_proxy_class = attr(proxy.get(), "getProxyClass");
        Py dynamic = get_global("DynamicProxy");
        Py loader = call_method0(call_method0(dynamic.get(), "getClass").get(), "getClassLoader");
        Py implements = attr(a[2], "implements");
        Py first = Py::steal(PyTuple_Pack(1, dynamic.get()));
        Py interfaces = Py::steal(PyNumber_Add(first.get(), implements.get()));
        return call(get_proxy_class.get(), loader.get(), interfaces.get()).release();
    });
}

// Names ProxyClass's version explicitly; going through the metaclass in a[0] would find this
// function again.
PyObject *dynamic_add_members(Args &a) {
    return TWK_GUARD("DynamicProxyClass.add_members", static_cast<PyObject *>(nullptr), {
        Py base = Py::borrow(need(model.ProxyClass, "ProxyClass"));
        call(attr(base.get(), "add_members").get(), a[1]);
        install_member(a[1], "_tarnwickGetType");
        return none().release();
    });
}

// The handler gets the actual type of self, so it is the most derived class even when a subclass
// reaches this through super. It is the sole constructor argument, as classes made by
// java.lang.reflect.Proxy require. An __init__ that overrides this one has to call it for the
// construct step here to run.
PyObject *dynamic_proxy_init(Args &a) {
    return TWK_GUARD("DynamicProxy_init", static_cast<PyObject *>(nullptr), {
        PyObject *self = a[0];
        Py handler_class = get_global("PyInvocationHandler");
        Py handler = call(handler_class.get(), reinterpret_cast<PyObject *>(Py_TYPE(self)));
        Py args = Py::steal(PyTuple_Pack(1, handler.get()));
        construct(self, args.get());
        return none().release();
    });
}

// ---- Static proxies --------------------------------------------------------------------

PyObject *static_proxy_function(Args &a) {
    // A missing or None extends becomes JavaObject. The types are only recorded on the placeholder
    // here; static_get_klass compares them with the real Java class once a user's class is built
    // on it.
    return TWK_GUARD("static_proxy", static_cast<PyObject *>(nullptr), {
        Py extends = Py::borrow(a[0] && a[0] != Py_None ? a[0] : need(model.JavaObject, "JavaObject"));
        Py package = Py::borrow(a[1]);
        if (!package || package.get() == Py_None) {
            // Frame 0 is the caller's: this function runs no Python frame.
            Py sys = get_global("sys");
            Py zero = Py::steal(PyLong_FromLong(0));
            Py frame = call(attr(sys.get(), "_getframe").get(), zero.get());
            // The calling module's name is the default package: called in module app.views it
            // gives app.views, and a class C on that placeholder is looked up as app.views.C. A
            // call made through a helper function gives the helper's module instead.
            Py globals = attr(frame.get(), "f_globals");
            package = Py::steal(PyObject_GetItem(globals.get(), TWK_ID("__name__")));
        }
        Py dict = Py::steal(PyDict_New());
        if (PyDict_SetItemString(dict.get(), "extends", extends.get()) < 0 ||
            PyDict_SetItemString(dict.get(), "implements", a.varargs.get()) < 0 ||
            PyDict_SetItemString(dict.get(), "package", package.get()) < 0) {
            throw_error();
        }
        Py empty = Py::steal(PyTuple_New(0));
        return call(static_proxy_class, base_name(), empty.get(), dict.get()).release();
    });
}

void verify(const char *what, PyObject *expected, PyObject *actual) {
    // Lists compare in order, so [A, B] against [B, A] is a mismatch although the names are the
    // same.
    const int differ = PyObject_RichCompareBool(expected, actual, Py_NE);
    if (differ < 0) throw_error();
    if (!differ) return;
    Py e = Py::steal(PyObject_Str(expected));
    Py g = Py::steal(PyObject_Str(actual));
    raisef(PyExc_TypeError, "expected %s %U, but Java class actually %s %U", what, e.get(), what, g.get());
}

Py names_list(PyObject *items, bool through_get_class) {
    Py list = Py::steal(PyList_New(0));
    Py iter = Py::steal(PyObject_GetIter(items));
    while (Py item = Py::steal_nullable(PyIter_Next(iter.get()))) {
        Py klass = through_get_class ? call_method0(item.get(), "getClass") : item;
        Py name = Py::steal(PyObject_Str(call_method0(klass.get(), "getName").get()));
        if (PyList_Append(list.get(), name.get()) < 0) throw_error();
    }
    // PyIter_Next returns null both at the end and on failure, and only a pending error tells them
    // apart.
    if (PyErr_Occurred()) throw_error();
    return list;
}

// Finds the Java class by name and checks it against the Python declaration, so one that no longer
// matches is refused. With package app.ui and class Main the name is app.ui.Main. The superclass
// must match by name, and the interfaces must be the declared ones in the same order with
// StaticProxy last: declaring Runnable expects the names of Runnable and StaticProxy, and
// declaring none still expects StaticProxy.
PyObject *static_get_klass(Args &a) {
    return TWK_GUARD("StaticProxyClass.get_klass", static_cast<PyObject *>(nullptr), {
        PyObject *cls_name = a[1], *proxy_base = a[2];
        Py package = attr(proxy_base, "package");
        Py dotted = Py::steal(PyNumber_Add(package.get(), TWK_ID(".")));
        Py java_name = Py::steal(PyNumber_Add(dotted.get(), cls_name));
        Py class_class = get_global("Class");
        Py env = new_env();
        Py ref = Py::steal(TWKEnv_FindClass(as_env(env), java_name.get()));
        Py empty = Py::steal(PyTuple_New(0));
        Py klass = call_kw(class_class.get(), empty.get(), "instance", ref.get());

        Py extends = attr(proxy_base, "extends");
        Py expected_super = call_method0(call_method0(extends.get(), "getClass").get(), "getName");
        Py actual_super = call_method0(call_method0(klass.get(), "getSuperclass").get(), "getName");
        verify("extends", expected_super.get(), actual_super.get());

        Py implements = attr(proxy_base, "implements");
        Py marker = Py::steal(PyTuple_Pack(1, get_global("StaticProxy").get()));
        Py all = Py::steal(PyNumber_Add(implements.get(), marker.get()));
        Py expected = names_list(all.get(), true);
        Py actual = names_list(call_method0(klass.get(), "getInterfaces").get(), false);
        verify("implements", expected.get(), actual.get());
        return klass.release();
    });
}

PyObject *static_proxy_init(Args &a) {
    // An object that already has _tarnwick_this is left as it is, so running the initialiser on it
    // does not construct a second Java object. Otherwise the PyCtorMarker is passed as the only
    // argument, which selects the Java constructor that takes one.
    return TWK_GUARD("StaticProxy_init", static_cast<PyObject *>(nullptr), {
        PyObject *self = a[0];
        // Only a missing attribute means the object has no Java object yet.
        Py present = Py::steal_nullable(PyObject_GetAttr(self, TWK_ID("_tarnwick_this")));
        if (present) return none().release();
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        Py marker = call(get_global("PyCtorMarker").get());
        Py args = Py::steal(PyTuple_Pack(1, marker.get()));
        construct(self, args.get());
        return none().release();
    });
}

// ---- Signature decorators ---------------------------------------------------------------

PyObject *identity(PyObject *f) { return Py::borrow(f).release(); }

const FunctionDef constructor_lambda{.name = "<lambda>", .qualname = "constructor.<locals>.<lambda>", .onearg = identity};
const FunctionDef method_lambda{.name = "<lambda>", .qualname = "method.<locals>.<lambda>", .onearg = identity};
const FunctionDef override_lambda{.name = "<lambda>", .qualname = "Override.<locals>.<lambda>", .onearg = identity};

// The arguments are not read here or in the two functions below: at run time the returned function
// hands the decorated method back unchanged, so stacked decorators have no effect on it.
PyObject *constructor_function(Args &) { return make_function(constructor_lambda).release(); }
PyObject *method_function(Args &) { return make_function(method_lambda).release(); }
PyObject *override_function(Args &) { return make_function(override_lambda).release(); }

// ---- Definitions -------------------------------------------------------------------------

FunctionDef general(const char *name, const char *qualname, PyObject *(*f)(Args &),
                    std::initializer_list<const char *> names, int nrequired, const char *doc = nullptr) {
    FunctionDef d{.name = name, .qualname = qualname, .doc = doc};
    d.general = f;
    // The names fill the slots from 0 and all count as positional at first. A definition with
    // keyword-only names lists them last and then moves the counts, as dynamic_call_def does.
    int i = 0;
    for (const char *n : names) d.params.names[i++] = n;
    d.params.npositional = i;
    d.params.nrequired = nrequired;
    return d;
}

const FunctionDef proxy_new_def =
    general("__new__", "ProxyClass.__new__", proxy_new, {"metacls", "cls_name", "bases", "cls_dict"}, 4);
const FunctionDef proxy_add_members_def =
    general("add_members", "ProxyClass.add_members", proxy_add_members, {"metacls", "cls"}, 2);

const FunctionDef dynamic_proxy_def = [] {
    FunctionDef d = general(
        "dynamic_proxy", "dynamic_proxy", dynamic_proxy_function, {}, 0,
        "Use the return value of this function as the first base class of a Python class\n"
        "    declaration. The `java.lang.reflect.Proxy` mechanism will then generate a Java class for\n"
        "    it at runtime. All arguments must be Java interface types.\n"
        "\n"
        "    See the documentation of `java.lang.reflect.Proxy` in the Java platform for details.\n"
        "    ");
    d.params.varargs = true;
    return d;
}();
const FunctionDef dynamic_call_def = [] {
    FunctionDef d = general("__call__", "DynamicProxyClass.__call__", dynamic_call, {"cls", "instance"}, 1);
    // general counted both names as positional. With the count back at 1, the second slot,
    // instance, is keyword-only, and positional arguments after cls go to varargs for JavaClass's
    // call.
    d.params.npositional = 1;
    d.params.nkwonly = 1;
    d.params.varargs = true;
    d.params.varkw = true;
    return d;
}();
const FunctionDef dynamic_get_klass_def = general("get_klass", "DynamicProxyClass.get_klass", dynamic_get_klass,
                                                  {"metacls", "cls_name", "proxy_base"}, 3);
const FunctionDef dynamic_add_members_def =
    general("add_members", "DynamicProxyClass.add_members", dynamic_add_members, {"metacls", "cls"}, 2);
const FunctionDef dynamic_init_def = general("DynamicProxy_init", "DynamicProxy_init", dynamic_proxy_init, {"self"}, 1);

const FunctionDef static_proxy_def = [] {
    FunctionDef d = general(
        "static_proxy", "static_proxy", static_proxy_function, {"extends", "package", "modifiers"}, 0,
        "Use the return value of this function as the first base class of a Python class\n"
        "    declaration. When the containing module is given to the static proxy generator tool, it\n"
        "    will create a Java source file through which Java code can instantiate and access the\n"
        "    Python class.\n"
        "\n"
        "    `extends` must be a Java class type, or None if the class only implements interfaces.\n"
        "    All other positional arguments must be Java interface types to implement.\n"
        "\n"
        "    `package` is the name of the Java package in which the class is generated; it defaults\n"
        "    to the name of the Python module. For `modifiers`, see the documentation of the static\n"
        "    proxy generator.\n"
        "    ");
    // Splits the three names into one positional and two keyword-only: static_proxy(Base, I1, I2)
    // gives extends Base and varargs (I1, I2), and package has to be given by keyword.
    d.params.npositional = 1;
    d.params.nkwonly = 2;
    d.params.varargs = true;
    return d;
}();
const FunctionDef static_get_klass_def = general("get_klass", "StaticProxyClass.get_klass", static_get_klass,
                                                 {"metacls", "cls_name", "proxy_base"}, 3);
const FunctionDef static_init_def = general("StaticProxy_init", "StaticProxy_init", static_proxy_init, {"self"}, 1);

constexpr const char *method_doc =
    "Generates a Java method in a static proxy class.\n"
    "\n"
    "    `return_type` must be a single Java type, or `jvoid`. `arg_types` must be a (possibly\n"
    "    empty) list or tuple of Java types. `modifiers` is a string which is copied to the\n"
    "    generated Java declaration, e.g. \"public synchronized\" makes the method synchronized.\n"
    "    `throws` is a list or tuple of `java.lang.Throwable` subclasses.\n"
    "\n"
    "    Each Java type is given as a Java class imported through the import hook, one of the\n"
    "    primitive types, or a `jarray` type. Several decorators on one method generate several\n"
    "    Java signatures for it.\n"
    "    ";

FunctionDef decorator(const char *name, PyObject *(*f)(Args &), std::initializer_list<const char *> positional,
                      const char *doc) {
    FunctionDef d = general(name, name, f, positional, static_cast<int>(positional.size()), doc);
    // Uses the slots after the positional names: for method, return_type and arg_types take 0 and
    // 1, modifiers 2 and throws 3. npositional must still hold the count set by general, and
    // nrequired stays equal to it, so the two keywords are optional.
    d.params.names[d.params.npositional] = "modifiers";
    d.params.names[d.params.npositional + 1] = "throws";
    d.params.nkwonly = 2;
    return d;
}

const FunctionDef constructor_def =
    decorator("constructor", constructor_function, {"arg_types"},
              "Same as `method`, except that it generates a Java constructor. This decorator can only\n"
              "    be used on the `__init__` method; there is no return type.\n"
              "    ");
const FunctionDef method_def = decorator("method", method_function, {"return_type", "arg_types"}, method_doc);
const FunctionDef override_def =
    decorator("Override", override_function, {"return_type", "arg_types"},
              "Same as `method`, but adds the Java `@Override` annotation to the generated method. See\n"
              "    the documentation of `java.lang.Override` in the Java platform.\n"
              "    ");

Py make_metaclass(const char *name, PyObject *base,
                  std::initializer_list<std::pair<const char *, PyObject *>> attrs) {
    Py dict = Py::steal(PyDict_New());
    // Without an explicit __module__, type would take the name from the globals of whichever
    // Python frame is running.
    if (PyDict_SetItemString(dict.get(), "__module__", TWK_ID("java.tarnwick")) < 0) throw_error();
    for (auto [key, value] : attrs) {
        if (PyDict_SetItemString(dict.get(), key, value) < 0) throw_error();
    }
    Py bases = Py::steal(PyTuple_Pack(1, base));
    Py n = Py::steal(PyUnicode_FromString(name));
    return call(reinterpret_cast<PyObject *>(&PyType_Type), n.get(), bases.get(), dict.get());
}

Py classmethod(const FunctionDef &def) { return Py::steal(PyClassMethod_New(make_function(def).get())); }

void register_class(const char *name, PyObject *cls_dict = Py_None) {
    Py n = Py::steal(PyUnicode_FromString(name));
    global_class(n.get(), cls_dict);
}

// The dictionary goes to the registered DynamicProxy or StaticProxy class, so a proxy class that
// defines no __init__ of its own inherits the matching initialiser.
Py init_dict(PyObject *init) {
    Py dict = Py::steal(PyDict_New());
    if (PyDict_SetItemString(dict.get(), "__init__", init) < 0) throw_error();
    return dict;
}

}  // namespace

void init_proxy_unit() {
    // The anchor type must be ready before any object is handed to Java, since anchor_for
    // allocates from it.
    init_handles();

    register_class("com.veldra.python.PyProxy");
    set_global("PROXY_BASE_NAME", base_name());

    // type turns __new__ into a static method by itself only for a plain Python function, so the
    // wrapping is explicit. The metaclass then arrives once, as the first argument.
    Py proxy_new_f = Py::steal(PyStaticMethod_New(make_function(proxy_new_def).get()));
    Py proxy_class = make_metaclass("ProxyClass", reinterpret_cast<PyObject *>(&JavaClass_Type),
                                    {{"__new__", proxy_new_f.get()},
                                     {"add_members", classmethod(proxy_add_members_def).get()}});
    set_global("ProxyClass", proxy_class.get());
    // Must be set before the two metaclasses below are made, which take it as their base. The
    // model keeps the released reference.
    model.ProxyClass = proxy_class.release();

    // Java classes that the dynamic functions read back as globals: Proxy in dynamic_get_klass and
    // PyInvocationHandler in dynamic_proxy_init.
    register_class("java.lang.reflect.Proxy");
    register_class("com.veldra.python.PyInvocationHandler");
    bind_function(dynamic_proxy_def);
    Py dynamic_class = make_metaclass("DynamicProxyClass", model.ProxyClass,
                                      {{"proxy_func", TWK_ID("dynamic_proxy")},
                                       {"__call__", make_function(dynamic_call_def).get()},
                                       {"get_klass", classmethod(dynamic_get_klass_def).get()},
                                       {"add_members", classmethod(dynamic_add_members_def).get()}});
    set_global("DynamicProxyClass", dynamic_class.get());
    dynamic_proxy_class = dynamic_class.release();
    Py dynamic_init = bind_function(dynamic_init_def);
    register_class("com.veldra.python.DynamicProxy", init_dict(dynamic_init.get()).get());

    register_class("com.veldra.python.PyCtorMarker");
    bind_function(static_proxy_def);
    // Has no add_members or __call__ of its own: it takes ProxyClass's members, and calling a
    // static proxy class does not go through dynamic_call and its question to Java.
    Py static_class = make_metaclass("StaticProxyClass", model.ProxyClass,
                                     {{"proxy_func", TWK_ID("static_proxy")},
                                      {"get_klass", classmethod(static_get_klass_def).get()}});
    set_global("StaticProxyClass", static_class.get());
    static_proxy_class = static_class.release();
    Py static_init = bind_function(static_init_def);
    register_class("com.veldra.python.StaticProxy", init_dict(static_init.get()).get());

    bind_function(constructor_def);
    bind_function(method_def);
    bind_function(override_def);
}

}  // namespace twk
