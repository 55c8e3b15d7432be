/*
 * Turns a Python value into an int object first and then into a range-checked C integer, which the
 * to_int template in the header narrows to its target type.
 */
#include "int_convert.h"

namespace twk {

Py int_object(PyObject *value) {
    if (PyLong_Check(value)) return Py::borrow(value);
    PyNumberMethods *number = Py_TYPE(value)->tp_as_number;
    if (!number || !number->nb_int) raise(PyExc_TypeError, "an integer is required");
    Py result = Py::steal(number->nb_int(value));
    // The common case leaves early; below remain a non-int result, which is an error, and an int
    // subclass, which passes unless warnings are turned into errors.
    if (PyLong_CheckExact(result.get())) return result;
    const char *type_name = Py_TYPE(result.get())->tp_name;
    if (!PyLong_Check(result.get())) raisef(PyExc_TypeError, "__int__ returned non-int (type %.200s)", type_name);
    // A strict subclass of int is still taken, with the interpreter's warning.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
                         "subclass of int is deprecated, and may be removed in a future version of Python.",
                         type_name) < 0)
        throw_error();
    return result;
}

namespace detail {

long long int_in_range(PyObject *value, long long min, long long max, const char *too_large, const char *negative) {
    Py number = int_object(value);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    // -1 is also a valid value, so the error state decides.
    if (v == -1 && !overflow && PyErr_Occurred()) throw_error();
    // Overflow is tested before v is trusted, since v is then -1: 2**70 would otherwise pass as -1
    // for int8_t. For uint8_t, -5 gets the `negative` text and 300 gets `too_large`.
    if (overflow < 0 || (overflow == 0 && v < min)) raise(PyExc_OverflowError, negative ? negative : too_large);
    if (overflow > 0 || v > max) raise(PyExc_OverflowError, too_large);
    return v;
}

}  // namespace detail

}  // namespace twk
