// Conversions between Java type names, JNI type signatures and the Python
// objects that stand for a Java type.
#include "core/core.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/jni_local.h"
#include "support/module_state.h"

#include <string>

namespace twk {

namespace {

// Class.getName, looked up by the first klass_sig; null at import.
jmethodID j_getName = nullptr;
// GlobalRef of java.lang.Class, kept with j_getName for the receiver check.
Global Class_klass;

// The entry of the package table `table` (read through the module global
// `java` on every call) for `key`, or a null Py when the key is missing.
Py primitive_entry(const char *table, PyObject *key) {
    Py java = get_global("java");
    Py mapping = attr(java.get(), table);
    PyObject *entry = PyObject_GetItem(mapping.get(), key);
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
    }
    return Py::steal_nullable(entry);
}

void require_str(PyObject *s) {
    if (!PyUnicode_Check(s)) raisef(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s)->tp_name);
    if (PyUnicode_READY(s) < 0) throw_error();
}

Py replace(PyObject *s, PyObject *from, PyObject *to) { return Py::steal(PyUnicode_Replace(s, from, to, -1)); }

bool is_instance(PyObject *obj, PyObject *cls) {
    const int r = PyObject_IsInstance(obj, cls);
    if (r < 0) throw_error();
    return r != 0;
}

bool is_subclass(PyObject *cls, PyObject *bases) {
    const int r = PyObject_IsSubclass(cls, bases);
    if (r < 0) throw_error();
    return r != 0;
}

// A module global of the object model, or a null Py while it does not exist.
Py model_global(const char *name) {
    Py g = find_global(name);
    if (g.get() == Py_None) return Py();
    return g;
}

Py name_to_sig_impl(PyObject *name) {
    if (Py entry = primitive_entry("primitives_by_name", name)) return attr(entry.get(), "sig");
    require_str(name);
    Py slashed = replace(name, TWK_ID("."), TWK_ID("/"));
    if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '[') return slashed;
    return Py::steal(PyUnicode_FromFormat("L%U;", slashed.get()));
}

// Iterative over the leading "[": a deep array signature from Python must
// not cost a C stack frame per dimension.
Py sig_to_java_impl(PyObject *sig) {
    require_str(sig);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(sig);
    const int kind = PyUnicode_KIND(sig);
    const void *data = PyUnicode_DATA(sig);
    Py_ssize_t depth = 0;
    while (depth < length && PyUnicode_READ(kind, data, depth) == '[') ++depth;

    // The element signature; the primitive tables key single letters only,
    // so a text that still starts with "[" is never one of their keys.
    Py element = Py::steal(PyUnicode_Substring(sig, depth, length));
    const Py_ssize_t element_length = length - depth;

    Py name;
    if (Py entry = primitive_entry("primitives_by_sig", element.get())) {
        name = attr(entry.get(), "name");
    } else if (element_length >= 2 && PyUnicode_READ(kind, data, depth) == 'L' &&
               PyUnicode_READ(kind, data, length - 1) == ';') {
        Py inner = Py::steal(PyUnicode_Substring(sig, depth + 1, length - 1));
        name = replace(inner.get(), TWK_ID("/"), TWK_ID("."));
    } else {
        raisef(PyExc_ValueError, "Invalid definition: '%S'", element.get());
    }
    if (depth == 0) return name;

    std::string suffix;
    suffix.reserve(static_cast<size_t>(depth) * 2);
    for (Py_ssize_t i = 0; i < depth; ++i) suffix += "[]";
    Py brackets = Py::steal(PyUnicode_FromStringAndSize(suffix.data(), static_cast<Py_ssize_t>(suffix.size())));
    return Py::steal(PyNumber_Add(name.get(), brackets.get()));
}

Py klass_sig_impl(TWKEnvObject *env, TWKJNIRefObject *klass) {
    if (!j_getName || !Class_klass) {
        Py class_class = Py::steal(TWKEnv_FindClass(env, TWK_ID("java.lang.Class")));
        jmethodID id = TWKEnv_GetMethodID(env, as_ref(class_class.get()), TWK_ID("getName"),
                                          TWK_ID("()Ljava/lang/String;"));
        if (!id) throw_error();
        Class_klass.set(class_class);
        j_getName = id;
    }
    JNIEnv *j = env->j_env;
    // A call on a null or non-Class receiver would not fail cleanly in JNI;
    // nor would a local reference of another thread or a cleared weak one.
    Py live = klass ? live_ref(reinterpret_cast<PyObject *>(klass)) : Py();
    jobject o = live ? ref_obj(live.get()) : nullptr;
    if (!o || !j->IsInstanceOf(o, static_cast<jclass>(ref_obj(Class_klass.get())))) {
        raise(PyExc_Exception, "Class.getName failed");
    }
    LocalObj name_obj(j, j->CallObjectMethod(o, j_getName));
    if (!name_obj || j->ExceptionCheck()) {
        j->ExceptionClear();
        raise(PyExc_Exception, "Class.getName failed");
    }
    Py name_ref = Py::steal(LocalRef_adopt(j, name_obj.release()));
    Py name = Py::steal(j2p_string(j, as_ref(name_ref.get())));
    return name_to_sig(name.get());
}

Py object_sig_impl(TWKEnvObject *env, TWKJNIRefObject *obj) {
    if (!obj || !obj->obj) raise(PyExc_ValueError, "object_sig of a null reference");
    Py klass = Py::steal(TWKEnv_GetObjectClass(env, obj));
    return klass_sig(env, as_ref(klass.get()));
}

Py jni_sig_impl(PyObject *c) {
    if (PyUnicode_Check(c)) {
        sig_to_java(c);  // validates; the Java name is not needed
        return replace(c, TWK_ID("."), TWK_ID("/"));
    }

    if (PyType_Check(c)) {
        Py java_class = model_global("JavaClass");
        if (java_class && is_instance(c, java_class.get())) {
            Py java_array = model_global("JavaArray");
            if (java_array && is_subclass(c, java_array.get())) return attr(c, "__name__");
            Py env = new_env();
            Py klass = attr(c, "_tarnwick_j_klass");
            if (!is_ref(klass.get())) {
                raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(klass.get())->tp_name,
                       JNIRef_Type.tp_name);
            }
            return klass_sig(as_env(env), as_ref(klass.get()));
        }
        Py java = get_global("java");
        Py primitive = attr(java.get(), "Primitive");
        Py none_cast = model_global("NoneCast");
        Py typed = Py::steal(none_cast ? PyTuple_Pack(2, none_cast.get(), primitive.get())
                                       : PyTuple_Pack(1, primitive.get()));
        if (is_subclass(c, typed.get())) return attr(c, "sig");
        return none();
    }

    if (Py jclass = model_global("jclass")) {
        Py class_class = call(jclass.get(), TWK_ID("java.lang.Class"));
        if (is_instance(c, class_class.get())) {
            Py get_name = attr(c, "getName");
            Py name = call(get_name.get());
            return name_to_sig(name.get());
        }
    }

    Py type_name = attr(reinterpret_cast<PyObject *>(Py_TYPE(c)), "__name__");
    raisef(PyExc_TypeError, "%S object does not specify a Java type", type_name.get());
}

PyObject *jni_sig_function(PyObject *c) {
    return TWK_GUARD("jni_sig", static_cast<PyObject *>(nullptr), { return jni_sig_impl(c).release(); });
}

const FunctionDef jni_sig_def{.name = "jni_sig", .qualname = "jni_sig", .onearg = jni_sig_function};

}  // namespace

// The C-level entries add their own traceback entry before passing a failure on.

Py name_to_sig(PyObject *name) {
    return Py::steal(
        TWK_GUARD("name_to_sig", static_cast<PyObject *>(nullptr), { return name_to_sig_impl(name).release(); }));
}

Py sig_to_java(PyObject *sig) {
    return Py::steal(
        TWK_GUARD("sig_to_java", static_cast<PyObject *>(nullptr), { return sig_to_java_impl(sig).release(); }));
}

Py jni_sig(PyObject *c) {
    return Py::steal(TWK_GUARD("jni_sig", static_cast<PyObject *>(nullptr), { return jni_sig_impl(c).release(); }));
}

Py klass_sig(TWKEnvObject *env, TWKJNIRefObject *klass) {
    return Py::steal(TWK_GUARD("klass_sig", static_cast<PyObject *>(nullptr),
                               { return klass_sig_impl(env, klass).release(); }));
}

Py object_sig(TWKEnvObject *env, TWKJNIRefObject *obj) {
    return Py::steal(TWK_GUARD("object_sig", static_cast<PyObject *>(nullptr),
                               { return object_sig_impl(env, obj).release(); }));
}

void init_signature_unit() {
    j_getName = nullptr;
    Class_klass.set(Py());
    bind_function(jni_sig_def);
}

}  // namespace twk
