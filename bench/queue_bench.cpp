// Push/pop cost of zp_queue, beside a mutex-guarded std::deque doing the same work as the
// reference: the ring must not be slower than the obvious container with a lock.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <mutex>

#include "zephane/queue.h"

namespace {

void* itemOf(int64_t i) { return reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)); }

// One thread: a push at the back and a pop at the front per iteration, the ring half full so
// that head and tail keep wrapping.
void BM_QueuePushPop(benchmark::State& state) {
  zp_queue* q = zp_queue_create(1024);
  for (int i = 0; i < 512; ++i) zp_queue_push_back(q, itemOf(i));
  int64_t n = 0;
  for (auto _ : state) {
    zp_queue_push_back(q, itemOf(n++));
    benchmark::DoNotOptimize(zp_queue_pop(q));
  }
  zp_queue_destroy(q);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushPop);

void BM_DequeMutexPushPop(benchmark::State& state) {
  std::deque<void*> q;
  std::mutex lock;
  for (int i = 0; i < 512; ++i) q.push_back(itemOf(i));
  int64_t n = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(lock);
      q.push_back(itemOf(n++));
    }
    void* out;
    {
      std::lock_guard<std::mutex> guard(lock);
      out = q.front();
      q.pop_front();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequeMutexPushPop);

// Several threads pushing and popping one shared queue, as the engine's threads do.
zp_queue* gShared = nullptr;

void BM_QueueSharedPushPop(benchmark::State& state) {
  if (state.thread_index() == 0) gShared = zp_queue_create(4096);
  int64_t n = 0;
  for (auto _ : state) {
    zp_queue_push_back(gShared, itemOf(n++));
    benchmark::DoNotOptimize(zp_queue_pop(gShared));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    zp_queue_destroy(gShared);
    gShared = nullptr;
  }
}
BENCHMARK(BM_QueueSharedPushPop)->Threads(1)->Threads(2)->Threads(4);

std::deque<void*>* gDeque = nullptr;
std::mutex gDequeLock;

void BM_DequeMutexSharedPushPop(benchmark::State& state) {
  if (state.thread_index() == 0) gDeque = new std::deque<void*>;
  int64_t n = 0;
  for (auto _ : state) {
    void* out = nullptr;
    {
      std::lock_guard<std::mutex> guard(gDequeLock);
      gDeque->push_back(itemOf(n++));
    }
    {
      std::lock_guard<std::mutex> guard(gDequeLock);
      if (!gDeque->empty()) {
        out = gDeque->front();
        gDeque->pop_front();
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete gDeque;
    gDeque = nullptr;
  }
}
BENCHMARK(BM_DequeMutexSharedPushPop)->Threads(1)->Threads(2)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
