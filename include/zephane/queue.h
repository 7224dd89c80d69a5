/* A bounded ring of item pointers with its own lock that never blocks.
 *
 * A full queue refuses a push at once and an empty one yields NULL at once; consumers poll.
 * Items are opaque and stay the caller's: nothing here frees one. A NULL item may be stored, but
 * zp_queue_pop and zp_queue_get then answer NULL as for an empty queue.
 *
 * Slots: the items occupy the slots from the head slot to the tail slot, wrapping from the last
 * slot to slot 0. When the last item leaves, head and tail stay on its slot (only zp_queue_clear
 * moves them back to 0), so the next push lands there. Positions taken and returned by
 * zp_queue_index, zp_queue_find and zp_queue_top are raw slot numbers (0 .. capacity - 1), not
 * places in the order of the items.
 *
 * Threads: pushes, pop, get, index, find and top hold the queue's lock for their whole work, so
 * several threads may push and pop one queue at once. is_full, is_empty and size read without
 * the lock, and the item get returns may leave at once: their answers are snapshots. clear, swap
 * and destroy take no lock; the caller makes sure no other thread uses the queues involved
 * meanwhile.
 *
 * Every function accepts a NULL queue and answers its neutral result: false for the pushes, NULL
 * for pop, get and index, -1 for find, 0 for size, true for is_full and is_empty. */
#ifndef ZEPHANE_QUEUE_H
#define ZEPHANE_QUEUE_H

#include "zephane/export.h"

ZP_BEGIN_C

typedef struct zp_queue zp_queue;

/* The test of zp_queue_find: true when item is the one sought. It runs under the queue's lock
 * and must not call functions on the same queue. */
typedef bool (*zp_queue_match)(void* item, const void* key);

/* New empty queue of capacity slots (at least 1; a smaller capacity gives NULL), head = tail = 0.
 * The slot array is allocated here once; no other operation allocates. */
ZP_API zp_queue* zp_queue_create(int capacity);
/* Releases the lock, the slots and the record; not the items. */
ZP_API void zp_queue_destroy(zp_queue* q);
/* head = tail = count = 0; the items are not released. */
ZP_API void zp_queue_clear(zp_queue* q);

/* true when item was stored after the last item (or before the first); false when full. */
ZP_API bool zp_queue_push_back(zp_queue* q, void* item);
ZP_API bool zp_queue_push_front(zp_queue* q, void* item);
/* The first item, removed; NULL when empty. */
ZP_API void* zp_queue_pop(zp_queue* q);
/* The first item, left in place; NULL when empty. */
ZP_API void* zp_queue_get(zp_queue* q);
/* The item in that slot when the slot is occupied, else NULL. */
ZP_API void* zp_queue_index(zp_queue* q, int slot);
/* Slot of the first item, from head towards tail, for which match(item, key) is true, or -1.
 * *out_item (when out_item is not NULL) receives that item, or NULL when none matched. */
ZP_API int zp_queue_find(zp_queue* q, const void* key, zp_queue_match match, void** out_item);
/* Makes the item in that slot the first one, keeping the order of the others; head, tail and
 * count stay. Nothing happens for the head slot, an unoccupied slot or a capacity of 1. */
ZP_API void zp_queue_top(zp_queue* q, int slot);
/* The two queues exchange their slots, capacities, counts, heads and tails; each keeps its own
 * lock. Nothing happens when either is NULL. */
ZP_API void zp_queue_swap(zp_queue* a, zp_queue* b);

ZP_API bool zp_queue_is_full(zp_queue* q);
ZP_API bool zp_queue_is_empty(zp_queue* q);
ZP_API int zp_queue_size(zp_queue* q);

ZP_END_C

#endif
