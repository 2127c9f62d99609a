// Full blocks written behind: the writer packs each block into a slot of
// a small ring and hands the slot to a thread of the image's own, which
// appends the slots in the order they came. The writer then reads its
// next block while the last one goes to the file, and the image is byte
// for byte the one written without the thread. Only that thread touches
// the file, the tail and the side file while slots are on their way; the
// writer looks at them again after a drain.
//
// Packing stays with the writer: a copy of each block for other threads
// to pack cost as much memory traffic as packing it (lz4 at acceleration
// 17 packs disk data at several GB/s), and the copy's buffer is reused by
// the next read at once.
//
// A block that cannot be packed or written stops the writes: the file is
// cut back to the end of the last block written, the blocks after it are
// dropped, and the writer hears of it at its next call or at the drain.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "qvz_int.h"

namespace {

// Blocks shorter than this are written faster than a hand-over costs.
constexpr int64_t pool_min_block = 64 * 1024;
// Room of the ring for all slots together, and its most slots.
constexpr int64_t ring_bytes = 32ll << 20;
constexpr int max_slots = 8;

}  // namespace

struct qvz_slot {
    qvz_wpool *wp;
    uint8_t *frame;    // the packed bytes after 4 bytes of room, and room for the frame's end
    int64_t zlen;
    int64_t len;
    int64_t uoff;
    uint64_t seq;
};

struct qvz_wpool {
    qvz_image *img;
    thread_pool *pool;  // one thread: slots are appended in the order handed over
    int nslots;
    qvz_slot *slots;
    int64_t frame_cap;  // packed bytes a slot's frame holds
    std::mutex lock;
    std::condition_variable moved;  // turn advanced
    uint64_t submitted;  // the writer's: blocks handed over
    uint64_t turn;       // the next block to append
    bool failed;
    pl_err err;
    int64_t done_len;    // data length of the blocks appended
};

static void slot_task(void *arg)
{
    auto *s = static_cast<qvz_slot *>(arg);
    qvz_wpool *wp = s->wp;
    bool skip;
    {
        std::unique_lock<std::mutex> g(wp->lock);
        wp->moved.wait(g, [&] { return wp->turn == s->seq; });
        skip = wp->failed;
    }
    bool ok = skip || qvz_append_frame(wp->img, s->frame, s->zlen, s->uoff, &wp->err) == 0;
    std::lock_guard<std::mutex> g(wp->lock);
    if (!ok) wp->failed = true;
    if (!skip && ok) wp->done_len = s->uoff + s->len;
    wp->turn++;
    wp->moved.notify_all();
}

void qvz_wpool_free(qvz_wpool *wp)
{
    if (!wp) return;
    if (wp->pool) {
        {
            std::unique_lock<std::mutex> g(wp->lock);
            wp->moved.wait(g, [&] { return wp->turn == wp->submitted; });
        }
        thread_ctx_exit(wp->pool);
    }
    for (int i = 0; i < wp->nslots; i++) os_free_align(wp->slots[i].frame);
    os_free(wp->slots);
    wp->~qvz_wpool();
    os_free(wp);
}

qvz_wpool *qvz_wpool_new(qvz_image *img)
{
    const int64_t bl = img->head.block_len;
    // One processor reads and packs, another writes.
    if (bl < pool_min_block || os_cpu_count() < 2) return nullptr;
    const int64_t frame_cap = zcomp_bound(static_cast<uint64_t>(bl));
    if (frame_cap <= 0) return nullptr;
    const int nslots = static_cast<int>(std::min<int64_t>(max_slots, ring_bytes / (frame_cap + 12)));
    if (nslots < 2) return nullptr;

    void *mem = os_zalloc(sizeof(qvz_wpool));
    if (!mem) return nullptr;
    auto *wp = new (mem) qvz_wpool();
    wp->img = img;
    wp->frame_cap = frame_cap;
    wp->slots = static_cast<qvz_slot *>(os_zalloc(sizeof(qvz_slot) * static_cast<size_t>(nslots)));
    if (!wp->slots) {
        qvz_wpool_free(wp);
        return nullptr;
    }
    for (int i = 0; i < nslots; i++) {
        qvz_slot &s = wp->slots[i];
        wp->nslots = i + 1;
        s.wp = wp;
        s.frame = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(frame_cap + 12), 64));
        if (!s.frame) {
            qvz_wpool_free(wp);
            return nullptr;
        }
    }
    thread_pool_param p = {.nthreads = 1, .name = "qvz_write", .extra = nullptr};
    wp->pool = thread_pool_init(&p);
    if (!wp->pool) {
        qvz_wpool_free(wp);
        return nullptr;
    }
    qvz_log(LOG2_DBG, "block_len=%lld written behind, %d slots\n", (long long)bl, nslots);
    return wp;
}

int qvz_wpool_submit(qvz_wpool *wp, const void *src, int64_t len, int64_t uoff)
{
    const uint64_t seq = wp->submitted;
    qvz_slot &s = wp->slots[seq % static_cast<uint64_t>(wp->nslots)];
    {
        // The slot is free once the block that used it last is appended.
        std::unique_lock<std::mutex> g(wp->lock);
        wp->moved.wait(g, [&] { return wp->failed || wp->turn + static_cast<uint64_t>(wp->nslots) > seq; });
        if (wp->failed) return -1;
        // Blocks may have been written without the thread since the last one.
        if (wp->turn == seq) wp->done_len = uoff;
    }
    qvz_image *img = wp->img;
    int64_t z = zcomp_pack(&img->codec, src, len, s.frame + 4, wp->frame_cap);
    if (z <= 0) {
        qvz_err(img, -1, "zcomp_pack pack_type=%u len=%lld failed", img->head.pack_type, (long long)len);
        return -2;
    }
    s.zlen = z;
    s.len = len;
    s.uoff = uoff;
    s.seq = seq;
    wp->submitted = seq + 1;
    // A slot that cannot be queued is written here, in its turn like any.
    if (thead_ctx_create(wp->pool, slot_task, &s) != 0) slot_task(&s);
    return 0;
}

int qvz_wpool_drain(qvz_wpool *wp, pl_err *err, int64_t *done_len)
{
    std::unique_lock<std::mutex> g(wp->lock);
    wp->moved.wait(g, [&] { return wp->turn == wp->submitted; });
    if (!wp->failed) return 0;
    pl_err_copy(err, &wp->err);
    *done_len = wp->done_len;
    return -1;
}
