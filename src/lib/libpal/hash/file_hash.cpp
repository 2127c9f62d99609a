// Range hasher: reads the source range by range and hashes it.
//
// Whole-stream digests must see the bytes in order, so the caller's thread
// reads blocks into a staging buffer while one consumer thread ("hash_cal")
// hashes the blocks already committed: reading and hashing overlap. With
// several modes the consumer shares each large block out over helper
// threads (file_hash_lanes.cpp). When only per-block modes are selected and
// the caller asks for it, runs of blocks become tasks of a thread pool
// instead (file_hash_pool.cpp) and the order-independent combiner folds the
// block digests.
//
// The consumer's staging buffer holds a few blocks, not a whole range: a
// block is hashed while it is still in the processor caches, and the
// buffer is filled again once the consumer has drained it. Either way a
// range ends by waiting until every block read has been hashed.
//
// A short range (small blocks a few at a time) is read whole and hashed
// on the caller's thread: two thread wake-ups per range would cost more
// than the overlap of reading and hashing gains.
//
// XXH3 alone hashes faster than a local file can be read; handing it
// whole blocks on another thread costs more in cache misses than the
// hashing itself. Then the caller's thread reads each block a piece at a
// time and hashes the piece at once (file_hash_cal_inline).
#include <algorithm>
#include <cstring>
#include <new>

#include "hash/file_hash_int.h"
#include "os/pl_file.h"
#include "os/pl_os.h"
#include "string/pl_str_buf.h"
#include "tframe/pl_pool.h"

namespace {

int64_t os_file_reader(void *source, void *buf, int64_t len, int64_t offset)
{
    return os_file_pread((os_file *)source, buf, len, offset);
}

}  // namespace

void file_hash_report_read_error(file_hash *ctx)
{
    pl_assert(ctx->vperror!=NULL);
    // Asked into a parcel of its own: a device keeps its last error in the
    // very parcel it handed to the hasher, so clearing that one first
    // would erase the reason.
    pl_err e{};
    ctx->vperror(ctx->source, &e);
    // A source that failed without saying why must not read as success.
    if (e.code == 0) e.code = -100;
    *ctx->errp = e;
}

int64_t file_hash_read_block(file_hash *ctx, uint8_t *dst, uint64_t want, int64_t pos)
{
    uint64_t got = 0;
    while (got < want) {
        int64_t r = file_hash_cache_read(ctx->cache, dst + got, want - got, pos + (int64_t)got);
        if (r < 0) {
            file_hash_report_read_error(ctx);
            return -1;
        }
        if (r == 0) break;
        got += (uint64_t)r;
    }
    return (int64_t)got;
}

namespace {

// Bytes the inline path reads and hashes at a time: well inside the
// processor's own cache.
constexpr uint64_t piece_bytes = 256 * 1024;

// Least bytes the consumer's staging buffer holds. The reader fills it,
// then waits until the consumer has drained it: with small blocks, a few
// blocks per fill would cost two thread wake-ups every few blocks.
constexpr uint64_t stage_floor = 1024 * 1024;

// Most bytes of small blocks the consumer takes in one step.
constexpr uint64_t run_bytes = 1024 * 1024;

// Longest range that is read whole and hashed on the caller's thread by
// default, and the same for per-block modes that would go to the pool,
// whose hand-out and wake-ups cost up to a millisecond a range.
constexpr uint64_t short_range = 1024 * 1024;
constexpr uint64_t short_pool_range = 128 * 1024;

bool hashes_whole(const file_hash *ctx)
{
    if (ctx->whole_max < 0) return false;
    uint64_t most = ctx->whole_max > 0 ? (uint64_t)ctx->whole_max : ctx->parallel ? short_pool_range : short_range;
    return ctx->max_len <= most;
}

// Whether the sequential path hashes inline: XXH3 is the only digest, the
// source is a local file (positioned reads, any piece size), and its
// blocks are no smaller than a piece. Smaller blocks go through the read
// cache, which turns them into fewer, larger reads; from a piece up, the
// pieces are large reads already, and the cache would only add a copy and
// the hand-over to the consumer thread.
bool hashes_inline(const file_hash *ctx)
{
    return !ctx->parallel && ctx->parallel_reads && ctx->modes == FILE_HASH_XXH3 && ctx->bs >= piece_bytes;
}

void *file_hash_cal_thread(void *arg)
{
    file_hash *ctx = (file_hash *)arg;
    mbuf *mb = ctx->staging;
    // Lives until the close: a short block ends a range, not the hasher, so
    // later ranges still find their consumer.
    while (!ctx->stop.load()) {
        uint64_t len = 0;
        uint8_t *blk = mbuf_wait_rblock(mb, &len, 1);
        if (!blk) continue;
        // Every block committed by now is taken in one step: small blocks
        // would otherwise cost a hand-over each.
        uint64_t bytes = 0;
        uint64_t n = mbuf_peek_rblocks(mb, std::max<uint64_t>(run_bytes / mb->block_size, 1), &bytes);
        // Block k of a filling sits at k blocks from the start.
        uint32_t idx = ctx->idx_base.load() + (uint32_t)((uint64_t)(blk - mb->data) / mb->block_size);
        file_hash_update_blocks(ctx, {blk, mb->block_size, n, bytes, idx});
        mbuf_free_rblocks(mb, n);
    }
    return NULL;
}

// Contexts and combiners, restored from the saved text. Done at the open
// whatever the block count, so a text that does not restore fails the open
// and digests and texts are there before the first range.
int file_hash_init_ctx(file_hash *ctx)
{
    char line[FILE_HASH_FIELD_SIZE];
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
        const file_hash_mode_info &m = file_hash_modes[i];
        if (!(ctx->modes & m.bit)) continue;
        int found = file_hash_find_ctx(ctx->saved, m.bit, line, sizeof line);
        bool bad = found == -2;
        if (i < FILE_HASH_WHOLE_COUNT) {
            const file_hash_algo &a = file_hash_algos[i];
            ctx->parallel = 0;
            ctx->ctx[i] = a.make();
            if (!ctx->ctx[i]) {
                FH_ERR(ctx, -8);
                return -1;
            }
            if (found == 0 && a.set(ctx->ctx[i], line) != 0) {
                pl_log(LOG2_ERR, "%s [%s] failed\n", a.set_name, line);
                bad = true;
            }
        } else {
            mem_add *c = mem_add_malloc((int)m.len, ctx->bs_count, NULL);
            ctx->comb[i - FILE_HASH_WHOLE_COUNT] = c;
            if (!c) {
                FH_ERR(ctx, -8);
                return -1;
            }
            if (found == 0 && set_sum(c, line) != 0) {
                pl_log(LOG2_ERR, "set_sum [%s] failed\n", line);
                bad = true;
            }
        }
        if (bad) {
            PL_ERR_SET(ctx->errp, -2, "saved %s context does not restore", m.name);
            return -1;
        }
    }
    return 0;
}

// Staging, pool or consumer for ranges of up to max_len bytes. Safe to call
// again after a failure: what exists is kept.
int file_hash_init_env(file_hash *ctx)
{
    if (ctx->max_len == 0) return 0;
    if (ctx->env_ready) return 0;
    uint64_t count = ctx->max_len / ctx->bs + (ctx->max_len % ctx->bs != 0);
    if (count > (uint64_t)INT32_MAX) {
        PL_ERR_SET(ctx->errp, -2, "max_len=%llu bs=%llu: too many blocks", (unsigned long long)ctx->max_len,
                   (unsigned long long)ctx->bs);
        return -1;
    }
    ctx->bs_count = (int32_t)count;
    for (mem_add *c : ctx->comb) {
        if (c && !c->rec && mem_add_set_records(c, ctx->bs_count) != 0) {
            FH_ERR(ctx, -8);
            return -1;
        }
    }
    // The staging buffers refuse sizes below 3 bytes; a one- or two-byte
    // range is still a range.
    uint64_t stage = std::max<uint64_t>(ctx->max_len, 3);
    if (hashes_whole(ctx)) {
        ctx->fallback = (uint8_t *)os_malloc_align(ctx->bs * (uint64_t)ctx->bs_count, FILE_HASH_ALIGN);
        if (!ctx->fallback) {
            FH_ERR(ctx, -8);
            return -1;
        }
        ctx->fallback_blocks = ctx->bs_count;
        if (!ctx->lanes && file_hash_lanes_start(ctx) != 0) pl_log(LOG2_ERR, "hash lanes failed; one thread hashes every mode\n");
    } else if (ctx->parallel) {
        if (file_hash_init_pool(ctx) != 0) return -1;
    } else if (hashes_inline(ctx)) {
        ctx->piece = (uint8_t *)os_malloc_align(piece_bytes + FILE_HASH_WHOLE_COUNT * FILE_HASH_FIELD_SIZE, FILE_HASH_ALIGN);
        if (!ctx->piece) {
            FH_ERR(ctx, -8);
            return -1;
        }
    } else {
        // A few blocks, not the whole range: see idx_base.
        uint64_t few = ctx->bs * 4 >= ctx->bs ? std::max<uint64_t>(ctx->bs * 4, stage_floor) : stage;
        ctx->staging = mbuf_init(std::min(stage, few), ctx->bs);
        // Without helpers every mode is still hashed, one after another.
        if (!ctx->lanes && file_hash_lanes_start(ctx) != 0) pl_log(LOG2_ERR, "hash lanes failed; one thread hashes every mode\n");
        if (ctx->staging) {
            ctx->consumer = os_thread_init("hash_cal", file_hash_cal_thread, ctx, 0);
            if (!ctx->consumer) {
                // Hashing in the caller's thread still gives every digest.
                pl_log(LOG2_ERR, "os_thread_init [hash_cal] failed\n");
                mbuf_exit(ctx->staging);
                ctx->staging = NULL;
            }
        } else {
            pl_log(LOG2_ERR, "mbuf_init(len=%d) failed\n", (int)ctx->max_len);
        }
        if (!ctx->staging) {
            ctx->fallback = (uint8_t *)os_malloc_align(ctx->bs, FILE_HASH_ALIGN);
            if (!ctx->fallback) {
                FH_ERR(ctx, -8);
                return -1;
            }
            ctx->fallback_blocks = 1;
        }
    }
    ctx->env_ready = 1;
    return 0;
}

// Waits for the consumer to hash every committed block.
int wait_drained(file_hash *ctx, bool failed)
{
    int64_t start = os_clock_ms();
    for (;;) {
        if (ctx->stop.load()) return -1;
        if (mbuf_wait_drained(ctx->staging, 1)) return failed ? -1 : 0;
        if (os_clock_ms() - start >= ctx->timeout) {
            FH_ERR(ctx, -40);
            return -1;
        }
    }
}

// Sets the whole-stream contexts back to the texts taken at a block's start.
void restore_contexts(file_hash *ctx, const char *texts)
{
    for (int i = 0; i < FILE_HASH_WHOLE_COUNT; i++) {
        if (!ctx->ctx[i]) continue;
        const char *t = texts + i * FILE_HASH_FIELD_SIZE;
        const file_hash_algo &a = file_hash_algos[i];
        if (a.set(ctx->ctx[i], t) != 0) pl_log(LOG2_ERR, "%s [%s] failed\n", a.set_name, t);
    }
}

// Inline path: each block is read and hashed a piece at a time on this
// thread. A block whose read fails is taken back out of the contexts, so
// they hold exactly the blocks before it, as on the consumer's path.
int file_hash_cal_inline(file_hash *ctx, int64_t offset, uint64_t length)
{
    uint8_t *buf = ctx->piece;
    char *texts = (char *)buf + piece_bytes;
    int64_t pos = offset;
    const int64_t end = offset + (int64_t)length;
    while (pos < end) {
        const uint64_t want = std::min(ctx->bs, (uint64_t)(end - pos));
        for (int i = 0; i < FILE_HASH_WHOLE_COUNT; i++) {
            char *t = texts + i * FILE_HASH_FIELD_SIZE;
            if (ctx->ctx[i]) file_hash_algos[i].get(ctx->ctx[i], t, FILE_HASH_FIELD_SIZE);
        }
        uint64_t got = 0;
        while (got < want) {
            const uint64_t n = std::min(piece_bytes, want - got);
            int64_t r = ctx->read(ctx->source, buf, (int64_t)n, pos + (int64_t)got);
            if (r > (int64_t)n) pl_log(LOG2_ERR, "read ret=%lld > len=%llu\n", (long long)r, (unsigned long long)n);
            if (r < 0 || r > (int64_t)n) {
                if (got > 0) restore_contexts(ctx, texts);
                file_hash_report_read_error(ctx);
                return -1;
            }
            if (r == 0) break;
            for (int i = 0; i < FILE_HASH_WHOLE_COUNT; i++)
                if (ctx->ctx[i]) file_hash_algos[i].update(ctx->ctx[i], buf, (uint32_t)r);
            got += (uint64_t)r;
        }
        if (got == 0) {
            FH_ERR(ctx, -110);
            return -1;
        }
        pos += (int64_t)got;
        ctx->last_len += got;
        if (got < ctx->bs) break;
    }
    return 0;
}

// Caller's-thread path: blocks are read back to back into the fallback
// buffer and hashed in one step whenever it is full and where the range
// ends, also when a read fails (the blocks before it count, as on the
// consumer's path).
int file_hash_cal_whole(file_hash *ctx, int64_t offset, uint64_t length)
{
    int64_t pos = offset;
    const int64_t end = offset + (int64_t)length;
    file_hash_blocks run{ctx->fallback, ctx->bs, 0, 0, 0};
    auto flush = [&] {
        if (run.count > 0) file_hash_update_blocks(ctx, run);
        run.idx += (uint32_t)run.count;
        run.count = 0;
        run.bytes = 0;
    };
    int rc = 0;
    while (pos < end) {
        if (run.count == ctx->fallback_blocks) flush();
        uint64_t want = std::min(ctx->bs, (uint64_t)(end - pos));
        int64_t got = file_hash_read_block(ctx, ctx->fallback + run.bytes, want, pos);
        if (got == 0) FH_ERR(ctx, -110);
        if (got <= 0) {
            rc = -1;
            break;
        }
        run.count++;
        run.bytes += (uint64_t)got;
        pos += got;
        ctx->last_len += (uint64_t)got;
        if ((uint64_t)got < ctx->bs) break;
    }
    flush();
    return rc;
}

int file_hash_cal_loop(file_hash *ctx, int64_t offset, uint64_t length)
{
    if (ctx->piece) return file_hash_cal_inline(ctx, offset, length);
    if (!ctx->staging) return file_hash_cal_whole(ctx, offset, length);
    mbuf *mb = ctx->staging;
    // Only after a timed-out range can blocks still be in the consumer's
    // hands; resetting under it would hash blocks of two ranges at once.
    if (!mbuf_all_consumed(mb)) {
        pl_log(LOG2_ERR, "mbuf must empty\n");
        FH_ERR(ctx, -1);
        return -1;
    }
    mbuf_reset(mb);
    ctx->idx_base.store(0);
    int64_t pos = offset;
    int64_t end = offset + (int64_t)length;
    uint32_t idx = 0;
    bool failed = false;
    uint64_t staged = 0;  // blocks committed since the last reset
    while (pos < end) {
        if (staged == mb->nblocks) {
            // Full: once the consumer has hashed every block, fill it again.
            // Asked before taking a block, since a full buffer answers that
            // with a failed check.
            if (wait_drained(ctx, false) != 0) return -1;
            mbuf_reset(mb);
            ctx->idx_base.store(idx);
            staged = 0;
        }
        uint8_t *blk = mbuf_get_wblock(mb);
        if (!blk) {
            pl_log(LOG2_ERR, "mbuf_get_wblock failed\n");
            FH_ERR(ctx, -1);
            failed = true;
            break;
        }
        uint64_t want = std::min(ctx->bs, (uint64_t)(end - pos));
        int64_t got = file_hash_read_block(ctx, blk, want, pos);
        if (got == 0) FH_ERR(ctx, -110);
        if (got <= 0) {
            failed = true;
            break;
        }
        if (mbuf_alloc_unref(mb, (uint64_t)got) != 0) {
            FH_ERR(ctx, -1);
            failed = true;
            break;
        }
        staged++;
        pos += got;
        idx++;
        ctx->last_len += (uint64_t)got;
        if ((uint64_t)got < ctx->bs) break;
    }
    return wait_drained(ctx, failed);
}

}  // namespace

file_hash *file_hash_open(file_hash_param *param, pl_err *errp)
{
    pl_assert(param!=NULL);
    pl_assert(errp!=NULL);
    if (param->modes > FILE_HASH_ALL) {
        pl_log(LOG2_ERR, "flag=0x%x\n", param->modes);
        PL_ERR_SET(errp, -37, "%s", verr2str(-37));
        return NULL;
    }
    if (param->modes == 0 || param->size_limit < 0) {
        PL_ERR_SET(errp, -2, "%s", verr2str(-2));
        return NULL;
    }
    // Blocks are hashed with 32-bit lengths and indexed by int32.
    if (param->bs == 0 || param->bs > UINT32_MAX || param->bs_count < 0) {
        PL_ERR_SET(errp, -2, "bs=%llu bs_count=%d: bad block layout", (unsigned long long)param->bs,
                   param->bs_count);
        return NULL;
    }
    if (param->read ? param->vperror == NULL : param->source == NULL) {
        PL_ERR_SET(errp, -2, "%s", param->read ? "read without vperror" : "no source");
        return NULL;
    }

    void *mem = os_zalloc(sizeof(file_hash));
    if (!mem) {
        PL_ERR_SET(errp, -8, "%s", verr2str(-8));
        return NULL;
    }
    file_hash *ctx = new (mem) file_hash();
    ctx->modes = param->modes;
    ctx->source = param->source;
    ctx->read = param->read ? param->read : os_file_reader;
    ctx->vperror = param->read ? param->vperror : os_file_last_vperror;
    ctx->errp = errp;
    ctx->bs = param->bs;
    ctx->bs_count = param->bs_count;
    ctx->max_len = param->bs * (uint64_t)param->bs_count;
    ctx->parallel = param->parallel ? 1 : 0;
    ctx->parallel_reads = param->parallel_reads ? 1 : 0;
    ctx->whole_max = param->whole_max;
    ctx->timeout = param->timeout == 0 ? FILE_HASH_TIMEOUT_MS : (int32_t)std::min<uint32_t>(param->timeout, INT32_MAX);
    ctx->pool = param->pool;
    ctx->shared_pool = param->pool ? 1 : 0;
    if (param->thread_extra) {
        memcpy(ctx->extra_copy, param->thread_extra, sizeof ctx->extra_copy);
        ctx->thread_extra = ctx->extra_copy;
    }
    bool ok = (!param->saved || (ctx->saved = os_strdup(param->saved)) != NULL) &&
              (ctx->text = str_buf_new()) != NULL;
    uint64_t cache_size = param->cache_size ? param->cache_size : FILE_HASH_CACHE_SIZE;
    if (ok) ctx->cache = file_hash_cache_new(cache_size, (uint64_t)param->size_limit, ctx->source, ctx->read);
    if (!ok || !ctx->cache) {
        PL_ERR_SET(errp, -8, "%s", verr2str(-8));
        file_hash_close(ctx);
        return NULL;
    }
    if (file_hash_init_ctx(ctx) != 0 || file_hash_init_env(ctx) != 0) {
        file_hash_close(ctx);
        return NULL;
    }
    return ctx;
}

int file_hash_cal(file_hash *ctx, int64_t offset, uint64_t length)
{
    chk_assert_ret(ctx != NULL, -1);
    ctx->last_len = 0;
    if (offset < 0 || length > (uint64_t)(INT64_MAX - offset)) {
        PL_ERR_SET(ctx->errp, -2, "offset=%lld len=%llu: bad range", (long long)offset, (unsigned long long)length);
        return -1;
    }
    // MD5, SHA-1 and the padded digests cannot take more data once finished.
    if (ctx->final_done) {
        PL_ERR_SET(ctx->errp, -22, "%s", verr2str(-22));
        return -1;
    }
    file_hash_get_record(ctx, NULL, 0);
    if (length == 0) return 0;
    if (ctx->max_len == 0) {
        ctx->max_len = (length + ctx->bs - 1) / ctx->bs * ctx->bs;
    } else if (length > ctx->max_len) {
        pl_log(LOG2_ERR, "len=%u > max_len=%u\n", (unsigned)length, (unsigned)ctx->max_len);
        PL_ERR_SET(ctx->errp, -2, "len=%llu > max_len=%llu", (unsigned long long)length,
                   (unsigned long long)ctx->max_len);
        return -1;
    }
    if (file_hash_init_env(ctx) != 0) return -1;
    if (ctx->parallel && !ctx->fallback) return file_hash_cal_thread_pool(ctx, offset, length);
    return file_hash_cal_loop(ctx, offset, length);
}

int file_hash_close(file_hash *ctx)
{
    if (!ctx) return 0;
    // Everything that may still run on the hasher ends before anything is
    // freed: the consumer, and pool tasks left by a timed-out range.
    ctx->stop.store(1);
    if (ctx->consumer) {
        os_thread_wait(ctx->consumer, -1, NULL);
        os_thread_exit(ctx->consumer);
    }
    file_hash_lanes_stop(ctx);
    if (ctx->pool) {
        if (!ctx->shared_pool) {
            thread_ctx_exit(ctx->pool);
        } else {
            while (ctx->tasks_out.load() > 0) thread_pool_wait_idle(ctx->pool, 1);
        }
    }
    file_hash_free_pool(ctx);
    if (ctx->staging) mbuf_exit(ctx->staging);
    os_free_align(ctx->fallback);
    os_free_align(ctx->piece);
    for (int i = 0; i < FILE_HASH_WHOLE_COUNT; i++)
        if (ctx->ctx[i]) file_hash_algos[i].drop(ctx->ctx[i]);
    for (mem_add *c : ctx->comb) mem_add_free(c);
    str_buf_free(ctx->text);
    file_hash_cache_free(ctx->cache);
    os_free(ctx->saved);
    ctx->~file_hash();
    os_free(ctx);
    return 0;
}
