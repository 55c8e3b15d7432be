// Calls of caller-sensitive methods through com.veldra.python.Invoker: the
// arguments boxed into an Object[], the call a static one of the Invoker
// method for the result kind, which gives the result unboxed.
#include "model/caller_sensitive.h"
#include "support/errors.h"

#include <string>
#include <utility>

namespace twk {

namespace {

// Prepares calls that go through static Invoker methods instead of straight to the target.
// caller_sensitive_method exchanges a reflected Method for the one forCaller returns and keeps it
// as a global reference; an InvokerCall later combines such a reference with the target and an
// array of boxed arguments, and picks the method ID by result kind. Both rely on the shared ids,
// which need_ids fills on first use.
struct ResultKind {
    char kind;
    const char *name;
    const char *sig;
};
constexpr ResultKind result_kinds[] = {
    {'V', "invokeVoid", "V"},     {'Z', "invokeBoolean", "Z"}, {'B', "invokeByte", "B"},
    {'C', "invokeChar", "C"},     {'S', "invokeShort", "S"},   {'I', "invokeInt", "I"},
    {'J', "invokeLong", "J"},     {'F', "invokeFloat", "F"},   {'D', "invokeDouble", "D"},
    {'L', "invokeObject", "Ljava/lang/Object;"},
};
constexpr size_t n_results = sizeof(result_kinds) / sizeof(result_kinds[0]);

struct BoxKind {
    char kind;
    const char *cls;
    const char *value_of;
};
// Row i belongs to boxes[i] and value_of[i] in Ids, so the order here is also the index order
// there. 'V' and 'L' have no row, since neither is boxed.
constexpr BoxKind box_kinds[] = {
    {'Z', "java.lang.Boolean", "(Z)Ljava/lang/Boolean;"}, {'B', "java.lang.Byte", "(B)Ljava/lang/Byte;"},
    {'C', "java.lang.Character", "(C)Ljava/lang/Character;"}, {'S', "java.lang.Short", "(S)Ljava/lang/Short;"},
    {'I', "java.lang.Integer", "(I)Ljava/lang/Integer;"},   {'J', "java.lang.Long", "(J)Ljava/lang/Long;"},
    {'F', "java.lang.Float", "(F)Ljava/lang/Float;"},       {'D', "java.lang.Double", "(D)Ljava/lang/Double;"},
};
constexpr size_t n_boxes = sizeof(box_kinds) / sizeof(box_kinds[0]);

// Found once; a slot is only filled while empty, so a holder that another
// thread already uses is never replaced.
struct Ids {
    // These holders also keep the method IDs below valid: a jmethodID lasts as long as its class
    // stays loaded.
    Global invoker, method_class, object_class;  // GlobalRef holders
    Global boxes[n_boxes];
    jmethodID value_of[n_boxes] = {};
    jmethodID for_caller = nullptr;
    jmethodID invoke[n_results] = {};
    // Set after all other fields are filled, so true means that every holder and ID can be used.
    bool ready = false;
} ids;

// Gives a borrowed handle, valid as long as the holder g keeps its reference.
jclass class_of(const Global &g) { return static_cast<jclass>(ref_obj(g.get())); }

// Looks for a pending Java exception first, so that its cause wins over the general message, which
// is raised if check_exception returns.
[[noreturn]] void fail(TWKEnvObject *env, const char *what) {
    check_exception(env);
    raisef(PyExc_Exception, "JNI %s failed for the caller-sensitive call", what);
}

void find(TWKEnvObject *env, Global &slot, const char *name) {
    Py n = Py::steal(PyUnicode_FromString(name));
    Py found = Py::steal(reinterpret_cast<PyObject *>(TWKEnv_FindClass(env, n.get())));
    // Tested after the lookup rather than before it, because another thread may have filled the
    // slot in the meantime. In that case found releases the surplus reference.
    if (!slot) slot.set(std::move(found));
}

jmethodID static_id(TWKEnvObject *env, const Global &klass, const char *name, const char *sig) {
    jmethodID id = env->j_env->GetStaticMethodID(class_of(klass), name, sig);
    if (!id) fail(env, "GetStaticMethodID");
    return id;
}

const Ids &need_ids(TWKEnvObject *env) {
    // If an earlier run threw halfway, ready is still false and the whole search is repeated:
    // filled holders stay and the IDs are looked up again.
    if (ids.ready) return ids;
    find(env, ids.invoker, "com.veldra.python.Invoker");
    find(env, ids.method_class, "java.lang.reflect.Method");
    find(env, ids.object_class, "java.lang.Object");
    for (size_t i = 0; i < n_boxes; ++i) {
        find(env, ids.boxes[i], box_kinds[i].cls);
        ids.value_of[i] = static_id(env, ids.boxes[i], "valueOf", box_kinds[i].value_of);
    }
    ids.for_caller = static_id(env, ids.invoker, "forCaller", "(Ljava/lang/reflect/Method;)Ljava/lang/reflect/Method;");
    for (size_t i = 0; i < n_results; ++i) {
        // The parameters are the same for all kinds and just the result type is added: for 'I' the
        // method is invokeInt and the signature ends in "[Ljava/lang/Object;)I".
        std::string sig = "(Ljava/lang/reflect/Method;Ljava/lang/Object;[Ljava/lang/Object;)";
        sig += result_kinds[i].sig;
        ids.invoke[i] = static_id(env, ids.invoker, result_kinds[i].name, sig.c_str());
    }
    ids.ready = true;
    return ids;
}

// A new local reference: the primitive `value` of `kind` boxed.
jobject box(TWKEnvObject *env, const Ids &k, char kind, jvalue value) {
    // Kind 'I' stops at index 4, which selects Integer and its valueOf(int). A kind without a row
    // runs on to n_boxes and is refused.
    size_t b = 0;
    while (b < n_boxes && box_kinds[b].kind != kind) ++b;
    if (b == n_boxes) raise(PyExc_TypeError, "invalid parameter kind");
    JNIEnv *j = env->j_env;
    // The A form of the call expects an array of jvalue; the address of the single value serves as
    // an array of one.
    jobject boxed = j->CallStaticObjectMethodA(class_of(k.boxes[b]), k.value_of[b], &value);
    if (j->ExceptionCheck() || !boxed) {
        // boxed is a raw local reference without a holder, so it has to be deleted before fail
        // throws.
        if (boxed) j->DeleteLocalRef(boxed);
        fail(env, "valueOf");
    }
    return boxed;
}

// A new local Object[] of the arguments, primitives boxed.
jobject boxed_arguments(JavaMethodObj *m, TWKEnvObject *env, const jvalue *jargs) {
    const Ids &k = need_ids(env);
    JNIEnv *j = env->j_env;
    // With no parameters this is an array of length 0, not null. The elements start as null.
    LocalObj array(j, j->NewObjectArray(static_cast<jsize>(m->nparams), class_of(k.object_class), nullptr));
    if (j->ExceptionCheck() || !array) fail(env, "NewObjectArray");
    for (Py_ssize_t i = 0; i < m->nparams; ++i) {
        const bool is_primitive = m->kinds[i] != 'L';
        // The holder frees each boxed value at the end of its turn, so local references don't pile
        // up with many parameters. For an object argument it stays empty, because that reference
        // belongs to the caller and must not be deleted here.
        LocalObj boxed(j, is_primitive ? box(env, k, m->kinds[i], jargs[i]) : nullptr);
        jobject item = is_primitive ? boxed.get() : jargs[i].l;
        j->SetObjectArrayElement(array.as<jobjectArray>(), static_cast<jsize>(i), item);
        if (j->ExceptionCheck()) fail(env, "SetObjectArrayElement");
    }
    // Ownership of the local reference passes to the caller; InvokerCall puts it into array_.
    return array.release();
}

}  // namespace

// An empty Py means that no Method for such a call could be obtained: reflected isn't a Method
// instance, its reference is missing or null, or forCaller gave no object.
Py caller_sensitive_method(PyObject *reflected) {
    if (!model.Method || !is_instance(reflected, model.Method)) return Py();
    Py this_ref = this_of(reflected);
    if (!is_ref(this_ref.get()) || !ref_obj(this_ref.get())) return Py();
    StackEnv env(jnienv());
    const Ids &k = need_ids(env.get());
    jobject method = ref_obj(this_ref.get());
    // The Python class alone doesn't prove what the Java object is, and JNI doesn't check argument
    // types itself, so the object is tested before it is passed as a Method.
    if (!env.get()->j_env->IsInstanceOf(method, class_of(k.method_class))) return Py();
    jvalue arg;
    arg.l = method;
    Py copy = Py::steal(reinterpret_cast<PyObject *>(
        TWKEnv_vtable_instance.CallStaticObjectMethodA(env.get(), as_ref(k.invoker.get()), k.for_caller, &arg)));
    if (!is_ref(copy.get()) || !ref_obj(copy.get())) return Py();
    // The result outlives this native call, so the reference from the call is exchanged for a
    // global one; copy drops its own on return.
    return Py::steal(reinterpret_cast<PyObject *>(global_ref(as_ref(copy.get()))));
}

// Building array_ in the initializer runs need_ids, so ids is complete before the body reads it.
// args_ follows the signature order Method, Object, Object[]. It borrows its references, so the
// array lasts as long as this object, and the method and target must be kept alive elsewhere until
// the call is done.
InvokerCall::InvokerCall(JavaMethodObj *m, TWKEnvObject *env, jobject target, const jvalue *jargs)
    : array_(env->j_env, boxed_arguments(m, env, jargs)) {
    args_[0].l = ref_obj(m->caller_sensitive);
    args_[1].l = target;
    args_[2].l = array_.get();
    // An invalid result kind keeps no ID: the caller reports it before any call.
    for (size_t i = 0; i < n_results; ++i) {
        // Return kind 'J' matches row 6, so id_ becomes the ID of invokeLong.
        if (result_kinds[i].kind == m->return_kind) id_ = ids.invoke[i];
    }
}

// Borrowed from the shared holder, which the constructor has already had filled.
TWKJNIRefObject *InvokerCall::klass() const noexcept { return as_ref(ids.invoker.get()); }

}  // namespace twk
