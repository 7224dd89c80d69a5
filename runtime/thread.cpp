#include "zephane/thread.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/queue_internal.h"
#include "runtime/barrier.h"

struct zp_thread {
  pthread_t thread;
  pthread_mutex_t lock;
  pthread_cond_t condition;
  zp_thread_exit on_exit;
  void* block;
};

namespace {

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
  std::free(t->block);
  std::free(t);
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
  pthread_mutex_init(&t->lock, nullptr);
  pthread_cond_init(&t->condition, nullptr);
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
  if (pthread_create(&t->thread, nullptr, entry, t->block) != 0) {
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
    if (slot < 0 || pthread_equal(thread->thread, pthread_self())) return false;
    zp::queueTopLocked(pool, slot);
    zp::queuePopLocked(pool);
  }
  pthread_join(thread->thread, nullptr);
  pthread_mutex_destroy(&thread->lock);
  pthread_cond_destroy(&thread->condition);
  if (thread->on_exit) thread->on_exit(thread->block);
  std::free(thread->block);
  std::free(thread);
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
