// Caller-sensitive methods (Class.forName, Logger.getLogger ...) look at the
// Java frame that calls them, and a call from Python through JNI has none.
// Such a method is called through a static method of the platform's Invoker,
// a class of the application class loader, which calls it by reflection.
#pragma once

#include "model/descriptors.h"
#include "support/jni_local.h"

namespace twk {

// When the VM treats the reflected Method as caller-sensitive and Invoker
// can call it, a GlobalRef of the copy that Invoker calls; else an empty holder.
Py caller_sensitive_method(PyObject *reflected);

// One call of a caller-sensitive method as a static call of Invoker whose
// result has the method's result kind.
class InvokerCall {
  public:
    // `method` is the GlobalRef from caller_sensitive_method, `target` the
    // instance (null for a static method), `kinds` the sig_kind of each of
    // the `n` arguments.
    InvokerCall(PyObject *method, char return_kind, const char *kinds, Py_ssize_t n, TWKEnvObject *env,
                jobject target, const jvalue *jargs);
    InvokerCall(const InvokerCall &) = delete;
    InvokerCall &operator=(const InvokerCall &) = delete;

    TWKJNIRefObject *klass() const noexcept;
    jmethodID id() const noexcept { return id_; }
    jvalue *args() noexcept { return args_; }

  private:
    LocalObj array_;  // the boxed arguments
    jmethodID id_ = nullptr;
    jvalue args_[3];
};

}  // namespace twk
