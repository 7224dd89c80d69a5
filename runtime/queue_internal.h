// The queue record and its lock-held moves, shared with the thread pool, whose lookup and removal
// of a record must happen as one step under the pool's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zephane/queue.h"

struct zp_queue {
  void** items;
  // Written only under the lock; atomic so that the lock-free snapshots (size, is_empty,
  // is_full) read a whole value while another thread pushes or pops.
  std::atomic<int32_t> head;
  std::atomic<int32_t> tail;
  std::atomic<int32_t> count;
  int32_t capacity;
  std::mutex lock;
};

namespace zp {

// Each of these expects the caller to hold q->lock.

// Slot of the first item equal to item, from head towards tail, or -1.
int queueSlotOfLocked(const zp_queue* q, const void* item);
// Moves the item in slot to the head, keeping the order of the others.
void queueTopLocked(zp_queue* q, int slot);
// Removes and returns the first item; NULL when empty.
void* queuePopLocked(zp_queue* q);

}  // namespace zp
