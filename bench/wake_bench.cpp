// What one hand-over costs the update's main loop on this machine, whatever the loop does around
// it: the loop wakes a sleeping worker with a task, sleeps until the worker reports, and is woken.
// The worker here "transfers" for a set time, busy (a worker inflating and digesting keeps its
// processor) or asleep (one waiting for the network). The CPU column is the sleeping side's CPU
// time per hand-over (Google Benchmark's CPU timer measures the benchmark's own thread), so it is
// the main loop's floor for each file: times the files, over the install's seconds, it is the
// least share of a core the loop can take with one sleep per file.
//
// The reference beside it is the same exchange with the sleeping side spinning instead (no sleep,
// no wake): its CPU time is the whole wait, which is what sleeping saves.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One sleeper's wake-up, as the engine's main loop and pooled workers have it: a flag under a
// lock and a condition.
struct Wake {
  std::mutex lock;
  std::condition_variable cv;
  bool pending = false;

  void post() {
    {
      std::lock_guard<std::mutex> guard(lock);
      pending = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> guard(lock);
    cv.wait(guard, [this] { return pending; });
    pending = false;
  }
};

void transfer(std::chrono::microseconds length, bool busy) {
  if (!busy) {
    std::this_thread::sleep_for(length);
    return;
  }
  const Clock::time_point until = Clock::now() + length;
  while (Clock::now() < until) {
  }
}

// Arguments: the transfer's length in microseconds, and 1 for a busy worker, 0 for a sleeping one.
void BM_HandOver(benchmark::State& state) {
  const std::chrono::microseconds length(state.range(0));
  const bool busy = state.range(1) != 0;
  Wake toWorker, toLoop;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (;;) {
      toWorker.wait();
      if (done.load()) return;
      transfer(length, busy);
      toLoop.post();
    }
  });
  for (auto _ : state) {
    toWorker.post();
    toLoop.wait();
  }
  done.store(true);
  toWorker.post();
  worker.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOver)
    ->ArgNames({"us", "busy"})
    ->Args({100, 1})
    ->Args({500, 1})
    ->Args({500, 0})
    ->UseRealTime();

// The reference: the same exchange through flags that both sides spin on.
void BM_HandOverSpinning(benchmark::State& state) {
  const std::chrono::microseconds length(state.range(0));
  std::atomic<int64_t> handed{0}, reported{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    int64_t seen = 0;
    while (!done.load()) {
      if (handed.load() == seen) continue;
      ++seen;
      transfer(length, true);
      reported.store(seen);
    }
  });
  int64_t n = 0;
  for (auto _ : state) {
    handed.store(++n);
    while (reported.load() != n) {
    }
  }
  done.store(true);
  worker.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOverSpinning)->ArgNames({"us"})->Arg(100)->Arg(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
