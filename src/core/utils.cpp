// Small shared services: the global-class registry, names for JNI, class
// full names, native strings, plurals and the deliberate crashes.
#include "core/core.h"
#include "support/compat.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace twk {

namespace {

// Simple name -> (full name, class dictionary or None), in registration order.
Global global_classes_dict;

Py add(PyObject *a, PyObject *b) { return Py::steal(PyNumber_Add(a, b)); }

// Registration works only between init_utils_unit, which creates the registry, and the moment a
// global named "Class" exists. Both limits are checked before anything is changed.
void global_class_impl(PyObject *full_name, PyObject *cls_dict) {
    if (has_global("Class")) {
        raisef(PyExc_Exception, "global_class('%S') called after bootstrap complete", full_name);
    }
    PyObject *registry = global_classes_dict.get();
    if (!registry) raise(PyExc_SystemError, "global class registry does not exist yet");
    // rpartition always gives three items, so index 2 is the simple name with or without a
    // package: "java.lang.String" gives ("java.lang", ".", "String"), and "Foo" gives ("", "",
    // "Foo").
    Py parts = call(attr(full_name, "rpartition").get(), TWK_ID("."));
    Py simple_name = Py::steal(PySequence_GetItem(parts.get(), 2));
    // Entries are keyed by simple name, so two classes from different packages with the same last
    // part collide. With asserts off the later one replaces the entry's value, while an
    // OrderedDict keeps the key at its first position.
    if (python_asserts()) {
        const int known = PySequence_Contains(registry, simple_name.get());
        if (known < 0) throw_error();
        if (known) {
            Py args = Py::steal(PyTuple_Pack(1, full_name));
            PyErr_SetObject(PyExc_AssertionError, args.get());
            throw_error();
        }
    }
    Py entry = Py::steal(PyTuple_Pack(2, full_name, cls_dict ? cls_dict : Py_None));
    // Through the mapping protocol: OrderedDict keeps its order only that way.
    if (PyObject_SetItem(registry, simple_name.get(), entry.get()) < 0) throw_error();
    // Runs only after the entry is stored, so a failed store leaves no placeholder behind.
    // model_global in the signature code reads a None global as a class that does not exist yet.
    set_global(simple_name.get(), Py_None);
}

// Holds for units from 0x800 to 0xFFFF, split into 4, 6 and 6 bits. It does not refuse surrogates,
// which a strict UTF-8 encoder would: 0xD83D becomes ED A0 BD.
void append_3_bytes(std::string &out, uint32_t unit) {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// The result is a bytes object meant to be read as a C string, so a zero inside it is refused
// because it would cut the text short. Bytes input is passed through without re-encoding and must
// already be in the form JNI expects.
Py str_for_c_impl(PyObject *value) {
    if (PyBytes_Check(value)) {
        if (std::memchr(PyBytes_AS_STRING(value), 0, static_cast<size_t>(PyBytes_GET_SIZE(value)))) {
            raise(PyExc_ValueError, "embedded null byte");
        }
        return Py::borrow(value);
    }
    if (!PyUnicode_Check(value)) {
        raisef(PyExc_TypeError, "expected str or bytes, got %.200s", Py_TYPE(value)->tp_name);
    }
    if (PyUnicode_READY(value) < 0) throw_error();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    // PyUnicode_FindChar returns -1 for not found and -2 for an error, so the two negative results
    // must be told apart.
    const Py_ssize_t nul = PyUnicode_FindChar(value, 0, 0, length, 1);
    if (nul == -2) throw_error();
    if (nul >= 0) raise(PyExc_ValueError, "embedded null character");

    // Strict: any surrogate code point fails here with UnicodeEncodeError.
    Py utf8 = Py::steal(PyUnicode_AsUTF8String(value));
    // Without NUL and without characters above U+FFFF, standard and modified UTF-8 are the same
    // bytes, so the encoder's result can be returned as it is.
    if (PyUnicode_MAX_CHAR_VALUE(value) < 0x10000) return utf8;

    // JNI reads modified UTF-8: a character above U+FFFF travels as its two
    // UTF-16 surrogates, three bytes each.
    const auto *in = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(utf8.get()));
    const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
    std::string out;
    // Four input bytes become at most six, so one and a half times the input is always enough.
    out.reserve(static_cast<size_t>(n) + static_cast<size_t>(n) / 2);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char lead = in[i];
        // Bytes below 0xF0 are ASCII, continuation bytes or leads of two- and three-byte
        // sequences, all copied unchanged.
        if (lead < 0xF0) {
            out.push_back(static_cast<char>(lead));
            continue;
        }
        // A four-byte sequence; the encoder made it, so it is well formed.
        uint32_t cp = (static_cast<uint32_t>(lead & 0x07) << 18) | (static_cast<uint32_t>(in[i + 1] & 0x3F) << 12) |
                      (static_cast<uint32_t>(in[i + 2] & 0x3F) << 6) | static_cast<uint32_t>(in[i + 3] & 0x3F);
        // Skips three continuation bytes; the loop's own increment passes the lead.
        i += 3;
        // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
        // 0x200, give 0xDE00.
        cp -= 0x10000;
        append_3_bytes(out, 0xD800 + (cp >> 10));
        append_3_bytes(out, 0xDC00 + (cp & 0x3FF));
    }
    return Py::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// A class whose __module__ is empty or None gets its bare name, without a leading dot.
Py cls_fullname_impl(PyObject *cls) {
    Py module = attr(cls, "__module__");
    if (truth(module.get())) {
        Py prefix = Py::steal(PyObject_Str(add(module.get(), TWK_ID(".")).get()));
        Py name = Py::steal(PyObject_Str(attr(cls, "__name__").get()));
        return add(prefix.get(), name.get());
    }
    return Py::steal(PyObject_Str(attr(cls, "__name__").get()));
}

Py native_str_impl(PyObject *s) {
    Py six = get_global("six");
    const bool py2 = truth(attr(six.get(), "PY2").get());
    if (PyUnicode_Check(s)) return py2 ? Py::steal(PyUnicode_AsUTF8String(s)) : Py::borrow(s);
    if (PyBytes_Check(s)) {
        if (py2) return Py::borrow(s);
        // Null errors means strict decoding, so bytes that are not valid UTF-8 raise
        // UnicodeDecodeError.
        return Py::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s), nullptr));
    }
    raisef(PyExc_TypeError, "expected str or bytes, got %.200s", Py_TYPE(s)->tp_name);
}

Py plural_impl(PyObject *n, PyObject *noun) {
    // The plural form is made first, whatever the count.
    Py plural_form = add(noun, TWK_ID("s"));
    Py one = Py::steal(PyLong_FromLong(1));
    // Compares by Python equality, so 0 gives "0 items" and 1 gives "1 item".
    const int singular = PyObject_RichCompareBool(n, one.get(), Py_EQ);
    if (singular < 0) throw_error();
    Py count = Py::steal(PyObject_Str(n));
    Py head = add(count.get(), TWK_ID(" "));
    return add(head.get(), singular ? noun : plural_form.get());
}

// ---- Python-level functions ----------------------------------------------------

PyObject *native_str_function(PyObject *s) {
    return TWK_GUARD("native_str", static_cast<PyObject *>(nullptr), { return native_str_impl(s).release(); });
}

[[noreturn]] PyObject *crash_function() { std::abort(); }

PyObject *crash_jni_function() {
    // The environment is fetched first, so a failure there surfaces as a Python exception and the
    // process aborts only once a JNIEnv is available.
    return TWK_GUARD("crash_jni", static_cast<PyObject *>(nullptr), {
        if (!get_jnienv()) throw_error();
        std::abort();
        return static_cast<PyObject *>(nullptr);
    });
}

const FunctionDef native_str_def{.name = "native_str", .qualname = "native_str", .onearg = native_str_function};
const FunctionDef crash_def{.name = "crash", .qualname = "crash", .noargs = crash_function};
const FunctionDef crash_jni_def{.name = "crash_jni", .qualname = "crash_jni", .noargs = crash_jni_function};

}  // namespace

// The C-level entries add their own traceback entry before passing a failure on.

void global_class(PyObject *full_name, PyObject *cls_dict) {
    // There is no object to return, so -1 marks failure and is turned back into a C++ throw below,
    // once the guard has done its work.
    const int r = TWK_GUARD("global_class", -1, {
        global_class_impl(full_name, cls_dict);
        return 0;
    });
    if (r < 0) throw_error();
}

Py str_for_c(PyObject *value) {
    return Py::steal(
        TWK_GUARD("str_for_c", static_cast<PyObject *>(nullptr), { return str_for_c_impl(value).release(); }));
}

Py cls_fullname(PyObject *cls) {
    return Py::steal(
        TWK_GUARD("cls_fullname", static_cast<PyObject *>(nullptr), { return cls_fullname_impl(cls).release(); }));
}

Py native_str(PyObject *s) {
    return Py::steal(
        TWK_GUARD("native_str", static_cast<PyObject *>(nullptr), { return native_str_impl(s).release(); }));
}

Py plural(PyObject *n, PyObject *noun) {
    return Py::steal(
        TWK_GUARD("plural", static_cast<PyObject *>(nullptr), { return plural_impl(n, noun).release(); }));
}

// Borrowed; null before the utilities unit has run. The bootstrap reads it
// in order and empties it.
PyObject *global_classes() noexcept { return global_classes_dict.get(); }

// Needs the OrderedDict global to exist already. Running it again replaces the registry with an
// empty one and drops earlier registrations.
void init_utils_unit() {
    Py ordered_dict = get_global("OrderedDict");
    global_classes_dict.set(call(ordered_dict.get()));
}

void bind_utils_functions() {
    bind_function(native_str_def);
    bind_function(crash_def);
    bind_function(crash_jni_def);
}

}  // namespace twk
