// Dedicated pools: each gets exactly the threads it asked for, whatever other
// threads ask for at the same time, and repeated calls reuse the same arena.
#include <gtest/gtest.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/result_slabs.h"
#include "engine/pool.h"

namespace plyfold {
namespace {

// The concurrency seen inside run_in_pool(k), after a parallel loop has run
// there.
int concurrency_inside(std::optional<uint64_t> k) {
  int seen = -1;
  auto error = run_in_pool(k, [&] {
    std::atomic<int> sum{0};
    tbb::parallel_for(0, 64, [&](int i) { sum += i; });
    seen = sum == 2016 ? tbb::this_task_arena::max_concurrency() : -2;
  });
  EXPECT_FALSE(error.has_value());
  return seen;
}

// True when k tasks of run_in_pool(k) were all running at once: each waits
// (up to a generous limit) for the others, which only k distinct threads can
// satisfy. A pool quietly given fewer threads times out.
bool all_threads_meet(uint64_t k) {
  std::atomic<uint64_t> arrived{0};
  std::atomic<bool> met{true};
  auto error = run_in_pool(k, [&] {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, k, 1),
        [&](const tbb::blocked_range<uint64_t>&) {
          ++arrived;
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (arrived.load() < k) {
            if (std::chrono::steady_clock::now() > limit) {
              met = false;
              return;
            }
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
  return !error.has_value() && met.load();
}

// Callers with the same thread count share one pool (and would wait for each
// other's threads here), so every concurrent caller asks for its own size.
TEST(Pool, DedicatedPoolsGetTheirThreadsWhileOthersRun) {
  const std::vector<uint64_t> sizes = {1, 5, 2, 3, 9};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint64_t k : sizes) {
    threads.emplace_back([k, &wrong] {
      for (int round = 0; round < 10; ++round) {
        if (!all_threads_meet(k)) ++wrong;
        if (concurrency_inside(k) != static_cast<int>(k)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Pool, SharedPoolRunsOnTheCallingThreadsArena) {
  EXPECT_EQ(concurrency_inside(std::nullopt), tbb::this_task_arena::max_concurrency());
}

TEST(Pool, OversizedPoolIsRefusedWithoutRunning) {
  bool ran = false;
  auto error = run_in_pool(uint64_t{5000}, [&] { ran = true; });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(
      error->message,
      "failed to build thread pool with 5000 threads: thread count exceeds the limit of 4096");
  EXPECT_FALSE(ran);
}

// A wake leaves nothing a run could see: many wakes in a row, of the shared
// pool, a one-thread pool, dedicated pools and a pool over the limit, and
// each pool still runs with exactly its threads; the pool over the limit is
// still refused by the run, not built by the wake.
TEST(Pool, WakesLeaveEveryPoolAsItWas) {
  for (int round = 0; round < 100; ++round) {
    wake_pool(std::nullopt);
    for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{5000}}) wake_pool(k);
  }
  EXPECT_EQ(concurrency_inside(std::nullopt), tbb::this_task_arena::max_concurrency());
  for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
    EXPECT_TRUE(all_threads_meet(k)) << k;
    EXPECT_EQ(concurrency_inside(k), static_cast<int>(k));
  }
  bool ran = false;
  EXPECT_TRUE(run_in_pool(uint64_t{5000}, [&] { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

// Texts stored from two threads at once, in sizes around a block's limits
// (a block's quarter, a whole block, more), all read back intact once the
// stores are done: a view never moves, and no text overwrites another. Then
// released one by one, each read just before: a block is never freed while
// a text in it is still held (ASan sees a read of a freed block).
TEST(ResultSlabs, StoredTextsStayIntactAcrossThreadsAndBlocks) {
  const size_t sizes[] = {0, 1, 7, 16383, 16384, 16385, 40000, 65536, 70000};
  std::vector<std::string> texts;
  for (int round = 0; round < 40; ++round) {
    for (size_t size : sizes) {
      std::string text(size, static_cast<char>('a' + texts.size() % 26));
      if (!text.empty()) text.back() = static_cast<char>('0' + round % 10);
      texts.push_back(std::move(text));
    }
  }
  ResultSlabs slabs(ResultSlabs::kSmallBlocks);
  std::vector<ResultSlabs::Stored> stored(texts.size());
  auto error = parallel_each(2, texts.size(), [&](size_t i) { stored[i] = slabs.store(texts[i]); });
  ASSERT_FALSE(error.has_value());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(stored[i].text, texts[i]) << i;
    if (!texts[i].empty()) {
      EXPECT_NE(stored[i].text.data(), texts[i].data()) << i;
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(stored[i].text, texts[i]) << i;
    ResultSlabs::release(stored[i]);
  }
}

}  // namespace
}  // namespace plyfold
