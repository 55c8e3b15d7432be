// Checks that run before a Python value is stored in a Java float or char,
// and the narrowing conversions that follow them.
#pragma once

#include "support/py.h"

#include <jni.h>

namespace twk {

// OverflowError "value too large to convert to float" for a value outside
// [-FLT_MAX, FLT_MAX], compared exactly with Python's comparisons; NaN and the
// infinities pass. A value that cannot be ordered against a float raises the
// comparison's TypeError.
void check_range_float32(PyObject *value);

// check_range_float32, then the float value of `value` (its __float__),
// narrowed to the nearest float32.
jfloat float32_value(PyObject *value);

// The UTF-16 code unit for `value`: the code point of a one-character str or
// the byte of a one-byte bytes or bytearray. Raises TypeError "Cannot convert
// non-BMP character to char" for a character above U+FFFF or a surrogate pair,
// and the errors of len() and ord() for other values.
jchar char_code(PyObject *value);

// For a char parameter given a str of other than one character: the
// TypeError of a surrogate pair (non-BMP), else "Cannot convert str object
// to char".
[[noreturn]] void refuse_char_str(PyObject *value);

// char_code without its result.
inline void check_range_char(PyObject *value) { (void)char_code(value); }

// The Python value of a Java char: six.unichr(code), looked up at each call
// (a surrogate code unit stays a lone surrogate).
Py char_str(jchar code);

// Binds the module functions check_range_float32(value) and check_range_char(value).
void init_range_checks();

}  // namespace twk
