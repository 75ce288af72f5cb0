// Cooperative cancellation of a long run.
//
// The caller owns a CancelFlag and raises it from another thread (the Python
// module does so when Ctrl-C arrives while the interpreter lock is released).
// Long loops poll it at a coarse grain, through a CancelPoll, and stop early;
// whatever they built is then thrown away, since the driver turns a raised
// flag into an error before any output leaves the core. A null flag means the
// run cannot be cancelled, and every poll is one predictable branch.
#pragma once

#include <atomic>
#include <cstdint>

#include "errors/core_error.h"

namespace plyfold {

class CancelFlag {
 public:
  void raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
  bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

// True when flag is set and raised.
inline bool cancel_requested(const CancelFlag* flag) noexcept {
  return flag != nullptr && flag->raised();
}

// Counts units of work (tokens, members, items) and reads the flag once per
// kInterval of them: a relaxed load per few thousand units costs nothing
// measurable, and a few thousand tokens take microseconds, well inside the
// time a person waits after pressing Ctrl-C.
class CancelPoll {
 public:
  static constexpr uint32_t kInterval = 4096;

  explicit CancelPoll(const CancelFlag* flag) noexcept : flag_(flag) {}

  // Counts one unit; true when the run must stop.
  bool tick() noexcept {
    if (--countdown_ != 0) return false;
    countdown_ = kInterval;
    return cancel_requested(flag_);
  }

 private:
  const CancelFlag* flag_;
  uint32_t countdown_ = kInterval;
};

// The error a cancelled run returns. Callers that raised the flag know why
// and report their own reason (the Python module re-raises the signal's
// exception); this text is only what other callers see.
inline CoreError cancelled_error() { return config_error("processing was cancelled"); }

}  // namespace plyfold
