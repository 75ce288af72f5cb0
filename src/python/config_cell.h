// ConfigCell: a Plyfold object's configuration behind its lock.
//
// The lock is a mutex with a poisoned state. Two access patterns exist:
// update() runs a short change with the interpreter lock held (builders and
// the configuration writer); run_released() releases the interpreter lock
// first and then holds the configuration lock for a whole execution. Nothing
// waits for the interpreter lock while the configuration lock is held. When a
// C++ exception interrupts a holder, the record may be half-changed, so the
// lock is poisoned for the life of the object and every later access fails.
//
// Ctrl-C during a long execution: signals are delivered to the main thread,
// and Python only runs their handlers when that thread asks. So a large run
// started on the main thread is handed to a helper thread, and the main
// thread waits for it, retaking the interpreter lock every kSignalPoll to
// run pending handlers. When one raises (KeyboardInterrupt, or whatever the
// handler throws), the run's cancel flag goes up, the walkers stop at their
// next poll, the helper is joined and the handler's exception is returned;
// nothing of the run is kept. Small runs and runs on other threads stay on
// the calling thread: a thread costs tens of microseconds, and only the main
// thread ever sees a signal.
#pragma once

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/driver.h"
#include "builder/config.h"
#include "engine/pool.h"
#include "python/exceptions.h"

namespace plyfold::python {

// How often a waiting main thread looks for pending signals.
inline constexpr std::chrono::milliseconds kSignalPoll{20};

// run() on a helper thread, and the wait for it.
class HelperRun {
 public:
  // Starts run() on a new thread; started() is false when none could be
  // started (std::system_error or bad_alloc), and run() has not run.
  template <class Run>
  explicit HelperRun(Run& run) noexcept {
    try {
      thread_ = std::thread([this, &run] {
        run();
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        signal_.notify_one();
      });
    } catch (...) {
    }
  }
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;
  ~HelperRun() {
    if (thread_.joinable()) thread_.join();
  }

  bool started() const { return thread_.joinable(); }

  // Waits, interpreter lock released as `saved`, until run() has returned,
  // then joins the thread. When `watch` (the main thread), the interpreter
  // lock is retaken every kSignalPoll to run pending signal handlers; when
  // one raises, on_interrupt() is called once and the wait goes on to the
  // join, the handler's exception staying set. Returns whether one raised.
  template <class OnInterrupt>
  bool wait(PyThreadState*& saved, bool watch, OnInterrupt&& on_interrupt) noexcept {
    bool interrupted = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!signal_.wait_for(lock, kSignalPoll, [&] { return done_; })) {
      if (!watch || interrupted) continue;  // only the join is left
      lock.unlock();
      PyEval_RestoreThread(saved);
      if (PyErr_CheckSignals() < 0) {
        interrupted = true;
        on_interrupt();
      }
      saved = PyEval_SaveThread();
      lock.lock();
    }
    lock.unlock();
    thread_.join();
    return interrupted;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool done_ = false;
  std::thread thread_;
};

class ConfigCell {
 public:
  static constexpr std::string_view kUnknownFault =
      "unknown internal error while the configuration lock was held";

  explicit ConfigCell(Config config) : config_(std::move(config)) {}
  ConfigCell(const ConfigCell&) = delete;
  ConfigCell& operator=(const ConfigCell&) = delete;

  // Runs change(Config&) under the lock, interpreter lock held. `change` must
  // not call into Python. Returns false with RuntimeError (poisoned lock) or
  // InternalFault (the change threw) set.
  template <class Change>
  bool update(Change&& change) {
    std::string fault;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (poisoned_) {
        lock.unlock();
        raise_poisoned_lock();
        return false;
      }
      try {
        change(config_);
        return true;
      } catch (...) {
        poisoned_ = true;
        fault = describe_current_exception();
      }
    }
    raise_internal_fault(fault.empty() ? kUnknownFault : fault);
    return false;
  }

  // Runs at or above this many input bytes go to a helper thread when called
  // on the main thread (about a millisecond of work), so that Ctrl-C is seen.
  static constexpr size_t kInterruptibleBytes = size_t{1} << 20;

  // Releases the interpreter lock, then runs
  // work(const Config&, const CancelFlag*) -> Result<T> under the
  // configuration lock, and takes the interpreter lock back after unlocking.
  // The work must not touch Python objects. `input_bytes` sizes the run (see
  // kInterruptibleBytes). A poisoned lock gives the E005 error that carries
  // the RuntimeError text. Returns nullopt with an exception set when a C++
  // exception poisoned the lock (InternalFault) or a signal handler raised.
  template <class T, class Work>
  std::optional<Result<T>> run_released(size_t input_bytes, Work&& work) {
    std::optional<Result<T>> outcome;
    std::string fault;
    CancelFlag cancel;
    auto run = [&] { run_locked<T>(work, &cancel, outcome, fault); };
    // Asked before the interpreter lock goes: the answer reads its state.
    const bool watch = input_bytes >= kInterruptibleBytes && _PyOS_IsMainThread();
    PyThreadState* saved = PyEval_SaveThread();
    bool interrupted = false;
    if (!watch || !run_watched(run, saved, cancel, interrupted)) run();
    PyEval_RestoreThread(saved);
    if (interrupted) return std::nullopt;  // the handler's exception is set
    if (!outcome) raise_internal_fault(fault.empty() ? kUnknownFault : fault);
    return outcome;
  }

  // How a run's large str input and result may be converted: split on the
  // pool of the configuration's num_threads. Asked with the interpreter
  // lock held, so it never waits: while a run of another thread holds the
  // configuration (or the lock is poisoned, and the run fails anyway) the
  // text is converted by the calling thread alone.
  TextThreads text_threads() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return {};
    return {true, config_.num_threads};
  }

  // Wakes the pool a batch of `documents` will run on when it runs them in
  // parallel (engine/pool.h), before the batch's items are read with the
  // interpreter lock held. Asked as text_threads is, without waiting: while
  // another run holds the configuration nothing is woken.
  void wake_pool_for(size_t documents) {
    std::optional<uint64_t> threads;
    {
      std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
      if (!lock.owns_lock() || poisoned_ || !runs_in_parallel(config_, documents)) return;
      threads = config_.num_threads;
    }
    wake_pool(threads);
  }

  // The configuration as a long access would find it, copied under a short
  // one, for a run that must not hold the lock: one fed with input while it
  // runs (python/fed_run.h), since holding the lock while waiting for a
  // thread that needs the interpreter lock could deadlock. A poisoned lock
  // gives the E005 error run_released gives; nullopt with InternalFault set
  // when the copy throws.
  std::optional<Result<Config>> copy_for_run() {
    std::optional<Result<Config>> copy;
    std::string fault;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      try {
        if (poisoned_) {
          copy.emplace(
              config_error("Python error: RuntimeError: " + std::string(kPoisonedLockMessage)));
        } else {
          copy.emplace(config_);
        }
      } catch (...) {
        fault = describe_current_exception();
      }
    }
    if (!copy) raise_internal_fault(fault.empty() ? kUnknownFault : fault);
    return copy;
  }

 private:
  // Runs `run` on a helper thread while this (main) thread, interpreter lock
  // released as `saved`, waits and lets pending signal handlers run. Returns
  // false, having run nothing, when no thread can be started. On return the
  // helper has finished; `interrupted` tells whether a handler raised, in
  // which case its exception is pending in this thread's state.
  template <class Run>
  static bool run_watched(Run& run, PyThreadState*& saved, CancelFlag& cancel,
                          bool& interrupted) noexcept {
    HelperRun helper(run);
    if (!helper.started()) return false;  // run on this thread
    interrupted = helper.wait(saved, true, [&cancel] { cancel.raise(); });
    return true;
  }

  template <class T, class Work>
  void run_locked(Work& work, const CancelFlag* cancel, std::optional<Result<T>>& outcome,
                  std::string& fault) noexcept {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    try {
      lock.lock();
    } catch (...) {
      fault = describe_current_exception();
      return;
    }
    try {
      if (poisoned_) {
        outcome.emplace(
            config_error("Python error: RuntimeError: " + std::string(kPoisonedLockMessage)));
      } else {
        outcome.emplace(work(static_cast<const Config&>(config_), cancel));
      }
    } catch (...) {
      outcome.reset();
      poisoned_ = true;
      fault = describe_current_exception();
    }
  }

  // The text of the exception being handled; empty if even that fails.
  static std::string describe_current_exception() noexcept {
    try {
      try {
        throw;
      } catch (const std::bad_alloc&) {
        return "out of memory while the configuration lock was held";
      } catch (const std::exception& error) {
        return std::string("internal error while the configuration lock was held: ") + error.what();
      }
    } catch (...) {
    }
    return std::string();
  }

  std::mutex mutex_;
  bool poisoned_ = false;
  Config config_;
};

}  // namespace plyfold::python
