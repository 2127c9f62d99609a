// Byte-value counter: reads a source range by range with positioned reads
// and counts the 256 byte values, either on a thread pool (the caller reads
// and queues one block per task) or through one consumer thread fed by a
// staging buffer (the caller reads while the consumer counts).
//
// The first range sets how many blocks a range may have; later ranges must
// not be longer. The staging memory itself is a small ring of blocks that
// is reused within a range: a buffer as long as the range (64 MiB for the
// byte-count job) would be written by the reads and read back by the
// counting from main memory, while a ring of a few MiB stays in the cache
// and keeps counting close to the speed of the reads.
//
// A source whose reads may run side by side (a sized local file) is read
// by the pool tasks themselves: one thread copying from the page cache is
// slower than the workers counting, so the reads are spread as well. Then
// each worker gets one task that claims the range's blocks in turn and
// reads each a piece at a time into the same memory, which stays in its
// cache; handing out blocks one by one kept workers waiting for their
// turn.
//
// Short ranges (small blocks a few at a time) are counted on the calling
// thread: handing a range of a few KiB to the consumer or the pool costs
// two thread wake-ups, far more than counting it.
//
// Short reads inside a range are continued, so a block shorter than the
// chunk only ever ends a range or the source.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/pl_file.h"
#include "os/pl_os.h"
#include "tframe/pl_bcount.h"
#include "tframe/pl_pool.h"

namespace {

// Staging memory aimed at: room for every worker to hold a block while
// the reader fills the next ones, small enough to stay in the cache.
constexpr uint64_t BCOUNT_RING_BYTES = 16ULL << 20;

// Read buffers start on a page: the system copies into a buffer off a page
// boundary at a fraction of its speed.
constexpr size_t BCOUNT_ALIGN = 4096;

// Longest first range after which every range is counted on the calling
// thread, by default: instead of the consumer, and instead of the pool,
// whose hand-out and wake-ups cost more a range than the consumer's.
constexpr int64_t BCOUNT_WHOLE_BYTES = 256 * 1024;
constexpr int64_t BCOUNT_WHOLE_POOL_BYTES = 1024 * 1024;

int64_t bcount_os_file_pread(void *source, void *buf, int64_t len, int64_t offset)
{
    return os_file_pread((os_file *)source, buf, len, offset);
}

uint64_t bcount_blocks(uint64_t length, uint64_t chunk)
{
    return length / chunk + (length % chunk != 0);
}

// Blocks in the staging ring: at least two, so reading and counting
// overlap, and never more than a range may use.
uint64_t bcount_ring_blocks(uint64_t room, uint64_t chunk, uint64_t most)
{
    uint64_t n = std::clamp<uint64_t>(BCOUNT_RING_BYTES / chunk, 2, std::max<uint64_t>(most, 2));
    return std::min(n, room);
}

void bcount_read_error(file_bcount *ctx)
{
    if (ctx->read == bcount_os_file_pread) {
        os_file_last_vperror(NULL, ctx->errp);
        return;
    }
    pl_assert(ctx->vperror!=NULL);
    pl_err spare;
    ctx->vperror(ctx->source, ctx->errp ? ctx->errp : &spare);
}

// Reads want bytes at pos into buf, continuing after short reads until the
// block is full or the source ends. Answers the bytes read (fewer than want
// only at the end of the source) or -1 with the parcel filled (unless
// report is false: pool tasks leave that to the caller's thread).
int64_t bcount_read_block(file_bcount *ctx, uint8_t *buf, uint64_t want, int64_t pos, bool report = true)
{
    uint64_t got = 0;
    while (got < want) {
        int64_t n = ctx->read(ctx->source, buf + got, (int64_t)(want - got), pos + (int64_t)got);
        if (n < 0) {
            if (report) bcount_read_error(ctx);
            return -1;
        }
        if (n == 0) break;
        if ((uint64_t)n > want - got) {
            if (!report) return -1;
            PL_ERR_SET(ctx->errp, -2, "read of %llu bytes at %lld answered %lld",
                       (unsigned long long)(want - got), (long long)(pos + (int64_t)got), (long long)n);
            return -1;
        }
        got += (uint64_t)n;
    }
    return (int64_t)got;
}

// Reads the block at pos of the range that starts at offset, as
// bcount_read_block does; a range whose source ends before its first byte
// fails with -110.
int64_t bcount_read_next(file_bcount *ctx, uint8_t *buf, uint64_t want, int64_t pos, int64_t offset)
{
    int64_t got = bcount_read_block(ctx, buf, want, pos);
    if (got != 0 || pos != offset) return got;
    PL_ERR_SET(ctx->errp, -110, "%s", verr2str(-110));
    return -1;
}

void bcount_set_timeout(file_bcount *ctx)
{
    PL_ERR_SET(ctx->errp, -40, "%s", verr2str(-40));
}

bool bcount_range_fits(file_bcount *ctx, int64_t length)
{
    if (bcount_blocks((uint64_t)length, ctx->chunk) <= ctx->room) return true;
    PL_ERR_SET(ctx->errp, -2, "range of %lld bytes is longer than the first range (%llu blocks of %llu)",
               (long long)length, (unsigned long long)ctx->room, (unsigned long long)ctx->chunk);
    return false;
}

// ---- pool path ------------------------------------------------------------------

int bcount_pool_wait(file_bcount *ctx)
{
    if (thread_pool_wait_idle(ctx->pool, ctx->timeout_ms) == 0) return 0;
    pl_log(LOG2_ERR, "thread_pool_wait_idle timeout !!!");
    bcount_set_timeout(ctx);
    return -1;
}

// Waits until the task counting staging block slot has released it.
int bcount_pool_wait_slot(file_bcount *ctx, uint32_t slot)
{
    int64_t deadline = os_clock_ms() + ctx->timeout_ms;
    while (ctx->busy[slot].load(std::memory_order_acquire)) {
        int64_t left = deadline - os_clock_ms();
        if (left <= 0) {
            pl_log(LOG2_ERR, "thread_pool_wait_idle timeout !!!");
            bcount_set_timeout(ctx);
            return -1;
        }
        // Released blocks signal the event; it is only a hint to look again.
        pcond_wait(ctx->freed, (int)std::min<int64_t>(left, 10));
    }
    return 0;
}

int bcount_pool_stage(file_bcount *ctx, int64_t length)
{
    ctx->room = bcount_blocks((uint64_t)length, ctx->chunk);
    const uint64_t nthreads = (uint64_t)std::max(ctx->pool->nthreads, 1);
    // Tasks that read their own blocks need one block each.
    uint64_t n = ctx->read_mt ? std::min(ctx->room, nthreads)
                              : bcount_ring_blocks(ctx->room, ctx->chunk, nthreads + 1);
    ctx->mb2 = mbuf2_init(std::max<uint64_t>(n * ctx->chunk, 3), ctx->chunk);
    ctx->busy = ctx->mb2 ? (std::atomic<uint8_t> *)os_calloc(n, sizeof(std::atomic<uint8_t>)) : NULL;
    ctx->freed = ctx->busy ? pcond_new() : NULL;
    if (ctx->freed) return 0;
    os_free(ctx->busy);
    ctx->busy = NULL;
    mbuf2_free(ctx->mb2);
    ctx->mb2 = NULL;
    PL_ERR_SET(ctx->errp, -8, "staging buffer for %lld bytes (chunk %llu) could not be made", (long long)length,
               (unsigned long long)ctx->chunk);
    return -1;
}

// Adds the counts of a read_mt range to the totals.
void bcount_add_range_counts(file_bcount *ctx)
{
    mutex_lock(ctx->lock);
    for (int i = 0; i < 256; i++) ctx->counts[i] += ctx->mt_counts[i];
    mutex_unlock(ctx->lock);
}

// Pool path over a source that takes reads from several threads at once:
// the caller queues one task per worker, and the tasks claim the range's
// blocks and read and count them, so reading from the page cache runs on
// every worker instead of one. Tasks never touch the parcel: after the
// pool is idle, with no read running, the caller fills it from the
// source's error. Blocks are read in no particular order, so a range that
// fails adds nothing to the counts (rather than whichever of its blocks
// happened to be read).
int bcount_pool_mt(file_bcount *ctx, int64_t offset, int64_t length)
{
    // A range that timed out is still being counted: its tasks go on with
    // its blocks, so they are waited for, and its counts join the totals as
    // the pool path's would, unless one of its reads failed.
    if (ctx->mt_pending) {
        if (bcount_pool_wait(ctx) != 0) return -1;
        ctx->mt_pending = 0;
        if (!ctx->mt_failed.load()) bcount_add_range_counts(ctx);
    }
    ctx->mt_got.store(0);
    ctx->mt_failed.store(0);
    ctx->mt_end.store(0);
    ctx->mt_errno.store(0);
    memset(ctx->mt_counts, 0, sizeof ctx->mt_counts);
    ctx->mt_off = offset;
    ctx->mt_stop = offset + length;
    ctx->mt_blocks = bcount_blocks((uint64_t)length, ctx->chunk);
    ctx->mt_next.store(0);
    const uint64_t ntask = std::min<uint64_t>({ctx->mt_blocks, ctx->mb2->max_idx, (uint64_t)ctx->pool->nthreads});
    for (uint64_t i = 0; i < ntask; i++) {
        // The staging block (and its record) belongs to its task until the
        // pool is idle.
        mbuf2_block *blk = mbuf2_get_block(ctx->mb2);
        blk->owner = ctx;
        if (thead_ctx_create(ctx->pool, file_bcount_read_task, blk) != 0) file_bcount_read_task(blk);
    }
    if (bcount_pool_wait(ctx) != 0) {
        ctx->mt_pending = 1;
        return -1;
    }
    ctx->range_bytes = ctx->mt_got.load();
    if (ctx->mt_failed.load()) {
        // The default reader's error is the errno of the task that failed.
        errno = ctx->mt_errno.load();
        bcount_read_error(ctx);
        return -1;
    }
    if (ctx->range_bytes == 0) {
        PL_ERR_SET(ctx->errp, -110, "%s", verr2str(-110));
        return -1;
    }
    bcount_add_range_counts(ctx);
    return 0;
}

int file_bcount_cal_thread_pool(file_bcount *ctx, int64_t offset, int64_t length)
{
    if (!ctx->mb2 && bcount_pool_stage(ctx, length) != 0) return -1;
    // A range longer than the first is refused before any of it is counted.
    if (!bcount_range_fits(ctx, length)) {
        pl_log(LOG2_ERR, "alloc_wait_wctx failed\n");
        return -1;
    }
    mbuf2_clear(ctx->mb2);
    if (ctx->read_mt) return bcount_pool_mt(ctx, offset, length);

    const int64_t end = offset + length;
    int64_t pos = offset;
    bool failed = false;
    while (pos < end) {
        if (ctx->mb2->alloc_idx >= ctx->mb2->max_idx) mbuf2_clear(ctx->mb2);  // round the ring
        // The block's record, too, belongs to its task until released.
        const uint32_t slot = (uint32_t)ctx->mb2->alloc_idx;
        if (bcount_pool_wait_slot(ctx, slot) != 0) return -1;
        mbuf2_block *blk = mbuf2_get_block(ctx->mb2);
        if (!blk) {
            pl_log(LOG2_ERR, "alloc_wait_wctx failed\n");
            PL_ERR_SET(ctx->errp, -2, "no staging block left at offset %lld", (long long)pos);
            failed = true;
            break;
        }
        uint64_t want = std::min((uint64_t)(end - pos), ctx->chunk);
        int64_t got = bcount_read_next(ctx, blk->data, want, pos, offset);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        blk->len = (uint64_t)got;
        blk->index = slot;
        blk->owner = ctx;
        ctx->busy[slot].store(1, std::memory_order_relaxed);
        // A task that cannot be queued is counted here; the block is ours.
        if (thead_ctx_create(ctx->pool, file_bcount_block_task, blk) != 0) file_bcount_block_task(blk);
        pos += got;
        if ((uint64_t)got < want) break;
    }
    // Queued blocks are counted even when the reading failed: the counts
    // text taken next must hold all of them.
    if (bcount_pool_wait(ctx) != 0) return -1;
    ctx->range_bytes = (uint64_t)(pos - offset);
    return failed ? -1 : 0;
}

// ---- consumer path ----------------------------------------------------------------

// Waits until the consumer released every staged block.
int bcount_loop_wait(file_bcount *ctx)
{
    int64_t deadline = os_clock_ms() + ctx->timeout_ms;
    for (;;) {
        if (ctx->stop.load(std::memory_order_acquire)) {
            PL_ERR_SET(ctx->errp, -134, "%s", verr2str(-134));
            return -1;
        }
        if (mbuf_wait_drained(ctx->mb, 1)) return 0;
        if (os_clock_ms() >= deadline) {
            pl_log(LOG2_ERR, "mbuf_wait_drained timeout !!!");
            bcount_set_timeout(ctx);
            return -1;
        }
    }
}

int bcount_loop_stage(file_bcount *ctx, int64_t length)
{
    ctx->room = bcount_blocks((uint64_t)length, ctx->chunk);
    uint64_t all = bcount_ring_blocks(ctx->room, ctx->chunk, UINT64_MAX) * ctx->chunk;
    ctx->mb = mbuf_init(all, ctx->chunk);
    if (ctx->mb) {
        ctx->consumer = os_thread_init("bcount_cal", file_bcount_cal_thread, ctx, 0);
        if (ctx->consumer) return 0;
        pl_log(LOG2_ERR, "os_thread_init(bcount_cal) failed\n");
        mbuf_exit(ctx->mb);
        ctx->mb = NULL;
    } else {
        pl_log(LOG2_ERR, "mbuf_init(bs=%d) failed\n", (int)all);
    }
    ctx->fallback = (uint8_t *)os_malloc_align(ctx->chunk, BCOUNT_ALIGN);
    if (ctx->fallback) return 0;
    PL_ERR_SET(ctx->errp, -8, "count buffer of %llu bytes could not be made", (unsigned long long)ctx->chunk);
    return -1;
}

int file_bcount_cal_loop(file_bcount *ctx, int64_t offset, int64_t length)
{
    if (!ctx->mb && !ctx->fallback && bcount_loop_stage(ctx, length) != 0) return -1;
    if (ctx->mb) {
        if (!bcount_range_fits(ctx, length)) {
            pl_log(LOG2_ERR, "range of %lld bytes is longer than the first range\n", (long long)length);
            return -1;
        }
        // Blocks still held after a timed-out range must be released first.
        if (!mbuf_all_consumed(ctx->mb) && bcount_loop_wait(ctx) != 0) return -1;
        mbuf_reset(ctx->mb);
    }

    const int64_t end = offset + length;
    int64_t pos = offset;
    uint64_t staged = 0;  // blocks committed since the last reset
    bool failed = false;
    while (pos < end) {
        uint8_t *blk = ctx->fallback;
        if (ctx->mb) {
            // The ring is full: once the consumer has caught up it starts over.
            if (staged == ctx->mb->nblocks) {
                if (bcount_loop_wait(ctx) != 0) return -1;
                mbuf_reset(ctx->mb);
                staged = 0;
            }
            blk = mbuf_get_wblock(ctx->mb);
        }
        if (!blk) {
            PL_ERR_SET(ctx->errp, -2, "no staging block left at offset %lld", (long long)pos);
            failed = true;
            break;
        }
        uint64_t want = std::min((uint64_t)(end - pos), ctx->chunk);
        int64_t got = bcount_read_next(ctx, blk, want, pos, offset);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        if (ctx->mb) {
            if (mbuf_alloc_unref(ctx->mb, (uint64_t)got) != 0) {
                PL_ERR_SET(ctx->errp, -2, "staging block at offset %lld could not be committed", (long long)pos);
                failed = true;
                break;
            }
            staged++;
        } else {
            file_bcount_count_bytes(ctx->counts, blk, (uint64_t)got);
        }
        pos += got;
        if ((uint64_t)got < want) break;
    }
    if (ctx->mb && bcount_loop_wait(ctx) != 0) return -1;
    ctx->range_bytes = (uint64_t)(pos - offset);
    return failed ? -1 : 0;
}

// ---- calling-thread path ------------------------------------------------------

// Whether the first range, of length bytes, makes the counter count on
// the calling thread; then its buffer, room for such a range, is made.
bool bcount_whole_stage(file_bcount *ctx, int64_t length)
{
    const int64_t most = ctx->whole_max > 0 ? ctx->whole_max
                         : ctx->parallel    ? BCOUNT_WHOLE_POOL_BYTES
                                            : BCOUNT_WHOLE_BYTES;
    if (ctx->whole_max < 0 || length > most) return false;
    const uint64_t room = bcount_blocks((uint64_t)length, ctx->chunk);
    ctx->fallback = (uint8_t *)os_malloc_align(room * ctx->chunk, BCOUNT_ALIGN);
    if (!ctx->fallback) return false;
    ctx->room = room;
    ctx->whole = 1;
    return true;
}

// The range's blocks are read one after another into the buffer and
// counted at once; a failing block ends the range, the blocks before it
// are counted.
int file_bcount_cal_whole(file_bcount *ctx, int64_t offset, int64_t length)
{
    if (!bcount_range_fits(ctx, length)) {
        pl_log(LOG2_ERR, "range of %lld bytes is longer than the first range\n", (long long)length);
        return -1;
    }
    const int64_t end = offset + length;
    int64_t pos = offset;
    bool failed = false;
    while (pos < end) {
        uint64_t want = std::min((uint64_t)(end - pos), ctx->chunk);
        int64_t got = bcount_read_next(ctx, ctx->fallback + (pos - offset), want, pos, offset);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        pos += got;
        if ((uint64_t)got < want) break;
    }
    // A text may be taken from another thread; the pool is never used.
    if (ctx->lock) mutex_lock(ctx->lock);
    file_bcount_count_bytes(ctx->counts, ctx->fallback, (uint64_t)(pos - offset));
    if (ctx->lock) mutex_unlock(ctx->lock);
    ctx->range_bytes = (uint64_t)(pos - offset);
    return failed ? -1 : 0;
}

}  // namespace

void file_bcount_block_task(void *block)
{
    mbuf2_block *blk = (mbuf2_block *)block;
    file_bcount *ctx = (file_bcount *)blk->owner;
    const uint32_t slot = blk->index;
    uint64_t local[256] = {};
    file_bcount_count_bytes(local, blk->data, blk->len);
    mutex_lock(ctx->lock);
    for (int i = 0; i < 256; i++) ctx->counts[i] += local[i];
    mutex_unlock(ctx->lock);
    // From here on the reader may refill the block.
    ctx->busy[slot].store(0, std::memory_order_release);
    pcond_signal(ctx->freed);
}

void file_bcount_read_task(void *block)
{
    const mbuf2_block *blk = (const mbuf2_block *)block;
    file_bcount *ctx = (file_bcount *)blk->owner;
    // Pieces small enough to stay in the worker's cache between the read
    // and the count.
    const uint64_t piece = std::min<uint64_t>(ctx->chunk, 256 * 1024);
    uint64_t local[256] = {};
    uint64_t got_all = 0;
    while (!ctx->stop.load(std::memory_order_relaxed) && !ctx->mt_failed.load(std::memory_order_relaxed) &&
           !ctx->mt_end.load(std::memory_order_relaxed)) {
        const uint64_t b = ctx->mt_next.fetch_add(1);
        if (b >= ctx->mt_blocks) break;
        const int64_t pos = ctx->mt_off + (int64_t)(b * ctx->chunk);
        const uint64_t want = std::min<uint64_t>(ctx->chunk, (uint64_t)(ctx->mt_stop - pos));
        for (uint64_t off = 0; off < want;) {
            const uint64_t n = std::min(piece, want - off);
            int64_t got = bcount_read_block(ctx, blk->data, n, pos + (int64_t)off, false);
            if (got < 0) {
                int eno = errno, none = 0;
                ctx->mt_errno.compare_exchange_strong(none, eno);
                ctx->mt_failed.store(1, std::memory_order_relaxed);
                break;
            }
            file_bcount_count_bytes(local, blk->data, (uint64_t)got);
            got_all += (uint64_t)got;
            if ((uint64_t)got < n) {
                ctx->mt_end.store(1, std::memory_order_relaxed);
                break;
            }
            off += n;
        }
    }
    if (got_all > 0) {
        mutex_lock(ctx->lock);
        for (int i = 0; i < 256; i++) ctx->mt_counts[i] += local[i];
        mutex_unlock(ctx->lock);
        ctx->mt_got.fetch_add(got_all, std::memory_order_relaxed);
    }
}

// Runs until the close: ranges of any length follow one another, each
// ending with a short block or none.
void *file_bcount_cal_thread(void *arg)
{
    file_bcount *ctx = (file_bcount *)arg;
    while (!ctx->stop.load(std::memory_order_acquire)) {
        uint64_t len = 0;
        uint8_t *blk = mbuf_wait_rblock(ctx->mb, &len, 1);
        if (!blk) continue;
        file_bcount_count_bytes(ctx->counts, blk, len);
        mbuf_free_rblock(ctx->mb);
    }
    return NULL;
}

file_bcount *file_bcount_open(const file_bcount_param *param, pl_err *err)
{
    chk_assert_ret(param!=NULL, NULL);
    file_bcount *ctx = (file_bcount *)os_zalloc(sizeof(file_bcount));
    if (!ctx) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return NULL;
    }
    ctx->source = param->source;
    ctx->read = param->read ? param->read : bcount_os_file_pread;
    ctx->vperror = param->vperror;
    ctx->errp = err;
    ctx->chunk = param->chunk ? param->chunk : FILE_BCOUNT_CHUNK_DEFAULT;
    ctx->parallel = param->parallel ? 1 : 0;
    ctx->read_mt = ctx->parallel && param->read_mt ? 1 : 0;
    ctx->timeout_ms = param->timeout_ms > 0 ? param->timeout_ms : FILE_BCOUNT_TIMEOUT_MS;
    ctx->whole_max = param->whole_max;

    if (ctx->parallel) {
        thread_pool_param tp{0, "bcount_thread_pool", param->thread_extra};
        ctx->pool = thread_pool_init(&tp);
        if (!ctx->pool) {
            pl_log(LOG2_ERR, "thread_pool_init failed\n");
            os_free(ctx);
            return NULL;
        }
        ctx->lock = mutex_malloc();
        if (!ctx->lock) {
            thread_ctx_exit(ctx->pool);
            os_free(ctx);
            PL_ERR_SET(err, -8, "%s", verr2str(-8));
            return NULL;
        }
    }

    const char *saved = param->ctx ? param->ctx : "";
    int n = file_bcount_parse_ctx(saved, ctx->counts);
    if (n != 256 && saved[0]) pl_log(LOG2_WARN, "saved counts text has %d items, not 256: counting from 0\n", n);
    return ctx;
}

int file_bcount_cal(file_bcount *ctx, int64_t offset, int64_t length)
{
    chk_assert_ret(ctx!=NULL, -1);
    int64_t end;
    if (offset < 0 || length < 0 || __builtin_add_overflow(offset, length, &end)) {
        PL_ERR_SET(ctx->errp, -2, "bad range offset=%lld length=%lld", (long long)offset, (long long)length);
        return -1;
    }
    ctx->range_bytes = 0;
    if (length == 0) return 0;
    const bool first = ctx->room == 0;
    if ((first && bcount_whole_stage(ctx, length)) || ctx->whole) return file_bcount_cal_whole(ctx, offset, length);
    return ctx->parallel ? file_bcount_cal_thread_pool(ctx, offset, length)
                         : file_bcount_cal_loop(ctx, offset, length);
}

int file_bcount_close(file_bcount *ctx)
{
    if (!ctx) return 0;
    if (ctx->parallel) {
        // Joins the workers; a task still counting finishes its block and
        // claims no other.
        ctx->stop.store(1);
        thread_ctx_exit(ctx->pool);
        mbuf2_free(ctx->mb2);
        os_free(ctx->busy);
        if (ctx->freed) pcond_free(ctx->freed);
        mutex_free(ctx->lock);
        os_free_align(ctx->fallback);
    } else {
        os_free_align(ctx->fallback);
        ctx->stop.store(1, std::memory_order_release);
        if (ctx->consumer) {
            // The consumer looks at the stop flag at least once a block;
            // it is never cancelled, since it may be inside a block that
            // is about to be freed.
            if (os_thread_wait(ctx->consumer, 1000, NULL) == -2) {
                pl_log(LOG2_WARN, "bcount_cal still counting after 1000 ms, waiting\n");
                os_thread_wait(ctx->consumer, -1, NULL);
            }
            os_thread_exit(ctx->consumer);
        }
        if (ctx->mb) mbuf_exit(ctx->mb);
    }
    os_free(ctx);
    return 0;
}
