// Python values to C integers of a fixed width, with the module's own
// overflow texts. Written against the C API directly, so that every
// interpreter line behaves alike (newer ones use __index__ and refuse floats
// in their own PyLong_AsLong).
#pragma once

#include "py.h"

#include <limits>
#include <type_traits>

namespace twk {

// The int behind `value`: `value` itself when it is an int (bool included),
// else the result of its __int__ (a float truncates toward zero). No __int__
// raises TypeError "an integer is required"; an __int__ that returns no int
// raises TypeError.
Py int_object(PyObject *value);

namespace detail {

// `value` through int_object, within [min, max]; outside, OverflowError
// `too_large`, or `negative` for a value below zero when it is set.
long long int_in_range(PyObject *value, long long min, long long max, const char *too_large, const char *negative);

template <class T>
constexpr const char *too_large_text() {
    if constexpr (!std::is_signed_v<T>) return "value too large to convert to uint8_t";
    else if constexpr (sizeof(T) == 1) return "value too large to convert to int8_t";
    else if constexpr (sizeof(T) == 2) return "value too large to convert to int16_t";
    else if constexpr (sizeof(T) == 4) return "value too large to convert to int32_t";
    else return "Python int too large to convert to C long";
}

}  // namespace detail

// `value` as the integer type T: a signed type of 8, 16, 32 or 64 bits or an
// unsigned 8-bit one (the JNI types jbyte, jshort, jint, jlong, jboolean
// included). A value outside T raises OverflowError:
//   "value too large to convert to int8_t" / "int16_t" / "int32_t" (either side),
//   "value too large to convert to uint8_t", "can't convert negative value to uint8_t",
//   "Python int too large to convert to C long" (64 bits, either side).
template <class T>
T to_int(PyObject *value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    static_assert(std::is_signed_v<T> ? sizeof(T) <= 8 : sizeof(T) == 1, "no overflow text for this type");
    using limits = std::numeric_limits<T>;
    return static_cast<T>(detail::int_in_range(value, limits::min(), limits::max(), detail::too_large_text<T>(),
                                               std::is_signed_v<T> ? nullptr
                                                                   : "can't convert negative value to uint8_t"));
}

}  // namespace twk
