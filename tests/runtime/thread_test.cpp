#include "zephane/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "tests/support/process.h"
#include "tests/support/system.h"
#include "zephane/queue.h"

namespace {

using namespace std::chrono_literals;

// What a thread and its exit callback saw. A pointer to it travels as the first packed argument,
// so the entry function finds it in the first 8 bytes of its block.
struct Probe {
  std::atomic<bool> release{false};     // the entry waits for this before returning
  std::atomic<int> entered{0};
  std::atomic<bool> entryReturned{false};
  std::atomic<zp_thread*> self{nullptr};  // the record, once zp_thread_run has returned it
  int blockSize = 8;                    // the size passed to zp_thread_run
  unsigned char bytes[24] = {};         // the block as the entry saw it
  void* entryBlock = nullptr;
  void* exitBlock = nullptr;
  bool returnedBeforeExit = false;
  int exits = 0;
  std::thread::id exitThread;
};

Probe* probeOf(void* block) {
  Probe* p;
  std::memcpy(&p, block, sizeof p);
  return p;
}

void* recordBlock(void* block) {
  Probe* p = probeOf(block);
  p->entered.fetch_add(1);
  std::memcpy(p->bytes, block, static_cast<size_t>(p->blockSize));
  p->entryBlock = block;
  while (!p->release.load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // returning late shows that stop really waits
  p->entryReturned.store(true);
  return nullptr;
}

void recordExit(void* block) {
  Probe* p = probeOf(block);
  p->exitBlock = block;
  p->returnedBeforeExit = p->entryReturned.load();
  p->exits += 1;
  p->exitThread = std::this_thread::get_id();
}

TEST(ThreadTest, ArgumentBlockHoldsPackedSlots) {
  zp_queue* pool = zp_thread_create(2);
  Probe probe;
  probe.release = true;
  probe.blockSize = 12;
  const int32_t n = -123456;
  zp_thread* t = zp_thread_run(pool, recordBlock, recordExit, 12, &probe, n);
  ASSERT_NE(nullptr, t);
  ASSERT_TRUE(zp_thread_stop(pool, t));
  Probe* p = &probe;
  EXPECT_EQ(0, std::memcmp(probe.bytes, &p, 8));
  EXPECT_EQ(0, std::memcmp(probe.bytes + 8, &n, 4));
  EXPECT_EQ(probe.entryBlock, probe.exitBlock);
  EXPECT_EQ(1, probe.exits);

  // A 64-bit value fills a whole slot; size 20 keeps the low half of the third.
  Probe wide;
  wide.release = true;
  wide.blockSize = 20;
  const int64_t big = 0x1122334455667788LL;
  const int32_t last = 0x0A0B0C0D;
  t = zp_thread_run(pool, recordBlock, recordExit, 20, &wide, big, last);
  ASSERT_NE(nullptr, t);
  ASSERT_TRUE(zp_thread_stop(pool, t));
  EXPECT_EQ(0, std::memcmp(wide.bytes + 8, &big, 8));
  EXPECT_EQ(0, std::memcmp(wide.bytes + 16, &last, 4));
  EXPECT_TRUE(zp_thread_destroy(pool));
}

std::atomic<int> gNullBlocks{0};
void* countNullBlock(void* block) {
  if (!block) gNullBlocks.fetch_add(1);
  return nullptr;
}
void countNullExit(void* block) {
  if (!block) gNullBlocks.fetch_add(1);
}

TEST(ThreadTest, SizeZeroGivesNoBlock) {
  zp_queue* pool = zp_thread_create(1);
  zp_thread* t = zp_thread_run(pool, countNullBlock, countNullExit, 0);
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(zp_thread_stop(pool, t));
  EXPECT_EQ(2, gNullBlocks.load());
  EXPECT_TRUE(zp_thread_destroy(pool));
}

TEST(ThreadTest, StopWaitsForTheEntryThenRunsOnExitOnTheStoppingThread) {
  zp_queue* pool = zp_thread_create(2);
  Probe probe;
  zp_thread* t = zp_thread_run(pool, recordBlock, recordExit, 8, &probe);
  ASSERT_NE(nullptr, t);
  while (probe.entered.load() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0, probe.exits) << "a thread that ends is not stopped until its owner stops it";

  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    probe.release = true;
  });
  EXPECT_TRUE(zp_thread_stop(pool, t));
  EXPECT_TRUE(probe.entryReturned.load());
  EXPECT_TRUE(probe.returnedBeforeExit);
  EXPECT_EQ(1, probe.exits);
  EXPECT_EQ(std::this_thread::get_id(), probe.exitThread);
  releaser.join();

  EXPECT_FALSE(zp_thread_stop(pool, t)) << "a second stop of the same record";
  EXPECT_EQ(1, probe.exits);
  EXPECT_TRUE(zp_thread_destroy(pool));
}

void* returnAtOnce(void*) { return nullptr; }

TEST(ThreadTest, StoppingOneLeavesTheOthersInOrder) {
  zp_queue* pool = zp_thread_create(3);
  zp_thread* t1 = zp_thread_run(pool, returnAtOnce, nullptr, 0);
  zp_thread* t2 = zp_thread_run(pool, returnAtOnce, nullptr, 0);
  zp_thread* t3 = zp_thread_run(pool, returnAtOnce, nullptr, 0);
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_TRUE(zp_thread_stop(pool, t2));
  EXPECT_EQ(2, zp_queue_size(pool));
  EXPECT_EQ(t1, zp_queue_get(pool));

  // t3 is now at the head's far side: the ring wraps once t4 takes the free slot.
  EXPECT_TRUE(zp_thread_stop(pool, t1));
  zp_thread* t4 = zp_thread_run(pool, returnAtOnce, nullptr, 0);
  zp_thread* t5 = zp_thread_run(pool, returnAtOnce, nullptr, 0);
  ASSERT_TRUE(t4 && t5);
  EXPECT_TRUE(zp_thread_stop(pool, t4));
  EXPECT_EQ(t3, zp_queue_get(pool));
  EXPECT_TRUE(zp_thread_stop(pool, t3));
  EXPECT_EQ(t5, zp_queue_get(pool));
  EXPECT_FALSE(zp_thread_destroy(pool)) << "still holds t5";
  EXPECT_TRUE(zp_thread_stop(pool, t5));
  EXPECT_TRUE(zp_thread_destroy(pool));
  EXPECT_TRUE(zp_thread_destroy(nullptr));
}

TEST(ThreadTest, FullPoolStartsNothing) {
  zp_queue* pool = zp_thread_create(2);
  Probe a, b, c;
  zp_thread* ta = zp_thread_run(pool, recordBlock, nullptr, 8, &a);
  zp_thread* tb = zp_thread_run(pool, recordBlock, nullptr, 8, &b);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(nullptr, zp_thread_run(pool, recordBlock, nullptr, 8, &c));
  EXPECT_EQ(nullptr, zp_thread_run(nullptr, recordBlock, nullptr, 8, &c));
  a.release = b.release = true;
  EXPECT_TRUE(zp_thread_stop(pool, ta));
  EXPECT_TRUE(zp_thread_stop(pool, tb));
  EXPECT_EQ(0, c.entered.load());
  EXPECT_TRUE(zp_thread_destroy(pool));
}

TEST(ThreadTest, RefusedThreadLeavesNothingBehind) {
  ZP_SKIP_ON_WINDOWS("way to make the system refuse new threads");
  ASSERT_TRUE(refuseNewThreads());
  zp_queue* pool = zp_thread_create(2);
  Probe probe;
  zp_thread* t = zp_thread_run(pool, recordBlock, recordExit, 8, &probe);
  allowNewThreads();

  EXPECT_EQ(nullptr, t);
  EXPECT_EQ(0, zp_queue_size(pool));
  EXPECT_TRUE(zp_thread_destroy(pool));
  EXPECT_EQ(0, probe.entered.load());
  EXPECT_EQ(0, probe.exits);
}

// The worker takes the record's mutex only after the owner waits on the record's condition, so
// the owner sees "ready" only through a working wait, reset and mutex.
struct Handshake {
  zp_queue* pool;
  std::atomic<zp_thread*> self{nullptr};
  bool ready = false;  // guarded by the record's mutex
  std::atomic<bool> selfStopRefused{false};
};

void* signalOwner(void* block) {
  Handshake* h;
  std::memcpy(&h, block, sizeof h);
  zp_thread* self;
  while (!(self = h->self.load())) std::this_thread::sleep_for(1ms);
  h->selfStopRefused = !zp_thread_stop(h->pool, self);
  zp_thread_lock(h->pool, self);
  h->ready = true;
  zp_thread_reset(h->pool, self);
  zp_thread_unlock(h->pool, self);
  return nullptr;
}

TEST(ThreadTest, LockWaitAndResetCoordinateWithTheThread) {
  Handshake h;
  h.pool = zp_thread_create(1);
  zp_thread* t = zp_thread_run(h.pool, signalOwner, nullptr, 8, &h);
  ASSERT_NE(nullptr, t);
  zp_thread_lock(h.pool, t);
  h.self = t;
  while (!h.ready) zp_thread_wait(h.pool, t);
  zp_thread_unlock(h.pool, t);
  EXPECT_TRUE(zp_thread_stop(h.pool, t));
  EXPECT_TRUE(h.selfStopRefused.load()) << "a thread cannot stop itself";

  // A record that is not in the pool is neither locked nor waited on: these return at once.
  zp_thread_lock(h.pool, t);
  zp_thread_wait(h.pool, t);
  zp_thread_reset(h.pool, t);
  zp_thread_unlock(h.pool, t);
  zp_thread_lock(nullptr, t);
  EXPECT_TRUE(zp_thread_destroy(h.pool));
}

// The engine's window thread stops the main loop while the main loop stops its workers: stops of
// different records of one pool run at the same time.
TEST(ThreadTest, ConcurrentStopsEachTakeTheirOwnRecord) {
  constexpr int kThreads = 8;
  zp_queue* pool = zp_thread_create(kThreads);
  std::vector<Probe> probes(kThreads);
  std::vector<zp_thread*> records;
  for (Probe& p : probes) {
    p.release = true;
    records.push_back(zp_thread_run(pool, recordBlock, recordExit, 8, &p));
    ASSERT_NE(nullptr, records.back());
  }
  std::vector<std::thread> stoppers;
  std::atomic<int> stopped{0};
  for (zp_thread* r : records) {
    stoppers.emplace_back([&, r] { stopped += zp_thread_stop(pool, r) ? 1 : 0; });
  }
  for (std::thread& s : stoppers) s.join();
  EXPECT_EQ(kThreads, stopped.load());
  for (Probe& p : probes) EXPECT_EQ(1, p.exits);
  EXPECT_TRUE(zp_thread_destroy(pool));
}

// Records run one after another on the threads the library keeps: an entry may stop a record
// that finished before it, even one that ran on its own thread, and only its own record is
// refused; many records in a row each run once and are stopped once.
struct Chain {
  zp_queue* pool;
  zp_thread* earlier = nullptr;
  std::atomic<zp_thread*> self{nullptr};
  std::atomic<bool> stoppedEarlier{false};
  std::atomic<bool> selfRefused{false};
  std::atomic<int> runs{0};
};

void* stopEarlier(void* block) {
  Chain* c;
  std::memcpy(&c, block, sizeof c);
  c->runs.fetch_add(1);
  zp_thread* self;
  while (!(self = c->self.load())) std::this_thread::sleep_for(1ms);
  c->selfRefused = !zp_thread_stop(c->pool, self);
  if (c->earlier != nullptr) c->stoppedEarlier = zp_thread_stop(c->pool, c->earlier);
  return nullptr;
}

void* countRun(void* block) {
  Chain* c;
  std::memcpy(&c, block, sizeof c);
  c->runs.fetch_add(1);
  return nullptr;
}

TEST(ThreadTest, RecordsRunOneAfterAnotherOnKeptThreads) {
  Chain chain;
  chain.pool = zp_thread_create(4);
  for (int i = 0; i < 200; ++i) {
    zp_thread* t = zp_thread_run(chain.pool, countRun, nullptr, 8, &chain);
    ASSERT_NE(nullptr, t);
    ASSERT_TRUE(zp_thread_stop(chain.pool, t));
    ASSERT_FALSE(zp_thread_stop(chain.pool, t));
  }
  EXPECT_EQ(200, chain.runs.load());

  chain.earlier = zp_thread_run(chain.pool, countRun, nullptr, 8, &chain);
  ASSERT_NE(nullptr, chain.earlier);
  while (chain.runs.load() < 201) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // its thread is idle again, and likely takes the next
  zp_thread* later = zp_thread_run(chain.pool, stopEarlier, nullptr, 8, &chain);
  ASSERT_NE(nullptr, later);
  chain.self = later;
  EXPECT_TRUE(zp_thread_stop(chain.pool, later));
  EXPECT_TRUE(chain.selfRefused.load());
  EXPECT_TRUE(chain.stoppedEarlier.load());
  EXPECT_TRUE(zp_thread_destroy(chain.pool));
}

// A child made by fork has none of its parent's threads: records it starts get threads of
// their own.
TEST(ThreadTest, ForkedChildStartsThreadsOfItsOwn) {
  ZP_SKIP_ON_WINDOWS("fork");
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
#endif
  Chain chain;
  chain.pool = zp_thread_create(2);
  zp_thread* t = zp_thread_run(chain.pool, countRun, nullptr, 8, &chain);
  ASSERT_NE(nullptr, t);
  ASSERT_TRUE(zp_thread_stop(chain.pool, t));  // its thread now waits for the next record
  int pid = forkChild([] {
#ifndef _WIN32
    alarm(20);  // a record handed to a thread the child does not have would wait for ever
#endif
    Chain child;
    child.pool = zp_thread_create(2);
    for (int i = 0; i < 3; ++i) {
      zp_thread* record = zp_thread_run(child.pool, countRun, nullptr, 8, &child);
      if (record == nullptr || !zp_thread_stop(child.pool, record)) return 1;
    }
    return child.runs.load() == 3 && zp_thread_destroy(child.pool) ? 0 : 2;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, waitProgram(pid));
  EXPECT_TRUE(zp_thread_destroy(chain.pool));
}

}  // namespace
