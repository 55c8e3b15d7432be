// Java String <-> Python str, through UTF-16 code units. A surrogate that
// is not part of a pair has no faithful form on the other side and is
// refused by the strict codecs.
#include "core/core.h"
#include "support/errors.h"
#include "support/jni_local.h"

#include <limits>

namespace twk {

namespace {

// Raises the pending Java exception, else Exception(message).
[[noreturn]] void raise_failed(JNIEnv *env, const char *message) {
    if (env->ExceptionCheck()) {
        Py wrapped = Py::steal(TWKEnv_wrap(env));
        check_exception(as_env(wrapped));
    }
    raise(PyExc_Exception, message);
}

// Releases the characters of GetStringChars on every path.
class StringChars {
  public:
    StringChars(JNIEnv *env, jstring s) noexcept : env_(env), s_(s), chars_(env->GetStringChars(s, nullptr)) {}
    ~StringChars() {
        if (chars_) env_->ReleaseStringChars(s_, chars_);
    }
    StringChars(const StringChars &) = delete;
    StringChars &operator=(const StringChars &) = delete;
    const jchar *get() const noexcept { return chars_; }

  private:
    JNIEnv *env_;
    jstring s_;
    const jchar *chars_;
};

// UTF-16 in the machine's byte order, as JNI gives and takes it. Pairs of
// surrogates make one character; an unpaired one fails the strict codec.
constexpr int kNativeOrder = PY_LITTLE_ENDIAN ? -1 : 1;

Py utf16_to_str(const jchar *units, jsize n) {
    int order = kNativeOrder;
    return Py::steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(units), Py_ssize_t{n} * 2,
                                           "strict", &order));
}

Py str_to_utf16(PyObject *s) {
    Py bytes = Py::steal(PyUnicode_AsEncodedString(s, PY_LITTLE_ENDIAN ? "utf-16-le" : "utf-16-be",
                                                   "strict"));
    if (PyBytes_GET_SIZE(bytes.get()) / 2 > std::numeric_limits<jsize>::max()) {
        raise(PyExc_OverflowError, "string too long for a Java String");
    }
    return bytes;
}

}  // namespace

PyObject *j2p_string(JNIEnv *env, TWKJNIRefObject *ref) noexcept {
    return TWK_GUARD("j2p_string", static_cast<PyObject *>(nullptr), {
        if (!ref || !ref->obj) return none().release();
        auto string = static_cast<jstring>(ref->obj);
        StringChars chars(env, string);
        if (!chars.get()) raise_failed(env, "GetStringChars failed");
        const jsize n = env->GetStringLength(string);
        return utf16_to_str(chars.get(), n).release();
    });
}

TWKJNIRefObject *p2j_string(JNIEnv *env, PyObject *s) noexcept {
    return TWK_GUARD("p2j_string", static_cast<TWKJNIRefObject *>(nullptr), {
        Py text;
        if (PyUnicode_Check(s)) {
            text = Py::borrow(s);
        } else if (PyBytes_Check(s)) {
            text = Py::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s), nullptr));
        } else {
            Py type_name = attr(reinterpret_cast<PyObject *>(Py_TYPE(s)), "__name__");
            raisef(PyExc_TypeError, "%S object is not a string", type_name.get());
        }
        Py units = str_to_utf16(text.get());
        LocalObj string(env, env->NewString(reinterpret_cast<const jchar *>(PyBytes_AS_STRING(units.get())),
                                            static_cast<jsize>(PyBytes_GET_SIZE(units.get()) / 2)));
        if (!string || env->ExceptionCheck()) raise_failed(env, "NewString failed");
        TWKLocalRefObject *holder = LocalRef_adopt(env, string.release());
        if (!holder) throw_error();
        return reinterpret_cast<TWKJNIRefObject *>(holder);
    });
}

}  // namespace twk
