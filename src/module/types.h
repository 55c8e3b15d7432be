// Readying the module's extension types: method tables and pickling set-up.
#pragma once

#include "support/py.h"

namespace twk {

// Readies `type`, stores its method table under __pyx_vtable__, binds it as a
// module attribute and runs the pickling set-up.
void ready_type(PyTypeObject *type, const void *vtable, const char *attribute);

// Publishes a type's own reduce/set-state pair (named "_tarnwick_reduce" and
// "_tarnwick_setstate") under the standard pickling names, unless the type
// already defines its own pickling.
void setup_reduce(PyTypeObject *type);

}  // namespace twk
