// Parallel path of the range hasher: per-block modes only, on a thread pool.
//
// A pool task takes a run of consecutive blocks, about one read cache's
// worth, not a single block: with blocks of 64 KiB a task per block spent
// more time in hand-offs and wake-ups than in hashing. The runs are staged
// in a ring of slots; the range's thread fills a slot and queues the run,
// and refills a slot once its task has finished.
//
// Over a source whose reads may run side by side the range's thread reads
// nothing and hands out no runs: every worker gets one task that claims
// the range's runs in turn from a shared counter, reads each a piece at a
// time into the start of its own slot and hashes each piece while it is
// still in the worker's cache. Handing such runs out one at a time kept
// workers waiting for the range's thread and for their turn in the pool's
// queues.
//
// Such tasks do not end with the range: once its runs are all claimed
// they go on with the next range, read ahead (see file_hash_ahead), so no
// worker waits at the end of each range for the last runs of the others.
//
// Tasks write every block digest into the hasher's digest area by block
// index and note what their run hashed. Once the range's tasks are done,
// the range's thread folds the runs into the combiners in block order up
// to the first run that could not be read whole, so the blocks hashed are
// exactly those before the first failure, whichever task finished first.
#include <algorithm>
#include <cstring>
#include <new>

#include "hash/file_hash_int.h"
#include "os/pl_os.h"
#include "tframe/pl_pool.h"

namespace {

// Bytes of blocks one task takes at most.
constexpr uint64_t run_bytes = FILE_HASH_CACHE_SIZE;

// Blocks longer than this are read and hashed by a task a piece at a time
// through the same piece of its slot, which stays in the worker's cache:
// a memory-bound digest then reads every byte from the cache, not from
// memory the read has just written.
constexpr uint64_t piece_bytes = 256 * 1024;

// A task's own read of len bytes at pos: the bytes read, fewer than asked
// when the source failed or ended (the run's failure is then noted). A
// source that cannot fill a run its size says it holds counts as ended.
uint64_t task_read(file_hash *ctx, uint8_t *dst, uint64_t len, int64_t pos, file_hash_run *run)
{
    uint64_t got = 0;
    int code = 0;
    while (got < len) {
        int64_t r = ctx->read(ctx->source, dst + got, (int64_t)(len - got), pos + (int64_t)got);
        if (r < 0 || r > (int64_t)(len - got)) {
            code = -1;
            break;
        }
        if (r == 0) {
            code = -110;
            break;
        }
        got += (uint64_t)r;
    }
    if (code == 0) return got;
    // Asked here, right after the failed read, while the source still
    // holds its reason.
    pl_err *e = &run->err;
    *e = pl_err{};
    if (code == -1) ctx->vperror(ctx->source, e);
    if (e->code == 0) PL_ERR_SET(e, code == -1 ? -100 : -110, "%s", verr2str(code == -1 ? -100 : -110));
    run->fail = code;
    return got;
}

int64_t run_pos(const file_hash *ctx, const file_hash_span *s, const mbuf2_block *blk)
{
    return s->off + (int64_t)blk->index * (int64_t)ctx->bs;
}

// Reads and hashes the blocks of a run a piece at a time; false when the
// digest contexts cannot be made (nothing is read or hashed then).
bool stream_run(file_hash *ctx, const file_hash_span *sp, const mbuf2_block *blk, file_hash_run *run)
{
    constexpr int per_block = FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT;
    constexpr uint32_t most = run_bytes / piece_bytes;  // blocks of a run longer than a piece
    const uint64_t bs = ctx->bs;
    const uint32_t nblk = (uint32_t)((blk->len + bs - 1) / bs);
    if (nblk > most) return false;
    // Every context the run needs is made first: a run is hashed whole or
    // not at all, never partly on another path.
    void *dc[most][per_block] = {};
    bool made = true;
    for (uint32_t k = 0; k < nblk; k++)
        for (int i = 0; i < per_block; i++)
            if (ctx->comb[i] && !(dc[k][i] = file_hash_algos[i].make())) made = false;
    const int64_t pos = run_pos(ctx, sp, blk);
    uint32_t k = 0;
    uint64_t off = 0;
    for (; made && k < nblk; k++) {
        uint64_t n = std::min(bs, blk->len - off);
        uint64_t done = 0;
        while (done < n) {
            uint64_t want = std::min(piece_bytes, n - done);
            uint64_t got = task_read(ctx, blk->data, want, pos + (int64_t)(off + done), run);
            if (got < want) break;
            for (int i = 0; i < per_block; i++)
                if (dc[k][i]) file_hash_algos[i].update(dc[k][i], blk->data, (uint32_t)got);
            done += got;
        }
        if (done < n) break;
        for (int i = 0; i < per_block; i++) {
            if (!dc[k][i]) continue;
            const size_t len = (size_t)ctx->comb[i]->len;
            file_hash_algos[i].final(dc[k][i], sp->digests[i] + ((size_t)blk->index + k) * len);
        }
        off += n;
    }
    for (auto &row : dc)
        for (int i = 0; i < per_block; i++)
            if (row[i]) file_hash_algos[i].drop(row[i]);
    if (!made) return false;
    run->hashed = k;
    run->bytes = off;
    return true;
}

// Hashes the blocks in data[0, have) of a span that should have held len
// bytes, the first being block idx; a block cut short by a failed read is
// left out (a short block is hashed only where the span itself ends). Adds
// to what the run hashed.
void hash_blocks(file_hash *ctx, const file_hash_span *sp, const uint8_t *data, uint32_t idx, uint64_t have,
                 uint64_t len, file_hash_run *run)
{
    const uint64_t bs = ctx->bs;
    uint64_t off = 0;
    while (off < have) {
        uint64_t n = std::min(bs, have - off);
        if (n < bs && have < len) break;
        for (int i = 0; i < FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT; i++) {
            if (!ctx->comb[i]) continue;
            const size_t dlen = (size_t)ctx->comb[i]->len;
            file_hash_algos[i].calc(data + off, (uint32_t)n, sp->digests[i] + (size_t)idx * dlen);
        }
        off += n;
        idx++;
        run->hashed++;
    }
    run->bytes += off;
}

// Reads a run a piece of whole blocks at a time into the start of its
// slot and hashes each piece straight away.
void read_run(file_hash *ctx, const file_hash_span *sp, const mbuf2_block *blk, file_hash_run *run)
{
    const uint64_t bs = ctx->bs;
    const uint64_t piece = std::max<uint64_t>(piece_bytes / bs, 1) * bs;
    const int64_t pos = run_pos(ctx, sp, blk);
    for (uint64_t off = 0; off < blk->len;) {
        uint64_t want = std::min(piece, blk->len - off);
        uint64_t got = task_read(ctx, blk->data, want, pos + (int64_t)off, run);
        hash_blocks(ctx, sp, blk->data, blk->index + (uint32_t)(off / bs), got, want, run);
        if (got < want) break;
        off += want;
    }
}

void file_hash_block_task(void *arg)
{
    mbuf2_block *blk = (mbuf2_block *)arg;
    file_hash *ctx = (file_hash *)blk->owner;
    const file_hash_span *sp = &ctx->ahead->span[0];
    file_hash_run *run = &ctx->runs[blk->index / ctx->group];
    hash_blocks(ctx, sp, blk->data, blk->index, blk->len, blk->len, run);
    run->done.store(1, std::memory_order_release);
    uint32_t slot = (blk->index / ctx->group) % (ctx->ring / ctx->group);
    ctx->slot_busy[slot].store(0);
    pcond_signal(ctx->slot_free);
    // The last touch of the hasher: the close may free it right after.
    ctx->tasks_out.fetch_sub(1);
}

bool span_finished(const file_hash_span *s)
{
    return s->next >= s->total && s->done == s->claimed;
}

// Claims the next run, of the range being hashed first, else of the one
// read ahead; false when neither has one left (or the hasher stops): the
// task then ends and its slot is free.
bool claim_run(file_hash *ctx, file_hash_claimer *me, file_hash_span **sp, uint32_t *r)
{
    file_hash_ahead *ah = ctx->ahead;
    std::lock_guard<std::mutex> g(ah->lock);
    if (!ctx->stop.load())
        for (int k : {ah->cur, 1 - ah->cur}) {
            file_hash_span *s = &ah->span[k];
            if (k != ah->cur && !ah->armed) break;
            if (s->next >= s->total) continue;
            *sp = s;
            *r = s->next++;
            s->claimed++;
            return true;
        }
    ah->claimers--;
    me->used = false;
    return false;
}

void finish_run(file_hash *ctx, file_hash_span *s, file_hash_run *run)
{
    {
        std::lock_guard<std::mutex> g(ctx->ahead->lock);
        // Runs past a failed one are never folded: none is claimed any more.
        if (run->fail) s->next = s->total;
        s->done++;
        run->done.store(1, std::memory_order_release);
    }
    pcond_signal(ctx->slot_free);
}

// A worker's share of the ranges its tasks read themselves: claims runs
// until none is left, reading each into this task's slot.
void file_hash_range_task(void *arg)
{
    file_hash_claimer *me = (file_hash_claimer *)arg;
    file_hash *ctx = me->ctx;
    const uint64_t run_len = ctx->group * ctx->bs;
    file_hash_span *sp = nullptr;
    uint32_t r = 0;
    while (claim_run(ctx, me, &sp, &r)) {
        mbuf2_block blk{};
        blk.data = me->slot->data;
        blk.owner = ctx;
        blk.index = r * ctx->group;
        blk.len = std::min<uint64_t>(run_len, (uint64_t)(sp->end - run_pos(ctx, sp, &blk)));
        file_hash_run *run = &sp->runs[r];
        if (ctx->bs <= piece_bytes || !stream_run(ctx, sp, &blk, run)) read_run(ctx, sp, &blk, run);
        finish_run(ctx, sp, run);
    }
    // The last touch of the hasher: the close may free it right after.
    ctx->tasks_out.fetch_sub(1);
}

// Sets span s up for the runs of [off, end); nothing of it may be claimed
// and unfinished.
void span_set(file_hash *ctx, file_hash_span *s, int64_t off, int64_t end)
{
    const uint64_t run_len = ctx->group * ctx->bs;
    s->off = off;
    s->end = end;
    s->total = (uint32_t)(((uint64_t)(end - off) + run_len - 1) / run_len);
    s->next = s->claimed = s->done = 0;
    for (uint32_t r = 0; r < s->total; r++) {
        file_hash_run *run = &s->runs[r];
        run->hashed = 0;
        run->bytes = 0;
        run->fail = 0;
        run->done.store(0, std::memory_order_relaxed);
    }
}

// Starts as many claiming tasks as the ranges can use (one per worker at
// most), each with a free slot. Under the look-ahead lock; *starts gets
// the claimers to queue once it is released.
uint32_t add_claimers(file_hash *ctx, file_hash_claimer **starts)
{
    file_hash_ahead *ah = ctx->ahead;
    const file_hash_span *cur = &ah->span[ah->cur];
    uint64_t runs = cur->total - std::min(cur->next, cur->total);
    if (ah->armed) runs += ah->span[1 - ah->cur].total;
    const uint64_t want = std::min<uint64_t>({runs, ah->nslot, (uint64_t)std::max(ctx->pool->nthreads, 1)});
    uint32_t n = 0;
    for (uint32_t i = 0; i < ah->nslot && ah->claimers < want; i++) {
        file_hash_claimer *c = &ah->claimer[i];
        if (c->used) continue;
        c->used = true;
        ah->claimers++;
        ctx->tasks_out.fetch_add(1);
        starts[n++] = c;
    }
    return n;
}

void queue_claimers(file_hash *ctx, file_hash_claimer **starts, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        // A task that could not be queued runs here: slower, same digests.
        if (thead_ctx_create(ctx->pool, file_hash_range_task, starts[i]) != 0) file_hash_range_task(starts[i]);
}

// Waits, a nap at a time, until done() holds; 0, or -1 when the hasher
// stops or its time-out passes first (-40 in the parcel). The time-out
// counts from the start of this wait.
template <class Done, class Nap>
int wait_until(file_hash *ctx, Done done, Nap nap)
{
    const int64_t start = os_clock_ms();
    while (!done()) {
        if (ctx->stop.load()) return -1;
        if (os_clock_ms() - start >= ctx->timeout) {
            FH_ERR(ctx, -40);
            return -1;
        }
        nap();
    }
    return 0;
}

// Waits until the task that last used a staging slot has finished with it:
// a long range on a slow source is no reason to give up while the pool
// keeps finishing runs.
int wait_slot(file_hash *ctx, uint32_t slot)
{
    return wait_until(
        ctx, [&] { return !ctx->slot_busy[slot].load(); }, [&] { pcond_wait(ctx->slot_free, 1); });
}

// Adds the digests of the finished runs among the first nrun to the
// combiners, in block order, up to the first run not done or not read
// whole. Answers that failed run, or NULL; *bytes gets the bytes folded.
const file_hash_run *fold_runs(file_hash *ctx, const file_hash_span *sp, uint32_t nrun, uint64_t *bytes)
{
    uint32_t blocks = 0;
    uint64_t n = 0;
    const file_hash_run *bad = NULL;
    for (uint32_t r = 0; r < nrun; r++) {
        const file_hash_run *run = &sp->runs[r];
        if (!run->done.load(std::memory_order_acquire)) break;
        blocks += run->hashed;
        n += run->bytes;
        if (run->fail) {
            bad = run;
            break;
        }
    }
    for (int i = 0; i < FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT; i++)
        if (ctx->comb[i]) mem_add_buf_run(ctx->comb[i], sp->digests[i], 0, (int)blocks);
    *bytes = n;
    return bad;
}

// An early end of the range (time-out, close): what has been hashed so
// far still counts.
int give_up(file_hash *ctx, const file_hash_span *sp, uint32_t nrun)
{
    uint64_t bytes = 0;
    fold_runs(ctx, sp, nrun, &bytes);
    return -1;
}

// Waits until every task of the hasher has ended and the pool is idle,
// after the range read ahead was dropped; 0, or -1 with the parcel filled
// on a time-out (its tasks are then left running, as after a range that
// timed out) or when the hasher stops.
int drain_ahead(file_hash *ctx)
{
    file_hash_ahead *ah = ctx->ahead;
    {
        std::lock_guard<std::mutex> g(ah->lock);
        if (ah->armed) {
            file_hash_span *s = &ah->span[1 - ah->cur];
            s->next = s->total;
            ah->armed = false;
        }
    }
    return wait_until(
        ctx, [&] { return ctx->tasks_out.load() == 0 && thread_pool_pending(ctx->pool) == 0; },
        [&] { thread_pool_wait_idle(ctx->pool, 1); });
}

}  // namespace

int file_hash_init_pool(file_hash *ctx)
{
    if (!ctx->pool) {
        thread_pool_param p{};
        p.nthreads = std::max(os_cpu_count(), 1);
        p.name = "phash_thread_pool";
        p.extra = ctx->thread_extra;
        ctx->pool = thread_pool_init(&p);
        if (!ctx->pool) {
            pl_log(LOG2_ERR, "thread_pool_init failed\n");
            FH_ERR(ctx, -8);
            return -1;
        }
    }
    const uint64_t count = (uint64_t)ctx->bs_count;
    const uint64_t nthreads = (uint64_t)std::max(ctx->pool->nthreads, 1);
    // About a cache's worth of blocks per task, yet every worker gets a few
    // runs of a range, so a short range is still spread over the pool.
    uint64_t group = std::min(run_bytes / ctx->bs, (count + 4 * nthreads - 1) / (4 * nthreads));
    group = std::max<uint64_t>(group, 1);
    uint64_t nruns = (count + group - 1) / group;
    // A run per worker and two to spare keep every worker fed while the
    // reader fills the next ones; more only pushes the data out of the
    // caches and slows the reader.
    uint64_t slots = std::min(nruns, nthreads + 2);
    ctx->group = (uint32_t)group;
    ctx->ring = (uint32_t)(slots * group);
    if (!ctx->slot_busy) {
        auto *busy = (std::atomic<uint8_t> *)os_malloc(slots * sizeof(std::atomic<uint8_t>));
        if (busy)
            for (uint64_t i = 0; i < slots; i++) new (&busy[i]) std::atomic<uint8_t>(0);
        ctx->slot_busy = busy;
    }
    auto new_runs = [nruns] {
        auto *runs = (file_hash_run *)os_malloc(nruns * sizeof(file_hash_run));
        if (runs)
            for (uint64_t i = 0; i < nruns; i++) new (&runs[i]) file_hash_run();
        return runs;
    };
    if (!ctx->runs) {
        ctx->runs = new_runs();
        if (ctx->runs) ctx->runs2 = new_runs();
        ctx->nruns = ctx->runs ? (uint32_t)nruns : 0;
    }
    bool digests = true;
    for (int i = 0; i < FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT; i++) {
        if (!ctx->comb[i]) continue;
        if (!ctx->digests[i]) ctx->digests[i] = (uint8_t *)os_malloc(count * (uint64_t)ctx->comb[i]->len);
        if (!ctx->digests2[i]) ctx->digests2[i] = (uint8_t *)os_malloc(count * (uint64_t)ctx->comb[i]->len);
        if (!ctx->digests[i] || !ctx->digests2[i]) digests = false;
    }
    if (!ctx->ahead) {
        void *mem = os_malloc(sizeof(file_hash_ahead));
        void *cl = os_malloc(slots * sizeof(file_hash_claimer));
        void *st = os_malloc(slots * sizeof(file_hash_claimer *));
        if (mem && cl && st) {
            ctx->ahead = new (mem) file_hash_ahead();
            ctx->ahead->claimer = (file_hash_claimer *)cl;
            ctx->ahead->starts = (file_hash_claimer **)st;
            ctx->ahead->nslot = (uint32_t)slots;
            for (uint64_t i = 0; i < slots; i++) new (&ctx->ahead->claimer[i]) file_hash_claimer();
        } else {
            os_free(mem);
            os_free(cl);
            os_free(st);
        }
    }
    if (ctx->ahead) {
        file_hash_span *sp = ctx->ahead->span;
        sp[0].runs = ctx->runs;
        sp[1].runs = ctx->runs2;
        for (int i = 0; i < FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT; i++) {
            sp[0].digests[i] = ctx->digests[i];
            sp[1].digests[i] = ctx->digests2[i];
        }
    }
    if (!ctx->slot_free) ctx->slot_free = pcond_new();
    if (!ctx->staging2) ctx->staging2 = mbuf2_init(std::max<uint64_t>(ctx->ring * ctx->bs, 3), group * ctx->bs);
    if (!ctx->staging2 || !ctx->slot_busy || !ctx->slot_free || !ctx->runs || !ctx->runs2 || !digests || !ctx->ahead) {
        pl_log(LOG2_ERR, "mbuf_init(len=%d) failed\n", (int)(ctx->ring * ctx->bs));
        FH_ERR(ctx, -8);
        return -1;
    }
    return 0;
}

void file_hash_free_pool(file_hash *ctx)
{
    mbuf2_free(ctx->staging2);
    os_free(ctx->slot_busy);
    for (file_hash_run *runs : {ctx->runs, ctx->runs2}) {
        if (runs)
            for (uint32_t i = 0; i < ctx->nruns; i++) runs[i].~file_hash_run();
        os_free(runs);
    }
    for (uint8_t *d : ctx->digests) os_free(d);
    for (uint8_t *d : ctx->digests2) os_free(d);
    if (ctx->ahead) {
        os_free(ctx->ahead->claimer);
        os_free(ctx->ahead->starts);
        ctx->ahead->~file_hash_ahead();
        os_free(ctx->ahead);
    }
    if (ctx->slot_free) pcond_free(ctx->slot_free);
}

namespace {

// A range whose tasks read their runs: [offset, read_end) of a call for
// [offset, end). Takes over the runs read ahead when adopt is set, reads
// ahead the range after it, and waits for this range's runs.
int cal_task_reads(file_hash *ctx, int64_t offset, int64_t end, int64_t read_end, bool adopt)
{
    file_hash_ahead *ah = ctx->ahead;
    const uint64_t limit = ctx->cache->limit;
    uint32_t nstart = 0;
    file_hash_span *cur;
    {
        std::lock_guard<std::mutex> g(ah->lock);
        if (!adopt) {
            // No task is left: every slot is free again.
            for (uint32_t i = 0; i < ah->nslot; i++) {
                file_hash_claimer *c = &ah->claimer[i];
                c->ctx = ctx;
                c->used = false;
                c->slot = mbuf2_get_block(ctx->staging2);
                if (!c->slot) {
                    pl_log(LOG2_ERR, "mbuf2_get_block failed\n");
                    FH_ERR(ctx, -1);
                    return -1;
                }
            }
            span_set(ctx, &ah->span[ah->cur], offset, read_end);
        }
        cur = &ah->span[ah->cur];
        // The next range as long as this one, up to the source's size; none
        // after a range the size cuts short, nor on a pool of the caller's.
        const uint64_t len = (uint64_t)(read_end - offset);
        if (!ctx->shared_pool && read_end == end && (uint64_t)read_end < limit) {
            const uint64_t next_end = std::min<uint64_t>(limit, (uint64_t)read_end + len);
            span_set(ctx, &ah->span[1 - ah->cur], read_end, (int64_t)next_end);
            ah->armed = true;
        }
        nstart = add_claimers(ctx, ah->starts);
    }
    ctx->last_len += (uint64_t)(read_end - offset);
    queue_claimers(ctx, ah->starts, nstart);

    // The source ends at its size: a range that goes on past it with a
    // whole block ends where the next read would deliver nothing.
    bool failed = read_end < end && (uint64_t)(read_end - offset) % ctx->bs == 0;
    if (failed) FH_ERR(ctx, -110);
    const int64_t start = os_clock_ms();
    for (;;) {
        const bool stopped = ctx->stop.load();
        const bool late = !stopped && os_clock_ms() - start >= ctx->timeout;
        {
            std::lock_guard<std::mutex> g(ah->lock);
            if (span_finished(cur)) break;
            // An early end reads nothing more ahead, and the next call
            // cannot take over a range while this one's runs still go on.
            if (stopped || late) {
                file_hash_span *next = &ah->span[1 - ah->cur];
                if (ah->armed) next->next = next->total;
                ah->armed = false;
            }
        }
        if (stopped || late) {
            if (late) FH_ERR(ctx, -40);
            // What has been hashed of this range still counts.
            return give_up(ctx, cur, cur->total);
        }
        pcond_wait(ctx->slot_free, 1);
    }
    uint64_t bytes = 0;
    const file_hash_run *bad = fold_runs(ctx, cur, cur->total, &bytes);
    if (bad) {
        *ctx->errp = bad->err;
        ctx->last_len = bytes;
        failed = true;
    }
    bool armed;
    {
        std::lock_guard<std::mutex> g(ah->lock);
        armed = ah->armed;
    }
    // Tasks outlive the call only to read ahead: after a failure or the
    // last range the next call finds the pool idle.
    if (failed || !armed) {
        pl_err keep = *ctx->errp;
        int rc = drain_ahead(ctx);
        if (failed) *ctx->errp = keep;
        if (rc != 0) return -1;
    }
    return failed ? -1 : 0;
}

}  // namespace

int file_hash_cal_thread_pool(file_hash *ctx, int64_t offset, uint64_t length)
{
    file_hash_ahead *ah = ctx->ahead;
    const int64_t end = offset + (int64_t)length;
    // The tasks read for themselves only where the source allows it and
    // nothing depends on the order of the reads (a source of known size),
    // and where the cache has nothing to carry from range to range: blocks
    // of at least its size, or ranges of whole cache fills. Otherwise its
    // read-ahead reaches into the next range, and which range meets a
    // failing read depends on it. Past the size the source has no bytes:
    // the blocks stop there as the reads would.
    const uint64_t limit = ctx->cache->limit;
    const uint64_t fill = ctx->cache->size;
    const bool task_reads = ctx->parallel_reads && limit > 0 && (ctx->bs >= fill || ctx->max_len % fill == 0);
    const int64_t read_end = task_reads ? (int64_t)std::min<uint64_t>((uint64_t)end, limit) : end;
    bool adopt = false;
    bool armed;
    {
        std::lock_guard<std::mutex> g(ah->lock);
        armed = ah->armed;
        const file_hash_span *next = &ah->span[1 - ah->cur];
        if (armed && task_reads && next->off == offset && next->end == read_end) {
            ah->cur = 1 - ah->cur;
            ah->armed = false;
            adopt = true;
        }
    }
    if (armed && !adopt && drain_ahead(ctx) != 0) return -1;
    if (!adopt) {
        if (thread_pool_pending(ctx->pool) > 0) {
            pl_log(LOG2_ERR, "thread_pool must empty");
            FH_ERR(ctx, -1);
            return -1;
        }
        mbuf2_clear(ctx->staging2);
    }
    ctx->task_reads = task_reads;
    if (task_reads) {
        if ((uint64_t)offset >= limit) {
            FH_ERR(ctx, -110);
            return -1;
        }
        return cal_task_reads(ctx, offset, end, read_end, adopt);
    }

    // The caller reads: block by block through the read cache into the
    // staging slots, a run each, queued to the pool as they fill.
    ah->cur = 0;
    file_hash_span *sp = &ah->span[0];
    sp->off = offset;
    const uint64_t bs = ctx->bs;
    const uint32_t slots = ctx->ring / ctx->group;
    int64_t pos = offset;
    uint32_t idx = 0;   // first block of the next run
    uint32_t nrun = 0;  // runs queued
    bool failed = false;
    bool more = true;
    while (more && pos < end) {
        uint32_t slot = nrun % slots;
        if (slot == 0 && nrun > 0) mbuf2_clear(ctx->staging2);
        if (wait_slot(ctx, slot) != 0) return give_up(ctx, sp, nrun);
        mbuf2_block *blk = mbuf2_get_block(ctx->staging2);
        if (!blk) {
            pl_log(LOG2_ERR, "mbuf2_get_block failed\n");
            FH_ERR(ctx, -1);
            failed = true;
            break;
        }
        blk->owner = ctx;
        blk->index = idx;
        // Block by block through the read cache, as the source may be a
        // stream; a short block or a failure ends the range, and what was
        // read before it is still hashed.
        uint64_t got = 0;
        uint32_t nblk = 0;
        while (nblk < ctx->group && pos + (int64_t)got < end) {
            uint64_t want = std::min(bs, (uint64_t)(end - pos - (int64_t)got));
            int64_t r = file_hash_read_block(ctx, blk->data + got, want, pos + (int64_t)got);
            if (r == 0) FH_ERR(ctx, -110);
            if (r <= 0) {
                failed = true;
                more = false;
                break;
            }
            got += (uint64_t)r;
            nblk++;
            if ((uint64_t)r < bs) {
                more = false;
                break;
            }
        }
        if (nblk == 0) break;
        blk->len = got;
        file_hash_run *run = &sp->runs[nrun];
        run->hashed = 0;
        run->bytes = 0;
        run->fail = 0;
        run->done.store(0, std::memory_order_relaxed);
        ctx->slot_busy[slot].store(1);
        ctx->tasks_out.fetch_add(1);
        if (thead_ctx_create(ctx->pool, file_hash_block_task, blk) != 0) {
            // A task that could not be queued is hashed here: slower, same digests.
            file_hash_block_task(blk);
        }
        nrun++;
        pos += (int64_t)got;
        idx += nblk;
        ctx->last_len += got;
        if (got % bs != 0) break;
    }
    int64_t start = os_clock_ms();
    for (;;) {
        if (thread_pool_wait_idle(ctx->pool, 1) == 0) {
            uint64_t bytes = 0;
            const file_hash_run *bad = fold_runs(ctx, sp, nrun, &bytes);
            if (bad) {
                *ctx->errp = bad->err;
                ctx->last_len = bytes;
                failed = true;
            }
            return failed ? -1 : 0;
        }
        if (ctx->stop.load()) return give_up(ctx, sp, nrun);
        if (os_clock_ms() - start >= ctx->timeout) {
            FH_ERR(ctx, -40);
            return give_up(ctx, sp, nrun);
        }
    }
}
