// Scoped release of the interpreter lock around a Java call alone.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

#include <cassert>

#include "support/compat.h"
#include "support/py.h"

namespace twk {

// Blocks the calling thread for good, holding nothing of the interpreter.
[[noreturn]] inline void park_thread() noexcept {
    for (;;) pause();
}

// Once the interpreter finalises, any thread but the finalising one that
// takes the lock is ended by the interpreter with pthread_exit, an unwinding
// our noexcept frames cannot pass. Such a thread is parked instead: before
// the attempt when finalisation has begun, or in the attempt when it began
// while the thread waited for the lock. Only the finalising thread can hold
// the lock while finalisation runs, so a release made then is its own and
// is taken back normally.
class ReleaseGIL {
  public:
    ReleaseGIL() noexcept : finalizing_at_release_(interpreter_finalizing()), state_(PyEval_SaveThread()) {}
    ~ReleaseGIL() {
        if (!finalizing_at_release_ && interpreter_finalizing()) park_thread();
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind &) {
            park_thread();  // never leaves the handler, so the unwinding ends here
        }
    }
    ReleaseGIL(const ReleaseGIL &) = delete;
    ReleaseGIL &operator=(const ReleaseGIL &) = delete;

  private:
    bool finalizing_at_release_;
    PyThreadState *state_;
};

// Takes `m`, a lock whose holder may need the interpreter lock to give it
// back, with the interpreter lock held: a thread that has to wait gives the
// interpreter lock up meanwhile, then tries again once it has the
// interpreter lock back, so that a thread parked on its way back holds
// neither lock. Once the interpreter finalises, a holder other than the
// caller is parked or will be when it takes the interpreter lock back:
// RuntimeError then, rather than waiting for good.
template <class Mutex>
void lock_with_gil(Mutex &m, const char *what) {
    while (!m.try_lock()) {
        if (interpreter_finalizing()) {
            raisef(PyExc_RuntimeError, "%s is held by a thread that the interpreter's finalisation stopped", what);
        }
        ReleaseGIL released;
        m.lock();
        m.unlock();
    }
}

#ifndef NDEBUG
#define TWK_ASSERT_GIL() assert(PyGILState_Check())
#else
#define TWK_ASSERT_GIL() ((void)0)
#endif

}  // namespace twk
