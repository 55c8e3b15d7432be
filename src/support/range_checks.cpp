// Range checks for Java float and char values.
#include "support/range_checks.h"

#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace twk {

namespace {

constexpr const char float_too_large[] = "value too large to convert to float";
constexpr const char non_bmp[] = "Cannot convert non-BMP character to char";

// The float objects compared against; made once, kept for the process.
struct FloatLimits {
    Global nan, inf, neg_inf, lowest, highest;
};

const FloatLimits &float_limits() {
    static FloatLimits limits;
    if (!limits.highest) {
        limits.nan.set(Py::steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN())));
        limits.inf.set(Py::steal(PyFloat_FromDouble(std::numeric_limits<double>::infinity())));
        limits.neg_inf.set(Py::steal(PyFloat_FromDouble(-std::numeric_limits<double>::infinity())));
        limits.lowest.set(Py::steal(PyFloat_FromDouble(-FLT_MAX)));
        limits.highest.set(Py::steal(PyFloat_FromDouble(FLT_MAX)));  // set last: marks the set complete
    }
    return limits;
}

bool compare(PyObject *value, PyObject *bound, int op) {
    Py result = Py::steal(PyObject_RichCompare(value, bound, op));
    return truth(result.get());
}

bool is_high_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(Py_UCS4 c) { return c >= 0xDC00 && c <= 0xDFFF; }

// For a value of length 2: the UTF-16 form of one character above U+FFFF is
// refused. Anything but a str fails as a str pattern match on it would.
void check_not_surrogate_pair(PyObject *value) {
    if (PyUnicode_Check(value)) {
        if (PyUnicode_READY(value) < 0) throw_error();
        // A match is anchored at the start only, whatever len() said.
        if (PyUnicode_GET_LENGTH(value) >= 2 && is_high_surrogate(PyUnicode_READ_CHAR(value, 0)) &&
            is_low_surrogate(PyUnicode_READ_CHAR(value, 1)))
            raise(PyExc_TypeError, non_bmp);
        return;
    }
    if (PyObject_CheckBuffer(value)) raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    raise(PyExc_TypeError, "expected string or bytes-like object");
}

Py_UCS4 ordinal(PyObject *value) {
    if (PyUnicode_Check(value)) {
        if (PyUnicode_READY(value) < 0) throw_error();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        if (n != 1)
            raisef(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length %zd",
                   n);
        return PyUnicode_READ_CHAR(value, 0);
    }
    const char *bytes = nullptr;
    Py_ssize_t n = -1;
    if (PyBytes_Check(value)) {
        bytes = PyBytes_AS_STRING(value);
        n = PyBytes_GET_SIZE(value);
    } else if (PyByteArray_Check(value)) {
        bytes = PyByteArray_AS_STRING(value);
        n = PyByteArray_GET_SIZE(value);
    } else {
        raisef(PyExc_TypeError, "ord() expected string of length 1, but %.200s found", Py_TYPE(value)->tp_name);
    }
    if (n != 1) raisef(PyExc_TypeError, "ord() expected a character, but string of length %zd found", n);
    return static_cast<unsigned char>(bytes[0]);
}

PyObject *check_range_float32_function(PyObject *value) {
    return TWK_GUARD("check_range_float32", static_cast<PyObject *>(nullptr), {
        check_range_float32(value);
        return none().release();
    });
}

PyObject *check_range_char_function(PyObject *value) {
    return TWK_GUARD("check_range_char", static_cast<PyObject *>(nullptr), {
        check_range_char(value);
        return none().release();
    });
}

const FunctionDef check_range_float32_def{
    .name = "check_range_float32", .qualname = "check_range_float32", .onearg = check_range_float32_function};
const FunctionDef check_range_char_def{
    .name = "check_range_char", .qualname = "check_range_char", .onearg = check_range_char_function};

}  // namespace

void check_range_float32(PyObject *value) {
    // Exact floats and ints of 64 bits decide without Python comparisons, with
    // the same outcome.
    if (PyFloat_CheckExact(value)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) raise(PyExc_OverflowError, float_too_large);
        return;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        if (PyLong_AsLongLongAndOverflow(value, &overflow) == -1 && PyErr_Occurred()) throw_error();
        if (!overflow) return;  // |value| < 2**63, far inside the range
    }
    const FloatLimits &limits = float_limits();
    // Equal to an infinity: passes. NaN differs from all three and from both
    // bounds, so it passes too.
    if (!compare(value, limits.nan.get(), Py_NE) || !compare(value, limits.inf.get(), Py_NE) ||
        !compare(value, limits.neg_inf.get(), Py_NE))
        return;
    if (compare(value, limits.lowest.get(), Py_LT)) raise(PyExc_OverflowError, float_too_large);
    if (compare(value, limits.highest.get(), Py_GT)) raise(PyExc_OverflowError, float_too_large);
}

jfloat float32_value(PyObject *value) {
    check_range_float32(value);
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) throw_error();
    // An object whose __float__ disagrees with its comparisons must not reach
    // an out-of-range narrowing.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) raise(PyExc_OverflowError, float_too_large);
    return static_cast<jfloat>(d);
}

jchar char_code(PyObject *value) {
    const Py_ssize_t length = PyObject_Length(value);
    if (length < 0) throw_error();
    if (length == 2) check_not_surrogate_pair(value);
    const Py_UCS4 code = ordinal(value);
    if (code > 0xFFFF) raise(PyExc_TypeError, non_bmp);
    return static_cast<jchar>(code);
}

void refuse_char_str(PyObject *value) {
    check_not_surrogate_pair(value);
    raisef(PyExc_TypeError, "Cannot convert %.200s object to char", Py_TYPE(value)->tp_name);
}

Py char_str(jchar code) {
    Py six = get_global("six");
    Py unichr = attr(six.get(), "unichr");
    Py number = Py::steal(PyLong_FromLong(code));
    return call(unichr.get(), number.get());
}

void init_range_checks() {
    float_limits();
    bind_function(check_range_float32_def);
    bind_function(check_range_char_def);
}

}  // namespace twk
