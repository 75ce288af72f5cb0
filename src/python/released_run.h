// Work of the core done with the interpreter lock released, and stopped by
// Ctrl-C.
//
// run_released(work, cancel, what) runs work(), which must not touch a
// Python object, with the interpreter lock released. Signals reach Python
// only on the main thread, and only when it asks, so there the work runs
// on a helper thread (HelperRun, config_cell.h) while this thread waits and
// lets pending signal handlers run: one that raises (KeyboardInterrupt)
// raises `cancel`, which the work polls, and the handler's exception is
// what the caller gets once the work has stopped. Elsewhere, or when no
// thread can be started, the work runs on the calling thread.
//
// A C++ exception of work() is caught on the thread that ran it (none may
// leave a helper thread): std::bad_alloc becomes MemoryError, any other an
// InternalFault naming `what`. Returns true when work() ran to its end (its
// own result tells how it went); false with an exception set.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>

#include "errors/cancellation.h"
#include "python/config_cell.h"
#include "python/exceptions.h"

namespace plyfold::python {

template <class Work>
bool run_released(Work&& work, CancelFlag& cancel, const char* what) {
  std::string fault;
  bool failed = false;
  bool out_of_memory = false;
  auto run = [&]() noexcept {
    try {
      work();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::exception& error) {
      failed = true;
      try {
        fault = std::string("internal error while ") + what + ": " + error.what();
      } catch (...) {
      }
    } catch (...) {
      failed = true;
    }
  };
  // Asked before the interpreter lock goes: the answer reads its state.
  const bool watch = _PyOS_IsMainThread();
  PyThreadState* saved = PyEval_SaveThread();
  bool interrupted = false;
  bool ran = false;
  if (watch) {
    HelperRun helper(run);
    if (helper.started()) {
      interrupted = helper.wait(saved, true, [&cancel] { cancel.raise(); });
      ran = true;
    }
  }
  if (!ran) run();
  PyEval_RestoreThread(saved);
  if (interrupted) return false;  // the handler's exception is set
  if (out_of_memory) {
    PyErr_NoMemory();
    return false;
  }
  if (failed) {
    raise_internal_fault(fault.empty() ? std::string("unknown error while ") + what : fault);
    return false;
  }
  return true;
}

}  // namespace plyfold::python
