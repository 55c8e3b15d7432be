// Python objects handed to Java as com.veldra.python.PyObject handles.
//
// A handle carries the address of an anchor: a small object that owns the
// handed-out object. Each open handle the bridge makes owns one reference
// to its anchor, given back by the native layer when Java closes or
// collects the handle; so an anchor lives exactly as long as some handle on
// it is open, and only the addresses of live anchors are taken as objects.
//
// The anchor of a proxy object's instance dictionary, which the Java object
// holds, may also keep the object's wrapper while Python code holds none:
// the wrapper then lives as long as the Java object does.
#include "model/model.h"
#include "proxy/proxy.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace twk {

namespace {

struct Anchor {
    PyObject_HEAD
    PyObject *target;        // owned
    PyObject *owner_class;   // owned or null: the class of the wrapper it may keep
    PyObject *kept;          // owned or null: the wrapper it keeps
};

PyTypeObject Anchor_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Touched under the interpreter lock only.
std::unordered_map<PyObject *, Anchor *> anchor_of;  // target -> its anchor, both borrowed
std::unordered_set<uintptr_t> live_anchors;
std::unordered_map<PyObject *, Anchor *> keeper_of;  // kept wrapper -> its anchor, both borrowed

void anchor_dealloc(PyObject *self) {
    auto *a = reinterpret_cast<Anchor *>(self);
    anchor_of.erase(a->target);
    live_anchors.erase(reinterpret_cast<uintptr_t>(self));
    if (a->kept) keeper_of.erase(a->kept);
    // The wrapper goes first, while its dictionary lives; its anchor is no
    // longer found, so it is freed.
    Py target = Py::steal_nullable(std::exchange(a->target, nullptr));
    Py owner_class = Py::steal_nullable(std::exchange(a->owner_class, nullptr));
    Py kept = Py::steal_nullable(std::exchange(a->kept, nullptr));
    Py_TYPE(self)->tp_free(self);
}

Py anchor_for(PyObject *obj) {
    auto it = anchor_of.find(obj);
    if (it != anchor_of.end()) return Py::borrow(it->second);
    Py a = Py::steal(PyObject_New(Anchor, &Anchor_Type));
    a.as<Anchor>()->target = Py::borrow(obj).release();
    a.as<Anchor>()->owner_class = nullptr;
    a.as<Anchor>()->kept = nullptr;
    anchor_of.emplace(obj, a.as<Anchor>());
    live_anchors.insert(reinterpret_cast<uintptr_t>(a.get()));
    return a;
}

// JNI IDs of the counterpart classes, found once.
struct Ids {
    Global handle_class, exception_class, proxy_iface, dynamic_iface;  // GlobalRef holders
    jmethodID adopt = nullptr;
    jfieldID addr = nullptr, owner = nullptr, py_exception = nullptr;
    jmethodID get_dict = nullptr, set_dict = nullptr, get_type = nullptr;
} ids;

jclass class_of(const Global &g) { return static_cast<jclass>(ref_obj(g.get())); }

void find_class(JNIEnv *j, Global &slot, const char *name) {
    if (slot) return;
    StackEnv env(j);
    Py n = Py::steal(PyUnicode_FromString(name));
    slot.set(Py::steal(TWKEnv_FindClass(env.get(), n.get())));
}

void check_id(JNIEnv *j, const void *id, const char *what) {
    if (id) return;
    StackEnv env(j);
    check_exception(env.get());
    raisef(PyExc_Exception, "JNI lookup failed for %s", what);
}

void need_handle_ids(JNIEnv *j) {
    if (ids.addr) return;
    find_class(j, ids.handle_class, "com.veldra.python.PyObject");
    jclass c = class_of(ids.handle_class);
    jmethodID adopt = j->GetStaticMethodID(c, "adopt", "(J)Lcom/veldra/python/PyObject;");
    check_id(j, adopt, "PyObject.adopt");
    jfieldID owner = j->GetFieldID(c, "owner", "Lcom/veldra/python/PyObject$Owner;");
    check_id(j, owner, "PyObject.owner");
    jfieldID addr = j->GetFieldID(c, "addr", "J");
    check_id(j, addr, "PyObject.addr");
    ids.adopt = adopt;
    ids.owner = owner;
    ids.addr = addr;
}

// A JNI local reference deleted at the end of the scope.
struct Local {
    JNIEnv *j;
    jobject obj;
    ~Local() {
        if (obj) j->DeleteLocalRef(obj);
    }
};

}  // namespace

jobject handle_for(JNIEnv *j, PyObject *obj) {
    if (obj == Py_None) return nullptr;
    need_handle_ids(j);
    Py anchor = anchor_for(obj);
    jvalue arg;
    arg.j = static_cast<jlong>(reinterpret_cast<uintptr_t>(anchor.get()));
    // A direct call: it only makes the handle and never reaches Python.
    jobject handle = j->CallStaticObjectMethodA(class_of(ids.handle_class), ids.adopt, &arg);
    if (j->ExceptionCheck() || !handle) {
        if (handle) j->DeleteLocalRef(handle);
        StackEnv env(j);
        check_exception(env.get());
        raise(PyExc_Exception, "PyObject.adopt returned null");
    }
    Py_INCREF(anchor.get());  // the handle's own reference, given back by the native layer
    return handle;
}

Py object_of_handle(JNIEnv *j, jobject handle) {
    if (!handle) return none();
    need_handle_ids(j);
    if (!j->IsInstanceOf(handle, class_of(ids.handle_class))) raise(PyExc_TypeError, "not a com.veldra.python.PyObject");
    const jlong addr = j->GetLongField(handle, ids.addr);
    if (addr == 0) raise(PyExc_ValueError, "PyObject is closed");
    Local owner{j, j->GetObjectField(handle, ids.owner)};
    if (!owner.obj || !live_anchors.count(static_cast<uintptr_t>(addr))) {
        raise(PyExc_ValueError, "PyObject does not hold the address of a Python object");
    }
    return Py::borrow(reinterpret_cast<Anchor *>(static_cast<uintptr_t>(addr))->target);
}

Py python_exception_of(JNIEnv *j, jobject java_exception) {
    if (!ids.py_exception) {
        find_class(j, ids.exception_class, "com.veldra.python.PyException");
        jfieldID f = j->GetFieldID(class_of(ids.exception_class), "pyException", "Lcom/veldra/python/PyObject;");
        check_id(j, f, "PyException.pyException");
        ids.py_exception = f;
    }
    Local handle{j, j->GetObjectField(java_exception, ids.py_exception)};
    if (!handle.obj) return Py();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        Py exc = object_of_handle(j, handle.obj);
        PyErr_Restore(type, value, tb);
        if (PyExceptionInstance_Check(exc.get())) return exc;
    } catch (const PyError &) {
        PyErr_Clear();  // a handle closed from Java: the Java exception stands for itself
        PyErr_Restore(type, value, tb);
    }
    return Py();
}

namespace {

void need_proxy_ids(JNIEnv *j) {
    if (ids.set_dict) return;
    find_class(j, ids.proxy_iface, "com.veldra.python.PyProxy");
    find_class(j, ids.dynamic_iface, "com.veldra.python.DynamicProxy");
    jmethodID get_dict = j->GetMethodID(class_of(ids.proxy_iface), "_tarnwickGetDict", "()Lcom/veldra/python/PyObject;");
    check_id(j, get_dict, "PyProxy._tarnwickGetDict");
    jmethodID get_type =
        j->GetMethodID(class_of(ids.dynamic_iface), "_tarnwickGetType", "()Lcom/veldra/python/PyObject;");
    check_id(j, get_type, "DynamicProxy._tarnwickGetType");
    jmethodID set_dict =
        j->GetMethodID(class_of(ids.proxy_iface), "_tarnwickSetDict", "(Lcom/veldra/python/PyObject;)V");
    check_id(j, set_dict, "PyProxy._tarnwickSetDict");
    ids.get_dict = get_dict;
    ids.get_type = get_type;
    ids.set_dict = set_dict;
}

// Checks that the reference is a live object implementing `iface`.
TWKJNIRefObject *checked_proxy(JNIEnv *j, PyObject *this_ref, const Global &iface, const char *what) {
    if (!is_ref(this_ref) || !ref_obj(this_ref) || !j->IsInstanceOf(ref_obj(this_ref), class_of(iface))) {
        raisef(PyExc_TypeError, "%s: not a live %s object", what,
               &iface == &ids.dynamic_iface ? "com.veldra.python.DynamicProxy" : "com.veldra.python.PyProxy");
    }
    return as_ref(this_ref);
}

// Calls a method returning a handle; the interpreter lock is released for the Java call.
Py call_handle_method(PyObject *this_ref, const Global &iface, jmethodID id, const char *what) {
    JNIEnv *j = jnienv();
    StackEnv env(j);
    TWKJNIRefObject *self = checked_proxy(j, this_ref, iface, what);
    Py result = Py::steal(TWKEnv_vtable_instance.CallObjectMethodA(env.get(), self, id, nullptr));
    return object_of_handle(j, ref_obj(result.get()));
}

}  // namespace

Py proxy_get_dict(PyObject *this_ref) {
    need_proxy_ids(jnienv());
    return call_handle_method(this_ref, ids.proxy_iface, ids.get_dict, "_tarnwickGetDict");
}

Py proxy_get_type(PyObject *this_ref) {
    need_proxy_ids(jnienv());
    return call_handle_method(this_ref, ids.dynamic_iface, ids.get_type, "_tarnwickGetType");
}

void proxy_set_dict(PyObject *this_ref, PyObject *dict) {
    JNIEnv *j = jnienv();
    need_proxy_ids(j);
    StackEnv env(j);
    TWKJNIRefObject *self = checked_proxy(j, this_ref, ids.proxy_iface, "_tarnwickSetDict");
    Py handle = Py::steal(LocalRef_adopt(j, handle_for(j, dict)));
    jvalue arg;
    arg.l = ref_obj(handle.get());
    Py::steal(TWKEnv_vtable_instance.CallVoidMethodA(env.get(), self, ids.set_dict, &arg));
}

void may_keep_wrappers(PyObject *dict, PyObject *cls) {
    auto it = anchor_of.find(dict);
    if (it == anchor_of.end()) return;
    Py old = Py::steal_nullable(std::exchange(it->second->owner_class, Py::borrow(cls).release()));
}

bool can_keep(PyObject *dict, PyObject *cls) noexcept {
    auto it = anchor_of.find(dict);
    return it != anchor_of.end() && it->second->owner_class == cls && !it->second->kept;
}

bool keep(PyObject *dict, PyObject *wrapper) noexcept {
    auto it = anchor_of.find(dict);
    if (it == anchor_of.end() || it->second->kept) return false;
    it->second->kept = wrapper;
    keeper_of.emplace(wrapper, it->second);
    return true;
}

bool is_kept(PyObject *wrapper) noexcept { return keeper_of.count(wrapper) != 0; }

Py release_kept(PyObject *wrapper) noexcept {
    auto it = keeper_of.find(wrapper);
    if (it == keeper_of.end()) return Py();
    Anchor *a = it->second;
    keeper_of.erase(it);
    return Py::steal_nullable(std::exchange(a->kept, nullptr));
}

void init_handles() {
    PyTypeObject &t = Anchor_Type;
    t.tp_name = "java.tarnwick.PyObjectAnchor";
    t.tp_basicsize = sizeof(Anchor);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_dealloc = anchor_dealloc;
    if (PyType_Ready(&t) < 0) throw_error();
}

}  // namespace twk
