// Scoped release of the interpreter lock around a Java call alone.
#pragma once

#include <Python.h>

#include <cassert>

namespace twk {

class ReleaseGIL {
  public:
    ReleaseGIL() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleaseGIL() { PyEval_RestoreThread(state_); }
    ReleaseGIL(const ReleaseGIL &) = delete;
    ReleaseGIL &operator=(const ReleaseGIL &) = delete;

  private:
    PyThreadState *state_;
};

#ifndef NDEBUG
#define TWK_ASSERT_GIL() assert(PyGILState_Check())
#else
#define TWK_ASSERT_GIL() ((void)0)
#endif

}  // namespace twk
