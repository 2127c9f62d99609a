// Range hasher over real files, range by range as the block layer feeds
// it: every mode on files of 0, 1, bs-1, bs and several MiB plus an odd
// tail, against one-shot digests of the whole file (whole-stream modes) and
// against per-block digests computed here and folded by the combiner's rule
// (per-block modes), on the consumer thread and on pools of one and of many
// threads; also short reads, failing reads and saved contexts continued at
// split points.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fhash_util.h"
#include "file_util.h"
#include "log_capture.h"
#include "pal.h"

using namespace fhash_test;

namespace {

constexpr uint64_t BS = 65536;
constexpr int32_t BS_COUNT = 8;

struct run_opts {
    uint32_t modes;
    uint8_t parallel = 0;
    thread_pool *pool = NULL;
    uint64_t cache_size = 0;
    int32_t bs_count = 0;  // 0: the first range fixes it
    int64_t whole_max = -1;  // the threaded paths unless asked
};

struct run_result {
    bool ok = true;
    std::string why;
    std::vector<std::string> finals;               // per canonical row, "" when not selected
    std::vector<std::string> records;  // per range: the per-block text
};

// Opens the file, hashes it in engine steps of bs x BS_COUNT bytes (the last
// one cut at the end), reads the saved text after every range as the block
// layer does, and takes every final.
run_result hash_file(const std::string &path, uint64_t size, const run_opts &o)
{
    run_result res;
    res.finals.assign(FILE_HASH_MODE_COUNT, "");
    file_ptr f(os_file_open(path.c_str(), 1));
    if (!f) return {false, "open " + path, {}, {}};
    pl_err err{};
    file_hash_param p{};
    p.modes = o.modes;
    p.source = f.get();
    p.size_limit = (int64_t)size;
    p.bs = BS;
    p.bs_count = o.bs_count;
    p.parallel = o.parallel;
    p.pool = o.pool;
    p.cache_size = o.cache_size;
    p.whole_max = o.whole_max;
    hasher_ptr h(file_hash_open(&p, &err));
    if (!h) return {false, std::string("file_hash_open: ") + pl_err_msg(&err), {}, {}};
    for (const range &r : steps(size, BS * BS_COUNT)) {
        if (file_hash_cal(h.get(), (int64_t)r.off, r.len) != 0) {
            return {false, std::string("file_hash_cal: ") + pl_err_msg(&err), {}, {}};
        }
        if (file_hash_last_len(h.get()) != r.len) return {false, "short range", {}, {}};
        if (get_ctx(h.get()).empty()) return {false, "empty saved text", {}, {}};
        res.records.push_back(get_record(h.get(), 1 << 22));
    }
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++)
        if (o.modes & file_hash_modes[i].bit) res.finals[(size_t)i] = final_hex(h.get(), i);
    return res;
}

// The per-block text the hasher must give for one range.
std::string want_record(uint32_t modes, const std::vector<uint8_t> &data, const range &r, uint64_t bs = BS)
{
    std::string t;
    for (int i = FILE_HASH_WHOLE_COUNT; i < FILE_HASH_MODE_COUNT; i++) {
        if (!(modes & file_hash_modes[i].bit)) continue;
        if (!t.empty()) t += "\n";
        t += std::string(file_hash_modes[i].name) + " ";
        auto list = block_digests(i, data, {r}, bs)[0];
        for (size_t k = 0; k < list.size(); k++) t += (k ? "|" : "") + list[k];
    }
    return t;
}

class FhashRange : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    std::vector<uint8_t> make_file(const std::string &name, size_t n)
    {
        auto data = random_bytes(n, (unsigned)n + 1);
        EXPECT_TRUE(dir.put(name, std::string(data.begin(), data.end())));
        return data;
    }

    void expect_all(const std::string &name, const std::vector<uint8_t> &data, const run_opts &o)
    {
        auto res = hash_file(dir.path(name), data.size(), o);
        ASSERT_TRUE(res.ok) << res.why;
        auto ranges = steps(data.size(), BS * BS_COUNT);
        for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
            if (!(o.modes & file_hash_modes[i].bit)) continue;
            SCOPED_TRACE(file_hash_modes[i].name);
            std::string want = i < FILE_HASH_WHOLE_COUNT ? whole_hex(i, data) : fold_hex(i, data, ranges, BS);
            EXPECT_EQ(res.finals[(size_t)i], want);
        }
        ASSERT_EQ(res.records.size(), ranges.size());
        for (size_t k = 0; k < ranges.size(); k++) {
            std::string want = want_record(o.modes, data, ranges[k]);
            EXPECT_EQ(res.records[k], want) << "range " << k;
        }
    }

    file_tmpdir dir;
};

const std::vector<size_t> &file_sizes()
{
    static const std::vector<size_t> s = {0, 1, BS - 1, BS, 3 * 1024 * 1024 + 12345};
    return s;
}

}  // namespace

// Every whole-stream mode together on the consumer thread; every per-block
// mode both on the consumer thread and on the hasher's own pool; all of
// them on the calling thread.
TEST_F(FhashRange, EveryModeEverySize)
{
    const uint32_t whole = FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 | FILE_HASH_SHA512 | FILE_HASH_SM3 |
                           FILE_HASH_XXH3;
    const uint32_t per_block = FILE_HASH_ALL & ~whole;
    for (size_t n : file_sizes()) {
        SCOPED_TRACE("size " + std::to_string(n));
        auto data = make_file("f" + std::to_string(n), n);
        std::string name = "f" + std::to_string(n);
        {
            SCOPED_TRACE("whole-stream");
            expect_all(name, data, {whole});
        }
        {
            SCOPED_TRACE("per-block, consumer thread");
            expect_all(name, data, {per_block});
        }
        {
            SCOPED_TRACE("per-block, own pool");
            expect_all(name, data, {per_block, 1});
        }
        {
            SCOPED_TRACE("all twelve, count fixed at the open");
            expect_all(name, data, {FILE_HASH_ALL, 1, NULL, 0, BS_COUNT});
        }
        for (uint8_t par : {0, 1}) {
            SCOPED_TRACE("all twelve, read whole on the calling thread, parallel " + std::to_string(par));
            expect_all(name, data, {FILE_HASH_ALL, par, NULL, 0, 0, INT64_MAX});
        }
    }
}

// Several modes over large blocks are shared out over helper threads, one
// mode or more each; the digests and the per-block texts stay those of one
// thread hashing every mode, the short last block included. One mode alone
// needs no helper.
TEST_F(FhashRange, SeveralModesShareLargeBlocksOutOverThreads)
{
    if (os_cpu_count() < 2) GTEST_SKIP() << "one processor: nothing to share out";
    auto data = make_file("lanes", 3 * 1024 * 1024 + 12345);
    const uint32_t cases[] = {FILE_HASH_MD5 | FILE_HASH_SHA1, FILE_HASH_SM3 | FILE_HASH_PMD5 | FILE_HASH_XXH3,
                              FILE_HASH_ALL};
    for (uint32_t modes : cases) {
        SCOPED_TRACE("modes 0x" + std::to_string(modes));
        expect_all("lanes", data, {modes});
    }
    for (uint32_t modes : {(uint32_t)FILE_HASH_SHA256, FILE_HASH_MD5 | FILE_HASH_SHA1}) {
        file_ptr f(os_file_open(dir.path("lanes").c_str(), 1));
        ASSERT_TRUE(f);
        pl_err err{};
        file_hash_param p{};
        p.modes = modes;
        p.source = f.get();
        p.size_limit = (int64_t)data.size();
        p.bs = BS;
        p.bs_count = BS_COUNT;
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h) << pl_err_msg(&err);
        ASSERT_EQ(file_hash_cal(h.get(), 0, BS * BS_COUNT), 0) << pl_err_msg(&err);
        EXPECT_EQ(h->lanes != nullptr, modes != FILE_HASH_SHA256);
    }
}

// The read cache in front of small blocks and bypassed by large ones gives
// the same digests; so do pools of one and of many threads.
TEST_F(FhashRange, CacheAndPoolSizesAgree)
{
    size_t n = 2 * 1024 * 1024 + 777;
    auto data = make_file("big", n);
    pool_ptr one = make_pool(1), many = make_pool(8);
    ASSERT_TRUE(one && many);
    const uint32_t modes = FILE_HASH_PMD5 | FILE_HASH_PSHA256 | FILE_HASH_PXXH3;
    for (uint64_t cache : {(uint64_t)0, (uint64_t)4096, BS - 1, BS, BS + 1}) {
        SCOPED_TRACE("cache " + std::to_string(cache));
        expect_all("big", data, {FILE_HASH_MD5 | FILE_HASH_PSM3, 0, NULL, cache});
        expect_all("big", data, {modes, 1, one.get(), cache});
        expect_all("big", data, {modes, 1, many.get(), cache});
    }
    // A shared pool is the caller's: still usable after the hashers closed.
    EXPECT_EQ(thread_pool_pending(many.get()), 0);
    expect_all("big", data, {modes, 1, many.get()});
}

// By default a short range is read whole and hashed on the calling thread
// (a hand-over to the consumer or the pool would cost more than it gains);
// longer ranges keep the threaded paths. Same digests either way.
TEST(FhashRangeReads, ShortRangesStayOnTheCallingThread)
{
    static const struct {
        uint32_t modes;
        uint8_t parallel;
        uint64_t bs;
        int32_t bs_count;
        bool whole;
    } cases[] = {
        {FILE_HASH_MD5 | FILE_HASH_SHA1, 0, 512, 32, true},
        {FILE_HASH_MD5 | FILE_HASH_SHA1, 0, 32768, 32, true},   // 1 MiB
        {FILE_HASH_MD5 | FILE_HASH_SHA1, 0, 65536, 32, false},  // 2 MiB
        {FILE_HASH_PMD5, 1, 4096, 32, true},                    // 128 KiB
        {FILE_HASH_PMD5, 1, 4096, 64, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bs) + " x " + std::to_string(c.bs_count));
        mem_source src;
        const uint64_t len = c.bs * (uint64_t)c.bs_count;
        src.data = random_bytes(2 * len + 100, 17);
        auto p = mem_param(&src, c.modes, c.bs, c.bs_count);
        p.parallel = c.parallel;
        p.whole_max = 0;
        pl_err err{};
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        auto ranges = steps(src.data.size(), len);
        for (const range &r : ranges) ASSERT_EQ(file_hash_cal(h.get(), (int64_t)r.off, r.len), 0) << pl_err_msg(&err);
        EXPECT_EQ(h->fallback != nullptr, c.whole);
        EXPECT_EQ(h->consumer == nullptr && h->pool == nullptr, c.whole);
        for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
            if (!(c.modes & file_hash_modes[i].bit)) continue;
            EXPECT_EQ(final_hex(h.get(), i), i < 6 ? whole_hex(i, src.data) : fold_hex(i, src.data, ranges, c.bs))
                << file_hash_modes[i].name;
        }
    }
}

// A source that delivers its bytes a little at a time still yields every
// block whole, so the per-block lists and every digest stay the same.
TEST(FhashRangeReads, ShortReadsFillTheBlock)
{
    auto data = random_bytes(300000 + 17, 5);
    for (const hash_path &hp : hash_paths()) {
        const uint8_t par = hp.parallel;
        for (uint64_t cache : {(uint64_t)0, (uint64_t)1000}) {
            SCOPED_TRACE(std::string(hp.name) + "/" + std::to_string(cache));
            mem_source src;
            src.data = data;
            src.max_chunk = 999;
            src.random_chunks = true;
            uint32_t modes = par ? (FILE_HASH_PMD5 | FILE_HASH_PSHA1) : (FILE_HASH_MD5 | FILE_HASH_SHA512 | FILE_HASH_PMD5);
            pl_err err{};
            auto p = mem_param(&src, modes, 4096, 16);
            p.parallel = par;
            p.whole_max = hp.whole_max;
            p.cache_size = cache;
            hasher_ptr h(file_hash_open(&p, &err));
            ASSERT_TRUE(h);
            auto ranges = steps(data.size(), 4096 * 16);
            for (const range &r : ranges) {
                ASSERT_EQ(file_hash_cal(h.get(), (int64_t)r.off, r.len), 0) << pl_err_msg(&err);
                EXPECT_EQ(file_hash_last_len(h.get()), r.len);
            }
            for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
                if (!(modes & file_hash_modes[i].bit)) continue;
                EXPECT_EQ(final_hex(h.get(), i),
                          i < 6 ? whole_hex(i, data) : fold_hex(i, data, ranges, 4096)) << file_hash_modes[i].name;
            }
        }
    }
}

// A pipe ignores offsets and gives every byte once: bytes the read cache
// took ahead of a block must reach the hasher even when the next request
// is large enough to bypass the cache.
TEST(FhashRangeReads, StreamSourceLosesNoByte)
{
    struct stream_case {
        uint64_t bs, cache, size;
    };
    const stream_case cases[] = {
        {65536, 65536, 1000000 + 3},      // blocks as large as the cache
        {65536, 100000, 1000000 + 3},     // blocks smaller than the cache
        {65536, 65536, 65536 * 12},       // ends on a block boundary
    };
    for (const stream_case &c : cases) {
        for (const hash_path &hp : hash_paths()) {
            const uint8_t par = hp.parallel;
            SCOPED_TRACE(std::to_string(c.bs) + "/" + std::to_string(c.cache) + "/" + std::to_string(c.size) + "/" +
                         hp.name);
            pipe_source src(70000, 11);
            src.data = random_bytes(c.size, 21);
            file_hash_param p{};
            p.modes = par ? FILE_HASH_PSHA1 : (FILE_HASH_MD5 | FILE_HASH_PSHA1);
            p.source = &src;
            p.read = pipe_source::read;
            p.vperror = pipe_source::vperror;
            p.bs = c.bs;
            p.bs_count = 4;
            p.cache_size = c.cache;
            p.parallel = par;
            p.whole_max = hp.whole_max;
            pl_err err{};
            hasher_ptr h(file_hash_open(&p, &err));
            ASSERT_TRUE(h);
            uint64_t off = 0, step = c.bs * 4;
            std::vector<range> ranges;
            for (;;) {
                int rc = file_hash_cal(h.get(), (int64_t)off, step);
                uint64_t got = file_hash_last_len(h.get());
                if (got) ranges.push_back({off, got});
                off += got;
                if (rc != 0) {
                    EXPECT_EQ(err.code, -110);
                    break;
                }
                if (got < step) break;
            }
            EXPECT_EQ(off, c.size);
            if (!par) {
                EXPECT_EQ(final_hex(h.get(), 0), whole_hex(0, src.data));
            }
            EXPECT_EQ(final_hex(h.get(), 7), fold_hex(7, src.data, ranges, c.bs));
        }
    }
}

// A source whose reads may run on many threads at once: the pool's tasks
// read their own blocks, with the same digests, the same end at the size
// limit and the source's reason for a failing read.
TEST(FhashRangeReads, TasksReadTheirOwnBlocks)
{
    struct shared_source {
        std::vector<uint8_t> data;
        int64_t fail_at = -1;
        std::atomic<int64_t> max_end{0};
        static int64_t read(void *src, void *buf, int64_t len, int64_t off)
        {
            auto *s = (shared_source *)src;
            int64_t end = off + len, seen = s->max_end.load();
            while (end > seen && !s->max_end.compare_exchange_weak(seen, end)) {
            }
            if (s->fail_at >= off && s->fail_at < off + len) return -1;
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
    auto param = [](shared_source *src, uint64_t bs, int32_t bs_count, int64_t limit) {
        file_hash_param p{};
        p.modes = FILE_HASH_PMD5 | FILE_HASH_PSHA256;
        p.source = src;
        p.read = shared_source::read;
        p.vperror = shared_source::vperror;
        p.size_limit = limit;
        p.bs = bs;
        p.bs_count = bs_count;
        p.cache_size = bs;
        p.parallel = 1;
        p.parallel_reads = 1;
        p.whole_max = -1;
        return p;
    };
    {
        shared_source src;
        src.data = random_bytes(1000000 + 17, 31);
        auto p = param(&src, 65536, 4, (int64_t)src.data.size());
        pl_err err{};
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        auto ranges = steps(src.data.size(), 65536 * 4);
        for (const range &r : ranges) {
            ASSERT_EQ(file_hash_cal(h.get(), (int64_t)r.off, r.len), 0) << pl_err_msg(&err);
            EXPECT_EQ(file_hash_last_len(h.get()), r.len);
        }
        EXPECT_EQ(final_hex(h.get(), 6), fold_hex(6, src.data, ranges, 65536));
        EXPECT_EQ(final_hex(h.get(), 8), fold_hex(8, src.data, ranges, 65536));
    }
    struct end_case {
        int64_t limit;
        int rc;
        uint64_t hashed;
    };
    // Ten bytes of data, blocks of 4, a range of 16 bytes.
    for (const end_case &c : {end_case{10, 0, 10}, end_case{8, -1, 8}}) {
        SCOPED_TRACE(c.limit);
        shared_source src;
        src.data = random_bytes(10, 32);
        auto p = param(&src, 4, 4, c.limit);
        pl_err err{};
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        EXPECT_EQ(file_hash_cal(h.get(), 0, 16), c.rc);
        if (c.rc) {
            EXPECT_EQ(err.code, -110);
        }
        EXPECT_EQ(file_hash_last_len(h.get()), c.hashed);
        EXPECT_LE(src.max_end.load(), c.limit);
        std::vector<uint8_t> seen(src.data.begin(), src.data.begin() + (long)c.hashed);
        EXPECT_EQ(final_hex(h.get(), 6), fold_hex(6, seen, {{0, c.hashed}}, 4));
    }
    shared_source src;
    src.data = random_bytes(65536 * 8, 33);
    src.fail_at = 65536 * 5 + 3;
    auto p = param(&src, 65536, 8, (int64_t)src.data.size());
    pl_err err{};
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 65536 * 8), -1);
    EXPECT_EQ(err.code, -254);
}

// A failing read is an error with the source's reason; blocks read before
// it are hashed; nothing is reported as success.
TEST(FhashRangeReads, FailingReadIsAnError)
{
    auto data = random_bytes(10 * 4096, 9);
    for (const hash_path &hp : hash_paths()) {
        const uint8_t par = hp.parallel;
        SCOPED_TRACE(hp.name);
        mem_source src;
        src.data = data;
        src.fail_at = 2 * 4096 + 5;  // inside the third block
        pl_err err{};
        auto p = mem_param(&src, par ? FILE_HASH_PMD5 : (FILE_HASH_MD5 | FILE_HASH_PMD5), 4096, 10);
        p.parallel = par;
        p.whole_max = hp.whole_max;
        p.cache_size = 4096;  // blocks read one by one, straight from the source
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        EXPECT_EQ(file_hash_cal(h.get(), 0, data.size()), -1);
        EXPECT_EQ(err.code, -254);
        EXPECT_STREQ(pl_err_msg(&err), "read failed at 8197");
        EXPECT_EQ(file_hash_last_len(h.get()), 2 * 4096u);
        auto want = block_digests(6, data, {{0, 2 * 4096}}, 4096)[0];
        EXPECT_EQ(get_record(h.get()), "pmd5 " + want[0] + "|" + want[1]);
    }
    // A source that fails without saying why still gives an error.
    mem_source src;
    src.data = data;
    src.fail_at = 0;
    src.fail_code = 0;
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_SHA1, 4096);
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 4096), -1);
    EXPECT_EQ(err.code, -100);
    // A reader that answers more than it was asked is not believed.
    mem_source over;
    over.data = data;
    over.overread = true;
    log_capture cap;
    auto po = mem_param(&over, FILE_HASH_SHA1, 4096);
    po.cache_size = 4096;
    hasher_ptr ho(file_hash_open(&po, &err));
    ASSERT_TRUE(ho);
    EXPECT_EQ(file_hash_cal(ho.get(), 0, 4096), -1);
    EXPECT_TRUE(cap.contains("read ret=4097 > len=4096\n"));
}

// The default reader reports the file's errno: a descriptor opened for
// writing only cannot be read.
TEST(FhashRangeReads, FileReadErrorCarriesErrno)
{
    file_tmpdir dir;
    ASSERT_TRUE(dir.put("w", std::string(100, 'x')));
    file_ptr f(os_file_open(dir.path("w").c_str(), 2));
    ASSERT_TRUE(f);
    pl_err err{};
    file_hash_param p{};
    p.modes = FILE_HASH_MD5;
    p.source = f.get();
    p.bs = 64;
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 100), -1);
    EXPECT_EQ(err.code, os_verr_get(EBADF));
    EXPECT_NE(err.code, 0);
}

// Hashing stopped after some ranges and continued by another hasher from the
// saved text gives the digests of the whole data.
TEST(FhashRangeReads, SavedTextContinuesAtSplitPoints)
{
    const uint64_t bs = 4096;
    auto data = random_bytes(20 * bs + 333, 21);
    for (int row = 0; row < FILE_HASH_MODE_COUNT; row++) {
        const file_hash_mode_info &m = file_hash_modes[row];
        SCOPED_TRACE(m.name);
        // Per-block modes split on block boundaries; whole-stream modes anywhere.
        std::vector<uint64_t> splits = {bs, 7 * bs};
        if (!m.per_block) splits.insert(splits.end(), {1, bs + 7, 13 * bs - 1});
        for (uint64_t split : splits) {
            SCOPED_TRACE(split);
            mem_source src;
            src.data = data;
            pl_err err{};
            auto p1 = mem_param(&src, m.bit, bs, 20);
            std::string saved;
            {
                hasher_ptr h1(file_hash_open(&p1, &err));
                ASSERT_TRUE(h1);
                ASSERT_EQ(file_hash_cal(h1.get(), 0, split), 0);
                saved = get_ctx(h1.get());
            }
            ASSERT_EQ(saved.rfind(std::string(m.name) + " ", 0), 0u);
            auto p2 = mem_param(&src, m.bit, bs, 21);
            p2.saved = saved.c_str();
            p2.parallel = 1;
            hasher_ptr h2(file_hash_open(&p2, &err));
            ASSERT_TRUE(h2) << pl_err_msg(&err);
            ASSERT_EQ(file_hash_cal(h2.get(), (int64_t)split, data.size() - split), 0);
            std::vector<range> ranges = {{0, split}, {split, data.size() - split}};
            EXPECT_EQ(final_hex(h2.get(), row), m.per_block ? fold_hex(row, data, ranges, bs) : whole_hex(row, data));
        }
    }
}

// A saved line that does not describe a context fails the open, whichever
// the mode.
TEST(FhashRangeReads, SavedTextThatDoesNotRestoreFailsTheOpen)
{
    mem_source src;
    src.data = random_bytes(100, 1);
    static const struct {
        uint32_t mode;
        const char *saved;
        const char *log;
    } cases[] = {
        {FILE_HASH_MD5, "md5 1,2,3", "pl_md5_set_ctx [1,2,3] failed\n"},
        {FILE_HASH_SHA256, "pmd5 1\nsha256 0", "pl_sha256_set_ctx [0] failed\n"},
        {FILE_HASH_XXH3, "xxh3 00", "pl_xxh3_128_set_ctx [00] failed\n"},
        {FILE_HASH_PMD5, "pmd5 1,2", "set_sum [1,2] failed\n"},
        {FILE_HASH_PSHA1, "psha1 ", "set_sum [] failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.saved);
        log_capture cap;
        pl_err err{};
        auto p = mem_param(&src, c.mode, 16);
        p.saved = c.saved;
        EXPECT_EQ(file_hash_open(&p, &err), nullptr);
        EXPECT_EQ(err.code, -2);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    }
    // Lines of modes not selected are not looked at.
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_SHA1, 16);
    p.saved = "md5 junk\npmd5 junk";
    hasher_ptr h(file_hash_open(&p, &err));
    EXPECT_TRUE(h);
}

// The block layer keeps the saved text in 8192 bytes: all twelve modes at
// their widest fit, and a hasher opened from the text gives it back as is.
TEST(FhashRangeReads, SavedTextOfAllTwelveRoundTrips)
{
    mem_source src;
    src.data = random_bytes(3 * 4096 + 100, 77);
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_ALL, 4096, 4);
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 3 * 4096 + 50), 0);
    char buf[8192];
    ASSERT_EQ(file_hash_get_ctx(h.get(), buf, sizeof buf), 0);
    std::string text = buf;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
    EXPECT_NE(text.back(), '\n');
    auto p2 = mem_param(&src, FILE_HASH_ALL, 4096, 4);
    p2.saved = buf;
    hasher_ptr h2(file_hash_open(&p2, &err));
    ASSERT_TRUE(h2) << pl_err_msg(&err);
    EXPECT_EQ(get_ctx(h2.get()), text);
    // Continue both with the same bytes: the same digests.
    ASSERT_EQ(file_hash_cal(h.get(), 3 * 4096 + 50, 50), 0);
    ASSERT_EQ(file_hash_cal(h2.get(), 3 * 4096 + 50, 50), 0);
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) EXPECT_EQ(final_hex(h.get(), i), final_hex(h2.get(), i));
    // Too small a buffer: logged, and the text arrives empty, never cut.
    log_capture cap;
    char small[1000];
    file_hash_get_ctx(h2.get(), small, sizeof small);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("buf_size=1000"));
}

// An empty source: no range at all, yet every digest is there (the digest of
// no data, and the fold of no blocks).
TEST(FhashRangeReads, NoRangeStillGivesDigests)
{
    mem_source src;
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_ALL, 4096);
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 0), 0);
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++)
        EXPECT_EQ(final_hex(h.get(), i), i < 6 ? whole_hex(i, {}) : std::string(2 * file_hash_modes[i].len, '0'))
            << file_hash_modes[i].name;
    EXPECT_EQ(get_ctx(h.get()).substr(0, 4), "md5 ");
}

// A pool task that never ends: the range gives up after its time-out with
// -40, and the close waits for the hasher's own tasks before freeing.
TEST(FhashRangeWait, PoolTimeout)
{
    pool_ptr pool = make_pool(1);
    ASSERT_TRUE(pool);
    std::atomic<int> release{0};
    mem_source src;
    src.data = random_bytes(4 * 512, 3);
    bool blocked = false;
    // While the last block is read, the only worker gets a task that waits.
    src.hook = [&](int64_t off, int64_t) {
        if (off == 3 * 512 && !blocked) {
            blocked = true;
            thead_ctx_create(pool.get(), [](void *a) {
                while (!((std::atomic<int> *)a)->load()) os_msleep(1);
            }, &release);
        }
    };
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_PSHA512, 512, 4);
    p.parallel = 1;
    p.pool = pool.get();
    p.cache_size = 512;
    p.timeout = 50;
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    int64_t t0 = os_clock_ms();
    EXPECT_EQ(file_hash_cal(h.get(), 0, 4 * 512), -1);
    EXPECT_GE(os_clock_ms() - t0, 50);
    EXPECT_EQ(err.code, -40);
    EXPECT_STREQ(pl_err_msg(&err), "Timeout.");
    // A range while the pool still works is refused.
    {
        log_capture cap;
        EXPECT_EQ(file_hash_cal(h.get(), 0, 512), -1);
        EXPECT_EQ(err.code, -1);
        EXPECT_TRUE(cap.contains("thread_pool must empty"));
    }
    release.store(1);
    h.reset();  // waits for the tasks still queued on the caller's pool
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
}

// With the only worker stuck, the reader runs out of staging blocks to
// refill: that wait too ends with -40 instead of hanging.
TEST(FhashRangeWait, StagingBlocksTimeout)
{
    pool_ptr pool = make_pool(1);
    ASSERT_TRUE(pool);
    std::atomic<int> release{0};
    mem_source src;
    src.data = random_bytes(16 * 512, 3);
    bool blocked = false;
    src.hook = [&](int64_t, int64_t) {
        if (!blocked) {
            blocked = true;
            thead_ctx_create(pool.get(), [](void *a) {
                while (!((std::atomic<int> *)a)->load()) os_msleep(1);
            }, &release);
        }
    };
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_PMD5, 512, 16);
    p.parallel = 1;
    p.pool = pool.get();
    p.cache_size = 512;
    p.timeout = 50;
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    ASSERT_LT(h->ring, 16u);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 16 * 512), -1);
    EXPECT_EQ(err.code, -40);
    EXPECT_EQ(file_hash_last_len(h.get()), (uint64_t)h->ring * 512);
    release.store(1);
    h.reset();
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
}

// The consumer thread outlives a short last block: the hasher keeps working
// for later ranges, in any order of lengths up to the longest.
TEST(FhashRangeWait, ConsumerServesEveryRange)
{
    mem_source src;
    src.data = random_bytes(50000, 4);
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_SHA256 | FILE_HASH_PSHA256, 1000, 10);
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    const std::vector<range> ranges = {{0, 1}, {1, 10000}, {10001, 2999}, {13000, 7000}, {20000, 10000}};
    for (const range &r : ranges) {
        ASSERT_EQ(file_hash_cal(h.get(), (int64_t)r.off, r.len), 0) << pl_err_msg(&err);
        EXPECT_EQ(get_record(h.get()), want_record(FILE_HASH_PSHA256, src.data, r, 1000));
    }
    std::vector<uint8_t> fed;
    for (const range &r : ranges) fed.insert(fed.end(), src.data.begin() + r.off, src.data.begin() + r.off + r.len);
    EXPECT_EQ(final_hex(h.get(), 2), whole_hex(2, fed));
    EXPECT_EQ(final_hex(h.get(), 8), fold_hex(8, src.data, ranges, 1000));
}
