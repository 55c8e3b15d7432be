// __pyx_capi__: the C-level functions published for other compiled modules.
#include "core/core.h"
#include "module/units.h"
#include "support/module_state.h"

namespace twk {

namespace {

void publish(const char *name, void *function, const char *signature) {
    Py capi = find_global("__pyx_capi__");
    if (!capi) {
        capi = Py::steal(PyDict_New());
        set_global("__pyx_capi__", capi.get());
    }
    Py capsule = Py::steal(PyCapsule_New(function, signature, nullptr));
    if (PyDict_SetItemString(capi.get(), name, capsule.get()) < 0) throw_error();
}

}  // namespace

void publish_capi() {
    // The conversion entries (j2p ... box_sig) come first once they exist.
    publish("set_jvm", reinterpret_cast<void *>(static_cast<twk_set_jvm_fn>(set_jvm)), TWK_CAPI_SIG_SET_JVM);
}

}  // namespace twk
