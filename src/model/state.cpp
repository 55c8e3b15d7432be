// Module state of the object model, the class lock and small shared helpers.
#include "model/model.h"
#include "support/module_state.h"

namespace twk {

ModelState model;

namespace {
std::recursive_mutex class_mutex;
}

ClassLock::ClassLock() {
    if (!class_mutex.try_lock()) {
        // The holder may need the interpreter lock to finish.
        ReleaseGIL released;
        class_mutex.lock();
    }
}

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

}  // namespace twk
