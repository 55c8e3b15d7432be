// Translation of failures at the module's entry points, traceback entries,
// unraisable reports and the argument type checks.
#pragma once

#include "py.h"

#include <new>

namespace twk {

// Adds a traceback entry "java.tarnwick.<qualname>" for the pending exception.
void add_traceback(const char *qualname, const char *file, int line) noexcept;
// The same with the entry's full name as given.
void add_traceback_entry(const char *name, const char *file, int line) noexcept;

// Reports the pending exception as unraisable under "java.tarnwick.<qualname>":
// printed with its traceback, then handed to the interpreter's unraisable hook.
// No exception stays set.
void report_unraisable(const char *qualname, const char *file, int line) noexcept;

// Sets the Python exception for a C++ exception that is not PyError.
void set_error_from_cpp() noexcept;

// Runs `body` at an entry point: a PyError (or any C++ exception) becomes a
// traceback entry and the error value.
template <class R, class F>
R guarded(const char *qualname, const char *file, int line, R error_value, F &&body) noexcept {
    try {
        return body();
    } catch (const PyError &) {
    } catch (...) {
        set_error_from_cpp();
    }
    add_traceback(qualname, file, line);
    return error_value;
}

// Like guarded, for functions that cannot pass an exception on.
template <class R, class F>
R guarded_unraisable(const char *qualname, const char *file, int line, R error_value, F &&body) noexcept {
    try {
        return body();
    } catch (const PyError &) {
    } catch (...) {
        set_error_from_cpp();
    }
    report_unraisable(qualname, file, line);
    return error_value;
}

#define TWK_GUARD(qualname, error_value, ...) \
    ::twk::guarded(qualname, __FILE__, __LINE__, error_value, [&]() -> decltype(error_value) __VA_ARGS__)
#define TWK_GUARD_UNRAISABLE(qualname, error_value, ...) \
    ::twk::guarded_unraisable(qualname, __FILE__, __LINE__, error_value, [&]() -> decltype(error_value) __VA_ARGS__)

// "Argument '<name>' has incorrect type (expected <type>, got <type>)"; None
// passes when none_ok.
void check_arg_type(PyObject *value, PyTypeObject *type, const char *name, bool none_ok);
// "Cannot convert <type> to <type>" for a value stored in a typed slot; None passes.
void check_stored_type(PyObject *value, PyTypeObject *type);
// "Expected <name>, got <type>" for a slot declared as exactly str, tuple,
// list or dict; None passes.
void check_exact_type(PyObject *value, PyTypeObject *type);

// Runs a cleanup without disturbing an exception in flight: the exception is
// put aside for the scope and put back at its end. An error the cleanup
// leaves set is reported as unraisable under "java.tarnwick.<qualname>"
// before that, so that neither of the two is lost.
class SavedError {
  public:
    explicit SavedError(const char *qualname = "cleanup", const char *file = __builtin_FILE(),
                        int line = __builtin_LINE()) noexcept
        : qualname_(qualname), file_(file), line_(line) {
        if (PyErr_Occurred()) PyErr_Fetch(&type_, &value_, &tb_);
    }
    ~SavedError() {
        if (PyErr_Occurred()) report_unraisable(qualname_, file_, line_);
        if (type_) PyErr_Restore(type_, value_, tb_);
    }
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;

  private:
    const char *qualname_;
    const char *file_;
    int line_;
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// One level of a nested walk under the interpreter's recursion limit, so that
// a deep or self-containing structure raises RecursionError, not a stack
// overflow.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace twk
