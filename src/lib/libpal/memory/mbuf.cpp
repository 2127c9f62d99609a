// Staging buffer between one producer (a reader) and one consumer (a
// hasher or counter), so that reading and processing overlap.
//
// Blocks are laid out one after another from the last reset and never
// reused within a range; the lock orders the producer's writes into a block
// before the consumer's reads of it. Each side blocks on its own event:
// the consumer on "committed", the producer on "consumed", so neither
// wakes the other needlessly and neither polls. Small blocks wake the
// consumer once per batch of them, and the producer is woken only once
// everything is released (the one thing it waits for): a wake-up per
// 512-byte block costs more than hashing it.
#include <algorithm>
#include <cstdint>

#include "tframe/pl_pool.h"

namespace {

// Room for direct I/O reads straight into the blocks.
constexpr size_t MBUF_ALIGN = 4096;

// Bytes of whole blocks committed before the consumer is woken.
constexpr uint64_t MBUF_WAKE_BYTES = 64 * 1024;

void mbuf_free_parts(mbuf *ctx)
{
    os_free_align(ctx->data);
    os_free(ctx->lens);
    mutex_free(ctx->lock);
    if (ctx->consumed) pcond_free(ctx->consumed);
    if (ctx->committed) pcond_free(ctx->committed);
    os_free(ctx);
}

// Waits on ev until ready() holds or ms (-1: no limit) run out; answers
// ready(). Events are only hints: the state is read again after each wake.
template <class F>
bool mbuf_wait(pcond *ev, int ms, F ready)
{
    int64_t deadline = ms > 0 ? os_clock_ms() + ms : 0;
    for (;;) {
        if (ready()) return true;
        int left = ms;
        if (ms > 0) {
            int64_t rem = deadline - os_clock_ms();
            if (rem <= 0) return false;
            left = (int)rem;
        } else if (ms == 0) {
            return false;
        }
        int r = pcond_wait(ev, left);
        if (r == -2) return ready();
        if (r < 0) os_msleep(1);  // do not spin on a failing wait
    }
}

bool mbuf_has_rblock(mbuf *ctx)
{
    mutex_lock(ctx->lock);
    bool has = ctx->rd < ctx->wr;
    mutex_unlock(ctx->lock);
    return has;
}

}  // namespace

mbuf *mbuf_init(uint64_t all_size, uint64_t block_size)
{
    chk_assert_ret(all_size>2, NULL);
    chk_assert_ret(block_size>0, NULL);
    uint64_t nblocks = all_size / block_size;
    if (nblocks == 0) {
        pl_log(LOG2_ERR, "max_queue_size=%d <=0 error\n", 0);
        return NULL;
    }
    // The block indexes are 32-bit.
    chk_assert_ret(nblocks<=INT32_MAX, NULL);

    mbuf *ctx = (mbuf *)os_zalloc(sizeof(mbuf));
    if (!ctx) return NULL;
    ctx->all_size = all_size;
    ctx->block_size = block_size;
    ctx->nblocks = nblocks;
    ctx->data = (uint8_t *)os_malloc_align(all_size, MBUF_ALIGN);
    ctx->lens = (uint64_t *)os_calloc(nblocks, sizeof(uint64_t));
    ctx->lock = ctx->data && ctx->lens ? mutex_malloc() : NULL;
    ctx->consumed = ctx->lock ? pcond_new() : NULL;
    ctx->committed = ctx->consumed ? pcond_new() : NULL;
    if (!ctx->committed) {
        mbuf_free_parts(ctx);
        return NULL;
    }
    return ctx;
}

int mbuf_exit(mbuf *ctx)
{
    chk_assert_ret(ctx!=NULL, -1);
    mbuf_free_parts(ctx);
    return 0;
}

void mbuf_reset(mbuf *ctx)
{
    chk_assert_void(ctx!=NULL);
    mutex_lock(ctx->lock);
    ctx->filled = 0;
    ctx->short_block = NULL;
    ctx->short_len = 0;
    ctx->rd = 0;
    ctx->wr = 0;
    mutex_unlock(ctx->lock);
    pcond_reset(ctx->consumed);
    pcond_reset(ctx->committed);
}

uint8_t *mbuf_get_wblock(mbuf *ctx)
{
    chk_assert_ret(ctx!=NULL, NULL);
    mutex_lock(ctx->lock);
    uint64_t filled = ctx->filled;
    uint64_t wr = (uint64_t)ctx->wr;
    mutex_unlock(ctx->lock);
    if (filled + 1 > ctx->nblocks) return NULL;
    // Blocks are not reused before the next reset: a range longer than the
    // buffer is refused here rather than written past the end.
    if (wr >= ctx->nblocks) {
        pl_chk_failed("ctx->wr<ctx->nblocks", __FILE__, __LINE__, __func__);
        return NULL;
    }
    return ctx->data + wr * ctx->block_size;
}

int mbuf_alloc_unref(mbuf *ctx, uint64_t size)
{
    chk_assert_ret(ctx!=NULL, -1);
    chk_assert_ret(size>0 && size<=ctx->block_size, -1);
    mutex_lock(ctx->lock);
    uint64_t wr = (uint64_t)ctx->wr;
    bool room = wr < ctx->nblocks;
    bool wake = true;
    if (room) {
        // Every block keeps its own length, so a short block in the middle
        // of a range is read back with the right length too.
        ctx->lens[wr] = size;
        if (size < ctx->block_size) {
            ctx->short_block = ctx->data + wr * ctx->block_size;
            ctx->short_len = size;
        }
        ctx->filled++;
        ctx->wr++;
        // A short block ends the range and a full buffer waits for the
        // consumer: both wake it at once; wait_drained wakes it for the
        // rest of a batch.
        const uint64_t batch = std::max<uint64_t>(MBUF_WAKE_BYTES / ctx->block_size, 1);
        wake = size < ctx->block_size || wr + 1 == ctx->nblocks || (wr + 1) % batch == 0;
    }
    mutex_unlock(ctx->lock);
    if (!room) {
        pl_chk_failed("ctx->wr<ctx->nblocks", __FILE__, __LINE__, __func__);
        return -1;
    }
    if (wake) pcond_signal(ctx->committed);
    return 0;
}

bool mbuf_all_consumed(mbuf *ctx)
{
    chk_assert_ret(ctx!=NULL, false);
    mutex_lock(ctx->lock);
    bool done = ctx->rd >= ctx->wr;
    mutex_unlock(ctx->lock);
    return done;
}

bool mbuf_wait_drained(mbuf *ctx, int ms)
{
    chk_assert_ret(ctx!=NULL, false);
    if (mbuf_all_consumed(ctx)) return true;
    // The blocks of a batch not yet complete have not woken the consumer.
    pcond_signal(ctx->committed);
    return mbuf_wait(ctx->consumed, ms, [ctx] { return mbuf_all_consumed(ctx); });
}

uint8_t *mbuf_peek_rblock(mbuf *ctx, uint64_t *len)
{
    chk_assert_ret(ctx!=NULL, NULL);
    uint8_t *blk = NULL;
    uint64_t n = 0;
    mutex_lock(ctx->lock);
    if (ctx->rd < ctx->wr) {
        blk = ctx->data + (uint64_t)ctx->rd * ctx->block_size;
        n = ctx->lens[ctx->rd];
    }
    mutex_unlock(ctx->lock);
    if (len) *len = n;
    return blk;
}

uint8_t *mbuf_wait_rblock(mbuf *ctx, uint64_t *len, int ms)
{
    chk_assert_ret(ctx!=NULL, NULL);
    if (!mbuf_wait(ctx->committed, ms, [ctx] { return mbuf_has_rblock(ctx); })) {
        if (len) *len = 0;
        return NULL;
    }
    return mbuf_peek_rblock(ctx, len);
}

int mbuf_free_rblock(mbuf *ctx)
{
    return mbuf_free_rblocks(ctx, 1);
}

uint64_t mbuf_peek_rblocks(mbuf *ctx, uint64_t max, uint64_t *bytes)
{
    chk_assert_ret(ctx!=NULL && bytes!=NULL, 0);
    uint64_t n = 0, sum = 0;
    mutex_lock(ctx->lock);
    for (int32_t k = ctx->rd; k < ctx->wr && n < max; k++) {
        n++;
        sum += ctx->lens[k];
        if (ctx->lens[k] < ctx->block_size) break;
    }
    mutex_unlock(ctx->lock);
    *bytes = sum;
    return n;
}

int mbuf_free_rblocks(mbuf *ctx, uint64_t n)
{
    chk_assert_ret(ctx!=NULL, -1);
    mutex_lock(ctx->lock);
    bool held = n > 0 && n <= (uint64_t)(ctx->wr - ctx->rd);
    if (held) {
        ctx->filled -= n;
        ctx->rd += (int32_t)n;
    }
    bool drained = ctx->rd >= ctx->wr;
    mutex_unlock(ctx->lock);
    if (!held) {
        pl_chk_failed("ctx->rd<ctx->wr", __FILE__, __LINE__, __func__);
        return -1;
    }
    if (drained) pcond_signal(ctx->consumed);
    return 0;
}
