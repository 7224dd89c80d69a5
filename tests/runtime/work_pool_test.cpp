/*
 * Runs zp::WorkPool with no threads, where submit runs the job itself before it returns, and with
 * one or more. The jobs write to locals of the test, so the assertions read those only after
 * waitIdle, waitFor or an inline submit. The last test limits the jobs in flight by submitting a
 * new one only when an older one is committed.
 */
#include "runtime/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(WorkPoolTest, RunsEveryJobAndContainsExceptions) {
  for (unsigned threads : {0u, 1u, 4u}) {
    SCOPED_TRACE(threads);
    // Declared before the pool, so it outlives the jobs that hold a reference to it.
    std::atomic<int> ran{0};
    zp::WorkPool pool(threads);
    EXPECT_EQ(threads, pool.threads());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.submit([&ran, i] {
        ran.fetch_add(1);
        if (i % 10 == 0) throw std::runtime_error("a job that throws");
        // An int is no std::exception, so this needs a pool that catches other types too.
        if (i % 25 == 1) throw 42;
      }));
    }
    pool.waitIdle();
    EXPECT_EQ(200, ran.load());
    // The 20 multiples of 10 below 200 throw, and so do 1, 26, 51 up to 176, which are 8 more; no
    // i is in both sets.
    EXPECT_EQ(28u, pool.failures());
    pool.stop();
    EXPECT_FALSE(pool.submit([&ran] { ran.fetch_add(1); }));
    EXPECT_EQ(200, ran.load());
  }
}

TEST(WorkPoolTest, ZeroThreadsRunOnTheSubmittingThread) {
  zp::WorkPool pool(0);
  std::thread::id ranOn;
  zp::JobDone done;
  ASSERT_TRUE(pool.submit([&] { ranOn = std::this_thread::get_id(); }, &done));
  EXPECT_TRUE(done.done());  // before submit returned
  EXPECT_EQ(std::this_thread::get_id(), ranOn);
}

// The package maker's pattern: job i is submitted once it is within a window of the last
// committed job, and each job is committed in order as soon as it is done, also when it threw.
TEST(WorkPoolTest, OrderedWindowCommitsInOrder) {
  constexpr size_t kJobs = 64;
  constexpr size_t kWindow = 4;
  for (unsigned threads : {0u, 3u}) {
    SCOPED_TRACE(threads);
    zp::WorkPool pool(threads);
    std::vector<zp::JobDone> done(kJobs);
    std::vector<int> built(kJobs, 0);
    std::atomic<size_t> inFlight{0};
    std::atomic<size_t> maxInFlight{0};
    std::vector<size_t> committed;
    size_t submitted = 0;
    auto submitUpTo = [&](size_t end) {
      for (; submitted < end && submitted < kJobs; ++submitted) {
        // Copied for the job, because submitted moves on while the job waits to run.
        size_t i = submitted;
        pool.submit(
            [&, i] {
              size_t now = inFlight.fetch_add(1) + 1;
              size_t seen = maxInFlight.load();
              // A failed exchange reloads seen, so the loop ends once the stored maximum is at
              // least now.
              while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
              }
              built[i] = 1;
              inFlight.fetch_sub(1);
              if (i == 5) throw std::runtime_error("packing failed");
            },
            &done[i]);
      }
    };
    submitUpTo(kWindow);
    for (size_t i = 0; i < kJobs; ++i) {
      pool.waitFor(done[i]);
      EXPECT_EQ(1, built[i]);
      committed.push_back(i);
      // After job 0 is committed the limit is 5, so job 4 goes in and at most four jobs are
      // uncommitted.
      submitUpTo(i + 1 + kWindow);
    }
    EXPECT_EQ(kJobs, committed.size());
    EXPECT_LE(maxInFlight.load(), kWindow);
    EXPECT_EQ(1u, pool.failures());
  }
}

}  // namespace
