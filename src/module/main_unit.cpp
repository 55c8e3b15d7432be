// The main unit: imports, __all__, the threading patch and Python-first start-up.
#include "model/model.h"
#include "module/units.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/gil.h"
#include "support/module_state.h"

#include <mutex>

namespace twk {

namespace {

// Sets up the module's globals, patches Python's Thread class and offers tarnwick_init for a
// process in which Python starts the VM. init_main_unit_first binds the imports that later code
// reads back as globals, such as os for tarnwick_init, and puts a wrapper round the thread
// bootstrap method so that a finished thread leaves the VM. init_main_unit_last binds
// tarnwick_init, which starts the VM and then the Python platform on the Java side.
const char *const public_names[] = {
    "tarnwick_init", "detach", "cast", "jclass", "dynamic_proxy", "static_proxy",
    "constructor",   "method", "Override", "jarray", "set_import_enabled",
};

// import `module` and bind it under `as`.
void import_module(const char *module, const char *as) {
    Py m = Py::steal(PyImport_ImportModule(module));
    set_global(as, m.get());
}

// from `module` import `name` (absolute, with the module's globals).
void import_from(const char *module, const char *name) {
    Py module_name = Py::steal(PyUnicode_FromString(module));
    Py fromlist = Py::steal(PyTuple_Pack(1, ident(name)));
    // The non-empty fromlist makes the import return the module that was named: for java._vendor
    // an empty one would return the top package java.
    Py m = Py::steal(PyImport_ImportModuleLevelObject(module_name.get(), module_dict(), nullptr, fromlist.get(), 0));
    Py value = Py::steal_nullable(PyObject_GetAttr(m.get(), ident(name)));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        raisef(PyExc_ImportError, "cannot import name %S", ident(name));
    }
    set_global(name, value.get());
}

// Runs the saved bootstrap method, then detaches the thread from the VM
// whether it returned or raised.
PyObject *Thread_bootstrap_inner(PyObject *self) {
    PyObject *result = nullptr;
    try {
        Py original = get_global("Thread_bootstrap_inner_original");
        result = PyObject_CallFunctionObjArgs(original.get(), self, nullptr);
    } catch (const PyError &) {
    }
    // Takes over the reference, so result serves below only as a flag that tells success from
    // failure.
    Py dropped = Py::steal_nullable(result);
    {
        SavedError saved;  // the detach runs with any exception put aside
        detach_current_thread();
    }
    if (!result) {
        add_traceback("Thread_bootstrap_inner", __FILE__, __LINE__);
        return nullptr;
    }
    return none().release();
}

const FunctionDef bootstrap_inner_def = [] {
    FunctionDef d{.name = "Thread_bootstrap_inner", .qualname = "Thread_bootstrap_inner"};
    d.general = [](Args &a) { return Thread_bootstrap_inner(a[0]); };
    d.params.names[0] = "self";
    d.params.npositional = 1;
    d.params.nrequired = 1;
    return d;
}();

// Serialises start-up; taken with the interpreter lock released, since the
// holder calls Java, which may need the lock.
std::recursive_mutex start_lock;

// A null previous means the variable was unset, so it is deleted again and not set. The pending
// error is put aside meanwhile and a failure here is cleared, so the caller rethrows the original
// error.
void restore_process_type(PyObject *environ, PyObject *key, PyObject *previous) noexcept {
    SavedError saved;
    int rc = previous ? PyObject_SetItem(environ, key, previous) : PyObject_DelItem(environ, key);
    if (rc < 0) PyErr_Clear();
}

PyObject *tarnwick_init() {
    // The jvm test comes after the lock, so a second thread waits for a start-up in progress
    // before it looks. The lock is recursive, so coming back here on the same thread does not
    // deadlock.
    return TWK_GUARD("tarnwick_init", static_cast<PyObject *>(nullptr), {
        refuse_if_forked();
        lock_with_gil(start_lock, "the start-up lock");
        std::lock_guard<std::recursive_mutex> lock(start_lock, std::adopt_lock);
        // Decided by this process's VM: a child inherits the variable from a
        // parent that started its own VM.
        if (jvm) return none().release();

        Py environ = attr(get_global("os").get(), "environ");
        Py key = Py::steal(PyUnicode_FromString("TARNWICK_PROCESS_TYPE"));
        Py previous = Py::steal_nullable(PyObject_GetItem(environ.get(), key.get()));
        if (!previous) {
            // KeyError means the variable is unset, which the null in previous records for a later
            // restore; other errors are passed on.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
            PyErr_Clear();
        }
        Py python = Py::steal(PyUnicode_FromString("python"));
        if (PyObject_SetItem(environ.get(), key.get(), python.get()) < 0) throw_error();
        try {
            JavaVM *vm = start_jvm();
            if (!vm) throw_error();
            Py::steal(set_jvm(vm));
            Py platform = call(lookup_class(TWK_ID("com.veldra.python.GenericPlatform")).get());
            Py start = attr(lookup_class(TWK_ID("com.veldra.python.Python")).get(), "start");
            call(start.get(), platform.get());
        } catch (const PyError &) {
            // Reached when any step after the change fails, even with the VM already created. On
            // success the variable keeps the value python.
            restore_process_type(environ.get(), key.get(), previous.get());
            throw;
        }
        return none().release();
    });
}

const FunctionDef tarnwick_init_def{.name = "tarnwick_init", .qualname = "tarnwick_init", .noargs = tarnwick_init};

}  // namespace

void init_main_unit_first() {
    set_global("__package__", ident("java"));
    import_from("threading", "Thread");
    import_from("collections", "OrderedDict");
    import_module("os", "os");
    import_module("sys", "sys");
    import_module("java", "java");
    import_from("java._vendor", "six");

    constexpr Py_ssize_t n = sizeof(public_names) / sizeof(public_names[0]);
    Py all = Py::steal(PyList_New(n));
    // PyList_SET_ITEM takes over a reference, so the name is borrowed and released to give the
    // list one of its own.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(all.get(), i, Py::borrow(ident(public_names[i])).release());
    set_global("__all__", all.get());

#if PY_VERSION_HEX < 0x03090000
    PyEval_InitThreads();
#endif

    bind_function(bootstrap_inner_def);
    Py thread = get_global("Thread");
    // The first name is the mangled form of a private __bootstrap_inner method of Thread; where it
    // is missing, the single-underscore name is used.
    const char *b_i = PyObject_HasAttrString(thread.get(), "_Thread__bootstrap_inner") ? "_Thread__bootstrap_inner"
                                                                                          : "_bootstrap_inner";
    set_global("b_i", ident(b_i));
    Py name = get_global("b_i");
    // Saved before the method is replaced, because the wrapper looks the original up on each run
    // and a thread may start as soon as the patch is in. Read from the class it is unbound, so the
    // wrapper passes self itself.
    Py original = Py::steal(PyObject_GetAttr(thread.get(), name.get()));
    set_global("Thread_bootstrap_inner_original", original.get());
    if (PyObject_SetAttr(thread.get(), name.get(), get_global("Thread_bootstrap_inner").get()) < 0) throw_error();
}

void init_main_unit_last() {
    bind_function(tarnwick_init_def);
    bind_unpickle_functions();
    Py test = Py::steal(PyDict_New());
    set_global("__test__", test.get());
}

}  // namespace twk
