// Calling one JavaMethod: argument checks, conversion, the JNI argument
// array, the JNI call that fits the member, the result, and copying Java
// arrays back into the Python sequences passed for them.
#include "core/primitives.h"
#include "model/caller_sensitive.h"
#include "model/descriptors.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <algorithm>
#include <vector>

namespace twk {

namespace {

// Up to eight entries on the stack, more on the heap.
template <class T>
class SmallArray {
  public:
    explicit SmallArray(size_t n) : n_(n) {
        if (n > 8) heap_.resize(n);
    }
    T &operator[](size_t i) { return n_ > 8 ? heap_[i] : inline_[i]; }
    T *data() { return n_ > 8 ? heap_.data() : inline_; }

  private:
    size_t n_;
    T inline_[8]{};
    std::vector<T> heap_;
};

PyObject *member_cls(JavaMethodObj *m) { return m->pub.base.base.cls; }

bool is_instance_method(JavaMethodObj *m) { return !m->pub.base.is_static && !m->pub.is_constructor; }

// p2j with the primitive fast paths of its rules.
Py convert_arg(JNIEnv *j, char kind, PyObject *sig, PyObject *arg) {
    switch (kind) {
        case 'Z':
            if (PyBool_Check(arg)) return Py::borrow(arg);
            break;
        case 'B': case 'S': case 'I': case 'J':
            if (PyLong_Check(arg) && !PyBool_Check(arg)) return Py::borrow(arg);
            break;
        case 'F': case 'D':
            if (PyFloat_Check(arg) || (PyLong_Check(arg) && !PyBool_Check(arg))) return Py::borrow(arg);
            break;
        case 'C':
            if (PyUnicode_Check(arg)) {
                if (PyUnicode_GetLength(arg) != 1) refuse_char_str(arg);
                return Py::borrow(arg);
            }
            break;
        default: break;
    }
    return to_java(j, sig, arg);
}

void populate(char kind, PyObject *value, jvalue &out) {
    switch (kind) {
        case 'Z': out.z = from_python<jboolean>(value); break;
        case 'B': out.b = from_python<jbyte>(value); break;
        case 'C': out.c = from_python<jchar>(value); break;
        case 'S': out.s = from_python<jshort>(value); break;
        case 'I': out.i = from_python<jint>(value); break;
        case 'J': out.j = from_python<jlong>(value); break;
        case 'F': out.f = from_python<jfloat>(value); break;
        case 'D': out.d = from_python<jdouble>(value); break;
        case 'L':
            if (!is_ref(value)) {
                raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                       JNIRef_Type.tp_name);
            }
            out.l = ref_obj(value);
            break;
        default: out.j = 0; break;
    }
}

// The call of one result kind through TWKEnv's families (they release the
// interpreter lock and raise a pending Java exception). A Java exception
// gives a null result with the Python exception set, without a C++ throw.
enum class Route { Static, Virtual, Nonvirtual };

Py invoke_id(JavaMethodObj *m, TWKEnvObject *env, Route route, TWKJNIRefObject *klass, jmethodID id,
             TWKJNIRefObject *this_ref, jvalue *jargs) {
    const TWKEnv_vtable &vt = TWKEnv_vtable_instance;
#define TWK_ROUTE(Type)                                                                       \
    (route == Route::Static    ? vt.CallStatic##Type##MethodA(env, klass, id, jargs)          \
     : route == Route::Virtual ? vt.Call##Type##MethodA(env, this_ref, id, jargs)             \
                               : vt.CallNonvirtual##Type##MethodA(env, this_ref, klass, id, jargs))
    switch (m->return_kind) {
        case 'V': return Py::steal_nullable(TWK_ROUTE(Void));
        case 'Z': return Py::steal_nullable(TWK_ROUTE(Boolean));
        case 'B': return Py::steal_nullable(TWK_ROUTE(Byte));
        case 'C': return Py::steal_nullable(TWK_ROUTE(Char));
        case 'S': return Py::steal_nullable(TWK_ROUTE(Short));
        case 'I': return Py::steal_nullable(TWK_ROUTE(Int));
        case 'J': return Py::steal_nullable(TWK_ROUTE(Long));
        case 'F': return Py::steal_nullable(TWK_ROUTE(Float));
        case 'D': return Py::steal_nullable(TWK_ROUTE(Double));
        case 'L': {
            Py local = Py::steal_nullable(reinterpret_cast<PyObject *>(TWK_ROUTE(Object)));
            if (!local) return local;
            return to_python_value(env->j_env, local.get());
        }
        default: {
            Py name = member_fqn(reinterpret_cast<PyObject *>(m));
            raisef(PyExc_Exception, "Invalid definition for %U: '%U'", name.get(), m->pub.return_sig);
        }
    }
#undef TWK_ROUTE
}

// A caller-sensitive method is called from Invoker's frame. No class can
// override it, so the virtual call of reflection is the non-virtual one too.
Py invoke_caller_sensitive(JavaMethodObj *m, TWKEnvObject *env, TWKJNIRefObject *this_ref, jvalue *jargs) {
    InvokerCall through(m, env, this_ref ? this_ref->obj : nullptr, jargs);
    return invoke_id(m, env, Route::Static, through.klass(), through.id(), nullptr, through.args());
}

Py invoke(JavaMethodObj *m, TWKEnvObject *env, Route route, TWKJNIRefObject *this_ref, jvalue *jargs) {
    if (m->caller_sensitive) return invoke_caller_sensitive(m, env, this_ref, jargs);
    return invoke_id(m, env, route, as_ref(m->klass), m->pub.j_method, this_ref, jargs);
}

// The instance's Java object, checked to be a live instance of the member's class.
Py checked_this(JavaMethodObj *m, JNIEnv *j, PyObject *obj) {
    Py this_ref = this_of(obj);
    if (!is_ref(this_ref.get())) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(this_ref.get())->tp_name,
               JNIRef_Type.tp_name);
    }
    jobject o = ref_obj(this_ref.get());
    if (!o || !j->IsInstanceOf(o, static_cast<jclass>(ref_obj(m->klass)))) {
        Py name = member_fqn(reinterpret_cast<PyObject *>(m));
        Py cls_name = cls_fullname(member_cls(m));
        raisef(PyExc_TypeError, "%U called on %s, not a %U object", name.get(),
               o ? "another Java object" : "a null reference", cls_name.get());
    }
    return this_ref;
}

bool takes_proxy_route(JavaMethodObj *m, PyObject *obj, bool is_virtual) {
    if (!model.Proxy || model.Proxy == Py_None) return false;
    if (!is_virtual) {
        if (m->proxy_class < 0) m->proxy_class = is_subclass(member_cls(m), model.Proxy);
        return m->proxy_class != 0;
    }
    Py real = attr(obj, "_tarnwick_real_obj");
    PyObject *examined = truth(real.get()) ? real.get() : obj;
    if (!is_instance(examined, model.Proxy)) return false;
    return !(member_cls(m) == model.JavaObject && m->pub.base.is_final);
}

Py call_proxy(JavaMethodObj *m, PyObject *obj, PyObject *const *converted, Py_ssize_t n) {
    Py items = Py::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *sig = PyTuple_GET_ITEM(m->pub.args_sig, i);
        Py value = Py::borrow(converted[i]);
        PyObject *box_name = PyDict_GetItemWithError(model.PRIMITIVE_TYPES, sig);
        if (!box_name && PyErr_Occurred()) throw_error();
        if (box_name) {
            Py class_name = Py::steal(PyUnicode_FromFormat("java.lang.%U", box_name));
            Py box = call(lookup_class(class_name.get()).get(), value.get());
            value = this_of(box.get());
        }
        Py item = truth(value.get()) ? wrap_instance(need(model.JavaObject, "JavaObject"), value.get()) : none();
        PyList_SET_ITEM(items.get(), i, item.release());
    }
    Py invoke_method = attr(m->pub.reflected, "invoke");
    PyObject *result = PyObject_CallFunctionObjArgs(invoke_method.get(), obj, items.get(), nullptr);
    if (result) return Py::steal(result);
    if (!model.InvocationTargetException || !PyErr_ExceptionMatches(model.InvocationTargetException)) throw_error();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py t = Py::steal_nullable(type), v = Py::steal_nullable(value), b = Py::steal_nullable(tb);
    if (b) PyException_SetTraceback(v.get(), b.get());
    Py cause = call(attr(v.get(), "getCause").get());
    PyException_SetContext(cause.get(), v.release());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.get())), cause.get());
    throw_error();
}

// Puts the Java side's changes of array arguments back into the sequences
// passed for them. The Java call has completed: a failure here is reported,
// not raised, so its result is not lost.
void copy_output_args(JavaMethodObj *m, JNIEnv *j, PyObject *const *args, PyObject *const *converted,
                      Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *sig = PyTuple_GET_ITEM(m->pub.args_sig, i);
        PyObject *arg = args[i];
        if (PyUnicode_READ_CHAR(sig, 0) != '[' || PyTuple_Check(arg) || PyUnicode_Check(arg) || PyBytes_Check(arg) ||
            is_java_array(arg) || !is_ref(converted[i]) || !ref_obj(converted[i])) {
            continue;
        }
        try {
            if (!truth(arg)) continue;
            Py contents;
            if (PyByteArray_Check(arg) && PyUnicode_CompareWithASCIIString(sig, "[B") == 0) {
                auto array = static_cast<jbyteArray>(ref_obj(converted[i]));
                const jsize length = j->GetArrayLength(array);
                contents = Py::steal(PyBytes_FromStringAndSize(nullptr, length));
                j->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte *>(PyBytes_AS_STRING(contents.get())));
                StackEnv env(j);
                check_exception(env.get());
            } else {
                Py element = Py::steal(PyUnicode_Substring(sig, 1, PyUnicode_GET_LENGTH(sig)));
                Py array_class = jarray(element.get());
                Py empty = Py::steal(PyTuple_New(0));
                Py kwargs = Py::steal(PyDict_New());
                if (PyDict_SetItem(kwargs.get(), TWK_ID("instance"), converted[i]) < 0) throw_error();
                contents = Py::steal(PyObject_Call(array_class.get(), empty.get(), kwargs.get()));
            }
            if (PySequence_SetSlice(arg, 0, PY_SSIZE_T_MAX, contents.get()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
                PyErr_Clear();
            }
        } catch (const PyError &) {
            report_unraisable("JavaMethod.copy_output_args", __FILE__, __LINE__);
        }
    }
}

struct PreparedArgs {
    PyObject *obj = nullptr;  // the instance, for an instance method
    Py packed;                // the varargs tuple, when packed
    PyObject **args = nullptr;  // borrowed, one per parameter
    size_t size = 0;

    void assign(PyObject *const *from, Py_ssize_t n) {
        size = static_cast<size_t>(n);
        if (size > 8) {
            large_.assign(from, from + n);
            args = large_.data();
        } else {
            std::copy(from, from + n, small_);
            args = small_;
        }
    }

  private:
    PyObject *small_[8];
    std::vector<PyObject *> large_;
};

void check_args(JavaMethodObj *m, TWKEnvObject *env, PyObject *const *args, Py_ssize_t nargs, PreparedArgs &out) {
    PyObject *method = reinterpret_cast<PyObject *>(m);
    if (is_instance_method(m)) {
        Py description;
        if (nargs == 0) {
            description = Py::steal(PyUnicode_FromString("nothing"));
        } else if (!PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject *>(member_cls(m)))) {
            Py type_name = attr(reinterpret_cast<PyObject *>(Py_TYPE(args[0])), "__name__");
            description = Py::steal(PyUnicode_FromFormat("%U instance", type_name.get()));
        }
        if (description) {
            Py name = member_fqn(method);
            Py cls_name = cls_fullname(member_cls(m));
            raisef(PyExc_TypeError, "Unbound method %U must be called with %U instance as first argument (got %U instead)",
                   name.get(), cls_name.get(), description.get());
        }
        out.obj = args[0];
        ++args;
        --nargs;
    }
    const Py_ssize_t n = m->nparams;
    if (m->pub.is_varargs) {
        if (nargs < n - 1) {
            Py count = Py::steal(PyLong_FromSsize_t(n - 1));
            Py text = plural(count.get(), TWK_ID("argument"));
            Py name = member_fqn(method);
            raisef(PyExc_TypeError, "%U takes at least %U (%zd given)", name.get(), text.get(), nargs);
        }
        const bool as_array = nargs == n && assignable_to_array(env, PyTuple_GET_ITEM(m->pub.args_sig, n - 1), args[n - 1]);
        if (!as_array) {
            out.packed = Py::steal(PyTuple_New(nargs - (n - 1)));
            for (Py_ssize_t i = n - 1; i < nargs; ++i) {
                PyTuple_SET_ITEM(out.packed.get(), i - (n - 1), Py::borrow(args[i]).release());
            }
            std::vector<PyObject *> all(args, args + (n - 1));
            all.push_back(out.packed.get());
            out.assign(all.data(), n);
            return;
        }
    }
    if (nargs != n) {
        Py count = Py::steal(PyLong_FromSsize_t(n));
        Py text = plural(count.get(), TWK_ID("argument"));
        Py name = member_fqn(method);
        raisef(PyExc_TypeError, "%U takes %U (%zd given)", name.get(), text.get(), nargs);
    }
    out.assign(args, nargs);
}

Py call_converted(JavaMethodObj *m, TWKEnvObject *env, PyObject *obj, PyObject *const *converted, bool is_virtual) {
    const Py_ssize_t n = m->nparams;
    SmallArray<jvalue> jargs(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) populate(m->kinds[i], converted[i], jargs[static_cast<size_t>(i)]);
    JNIEnv *j = env->j_env;
    if (m->pub.is_constructor) {
        Py local = Py::steal_nullable(reinterpret_cast<PyObject *>(
            TWKEnv_vtable_instance.NewObjectA(env, as_ref(m->klass), m->pub.j_method, jargs.data())));
        if (!local) return local;
        return Py::steal(reinterpret_cast<PyObject *>(global_ref(as_ref(local.get()))));
    }
    if (m->pub.base.is_static) return invoke(m, env, Route::Static, nullptr, jargs.data());
    if (takes_proxy_route(m, obj, is_virtual)) return call_proxy(m, obj, converted, n);
    Py this_ref = checked_this(m, j, obj);
    return invoke(m, env, is_virtual ? Route::Virtual : Route::Nonvirtual, as_ref(this_ref.get()), jargs.data());
}

}  // namespace

Py call_method(PyObject *method, PyObject *const *args, Py_ssize_t nargs, bool is_virtual) {
    auto *m = as_method(method);
    if (m->pub.is_abstract && !is_virtual) {
        Py name = member_fqn(method);
        raisef(PyExc_NotImplementedError, "%U is abstract and cannot be called", name.get());
    }
    JNIEnv *j = jnienv();
    StackEnv env(j);
    PreparedArgs prepared;
    check_args(m, env.get(), args, nargs, prepared);
    const Py_ssize_t n = m->nparams;
    SmallArray<Py> converted(static_cast<size_t>(n));
    SmallArray<PyObject *> raw(static_cast<size_t>(n));
    bool has_array_arg = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto k = static_cast<size_t>(i);
        converted[k] = convert_arg(j, m->kinds[i], PyTuple_GET_ITEM(m->pub.args_sig, i), prepared.args[k]);
        raw[k] = converted[k].get();
        if (m->kinds[i] == 'L' && PyUnicode_READ_CHAR(PyTuple_GET_ITEM(m->pub.args_sig, i), 0) == '[') has_array_arg = true;
    }
    Py result = call_converted(m, env.get(), prepared.obj, raw.data(), is_virtual);
    if (result && has_array_arg) copy_output_args(m, j, prepared.args, raw.data(), n);
    return result;
}

namespace {

PyObject *call_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                     PyObject *const *kwvalues, PyObject *kwdict) {
    return TWK_GUARD("JavaMethod.__call__", static_cast<PyObject *>(nullptr), {
        bool is_virtual = false;
        auto take = [&](PyObject *key, PyObject *value) {
            if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "virtual") != 0) {
                raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__call__", key);
            }
            is_virtual = truth(value);
        };
        if (kwnames) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) take(PyTuple_GET_ITEM(kwnames, i), kwvalues[i]);
        }
        if (kwdict) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwdict, &pos, &key, &value)) take(key, value);
        }
        Py result = call_method(self, args, nargs, is_virtual);
        if (!result) add_traceback("JavaMethod.__call__", __FILE__, __LINE__);
        return result.release();
    });
}

// ---- C-level table slots, with the converted arguments as a list ----

PyObject *check_args_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *args) {
    return TWK_GUARD("JavaMethod.check_args", static_cast<PyObject *>(nullptr), {
        Py tuple = Py::steal(PySequence_Tuple(args));
        PreparedArgs prepared;
        check_args(reinterpret_cast<JavaMethodObj *>(self), env, &PyTuple_GET_ITEM(tuple.get(), 0),
                   PyTuple_GET_SIZE(tuple.get()), prepared);
        Py rest = Py::steal(PyTuple_New(static_cast<Py_ssize_t>(prepared.size)));
        for (size_t i = 0; i < prepared.size; ++i) {
            PyTuple_SET_ITEM(rest.get(), static_cast<Py_ssize_t>(i), Py::borrow(prepared.args[i]).release());
        }
        return PyTuple_Pack(2, prepared.obj ? prepared.obj : Py_None, rest.get());
    });
}

Py list_call(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args, int route) {
    auto *m = reinterpret_cast<JavaMethodObj *>(self);
    if (!PyList_Check(p2j_args) || PyList_GET_SIZE(p2j_args) != m->nparams) {
        raise(PyExc_TypeError, "p2j_args must be a list with one entry per parameter");
    }
    PyObject *const *converted = &PyList_GET_ITEM(p2j_args, 0);
    const Py_ssize_t n = m->nparams;
    SmallArray<jvalue> jargs(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) populate(m->kinds[i], converted[i], jargs[static_cast<size_t>(i)]);
    switch (route) {
        case 0: {
            Py local = Py::steal(reinterpret_cast<PyObject *>(
                TWKEnv_vtable_instance.NewObjectA(env, as_ref(m->klass), m->pub.j_method, jargs.data())));
            return Py::steal(reinterpret_cast<PyObject *>(global_ref(as_ref(local.get()))));
        }
        case 1: return invoke(m, env, Route::Static, nullptr, jargs.data());
        case 4: return call_proxy(m, obj, converted, n);
        default: {
            if (takes_proxy_route(m, obj, route == 2)) return call_proxy(m, obj, converted, n);
            Py this_ref = checked_this(m, env->j_env, obj);
            return invoke(m, env, route == 2 ? Route::Virtual : Route::Nonvirtual, as_ref(this_ref.get()), jargs.data());
        }
    }
}

TWKGlobalRefObject *call_constructor_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_constructor", static_cast<TWKGlobalRefObject *>(nullptr),
                     { return list_call(self, env, nullptr, p2j_args, 0).release_as<TWKGlobalRefObject>(); });
}
PyObject *call_static_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_static_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, nullptr, p2j_args, 1).release(); });
}
PyObject *call_virtual_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_virtual_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, obj, p2j_args, 2).release(); });
}
PyObject *call_nonvirtual_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_nonvirtual_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, obj, p2j_args, 3).release(); });
}
PyObject *call_proxy_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_proxy_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, obj, p2j_args, 4).release(); });
}

}  // namespace

#if TWK_HAVE_VECTORCALL
PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return call_entry(self, args, nargs, kwnames, args + nargs, nullptr);
}
#endif

PyObject *method_tp_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return call_entry(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, nullptr,
                      kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
}

void fill_method_slots() {
    JavaMethod_vtable.check_args = check_args_slot;
    JavaMethod_vtable.call_constructor = call_constructor_slot;
    JavaMethod_vtable.call_virtual_method = call_virtual_slot;
    JavaMethod_vtable.call_nonvirtual_method = call_nonvirtual_slot;
    JavaMethod_vtable.call_proxy_method = call_proxy_slot;
    JavaMethod_vtable.call_static_method = call_static_slot;
}

}  // namespace twk
