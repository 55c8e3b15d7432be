#include "errors.h"

#include <string>

namespace twk {

void add_traceback(const char *qualname, const char *file, int line) noexcept {
    std::string name;
    try {
        name = std::string("java.tarnwick.") + qualname;
    } catch (...) {
        return;
    }
    _PyTraceback_Add(name.c_str(), file, line);
}

void report_unraisable(const char *qualname, const char *file, int line) noexcept {
    if (!PyErr_Occurred()) return;
    add_traceback(qualname, file, line);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyErr_Display(type, value, tb);
    PyErr_Restore(type, value, tb);
    PyObject *context = PyUnicode_FromFormat("java.tarnwick.%s", qualname);
    PyErr_WriteUnraisable(context ? context : Py_None);
    Py_XDECREF(context);
    PyErr_Clear();
}

void set_error_from_cpp() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void check_arg_type(PyObject *value, PyTypeObject *type, const char *name, bool none_ok) {
    if ((none_ok && value == Py_None) || PyObject_TypeCheck(value, type)) return;
    raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
           type->tp_name, Py_TYPE(value)->tp_name);
}

void check_stored_type(PyObject *value, PyTypeObject *type) {
    if (value == Py_None || PyObject_TypeCheck(value, type)) return;
    raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name, type->tp_name);
}

void check_exact_type(PyObject *value, PyTypeObject *type) {
    if (value == Py_None || Py_TYPE(value) == type) return;
    raisef(PyExc_TypeError, "Expected %.16s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
}

}  // namespace twk
