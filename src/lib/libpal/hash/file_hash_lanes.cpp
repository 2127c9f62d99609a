// Lanes of the sequential path: a block that brings work for several modes
// (md5 and sha1, say) is hashed by several threads at once. No digest can
// be split, but each can run beside the others. The thread that holds the
// block takes lane 0; helper threads ("hash_lane") take the others, and the
// block is done when every lane is, so the contexts see the blocks in order
// exactly as if one thread hashed them all.
#include <algorithm>
#include <atomic>
#include <new>

#include "hash/file_hash_int.h"
#include "os/pl_os.h"

namespace {

constexpr int kJobs = FILE_HASH_MODE_COUNT;
constexpr int kMaxLanes = FILE_HASH_MODE_COUNT;

// Blocks shorter than this are hashed by one thread: the hand-over would
// cost more than it saves.
constexpr uint64_t kFanOutMin = 64 * 1024;

// Rough time per byte of each mode, canonical order, to share the modes
// out evenly when there are fewer lanes than modes.
constexpr int kCost[FILE_HASH_WHOLE_COUNT] = {15, 6, 6, 12, 25, 1};

}  // namespace

struct file_hash_lanes {
    file_hash *owner = nullptr;
    int count = 0;                  // lanes, lane 0 included
    int8_t jobs[kMaxLanes][kJobs + 1];  // per lane, mode indices ending with -1
    os_thread *threads[kMaxLanes] = {};
    struct arg {
        file_hash_lanes *lanes;
        int lane;
    } args[kMaxLanes];
    // The block: written by the dispatcher before gen moves on, read by
    // the helpers after they see it move.
    file_hash_blocks run{};
    std::atomic<uint32_t> gen{0};      // moves on once per block handed out
    std::atomic<uint32_t> pending{0};  // helpers not yet done with the block
    std::atomic<uint8_t> quit{0};
};

namespace {

// A whole-stream mode takes the blocks as one stretch of bytes; a
// per-block mode digests each block on its own.
void run_job(file_hash *ctx, int j, const file_hash_blocks &b)
{
    if (j < FILE_HASH_WHOLE_COUNT) {
        file_hash_algos[j].update(ctx->ctx[j], b.data, (uint32_t)b.bytes);
        return;
    }
    const file_hash_algo &a = file_hash_algos[j - FILE_HASH_WHOLE_COUNT];
    mem_add *comb = ctx->comb[j - FILE_HASH_WHOLE_COUNT];
    uint64_t off = 0;
    for (uint64_t k = 0; k < b.count; k++) {
        uint64_t len = std::min(b.bs, b.bytes - off);
        uint8_t dg[FILE_HASH_MAX_DIGEST];
        a.calc(b.data + off, (uint32_t)len, dg);
        mem_add_buf(comb, dg, (int)(b.idx + k));
        off += len;
    }
}

bool selected(const file_hash *ctx, int j)
{
    return j < FILE_HASH_WHOLE_COUNT ? ctx->ctx[j] != nullptr : ctx->comb[j - FILE_HASH_WHOLE_COUNT] != nullptr;
}

void run_lane(file_hash_lanes *l, int lane)
{
    for (const int8_t *j = l->jobs[lane]; *j >= 0; j++) run_job(l->owner, *j, l->run);
}

void *lane_thread(void *arg)
{
    auto *a = static_cast<file_hash_lanes::arg *>(arg);
    file_hash_lanes *l = a->lanes;
    uint32_t seen = 0;
    for (;;) {
        l->gen.wait(seen, std::memory_order_acquire);
        seen = l->gen.load(std::memory_order_acquire);
        if (l->quit.load(std::memory_order_acquire)) break;
        run_lane(l, a->lane);
        if (l->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) l->pending.notify_one();
    }
    return nullptr;
}

// Ends and frees the helpers started so far.
void stop_lanes(file_hash_lanes *l)
{
    l->quit.store(1, std::memory_order_release);
    l->gen.fetch_add(1, std::memory_order_release);
    l->gen.notify_all();
    for (int k = 1; k < l->count; k++) {
        if (!l->threads[k]) continue;
        os_thread_wait(l->threads[k], -1, nullptr);
        os_thread_exit(l->threads[k]);
    }
    l->~file_hash_lanes();
    os_free(l);
}

}  // namespace

int file_hash_lanes_start(file_hash *ctx)
{
    int js[kJobs];
    int n = 0;
    for (int j = 0; j < kJobs; j++)
        if (selected(ctx, j)) js[n++] = j;
    int lanes = std::min(n, std::min(os_cpu_count(), kMaxLanes));
    if (lanes < 2) return 0;

    void *mem = os_zalloc(sizeof(file_hash_lanes));
    if (!mem) return -1;
    auto *l = new (mem) file_hash_lanes();
    l->owner = ctx;
    l->count = lanes;
    // Costliest mode first, each to the lane with the least work so far.
    auto cost = [](int j) { return kCost[j % FILE_HASH_WHOLE_COUNT]; };
    for (int i = 1; i < n; i++)
        for (int k = i; k > 0 && cost(js[k]) > cost(js[k - 1]); k--) std::swap(js[k], js[k - 1]);
    int load[kMaxLanes] = {};
    int used[kMaxLanes] = {};
    for (int i = 0; i < n; i++) {
        int k = (int)(std::min_element(load, load + lanes) - load);
        load[k] += cost(js[i]);
        l->jobs[k][used[k]++] = (int8_t)js[i];
    }
    for (int k = 0; k < lanes; k++) l->jobs[k][used[k]] = -1;

    for (int k = 1; k < lanes; k++) {
        l->args[k] = {l, k};
        l->threads[k] = os_thread_init("hash_lane", lane_thread, &l->args[k], 0);
        if (!l->threads[k]) {
            pl_log(LOG2_ERR, "os_thread_init [hash_lane] failed\n");
            stop_lanes(l);
            return -1;
        }
    }
    ctx->lanes = l;
    return 0;
}

void file_hash_lanes_stop(file_hash *ctx)
{
    if (!ctx->lanes) return;
    stop_lanes(ctx->lanes);
    ctx->lanes = nullptr;
}

void file_hash_update_blocks(file_hash *ctx, const file_hash_blocks &b)
{
    file_hash_lanes *l = ctx->lanes;
    if (!l || b.bytes < kFanOutMin) {
        for (int j = 0; j < kJobs; j++)
            if (selected(ctx, j)) run_job(ctx, j, b);
        return;
    }
    l->run = b;
    l->pending.store((uint32_t)(l->count - 1), std::memory_order_relaxed);
    l->gen.fetch_add(1, std::memory_order_release);
    l->gen.notify_all();
    run_lane(l, 0);
    for (uint32_t p; (p = l->pending.load(std::memory_order_acquire)) != 0;) l->pending.wait(p, std::memory_order_acquire);
}
