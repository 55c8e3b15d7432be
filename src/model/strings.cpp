// Java String <-> Python str, through UTF-16 code units so that every char
// crosses unchanged, unpaired surrogates included.
#include "core/core.h"
#include "support/errors.h"
#include "support/jni_local.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace twk {

namespace {

// Converts strings both ways between Java's UTF-16 units and Python's code points. Towards Python,
// j2p_string holds the Java characters through StringChars while utf16_to_str walks them twice,
// first to size the result and then to fill it. Towards Java, str_to_utf16 splits large characters
// into surrogate pairs and p2j_string passes the units to NewString. Both entry points are
// noexcept and run their bodies inside TWK_GUARD, which is given a null pointer of the return
// type.
bool is_high(uint32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// Raises the pending Java exception, else Exception(message).
[[noreturn]] void raise_failed(JNIEnv *env, const char *message) {
    if (env->ExceptionCheck()) {
        Py wrapped = Py::steal(TWKEnv_wrap(env));
        check_exception(as_env(wrapped));
    }
    // Reached with no Java exception pending, or if check_exception returns, so control never goes
    // back to the caller.
    raise(PyExc_Exception, message);
}

// Releases the characters of GetStringChars on every path.
class StringChars {
  public:
    StringChars(JNIEnv *env, jstring s) noexcept : env_(env), s_(s), chars_(env->GetStringChars(s, nullptr)) {}
    ~StringChars() {
        // GetStringChars gives null on failure, and then there is nothing to release; users of
        // get() must test for that null.
        if (chars_) env_->ReleaseStringChars(s_, chars_);
    }
    // A copy would release the same characters a second time.
    StringChars(const StringChars &) = delete;
    StringChars &operator=(const StringChars &) = delete;
    const jchar *get() const noexcept { return chars_; }

  private:
    JNIEnv *env_;
    jstring s_;
    const jchar *chars_;
};

// A pair of surrogates becomes one character; an unpaired one stays as it is.
Py utf16_to_str(const jchar *units, jsize n) {
    // PyUnicode_New fixes both the length and the storage width, so the first pass finds the
    // character count and the largest character.
    Py_ssize_t count = 0;
    Py_UCS4 max_char = 0;
    for (jsize i = 0; i < n; ++count) {
        Py_UCS4 c = units[i];
        // The bound check comes before the look at the next unit, so a high surrogate at the very
        // end stays single.
        if (is_high(c) && i + 1 < n && is_low(units[i + 1])) {
            // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 gives
            // U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i += 2;
        } else {
            i += 1;
        }
        if (c > max_char) max_char = c;
    }
    Py result = Py::steal(PyUnicode_New(count, max_char));
    const int kind = PyUnicode_KIND(result.get());
    void *data = PyUnicode_DATA(result.get());
    Py_ssize_t out = 0;
    for (jsize i = 0; i < n; ++out) {
        Py_UCS4 c = units[i];
        // The pairing test must match the first pass exactly, or the writes would not fit the
        // counted length.
        if (is_high(c) && i + 1 < n && is_low(units[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i += 2;
        } else {
            i += 1;
        }
        PyUnicode_WRITE(kind, data, out, c);
    }
    return result;
}

// Characters above U+FFFF become surrogate pairs; surrogates pass as they are.
std::vector<jchar> str_to_utf16(PyObject *s) {
    if (PyUnicode_READY(s) < 0) throw_error();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    size_t count = static_cast<size_t>(length);
    // Only the 4-byte kind can hold characters above U+FFFF; each of those adds one more unit to
    // the count.
    if (kind == PyUnicode_4BYTE_KIND) {
        for (Py_ssize_t i = 0; i < length; ++i) count += PyUnicode_READ(kind, data, i) > 0xFFFF;
    }
    // Checked before anything is allocated, because the size is later cast to jsize for NewString.
    if (count > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
        raise(PyExc_OverflowError, "string too long for a Java String");
    }
    std::vector<jchar> units;
    units.reserve(count);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > 0xFFFF) {
            // For U+1F600, v is 0xF600: v >> 10 is 0x3D, giving D83D, and v & 0x3FF is 0x200,
            // giving DE00.
            const Py_UCS4 v = c - 0x10000;
            units.push_back(static_cast<jchar>(0xD800 + (v >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(c));
        }
    }
    return units;
}

}  // namespace

PyObject *j2p_string(JNIEnv *env, TWKJNIRefObject *ref) noexcept {
    // A null holder or a null Java reference becomes None rather than an error.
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
    // LocalObj owns the new Java string until release() hands it to LocalRef_adopt. An empty
    // vector may have a null data pointer, so an empty string passes the address of a dummy unit
    // with length zero.
    return TWK_GUARD("p2j_string", static_cast<TWKJNIRefObject *>(nullptr), {
        Py text;
        if (PyUnicode_Check(s)) {
            text = Py::borrow(s);
        } else if (PyBytes_Check(s)) {
            // A null error mode means strict decoding, so a byte above 0x7F raises instead of
            // being replaced.
            text = Py::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s), nullptr));
        } else {
            Py type_name = attr(reinterpret_cast<PyObject *>(Py_TYPE(s)), "__name__");
            raisef(PyExc_TypeError, "%S object is not a string", type_name.get());
        }
        const std::vector<jchar> units = str_to_utf16(text.get());
        const jchar no_units = 0;
        LocalObj string(env, env->NewString(units.empty() ? &no_units : units.data(),
                                            static_cast<jsize>(units.size())));
        if (!string || env->ExceptionCheck()) raise_failed(env, "NewString failed");
        TWKLocalRefObject *holder = LocalRef_adopt(env, string.release());
        if (!holder) throw_error();
        return reinterpret_cast<TWKJNIRefObject *>(holder);
    });
}

}  // namespace twk
