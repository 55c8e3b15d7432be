// The module initialiser PyInit_tarnwick.
#include "core/core.h"
#include "module/units.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <cstdio>
#include <cstdlib>

// Creates the extension module and drives its whole start-up the first time it is loaded.
// PyInit_tarnwick compares the interpreter version, makes the module object, hands it to
// set_module and then runs initialise, which readies the types before it runs the units' own
// start-up code. The order of those calls matters, because later units use types and globals that
// earlier ones set up. C++ exceptions stop at PyInit_tarnwick, which turns them into a null return
// with a Python error set. The module pointer is kept, so a later call gets the same object
// without a second start-up.
#define TWK_EXPORT extern "C" __attribute__((visibility("default")))

// Set by a host that runs the module as its main program.
extern "C" {
// Read once, by initialise, so a host must set it before PyInit_tarnwick runs.
__attribute__((visibility("default"))) int __pyx_module_is_main_java__tarnwick = 0;
}

namespace twk {

namespace {

// The size of -1 tells Python that the module keeps its state in C++ globals. There is no method
// table here because functions are bound later by the units.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",  // the import system gives it its full name, java.tarnwick
    nullptr,
    -1,
    nullptr,
};

// Warns when the running interpreter is not the line the module was built for.
void check_version() {
    const char *running = Py_GetVersion();
    char *end = nullptr;
    const long major = std::strtol(running, &end, 10);
    // Stays -1 when no dot follows the major number, which counts as a mismatch.
    long minor = -1;
    if (end && *end == '.') minor = std::strtol(end + 1, nullptr, 10);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %d.%d of module '%.100s' does not match runtime version %ld.%ld",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "java.tarnwick", major, minor);
    // A negative result means the warning filters turned the warning into an exception, and the
    // import then fails.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) throw_error();
}

// The builtin type must have the size of the interpreter built against.
void check_type_size() {
    Py b = Py::steal(PyImport_ImportModule("builtins"));
    Py type = attr(b.get(), "type");
    if (!PyType_Check(type.get())) raisef(PyExc_TypeError, "%.200s.%.200s is not a type object", "builtins", "type");
    const Py_ssize_t expected = sizeof(PyHeapTypeObject);
    const Py_ssize_t got = type.as<PyTypeObject>()->tp_basicsize;
    // A larger type object only warns, since the known fields still fit inside it. A smaller one
    // is an error, because fields compiled in could lie past its end.
    if (got > expected) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "%s.%s size changed, may indicate binary incompatibility. Expected %zd, got %zd", "builtins",
                      "type", expected, got);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) throw_error();
    } else if (got < expected) {
        raisef(PyExc_ValueError, "%.200s.%.200s has the wrong size, try recompiling. Expected %zd, got %zd",
               "builtins", "type", expected, got);
    }
}

void register_in_sys_modules(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    Py name = Py::steal(PyUnicode_FromString("java.tarnwick"));
    // An entry already present is kept. The full name is used so that imports made during start-up
    // find this module.
    int present = PyDict_Contains(modules, name.get());
    if (present < 0) throw_error();
    if (!present && PyDict_SetItem(modules, name.get(), module) < 0) throw_error();
}

// Steps after the module exists; a failure throws.
void initialise(PyObject *module) {
    PyObject *builtins_module = PyImport_AddModule("builtins");  // borrowed
    if (!builtins_module) throw_error();
    if (PyObject_SetAttrString(module, "__builtins__", builtins_module) < 0) throw_error();
    if (__pyx_module_is_main_java__tarnwick) {
        if (PyObject_SetAttrString(module, "__name__", ident("__main__")) < 0) throw_error();
    }
    register_in_sys_modules(module);
    cache_builtins();
    ready_function_type();

    publish_capi();

    ready_ref_types();
    ready_env_type();
    ready_member_types();
    ready_class_types();
    check_type_size();

    init_main_unit_first();
    init_utils_unit();
    init_cast_unit();  // cast, NoneCast, none_cast_dict and the typed nulls
    bind_utils_functions();
    init_signature_unit();
    init_exception_unit();
    init_env_unit();
    init_vm_unit();
    init_conversion_unit();
    init_class_unit();
    init_object_unit();
    // Derives its metaclasses from JavaClass_Type and needs JavaObject in the model, so the class
    // units come first.
    init_proxy_unit();
    init_array_unit();
    ready_array_types();
    init_import_unit();
    init_main_unit_last();
}

PyObject *the_module = nullptr;

}  // namespace

}  // namespace twk

TWK_EXPORT PyObject *PyInit_tarnwick(void) {
    using namespace twk;
    // The caller takes over a reference, so a repeated call has to add one.
    if (the_module) {
        Py_INCREF(the_module);
        return the_module;
    }
    try {
        check_version();
    } catch (const PyError &) {
        return nullptr;
    }
    the_module = PyModule_Create2(&module_def, 1013);
    if (!the_module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init java.tarnwick");
        return nullptr;
    }
    set_module(the_module);
    try {
        initialise(the_module);
    } catch (...) {
        // Returning null without a Python error would itself be reported as a SystemError, so one
        // is made from the C++ exception if needed.
        if (!PyErr_Occurred()) set_error_from_cpp();
        add_traceback_entry("init java.tarnwick", __FILE__, __LINE__);
        // Clearing the pointer lets a later call start again from the beginning.
        Py_CLEAR(the_module);
        set_module(nullptr);
        return nullptr;
    }
    return the_module;
}
