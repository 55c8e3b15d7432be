// __pyx_capi__: the C-level functions published for other compiled modules.
#include "model/model.h"
#include "module/units.h"
#include "support/module_state.h"

namespace twk {

namespace {

// Fills __pyx_capi__, the dictionary in which other compiled modules look up C functions by name.
// publish_capi calls publish once per function; the first call creates the dictionary if there is
// none, and later calls add to it. The functions travel as capsules named by their signature
// string, so asking for one with a different signature fails.
void publish(const char *name, void *function, const char *signature) {
    Py capi = find_global("__pyx_capi__");
    if (!capi) {
        capi = Py::steal(PyDict_New());
        set_global("__pyx_capi__", capi.get());
    }
    // A capsule keeps the pointer to its name, not a copy, so signature must outlive it.
    Py capsule = Py::steal(PyCapsule_New(function, signature, nullptr));
    if (PyDict_SetItemString(capi.get(), name, capsule.get()) < 0) throw_error();
}

}  // namespace

void publish_capi() {
    // The static_cast lets the compiler check the function against its published type before the
    // void pointer hides it.
    publish("j2p", reinterpret_cast<void *>(static_cast<twk_j2p_fn>(j2p)), TWK_CAPI_SIG_J2P);
    publish("j2p_string", reinterpret_cast<void *>(static_cast<twk_j2p_fn>(j2p_string)), TWK_CAPI_SIG_J2P_STRING);
    publish("j2p_pyobject", reinterpret_cast<void *>(static_cast<twk_j2p_pyobject_fn>(j2p_pyobject)),
            TWK_CAPI_SIG_J2P_PYOBJECT);
    publish("p2j", reinterpret_cast<void *>(static_cast<twk_p2j_fn>(p2j)), TWK_CAPI_SIG_P2J);
    publish("p2j_string", reinterpret_cast<void *>(static_cast<twk_p2j_string_fn>(p2j_string)),
            TWK_CAPI_SIG_P2J_STRING);
    publish("p2j_pyobject", reinterpret_cast<void *>(static_cast<twk_p2j_pyobject_fn>(p2j_pyobject)),
            TWK_CAPI_SIG_P2J_PYOBJECT);
    publish("box_sig", reinterpret_cast<void *>(static_cast<twk_j2p_fn>(box_sig)), TWK_CAPI_SIG_BOX_SIG);
    publish("set_jvm", reinterpret_cast<void *>(static_cast<twk_set_jvm_fn>(set_jvm)), TWK_CAPI_SIG_SET_JVM);
    // For the platform's native layer alone: a module attribute, outside the published table.
    Py kept = Py::steal(PyCapsule_New(reinterpret_cast<void *>(static_cast<twk_proxy_kept_fn>(keep_proxy)),
                                      TWK_CAPI_SIG_PROXY_KEPT, nullptr));
    set_global("_proxy_kept", kept.get());
}

}  // namespace twk
