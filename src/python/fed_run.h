// Running work on a helper thread while the calling thread produces its
// input.
//
// run_released (config_cell.h) gathers everything first and then processes
// it with the interpreter lock released. For a list of dicts, gathering is
// serialisation, done with the interpreter lock held on one thread; run_fed
// overlaps it with the processing: the work starts at once on a helper
// thread while this thread, interpreter lock held, calls feed(bool bounded),
// which hands the work its input through a queue of the caller's and may
// call Python. When feed returns, the interpreter lock is released until the
// work ends; on the main thread pending signal handlers run every
// kSignalPoll, as in run_released.
//
// The work holds no configuration lock (it runs on a copy, see
// ConfigCell::copy_for_run) and never needs the interpreter lock, so neither
// thread can wait for the other while holding what the other needs.
//
// feed returns false with an exception set to give up; `stop` must then make
// the work end soon (it is called after the cancel flag goes up, and also
// when a signal handler raises). Without a helper thread, feed runs first
// with `bounded` false (it must not wait for the work) and the work runs
// after it, here.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "errors/cancellation.h"
#include "errors/core_error.h"
#include "python/config_cell.h"
#include "python/exceptions.h"

namespace plyfold::python {

// work(const CancelFlag*) -> Result<T>, noexcept in effect: an exception
// escaping it is reported as InternalFault. Returns the work's result, or
// nullopt with an exception set (feed failed, a signal handler raised, or
// the work threw).
template <class T, class Work, class Feed, class Stop>
std::optional<Result<T>> run_fed(Work&& work, Feed&& feed, Stop&& stop) {
  std::optional<Result<T>> outcome;
  std::string fault;
  CancelFlag cancel;
  auto run = [&]() noexcept {
    try {
      try {
        outcome.emplace(work(&cancel));
      } catch (const std::bad_alloc&) {
        fault = "out of memory while processing";
      } catch (const std::exception& error) {
        fault = std::string("internal error while processing: ") + error.what();
      }
    } catch (...) {
      outcome.reset();  // the fault stays empty: reported as unknown
    }
  };
  HelperRun helper(run);  // no thread: feed everything first, then run here
  const bool threaded = helper.started();
  bool fed = false;
  try {
    fed = feed(threaded);
  } catch (...) {
    PyErr_NoMemory();  // the only exception gathering can throw
  }
  if (!fed) {
    cancel.raise();
    stop();
  }
  // Asked before the interpreter lock goes: the answer reads its state.
  const bool watch = fed && _PyOS_IsMainThread();
  bool interrupted = false;
  PyThreadState* saved = PyEval_SaveThread();
  if (!threaded) {
    if (fed) run();
  } else {
    interrupted = helper.wait(saved, watch, [&] {
      cancel.raise();
      stop();
    });
  }
  PyEval_RestoreThread(saved);
  if (!fed || interrupted) return std::nullopt;  // the exception is set
  if (!outcome)
    raise_internal_fault(fault.empty() ? "unknown internal error while processing" : fault);
  return outcome;
}

}  // namespace plyfold::python
