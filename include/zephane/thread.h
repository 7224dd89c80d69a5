/* A pool of POSIX worker threads with packed argument blocks and exit callbacks.
 *
 * A pool is a zp_queue whose items are zp_thread records; its capacity is the greatest number of
 * threads it holds at once. A zp_thread pointer is the thread's identity: every function below
 * finds the thread by comparing that pointer with the pool's items, and does nothing for a
 * pointer that is not in the pool (never started there, or already stopped).
 *
 * A thread stays in the pool after its entry function returned, until zp_thread_stop waits for
 * that, runs its exit callback on the stopping thread and releases it. Stopping does not ask a
 * thread to end: the entry function must return by itself. Entries run on system threads the
 * library keeps: one whose entry returned takes the next record started within a few seconds,
 * so a record's thread may have run others before it (thread-local values included). A child
 * made by fork starts threads of its own.
 *
 * The pool's lock guards membership only; it is never held while a record's mutex is taken,
 * while waiting or running an exit callback. zp_thread_run is called by one thread at a
 * time for a given pool; zp_thread_stop may run on several threads at once for different
 * records, but never on the thread it stops. */
#ifndef ZEPHANE_THREAD_H
#define ZEPHANE_THREAD_H

#include "zephane/export.h"
#include "zephane/queue.h"

ZP_BEGIN_C

typedef struct zp_thread zp_thread;

/* The thread's body, in the start-routine form of POSIX threads: it gets the argument block
 * (NULL when the block size was 0); its result is ignored. */
typedef void* (*zp_thread_entry)(void* block);
/* Runs on the thread that calls zp_thread_stop, after the entry function returned, with the same
 * block; the block is freed right after it. */
typedef void (*zp_thread_exit)(void* block);

/* New empty pool of capacity threads: a zp_queue; release it with zp_thread_destroy. */
ZP_API zp_queue* zp_thread_create(int capacity);
/* true when the pool is NULL, or empty and now released; false (pool kept) while it holds
 * threads. Stop every thread first. */
ZP_API bool zp_thread_destroy(zp_queue* pool);

/* Starts entry on a thread (an idle one of the library's, else a new one) and appends its
 * record to the pool. The arguments after size
 * are packed into a new block as consecutive 8-byte slots, one per argument in order: a pointer
 * or 64-bit integer fills its slot, a 32-bit integer the low 4 bytes (little-endian). The block
 * keeps the first size bytes: (pointer p, int32 n) with size 12 gives p in bytes 0-7 and n in
 * bytes 8-11. Pass only pointers and integers (no floating-point values). size 0 gives no block.
 * on_exit may be NULL. Returns the record, or NULL when the pool is NULL or full or the thread
 * could not be started (nothing is then left behind). */
ZP_API zp_thread* zp_thread_run(zp_queue* pool, zp_thread_entry entry, zp_thread_exit on_exit,
                                int size, ...);
/* Removes the record from the pool in one step under the pool's lock, waits as long as the entry
 * function runs, calls on_exit(block) on this thread, frees the block and the record. true when the record was in the pool; a second stop of the same record gives
 * false. */
ZP_API bool zp_thread_stop(zp_queue* pool, zp_thread* thread);

/* Per-thread mutex (default kind) and condition for the callers' own coordination; the library
 * holds neither. lock waits for the mutex; the thread that locked it unlocks it. */
ZP_API void zp_thread_lock(zp_queue* pool, zp_thread* thread);
ZP_API void zp_thread_unlock(zp_queue* pool, zp_thread* thread);
/* Wakes one thread waiting in zp_thread_wait on this record; a signal with no waiter is lost. */
ZP_API void zp_thread_reset(zp_queue* pool, zp_thread* thread);
/* Waits on the record's condition; the caller holds the record's mutex (zp_thread_lock), which
 * is released during the wait and held again on return. No time-out and no predicate: the wait
 * may end without a signal, so the caller re-checks its own state. */
ZP_API void zp_thread_wait(zp_queue* pool, zp_thread* thread);

ZP_END_C

#endif
