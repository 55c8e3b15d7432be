// Entry into the interpreter from Java threads: whether it may be entered,
// and the scoped hold of its lock.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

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

// This thread's stack: its lowest address, null when unknown, and what a
// call from Java needs of it (looked up once per thread).
struct ThreadStack {
    const char *low = nullptr;
    size_t reserve = 0;
};

// What a call from Java keeps free of the stack: Python code, its calls back
// into Java until the VM's own check, and the VM's guard zones. Half of the
// thread's stack, between the two bounds, so that a small thread still runs
// short callbacks. The least is above the VM's guard and shadow zones (96
// KiB on x86-64), so recursion through Java is refused here before Java
// calls fail with StackOverflowError.
constexpr size_t kMostStackForCall = 256 * 1024;
constexpr size_t kLeastStackForCall = 128 * 1024;

inline const ThreadStack &thread_stack() noexcept {
    thread_local const ThreadStack stack = [] {
        ThreadStack s;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                s.low = static_cast<const char *>(addr);
                s.reserve = std::min(kMostStackForCall, std::max(kLeastStackForCall, size / 2));
            }
            pthread_attr_destroy(&attr);
        }
        return s;
    }();
    return stack;
}

// Whether less than the reserve of this thread's stack is left below the
// caller's frame; false when the stack's bounds are unknown.
inline bool stack_nearly_used_up() noexcept {
    const ThreadStack &stack = thread_stack();
    const char here = 0;
    return stack.low && &here >= stack.low && static_cast<size_t>(&here - stack.low) < stack.reserve;
}

// One call from Java into Python: it counts in Python's recursion depth and
// is refused with RecursionError where the stack is nearly used up, so that
// recursion through Java ends in Python's error on every thread, whatever
// its stack size. `false` with the error set when refused.
class Crossing {
  public:
    Crossing() noexcept {
        if (stack_nearly_used_up()) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (stack nearly used up)");
        } else {
            entered_ = Py_EnterRecursiveCall(" in a call from Java") == 0;
        }
    }
    // Also run by the unwinding of a thread the interpreter ends while it
    // finalises, which holds no thread state then.
    ~Crossing() {
        if (entered_ && !interpreter_finalizing()) Py_LeaveRecursiveCall();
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

// Runs `body`, which may give the interpreter lock up and take it back
// (Python code, a decref). A thread that takes it back while the interpreter
// finalises is ended by the interpreter with an unwinding that must not
// cross Java frames; it is parked here instead, holding nothing. The
// destructors that unwinding runs on its way touch no Python state once the
// interpreter finalises (see Crossing and Decref).
template <class Body>
void run_or_park(Body &&body) noexcept {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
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
        run_or_park([] {
            const PyGILState_STATE state = PyGILState_Ensure();
            PyGILState_Release(PyGILState_LOCKED);  // the hold of keep()
            PyGILState_Release(state);              // the last: frees the state and gives back the lock
        });
    }

  private:
    bool kept_ = false;
};

inline thread_local KeptThreadState kept_thread_state;

// Holds the interpreter lock for the scope, on any thread: one Python knows
// (a Python thread inside a Java call) or a Java thread it never saw, whose
// thread state stays for its later calls. A thread that waits for the lock,
// or for the lock back in the release's clean-up, while the interpreter
// finalises is parked.
class Gil {
  public:
    Gil() noexcept {
        run_or_park([this] {
            const bool unseen = PyGILState_GetThisThreadState() == nullptr;
            state_ = PyGILState_Ensure();
            if (unseen) kept_thread_state.keep();
        });
    }
    ~Gil() {
        run_or_park([this] { PyGILState_Release(state_); });
    }
    Gil(const Gil &) = delete;
    Gil &operator=(const Gil &) = delete;

  private:
    PyGILState_STATE state_;
};

}  // namespace twk_platform
