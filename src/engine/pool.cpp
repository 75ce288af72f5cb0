#include "engine/pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace plyfold {
namespace {

// A dedicated pool larger than this is refused rather than built: beyond it
// thread creation alone would swamp any machine.
constexpr uint64_t kMaxDedicatedThreads = 4096;

std::string pool_error_message(uint64_t threads, const std::string& reason) {
  return "failed to build thread pool with " + std::to_string(threads) + " threads: " + reason;
}

// The scheduler's process-wide worker cap, raised once to the largest pool
// allowed. A global_control is in effect while it lives, and when several
// live the scheduler applies the smallest, so exactly one is ever made and it
// is never destroyed (leaked on purpose: tearing the scheduler down from a
// static destructor races with worker threads still parked in it at exit).
// It is a ceiling, not a demand, and starts no thread by itself. It must be
// in place before the scheduler first starts: the scheduler reads the cap
// once when it starts and a later raise can lose a race with another thread
// starting it, leaving every arena capped at the machine's size. So every
// parallel run, on the shared pool too, passes through here first.
void ensure_worker_cap() {
  static tbb::global_control* const cap = new tbb::global_control(
      tbb::global_control::max_allowed_parallelism, kMaxDedicatedThreads + 1);
  (void)cap;
}

// The arenas of every thread count asked for so far, created under `mutex`
// and, like the cap, never destroyed. An arena's address stays valid once
// published, so callers use it after the lock is released.
struct DedicatedPools {
  std::mutex mutex;
  std::map<uint64_t, std::unique_ptr<tbb::task_arena>> arenas;
};

// The arena of k threads, built on first use. Throws what the scheduler
// throws (std::system_error when it cannot create threads, bad_alloc).
tbb::task_arena& arena_for(uint64_t k) {
  static DedicatedPools* const pools = new DedicatedPools();
  std::lock_guard<std::mutex> lock(pools->mutex);
  std::unique_ptr<tbb::task_arena>& slot = pools->arenas[k];
  if (!slot) {
    // One slot is kept for the calling thread, which joins the work; the
    // other k - 1 are filled by the scheduler's workers.
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(k), 1);
    arena->initialize();
    slot = std::move(arena);
  }
  return *slot;
}

}  // namespace

uint64_t pool_thread_count(std::optional<uint64_t> num_threads) {
  if (num_threads) return *num_threads;
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 4 : cpus;
}

std::optional<CoreError> run_in_pool(std::optional<uint64_t> num_threads,
                                     const std::function<void()>& work) {
  ensure_worker_cap();
  if (!num_threads) {
    work();
    return std::nullopt;
  }
  const uint64_t k = *num_threads;
  if (k > kMaxDedicatedThreads) {
    return config_error(pool_error_message(
        k, "thread count exceeds the limit of " + std::to_string(kMaxDedicatedThreads)));
  }
  tbb::task_arena* arena = nullptr;
  try {
    arena = &arena_for(k);
  } catch (const std::system_error& e) {
    return config_error(pool_error_message(k, e.what()));
  }
  arena->execute(work);
  return std::nullopt;
}

void wake_pool(std::optional<uint64_t> num_threads) noexcept {
  if (pool_thread_count(num_threads) < 2) return;
  try {
    ensure_worker_cap();
    // An empty task: what wakes a worker is that the pool has one to take,
    // and a worker that has just run one looks for more before it sleeps.
    if (!num_threads) {
      tbb::this_task_arena::enqueue([] {});
    } else if (*num_threads <= kMaxDedicatedThreads) {
      arena_for(*num_threads).enqueue([] {});
    }
  } catch (...) {
    // No thread could be started or no task allocated: the run finds the
    // same and reports it, or runs without the wake.
  }
}

std::optional<CoreError> parallel_each(std::optional<uint64_t> num_threads, size_t count,
                                       const std::function<void(size_t)>& body) {
  return run_in_pool(num_threads, [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1),
                      [&](const tbb::blocked_range<size_t>& range) {
                        for (size_t i = range.begin(); i != range.end(); ++i) body(i);
                      });
  });
}

}  // namespace plyfold
