// Byte counter ranges: block reads, the room made by the first range and
// the staging ring reused inside long ranges, short reads, the end of the
// source, read errors, the fallback buffer, time-outs and the consumer
// thread surviving short ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bcount_util.h"
#include "file_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// 0 one consumer thread, 1 the pool, 2 the pool with tasks that read
// their own blocks (a source that takes reads from several threads), 3 and
// 4 the calling thread (see open_mem_counter).
class BcountPaths : public ::testing::TestWithParam<int> {
protected:
    bool threaded() const { return GetParam() < BCOUNT_WHOLE; }
    bool pool() const { return GetParam() == BCOUNT_POOL || GetParam() == BCOUNT_POOL_MT; }
};

std::string path_name(const ::testing::TestParamInfo<int> &info)
{
    static const char *const names[] = {"loop", "pool", "pool_mt", "whole", "whole_pool"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(All, BcountPaths, ::testing::Values(0, 1, 2, 3, 4), path_name);

TEST_P(BcountPaths, FirstRangeSetsTheRoom)
{
    mem_source src;
    src.data = random_bytes(64, 41);
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, GetParam(), 4, &err);
    ASSERT_TRUE(c);
    ASSERT_EQ(file_bcount_cal(c.get(), 0, 10), 0) << pl_err_msg(&err);
    using rd = std::pair<int64_t, int64_t>;
    // Tasks that read their own blocks read them in any order.
    std::sort(src.reads.begin(), src.reads.end());
    EXPECT_EQ(src.reads, (std::vector<rd>{{0, 4}, {4, 4}, {8, 2}}));
    src.reads.clear();
    ASSERT_EQ(file_bcount_cal(c.get(), 10, 12), 0) << pl_err_msg(&err);
    EXPECT_EQ(src.reads.size(), 3u);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data.substr(0, 22)));

    // Thirteen bytes need a fourth block: refused, and nothing of it counted.
    log_capture cap;
    src.reads.clear();
    EXPECT_EQ(file_bcount_cal(c.get(), 22, 13), -1);
    EXPECT_EQ(err.code, -2);
    EXPECT_TRUE(src.reads.empty());
    EXPECT_TRUE(cap.contains(pool() ? "alloc_wait_wctx failed" : "is longer than the first range"));
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data.substr(0, 22)));

    // The counter stays usable for ranges that fit.
    ASSERT_EQ(file_bcount_cal(c.get(), 22, 12), 0) << pl_err_msg(&err);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data.substr(0, 34)));
}

// The staging ring is smaller than a long range, so its blocks are reused
// within the range: every byte is still counted exactly once.
TEST_P(BcountPaths, LongRangeGoesRoundTheStagingRing)
{
    if (!threaded()) GTEST_SKIP() << "no staging ring on the calling thread";
    const bool pool = GetParam();
    // The pool keeps about one block per worker, the consumer path a few
    // MiB: pick chunks that make either go round several times.
    const uint64_t chunk = pool ? 4096 : (8u << 20) + 3;
    const int64_t len = (int64_t)(pool ? 1000 * chunk + 17 : 5 * chunk - 1000);
    mem_source src;
    src.data = skewed_bytes((size_t)len, 48);
    src.max_read = (int64_t)chunk / 3;
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, GetParam(), chunk, &err);
    ASSERT_TRUE(c);
    ASSERT_EQ(file_bcount_cal(c.get(), 0, len), 0) << pl_err_msg(&err);
    uint64_t ring = pool ? c->mb2->max_idx : c->mb->nblocks;
    EXPECT_LT(ring * 2, c->room);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
    // A second range of the same length starts over cleanly.
    ASSERT_EQ(file_bcount_cal(c.get(), 0, len), 0) << pl_err_msg(&err);
    bcount_arr twice = plain_count(src.data);
    for (auto &n : twice) n *= 2;
    EXPECT_EQ(counts_of(c.get()), twice);
}

TEST_P(BcountPaths, ShortReadsAreContinued)
{
    mem_source src;
    src.data = skewed_bytes(100000, 42);
    src.max_read = 777;
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, GetParam(), 4096, &err);
    ASSERT_TRUE(c);
    for (int64_t off = 0; off < 100000; off += 30000) {
        int64_t len = std::min<int64_t>(30000, 100000 - off);
        ASSERT_EQ(file_bcount_cal(c.get(), off, len), 0) << pl_err_msg(&err);
        EXPECT_EQ(c->range_bytes, (uint64_t)len);
    }
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
}

TEST_P(BcountPaths, SourceEndingInsideARangeEndsIt)
{
    mem_source src;
    src.data = random_bytes(10, 43);
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, GetParam(), 4, &err);
    ASSERT_TRUE(c);
    // What is there is counted and the range answers how far it got.
    ASSERT_EQ(file_bcount_cal(c.get(), 0, 16), 0) << pl_err_msg(&err);
    EXPECT_EQ(c->range_bytes, 10u);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
    // Nothing at the offset: the end of the file.
    EXPECT_EQ(file_bcount_cal(c.get(), 10, 16), -1);
    EXPECT_EQ(err.code, -110);
    EXPECT_STREQ(pl_err_msg(&err), "Reached the end of the file.");
    EXPECT_EQ(c->range_bytes, 0u);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
}

TEST_P(BcountPaths, ReadErrorGoesThroughTheSourcesHook)
{
    mem_source src;
    src.data = random_bytes(4096, 44);
    src.fail_at = 2500;
    src.fail_code = -254;
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, GetParam(), 1024, &err);
    ASSERT_TRUE(c);
    EXPECT_EQ(file_bcount_cal(c.get(), 0, 4096), -1);
    EXPECT_EQ(err.code, -254);
    EXPECT_STREQ(pl_err_msg(&err), "mem_source failed at 2500");
    if (GetParam() == 2) {
        // Blocks read in any order: a failed range adds nothing, and its
        // blocks are released for the next range.
        EXPECT_EQ(counts_of(c.get()), bcount_arr{});
        src.fail_at = -1;
        ASSERT_EQ(file_bcount_cal(c.get(), 0, 4096), 0) << pl_err_msg(&err);
        EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
        return;
    }
    // The blocks before the failure were counted and released: the next
    // range reuses them.
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data.substr(0, 2048)));
    src.fail_at = -1;
    ASSERT_EQ(file_bcount_cal(c.get(), 2048, 2048), 0) << pl_err_msg(&err);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
}

TEST_P(BcountPaths, DefaultReaderErrorCarriesErrno)
{
    file_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    ASSERT_TRUE(tmp.put("w", "abc"));
    file_ptr f(os_file_open(tmp.path("w").c_str(), 2));  // write-only: reads fail
    ASSERT_TRUE(f);
    file_bcount_param p{};
    p.source = f.get();
    set_counter_mode(p, GetParam());
    p.ctx = "";
    pl_err err{};
    bcount_ptr c(file_bcount_open(&p, &err));
    ASSERT_TRUE(c);
    EXPECT_EQ(file_bcount_cal(c.get(), 0, 3), -1);
    EXPECT_EQ(err.code, os_verr_get(EBADF));
    EXPECT_STREQ(pl_err_msg(&err), strerror(EBADF));
}

TEST_P(BcountPaths, BadRangesAreRefused)
{
    mem_source src;
    src.data = "abc";
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, GetParam(), 0, &err);
    ASSERT_TRUE(c);
    EXPECT_EQ(file_bcount_cal(c.get(), -1, 3), -1);
    EXPECT_EQ(err.code, -2);
    EXPECT_EQ(file_bcount_cal(c.get(), INT64_MAX - 1, 3), -1);
    EXPECT_EQ(file_bcount_cal(c.get(), 0, 0), 0);
    EXPECT_TRUE(src.reads.empty());
}

// A wait that runs out answers -40; the blocks still being counted are not
// handed out again until their tasks end, so nothing is lost or torn.
TEST_P(BcountPaths, TimeoutIsReportedAndBlocksAreNotReusedEarly)
{
    if (!threaded()) GTEST_SKIP() << "nothing to wait for on the calling thread";
    const size_t big = 32u << 20;  // far more than one millisecond of counting
    mem_source src;
    src.data.assign(big, 'A');
    for (size_t i = 0; i < big; i += 4093) src.data[i] = (char)(i >> 12);
    src.data += random_bytes(4096, 46);
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, GetParam(), big, &err);
    ASSERT_TRUE(c);
    c->timeout_ms = 1;
    {
        log_capture cap;
        EXPECT_EQ(file_bcount_cal(c.get(), 0, (int64_t)big), -1);
        EXPECT_EQ(err.code, -40);
        EXPECT_STREQ(pl_err_msg(&err), "Timeout.");
        if (pool()) {
            EXPECT_TRUE(cap.contains("thread_pool_wait_idle timeout !!!"));
        }
    }
    c->timeout_ms = FILE_BCOUNT_TIMEOUT_MS;
    ASSERT_EQ(file_bcount_cal(c.get(), (int64_t)big, 4096), 0) << pl_err_msg(&err);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
}

// By default a short first range makes every range counted on the calling
// thread (a hand-over costs more than counting a few KiB); longer ones
// keep the consumer or the pool. The counts are the same.
TEST(BcountWhole, ShortRangesStayOnTheCallingThread)
{
    static const struct {
        bool parallel;
        uint64_t chunk;
        int64_t range;
        bool whole;
    } cases[] = {
        {false, 512, 16384, true},    {false, 4096, 256 * 1024, true},  {false, 4096, 256 * 1024 + 1, false},
        {true, 512, 16384, true},     {true, 32768, 1 << 20, true},     {true, 65536, 2 << 20, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.parallel) + "/" + std::to_string(c.range));
        mem_source src;
        src.data = skewed_bytes((size_t)(3 * c.range + 77), 51);
        file_bcount_param p{};
        p.source = &src;
        p.read = mem_source::read;
        p.vperror = mem_source::vperror;
        p.chunk = c.chunk;
        p.parallel = c.parallel;
        p.ctx = "";
        pl_err err{};
        bcount_ptr b(file_bcount_open(&p, &err));
        ASSERT_TRUE(b);
        for (int64_t off = 0; off < (int64_t)src.data.size(); off += c.range)
            ASSERT_EQ(file_bcount_cal(b.get(), off, c.range), 0) << pl_err_msg(&err);
        EXPECT_EQ(b->whole != 0, c.whole);
        EXPECT_EQ(b->consumer == nullptr && b->mb2 == nullptr, c.whole);
        EXPECT_EQ(counts_of(b.get()), plain_count(src.data));
    }
}

TEST(BcountLoop, ConsumerOutlivesShortRanges)
{
    // Every range ends in a short block; the consumer keeps serving.
    mem_source src;
    src.data = random_bytes(5 * 1000, 47);
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, false, 300, &err);
    ASSERT_TRUE(c);
    for (int64_t off = 0; off < 5000; off += 1000) ASSERT_EQ(file_bcount_cal(c.get(), off, 1000), 0) << off;
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
}

TEST(BcountLoop, FallbackBufferCountsWhenStagingCannotBeMade)
{
    // Two bytes of one-byte chunks are too small a staging buffer.
    mem_source src;
    src.data = "zzq";
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, false, 1, &err);
    ASSERT_TRUE(c);
    log_capture cap;
    ASSERT_EQ(file_bcount_cal(c.get(), 0, 2), 0) << pl_err_msg(&err);
    EXPECT_TRUE(cap.contains("mbuf_init(bs=2) failed"));
    EXPECT_TRUE(c->fallback != nullptr);
    EXPECT_EQ(c->consumer, nullptr);
    // The fallback serves ranges of any length.
    ASSERT_EQ(file_bcount_cal(c.get(), 2, 1), 0);
    src.data += "qqqqqqq";
    ASSERT_EQ(file_bcount_cal(c.get(), 3, 7), 0);
    EXPECT_EQ(counts_of(c.get()), plain_count(src.data));
}

TEST(BcountDeath, CallersReaderWithoutErrorHookIsFatalOnError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            mem_source src;
            src.data = "abc";
            src.fail_at = 0;
            file_bcount_param p{};
            p.source = &src;
            p.read = mem_source::read;
            p.ctx = "";
            pl_err err{};
            file_bcount *c = file_bcount_open(&p, &err);
            file_bcount_cal(c, 0, 3);
        },
        ::testing::ExitedWithCode(254), "ctx->vperror!=NULL");
}

TEST(BcountOpen, PoolHasOneNamedWorkerPerProcessor)
{
    mem_source src;
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, true, 0, &err);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->pool);
    ASSERT_EQ(c->pool->nthreads, os_cpu_count());
    for (int i = 0; i < c->pool->nthreads; i++)
        EXPECT_EQ(std::string(c->pool->workq[i].name), "bcount_thread_pool_" + std::to_string(i));
    EXPECT_EQ(c->chunk, FILE_BCOUNT_CHUNK_DEFAULT);
    EXPECT_TRUE(c->lock);
}

}  // namespace

// Tasks that claim their own blocks: a range whose reads hang times out
// with -40, and once the counter stops (as its close does first) each task
// finishes the read it holds and claims no other block.
TEST(BcountPoolMt, StoppedTasksClaimNoMoreBlocks)
{
    static std::atomic<int> release{0};
    static std::atomic<int> done{0};
    struct held {
        static int64_t read(void *src, void *buf, int64_t len, int64_t off)
        {
            while (!release.load()) os_msleep(1);
            done.fetch_add(1);
            return mem_source::read(src, buf, len, off);
        }
    };
    mem_source src;
    src.data = random_bytes(4096 * 64, 47);
    file_bcount_param p{};
    p.source = &src;
    p.read = held::read;
    p.vperror = mem_source::vperror;
    p.chunk = 4096;
    set_counter_mode(p, BCOUNT_POOL_MT);
    pl_err err{};
    bcount_ptr c(file_bcount_open(&p, &err));
    ASSERT_TRUE(c);
    c->timeout_ms = 20;
    {
        log_capture cap;
        EXPECT_EQ(file_bcount_cal(c.get(), 0, (int64_t)src.data.size()), -1);
        EXPECT_EQ(err.code, -40);
    }
    c->stop.store(1);
    release.store(1);
    const int workers = c->pool->nthreads;
    c.reset();
    EXPECT_LE(done.load(), workers);
}
