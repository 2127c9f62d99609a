// The running digests of a copy (status=md5, status=sha1).
//
// MD5 and SHA-1 cannot be split over threads, but they need not hold up
// the copy: the written bytes are copied into a small ring of chunks and
// one thread per digest ("dd_md5", "dd_sha1") hashes them while the worker
// reads and writes the next step. The contexts are the engine's ctx->md5
// and ctx->sha1; only the digest threads touch them while the job runs,
// and a print first hands over the chunk being filled and waits until
// every chunk handed over is hashed, so the digest always covers exactly
// the bytes written so far.
//
// A chunk is handed over when it is full, not after every write: with
// small output blocks (obs=1) a hand-over per write would wake the digest
// threads millions of times, and the copy would wait on them.
//
// The engine calls init, update, print and free with ctx->lock held; the
// digest threads never take that lock.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "dd_hash.h"

namespace {

#define DIGEST_CHUNK (1u << 20)  // bytes per ring slot
#define DIGEST_SLOTS 8
#define DIGEST_MAX 2             // MD5 and SHA-1

struct digest_st;

struct digest_worker {
    digest_st *owner = nullptr;
    int which = 0;           // 0 MD5, 1 SHA-1
    uint64_t done = 0;       // chunks hashed (guarded by the ring's lock)
    os_thread *thread = nullptr;
};

struct digest_slot {
    uint8_t *data = nullptr;  // DIGEST_CHUNK bytes
    uint32_t len = 0;
};

struct digest_st {
    dd_ctx *ctx = nullptr;
    digest_st *next = nullptr;       // in the list of running jobs
    std::mutex lock;                 // guards put, the workers' done counts and stop
    std::condition_variable filled;  // a chunk was handed over, or stop
    std::condition_variable drained; // a worker finished a chunk
    digest_slot slot[DIGEST_SLOTS];
    uint64_t put = 0;                // chunks handed over
    bool filling = false;            // the engine owns slot[put % DIGEST_SLOTS] and is filling it
    bool stop = false;
    int nworkers = 0;
    digest_worker worker[DIGEST_MAX];
};

// The engine context has no slot for this state; jobs find theirs here.
std::mutex g_list_lock;
digest_st *g_list = nullptr;

digest_st *state(dd_ctx *ctx)
{
    std::lock_guard<std::mutex> g(g_list_lock);
    for (digest_st *st = g_list; st; st = st->next)
        if (st->ctx == ctx) return st;
    return nullptr;
}

void hash_chunk(dd_ctx *ctx, int which, const uint8_t *data, uint32_t len)
{
    if (which == 0)
        pl_md5_update(&ctx->md5, data, len);
    else
        pl_sha1_update(&ctx->sha1, data, len);
}

uint64_t slowest(const digest_st *st)
{
    uint64_t m = st->put;
    for (int i = 0; i < st->nworkers; i++) m = std::min(m, st->worker[i].done);
    return m;
}

void *digest_thread(void *arg)
{
    auto *w = static_cast<digest_worker *>(arg);
    digest_st *st = w->owner;
    std::unique_lock<std::mutex> g(st->lock);
    for (;;) {
        st->filled.wait(g, [&] { return st->stop || w->done < st->put; });
        if (w->done == st->put) break;  // stopped with nothing left
        digest_slot &s = st->slot[w->done % DIGEST_SLOTS];
        g.unlock();
        hash_chunk(st->ctx, w->which, s.data, s.len);
        g.lock();
        w->done++;
        st->drained.notify_all();
    }
    return NULL;
}

void stop_workers(digest_st *st)
{
    {
        std::lock_guard<std::mutex> g(st->lock);
        st->stop = true;
    }
    st->filled.notify_all();
    for (int i = 0; i < st->nworkers; i++) {
        os_thread_wait(st->worker[i].thread, -1, NULL);
        os_thread_exit(st->worker[i].thread);
    }
    st->nworkers = 0;
}

void free_state(digest_st *st)
{
    if (!st) return;
    stop_workers(st);
    for (digest_slot &s : st->slot) os_free_align(s.data);
    st->~digest_st();
    os_free(st);
}

// The state with its ring and one thread per selected digest; NULL when any
// of it cannot be made (the digests are then hashed in the caller).
digest_st *make_state(dd_ctx *ctx)
{
    void *mem = os_zalloc(sizeof(digest_st));
    if (!mem) return nullptr;
    auto *st = new (mem) digest_st();
    st->ctx = ctx;
    for (digest_slot &s : st->slot) {
        s.data = static_cast<uint8_t *>(os_malloc_align(DIGEST_CHUNK, 64));
        if (!s.data) {
            free_state(st);
            return nullptr;
        }
    }
    static const struct {
        uint32_t flag;
        const char *name;
    } kinds[DIGEST_MAX] = {{DD_STATUS_MD5, "dd_md5"}, {DD_STATUS_SHA1, "dd_sha1"}};
    for (int k = 0; k < DIGEST_MAX; k++) {
        if (!(ctx->flags & kinds[k].flag)) continue;
        digest_worker &w = st->worker[st->nworkers];
        w.owner = st;
        w.which = k;
        w.thread = os_thread_init(kinds[k].name, digest_thread, &w, 0);
        if (!w.thread) {
            dd_log(LOG2_WARN, "os_thread_init [%s] failed: hashing in the copy's thread\n", kinds[k].name);
            free_state(st);
            return nullptr;
        }
        st->nworkers++;
    }
    return st;
}

int digest_init(dd_ctx *ctx)
{
    if (ctx->flags & DD_STATUS_MD5) pl_md5_init(&ctx->md5);
    if (ctx->flags & DD_STATUS_SHA1) pl_sha1_init(&ctx->sha1);
    digest_st *st = make_state(ctx);
    if (st) {
        std::lock_guard<std::mutex> g(g_list_lock);
        st->next = g_list;
        g_list = st;
    }
    return 0;
}

// Hands the slot being filled to the digest threads.
void hand_over(digest_st *st)
{
    {
        std::lock_guard<std::mutex> g(st->lock);
        st->put++;
        st->filling = false;
    }
    st->filled.notify_all();
}

void digest_update(dd_ctx *ctx, const void *data, int64_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    digest_st *st = state(ctx);
    if (!st) {
        for (int64_t left = len; left > 0;) {
            uint32_t n = static_cast<uint32_t>(std::min<int64_t>(left, DIGEST_CHUNK));
            if (ctx->flags & DD_STATUS_MD5) hash_chunk(ctx, 0, p, n);
            if (ctx->flags & DD_STATUS_SHA1) hash_chunk(ctx, 1, p, n);
            p += n;
            left -= n;
        }
        return;
    }
    while (len > 0) {
        if (!st->filling) {
            // The slot to fill is free once every digest has hashed it.
            std::unique_lock<std::mutex> g(st->lock);
            st->drained.wait(g, [&] { return st->put - slowest(st) < DIGEST_SLOTS; });
            st->slot[st->put % DIGEST_SLOTS].len = 0;
            st->filling = true;
        }
        digest_slot &s = st->slot[st->put % DIGEST_SLOTS];
        uint32_t n = static_cast<uint32_t>(std::min<int64_t>(len, DIGEST_CHUNK - s.len));
        memcpy(s.data + s.len, p, n);
        s.len += n;
        p += n;
        len -= n;
        if (s.len == DIGEST_CHUNK) hand_over(st);
    }
}

// Waits until every chunk handed over, and the one being filled, is hashed.
void drain(digest_st *st)
{
    if (!st) return;
    if (st->filling) hand_over(st);
    std::unique_lock<std::mutex> g(st->lock);
    st->drained.wait(g, [&] { return slowest(st) == st->put; });
}

void digest_print(dd_ctx *ctx)
{
    drain(state(ctx));
    FILE *fp = ctx->digest_to_err ? stderr : stdout;
    char hex[2 * PL_SHA1_LEN + 1];
    if (ctx->flags & DD_STATUS_MD5) {
        pl_md5_ctx c = ctx->md5;
        uint8_t d[PL_MD5_LEN];
        pl_md5_final(&c, d);
        str_bin_to_hex(d, sizeof d, hex, sizeof hex);
        os_color_fprintf(fp, DD_COLOR_RESULT, "MD5: %s\n", hex);
    }
    if (ctx->flags & DD_STATUS_SHA1) {
        pl_sha1_ctx c = ctx->sha1;
        uint8_t d[PL_SHA1_LEN];
        pl_sha1_final(&c, d);
        str_bin_to_hex(d, sizeof d, hex, sizeof hex);
        os_color_fprintf(fp, DD_COLOR_RESULT, "SHA1: %s\n", hex);
    }
    fflush(fp);
}

void digest_free(dd_ctx *ctx)
{
    digest_st *st = nullptr;
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        for (digest_st **pp = &g_list; *pp; pp = &(*pp)->next) {
            if ((*pp)->ctx == ctx) {
                st = *pp;
                *pp = st->next;
                break;
            }
        }
    }
    free_state(st);
}

const dd_digest_ops digest_ops = {digest_init, digest_update, digest_print, digest_free};

}  // namespace

const dd_digest_ops *g_dd_digest_ops = &digest_ops;
