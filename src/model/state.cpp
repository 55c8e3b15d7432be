// Module state of the object model, the class lock and small shared helpers.
#include "model/model.h"
#include "support/module_state.h"

namespace twk {

// Defines the shared state of the object model and gives the module its class lock, its throwing
// type tests and Java's identity hash. The lock is held for the lifetime of a ClassLock and is
// recursive, so one thread may nest several. A failed type test leaves as a C++ exception, so
// callers need no check for -1.
ModelState model;

namespace {
std::recursive_mutex class_mutex;
}

ClassLock::ClassLock() { lock_with_gil(class_mutex, "the class lock"); }

ClassLock::~ClassLock() { class_mutex.unlock(); }

bool is_instance(PyObject *obj, PyObject *cls) {
    const int r = PyObject_IsInstance(obj, cls);
    if (r < 0) throw_error();
    return r != 0;
}

bool is_subclass(PyObject *cls, PyObject *base) {
    const int r = PyObject_IsSubclass(cls, base);
    if (r < 0) throw_error();
    return r != 0;
}

namespace {
jclass System_class = nullptr;  // global reference
jmethodID j_identityHashCode = nullptr;
}  // namespace

jint identity_hash_of(JNIEnv *j, jobject o) {
    // The method ID is stored last, so once it is set the class reference is set too and later
    // calls skip both lookups.
    if (!j_identityHashCode) {
        jclass local = j->FindClass("java/lang/System");
        if (!local) {
            StackEnv env(j);
            check_exception(env.get());
            raise(PyExc_Exception, "FindClass failed for java/lang/System");
        }
        System_class = static_cast<jclass>(j->NewGlobalRef(local));
        j->DeleteLocalRef(local);
        j_identityHashCode = j->GetStaticMethodID(System_class, "identityHashCode", "(Ljava/lang/Object;)I");
        if (!j_identityHashCode) {
            StackEnv env(j);
            check_exception(env.get());
            raise(PyExc_Exception, "GetStaticMethodID failed for identityHashCode");
        }
    }
    const jint h = j->CallStaticIntMethod(System_class, j_identityHashCode, o);
    if (j->ExceptionCheck()) {
        StackEnv env(j);
        check_exception(env.get());
    }
    return h;
}

}  // namespace twk
