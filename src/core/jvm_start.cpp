// Creating the Java VM from the library under JAVA_HOME, for a process in
// which Python starts first.
#include "core/core.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace twk {

namespace {

using CreateJavaVM = jint(JNICALL *)(JavaVM **, void **, void *);

// platform.machine(), lower-cased -> the architecture folder of the pre-9 layout.
struct MachineDir {
    const char *machine;
    const char *dir;
};
constexpr MachineDir kMachineTable[] = {
    {"amd64", "amd64"}, {"x86_64", "amd64"}, {"arm", "arm"},   {"armv7l", "arm"},
    {"i386", "i386"},   {"i686", "i386"},    {"x86", "i386"},
};

Py add(PyObject *a, const char *b) {
    Py tail = Py::steal(PyUnicode_FromString(b));
    return Py::steal(PyNumber_Add(a, tail.get()));
}

bool exists(PyObject *os_path_exists, PyObject *path) { return truth(call(os_path_exists, path).get()); }

bool starts_with(PyObject *s, const char *prefix) {
    Py p = Py::steal(PyUnicode_FromString(prefix));
    return truth(call(attr(s, "startswith").get(), p.get()).get());
}

const char *machine_dir(PyObject *machine) {
    if (!PyUnicode_Check(machine)) return nullptr;
    for (const MachineDir &row : kMachineTable) {
        if (PyUnicode_CompareWithASCIIString(machine, row.machine) == 0) return row.dir;
    }
    return nullptr;
}

Py jvm_lib_path_impl() {
    Py os = get_global("os");
    Py environ = attr(os.get(), "environ");
    PyObject *value = PyObject_GetItem(environ.get(), TWK_ID("JAVA_HOME"));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
        raise(PyExc_Exception, "JAVA_HOME is not set");
    }
    Py java_home = Py::steal(value);
    Py path_exists = attr(attr(os.get(), "path").get(), "exists");
    if (!exists(path_exists.get(), java_home.get())) {
        raisef(PyExc_Exception, "JAVA_HOME (%S) does not exist", java_home.get());
    }
    Py home = add(java_home.get(), "/jre");
    if (!exists(path_exists.get(), home.get())) home = java_home;

    Py sys = get_global("sys");
    Py sys_platform = attr(sys.get(), "platform");
    if (starts_with(sys_platform.get(), "darwin")) return add(home.get(), "/lib/server/libjvm.dylib");
    if (starts_with(sys_platform.get(), "win") || starts_with(sys_platform.get(), "cygwin")) {
        return add(home.get(), "/bin/server/jvm.dll");
    }

    Py platform = get_global("platform");
    Py machine = call(attr(platform.get(), "machine").get());
    Py lower = call(attr(machine.get(), "lower").get());
    // JDK 9 and later have no architecture folder.
    Py flat = add(home.get(), "/lib/server/libjvm.so");
    if (const char *dir = machine_dir(lower.get())) {
        Py by_arch = add(home.get(), (std::string("/lib/") + dir + "/server/libjvm.so").c_str());
        if (exists(path_exists.get(), by_arch.get()) || !exists(path_exists.get(), flat.get())) return by_arch;
        return flat;
    }
    if (exists(path_exists.get(), flat.get())) return flat;
    Py key = Py::steal(PyTuple_Pack(1, lower.get()));
    PyErr_SetObject(PyExc_KeyError, key.get());
    throw_error();
}

Py jvm_lib_path() {
    return Py::steal(
        TWK_GUARD("jvm_lib_path", static_cast<PyObject *>(nullptr), { return jvm_lib_path_impl().release(); }));
}

// A VM option as JNI_CreateJavaVM reads it: in the platform's encoding (the
// file-system encoding, as os.fsencode gives it), not modified UTF-8. Bytes
// pass unchanged.
Py vm_option_bytes(PyObject *option) {
    if (PyBytes_Check(option)) {
        if (std::memchr(PyBytes_AS_STRING(option), 0, static_cast<size_t>(PyBytes_GET_SIZE(option)))) {
            raise(PyExc_ValueError, "embedded null byte");
        }
        return Py::borrow(option);
    }
    if (!PyUnicode_Check(option)) {
        raisef(PyExc_TypeError, "expected str or bytes, got %.200s", Py_TYPE(option)->tp_name);
    }
    if (PyUnicode_READY(option) < 0) throw_error();
    const Py_ssize_t nul = PyUnicode_FindChar(option, 0, 0, PyUnicode_GET_LENGTH(option), 1);
    if (nul == -2) throw_error();
    if (nul >= 0) raise(PyExc_ValueError, "embedded null character");
    return Py::steal(PyUnicode_EncodeFSDefault(option));
}

bool has_option(const std::vector<Py> &options, const char *prefix) {
    const size_t n = std::strlen(prefix);
    for (const Py &o : options) {
        if (std::strncmp(PyBytes_AS_STRING(o.get()), prefix, n) == 0) return true;
    }
    return false;
}

// The VM limits the process's first thread to the thread stack size and
// guards its stack there: unless told otherwise, that size is the first
// thread's own stack limit, so that Python recursion keeps the depth it has
// without the VM (Java threads get the same size as Python's threads).
Py stack_size_option() {
    constexpr rlim_t vm_default = 1 << 20, vm_most = 1 << 30;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur <= vm_default) return Py();
    const rlim_t size = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > vm_most ? vm_most : limit.rlim_cur;
    return Py::steal(PyBytes_FromFormat("-Xss%zuk", static_cast<size_t>(size >> 10)));
}

// Whether the VM of `library` supports the JNI version of JDK 24, the first
// to warn when Java code calls System.load without native access enabled.
bool warns_of_native_access(void *library) {
    using GetDefaultArgs = jint(JNICALL *)(void *);
    constexpr jint jni_version_24 = 0x00180000;
    auto get_default = reinterpret_cast<GetDefaultArgs>(dlsym(library, "JNI_GetDefaultJavaVMInitArgs"));
    if (!get_default) return false;
    JavaVMInitArgs args{};
    args.version = jni_version_24;
    return get_default(&args) == JNI_OK;
}

// Whether the options or JAVA_TOOL_OPTIONS, which the VM reads too, decide
// native access themselves.
bool user_sets_native_access(const std::vector<Py> &options) {
    const char *tool_options = std::getenv("JAVA_TOOL_OPTIONS");
    for (const char *name : {"--enable-native-access", "--illegal-native-access"}) {
        if (has_option(options, name) || (tool_options && std::strstr(tool_options, name))) return true;
    }
    return false;
}

// The loader's text as bytes; dlerror() may have none to give.
Py loader_error() {
    const char *text = dlerror();
    return Py::steal(PyBytes_FromString(text ? text : "unknown error"));
}

JavaVM *start_jvm_impl() {
    Py path = jvm_lib_path();
    // A file name, not a JNI name: the file-system encoding applies.
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.get(), &encoded)) throw_error();
    Py fs_path = Py::steal(encoded);

    dlerror();  // drops a stale error text
    // Never closed: the VM library stays loaded for the life of the process.
    void *library = dlopen(PyBytes_AS_STRING(fs_path.get()), RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        Py error = loader_error();
        raisef(PyExc_Exception, "dlopen: %S: %R", path.get(), error.get());
    }
    dlerror();
    auto create = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
    if (!create) {
        Py error = loader_error();
        raisef(PyExc_Exception, "dlfcn: JNI_CreateJavaVM: %R", error.get());
    }

    Py config = get_global("config");
    // Owns the option bytes until JNI_CreateJavaVM has returned.
    std::vector<Py> option_bytes;
    Py options = attr(config.get(), "options");
    Py it = Py::steal(PyObject_GetIter(options.get()));
    while (PyObject *item = PyIter_Next(it.get())) {
        Py option = Py::steal(item);
        option_bytes.push_back(vm_option_bytes(option.get()));
    }
    if (PyErr_Occurred()) throw_error();
    Py classpath = call(attr(config.get(), "expand_classpath").get());
    Py prefix = Py::steal(PyUnicode_FromString("-Djava.class.path="));
    Py classpath_option = Py::steal(PyNumber_Add(prefix.get(), classpath.get()));
    option_bytes.push_back(vm_option_bytes(classpath_option.get()));
    if (!has_option(option_bytes, "-Xss") && !has_option(option_bytes, "-XX:ThreadStackSize=")) {
        if (Py xss = stack_size_option()) option_bytes.push_back(std::move(xss));
    }
    // SIGINT, SIGTERM, SIGHUP and SIGQUIT stay Python's.
    if (!has_option(option_bytes, "-Xrs")) option_bytes.push_back(Py::steal(PyBytes_FromString("-Xrs")));
    // The Java side of the module loads its native layer with System.load.
    if (warns_of_native_access(library) && !user_sets_native_access(option_bytes)) {
        option_bytes.push_back(Py::steal(PyBytes_FromString("--enable-native-access=ALL-UNNAMED")));
    }

    if (option_bytes.size() > static_cast<size_t>(std::numeric_limits<jint>::max())) {
        raise(PyExc_OverflowError, "too many VM options");
    }
    std::vector<JavaVMOption> vm_options(option_bytes.size());
    for (size_t i = 0; i < option_bytes.size(); ++i) {
        vm_options[i].optionString = PyBytes_AS_STRING(option_bytes[i].get());
        vm_options[i].extraInfo = nullptr;
    }
    JavaVMInitArgs init_args{};
    init_args.version = JNI_VERSION_1_6;
    init_args.nOptions = static_cast<jint>(vm_options.size());
    init_args.options = vm_options.data();
    init_args.ignoreUnrecognized = JNI_FALSE;

    // The interpreter lock stays held: nothing else may run meanwhile.
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;  // dropped; the creating thread stays attached
    const jint result = create(&vm, reinterpret_cast<void **>(&env), &init_args);
    if (result != 0) raisef(PyExc_Exception, "JNI_CreateJavaVM failed: %d", static_cast<int>(result));
    return vm;
}

}  // namespace

JavaVM *start_jvm() noexcept {
    return TWK_GUARD("start_jvm", static_cast<JavaVM *>(nullptr), { return start_jvm_impl(); });
}

}  // namespace twk
