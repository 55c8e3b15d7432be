// TWKEnv: the calling thread's JNI environment, its method table, class
// lookup with the class-reference cache, ID lookups and the identity tests.
#include "core/core.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/gil.h"
#include "support/module_state.h"

#include <iterator>
#include <string>

namespace twk {

// Starts with nothing but its object header; ready_env_type fills the slots and readies the type,
// which has to happen before alloc_env can make an instance.
PyTypeObject TWKEnv_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
TWKEnv_vtable TWKEnv_vtable_instance;

namespace {

// Keyed by the spelling the caller used, so "java.lang.String" and "java/lang/String" get two
// entries, each with its own global reference to the same class.
Global klass_cache;  // class-name object as passed -> GlobalRef

// Sets the method table in every instance, since callers dispatch through `vtab`. `j_env` stays
// null until the caller fills it, and a null result leaves the Python error set.
TWKEnvObject *alloc_env() noexcept {
    PyObject *o = TWKEnv_Type.tp_alloc(&TWKEnv_Type, 0);
    if (!o) return nullptr;
    auto *e = reinterpret_cast<TWKEnvObject *>(o);
    e->vtab = &TWKEnv_vtable_instance;
    e->j_env = nullptr;
    return e;
}

// Ignores the constructor arguments; env_init parses them afterwards.
PyObject *env_new(PyTypeObject *, PyObject *, PyObject *) { return reinterpret_cast<PyObject *>(alloc_env()); }

// Binds the object to the calling thread when `get` is omitted or true. With a false `get`,
// `j_env` keeps its value, which is null on a fresh object, so no method that goes through it may
// be called yet.
int env_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("TWKEnv.__init__", -1, {
        static const Params params = [] {
            Params p;
            p.names[0] = "get";
            p.npositional = 1;
            return p;
        }();
        Args parsed;
        parse_args("__init__", params, args, kwargs, parsed);
        if (!parsed[0] || truth(parsed[0])) reinterpret_cast<TWKEnvObject *>(self)->j_env = jnienv();
        return 0;
    });
}

// Releases only the object's memory: the JNIEnv belongs to the VM, and the wrapper holds no Python
// references.
void env_dealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

// A JNIEnv pointer means something only on its own thread in this process, so a pickled copy could
// not be restored.
PyObject *env_refuse_pickling(PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "self.j_env cannot be converted to a Python object for pickling");
    add_traceback("TWKEnv.__reduce__", __FILE__, __LINE__);
    return nullptr;
}

// One function serves both entries because METH_NOARGS and METH_O share a C signature; the second
// argument is ignored.
PyMethodDef env_methods[] = {
    {"_tarnwick_reduce", env_refuse_pickling, METH_NOARGS, nullptr},
    {"_tarnwick_setstate", env_refuse_pickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The name as JNI text: str_for_c, without a surrounding "L...;", with
// `from` replaced by `to`.
std::string class_name_text(PyObject *name, char from, char to) {
    Py bytes = str_for_c(name);
    std::string s(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
    // "Ljava/lang/String;" has 18 characters and keeps the 16 between the ends. An array such as
    // "[Ljava/lang/String;" starts with '[' and stays whole, as array lookups need the full
    // descriptor. The size test comes first because front() on an empty string is undefined.
    if (s.size() >= 2 && s.front() == 'L' && s.back() == ';') s = s.substr(1, s.size() - 2);
    for (char &c : s) {
        if (c == from) c = to;
    }
    return s;
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising a decoding error.
Py text_object(const std::string &s) { return Py::steal(PyUnicode_DecodeUTF8(s.data(), s.size(), "replace")); }

// str unchanged, anything else as format(value, "").
Py message_part(PyObject *value) {
    // The result goes to "%U", which takes only str objects; a bytes name therefore shows up as
    // b'...' in the message.
    if (PyUnicode_Check(value)) return Py::borrow(value);
    Py spec = Py::steal(PyUnicode_FromString(""));
    return Py::steal(PyObject_Format(value, spec.get()));
}

// Raises the pending Java exception, else Exception("<op> failed for <name>, <definition>").
[[noreturn]] void lookup_failed(TWKEnvObject *self, const char *op, PyObject *name, PyObject *definition) {
    Py n = message_part(name);
    Py d = message_part(definition);
    Py message = Py::steal(PyUnicode_FromFormat("%s failed for %U, %U", op, n.get(), d.get()));
    // This call always returns null with a Python error set, and throw_error then carries that
    // error out as a C++ exception, so control never gets back to lookup_id.
    TWKEnv_expect_exception(self, message.get());
    throw_error();
}

// The shared body of the four ID lookups; the JNIEnv member is a template argument, so each
// instantiation calls one fixed function and returns its ID type.
template <class ID, ID (JNIEnv::*Lookup)(jclass, const char *, const char *)>
ID lookup_id(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name, PyObject *definition, const char *op) {
    Py n = str_for_c(name);
    Py d = str_for_c(definition);
    ID id;
    {
        // The lookup initialises the class, and may wait for another thread's
        // initializer, which may call Python.
        ReleaseGIL unlocked;
        // `n` and `d` own the buffers passed here and must outlive the call. The inner block ends
        // before the null test so that lookup_failed has the interpreter lock again when it builds
        // Python objects.
        id = (self->j_env->*Lookup)(static_cast<jclass>(klass->obj), PyBytes_AS_STRING(n.get()),
                                    PyBytes_AS_STRING(d.get()));
    }
    if (!id) lookup_failed(self, op, name, definition);
    return id;
}

// A failed Class.forName: raise a NoClassDefFoundError with the message and
// stack trace of the ClassNotFoundException, while that one is handled.
[[noreturn]] void rethrow_class_not_found() {
    PyObject *type, *value, *tb;
    // Fetching also clears the error indicator, so the Java calls below run without a pending
    // Python error. Normalising makes `value` an instance whose methods can be called.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py caught_type = Py::steal_nullable(type), caught = Py::steal_nullable(value), caught_tb = Py::steal_nullable(tb);
    // A fetched traceback is separate from its exception; attaching it keeps it visible when the
    // exception appears as the context of the new one.
    if (caught_tb) PyException_SetTraceback(caught.get(), caught_tb.get());
    Py message = call(attr(caught.get(), "getMessage").get());
    Py error_class = Py::borrow(need(*model_hooks.NoClassDefFoundError, "NoClassDefFoundError"));
    Py error = call(error_class.get(), message.get());
    Py trace = call(attr(caught.get(), "getStackTrace").get());
    call(attr(error.get(), "setStackTrace").get(), trace.get());
    // PyException_SetContext steals the reference, hence release().
    PyException_SetContext(error.get(), caught.release());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
    throw_error();
}

// Errors outside Exception, such as KeyboardInterrupt, are left alone. The slot is null until the
// class is bound, and then the original error goes on unchanged.
bool is_class_not_found() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *not_found = *model_hooks.ClassNotFoundException;
    return not_found && PyErr_ExceptionMatches(not_found);
}

}  // namespace

Py new_env() {
    Py e = Py::steal(alloc_env());
    as_env(e)->j_env = jnienv();
    return e;
}

// Takes the environment as given, without attaching the thread, and accepts null. Noting the VM
// lets any_known_vm find it when Java calls in before set_jvm.
TWKEnvObject *TWKEnv_wrap(JNIEnv *j_env) noexcept {
    TWKEnvObject *e = alloc_env();
    if (!e) {
        add_traceback("TWKEnv.wrap", __FILE__, __LINE__);
        return nullptr;
    }
    e->j_env = j_env;
    if (j_env) note_vm_of(j_env);
    return e;
}

namespace {

// The str names found last, with their holders (both owned). The cache
// never changes an entry, so a name held here keeps its holder.
struct FoundClass {
    PyObject *name = nullptr, *holder = nullptr;
};
FoundClass found_classes[8];
size_t next_found_class = 0;

void remember_found(PyObject *name, PyObject *holder) {
    if (!PyUnicode_CheckExact(name)) return;
    FoundClass &slot = found_classes[next_found_class];
    next_found_class = (next_found_class + 1) % std::size(found_classes);
    FoundClass old = slot;
    slot = FoundClass{Py::borrow(name).release(), Py::borrow(holder).release()};
    Py::steal_nullable(old.name);
    Py::steal_nullable(old.holder);
}

}  // namespace

TWKGlobalRefObject *TWKEnv_FindClass(TWKEnvObject *self, PyObject *name) noexcept {
    for (const FoundClass &found : found_classes) {
        if (found.name == name) return Py::borrow(found.holder).release_as<TWKGlobalRefObject>();
    }
    return TWK_GUARD("TWKEnv.FindClass", static_cast<TWKGlobalRefObject *>(nullptr), {
        PyObject *cached = PyDict_GetItemWithError(klass_cache.get(), name);
        if (cached) {
            remember_found(name, cached);
            return Py::borrow(cached).release_as<TWKGlobalRefObject>();
        }
        if (PyErr_Occurred()) throw_error();
        try {
            Py local = Py::steal(j_forName ? TWKEnv_FindClass_ClassLoader(self, name) : TWKEnv_FindClass_JNI(self, name));
            Py global = Py::steal(global_ref(local.as<TWKJNIRefObject>()));
            if (PyDict_SetItem(klass_cache.get(), name, global.get()) < 0) throw_error();
            return global.release_as<TWKGlobalRefObject>();
        } catch (const PyError &) {
            if (is_class_not_found()) rethrow_class_not_found();
            throw;
        }
    });
}

TWKLocalRefObject *TWKEnv_FindClass_JNI(TWKEnvObject *self, PyObject *name) noexcept {
    return TWK_GUARD("TWKEnv.FindClass_JNI", static_cast<TWKLocalRefObject *>(nullptr), {
        const std::string jni_name = class_name_text(name, '.', '/');
        jclass k;
        {
            ReleaseGIL unlocked;  // FindClass initialises the class
            k = self->j_env->FindClass(jni_name.c_str());
        }
        if (!k) {
            Py shown = text_object(jni_name);
            Py message = Py::steal(PyUnicode_FromFormat("FindClass failed for %U", shown.get()));
            TWKEnv_expect_exception(self, message.get());
            throw_error();
        }
        return TWKEnv_adopt(self, k);
    });
}

TWKLocalRefObject *TWKEnv_FindClass_ClassLoader(TWKEnvObject *self, PyObject *name) noexcept {
    // Class.forName wants dots, so "java/lang/String" becomes "java.lang.String". The false second
    // argument loads the class without running its initializer, and a null loader means the
    // bootstrap loader. `jname` must stay alive until the call returns, as `args` holds only its
    // raw reference.
    return TWK_GUARD("TWKEnv.FindClass_ClassLoader", static_cast<TWKLocalRefObject *>(nullptr), {
        Py dotted = text_object(class_name_text(name, '/', '.'));
        Py jname = Py::steal(p2j_string(self->j_env, dotted.get()));
        // The class reference of set_jvm, not the Python class's attribute, which Python may rewrite.
        jvalue args[3];
        args[0].l = ref_obj(jname.get());
        args[1].z = JNI_FALSE;
        args[2].l = class_loader.get() && class_loader.get() != Py_None ? ref_obj(class_loader.get()) : nullptr;
        return TWKEnv_vtable_instance.CallStaticObjectMethodA(self, as_ref(forName_class.get()), j_forName, args);
    });
}

// True when `k1` can be cast to `k2`: String to Object is true, Object to String false.
PyObject *TWKEnv_IsAssignableFrom(TWKEnvObject *self, TWKJNIRefObject *k1, TWKJNIRefObject *k2) noexcept {
    return boolean(self->j_env->IsAssignableFrom(static_cast<jclass>(k1->obj), static_cast<jclass>(k2->obj)))
        .release();
}

// The exception stays pending in the VM; TWKEnv_ExceptionClear has to be called to remove it.
TWKLocalRefObject *TWKEnv_ExceptionOccurred(TWKEnvObject *self) noexcept {
    return TWKEnv_adopt(self, self->j_env->ExceptionOccurred());
}

PyObject *TWKEnv_ExceptionClear(TWKEnvObject *self) noexcept {
    self->j_env->ExceptionClear();
    return none().release();
}

// Compares the Java objects, not the holders, so two holders of one object are the same, and so
// are two null references.
PyObject *TWKEnv_IsSameObject(TWKEnvObject *self, TWKJNIRefObject *r1, TWKJNIRefObject *r2) noexcept {
    return boolean(self->j_env->IsSameObject(r1->obj, r2->obj)).release();
}

TWKLocalRefObject *TWKEnv_GetObjectClass(TWKEnvObject *self, TWKJNIRefObject *obj) noexcept {
    return TWKEnv_adopt(self, self->j_env->GetObjectClass(obj->obj));
}

// JNI counts a null reference as an instance of every class, so callers that care must test for
// null first.
PyObject *TWKEnv_IsInstanceOf(TWKEnvObject *self, TWKJNIRefObject *obj, TWKJNIRefObject *klass) noexcept {
    return boolean(self->j_env->IsInstanceOf(obj->obj, static_cast<jclass>(klass->obj))).release();
}

jmethodID TWKEnv_GetMethodID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name, PyObject *def) noexcept {
    return TWK_GUARD("TWKEnv.GetMethodID", static_cast<jmethodID>(nullptr), {
        return lookup_id<jmethodID, &JNIEnv::GetMethodID>(self, klass, name, def, "GetMethodID");
    });
}

jfieldID TWKEnv_GetFieldID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name, PyObject *def) noexcept {
    return TWK_GUARD("TWKEnv.GetFieldID", static_cast<jfieldID>(nullptr), {
        return lookup_id<jfieldID, &JNIEnv::GetFieldID>(self, klass, name, def, "GetFieldID");
    });
}

jmethodID TWKEnv_GetStaticMethodID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name,
                                   PyObject *def) noexcept {
    return TWK_GUARD("TWKEnv.GetStaticMethodID", static_cast<jmethodID>(nullptr), {
        return lookup_id<jmethodID, &JNIEnv::GetStaticMethodID>(self, klass, name, def, "GetStaticMethodID");
    });
}

jfieldID TWKEnv_GetStaticFieldID(TWKEnvObject *self, TWKJNIRefObject *klass, PyObject *name,
                                 PyObject *def) noexcept {
    // The class is noted only after a successful lookup, and before the ID is handed out, so that
    // a later access from another thread can wait for the initializer. If noting fails, the caller
    // gets null and the error instead of the ID.
    return TWK_GUARD("TWKEnv.GetStaticFieldID", static_cast<jfieldID>(nullptr), {
        jfieldID id = lookup_id<jfieldID, &JNIEnv::GetStaticFieldID>(self, klass, name, def, "GetStaticFieldID");
        note_static_field_id(self, klass, name, def);
        return id;
    });
}

TWKLocalRefObject *TWKEnv_adopt(TWKEnvObject *self, jobject obj) noexcept {
    TWKLocalRefObject *r = LocalRef_adopt(self->j_env, obj);
    if (!r) add_traceback("TWKEnv.adopt", __FILE__, __LINE__);
    return r;
}

// For JNI results where null means failure: raises the pending Java exception, or one saying "NULL
// object" when there is none.
TWKLocalRefObject *TWKEnv_adopt_notnull(TWKEnvObject *self, jobject obj) noexcept {
    return TWK_GUARD("TWKEnv.adopt_notnull", static_cast<TWKLocalRefObject *>(nullptr), {
        if (!obj) {
            Py message = Py::steal(PyUnicode_FromString("NULL object"));
            TWKEnv_expect_exception(self, message.get());
            throw_error();
        }
        return Py::steal(TWKEnv_adopt(self, obj)).release_as<TWKLocalRefObject>();
    });
}

void ready_env_type() {
    TWKEnv_vtable &vt = TWKEnv_vtable_instance;
    vt.wrap = TWKEnv_wrap;
    vt.FindClass = TWKEnv_FindClass;
    vt.FindClass_JNI = TWKEnv_FindClass_JNI;
    vt.FindClass_ClassLoader = TWKEnv_FindClass_ClassLoader;
    vt.IsAssignableFrom = TWKEnv_IsAssignableFrom;
    vt.ExceptionOccurred = TWKEnv_ExceptionOccurred;
    vt.ExceptionClear = TWKEnv_ExceptionClear;
    vt.IsSameObject = TWKEnv_IsSameObject;
    vt.GetObjectClass = TWKEnv_GetObjectClass;
    vt.IsInstanceOf = TWKEnv_IsInstanceOf;
    vt.GetMethodID = TWKEnv_GetMethodID;
    vt.GetFieldID = TWKEnv_GetFieldID;
    vt.GetStaticMethodID = TWKEnv_GetStaticMethodID;
    vt.GetStaticFieldID = TWKEnv_GetStaticFieldID;
    vt.adopt_notnull = TWKEnv_adopt_notnull;
    vt.adopt = TWKEnv_adopt;
    vt.expect_exception = TWKEnv_expect_exception;
    vt.check_exception = TWKEnv_check_exception;
    // The call families and array members come from their own units; TWKEnv_FindClass_ClassLoader
    // calls through one of these slots.
    fill_call_slots(vt);
    fill_array_slots(vt);

    PyTypeObject &t = TWKEnv_Type;
    t.tp_name = "java.tarnwick.TWKEnv";
    t.tp_basicsize = sizeof(TWKEnvObject);
    // Without the base-type flag Python code cannot subclass it, and without the GC flag
    // env_dealloc has nothing to untrack.
    t.tp_flags = Py_TPFLAGS_DEFAULT;  // final
    t.tp_new = env_new;
    t.tp_init = env_init;
    t.tp_dealloc = env_dealloc;
    t.tp_methods = env_methods;
    ready_type(&TWKEnv_Type, &TWKEnv_vtable_instance, "TWKEnv");
}

// Has to run before the first TWKEnv_FindClass, which uses the dictionary without a null test.
void init_env_unit() {
    klass_cache.set(Py::steal(PyDict_New()));
    reset_identity_hash_cache();
}

}  // namespace twk
