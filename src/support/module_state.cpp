/*
 * Holds the state the module's functions share: the module object, whose dictionary serves as
 * their globals, a table of interned names and the cached builtins. set_module comes first,
 * because the global accessors work on that module's dictionary. Names given as C text pass
 * through ident, so repeated lookups reuse one string object.
 */
#include "module_state.h"

#include <string>
#include <unordered_map>

namespace twk {

namespace {
// The module whose globals the module's functions read; a reference of its
// own, so that a function kept after the module left sys.modules still finds
// them.
Global the_module;
}

CachedBuiltins builtins{};

PyObject *module_object() noexcept { return the_module.get(); }
PyObject *module_dict() noexcept { return the_module ? PyModule_GetDict(the_module.get()) : nullptr; }
void set_module(PyObject *module) noexcept { the_module.set(Py::borrow(module)); }

void set_global(PyObject *name, PyObject *value) {
    if (PyDict_SetItem(module_dict(), name, value) < 0) throw_error();
}

void set_global(const char *name, PyObject *value) { set_global(ident(name), value); }

Py find_global(const char *name) {
    PyObject *v = PyDict_GetItemWithError(module_dict(), ident(name));
    // A missing name returns null without an error, which callers see as an empty Py; a failed
    // lookup throws.
    if (!v && PyErr_Occurred()) throw_error();
    return Py::borrow(v);
}

bool has_global(const char *name) { return static_cast<bool>(find_global(name)); }

// Passes a borrowed pointer through unchanged; null means the name was never bound and raises
// NameError.
PyObject *need(PyObject *cls, const char *name) {
    if (!cls) raisef(PyExc_NameError, "name '%U' is not defined", ident(name));
    return cls;
}

// Looks in the module first and the builtins second, so a module global hides a builtin of the
// same name, as in Python code.
Py get_global(const char *name) {
    if (Py v = find_global(name)) return v;
    PyObject *b = PyEval_GetBuiltins();
    PyObject *v = b ? PyDict_GetItemWithError(b, ident(name)) : nullptr;
    if (v) return Py::borrow(v);
    if (!PyErr_Occurred()) raisef(PyExc_NameError, "name '%U' is not defined", ident(name));
    throw_error();
}

// Returns a borrowed reference; the table keeps its own for good, so callers must not release the
// result.
PyObject *ident(const char *text) {
    static std::unordered_map<std::string, PyObject *> interned;
    auto it = interned.find(text);
    if (it != interned.end()) return it->second;
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw_error();
    interned.emplace(text, s);
    return s;
}

void cache_builtins() {
    static const char *const names[] = {
        "object",   "ValueError", "TypeError",      "print",       "KeyError", "enumerate",  "NotImplementedError",
        "OverflowError", "AttributeError", "super", "map", "any",      "all",        "IndexError",
        "NotImplemented", "ImportError", "open", "MemoryError", "range", "Ellipsis",  "id",
    };
    // Compares the counts alone. The order of the names must also match the order of the fields in
    // CachedBuiltins, because the loop below fills the struct as an array of pointers.
    static_assert(sizeof(names) / sizeof(names[0]) == sizeof(CachedBuiltins) / sizeof(PyObject *));
    PyObject *b = PyImport_AddModule("builtins");  // borrowed
    if (!b) throw_error();
    auto **slots = reinterpret_cast<PyObject **>(&builtins);
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        PyObject *v = PyObject_GetAttrString(b, names[i]);
        if (!v) {
            // The AttributeError is replaced by the NameError that Python code would get for an
            // undefined name.
            PyErr_Clear();
            raisef(PyExc_NameError, "name '%U' is not defined", ident(names[i]));
        }
        slots[i] = v;  // kept for the life of the process
    }
}

}  // namespace twk
