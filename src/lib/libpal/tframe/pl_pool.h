// Threaded work framework: the thread pool (named workers, one task queue
// each, tasks handed out in turn, wait until idle) and the two staging
// buffers that feed it blocks of data.
//
// mbuf sits between one reader and one consumer thread, so that reading
// and hashing or counting overlap; mbuf2 hands one block to each pool task.
// Both are allocated once per user and reset for every range.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "basic/pl_basic.h"
#include "comm/pl_comm.h"
#include "os/pl_os.h"

// ---- thread pool ------------------------------------------------------------
#define THREAD_POOL_NAME_SIZE 256

typedef void (*thread_pool_fn)(void *arg);

struct thread_pool_param {
    int32_t nthreads;   // 0: one per processor; the count used is written back
    const char *name;   // workers are named "<name>_<index>"
    const void *extra;  // NULL or 16 bytes handed to every worker at its start
};

struct thread_pool;

// A task record carries its own queue link, so a hand-out costs one allocation.
struct thread_pool_task {
    pl_queue_link link;
    thread_pool_fn fn;  // NULL is allowed and skipped
    void *arg;
};

struct thread_pool_workq {
    std::atomic<int32_t> run;      // 1 while the worker should run
    os_thread *thread;
    pl_queue *hq;                  // unbounded, intrusive
    std::atomic<int32_t> pending;  // handed to this worker and not finished
    char name[THREAD_POOL_NAME_SIZE];
    thread_pool *pool;
    pl_queue_link wake;            // queued by the exit to end the worker's wait
};

struct thread_pool {
    int32_t nthreads;
    std::atomic<uint32_t> counter;  // hand-outs so far; wraps, never reset
    thread_pool_workq *workq;
    pcond *idle;                    // signalled when the last pending task ends
    bool bind_cpus;                 // a worker per processor, no shared last cache: each keeps to its own
};

// NULL when anything fails, a worker that did not start included.
thread_pool *thread_pool_init(thread_pool_param *param);
// Stops and joins every worker (a running task is finished, never
// cancelled), drops the tasks still queued without running them, frees the
// pool; 0.
int thread_ctx_exit(thread_pool *pool);
// Hands one task to the next worker in turn (worker 1 first, worker 0 for
// a one-worker pool); 0, or -1 when the task could not be queued. Safe to
// call from several threads.
int thead_ctx_create(thread_pool *pool, thread_pool_fn fn, void *arg);
// Tasks handed out and not yet finished, over all workers.
int64_t thread_pool_pending(thread_pool *pool);
// 0 once no task is pending, -2 when ms milliseconds passed first (-1
// waits without limit).
int thread_pool_wait_idle(thread_pool *pool, int ms);
// The body of every worker thread; workq is its thread_pool_workq.
void *thread_pool_worker(void *workq);

// ---- mbuf: staging buffer, one producer and one consumer ---------------------
// Block k (counted from the last reset) lives at data + k * block_size and
// is never reused before the next reset: a range holds at most nblocks
// blocks.
struct mbuf {
    uint64_t all_size;
    uint64_t block_size;
    uint64_t filled;        // committed and not yet released
    uint64_t nblocks;       // all_size / block_size
    uint8_t *data;          // all_size bytes, not cleared
    uint8_t *short_block;   // last committed block shorter than block_size, or NULL
    uint64_t short_len;
    int32_t rd;             // blocks released since the reset
    int32_t wr;             // blocks committed since the reset
    os_mutex *lock;         // guards filled, rd, wr, lens and the short block
    pcond *consumed;        // signalled when a release leaves none committed: the producer's wake-up
    pcond *committed;       // signalled per batch of commits (see mbuf_alloc_unref): the consumer's wake-up
    uint64_t *lens;         // committed length of every block
};

// NULL for all_size below 3, block_size 0, all_size below block_size or
// when memory runs out.
mbuf *mbuf_init(uint64_t all_size, uint64_t block_size);
// 0, or -1 for NULL.
int mbuf_exit(mbuf *ctx);
// Starts a new range; the consumer must have released every block.
void mbuf_reset(mbuf *ctx);

// Producer: the next block to fill, or NULL when the range is full.
uint8_t *mbuf_get_wblock(mbuf *ctx);
// Commits the block from mbuf_get_wblock with size bytes (1 .. block_size);
// 0, or -1 (nothing committed) for a bad size or a full range. The
// consumer is woken once per 64 KiB of blocks, by a short block, by the
// last block of the buffer and by mbuf_wait_drained; a consumer that
// waits with a time-out sees every commit when it looks again.
int mbuf_alloc_unref(mbuf *ctx, uint64_t size);
// Waits up to ms (-1: no limit) until every committed block is released;
// answers whether that is so. Wakes the consumer first.
bool mbuf_wait_drained(mbuf *ctx, int ms);
bool mbuf_all_consumed(mbuf *ctx);

// Consumer: waits up to ms (-1: no limit) for the next committed block;
// NULL when none came. len gets its committed length.
uint8_t *mbuf_wait_rblock(mbuf *ctx, uint64_t *len, int ms);
uint8_t *mbuf_peek_rblock(mbuf *ctx, uint64_t *len);
// Releases the block from mbuf_wait_rblock or mbuf_peek_rblock; 0, or -1
// when no committed block is held.
int mbuf_free_rblock(mbuf *ctx);
// The committed blocks from the next one on, at most max of them and up to
// and including the first short one: their count (0 when none is
// committed) and, in bytes, their lengths added up. They lie back to back.
uint64_t mbuf_peek_rblocks(mbuf *ctx, uint64_t max, uint64_t *bytes);
// Releases n committed blocks at once; 0, or -1 (none released) when fewer
// are committed.
int mbuf_free_rblocks(mbuf *ctx, uint64_t n);

// ---- mbuf2: block array, one block per pool task -----------------------------
struct mbuf2_block {
    uint8_t *data;  // set when handed out
    uint64_t len;   // the user's fields
    uint32_t index;
    void *owner;
};

struct mbuf2 {
    uint64_t block_size;
    uint64_t max_idx;       // all_size / block_size: blocks handed out per range
    uint64_t alloc_idx;     // blocks handed out since the last clear
    uint8_t *data;          // all_size / block_size rounded up blocks, not cleared
    mbuf2_block *blocks;    // as many descriptors, in the same allocation as the record
};

// NULL for all_size below 3, block_size 0 or when memory runs out.
mbuf2 *mbuf2_init(uint64_t all_size, uint64_t block_size);
// 0 (NULL too).
int mbuf2_free(mbuf2 *ctx);
void mbuf2_clear(mbuf2 *ctx);
// The next block of the range, or NULL (with a check message) past max_idx.
// Hand-outs come from one thread; nothing is locked.
mbuf2_block *mbuf2_get_block(mbuf2 *ctx);
