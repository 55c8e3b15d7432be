// The import hook (set_import_enabled, import_override) and asset files
// (AssetFile): Java classes through from-imports, and an Android
// application's assets as read-only binary files.
#include "importer/importer.h"
#include "model/model.h"
#include "module/units.h"
#include "support/compat.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/gil.h"
#include "support/module_state.h"

#include <structmember.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace twk {

namespace {

// A module global by interned name (borrowed, so callers that call out take
// their own reference); NameError when it is missing.
PyObject *module_global(PyObject *id) {
    PyObject *v = PyDict_GetItemWithError(module_dict(), id);
    if (v) return v;
    if (!PyErr_Occurred()) raisef(PyExc_NameError, "name '%U' is not defined", id);
    throw_error();
}

Py own_global(PyObject *id) { return Py::borrow(module_global(id)); }

// The exception being handled, taken out of the thread state and normalised;
// put back by restore(), or dropped with the holder.
struct CaughtError {
    Py type, value, tb;

    void take() {
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        type = Py::steal_nullable(t);
        value = Py::steal_nullable(v);
        tb = Py::steal_nullable(b);
        if (tb) PyException_SetTraceback(value.get(), tb.get());
    }
    explicit operator bool() const noexcept { return static_cast<bool>(type); }
    [[noreturn]] void restore() {
        PyErr_Restore(type.release(), value.release(), tb.release());
        throw_error();
    }
};

// ---- The switch ------------------------------------------------------------------

PyObject *set_import_enabled_function(PyObject *enable) {
    return TWK_GUARD("set_import_enabled", static_cast<PyObject *>(nullptr), {
        set_import_enabled(truth(enable));
        return none().release();
    });
}

const FunctionDef set_import_enabled_def{
    .name = "set_import_enabled",
    .qualname = "set_import_enabled",
    .doc = "Sets whether the import hook is enabled. The import hook is enabled automatically when the\n"
           "    `java` module is first loaded, so you only need to call this function if you want to\n"
           "    disable it.\n"
           "    ",
    .onearg = set_import_enabled_function,
};

// ---- The hook ----------------------------------------------------------------------

// Default values of import_override, made once; the same objects for every call.
struct ImportDefaults {
    PyObject *globals = nullptr, *locals = nullptr, *level = nullptr;
} import_defaults;

// The interpreter's own __import__, when import_original was that at import.
PyObject *builtin_import = nullptr;

// import_original(name, globals, locals, fromlist, level); null with the
// exception set when it raises. The interpreter's __import__ is reached
// without its argument parsing, for the arguments that it takes as they are.
PyObject *call_original(PyObject *original, PyObject *name, PyObject *globals, PyObject *locals,
                        PyObject *fromlist, PyObject *level) {
    if (original == builtin_import && PyUnicode_Check(name) && PyLong_CheckExact(level)) {
        const long lv = PyLong_AsLong(level);
        if (lv >= INT_MIN && lv <= INT_MAX) return PyImport_ImportModuleLevelObject(name, globals, locals, fromlist, static_cast<int>(lv));
        PyErr_Clear();
    }
#if TWK_HAVE_VECTORCALL
    PyObject *stack[] = {name, globals, locals, fromlist, level};
    return PyObject_Vectorcall(original, stack, 5, nullptr);
#else
    Py args = Py::steal(PyTuple_Pack(5, name, globals, locals, fromlist, level));
    return PyObject_Call(original, args.get(), nullptr);
#endif
}

// The absolute package of a relative import, else `name`. `python_error` is
// the ImportError of the Python import, if it failed: for an import beyond
// the top-level package (3.9 on) or one without a parent package, that error
// stands.
Py resolve_name(PyObject *name, PyObject *globals, PyObject *level, CaughtError &python_error) {
    Py zero = Py::steal(PyLong_FromLong(0));
    const int relative = PyObject_RichCompareBool(level, zero.get(), Py_GT);
    if (relative < 0) throw_error();
    if (!relative) return Py::borrow(name);

    Py get = attr(globals, "get");
    Py package = call(get.get(), TWK_ID("__package__"));
    if (package.get() == Py_None) {
        Py spec = call(get.get(), TWK_ID("__spec__"));
        if (truth(spec.get())) {
            package = attr(spec.get(), "parent");
        } else {
            package = Py::steal(PyObject_GetItem(globals, TWK_ID("__name__")));
            const int is_package = PySequence_Contains(globals, TWK_ID("__path__"));
            if (is_package < 0) throw_error();
            if (!is_package) {
                Py parts = Py::steal(PyObject_CallMethod(package.get(), "rpartition", "s", "."));
                package = Py::steal(PySequence_GetItem(parts.get(), 0));
            }
        }
    }
    if (!PyUnicode_Check(package.get())) raise(PyExc_TypeError, "__package__ not set to a string");
    // No parent package: Python's import has failed already, and that failure stands.
    if (PyUnicode_GET_LENGTH(package.get()) == 0 && python_error) python_error.restore();

    Py bits = Py::steal(PyUnicode_Split(package.get(), TWK_ID("."), -1));
    Py one = Py::steal(PyLong_FromLong(1));
    Py up = Py::steal(PyNumber_Subtract(level, one.get()));
    Py nbits = Py::steal(PyLong_FromSsize_t(PyList_GET_SIZE(bits.get())));
    const int beyond = PyObject_RichCompareBool(up.get(), nbits.get(), Py_GE);
    if (beyond < 0) throw_error();
    if (beyond) {
        if (python_error) python_error.restore();
        raise(PyExc_ValueError, "attempted relative import beyond top-level package");
    }
    const Py_ssize_t keep = PyList_GET_SIZE(bits.get()) - PyLong_AsSsize_t(up.get());
    Py kept = Py::steal(PyList_GetSlice(bits.get(), 0, keep));
    package = Py::steal(PyUnicode_Join(TWK_ID("."), kept.get()));
    if (truth(name)) return Py::steal(PyUnicode_FromFormat("%U.%S", package.get(), name));
    return package;
}

// Whether the Java lookups can run: a VM bound and the global classes bound,
// so that a missing class is recognised as NoClassDefFoundError.
Py no_class_def_found_error() {
    if (!jvm || vm_left_by_fork) return Py();
    Py cls = find_global("NoClassDefFoundError");
    if (!cls || cls.get() == Py_None) return Py();
    return cls;
}

// Whether a dotted name can name a Java class at all; other names (an
// empty component, an array signature) are no class without asking Java.
bool plausible_class_name(PyObject *full_name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(full_name);
    const int kind = PyUnicode_KIND(full_name);
    const void *data = PyUnicode_DATA(full_name);
    Py_UCS4 previous = '.';
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if ((c == '.' && previous == '.') || c == '[' || c == ';' || c == '/' || c == 0) return false;
        previous = c;
    }
    return previous != '.';
}

Py import_override_impl(Args &a) {
    PyObject *name = a[0];
    PyObject *globals = a[1] ? a[1] : import_defaults.globals;
    PyObject *locals = a[2] ? a[2] : import_defaults.locals;
    PyObject *fromlist = a[3] ? a[3] : Py_None;
    PyObject *level = a[4] ? a[4] : import_defaults.level;

    // 1. Python first, unchanged.
    CaughtError python_error;
    Py python_module;
    {
        Py original = own_global(TWK_ID("import_original"));
        python_module = Py::steal_nullable(call_original(original.get(), name, globals, locals, fromlist, level));
    }
    if (!python_module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
        python_error.take();
    }
    auto finish = [&]() -> Py {
        if (python_error) python_error.restore();
        return python_module;
    };

    // 2. Only from-imports of names, never star imports.
    if (!truth(fromlist)) return finish();
    Py names = PyTuple_Check(fromlist) ? Py::borrow(fromlist) : Py::steal(PySequence_Tuple(fromlist));
    const Py_ssize_t n = PyTuple_GET_SIZE(names.get());
    if (n == 0) return finish();
    const int not_star = PyObject_RichCompareBool(PyTuple_GET_ITEM(names.get(), 0), TWK_ID("*"), Py_NE);
    if (not_star < 0) throw_error();
    if (!not_star) return finish();

    // 3. Which names Python has. Only AttributeError means absent.
    char small[16];
    std::unique_ptr<char[]> large;
    char *present = small;
    if (n > static_cast<Py_ssize_t>(sizeof small)) {
        large.reset(new char[n]);
        present = large.get();
    }
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *from_name = PyTuple_GET_ITEM(names.get(), i);
        present[i] = 0;
        if (!python_module) {
            ++missing;
            continue;
        }
        if (!PyUnicode_Check(from_name)) raise(PyExc_TypeError, "hasattr(): attribute name must be string");
        Py value = Py::steal_nullable(PyObject_GetAttr(python_module.get(), from_name));
        if (value) {
            present[i] = 1;
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            ++missing;
        } else {
            throw_error();
        }
    }
    // 4. Nothing for Java to do, or no Java yet.
    if (missing == 0) return finish();
    Py not_found = no_class_def_found_error();
    if (!not_found) return finish();

    // 5, 6. The Java classes of the package.
    Py from_pkg = resolve_name(name, globals, level, python_error);
    Py java_imports = Py::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (present[i]) continue;
        PyObject *from_name = PyTuple_GET_ITEM(names.get(), i);
        Py full_name = Py::steal(PyUnicode_FromFormat("%S.%S", from_pkg.get(), from_name));
        if (!plausible_class_name(full_name.get())) continue;
        try {
            Py cls = lookup_class(full_name.get());
            if (PyDict_SetItem(java_imports.get(), from_name, cls.get()) < 0) throw_error();
        } catch (const PyError &) {
            Py current = find_global("NoClassDefFoundError");
            if (!current || current.get() == Py_None || !PyErr_ExceptionMatches(current.get())) throw;
            PyErr_Clear();
        }
    }

    // 7. A module of the Java classes and the Python names.
    if (PyDict_GET_SIZE(java_imports.get()) == 0) return finish();
    Py module = call(own_global(TWK_ID("ModuleType")).get(), TWK_ID("<java import hook>"));
    Py dict = attr(module.get(), "__dict__");
    if (PyDict_Update(dict.get(), java_imports.get()) < 0) throw_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!present[i]) continue;
        PyObject *from_name = PyTuple_GET_ITEM(names.get(), i);
        Py value = Py::steal(PyObject_GetAttr(python_module.get(), from_name));
        if (PyObject_SetAttr(module.get(), from_name, value.get()) < 0) throw_error();
    }
    return module;
}

PyObject *import_override(Args &a) {
    return TWK_GUARD("import_override", static_cast<PyObject *>(nullptr),
                     { return import_override_impl(a).release(); });
}

const FunctionDef import_override_def = [] {
    FunctionDef d{.name = "import_override", .qualname = "import_override"};
    d.general = import_override;
    d.params.names[0] = "name";
    d.params.names[1] = "globals";
    d.params.names[2] = "locals";
    d.params.names[3] = "fromlist";
    d.params.names[4] = "level";
    d.params.npositional = 5;
    d.params.nrequired = 1;
    return d;
}();

// ---- Asset files ---------------------------------------------------------------------

struct AssetFileObject {
    PyObject_HEAD
    PyObject *dict;
    PyObject *weakrefs;
    // Serialises the stream operations and position updates of one file.
    // Re-entrant, for a stream that calls back into Python.
    std::recursive_mutex *lock;
    long long size;      // the asset's length in bytes, counted at opening
    long long position;  // where the Java stream is, or -1 when unknown
};

PyTypeObject AssetFile_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *default_whence = nullptr;  // os.SEEK_SET at import
PyObject *byte_array_class = nullptr;

AssetFileObject *asset_self(PyObject *self) {
    check_arg_type(self, &AssetFile_Type, "self", false);
    return reinterpret_cast<AssetFileObject *>(self);
}

// Holds the file's lock; a thread that has to wait gives up the
// interpreter lock meanwhile, since the holder needs it to finish.
class AssetLock {
  public:
    explicit AssetLock(AssetFileObject *f) : m_(*f->lock) { lock_with_gil(m_, "the asset file's lock"); }
    ~AssetLock() { m_.unlock(); }
    AssetLock(const AssetLock &) = delete;
    AssetLock &operator=(const AssetLock &) = delete;

  private:
    std::recursive_mutex &m_;
};

Py py_int(long long v) { return Py::steal(PyLong_FromLongLong(v)); }

long long as_long_long(PyObject *v) {
    const long long r = PyLong_AsLongLong(v);
    if (r == -1 && PyErr_Occurred()) throw_error();
    return r;
}

// The result of a Java call returning int or long.
long long call_count(PyObject *method, PyObject *arg = nullptr) {
    Py r = arg ? call(method, arg) : call(method);
    return as_long_long(r.get());
}

// Moves `stream` forward from `from` to `target` (0 <= from <= target) and
// returns where it stopped: the target, or the end of the asset. skip may
// move less than asked, or nothing before the end, so a stalled skip is
// followed by a one-byte read that tells the end from a pause.
long long skip_to(PyObject *stream, long long from, long long target) {
    Py skip = attr(stream, "skip");
    Py read_byte;
    long long at = from;
    while (at < target) {
        const long long moved = call_count(skip.get(), py_int(target - at).get());
        if (moved > 0) {
            at += moved < target - at ? moved : target - at;
            continue;
        }
        if (!read_byte) read_byte = attr(stream, "read");
        if (call_count(read_byte.get()) < 0) break;
        ++at;
    }
    return at;
}

// Puts the Java stream at `target` (clipped to the asset), from the mark at
// the start when it has to go back.
void place_stream(AssetFileObject *f, PyObject *stream, long long target) {
    if (target > f->size) target = f->size;
    if (target < 0) target = 0;
    if (f->position == target) return;
    const long long from = f->position;
    f->position = -1;  // unknown until the moves below have all succeeded
    long long at = from;
    if (from < 0 || target < from) {
        call(attr(stream, "reset").get());
        at = 0;
    }
    f->position = skip_to(stream, at, target);
}

// The reported position, as a C value (a Python int of any size).
long long reported_offset(PyObject *self) {
    Py offset = attr(self, "offset");
    Py index = Py::steal(PyNumber_Index(offset.get()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow) return overflow > 0 ? LLONG_MAX : 0;
    return v < 0 ? 0 : v;
}

// Refuses asset names that are not a plain relative path inside the assets.
void check_asset_name(PyObject *path, PyObject *name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    const void *data = PyUnicode_DATA(name);
    const char *fault = nullptr;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= n && !fault; ++i) {
        const Py_UCS4 c = i < n ? PyUnicode_READ(kind, data, i) : '/';
        if (c == '\\') {
            fault = "backslash";
        } else if (c == 0) {
            fault = "NUL character";
        } else if (c == '/') {
            const Py_ssize_t len = i - start;
            if (len == 0) {
                fault = start == 0 ? "leading '/'" : "empty component";
            } else if ((len == 1 || len == 2) && PyUnicode_READ(kind, data, start) == '.' &&
                       (len == 1 || PyUnicode_READ(kind, data, start + 1) == '.')) {
                fault = "'.' or '..' component";
            }
            start = i + 1;
        }
    }
    if (fault) {
        raisef(module_global(TWK_ID("InvalidAssetPathError")), "invalid asset path '%U': %s", path, fault);
    }
}

// The asset name of `path`: what follows the prefix and its slash, to the end.
Py asset_name(PyObject *path) {
    check_arg_type(path, &PyUnicode_Type, "path", false);
    Py prefix = Py::steal(PyObject_Str(module_global(TWK_ID("ASSET_PREFIX"))));
    Py head = Py::steal(PyUnicode_FromFormat("%U/", prefix.get()));
    const Py_ssize_t head_len = PyUnicode_GET_LENGTH(head.get());
    const Py_ssize_t match = PyUnicode_Tailmatch(path, head.get(), 0, PY_SSIZE_T_MAX, -1);
    if (match < 0) throw_error();
    if (!match || PyUnicode_GET_LENGTH(path) == head_len) {
        raisef(module_global(TWK_ID("InvalidAssetPathError")), "not an %U path: '%U'", prefix.get(), path);
    }
    Py name = Py::steal(PyUnicode_Substring(path, head_len, PyUnicode_GET_LENGTH(path)));
    check_asset_name(path, name.get());
    return name;
}

void set_attr(PyObject *self, const char *name, PyObject *value) {
    if (PyObject_SetAttrString(self, name, value) < 0) throw_error();
}

void asset_init_impl(PyObject *self_obj, PyObject *context, PyObject *path) {
    AssetFileObject *self = asset_self(self_obj);
    Py name = asset_name(path);
    AssetLock lock(self);
    set_attr(self_obj, "name", path);
    Py get_stream = own_global(TWK_ID("AssetFile_get_stream"));
    Py stream = call(get_stream.get(), context, name.get());
    long long size;
    try {
        call(attr(stream.get(), "mark").get(), py_int(2147483647).get());
        // available() may be anything from 0 to what is left: count the asset.
        size = skip_to(stream.get(), 0, LLONG_MAX);
        call(attr(stream.get(), "reset").get());
    } catch (const PyError &) {
        SavedError saved("AssetFile.__init__");
        Py close = Py::steal_nullable(PyObject_GetAttrString(stream.get(), "close"));
        if (close) Py::steal_nullable(PyObject_CallObject(close.get(), nullptr));
        throw;
    }
    self->size = size;
    self->position = 0;
    set_attr(self_obj, "stream", stream.get());
    set_attr(self_obj, "offset", py_int(0).get());
    set_attr(self_obj, "length", py_int(size).get());
}

PyObject *asset_init(Args &a) {
    return TWK_GUARD("AssetFile.__init__", static_cast<PyObject *>(nullptr), {
        asset_init_impl(a[0], a[1], a[2]);
        return none().release();
    });
}

// How many bytes a read of `size` (None or negative: all) returns at most.
long long wanted_bytes(PyObject *size, long long left) {
    if (!size || size == Py_None) return left;
    if (!PyIndex_Check(size)) {
        raisef(PyExc_TypeError, "argument should be integer or None, not '%.200s'", Py_TYPE(size)->tp_name);
    }
    Py index = Py::steal(PyNumber_Index(size));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow != 0 || v < 0 || v > left) return left;
    return v;
}

Py asset_read_impl(PyObject *self_obj, PyObject *size) {
    AssetFileObject *self = asset_self(self_obj);
    AssetLock lock(self);
    Py stream = attr(self_obj, "stream");
    Py read = attr(stream.get(), "read");  // AttributeError once closed
    const long long offset = reported_offset(self_obj);
    const long long at = offset < self->size ? offset : self->size;
    const long long count = wanted_bytes(size, self->size - at);
    if (count == 0) return Py::steal(PyBytes_FromStringAndSize(nullptr, 0));
    place_stream(self, stream.get(), at);

    if (!byte_array_class) {
        Py cls = jarray(TWK_ID("B"));  // may release the interpreter lock: another thread may store first
        if (!byte_array_class) byte_array_class = cls.release();
    }
    Py array = call(byte_array_class, py_int(count).get());
    long long filled = 0;
    bool ended = false;
    self->position = -1;  // unknown until the reads below have all succeeded
    while (filled < count) {
        Py off = py_int(filled), len = py_int(count - filled);
        const long long got = as_long_long(call(read.get(), array.get(), off.get(), len.get()).get());
        if (got <= 0) {  // -1 at the end; 0 would be a stream that stalls
            ended = got < 0;
            break;
        }
        filled += got;
    }
    self->position = at + filled;
    if (ended) self->size = self->position;  // the asset is shorter than counted
    Py advanced = Py::steal(PyNumber_InPlaceAdd(attr(self_obj, "offset").get(), py_int(filled).get()));
    set_attr(self_obj, "offset", advanced.get());
    Py bytes = attr(array.get(), "__bytes__");
    return call(bytes.get(), py_int(0).get(), py_int(filled).get());
}

PyObject *asset_read(Args &a) {
    return TWK_GUARD("AssetFile.read", static_cast<PyObject *>(nullptr),
                     { return asset_read_impl(a[0], a[1]).release(); });
}

int equal(PyObject *a, PyObject *b) {
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw_error();
    return r;
}

Py asset_seek_impl(PyObject *self_obj, PyObject *offset, PyObject *whence) {
    AssetFileObject *self = asset_self(self_obj);
    if (!whence) whence = default_whence;
    AssetLock lock(self);
    Py os = own_global(TWK_ID("os"));
    Py target;
    if (equal(whence, attr(os.get(), "SEEK_SET").get())) {
        target = Py::borrow(offset);
    } else if (equal(whence, attr(os.get(), "SEEK_CUR").get())) {
        target = Py::steal(PyNumber_Add(attr(self_obj, "offset").get(), offset));
    } else if (equal(whence, attr(os.get(), "SEEK_END").get())) {
        target = Py::steal(PyNumber_Add(attr(self_obj, "length").get(), offset));
    } else {
        raisef(PyExc_ValueError, "unsupported whence: %S", whence);
    }
    if (!PyIndex_Check(target.get())) {
        raisef(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(target.get())->tp_name);
    }
    target = Py::steal(PyNumber_Index(target.get()));
    Py zero = py_int(0);
    const int negative = PyObject_RichCompareBool(target.get(), zero.get(), Py_LT);
    if (negative < 0) throw_error();
    if (negative) raisef(PyExc_ValueError, "negative seek position %S", target.get());
    Py stream = attr(self_obj, "stream");
    Py reset = attr(stream.get(), "reset");  // AttributeError once closed
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(target.get(), &overflow);
    if (t == -1 && PyErr_Occurred()) throw_error();
    place_stream(self, stream.get(), overflow ? self->size : t);
    set_attr(self_obj, "offset", target.get());
    return target;
}

PyObject *asset_seek(Args &a) {
    return TWK_GUARD("AssetFile.seek", static_cast<PyObject *>(nullptr),
                     { return asset_seek_impl(a[0], a[1], a[2]).release(); });
}

PyObject *asset_tell(Args &a) {
    return TWK_GUARD("AssetFile.tell", static_cast<PyObject *>(nullptr), {
        asset_self(a[0]);
        return attr(a[0], "offset").release();
    });
}

PyObject *asset_close(Args &a) {
    return TWK_GUARD("AssetFile.close", static_cast<PyObject *>(nullptr), {
        AssetFileObject *self = asset_self(a[0]);
        AssetLock lock(self);
        Py stream = attr(a[0], "stream");
        call(attr(stream.get(), "close").get());  // AttributeError once closed
        set_attr(a[0], "stream", Py_None);
        self->position = -1;
        return none().release();
    });
}

PyObject *asset_get_stream(Args &a) {
    return TWK_GUARD("AssetFile_get_stream", static_cast<PyObject *>(nullptr), {
        PyObject *context = a[0], *s = a[1];
        Py AssetManager = lookup_class(TWK_ID("android.content.res.AssetManager"));
        Py assets = call(attr(context, "getAssets").get());
        Py open = attr(assets.get(), "open");
        Py mode = attr(AssetManager.get(), "ACCESS_RANDOM");
        return call(open.get(), s, mode.get()).release();
    });
}

FunctionDef method_def(const char *name, const char *qualname, PyObject *(*f)(Args &),
                       std::initializer_list<const char *> params, int nrequired) {
    FunctionDef d{.name = name, .qualname = qualname};
    d.general = f;
    int i = 0;
    for (const char *p : params) d.params.names[i++] = p;
    d.params.npositional = i;
    d.params.nrequired = nrequired;
    return d;
}

const FunctionDef asset_init_def = method_def("__init__", "AssetFile.__init__", asset_init, {"self", "context", "path"}, 3);
const FunctionDef asset_read_def = method_def("read", "AssetFile.read", asset_read, {"self", "size"}, 1);
const FunctionDef asset_seek_def = method_def("seek", "AssetFile.seek", asset_seek, {"self", "offset", "whence"}, 2);
const FunctionDef asset_tell_def = method_def("tell", "AssetFile.tell", asset_tell, {"self"}, 1);
const FunctionDef asset_close_def = method_def("close", "AssetFile.close", asset_close, {"self"}, 1);
const FunctionDef get_stream_def =
    method_def("AssetFile_get_stream", "AssetFile_get_stream", asset_get_stream, {"context", "s"}, 2);

// ---- The AssetFile type ----------------------------------------------------------------

PyObject *asset_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *lock = new (std::nothrow) std::recursive_mutex;
    if (!lock) return PyErr_NoMemory();
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) {
        delete lock;
        return nullptr;
    }
    auto *f = reinterpret_cast<AssetFileObject *>(self);
    f->lock = lock;
    f->size = 0;
    f->position = -1;
    return self;
}

int asset_tp_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("AssetFile.__init__", -1, {
        Py full = Py::steal(PyTuple_New(PyTuple_GET_SIZE(args) + 1));
        PyTuple_SET_ITEM(full.get(), 0, Py::borrow(self).release());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyTuple_SET_ITEM(full.get(), i + 1, Py::borrow(PyTuple_GET_ITEM(args, i)).release());
        }
        Args parsed;
        parse_args("__init__", asset_init_def.params, full.get(), kwargs, parsed);
        asset_init_impl(self, parsed[1], parsed[2]);
        return 0;
    });
}

int asset_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<AssetFileObject *>(self)->dict);
    return 0;
}

int asset_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<AssetFileObject *>(self)->dict);
    return 0;
}

void asset_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<AssetFileObject *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->lock;
    f->lock = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyGetSetDef asset_getset[] = {
    {const_cast<char *>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void ready_asset_type() {
    PyTypeObject &t = AssetFile_Type;
    t.tp_name = "java.tarnwick.AssetFile";
    t.tp_basicsize = sizeof(AssetFileObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = asset_new;
    t.tp_init = asset_tp_init;
    t.tp_dealloc = asset_dealloc;
    t.tp_traverse = asset_traverse;
    t.tp_clear = asset_clear;
    t.tp_getset = asset_getset;
    t.tp_dictoffset = offsetof(AssetFileObject, dict);
    t.tp_weaklistoffset = offsetof(AssetFileObject, weakrefs);
    if (PyType_Ready(&t) < 0) throw_error();
    // The methods are module functions that bind as methods, so that
    // seek.__defaults__ reads as for a Python class.
    for (const FunctionDef *def : {&asset_init_def, &asset_read_def, &asset_seek_def, &asset_tell_def,
                                   &asset_close_def}) {
        if (PyDict_SetItemString(t.tp_dict, def->name, make_function(*def).get()) < 0) throw_error();
    }
    PyType_Modified(&t);
}

void set_defaults(PyObject *function, PyObject *defaults) {
    if (PyObject_SetAttrString(function, "__defaults__", defaults) < 0) throw_error();
    if (PyObject_SetAttrString(function, "__kwdefaults__", Py_None) < 0) throw_error();
}

}  // namespace

void set_import_enabled(bool enable) {
    Py builtins_module = own_global(TWK_ID("builtins"));
    Py override = own_global(TWK_ID("import_override"));
    Py original = own_global(TWK_ID("import_original"));
    if (enable) {
        if (PyObject_SetAttr(builtins_module.get(), TWK_ID("__import__"), override.get()) < 0) throw_error();
        return;
    }
    // Another party's hook installed after ours stays in place.
    Py installed = Py::steal_nullable(PyObject_GetAttr(builtins_module.get(), TWK_ID("__import__")));
    if (!installed) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return;
    }
    if (installed.get() != override.get()) return;
    if (PyObject_SetAttr(builtins_module.get(), TWK_ID("__import__"), original.get()) < 0) throw_error();
}

void init_import_unit() {
    Py types = Py::steal(PyImport_ImportModule("types"));
    set_global("ModuleType", attr(types.get(), "ModuleType").get());
    Py moves = attr(get_global("six").get(), "moves");
    Py builtins_module = attr(moves.get(), "builtins");
    set_global("builtins", builtins_module.get());
    Py original = attr(builtins_module.get(), "__import__");
    set_global("import_original", original.get());
    if (PyCFunction_Check(original.get()) && PyCFunction_GET_SELF(original.get()) == builtins_module.get() &&
        std::strcmp(reinterpret_cast<PyCFunctionObject *>(original.get())->m_ml->ml_name, "__import__") == 0) {
        builtin_import = original.get();  // kept alive by the module global and the builtins module
    }
    bind_function(set_import_enabled_def);
    add_vm_step([] { set_import_enabled(true); });

    Py override = bind_function(import_override_def);
    import_defaults.globals = Py::steal(PyDict_New()).release();
    import_defaults.locals = Py::steal(PyDict_New()).release();
    const bool py2 = truth(attr(get_global("six").get(), "PY2").get());
    import_defaults.level = Py::steal(PyLong_FromLong(py2 ? -1 : 0)).release();
    Py defaults = Py::steal(
        PyTuple_Pack(4, import_defaults.globals, import_defaults.locals, Py_None, import_defaults.level));
    set_defaults(override.get(), defaults.get());

    set_global("ASSET_PREFIX", Py::steal(PyUnicode_FromString("/android_asset")).get());
    default_whence = attr(get_global("os").get(), "SEEK_SET").release();
    ready_asset_type();
    Py seek = Py::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&AssetFile_Type), "seek"));
    Py seek_defaults = Py::steal(PyTuple_Pack(1, default_whence));
    set_defaults(seek.get(), seek_defaults.get());
    Py read = Py::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&AssetFile_Type), "read"));
    Py read_defaults = Py::steal(PyTuple_Pack(1, Py_None));
    set_defaults(read.get(), read_defaults.get());
    set_global("AssetFile", reinterpret_cast<PyObject *>(&AssetFile_Type));
    bind_function(get_stream_def);
    Py error = Py::steal(PyErr_NewException("java.tarnwick.InvalidAssetPathError", PyExc_ValueError, nullptr));
    set_global("InvalidAssetPathError", error.get());
}

}  // namespace twk
