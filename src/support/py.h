// Owning holder for Python references and the error signal used inside the module.
#pragma once

#include <Python.h>

#include <utility>

namespace twk {

// Thrown when a Python exception has been set; translated at each entry point.
struct PyError {};

[[noreturn]] inline void throw_error() { throw PyError{}; }

// Raises `type` with a fixed message.
[[noreturn]] inline void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw PyError{};
}

// Raises `type` with a PyUnicode_FromFormat message.
template <class... A>
[[noreturn]] void raisef(PyObject *type, const char *format, A... args) {
    PyErr_Format(type, format, args...);
    throw PyError{};
}

// One owned reference (or none).
class Py {
  public:
    Py() noexcept = default;
    Py(const Py &o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Py(Py &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Py() { Py_XDECREF(p_); }
    Py &operator=(Py o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes a new reference; null means an error is set.
    template <class T>
    static Py steal(T *p) {
        if (!p) throw_error();
        return Py(reinterpret_cast<PyObject *>(p));
    }
    // Takes a new reference that may be null without an error.
    template <class T>
    static Py steal_nullable(T *p) noexcept {
        return Py(reinterpret_cast<PyObject *>(p));
    }
    // Adds a reference; null stays null.
    template <class T>
    static Py borrow(T *p) noexcept {
        auto *o = reinterpret_cast<PyObject *>(p);
        Py_XINCREF(o);
        return Py(o);
    }

    PyObject *get() const noexcept { return p_; }
    template <class T>
    T *as() const noexcept { return reinterpret_cast<T *>(p_); }
    // Hands the reference on; use only in a return statement.
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    template <class T>
    T *release_as() noexcept { return reinterpret_cast<T *>(release()); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Py(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// A process-wide slot for an object that lives as long as the process: it
// is never released at exit, when the interpreter may already be gone.
class Global {
  public:
    PyObject *get() const noexcept { return p_; }
    void set(Py value) noexcept {
        PyObject *old = p_;
        p_ = value.release();
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject *p_ = nullptr;
};

inline Py none() { return Py::borrow(Py_None); }
inline Py boolean(bool b) { return Py::borrow(b ? Py_True : Py_False); }

// Truth test that throws on error.
inline bool truth(PyObject *o) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw_error();
    return r != 0;
}

// Interned identifier, made once.
PyObject *ident(const char *text);

// getattr(o, name) with a C string name.
inline Py attr(PyObject *o, const char *name) { return Py::steal(PyObject_GetAttrString(o, name)); }

// Call helpers.
inline Py call(PyObject *callable) { return Py::steal(PyObject_CallObject(callable, nullptr)); }
template <class... A>
Py call(PyObject *callable, A... args) {
    return Py::steal(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject *>(args)..., nullptr));
}

}  // namespace twk
