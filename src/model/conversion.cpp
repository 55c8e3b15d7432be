// Module-level code of the conversion unit.
#include "model/range_checks.h"
#include "module/units.h"
#include "support/module_state.h"

namespace twk {

void init_conversion_unit() {
    Py itertools = Py::steal(PyImport_ImportModule("itertools"));
    set_global("chain", attr(itertools.get(), "chain").get());
    Py re = Py::steal(PyImport_ImportModule("re"));
    set_global("re", re.get());
    init_range_checks();
}

}  // namespace twk
