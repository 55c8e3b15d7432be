/*
 * Keeps C++ failures and the interpreter's pending exception in step at the module's entry points.
 * The guards in the header catch a throw, have set_error_from_cpp translate a foreign C++
 * exception, and then either add a traceback entry or report the exception as unraisable.
 * Reporting adds its entry first, so both routes share add_traceback_entry and its cache of code
 * objects.
 */
#include "errors.h"

#include <frameobject.h>

#include <string>
#include <unordered_map>

namespace twk {

namespace {

// The code object of one entry point, made on its first failure and kept:
// a caught Java exception passes several entry points, and making a code
// object each time would cost more than the rest of the call.
PyCodeObject *entry_code(const char *name, const char *file, int line) {
    static std::unordered_map<std::string, PyCodeObject *> codes;
    // The NUL separators keep different triples apart, since no C string contains one: "ab" with
    // "c" and "a" with "bc" give different keys.
    std::string key = std::string(name) + '\0' + file + '\0' + std::to_string(line);
    auto it = codes.find(key);
    if (it != codes.end()) return it->second;
    PyCodeObject *code = PyCode_NewEmpty(file, name, line);
    if (code) codes.emplace(std::move(key), code);
    return code;
}

}  // namespace

void add_traceback(const char *qualname, const char *file, int line) noexcept {
    std::string name;
    try {
        name = std::string("java.tarnwick.") + qualname;
    } catch (...) {
        return;
    }
    add_traceback_entry(name.c_str(), file, line);
}

void add_traceback_entry(const char *name, const char *file, int line) noexcept {
    PyObject *type, *value, *tb;
    // Set aside because making the code object and the frame may raise errors of its own; put back
    // before PyTraceBack_Here, which extends the traceback of the pending exception.
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject *code = nullptr;
    try {
        code = entry_code(name, file, line);
    } catch (...) {
    }
    static PyObject *globals = PyDict_New();
    // The frame is given no line of its own and shows the code object's first line, which is why
    // the line is part of the cache key.
    PyFrameObject *frame = code && globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    if (!frame) {
        // Nothing to add; the original exception is kept.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

void report_unraisable(const char *qualname, const char *file, int line) noexcept {
    if (!PyErr_Occurred()) return;
    add_traceback(qualname, file, line);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyErr_Display(type, value, tb);
    // PyErr_Display does not consume the references, so they are handed back for
    // PyErr_WriteUnraisable to find.
    PyErr_Restore(type, value, tb);
    PyObject *context = PyUnicode_FromFormat("java.tarnwick.%s", qualname);
    PyErr_WriteUnraisable(context ? context : Py_None);
    Py_XDECREF(context);
    PyErr_Clear();
}

void set_error_from_cpp() noexcept {
    try {
        // Rethrows the exception being handled, so this must run inside a catch block; with none
        // in flight the program terminates.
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

// Refuses subclasses, unlike the two checks above: an instance of class D(dict) raises "Expected
// dict, got D".
void check_exact_type(PyObject *value, PyTypeObject *type) {
    if (value == Py_None || Py_TYPE(value) == type) return;
    raisef(PyExc_TypeError, "Expected %.16s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
}

}  // namespace twk
