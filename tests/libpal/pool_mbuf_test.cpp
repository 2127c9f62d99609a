// Staging buffers: the checks at creation, block layout and lengths, the
// refusal of blocks past the end of the buffer, and data passing intact
// from a producer to a consumer thread (mbuf) or through pool tasks (mbuf2).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

struct mbuf_deleter {
    void operator()(mbuf *m) const { mbuf_exit(m); }
};
struct mbuf2_deleter {
    void operator()(mbuf2 *m) const { mbuf2_free(m); }
};
using mbuf_ptr = std::unique_ptr<mbuf, mbuf_deleter>;
using mbuf2_ptr = std::unique_ptr<mbuf2, mbuf2_deleter>;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)gen();
    return v;
}

}  // namespace

TEST(PoolMbuf, CreationChecksSizes)
{
    static const struct {
        uint64_t all, block;
        const char *line;  // logged by both buffers
    } bad[] = {
        {2, 1, "expr[all_size>2]: chk_assert failed\n"},
        {0, 1, "expr[all_size>2]: chk_assert failed\n"},
        {3, 0, "expr[block_size>0]: chk_assert failed\n"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.line);
        log_capture cap;
        EXPECT_EQ(mbuf_init(c.all, c.block), nullptr);
        EXPECT_TRUE(cap.contains(c.line));
        cap.clear();
        EXPECT_EQ(mbuf2_init(c.all, c.block), nullptr);
        EXPECT_TRUE(cap.contains(c.line));
    }
    {
        log_capture cap;
        EXPECT_EQ(mbuf_init(3, 4), nullptr);
        EXPECT_TRUE(cap.contains("max_queue_size=0 <=0 error\n"));
        EXPECT_EQ(mbuf_exit(nullptr), -1);
        EXPECT_TRUE(cap.contains("chk_assert failed"));
    }
    mbuf_ptr m(mbuf_init(3, 3));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->nblocks, 1u);
    EXPECT_EQ(mbuf2_free(nullptr), 0);
}

// 12 bytes in blocks of 4, committed as 4, 4 and 2 bytes.
TEST(PoolMbuf, BlocksComeBackInOrderWithTheirLengths)
{
    mbuf_ptr m(mbuf_init(12, 4));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->nblocks, 3u);
    EXPECT_TRUE(mbuf_all_consumed(m.get()));
    const uint64_t sizes[] = {4, 4, 2};
    for (int k = 0; k < 3; k++) {
        uint8_t *w = mbuf_get_wblock(m.get());
        ASSERT_EQ(w, m->data + 4 * k);
        memset(w, 'a' + k, sizes[k]);
        ASSERT_EQ(mbuf_alloc_unref(m.get(), sizes[k]), 0);
    }
    EXPECT_EQ(m->filled, 3u);
    EXPECT_EQ(m->short_block, m->data + 8);
    EXPECT_EQ(m->short_len, 2u);
    for (int k = 0; k < 3; k++) {
        EXPECT_FALSE(mbuf_all_consumed(m.get()));
        EXPECT_FALSE(mbuf_wait_drained(m.get(), 0));
        uint64_t len = 0;
        uint8_t *r = mbuf_wait_rblock(m.get(), &len, 1000);
        ASSERT_EQ(r, m->data + 4 * k);
        EXPECT_EQ(len, sizes[k]);
        EXPECT_EQ(r[0], 'a' + k);
        EXPECT_EQ(mbuf_peek_rblock(m.get(), &len), r);
        EXPECT_EQ(mbuf_free_rblock(m.get()), 0);
    }
    EXPECT_TRUE(mbuf_all_consumed(m.get()));
    EXPECT_TRUE(mbuf_wait_drained(m.get(), 0));
    EXPECT_EQ(m->filled, 0u);

    mbuf_reset(m.get());
    EXPECT_EQ(m->short_block, nullptr);
    EXPECT_EQ(mbuf_get_wblock(m.get()), m->data);
}

TEST(PoolMbuf, ShortBlockInsideARangeKeepsItsLength)
{
    mbuf_ptr m(mbuf_init(16, 4));
    ASSERT_TRUE(m);
    const uint64_t sizes[] = {4, 1, 3, 4};
    for (uint64_t s : sizes) {
        ASSERT_NE(mbuf_get_wblock(m.get()), nullptr);
        ASSERT_EQ(mbuf_alloc_unref(m.get(), s), 0);
    }
    for (uint64_t s : sizes) {
        uint64_t len = 0;
        ASSERT_NE(mbuf_peek_rblock(m.get(), &len), nullptr);
        EXPECT_EQ(len, s);
        mbuf_free_rblock(m.get());
    }
}

// Runs of committed blocks: at most max of them, up to and including the
// first short one, their lengths added up; released together.
TEST(PoolMbuf, RunsOfBlocksStopAtTheFirstShortOne)
{
    mbuf_ptr m(mbuf_init(24, 4));
    ASSERT_TRUE(m);
    uint64_t bytes = 99;
    EXPECT_EQ(mbuf_peek_rblocks(m.get(), 8, &bytes), 0u);
    EXPECT_EQ(bytes, 0u);
    for (uint64_t s : {4, 4, 4, 2, 4}) {
        ASSERT_NE(mbuf_get_wblock(m.get()), nullptr);
        ASSERT_EQ(mbuf_alloc_unref(m.get(), s), 0);
    }
    static const struct {
        uint64_t max, n, bytes;
    } runs[] = {
        {2, 2, 8},   // cut at max
        {8, 2, 6},   // 4 and the short 2
        {8, 1, 4},   // the last block alone
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.max);
        EXPECT_EQ(mbuf_peek_rblocks(m.get(), r.max, &bytes), r.n);
        EXPECT_EQ(bytes, r.bytes);
        EXPECT_EQ(mbuf_free_rblocks(m.get(), r.n), 0);
    }
    EXPECT_TRUE(mbuf_all_consumed(m.get()));
    EXPECT_EQ(m->filled, 0u);
    log_capture cap;
    EXPECT_EQ(mbuf_free_rblocks(m.get(), 1), -1);
    EXPECT_TRUE(cap.contains("expr[ctx->rd<ctx->wr]: chk_assert failed"));
}

// Small blocks wake a consumer that waits without a time-out once per
// batch; the blocks of a batch not yet complete reach it when the producer
// waits for the buffer to drain, so neither side hangs.
TEST(PoolMbuf, DrainWaitWakesAConsumerForAnIncompleteBatch)
{
    mbuf_ptr m(mbuf_init(64 * 512, 512));
    ASSERT_TRUE(m);
    std::atomic<uint64_t> got{0};
    std::thread consumer([&] {
        while (got.load() < 3 * 512) {
            uint64_t len = 0;
            if (!mbuf_wait_rblock(m.get(), &len, -1)) continue;
            got.fetch_add(len);
            mbuf_free_rblock(m.get());
        }
    });
    for (int k = 0; k < 3; k++) {
        ASSERT_NE(mbuf_get_wblock(m.get()), nullptr);
        ASSERT_EQ(mbuf_alloc_unref(m.get(), 512), 0);
    }
    EXPECT_TRUE(mbuf_wait_drained(m.get(), 10000));
    consumer.join();
    EXPECT_EQ(got.load(), 3u * 512);
}

// A range longer than the buffer: blocks are not reused before the reset,
// so once all of them were committed nothing more is handed out, however
// many the consumer released.
TEST(PoolMbuf, NoBlockPastTheEnd)
{
    mbuf_ptr m(mbuf_init(12, 4));
    ASSERT_TRUE(m);
    for (int k = 0; k < 3; k++) {
        ASSERT_NE(mbuf_get_wblock(m.get()), nullptr);
        ASSERT_EQ(mbuf_alloc_unref(m.get(), 4), 0);
    }
    EXPECT_EQ(mbuf_get_wblock(m.get()), nullptr);  // full: no check message
    ASSERT_EQ(mbuf_free_rblock(m.get()), 0);
    ASSERT_EQ(mbuf_free_rblock(m.get()), 0);
    {
        log_capture cap;
        EXPECT_EQ(mbuf_get_wblock(m.get()), nullptr);
        EXPECT_TRUE(cap.contains("expr[ctx->wr<ctx->nblocks]: chk_assert failed\n"));
        cap.clear();
        EXPECT_EQ(mbuf_alloc_unref(m.get(), 4), -1);
        EXPECT_TRUE(cap.contains("expr[ctx->wr<ctx->nblocks]: chk_assert failed\n"));
    }
    EXPECT_EQ(m->wr, 3);
    uint64_t len = 0;
    EXPECT_EQ(mbuf_peek_rblock(m.get(), &len), m->data + 8);
    EXPECT_EQ(mbuf_free_rblock(m.get()), 0);
    EXPECT_EQ(mbuf_peek_rblock(m.get(), &len), nullptr);

    mbuf_reset(m.get());
    EXPECT_EQ(mbuf_get_wblock(m.get()), m->data);
}

TEST(PoolMbuf, MisuseIsRefusedWithoutEffect)
{
    mbuf_ptr m(mbuf_init(12, 4));
    ASSERT_TRUE(m);
    log_capture cap;
    for (uint64_t size : {0ull, 5ull}) {
        cap.clear();
        EXPECT_EQ(mbuf_alloc_unref(m.get(), size), -1);
        EXPECT_TRUE(cap.contains("expr[size>0 && size<=ctx->block_size]: chk_assert failed\n")) << size;
    }
    EXPECT_EQ(m->wr, 0);
    EXPECT_EQ(m->filled, 0u);

    uint64_t len = 99;
    EXPECT_EQ(mbuf_peek_rblock(m.get(), &len), nullptr);
    EXPECT_EQ(len, 0u);
    int64_t t0 = os_clock_ms();
    EXPECT_EQ(mbuf_wait_rblock(m.get(), &len, 5), nullptr);
    EXPECT_GE(os_clock_ms() - t0, 5);
    cap.clear();
    EXPECT_EQ(mbuf_free_rblock(m.get()), -1);
    EXPECT_TRUE(cap.contains("expr[ctx->rd<ctx->wr]: chk_assert failed\n"));
    EXPECT_EQ(m->rd, 0);
}

TEST(PoolMbuf, ConsumerWaitEndsWhenABlockIsCommitted)
{
    mbuf_ptr m(mbuf_init(8, 4));
    ASSERT_TRUE(m);
    std::atomic<uint8_t *> got{nullptr};
    std::thread consumer([&] {
        uint64_t len = 0;
        got = mbuf_wait_rblock(m.get(), &len, -1);
    });
    os_msleep(10);
    uint8_t *w = mbuf_get_wblock(m.get());
    w[0] = 7;
    ASSERT_EQ(mbuf_alloc_unref(m.get(), 1), 0);
    consumer.join();
    ASSERT_EQ(got.load(), m->data);
    EXPECT_EQ(got.load()[0], 7);
}

// A reader thread stages ranges of many lengths (one block, whole buffer,
// odd tails) and a consumer thread copies them out; the concatenation must
// equal the source byte for byte.
TEST(PoolMbuf, ProducerConsumerFlowKeepsEveryByte)
{
    constexpr uint64_t bs = 4096, all = 16 * bs;
    const uint64_t ranges[] = {all, 1, bs - 1, bs, bs + 1, 40000, all - 1, 3 * bs, 7, all, 12345, 2};
    constexpr int rounds = 20;
    std::vector<uint64_t> plan;
    for (int r = 0; r < rounds; r++)
        for (uint64_t len : ranges) plan.push_back(len);
    uint64_t total = 0;
    for (uint64_t len : plan) total += len;
    std::vector<uint8_t> src = random_bytes(total, 11);

    mbuf_ptr m(mbuf_init(all, bs));
    ASSERT_TRUE(m);
    std::vector<uint8_t> out;
    out.reserve(total);
    std::atomic<bool> consumer_ok{true};

    std::thread consumer([&] {
        for (uint64_t len : plan) {
            uint64_t got = 0;
            int64_t deadline = os_clock_ms() + 30000;
            while (got < len) {
                uint64_t n = 0;
                uint8_t *r = mbuf_wait_rblock(m.get(), &n, 1);
                if (!r) {
                    if (os_clock_ms() > deadline) {
                        consumer_ok = false;
                        return;
                    }
                    continue;
                }
                out.insert(out.end(), r, r + n);
                got += n;
                mbuf_free_rblock(m.get());
            }
        }
    });

    bool producer_ok = true;
    uint64_t off = 0;
    for (uint64_t len : plan) {
        mbuf_reset(m.get());
        for (uint64_t done = 0; done < len;) {
            uint8_t *w = mbuf_get_wblock(m.get());
            if (!w) {
                producer_ok = false;
                break;
            }
            uint64_t n = std::min(bs, len - done);
            memcpy(w, src.data() + off + done, n);
            mbuf_alloc_unref(m.get(), n);
            done += n;
        }
        off += len;
        if (!producer_ok || !mbuf_wait_drained(m.get(), 30000)) {
            producer_ok = false;
            break;
        }
    }
    consumer.join();
    EXPECT_TRUE(producer_ok);
    EXPECT_TRUE(consumer_ok.load());
    ASSERT_EQ(out.size(), src.size());
    EXPECT_TRUE(out == src);
}

// 10 bytes in blocks of 4: three blocks of data, two handed out per range.
TEST(PoolMbuf2, HandsOutWholeBlocksOnly)
{
    mbuf2_ptr m(mbuf2_init(10, 4));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->max_idx, 2u);
    memset(m->data, 0xab, 12);  // the data ends on a whole block
    mbuf2_block *b0 = mbuf2_get_block(m.get());
    mbuf2_block *b1 = mbuf2_get_block(m.get());
    ASSERT_NE(b0, nullptr);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b0->data, m->data);
    EXPECT_EQ(b1->data, m->data + 4);
    EXPECT_NE(b0, b1);
    {
        log_capture cap;
        EXPECT_EQ(mbuf2_get_block(m.get()), nullptr);
        EXPECT_TRUE(cap.contains("expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed\n"));
        EXPECT_TRUE(cap.contains("release no stack info"));
    }
    EXPECT_EQ(m->alloc_idx, 2u);
    mbuf2_clear(m.get());
    EXPECT_EQ(mbuf2_get_block(m.get()), b0);
    EXPECT_EQ(b0->data, m->data);

    // A buffer smaller than one block hands out nothing at all.
    mbuf2_ptr tiny(mbuf2_init(3, 4));
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->max_idx, 0u);
    log_capture cap;
    EXPECT_EQ(mbuf2_get_block(tiny.get()), nullptr);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

// The cipher's use: each block goes to a pool task that transforms it in
// place; after the wait every block holds its transformed bytes.
TEST(PoolMbuf2, BlocksThroughPoolTasks)
{
    constexpr uint64_t bs = 4096, all = 32 * bs;
    thread_pool_param prm{4, "tp_mbuf2", nullptr};
    std::unique_ptr<thread_pool, int (*)(thread_pool *)> pool(thread_pool_init(&prm), thread_ctx_exit);
    ASSERT_TRUE(pool);
    mbuf2_ptr m(mbuf2_init(all, bs));
    ASSERT_TRUE(m);

    std::vector<uint8_t> src = random_bytes(all * 5 + 777, 5);
    std::vector<uint8_t> out;
    auto xor_task = [](void *arg) {
        mbuf2_block *b = (mbuf2_block *)arg;
        for (uint64_t i = 0; i < b->len; i++) b->data[i] ^= (uint8_t)(0x5a + b->index);
    };
    for (uint64_t off = 0; off < src.size();) {
        mbuf2_clear(m.get());
        std::vector<mbuf2_block *> used;
        while (off < src.size() && used.size() < m->max_idx) {
            mbuf2_block *b = mbuf2_get_block(m.get());
            ASSERT_NE(b, nullptr);
            b->len = std::min<uint64_t>(bs, src.size() - off);
            b->index = (uint32_t)used.size();
            b->owner = m.get();
            memcpy(b->data, src.data() + off, b->len);
            off += b->len;
            used.push_back(b);
            ASSERT_EQ(thead_ctx_create(pool.get(), xor_task, b), 0);
        }
        ASSERT_EQ(thread_pool_wait_idle(pool.get(), 30000), 0);
        for (mbuf2_block *b : used) {
            EXPECT_EQ(b->owner, m.get());
            for (uint64_t i = 0; i < b->len; i++) out.push_back(b->data[i] ^ (uint8_t)(0x5a + b->index));
        }
    }
    EXPECT_TRUE(out == src);
}
