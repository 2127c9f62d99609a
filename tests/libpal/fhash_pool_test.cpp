// Range hasher on a thread pool where every task takes a run of blocks:
// runs that the tasks read for themselves (a piece of whole blocks at a
// time, or a long block in pieces through streamed digests), runs the
// range's thread fills from a stream, and failures inside a run. The
// oracles are the per-block digests and folds of fhash_util.h; a failure
// must leave exactly the blocks before it hashed, whichever task ends first.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fhash_util.h"
#include "log_capture.h"
#include "pal.h"

using namespace fhash_test;

namespace {

// A source whose reads may run on many threads at once and that fails like
// a disk with one bad spot: a read that begins before the spot delivers the
// bytes up to it, a read that begins at or after it and covers it fails,
// reads elsewhere are served. A size limit above the data makes the source
// end early, as a file cut while it is hashed.
struct disk_source {
    std::vector<uint8_t> data;
    int64_t bad_at = -1;
    std::atomic<int64_t> reads{0};
    static int64_t read(void *src, void *buf, int64_t len, int64_t off)
    {
        auto *s = (disk_source *)src;
        s->reads.fetch_add(1);
        if (s->bad_at >= 0 && off <= s->bad_at && s->bad_at < off + len) {
            if (off == s->bad_at) return -1;
            len = s->bad_at - off;
        }
        if ((uint64_t)off >= s->data.size()) return 0;
        int64_t n = std::min<int64_t>(len, (int64_t)s->data.size() - off);
        memcpy(buf, s->data.data() + off, (size_t)n);
        return n;
    }
    static int vperror(void *, pl_err *err)
    {
        PL_ERR_SET(err, -254, "%s", "Device i/o: CRC error.");
        return 0;
    }
};

file_hash_param disk_param(disk_source *src, uint32_t modes, uint64_t bs, int32_t bs_count, thread_pool *pool)
{
    file_hash_param p{};
    p.modes = modes;
    p.source = src;
    p.read = disk_source::read;
    p.vperror = disk_source::vperror;
    p.size_limit = (int64_t)src->data.size();
    p.bs = bs;
    p.bs_count = bs_count;
    p.parallel = 1;
    p.parallel_reads = 1;
    p.pool = pool;
    p.whole_max = -1;
    // Ranges of whole cache fills: nothing carries from range to range, so
    // the tasks read.
    p.cache_size = bs * (uint64_t)bs_count;
    return p;
}

// The per-block text of the blocks [first, first + n) of a range that starts
// at off, for one per-block row.
std::string record_of(int row, const std::vector<uint8_t> &data, uint64_t off, uint64_t n_bytes, uint64_t bs)
{
    std::string t = std::string(file_hash_modes[row].name) + " ";
    auto list = block_digests(row, data, {{off, n_bytes}}, bs)[0];
    for (size_t k = 0; k < list.size(); k++) t += (k ? "|" : "") + list[k];
    return t;
}

const uint32_t two_modes = FILE_HASH_PMD5 | FILE_HASH_PXXH3;  // rows 6 and 11

std::string want_record2(const std::vector<uint8_t> &data, uint64_t off, uint64_t n, uint64_t bs)
{
    return record_of(6, data, off, n, bs) + "\n" + record_of(11, data, off, n, bs);
}

struct layout {
    uint64_t bs;
    int32_t bs_count;
    uint64_t size;
};

// Small blocks (many to a task, read a piece of whole blocks at a time),
// blocks that do not divide the piece, and blocks longer than a piece
// (streamed); each on a one-worker pool (long runs) and on eight workers.
const layout layouts[] = {
    {4096, 200, 4096 * 500 + 123},
    {65536, 40, 65536 * 100 + 7},
    {100000, 9, 100000 * 30 + 1},
    {300000, 4, 300000 * 10 + 99999},
    {1 << 20, 3, (1 << 20) * 7 + 5},
};

}  // namespace

TEST(FhashPool, TaskRunsGiveEveryBlockDigest)
{
    pool_ptr one = make_pool(1), eight = make_pool(8);
    ASSERT_TRUE(one && eight);
    for (const layout &l : layouts) {
        for (thread_pool *pool : {one.get(), eight.get()}) {
            SCOPED_TRACE(std::to_string(l.bs) + (pool == one.get() ? " one worker" : " eight workers"));
            disk_source src;
            src.data = random_bytes(l.size, (unsigned)l.bs);
            auto p = disk_param(&src, two_modes, l.bs, l.bs_count, pool);
            pl_err err{};
            hasher_ptr h(file_hash_open(&p, &err));
            ASSERT_TRUE(h) << pl_err_msg(&err);
            auto ranges = steps(l.size, l.bs * (uint64_t)l.bs_count);
            for (const range &r : ranges) {
                ASSERT_EQ(file_hash_cal(h.get(), (int64_t)r.off, r.len), 0) << pl_err_msg(&err);
                EXPECT_TRUE(h->task_reads);
                EXPECT_EQ(file_hash_last_len(h.get()), r.len);
                EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, r.off, r.len, l.bs));
            }
            EXPECT_EQ(final_hex(h.get(), 6), fold_hex(6, src.data, ranges, l.bs));
            EXPECT_EQ(final_hex(h.get(), 11), fold_hex(11, src.data, ranges, l.bs));
        }
    }
}

// A bad spot inside a run, past its first block: the range fails with the
// source's reason, and exactly the blocks before the spot are hashed and
// listed, although later runs were read and hashed by other tasks. The same
// for a source that ends before its size: a task cannot tell that from a
// failure, so it is the source's end (-110), not a short last block.
TEST(FhashPool, FailureInsideARunKeepsTheBlocksBeforeIt)
{
    pool_ptr one = make_pool(1), eight = make_pool(8);
    ASSERT_TRUE(one && eight);
    struct fail_case {
        uint64_t bs;
        int32_t bs_count;
        uint64_t bad_block;  // the block the spot (or the early end) falls in
        bool ends;           // the source ends there instead of failing
    };
    const fail_case cases[] = {
        {4096, 200, 137, false},
        {4096, 200, 0, false},
        {65536, 40, 21, false},
        {300000, 6, 4, false},
        {4096, 200, 150, true},
        {300000, 6, 3, true},
    };
    for (const fail_case &c : cases) {
        for (thread_pool *pool : {one.get(), eight.get()}) {
            SCOPED_TRACE(std::to_string(c.bs) + "/" + std::to_string(c.bad_block) + (c.ends ? " ends" : " fails") +
                         (pool == one.get() ? " one worker" : " eight workers"));
            uint64_t len = c.bs * (uint64_t)c.bs_count;
            disk_source src;
            src.data = random_bytes(len, 5);
            auto p = disk_param(&src, two_modes, c.bs, c.bs_count, pool);
            uint64_t spot = c.bad_block * c.bs + c.bs / 3;
            if (c.ends)
                src.data.resize(spot);  // the size limit stays at the full length
            else
                src.bad_at = (int64_t)spot;
            pl_err err{};
            hasher_ptr h(file_hash_open(&p, &err));
            ASSERT_TRUE(h);
            EXPECT_EQ(file_hash_cal(h.get(), 0, len), -1);
            EXPECT_TRUE(h->task_reads);
            EXPECT_EQ(err.code, c.ends ? -110 : -254);
            uint64_t kept = c.bad_block * c.bs;
            EXPECT_EQ(file_hash_last_len(h.get()), kept);
            EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, 0, kept, c.bs));
            std::vector<range> hashed = {{0, kept}};
            EXPECT_EQ(final_hex(h.get(), 6), fold_hex(6, src.data, hashed, c.bs));
            EXPECT_EQ(final_hex(h.get(), 11), fold_hex(11, src.data, hashed, c.bs));
        }
    }
}

// Runs filled by the range's thread block by block through the read cache
// (a source whose reads must stay in order): a failure in the middle of a
// run keeps the blocks read before it, and a stream that delivers its bytes
// in odd pieces loses none of them.
TEST(FhashPool, RunsFilledByTheRangeThread)
{
    pool_ptr one = make_pool(1);
    ASSERT_TRUE(one);
    {
        auto data = random_bytes(64 * 4096, 12);
        mem_source src;
        src.data = data;
        src.fail_at = 20 * 4096 + 9;
        pl_err err{};
        auto p = mem_param(&src, two_modes, 4096, 64);
        p.parallel = 1;
        p.pool = one.get();
        p.cache_size = 4096;
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        ASSERT_GT(h->group, 1u);
        EXPECT_EQ(file_hash_cal(h.get(), 0, data.size()), -1);
        EXPECT_EQ(err.code, -254);
        EXPECT_EQ(file_hash_last_len(h.get()), 20 * 4096u);
        EXPECT_EQ(get_record(h.get()), want_record2(data, 0, 20 * 4096, 4096));
    }
    for (uint64_t size : {(uint64_t)4096 * 64 * 3 + 1001, (uint64_t)4096 * 64 * 2}) {
        SCOPED_TRACE(size);
        pipe_source src(9000, 13);
        src.data = random_bytes(size, 14);
        file_hash_param p{};
        p.modes = two_modes;
        p.source = &src;
        p.read = pipe_source::read;
        p.vperror = pipe_source::vperror;
        p.bs = 4096;
        p.bs_count = 64;
        p.parallel = 1;
        p.parallel_reads = 1;  // no size: the range's thread still reads
        p.pool = one.get();
        p.whole_max = -1;
        pl_err err{};
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        std::vector<range> ranges;
        uint64_t off = 0, step = 4096 * 64;
        for (;;) {
            int rc = file_hash_cal(h.get(), (int64_t)off, step);
            uint64_t got = file_hash_last_len(h.get());
            if (got) {
                EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, off, got, 4096));
                ranges.push_back({off, got});
            }
            off += got;
            if (rc != 0) {
                EXPECT_EQ(err.code, -110);
                break;
            }
            if (got < step) break;
        }
        EXPECT_EQ(off, size);
        EXPECT_EQ(final_hex(h.get(), 6), fold_hex(6, src.data, ranges, 4096));
        EXPECT_EQ(final_hex(h.get(), 11), fold_hex(11, src.data, ranges, 4096));
    }
}

// Runs that the workers claim for themselves: a range whose reads hang
// times out with -40, a range while they still run is refused, and the
// close stops the workers from claiming more once the reads come back.
TEST(FhashPool, ClaimedRunsTimeOutAndStopAtTheClose)
{
    pool_ptr pool = make_pool(2);
    ASSERT_TRUE(pool);
    struct slow_source : disk_source {
        std::atomic<int> release{0};
        static int64_t read(void *src, void *buf, int64_t len, int64_t off)
        {
            auto *s = (slow_source *)src;
            while (!s->release.load()) os_msleep(1);
            return disk_source::read(src, buf, len, off);
        }
    } src;
    const uint64_t bs = 4096;
    const int32_t count = 256;
    src.data = random_bytes(bs * count, 9);
    auto p = disk_param(&src, two_modes, bs, count, pool.get());
    p.read = slow_source::read;
    p.timeout = 50;
    pl_err err{};
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    EXPECT_EQ(file_hash_cal(h.get(), 0, bs * count), -1);
    EXPECT_TRUE(h->task_reads);
    EXPECT_EQ(err.code, -40);
    {
        log_capture cap;
        EXPECT_EQ(file_hash_cal(h.get(), 0, bs * count), -1);
        EXPECT_TRUE(cap.contains("thread_pool must empty"));
    }
    h->stop.store(1);  // what the close sets first
    src.release.store(1);
    h.reset();
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
    // Each of the two workers finished the run it held, and claimed no other.
    EXPECT_LE(src.reads.load(), 2 * 2);
}

// A hasher with a pool of its own reads ahead: once the runs of a range are
// all claimed, its workers go on with the range after it, and the call for
// that range takes over what they hashed. Any other call drops it, and a
// failure met ahead belongs to the range that holds it.
namespace {

struct ahead_source : disk_source {
    std::atomic<int64_t> furthest{0};  // the end of the furthest read
    std::atomic<int> delay_ms{0};
    static int64_t read(void *src, void *buf, int64_t len, int64_t off)
    {
        auto *s = (ahead_source *)src;
        int64_t e = off + len, m = s->furthest.load();
        while (e > m && !s->furthest.compare_exchange_weak(m, e)) {
        }
        if (int ms = s->delay_ms.load()) os_msleep(ms);
        return disk_source::read(src, buf, len, off);
    }
};

bool reads_reach(const ahead_source &s, int64_t end, int ms)
{
    for (int64_t until = os_clock_ms() + ms; s.furthest.load() < end; os_msleep(1))
        if (os_clock_ms() > until) return false;
    return true;
}

// The finals of both per-block modes are the folds of exactly these ranges.
void expect_folds(file_hash *h, const std::vector<uint8_t> &data, const std::vector<range> &ranges, uint64_t bs)
{
    EXPECT_EQ(final_hex(h, 6), fold_hex(6, data, ranges, bs));
    EXPECT_EQ(final_hex(h, 11), fold_hex(11, data, ranges, bs));
}

file_hash_param own_pool_param(ahead_source *src, uint64_t bs, int32_t bs_count)
{
    auto p = disk_param(src, two_modes, bs, bs_count, nullptr);
    p.read = ahead_source::read;
    return p;
}

}  // namespace

TEST(FhashAhead, StepsThroughTheSourceGiveEveryBlockDigestAndReadOn)
{
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.bs);
        ahead_source src;
        src.data = random_bytes(l.size, (unsigned)l.bs + 1);
        auto p = own_pool_param(&src, l.bs, l.bs_count);
        pl_err err{};
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h) << pl_err_msg(&err);
        auto ranges = steps(l.size, l.bs * (uint64_t)l.bs_count);
        ASSERT_GE(ranges.size(), 2u);
        for (size_t i = 0; i < ranges.size(); i++) {
            const range &r = ranges[i];
            ASSERT_EQ(file_hash_cal(h.get(), (int64_t)r.off, r.len), 0) << pl_err_msg(&err);
            EXPECT_TRUE(h->task_reads);
            EXPECT_EQ(file_hash_last_len(h.get()), r.len);
            EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, r.off, r.len, l.bs));
            if (i + 1 < ranges.size()) {
                EXPECT_TRUE(reads_reach(src, (int64_t)(r.off + r.len + 1), 10000)) << "no read past range " << i;
            }
        }
        expect_folds(h.get(), src.data, ranges, l.bs);
    }
}

// Ranges in another order than the engine's: each gives its own blocks,
// and the fold covers exactly the ranges asked for.
TEST(FhashAhead, AnyOtherRangeDropsWhatWasReadAhead)
{
    const uint64_t bs = 65536;
    const int32_t count = 8;
    const uint64_t step = bs * count;
    ahead_source src;
    src.data = random_bytes(step * 6, 21);
    auto p = own_pool_param(&src, bs, count);
    pl_err err{};
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    const range asked[] = {
        {0, step},                 // reads ahead [step, 2 step)
        {2 * step, step},          // skips it
        {3 * step, step},          // the one read ahead
        {3 * step, step},          // the same again
        {4 * step, step / 2},      // where the look-ahead starts, but shorter
        {4 * step + bs, step},     // not on a range's edge
        {0, step},                 // back to the start
        {5 * step, step},          // the last: nothing after it
    };
    std::vector<range> hashed;
    for (const range &r : asked) {
        SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.len));
        ASSERT_EQ(file_hash_cal(h.get(), (int64_t)r.off, r.len), 0) << pl_err_msg(&err);
        EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, r.off, r.len, bs));
        hashed.push_back(r);
    }
    expect_folds(h.get(), src.data, hashed, bs);
}

// A bad spot in the second range is met while the first is still the one
// asked for: the first succeeds, the second fails with the source's reason
// and keeps exactly its blocks before the spot, and a third range after it
// starts afresh.
TEST(FhashAhead, AFailureReadAheadBelongsToItsOwnRange)
{
    for (bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "the source ends" : "a bad spot");
        const uint64_t bs = 65536;
        const int32_t count = 16;
        const uint64_t step = bs * count;
        ahead_source src;
        src.data = random_bytes(step * 3, 22);
        auto p = own_pool_param(&src, bs, count);
        const uint64_t bad_block = 5;
        const uint64_t spot = step + bad_block * bs + 100;
        if (ends)
            src.data.resize(spot);  // the size limit stays at the full length
        else
            src.bad_at = (int64_t)spot;
        pl_err err{};
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        ASSERT_EQ(file_hash_cal(h.get(), 0, step), 0) << pl_err_msg(&err);
        EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, 0, step, bs));
        EXPECT_TRUE(reads_reach(src, (int64_t)spot, 10000));
        EXPECT_EQ(file_hash_cal(h.get(), (int64_t)step, step), -1);
        EXPECT_EQ(err.code, ends ? -110 : -254);
        const uint64_t kept = bad_block * bs;
        EXPECT_EQ(file_hash_last_len(h.get()), kept);
        EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, step, kept, bs));
        std::vector<range> hashed = {{0, step}, {step, kept}};
        if (!ends) {
            src.bad_at = -1;
            err = pl_err{};
            ASSERT_EQ(file_hash_cal(h.get(), (int64_t)(2 * step), step), 0) << pl_err_msg(&err);
            EXPECT_EQ(get_record(h.get(), 1 << 22), want_record2(src.data, 2 * step, step, bs));
            hashed.push_back({2 * step, step});
        }
        expect_folds(h.get(), src.data, hashed, bs);
    }
}

// The close while the workers still read ahead from a slow source: it
// stops them after the runs they hold and frees nothing under them.
TEST(FhashAhead, TheCloseEndsTheReadsAhead)
{
    const uint64_t bs = 4096;
    const int32_t count = 64;
    ahead_source src;
    src.data = random_bytes(bs * count * 50, 23);
    auto p = own_pool_param(&src, bs, count);
    pl_err err{};
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    ASSERT_EQ(file_hash_cal(h.get(), 0, bs * count), 0) << pl_err_msg(&err);
    src.delay_ms.store(20);
    ASSERT_TRUE(reads_reach(src, (int64_t)(bs * count + 1), 10000));
    const int64_t reads = src.reads.load();
    int64_t t0 = os_clock_ms();
    h.reset();
    EXPECT_LT(os_clock_ms() - t0, 5000);
    // At most the runs the workers held: one read each, a piece at a time.
    EXPECT_LE(src.reads.load() - reads, (int64_t)os_cpu_count() * 2 + 2);
}

// A range that times out leaves nothing to take over: the call for the
// range after it is refused while the workers still read, as any range is.
TEST(FhashAhead, ATimedOutRangeIsNotTakenOver)
{
    struct gated_source : ahead_source {
        std::atomic<int> release{0};
        static int64_t read(void *src, void *buf, int64_t len, int64_t off)
        {
            auto *s = (gated_source *)src;
            while (!s->release.load()) os_msleep(1);
            return ahead_source::read(src, buf, len, off);
        }
    } src;
    const uint64_t bs = 65536;
    const int32_t count = 8;
    const uint64_t step = bs * count;
    src.data = random_bytes(step * 3, 24);
    auto p = own_pool_param(&src, bs, count);
    p.read = gated_source::read;
    p.timeout = 50;
    pl_err err{};
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    EXPECT_EQ(file_hash_cal(h.get(), 0, step), -1);
    EXPECT_EQ(err.code, -40);
    {
        log_capture cap;
        EXPECT_EQ(file_hash_cal(h.get(), (int64_t)step, step), -1);
        EXPECT_EQ(err.code, -1);
        EXPECT_TRUE(cap.contains("thread_pool must empty"));
    }
    src.release.store(1);
}
