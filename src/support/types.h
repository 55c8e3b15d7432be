// Readying the module's extension types: method tables and pickling set-up.
#pragma once

#include "support/py.h"

namespace twk {

// Readies `type`, stores its method table under __pyx_vtable__, binds it as a
// module attribute and runs the pickling set-up.
void ready_type(PyTypeObject *type, const void *vtable, const char *attribute);

// Raises SystemError when a slot of a C-level method table is still null.
void check_slots(const char *type_name, void *const *slots, size_t count);

// ready_type for a method table of function pointers, checked slot by slot first.
template <class Table>
void ready_type(PyTypeObject *type, const Table *vtable, const char *attribute) {
    static_assert(sizeof(Table) % sizeof(void *) == 0, "a method table holds function pointers only");
    check_slots(type->tp_name, reinterpret_cast<void *const *>(vtable), sizeof(Table) / sizeof(void *));
    ready_type(type, static_cast<const void *>(vtable), attribute);
}

// Publishes a type's own reduce/set-state pair (named "_tarnwick_reduce" and
// "_tarnwick_setstate") under the standard pickling names, unless the type
// already defines its own pickling.
void setup_reduce(PyTypeObject *type);

}  // namespace twk
