// Entry into the interpreter from Java threads: whether it may be entered,
// and the scoped hold of its lock.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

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

// Bytes of this thread's stack left below the caller's frame, by the
// thread's own bounds (looked up once per thread); SIZE_MAX when unknown.
inline size_t stack_room() noexcept {
    thread_local const char *low = [] {
        const char *bottom = nullptr;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) bottom = static_cast<const char *>(addr);
            pthread_attr_destroy(&attr);
        }
        return bottom;
    }();
    const char here = 0;
    if (!low || &here < low) return SIZE_MAX;
    return static_cast<size_t>(&here - low);
}

// What a call from Java needs of the stack: Python code, its calls back into
// Java until the VM's own check, and the VM's guard zones.
constexpr size_t kStackForCall = 256 * 1024;

// One call from Java into Python: it counts in Python's recursion depth and
// is refused with RecursionError where the stack is nearly used up, so that
// recursion through Java ends in Python's error on every thread, whatever
// its stack size. `false` with the error set when refused.
class Crossing {
  public:
    Crossing() noexcept {
        if (stack_room() < kStackForCall) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (stack nearly used up)");
        } else {
            entered_ = Py_EnterRecursiveCall(" in a call from Java") == 0;
        }
    }
    ~Crossing() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    explicit operator bool() const noexcept { return entered_; }
    Crossing(const Crossing &) = delete;
    Crossing &operator=(const Crossing &) = delete;

  private:
    bool entered_ = false;
};

[[noreturn]] inline void park_thread() noexcept {
    for (;;) pause();
}

// The Python thread state that the first call on a thread Python never saw
// made, kept for the thread's later calls (one made and freed per call
// costs more than a short call) and freed when the thread ends.
class KeptThreadState {
  public:
    // With the lock held, right after the PyGILState_Ensure that made the
    // state: one more hold, so that releasing the call's hold keeps it.
    void keep() noexcept {
        PyGILState_Ensure();
        kept_ = true;
    }
    ~KeptThreadState() {
        if (!kept_ || !interpreter_running()) return;  // a finalised interpreter freed it
        try {
            const PyGILState_STATE state = PyGILState_Ensure();
            PyGILState_Release(PyGILState_LOCKED);  // the hold of keep()
            PyGILState_Release(state);              // the last: frees the state and gives back the lock
        } catch (abi::__forced_unwind &) {
            park_thread();  // the interpreter began finalising meanwhile
        }
    }

  private:
    bool kept_ = false;
};

inline thread_local KeptThreadState kept_thread_state;

// Holds the interpreter lock for the scope, on any thread: one Python knows
// (a Python thread inside a Java call) or a Java thread it never saw, whose
// thread state stays for its later calls. When the interpreter starts
// finalising while the thread waits, the interpreter ends the thread with
// an unwinding that must not cross Java frames; the thread is parked
// instead, holding nothing.
class Gil {
  public:
    Gil() noexcept {
        try {
            const bool unseen = PyGILState_GetThisThreadState() == nullptr;
            state_ = PyGILState_Ensure();
            if (unseen) kept_thread_state.keep();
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
