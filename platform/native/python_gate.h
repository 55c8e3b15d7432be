// Entry into the interpreter from Java threads: whether it may be entered,
// and the scoped hold of its lock.
#pragma once

#include <Python.h>
#include <jni.h>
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

// Frees this thread's state, with the lock held, and gives the lock back.
// Its contents go first, while the state still stands, so that a finalizer
// that calls Java where Java calls Python back on this thread takes and
// gives back holds of a live state (PyGILState_Release would free the state
// once more from within its clearing).
inline void free_thread_state() {
    PyThreadState_Clear(PyThreadState_Get());
    PyThreadState_DeleteCurrent();
}

// The Python thread state that the first call on a Java thread Python
// never saw made, kept for the thread's later calls (one made and freed per
// call costs more than a short call). It is freed when the VM reports the
// thread's end, on that thread while it is still attached: freeing runs
// finalizers (thread-local data, context variables) that may call Java.
class KeptThreadState {
  public:
    // Set once, when the library loads: the VM reports every thread's end.
    static inline bool ends_reported = false;

    // With the lock held, right after the PyGILState_Ensure that made the
    // state: one more hold, so that releasing the call's hold keeps it.
    static void keep() noexcept {
        PyGILState_Ensure();
        kept_ = true;
    }
    // On the ending thread. Threads that kept nothing, Python's own among
    // them (which may end holding the lock), do not touch the lock.
    static void release() noexcept {
        if (!kept_) return;
        kept_ = false;
        if (!interpreter_running()) return;  // a finalised interpreter freed it
        run_or_park([] {
            PyGILState_Ensure();
            free_thread_state();
        });
    }

  private:
    static inline thread_local bool kept_ = false;
};

// Whether a thread Python never saw keeps the state its call makes: only
// where the VM reports thread ends, and not on a virtual thread, whose OS
// thread other virtual threads share. Asks Java, so only for such threads.
bool may_keep_thread_state(JNIEnv *env) noexcept;

// Holds the interpreter lock for the scope, on any thread: one Python knows
// (a Python thread inside a Java call) or a Java thread it never saw, whose
// thread state stays for its later calls or goes with the scope. A thread
// that waits for the lock, or for the lock back in the release's clean-up,
// while the interpreter finalises is parked.
class Gil {
  public:
    explicit Gil(JNIEnv *env) noexcept {
        run_or_park([&] {
            const bool unseen = PyGILState_GetThisThreadState() == nullptr;
            const bool keep = unseen && may_keep_thread_state(env);
            state_ = PyGILState_Ensure();
            if (keep) {
                KeptThreadState::keep();
            } else {
                made_ = unseen;
            }
        });
    }
    ~Gil() {
        run_or_park([this] {
            if (made_) {
                free_thread_state();
            } else {
                PyGILState_Release(state_);
            }
        });
    }
    Gil(const Gil &) = delete;
    Gil &operator=(const Gil &) = delete;

  private:
    PyGILState_STATE state_;
    bool made_ = false;  // the state is this scope's own
};

}  // namespace twk_platform
