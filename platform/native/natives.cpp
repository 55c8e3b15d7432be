// The native methods of com.veldra.python.Natives: Java calling Python.
//
// Every entry takes the interpreter lock itself and gives it back on every
// path; a failure becomes a Java exception and a null result, and nothing
// C++ leaves an entry. While the interpreter is not running, or finalises,
// the entries throw IllegalStateException without touching its lock.
#include "module_api.h"
#include "python_gate.h"

#include <jvmti.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace twk_platform {

namespace {

// ---- JNI IDs, found when the library is loaded ---------------------------------

struct Ids {
    jclass illegal_state, runtime_exception, error, py_exception;
    jmethodID py_exception_init;
    jfieldID info_name, info_return_sig, info_kind, info_py_name, info_py_sig, info_exception_types;
    jfieldID handler_type, handler_self, handler_self_addr;
    jobject undefined;
    jclass thread;
    jmethodID thread_current, thread_is_virtual;  // the latter null before virtual threads
} ids;

bool find_ids(JNIEnv *env) {
    auto global_class = [&](const char *name) -> jclass {
        jclass local = env->FindClass(name);
        if (!local) return nullptr;
        auto g = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        return g;
    };
    ids.illegal_state = global_class("java/lang/IllegalStateException");
    ids.runtime_exception = global_class("java/lang/RuntimeException");
    ids.error = global_class("java/lang/Error");
    ids.py_exception = global_class("com/veldra/python/PyException");
    jclass info = global_class("com/veldra/python/Natives$CallInfo");
    jclass handler = global_class("com/veldra/python/PyInvocationHandler");
    jclass natives = global_class("com/veldra/python/Natives");
    if (!ids.illegal_state || !ids.runtime_exception || !ids.error || !ids.py_exception || !info || !handler ||
        !natives) {
        return false;
    }
    ids.py_exception_init = env->GetMethodID(ids.py_exception, "<init>",
                                             "(Ljava/lang/String;Lcom/veldra/python/PyObject;Ljava/lang/Throwable;)V");
    ids.info_name = env->GetFieldID(info, "name", "Ljava/lang/String;");
    ids.info_return_sig = env->GetFieldID(info, "returnSig", "Ljava/lang/String;");
    ids.info_kind = env->GetFieldID(info, "kind", "C");
    ids.info_py_name = env->GetFieldID(info, "pyName", "J");
    ids.info_py_sig = env->GetFieldID(info, "pySig", "J");
    ids.info_exception_types = env->GetFieldID(info, "exceptionTypes", "[Ljava/lang/Class;");
    ids.handler_type = env->GetFieldID(handler, "type", "Lcom/veldra/python/PyObject;");
    ids.handler_self = env->GetFieldID(handler, "self", "Lcom/veldra/python/PyObject;");
    ids.handler_self_addr = env->GetFieldID(handler, "selfAddr", "J");
    jfieldID undefined = env->GetStaticFieldID(natives, "UNDEFINED", "Lcom/veldra/python/Natives$Undefined;");
    if (!ids.py_exception_init || !ids.info_name || !ids.info_return_sig || !ids.info_kind || !ids.info_py_name ||
        !ids.info_py_sig || !ids.info_exception_types || !ids.handler_type || !ids.handler_self || !ids.handler_self_addr || !undefined) {
        return false;
    }
    Local u(env, env->GetStaticObjectField(natives, undefined));
    ids.undefined = env->NewGlobalRef(u.get());
    ids.thread = global_class("java/lang/Thread");
    if (!ids.undefined || !ids.thread) return false;
    ids.thread_current = env->GetStaticMethodID(ids.thread, "currentThread", "()Ljava/lang/Thread;");
    if (!ids.thread_current) return false;
    ids.thread_is_virtual = env->GetMethodID(ids.thread, "isVirtual", "()Z");
    if (!ids.thread_is_virtual) env->ExceptionClear();
    return true;
}

// A Java thread's end, reported by the VM on that thread while it is still
// attached; also when a thread attached from outside detaches.
void JNICALL thread_ended(jvmtiEnv *, JNIEnv *, jthread) { KeptThreadState::release(); }

// Whether the VM reports thread ends to thread_ended from now on.
bool report_thread_ends(JavaVM *vm) {
    jvmtiEnv *jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !jvmti) return false;
    jvmtiEventCallbacks callbacks{};
    callbacks.ThreadEnd = thread_ended;
    if (jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) == JVMTI_ERROR_NONE &&
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr) == JVMTI_ERROR_NONE) {
        return true;
    }
    jvmti->DisposeEnvironment();
    return false;
}

void throw_illegal_state(JNIEnv *env, const char *message) noexcept {
    if (!env->ExceptionCheck()) env->ThrowNew(ids.illegal_state, message);
}

// ---- Python strings of a call, made once per Java method ---------------------------

Obj java_string(JNIEnv *env, jstring s) {
    const jsize n = env->GetStringLength(s);
    const jchar *chars = env->GetStringChars(s, nullptr);
    if (!chars) throw JavaError{};
    int order = PY_LITTLE_ENDIAN ? -1 : 1;
    PyObject *text = PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(chars), 2 * static_cast<Py_ssize_t>(n),
                                           nullptr, &order);
    env->ReleaseStringChars(s, chars);
    return owned(text);
}

// An interned str kept in a long field of the CallInfo (borrowed; such
// strings live as long as the process).
PyObject *info_string(JNIEnv *env, jobject info, jfieldID cache, jfieldID source) {
    if (jlong cached = env->GetLongField(info, cache)) return reinterpret_cast<PyObject *>(cached);
    Local s(env, env->GetObjectField(info, source));
    PyObject *text = java_string(env, static_cast<jstring>(s.get())).release();
    PyUnicode_InternInPlace(&text);
    env->SetLongField(info, cache, static_cast<jlong>(reinterpret_cast<intptr_t>(text)));
    return text;
}

// ---- The Python object behind a proxy --------------------------------------------

// Dynamic proxies: the wrapper behind the handler's weak reference while it
// lives, else a new one made by the Python class the handler was made for.
Obj dynamic_self(JNIEnv *env, jobject handler, jobject proxy) {
    // The weak reference stays alive while the handler holds its handle,
    // and handles are released only under the interpreter lock, held here.
    if (jlong addr = env->GetLongField(handler, ids.handler_self_addr)) {
        PyObject *target = PyWeakref_GetObject(reinterpret_cast<PyObject *>(static_cast<intptr_t>(addr)));
        if (target && target != Py_None) return borrowed(target);
        PyErr_Clear();
    }
    Local type_handle(env, env->GetObjectField(handler, ids.handler_type));
    Obj type = owned(api.j2p_pyobject(env, type_handle.get()));
    Obj holder = owned(reinterpret_cast<PyObject *>(api.local_ref->create(env, proxy)));
    Obj kwargs = owned(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), "instance", holder.get()) < 0) throw PythonError{};
    Obj empty = owned(PyTuple_New(0));
    Obj self = owned(PyObject_Call(type.get(), empty.get(), kwargs.get()));
    Obj weak = owned(PyWeakref_NewRef(self.get(), nullptr));
    Local handle(env, api.p2j_pyobject(env, weak.get()));
    if (!handle.get()) throw PythonError{};
    env->SetObjectField(handler, ids.handler_self, handle.get());
    env->SetLongField(handler, ids.handler_self_addr, static_cast<jlong>(reinterpret_cast<intptr_t>(weak.get())));
    return self;
}

// Static proxies: the object's wrapper, through the module's conversion.
Obj static_self(JNIEnv *env, jobject self) {
    Obj holder = owned(reinterpret_cast<PyObject *>(api.local_ref->create(env, self)));
    return owned(api.j2p(env, reinterpret_cast<TWKJNIRefObject *>(holder.get())));
}

// The first attribute of that name along the class's MRO that is not a Java
// member (borrowed), or null: what the Python class defines itself. Java
// members are skipped, since calling one would come straight back here.
PyObject *python_definition(PyObject *self, PyObject *name) {
    PyObject *mro = Py_TYPE(self)->tp_mro;
    for (Py_ssize_t k = 0; mro && k < PyTuple_GET_SIZE(mro); ++k) {
        auto *type = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, k));
#if PY_VERSION_HEX >= 0x030C0000
        // Builtin types keep their dictionary elsewhere since 3.12.
        Obj dict = owned(PyType_GetDict(type));
        PyObject *value = PyDict_GetItemWithError(dict.get(), name);  // kept alive by the type
#else
        PyObject *value = PyDict_GetItemWithError(type->tp_dict, name);
#endif
        if (value) {
            if (!PyObject_TypeCheck(value, api.member_type)) return value;
        } else if (PyErr_Occurred()) {
            throw PythonError{};
        }
    }
    return nullptr;
}

Obj call_vector(PyObject *callable, std::vector<PyObject *> &args) {
#if PY_VERSION_HEX >= 0x03090000
    return owned(PyObject_Vectorcall(callable, args.data(), args.size(), nullptr));
#else
    Obj tuple = owned(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    for (size_t k = 0; k < args.size(); ++k) {
        Py_INCREF(args[k]);  // the tuple's own reference
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), args[k]);
    }
    return owned(PyObject_Call(callable, tuple.get(), nullptr));
#endif
}

// ---- Results --------------------------------------------------------------------

[[noreturn]] void overflow(const char *type) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type);
    throw PythonError{};
}

// The result converted for the method's return type by the module's p2j.
Obj converted_result(JNIEnv *env, jobject info, PyObject *result) {
    PyObject *sig = info_string(env, info, ids.info_py_sig, ids.info_return_sig);
    return owned(api.p2j(env, sig, result, nullptr));
}

// A result of reference type: a new local reference, or null.
jobject object_result(JNIEnv *env, jobject info, PyObject *result, jchar kind) {
    if (kind == 'V') return nullptr;  // Java ignores it; so do we
    Obj value = converted_result(env, info, result);
    jobject o = reinterpret_cast<TWKJNIRefObject *>(value.get())->obj;
    return o ? env->NewLocalRef(o) : nullptr;
}

// A result of type boolean, byte, char, short, int or long, range-checked;
// Java narrows it and boxes it.
jlong integral_result(JNIEnv *env, jobject info, PyObject *result, jchar kind) {
    Obj value = converted_result(env, info, result);
    if (kind == 'Z') {
        const int t = PyObject_IsTrue(value.get());
        if (t < 0) throw PythonError{};
        return t;
    }
    if (kind == 'C') {
        if (!PyUnicode_Check(value.get()) || PyUnicode_GET_LENGTH(value.get()) != 1) {
            PyErr_Format(PyExc_TypeError, "expected a string of length 1 for char, got %R", value.get());
            throw PythonError{};
        }
        const Py_UCS4 c = PyUnicode_READ_CHAR(value.get(), 0);
        if (c > 0xFFFF) {
            PyErr_SetString(PyExc_ValueError, "character is not in the Basic Multilingual Plane");
            throw PythonError{};
        }
        return static_cast<jlong>(c);
    }
    const long long x = PyLong_AsLongLong(value.get());
    if (x == -1 && PyErr_Occurred()) throw PythonError{};
    switch (kind) {
        case 'B': if (x < -128 || x > 127) overflow("int8_t"); break;
        case 'S': if (x < -32768 || x > 32767) overflow("int16_t"); break;
        case 'I': if (x < INT32_MIN || x > INT32_MAX) overflow("int32_t"); break;
        default: break;
    }
    return static_cast<jlong>(x);
}

// A result of type float or double, range-checked for float.
jdouble floating_result(JNIEnv *env, jobject info, PyObject *result, jchar kind) {
    Obj value = converted_result(env, info, result);
    const double x = PyFloat_AsDouble(value.get());
    if (x == -1.0 && PyErr_Occurred()) throw PythonError{};
    if (kind == 'F' && std::isfinite(x) && std::fabs(x) > FLT_MAX) overflow("float");
    return x;
}

// ---- One call -----------------------------------------------------------------------

// Element k of the Java arguments as a Python value.
Obj argument(JNIEnv *env, jobjectArray jargs, jsize k) {
    jobject element = env->GetObjectArrayElement(jargs, k);
    check_java(env);
    if (!element) return borrowed(Py_None);
    Obj holder = api.adopt(env, element);
    return owned(api.j2p(env, reinterpret_cast<TWKJNIRefObject *>(holder.get())));
}

// A reference to a dynamic proxy's wrapper that Python code took during the
// call (stored `self`, say), told to the module once the call's own are gone:
// from then on Python, not only Java, keeps the wrapper.
class KeptReferences {
  public:
    KeptReferences(JNIEnv *env, PyObject *self, bool dynamic) noexcept
        : env_(env), self_(dynamic ? self : nullptr), before_(self_ ? Py_REFCNT(self_) : 0) {}
    ~KeptReferences() {
        if (self_ && Py_REFCNT(self_) > before_ && !interpreter_finalizing()) api.proxy_kept(env_, self_);
    }
    KeptReferences(const KeptReferences &) = delete;
    KeptReferences &operator=(const KeptReferences &) = delete;

  private:
    JNIEnv *env_;
    PyObject *self_;  // borrowed: the caller holds it longer
    Py_ssize_t before_;
};

// Calls the Python method; null when the Python class does not define it.
Obj call_python(JNIEnv *env, jobject handler, jobject self_obj, jobject info, jobjectArray jargs) {
    Obj self = handler ? dynamic_self(env, handler, self_obj) : static_self(env, self_obj);
    KeptReferences kept(env, self.get(), handler != nullptr);
    PyObject *name = info_string(env, info, ids.info_py_name, ids.info_name);
    PyObject *definition = python_definition(self.get(), name);
    if (!definition) return Obj();

    const jsize n = jargs ? env->GetArrayLength(jargs) : 0;
    std::vector<Obj> values;
    values.reserve(static_cast<size_t>(n) + 1);
    Obj callable;
    if (PyFunction_Check(definition)) {
        callable = borrowed(definition);
        values.push_back(borrowed(self.get()));
    } else if (descrgetfunc get = Py_TYPE(definition)->tp_descr_get) {
        callable = owned(get(definition, self.get(), reinterpret_cast<PyObject *>(Py_TYPE(self.get()))));
    } else {
        callable = borrowed(definition);
    }
    for (jsize k = 0; k < n; ++k) values.push_back(argument(env, jargs, k));
    std::vector<PyObject *> raw;
    raw.reserve(values.size());
    for (const Obj &v : values) raw.push_back(v.get());
    return call_vector(callable.get(), raw);
}

// A static proxy object that Java made: its wrapper, bound to it by the
// conversion (which also hands its instance dictionary to the Java object),
// then its class's __init__ with the arguments. The Python initialiser sees
// the object bound already and makes no second Java object.
void construct_python(JNIEnv *env, jobject self_obj, jobjectArray jargs) {
    Obj self = static_self(env, self_obj);
    const jsize n = jargs ? env->GetArrayLength(jargs) : 0;
    Obj args = owned(PyTuple_New(n));
    for (jsize k = 0; k < n; ++k) PyTuple_SET_ITEM(args.get(), k, argument(env, jargs, k).release());
    initproc init = Py_TYPE(self.get())->tp_init;
    if (init && init(self.get(), args.get(), nullptr) < 0) throw PythonError{};
}

// ---- Python exceptions to Java ---------------------------------------------------------

std::string text_of(PyObject *o) {
    Obj s(PyObject_Str(o));
    const char *utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return utf8;
}

// "module.Type: text", without the module for builtins.
std::string describe(PyObject *value) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    Obj module(PyObject_GetAttrString(type, "__module__"));
    Obj qualname(PyObject_GetAttrString(type, "__qualname__"));
    PyErr_Clear();
    std::string name = qualname ? text_of(qualname.get()) : Py_TYPE(value)->tp_name;
    if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0) {
        name = text_of(module.get()) + "." + name;
    }
    std::string text = text_of(value);
    return text.empty() ? name : name + ": " + text;
}

// Whether Java code may throw `t` from this method: unchecked, or declared.
bool may_throw(JNIEnv *env, jobject info, jobject t) {
    if (env->IsInstanceOf(t, ids.runtime_exception) || env->IsInstanceOf(t, ids.error)) return true;
    Local types(env, env->GetObjectField(info, ids.info_exception_types));
    const jsize n = types.get() ? env->GetArrayLength(static_cast<jarray>(types.get())) : 0;
    for (jsize k = 0; k < n; ++k) {
        Local c(env, env->GetObjectArrayElement(static_cast<jobjectArray>(types.get()), k));
        if (c.get() && env->IsInstanceOf(t, static_cast<jclass>(c.get()))) return true;
    }
    return false;
}

// The pending Python exception becomes the pending Java exception: a Java
// exception raised in Python as itself where Java may throw it, anything
// else as a PyException that carries the Python exception object. Throws
// nothing but the unwinding that ends a thread while Python finalises.
void throw_python_error(JNIEnv *env, jobject info) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Obj t(type), v(value), b(tb);
    if (!v) {
        throw_illegal_state(env, "Python call failed without an exception");
        return;
    }
    if (b) PyException_SetTraceback(v.get(), b.get());
    if (!api.module) {  // the module's tables are not loaded: no PyException can carry it
        throw_illegal_state(env, describe(v.get()).c_str());
        return;
    }
    try {
        jobject cause = nullptr;
        Obj this_ref;
        PyObject *throwable = api.throwable();
        if (throwable && PyObject_IsInstance(v.get(), throwable) == 1) {
            this_ref = Obj(PyObject_GetAttrString(v.get(), "_tarnwick_this"));
            PyErr_Clear();
            if (this_ref && PyObject_TypeCheck(this_ref.get(), api.ref_type)) {
                cause = reinterpret_cast<TWKJNIRefObject *>(this_ref.get())->obj;
            }
            if (cause && may_throw(env, info, cause)) {
                env->Throw(static_cast<jthrowable>(cause));
                return;
            }
        }
        PyErr_Clear();
        const std::string message = describe(v.get());
        Local jmessage(env, env->NewStringUTF(message.c_str()));
        check_java(env);
        Local handle(env, api.p2j_pyobject(env, v.get()));
        if (!handle.get()) throw PythonError{};
        Local exc(env, env->NewObject(ids.py_exception, ids.py_exception_init, jmessage.get(), handle.get(), cause));
        check_java(env);
        env->Throw(static_cast<jthrowable>(exc.get()));
    } catch (const PythonError &) {
        PyErr_WriteUnraisable(v.get());
        throw_illegal_state(env, "a Python exception could not be passed to Java");
    } catch (const JavaError &) {
        // that exception stands
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        throw_illegal_state(env, "a Python exception could not be passed to Java");
    }
}

}  // namespace

}  // namespace twk_platform

using namespace twk_platform;

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    if (!find_ids(env)) return JNI_ERR;  // the pending exception fails System.load
    // Without the reports every call makes and frees its own thread state.
    KeptThreadState::ends_reported = report_thread_ends(vm);
    return JNI_VERSION_1_6;
}

bool twk_platform::may_keep_thread_state(JNIEnv *env) noexcept {
    if (!KeptThreadState::ends_reported) return false;
    if (!ids.thread_is_virtual) return true;
    Local thread(env, env->CallStaticObjectMethod(ids.thread, ids.thread_current));
    const bool is_virtual =
        !env->ExceptionCheck() && thread.get() && env->CallBooleanMethod(thread.get(), ids.thread_is_virtual);
    if (env->ExceptionCheck()) {  // not expected: such a thread keeps nothing
        env->ExceptionClear();
        return false;
    }
    return !is_virtual;
}

namespace twk_platform {
namespace {

// The body of an entry, under the interpreter lock: the module's tables, the
// recursion check, then `body`, with every failure turned into a Java
// exception.
template <class Body>
void guarded(JNIEnv *env, jobject info, Body &&body) noexcept {
    run_or_park([&] {
        try {
            api.load();
            Crossing crossing;
            if (!crossing) throw PythonError{};
            body();
        } catch (const PythonError &) {
            throw_python_error(env, info);
        } catch (const JavaError &) {
            // left pending for the caller
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            throw_illegal_state(env, "internal error in the Python native layer");
        }
    });
}

// One entry: the gate, the lock, the call and its conversion, with
// `fallback` returned on failure.
template <class R, class Convert>
R entry(JNIEnv *env, jobject handler, jobject self, jobject info, jobjectArray args, R fallback,
        Convert convert) noexcept {
    if (!interpreter_running()) {
        throw_illegal_state(env, "Python is not running");
        return fallback;
    }
    Gil gil(env);
    R out = fallback;
    guarded(env, info, [&] {
        Obj result = call_python(env, handler, self, info, args);
        if (!result) {
            env->Throw(static_cast<jthrowable>(ids.undefined));
            return;
        }
        out = convert(result.get(), env->GetCharField(info, ids.info_kind));
    });
    return out;
}

}  // namespace
}  // namespace twk_platform

extern "C" JNIEXPORT jobject JNICALL Java_com_veldra_python_Natives_invokeObject(JNIEnv *env, jclass, jobject handler,
                                                                                 jobject self, jobject info,
                                                                                 jobjectArray args) {
    return entry<jobject>(env, handler, self, info, args, nullptr,
                          [&](PyObject *r, jchar kind) { return object_result(env, info, r, kind); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_veldra_python_Natives_invokeLong(JNIEnv *env, jclass, jobject handler,
                                                                             jobject self, jobject info,
                                                                             jobjectArray args) {
    return entry<jlong>(env, handler, self, info, args, 0,
                        [&](PyObject *r, jchar kind) { return integral_result(env, info, r, kind); });
}

extern "C" JNIEXPORT jdouble JNICALL Java_com_veldra_python_Natives_invokeDouble(JNIEnv *env, jclass,
                                                                                 jobject handler, jobject self,
                                                                                 jobject info, jobjectArray args) {
    return entry<jdouble>(env, handler, self, info, args, 0.0,
                          [&](PyObject *r, jchar kind) { return floating_result(env, info, r, kind); });
}

extern "C" JNIEXPORT void JNICALL Java_com_veldra_python_Natives_releaseNative(JNIEnv *env, jclass, jlongArray addrs,
                                                                             jint n) {
    if (!interpreter_running()) return;  // references the interpreter no longer has to give back
    const jsize length = env->GetArrayLength(addrs);
    if (n < 0 || n > length) n = length;
    std::vector<jlong> values(static_cast<size_t>(n));
    env->GetLongArrayRegion(addrs, 0, n, values.data());
    if (env->ExceptionCheck()) return;
    Gil gil(env);
    run_or_park([&] {
        for (jlong a : values) Obj(reinterpret_cast<PyObject *>(static_cast<intptr_t>(a)));  // each owns one reference
    });
}

extern "C" JNIEXPORT void JNICALL Java_com_veldra_python_Natives_constructNative(JNIEnv *env, jclass, jobject self,
                                                                              jobject info, jobjectArray args) {
    if (!interpreter_running()) {
        throw_illegal_state(env, "Python is not running");
        return;
    }
    Gil gil(env);
    guarded(env, info, [&] { construct_python(env, self, args); });
}
