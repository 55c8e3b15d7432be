// Pending Java exceptions raised as Python exceptions.
#include "core/core.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/gil.h"
#include "support/module_state.h"

namespace twk {

namespace {

jmethodID j_getMessage = nullptr;
Global stack_overflow_class;  // GlobalRef of java.lang.StackOverflowError, found by set_jvm

// The check_exception translations running on this thread.
thread_local int translating = 0;

struct Translating {
    Translating() noexcept { ++translating; }
    ~Translating() { --translating; }
    Translating(const Translating &) = delete;
    Translating &operator=(const Translating &) = delete;
};

// No Java call: with too little stack left, every Java call raises another one.
bool is_stack_overflow(JNIEnv *j, jobject throwable) {
    return stack_overflow_class && j->IsInstanceOf(throwable, static_cast<jclass>(ref_obj(stack_overflow_class.get())));
}

// Whether a Python exception is the object of a Java StackOverflowError;
// false when that cannot be told.
bool is_stack_overflow_error(PyObject *error) noexcept {
    PyObject *throwable_class = *model_hooks.Throwable;
    if (!throwable_class || !PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject *>(throwable_class))) return false;
    Py this_ref = Py::steal_nullable(PyObject_GetAttr(error, TWK_ID("_tarnwick_this")));
    JNIEnv *j = this_ref && is_ref(this_ref.get()) && ref_obj(this_ref.get()) ? get_jnienv() : nullptr;
    if (!j) {
        PyErr_Clear();
        return false;
    }
    // The attribute is Python's to set: a local reference of another thread is not asked about.
    if (Py_TYPE(this_ref.get()) == &LocalRef_Type && reinterpret_cast<TWKLocalRefObject *>(this_ref.get())->env != j) {
        return false;
    }
    return is_stack_overflow(j, ref_obj(this_ref.get()));
}

// The message of a throwable for the fallback text.
Py throwable_message(TWKEnvObject *env, TWKJNIRefObject *throwable) {
    // The ID is stored only once the lookup has succeeded, so after a failure the next call tries
    // again.
    if (!j_getMessage) {
        Py name = Py::steal(PyUnicode_FromString("java.lang.Throwable"));
        Py klass = Py::steal(TWKEnv_FindClass(env, name.get()));
        Py mname = Py::steal(PyUnicode_FromString("getMessage"));
        Py mdef = Py::steal(PyUnicode_FromString("()Ljava/lang/String;"));
        jmethodID id = TWKEnv_GetMethodID(env, as_ref(klass.get()), mname.get(), mdef.get());
        if (!id) throw_error();
        j_getMessage = id;
    }
    JNIEnv *j = env->j_env;
    jobject message;
    {
        // The inner block ends the release before any Python object is created from the result.
        ReleaseGIL unlocked;  // Java code, which may wait for a class initializer
        message = j->CallObjectMethod(throwable->obj, j_getMessage);
    }
    // A throwable without a message returns null from getMessage. That gives a reference whose
    // `obj` is null, and so the same fallback text as a getMessage that threw.
    Py message_ref = Py::steal(TWKEnv_adopt(env, message));
    if (ref_obj(message_ref.get()) && !j->ExceptionCheck()) {
        return Py::steal(j2p_string(j, as_ref(message_ref.get())));
    }
    // An exception thrown by getMessage must not stay pending, because most JNI calls are
    // forbidden while one is. With none pending this does nothing.
    j->ExceptionClear();
    return Py::steal(PyUnicode_FromString("[Throwable.getMessage failed]"));
}

// traceback.format_exc() for the exception that is set, as if it were being handled.
Py format_as_handled() {
    // format_exc reads the exception being handled, not the one being raised, so the error is
    // moved from one place to the other for the call. An error must be set on entry, and it is no
    // longer set on return.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // PyErr_Fetch gives the traceback separately, and it has to be attached to the value for code
    // that reads it from there.
    if (tb && value) PyException_SetTraceback(value, tb);
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    Py_XINCREF(value);  // kept for the context of the fallback exception
    // PyErr_SetExcInfo takes over the three references passed to it. The old ones from
    // PyErr_GetExcInfo are given back the same way below, so neither set needs a release here.
    PyErr_SetExcInfo(type, value, tb);
    Py text = Py::steal_nullable(PyObject_CallMethod(get_global("traceback").get(), "format_exc", nullptr));
    PyErr_SetExcInfo(old_type, old_value, old_tb);
    // Owns the extra reference taken above, so it is dropped both on return and on a throw.
    Py handled = Py::steal_nullable(value);
    // Checked only after the old handled exception is back, so a failing format_exc cannot leave
    // the wrong one in place.
    if (!text) throw_error();
    return text;
}

// The exception to raise for a throwable that could not be converted; the
// conversion error is set on entry, and becomes its context.
[[noreturn]] void raise_fallback(TWKEnvObject *env, TWKJNIRefObject *throwable) {
    // The conversion error is taken out first, because the Python and JNI helpers below must not
    // run with an error set. The Py owners free its parts if one of those helpers throws.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py cause_type = Py::steal_nullable(type), cause = Py::steal_nullable(value), cause_tb = Py::steal_nullable(tb);
    if (cause_tb) PyException_SetTraceback(cause.get(), cause_tb.get());

    PyObject *error_type = PyExc_Exception;
    Py text;
    if (is_stack_overflow(env->j_env, throwable->obj)) {
        // Neither Java nor the traceback module: they need the stack that is missing.
        error_type = PyExc_RecursionError;
        text = Py::steal(PyUnicode_FromString("java.lang.StackOverflowError: too little stack is left on this thread"));
    } else {
        Py sig = object_sig(env, throwable);
        Py java_name = sig_to_java(sig.get());
        Py message = throwable_message(env, throwable);
        PyErr_Restore(cause_type.release(), Py::borrow(cause.get()).release(), cause_tb.release());
        Py trace = format_as_handled();
        text = Py::steal(PyUnicode_FromFormat("%S: %S [failed to convert: %S]", java_name.get(), message.get(),
                                              trace.get()));
    }
    Py error = call(error_type, text.get());
    PyException_SetContext(error.get(), cause.release());
    PyErr_SetObject(error_type, error.get());
    throw_error();
}

// The errors of Throwable_str's Java calls being formatted on this thread.
// The text of a Java error comes from Throwable_str again, and may fail in
// turn without end (a trace that throws a new exception of its kind).
thread_local int formatting_failures = 0;
constexpr int kMaxFormattedFailures = 8;

PyObject *Throwable_str(PyObject *self) {
    return TWK_GUARD("Throwable_str", static_cast<PyObject *>(nullptr), {
        try {
            Py jclass = get_global("jclass");
            Py sw_name = Py::steal(PyUnicode_FromString("java.io.StringWriter"));
            Py pw_name = Py::steal(PyUnicode_FromString("java.io.PrintWriter"));
            Py sw = call(call(jclass.get(), sw_name.get()).get());
            Py pw = call(call(jclass.get(), pw_name.get()).get(), sw.get());
            call(attr(self, "printStackTrace").get(), pw.get());
            call(attr(pw.get(), "close").get());
            Py text = call(attr(call(attr(sw.get(), "toString").get()).get(), "strip").get());
            Py prefix_name = cls_fullname(reinterpret_cast<PyObject *>(Py_TYPE(self)));
            Py prefix = Py::steal(PyUnicode_FromFormat("%U: ", prefix_name.get()));
            int starts = PyUnicode_Tailmatch(text.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1);
            if (starts < 0) throw_error();
            if (starts) text = Py::steal(PyUnicode_Substring(text.get(), PyUnicode_GET_LENGTH(prefix.get()),
                                                             PyUnicode_GET_LENGTH(text.get())));
            return text.release();
        } catch (const PyError &) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            Py t = Py::steal_nullable(type), v = Py::steal_nullable(value), b = Py::steal_nullable(tb);
            const char *type_name = reinterpret_cast<PyTypeObject *>(t.get())->tp_name;
            // A StackOverflowError would fail again, with less stack left.
            if (formatting_failures >= kMaxFormattedFailures || is_stack_overflow_error(v.get())) {
                return PyUnicode_FromFormat("[failed to format Java stack trace: %s]", type_name);
            }
            ++formatting_failures;
            PyObject *text = PyUnicode_FromFormat("[failed to format Java stack trace: %s: %S]", type_name, v.get());
            --formatting_failures;
            return text;
        }
    });
}

}  // namespace

PyObject *TWKEnv_check_exception(TWKEnvObject *self) noexcept {
    return TWK_GUARD("TWKEnv.check_exception", static_cast<PyObject *>(nullptr), {
        JNIEnv *j = self->j_env;
        if (!j->ExceptionCheck()) return none().release();
        Py throwable = Py::steal(TWKEnv_adopt(self, j->ExceptionOccurred()));
        j->ExceptionClear();
        // A translation that ran out of stack: converting this one would
        // overflow again and again.
        if (translating && is_stack_overflow(j, ref_obj(throwable.get()))) {
            raise(PyExc_RecursionError,
                  "java.lang.StackOverflowError while converting a Java exception: too little stack is left on this thread");
        }
        Translating scope;
        Py converted;
        try {
            if (!*model_hooks.Throwable) raise(PyExc_Exception, "bootstrap not complete");
            converted = Py::steal(model_hooks.j2p(j, as_ref(throwable.get())));
        } catch (const PyError &) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            add_traceback("TWKEnv.check_exception", __FILE__, __LINE__);
            raise_fallback(self, as_ref(throwable.get()));
        }
        // Raised without a C++ throw: a caught Java exception is a normal
        // outcome, and this is its only translation.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(converted.get())), converted.get());
        add_traceback("TWKEnv.check_exception", __FILE__, __LINE__);
        return static_cast<PyObject *>(nullptr);
    });
}

// For use after a JNI call has reported failure; it returns null in every case. With a Java
// exception pending, the null from the check makes Py::steal throw, and `message` is never used.
PyObject *TWKEnv_expect_exception(TWKEnvObject *self, PyObject *message) noexcept {
    return TWK_GUARD("TWKEnv.expect_exception", static_cast<PyObject *>(nullptr), {
        Py::steal(TWKEnv_check_exception(self));
        Py error = call(PyExc_Exception, message);
        PyErr_SetObject(PyExc_Exception, error.get());
        throw_error();
    });
}

void find_stack_overflow_class() {
    Py env = new_env();
    Py name = Py::steal(PyUnicode_FromString("java.lang.StackOverflowError"));
    stack_overflow_class.set(Py::steal(reinterpret_cast<PyObject *>(TWKEnv_FindClass(as_env(env), name.get()))));
}

// Must run before an exception is translated, since format_as_handled takes the traceback module
// from the globals set here.
void init_exception_unit() {
    Py traceback = Py::steal(PyImport_ImportModule("traceback"));
    set_global("traceback", traceback.get());
    static const FunctionDef throwable_str_def{.name = "Throwable_str", .qualname = "Throwable_str",
                                               .onearg = Throwable_str};
    // Has to precede the get_global("Throwable_str") below, which reads the function back.
    bind_function(throwable_str_def);
    j_getMessage = nullptr;

    // These attributes go to the Python class for java.lang.Throwable. TWKEnv_check_exception
    // raises converted throwables under their own type, which Python accepts only for exception
    // classes.
    Py dict = Py::steal(PyDict_New());
    Py post_bases = Py::steal(PyTuple_Pack(1, PyExc_Exception));
    if (PyDict_SetItemString(dict.get(), "_tarnwick_post_bases", post_bases.get()) < 0) throw_error();
    if (PyDict_SetItemString(dict.get(), "__str__", get_global("Throwable_str").get()) < 0) throw_error();
    Py name = Py::steal(PyUnicode_FromString("java.lang.Throwable"));
    global_class(name.get(), dict.get());
}

}  // namespace twk
