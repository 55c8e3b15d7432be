// The module object, its globals and the builtins it caches at import.
#pragma once

#include "py.h"

namespace twk {

PyObject *module_object() noexcept;  // borrowed; null outside a successful import
PyObject *module_dict() noexcept;    // borrowed
// Keeps a reference of its own to `module` (null: none) for the life of the
// process, or until replaced.
void set_module(PyObject *module) noexcept;

// Module globals.
void set_global(const char *name, PyObject *value);
void set_global(PyObject *name, PyObject *value);
// The global, else the builtin of that name, else NameError "name '<name>' is not defined".
Py get_global(const char *name);
// The global or a null Py, without an error.
Py find_global(const char *name);
bool has_global(const char *name);
// `cls` (borrowed, a bootstrap class), or NameError for `name` while it is null.
PyObject *need(PyObject *cls, const char *name);

// Builtins looked up once at import.
struct CachedBuiltins {
    PyObject *object, *ValueError, *TypeError, *print, *KeyError, *enumerate, *NotImplementedError,
        *OverflowError, *AttributeError, *super, *map, *any, *all, *IndexError, *NotImplemented, *ImportError,
        *open, *MemoryError, *range, *Ellipsis, *id;
};
extern CachedBuiltins builtins;
void cache_builtins();

// Interned identifier for a C string, made once per text; borrowed.
#define TWK_ID(text)                                                    \
    ([]() -> PyObject * {                                               \
        static PyObject *interned = PyUnicode_InternFromString(text);   \
        if (!interned) ::twk::throw_error();                            \
        return interned;                                                \
    }())

}  // namespace twk
