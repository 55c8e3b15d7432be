// Entry into the interpreter from Java threads: whether it may be entered,
// and the scoped hold of its lock.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

namespace twk_platform {

inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#elif PY_VERSION_HEX >= 0x03070000
    return _Py_IsFinalizing() != 0;
#else
    return _Py_Finalizing != nullptr;
#endif
}

// Whether a call from Java may take the interpreter lock at all; read
// without the lock. Calls that see false get a Java exception instead.
inline bool interpreter_running() noexcept { return Py_IsInitialized() && !interpreter_finalizing(); }

[[noreturn]] inline void park_thread() noexcept {
    for (;;) pause();
}

// Holds the interpreter lock for the scope, on any thread: one Python knows
// (a Python thread inside a Java call) or a Java thread it never saw. When
// the interpreter starts finalising while the thread waits, the interpreter
// ends the thread with an unwinding that must not cross Java frames; the
// thread is parked instead, holding nothing.
class Gil {
  public:
    Gil() noexcept {
        try {
            state_ = PyGILState_Ensure();
        } catch (abi::__forced_unwind &) {
            park_thread();
        }
    }
    ~Gil() { PyGILState_Release(state_); }
    Gil(const Gil &) = delete;
    Gil &operator=(const Gil &) = delete;

  private:
    PyGILState_STATE state_;
};

}  // namespace twk_platform
