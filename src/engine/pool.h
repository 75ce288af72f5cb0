// Where parallel work runs: the process-wide oneTBB pool, or a dedicated
// pool of exactly k threads.
//
// A dedicated pool is a task arena of concurrency k. Arenas are built on
// first use of each k and kept for the life of the process: building and
// dropping one per call costs milliseconds and leaves memory behind inside
// the scheduler, so repeated calls must reuse them. The scheduler's
// process-wide worker cap is raised once, before its first use, to the
// largest pool allowed, so that no arena is ever capped below what it asked
// for (the scheduler would otherwise print a warning and quietly hand out
// fewer threads) and no call's cap can shrink another call's pool. All
// parallel work of the library must therefore go through run_in_pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "errors/core_error.h"

namespace plyfold {

// Runs work inside the chosen pool and waits for it. Parallel algorithms
// called from work use that pool. Fails (E005) only when a dedicated pool
// cannot be built; work then does not run. Safe to call from any number of
// threads at once, with the same or different thread counts.
std::optional<CoreError> run_in_pool(std::optional<uint64_t> num_threads,
                                     const std::function<void()>& work);

// Runs body(i) for each i below count, in parallel inside the chosen pool,
// and waits for all of them; the calls must be independent. Fails as
// run_in_pool does, before any call.
std::optional<CoreError> parallel_each(std::optional<uint64_t> num_threads, size_t count,
                                       const std::function<void(size_t)>& body);

// Wakes the chosen pool's threads for parallel work about to start, without
// waiting for them. A worker that has gone to sleep takes tens of
// microseconds to run again, which a batch of small documents pays at the
// start of every parallel run it makes after a pause; called before work
// done on the calling thread alone (reading a batch's items), the wake
// overlaps that work instead. Does nothing for a pool of one thread or one
// that cannot be built: the run that follows reports that itself.
void wake_pool(std::optional<uint64_t> num_threads) noexcept;

// Threads a split may use: num_threads when set, else the logical CPUs.
uint64_t pool_thread_count(std::optional<uint64_t> num_threads);

}  // namespace plyfold
