// cast: typed views of Java objects, and typed nulls (NoneCast), one per
// JNI signature, which let a null argument pick an overload.
#include "model/model.h"
#include "module/units.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

namespace twk {

namespace {

// Casting starts from the JNI signature of the first argument. For None or an existing typed null,
// cast_impl indexes none_casts, and on a first use the dictionary's __missing__ makes a class for
// that signature and stores its one instance. For a Java object, it calls the target class with
// only the object's reference as instance, so the result is a view of the same object and not a
// new one. init_cast_unit has to run before the first cast, because it creates both the dictionary
// and the NoneCast base class.
PyObject *none_casts = nullptr;  // the one none_cast_dict

Py type_name_of(PyObject *o) { return attr(reinterpret_cast<PyObject *>(Py_TYPE(o)), "__name__"); }

PyObject *none_cast_repr(Args &a) {
    return TWK_GUARD("NoneCast.__repr__", static_cast<PyObject *>(nullptr), {
        Py sig = attr(a[0], "sig");
        return PyUnicode_FromFormat("cast('%S', None)", sig.get());
    });
}

// Gives a typed null the truth value of None, so that a plain truth test on an argument treats
// both alike.
PyObject *none_cast_false(Args &) { return boolean(false).release(); }

// Python calls this only when the key is absent, and the return value becomes the result of the
// indexing. The method has to store the instance itself: otherwise each lookup would make another
// class, and two casts to one signature would give different objects.
PyObject *none_cast_missing(Args &a) {
    return TWK_GUARD("none_cast_dict.__missing__", static_cast<PyObject *>(nullptr), {
        PyObject *self = a[0], *sig = a[1];
        if (!PyUnicode_Check(sig)) {
            raisef(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(sig)->tp_name);
        }
        Py name = Py::steal(PyUnicode_FromFormat("NoneCast_%U", sig));
        Py bases = Py::steal(PyTuple_Pack(1, model.NoneCast));
        Py dict = Py::steal(PyDict_New());
        if (PyDict_SetItemString(dict.get(), "sig", sig) < 0) throw_error();
        Py cls = call(reinterpret_cast<PyObject *>(&PyType_Type), name.get(), bases.get(), dict.get());
        Py null = call(cls.get());
        if (PyObject_SetItem(self, sig, null.get()) < 0) throw_error();
        return null.release();
    });
}

// The outcome depends on the signature first and the object second, so a bad target is reported
// even when the object is None.
Py cast_impl(PyObject *cls, PyObject *obj) {
    Py sig = jni_sig(cls);
    // The length is tested before the first character is read. "Ljava/lang/String;" and "[I" pass,
    // while "I", an empty string or a value that is not a str is refused.
    const bool names_reference = PyUnicode_Check(sig.get()) && PyUnicode_GET_LENGTH(sig.get()) > 0 &&
                                 (PyUnicode_READ_CHAR(sig.get(), 0) == 'L' || PyUnicode_READ_CHAR(sig.get(), 0) == '[');
    if (!names_reference) {
        Py name = type_name_of(cls);
        raisef(PyExc_TypeError, "%U object does not specify a Java class or array type", name.get());
    }
    // A typed null can be cast again: its old signature is ignored and the result is the typed
    // null of the new one.
    if (obj == Py_None || is_instance(obj, model.NoneCast)) {
        // The lock covers both the lookup and the insertion done by __missing__, so two threads
        // casting to a new signature get the same object.
        ClassLock lock;
        return Py::steal(PyObject_GetItem(none_casts, sig.get()));
    }
    if (is_instance(obj, need(model.JavaObject, "JavaObject"))) {
        Py this_ref = this_of(obj);
        Py target = lookup_class(sig.get());
        // The argument tuple stays empty because JavaClass_call refuses positional arguments
        // together with instance.
        Py empty = Py::steal(PyTuple_New(0));
        Py kwargs = Py::steal(PyDict_New());
        if (PyDict_SetItem(kwargs.get(), TWK_ID("instance"), this_ref.get()) < 0) throw_error();
        return Py::steal(PyObject_Call(target.get(), empty.get(), kwargs.get()));
    }
    Py name = type_name_of(obj);
    raisef(PyExc_TypeError, "%U object is not a Java object or array", name.get());
}

PyObject *cast_function(Args &a) {
    return TWK_GUARD("cast", static_cast<PyObject *>(nullptr), { return cast_impl(a[0], a[1]).release(); });
}

// Both parameter names are filled in, but n decides how many count: 1 gives a method that takes
// self alone, 2 adds sig.
FunctionDef self_def(const char *name, const char *qualname, PyObject *(*f)(Args &), int n) {
    FunctionDef d{.name = name, .qualname = qualname};
    d.general = f;
    d.params.names[0] = "self";
    d.params.names[1] = "sig";
    d.params.npositional = n;
    d.params.nrequired = n;
    return d;
}

const FunctionDef repr_def = self_def("__repr__", "NoneCast.__repr__", none_cast_repr, 1);
const FunctionDef nonzero_def = self_def("__nonzero__", "NoneCast.__nonzero__", none_cast_false, 1);
const FunctionDef bool_def = self_def("__bool__", "NoneCast.__bool__", none_cast_false, 1);
const FunctionDef missing_def = self_def("__missing__", "none_cast_dict.__missing__", none_cast_missing, 2);

const FunctionDef cast_def = [] {
    FunctionDef d{
        .name = "cast",
        .qualname = "cast",
        .doc = "Returns a view of the given object as the given class. The class must be one created by\n"
               "    :any:`jclass` or :any:`jarray`, or a JNI type signature for a class or array. The object\n"
               "    must either be assignable to the given class, or None (representing Java `null`),\n"
               "    otherwise `TypeError` will be raised.\n"
               "\n"
               "    Situations where you may need to use this function are the same as those where you\n"
               "    would use a cast expression in Java:\n"
               "\n"
               "    * To see members of the object which are only visible through another class.\n"
               "    * To select a different overload when passing the object to a method.\n"
               "    ",
    };
    d.general = cast_function;
    d.params.names[0] = "cls";
    d.params.names[1] = "obj";
    d.params.npositional = 2;
    d.params.nrequired = 2;
    return d;
}();

Py make_class(const char *name, PyObject *base, std::initializer_list<const FunctionDef *> methods) {
    Py dict = Py::steal(PyDict_New());
    // Set explicitly, since type would otherwise take the module name from whatever Python frame
    // is running.
    if (PyDict_SetItemString(dict.get(), "__module__", TWK_ID("java.tarnwick")) < 0) throw_error();
    for (const FunctionDef *def : methods) {
        if (PyDict_SetItemString(dict.get(), def->name, make_function(*def).get()) < 0) throw_error();
    }
    Py bases = Py::steal(PyTuple_Pack(1, base));
    Py n = Py::steal(PyUnicode_FromString(name));
    return call(reinterpret_cast<PyObject *>(&PyType_Type), n.get(), bases.get(), dict.get());
}

}  // namespace

void init_cast_unit() {
    bind_function(cast_def);
    Py none_cast = make_class("NoneCast", reinterpret_cast<PyObject *>(&PyBaseObject_Type),
                              {&repr_def, &nonzero_def, &bool_def});
    set_global("NoneCast", none_cast.get());
    // The released reference keeps the class alive for model. It must be set before none_casts is
    // first indexed, as __missing__ uses it as the base of each class it makes.
    model.NoneCast = none_cast.release();
    // It has to be a subclass, because Python looks for __missing__ only on subclasses of dict.
    Py dict_class = make_class("none_cast_dict", reinterpret_cast<PyObject *>(&PyDict_Type), {&missing_def});
    set_global("none_cast_dict", dict_class.get());
    none_casts = call(dict_class.get()).release();
}

}  // namespace twk
