// Java String <-> Python str, through UTF-16 code units. A surrogate that
// is not part of a pair has no faithful form on the other side and is
// refused by the strict codecs.
#include "core/core.h"
#include "support/errors.h"
#include "support/jni_local.h"

#include <algorithm>
#include <limits>
#include <vector>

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

void check_java_length(Py_ssize_t units) {
    if (units > std::numeric_limits<jsize>::max()) raise(PyExc_OverflowError, "string too long for a Java String");
}

Py str_to_utf16(PyObject *s) {
    Py bytes = Py::steal(PyUnicode_AsEncodedString(s, PY_LITTLE_ENDIAN ? "utf-16-le" : "utf-16-be",
                                                   "strict"));
    check_java_length(PyBytes_GET_SIZE(bytes.get()) / 2);
    return bytes;
}

bool has_surrogate(const Py_UCS2 *chars, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (chars[i] >= 0xD800 && chars[i] <= 0xDFFF) return true;
    }
    return false;
}

// A new Java string of the str `s` (a local reference, null with a Java
// exception pending when JNI fails). A str of one- or two-byte characters
// is its own UTF-16 once widened; one that holds a surrogate (refused by the
// strict codec) or characters beyond the BMP goes through the codec.
jstring new_java_string(JNIEnv *env, PyObject *s) {
    static_assert(sizeof(Py_UCS2) == sizeof(jchar));
    if (PyUnicode_READY(s) < 0) throw_error();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
        check_java_length(n);
        const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(s);
        constexpr Py_ssize_t kOnStack = 256;
        jchar on_stack[kOnStack];
        std::vector<jchar> on_heap;
        jchar *units = on_stack;
        if (n > kOnStack) {
            on_heap.resize(static_cast<size_t>(n));
            units = on_heap.data();
        }
        std::copy(chars, chars + n, units);
        return env->NewString(units, static_cast<jsize>(n));
    }
    if (PyUnicode_KIND(s) == PyUnicode_2BYTE_KIND && !has_surrogate(PyUnicode_2BYTE_DATA(s), n)) {
        check_java_length(n);
        return env->NewString(reinterpret_cast<const jchar *>(PyUnicode_2BYTE_DATA(s)), static_cast<jsize>(n));
    }
    Py units = str_to_utf16(s);
    return env->NewString(reinterpret_cast<const jchar *>(PyBytes_AS_STRING(units.get())),
                          static_cast<jsize>(PyBytes_GET_SIZE(units.get()) / 2));
}

// new_java_string that raises where JNI fails.
jstring made_java_string(JNIEnv *env, PyObject *s) {
    jstring string = new_java_string(env, s);
    if (!string) raise_failed(env, "NewString failed");
    return string;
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
        LocalObj string(env, made_java_string(env, text.get()));
        TWKLocalRefObject *holder = LocalRef_adopt(env, string.release());
        if (!holder) throw_error();
        return reinterpret_cast<TWKJNIRefObject *>(holder);
    });
}

jstring p2j_string_local(JNIEnv *env, PyObject *s) noexcept {
    return TWK_GUARD("p2j_string", static_cast<jstring>(nullptr), { return made_java_string(env, s); });
}

}  // namespace twk
