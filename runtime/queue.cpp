#include "zephane/queue.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "runtime/queue_internal.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The neighbouring slots without a division: pushes and pops are the queue's hot path.
int nextSlot(const zp_queue* q, int slot) { return slot + 1 == q->capacity ? 0 : slot + 1; }
int previousSlot(const zp_queue* q, int slot) { return slot == 0 ? q->capacity - 1 : slot - 1; }

using Guard = std::lock_guard<std::mutex>;

// Occupied slots run from head to tail, wrapping past the last slot. An empty queue occupies
// nothing, although head and tail still name the slot its last item left.
bool occupiedLocked(const zp_queue* q, int slot) {
  if (q->count.load(kRelaxed) == 0 || slot < 0 || slot >= q->capacity) return false;
  int head = q->head.load(kRelaxed);
  int tail = q->tail.load(kRelaxed);
  if (head <= tail) return slot >= head && slot <= tail;
  return slot <= tail || slot >= head;
}

}  // namespace

namespace zp {

int queueSlotOfLocked(const zp_queue* q, const void* item) {
  int count = q->count.load(kRelaxed);
  int slot = q->head.load(kRelaxed);
  for (int i = 0; i < count; ++i, slot = nextSlot(q, slot)) {
    if (q->items[slot] == item) return slot;
  }
  return -1;
}

void queueTopLocked(zp_queue* q, int slot) {
  int head = q->head.load(kRelaxed);
  if (q->capacity <= 1 || slot == head || !occupiedLocked(q, slot)) return;
  void** items = q->items;
  void* chosen = items[slot];
  if (slot > head) {
    for (int i = slot; i > head; --i) items[i] = items[i - 1];
  } else {
    // The range wraps: the part from head to the last slot shifts up, the last slot's item
    // crosses over to slot 0, and the part below the chosen slot shifts up behind it.
    int last = q->capacity - 1;
    void* crossing = items[last];
    for (int i = last; i > head; --i) items[i] = items[i - 1];
    for (int i = slot; i > 0; --i) items[i] = items[i - 1];
    items[0] = crossing;
  }
  items[head] = chosen;
}

void* queuePopLocked(zp_queue* q) {
  int count = q->count.load(kRelaxed);
  if (count == 0) return nullptr;
  int head = q->head.load(kRelaxed);
  void* item = q->items[head];
  q->count.store(count - 1, kRelaxed);
  // The last item leaving keeps head (and tail) on its slot: the next push lands there.
  if (count > 1) q->head.store(nextSlot(q, head), kRelaxed);
  return item;
}

}  // namespace zp

ZP_BEGIN_C

ZP_API zp_queue* zp_queue_create(int capacity) {
  if (capacity < 1) return nullptr;
  void** items = static_cast<void**>(std::calloc(static_cast<size_t>(capacity), sizeof(void*)));
  if (!items) return nullptr;
  zp_queue* q = new (std::nothrow) zp_queue;
  if (!q) {
    std::free(items);
    return nullptr;
  }
  q->items = items;
  q->head.store(0, kRelaxed);
  q->tail.store(0, kRelaxed);
  q->count.store(0, kRelaxed);
  q->capacity = capacity;
  return q;
}

ZP_API void zp_queue_destroy(zp_queue* q) {
  if (!q) return;
  std::free(q->items);
  delete q;
}

ZP_API void zp_queue_clear(zp_queue* q) {
  if (!q) return;
  q->head.store(0, kRelaxed);
  q->tail.store(0, kRelaxed);
  q->count.store(0, kRelaxed);
}

ZP_API bool zp_queue_push_back(zp_queue* q, void* item) {
  if (!q) return false;
  Guard guard(q->lock);
  int count = q->count.load(kRelaxed);
  if (count == q->capacity) return false;
  int tail = q->tail.load(kRelaxed);
  if (count > 0) {
    tail = nextSlot(q, tail);
    q->tail.store(tail, kRelaxed);
  }
  q->items[tail] = item;
  q->count.store(count + 1, kRelaxed);
  return true;
}

ZP_API bool zp_queue_push_front(zp_queue* q, void* item) {
  if (!q) return false;
  Guard guard(q->lock);
  int count = q->count.load(kRelaxed);
  if (count == q->capacity) return false;
  int head = q->head.load(kRelaxed);
  if (count > 0) {
    head = previousSlot(q, head);
    q->head.store(head, kRelaxed);
  }
  q->items[head] = item;
  q->count.store(count + 1, kRelaxed);
  return true;
}

ZP_API void* zp_queue_pop(zp_queue* q) {
  if (!q) return nullptr;
  Guard guard(q->lock);
  return zp::queuePopLocked(q);
}

ZP_API void* zp_queue_get(zp_queue* q) {
  if (!q) return nullptr;
  // Taken under the lock: the slot's pointer may be written by a push at this moment.
  Guard guard(q->lock);
  return q->count.load(kRelaxed) > 0 ? q->items[q->head.load(kRelaxed)] : nullptr;
}

ZP_API void* zp_queue_index(zp_queue* q, int slot) {
  if (!q) return nullptr;
  Guard guard(q->lock);
  return occupiedLocked(q, slot) ? q->items[slot] : nullptr;
}

ZP_API int zp_queue_find(zp_queue* q, const void* key, zp_queue_match match, void** out_item) {
  if (out_item) *out_item = nullptr;
  if (!q || !match) return -1;
  Guard guard(q->lock);
  int count = q->count.load(kRelaxed);
  int slot = q->head.load(kRelaxed);
  for (int i = 0; i < count; ++i, slot = nextSlot(q, slot)) {
    if (match(q->items[slot], key)) {
      if (out_item) *out_item = q->items[slot];
      return slot;
    }
  }
  return -1;
}

ZP_API void zp_queue_top(zp_queue* q, int slot) {
  if (!q) return;
  Guard guard(q->lock);
  zp::queueTopLocked(q, slot);
}

ZP_API void zp_queue_swap(zp_queue* a, zp_queue* b) {
  if (!a || !b || a == b) return;
  std::swap(a->items, b->items);
  std::swap(a->capacity, b->capacity);
  auto exchange = [](std::atomic<int32_t>& x, std::atomic<int32_t>& y) {
    int32_t t = x.load(kRelaxed);
    x.store(y.load(kRelaxed), kRelaxed);
    y.store(t, kRelaxed);
  };
  exchange(a->head, b->head);
  exchange(a->tail, b->tail);
  exchange(a->count, b->count);
}

ZP_API bool zp_queue_is_full(zp_queue* q) {
  return !q || q->count.load(kRelaxed) == q->capacity;
}

ZP_API bool zp_queue_is_empty(zp_queue* q) { return !q || q->count.load(kRelaxed) == 0; }

ZP_API int zp_queue_size(zp_queue* q) { return q ? q->count.load(kRelaxed) : 0; }

ZP_END_C
