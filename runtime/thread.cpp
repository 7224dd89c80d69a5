#include "zephane/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "runtime/queue_internal.h"
#include "runtime/barrier.h"

struct zp_thread {
  pthread_t thread;  // the carrier running the entry
  pthread_mutex_t lock;
  pthread_cond_t condition;
  zp_thread_entry entry;
  zp_thread_exit on_exit;
  void* block;
  // Whether the entry has returned: what a stop waits for. Set under endLock; read alone only to
  // tell whether the entry runs on the calling thread.
  pthread_mutex_t endLock;
  pthread_cond_t ended;
  std::atomic<bool> done;
};

namespace {

// Carriers: the system threads that run the records' entries, one record after another. Making
// a thread costs more than a short entry does (an update's old loop starts one per file), so a
// carrier whose entry returned waits a few seconds for the next record before it ends.
constexpr int kCarrierIdleSeconds = 5;

struct Carrier {
  pthread_t thread;
  pthread_cond_t wake;
  zp_thread* job;  // guarded by the carriers' lock; null while idle
};

struct Carriers {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::vector<Carrier*> idle;
};

#ifndef _WIN32
void forgetCarriersInChild();
#endif

// Never destroyed: idle carriers may still wait on it while the process ends.
Carriers& carriers() {
  static Carriers* all = [] {
#ifndef _WIN32
    // A child made by fork has none of the parent's carriers.
    pthread_atfork(nullptr, nullptr, forgetCarriersInChild);
#endif
    return new Carriers;
  }();
  return *all;
}

#ifndef _WIN32
void forgetCarriersInChild() {
  Carriers& all = carriers();
  pthread_mutex_init(&all.lock, nullptr);
  all.idle.clear();  // their records are the parent's; what they hold is lost with them
}
#endif

// Waits (the carriers' lock held) until a record is handed over or the idle time is over; false
// when the carrier is to end, no longer listed as idle.
bool awaitJob(Carriers& all, Carrier* carrier) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kCarrierIdleSeconds;
  while (carrier->job == nullptr) {
    if (pthread_cond_timedwait(&carrier->wake, &all.lock, &until) == ETIMEDOUT &&
        carrier->job == nullptr) {
      all.idle.erase(std::find(all.idle.begin(), all.idle.end(), carrier));
      return false;
    }
  }
  return true;
}

void* carrierMain(void* argument) {
  auto* carrier = static_cast<Carrier*>(argument);
  Carriers& all = carriers();
  pthread_mutex_lock(&all.lock);
  for (;;) {
    zp_thread* t = carrier->job;
    pthread_mutex_unlock(&all.lock);
    t->entry(t->block);
    // The last touch of the record: a stop waiting for it may release it at once.
    pthread_mutex_lock(&t->endLock);
    t->done = true;
    pthread_cond_signal(&t->ended);
    pthread_mutex_unlock(&t->endLock);

    pthread_mutex_lock(&all.lock);
    carrier->job = nullptr;
    all.idle.push_back(carrier);
    if (!awaitJob(all, carrier)) break;
  }
  pthread_mutex_unlock(&all.lock);
  pthread_cond_destroy(&carrier->wake);
  delete carrier;
  return nullptr;
}

// Hands the record to an idle carrier, or to a new one; false when no thread could be had.
bool startCarrier(zp_thread* t) {
  Carriers& all = carriers();
  pthread_mutex_lock(&all.lock);
  if (!all.idle.empty()) {
    Carrier* carrier = all.idle.back();
    all.idle.pop_back();
    carrier->job = t;
    t->thread = carrier->thread;
    pthread_cond_signal(&carrier->wake);
    pthread_mutex_unlock(&all.lock);
    return true;
  }
  pthread_mutex_unlock(&all.lock);
  auto* carrier = new (std::nothrow) Carrier{};
  if (carrier == nullptr) return false;
  pthread_cond_init(&carrier->wake, nullptr);
  carrier->job = t;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The record is known to no one else until zp_thread_run returns it, so its thread may be
  // written after the carrier started.
  bool started = pthread_create(&t->thread, &attributes, carrierMain, carrier) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    pthread_cond_destroy(&carrier->wake);
    delete carrier;
  }
  return started;
}

using Guard = std::lock_guard<std::mutex>;

// Membership is decided under the pool's lock; what the caller then does with the record happens
// after that lock is released, so the library never holds two locks at once.
bool inPool(zp_queue* pool, const zp_thread* t) {
  if (!pool || !t || zp_queue_is_empty(pool)) return false;
  Guard guard(pool->lock);
  return zp::queueSlotOfLocked(pool, t) >= 0;
}

// Takes the record out of the pool in the same locked step that found it, so two threads
// stopping different records never remove each other's.
bool removeFromPool(zp_queue* pool, const zp_thread* t) {
  Guard guard(pool->lock);
  int slot = zp::queueSlotOfLocked(pool, t);
  if (slot < 0) return false;
  zp::queueTopLocked(pool, slot);
  zp::queuePopLocked(pool);
  return true;
}

void releaseRecord(zp_thread* t) {
  pthread_mutex_destroy(&t->lock);
  pthread_cond_destroy(&t->condition);
  pthread_mutex_destroy(&t->endLock);
  pthread_cond_destroy(&t->ended);
  std::free(t->block);
  std::free(t);
}

// Whether the record's entry is running on the calling thread (a carrier that ran it before and
// runs another record now is not stopping itself).
bool runsHere(const zp_thread* t) {
  return !t->done.load() && pthread_equal(t->thread, pthread_self());
}

}  // namespace

ZP_BEGIN_C

ZP_API zp_queue* zp_thread_create(int capacity) { return zp_queue_create(capacity); }

ZP_API bool zp_thread_destroy(zp_queue* pool) {
  if (!pool) return true;
  if (!zp_queue_is_empty(pool)) return false;
  zp_queue_destroy(pool);
  return true;
}

ZP_API zp_thread* zp_thread_run(zp_queue* pool, zp_thread_entry entry, zp_thread_exit on_exit,
                                int size, ...) {
  if (!pool || !entry || zp_queue_is_full(pool)) return nullptr;
  auto* t = static_cast<zp_thread*>(std::calloc(1, sizeof(zp_thread)));
  if (!t) return nullptr;
  new (&t->done) std::atomic<bool>(false);
  pthread_mutex_init(&t->lock, nullptr);
  pthread_cond_init(&t->condition, nullptr);
  pthread_mutex_init(&t->endLock, nullptr);
  pthread_cond_init(&t->ended, nullptr);
  t->entry = entry;
  t->on_exit = on_exit;

  if (size > 0) {
    t->block = std::malloc(static_cast<size_t>(size));
    if (!t->block) {
      releaseRecord(t);
      return nullptr;
    }
    // Every argument occupies an 8-byte slot as the caller's ABI passed it; a 32-bit integer
    // lands in the low half (little-endian), and only the first size bytes are kept.
    va_list args;
    va_start(args, size);
    auto* out = static_cast<unsigned char*>(t->block);
    for (int at = 0; at < size; at += 8) {
      uint64_t slot = va_arg(args, uint64_t);
      std::memcpy(out + at, &slot, size - at < 8 ? static_cast<size_t>(size - at) : 8);
    }
    va_end(args);
  }

  // The slot is taken before the thread exists: a thread that started could otherwise find no
  // room left and be neither joinable through the pool nor stoppable.
  if (!zp_queue_push_back(pool, t)) {
    releaseRecord(t);
    return nullptr;
  }
  if (!startCarrier(t)) {
    // Nothing may stay behind that a later stop would wait on.
    removeFromPool(pool, t);
    releaseRecord(t);
    return nullptr;
  }
  return t;
}

static bool threadStop(zp_queue* pool, zp_thread* thread) {
  if (!pool || !thread || zp_queue_is_empty(pool)) return false;
  {
    // A thread joining itself would wait for ever; refuse before the record leaves the pool.
    Guard guard(pool->lock);
    int slot = zp::queueSlotOfLocked(pool, thread);
    if (slot < 0 || runsHere(thread)) return false;
    zp::queueTopLocked(pool, slot);
    zp::queuePopLocked(pool);
  }
  pthread_mutex_lock(&thread->endLock);
  while (!thread->done) pthread_cond_wait(&thread->ended, &thread->endLock);
  pthread_mutex_unlock(&thread->endLock);
  if (thread->on_exit) thread->on_exit(thread->block);
  releaseRecord(thread);
  return true;
}

ZP_API bool zp_thread_stop(zp_queue* pool, zp_thread* thread) {
  return zp::guard<bool>(false, [&] { return threadStop(pool, thread); });
}

ZP_API void zp_thread_lock(zp_queue* pool, zp_thread* thread) {
  if (inPool(pool, thread)) pthread_mutex_lock(&thread->lock);
}

ZP_API void zp_thread_unlock(zp_queue* pool, zp_thread* thread) {
  if (inPool(pool, thread)) pthread_mutex_unlock(&thread->lock);
}

ZP_API void zp_thread_reset(zp_queue* pool, zp_thread* thread) {
  if (inPool(pool, thread)) pthread_cond_signal(&thread->condition);
}

ZP_API void zp_thread_wait(zp_queue* pool, zp_thread* thread) {
  if (inPool(pool, thread)) pthread_cond_wait(&thread->condition, &thread->lock);
}

ZP_END_C
