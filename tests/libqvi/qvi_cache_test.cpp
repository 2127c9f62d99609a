// The cache itself, read back by an independent reader: the file layout
// byte for byte, both byte orders, memory mode, alignment and the raw end,
// read-fill and its cap, failed fills and writes, and many readers at once.
#include <atomic>
#include <set>
#include <cstring>
#include <thread>
#include <vector>

#include "qvi_test_util.h"

namespace {

constexpr int64_t MiB = 1 << 20;

using QviCache = qvi_test;

bytes slice(const bytes &b, int64_t off, int64_t n)
{
    return bytes(b.begin() + off, b.begin() + off + n);
}

void put_be(bytes &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b[at + n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The example of the format's description: 512 bytes written at 1 MiB into
// a new cache over a 3 MiB raw device.
TEST_F(QviCache, FileLayoutOfTheFirstWrite)
{
    QVT_NEED_PY();
    const std::string r = raw("raw.bin", 3 * MiB);
    const bytes before = raw_bytes;
    const std::string cache = tmp.path("c/ev.cache");
    const bytes fix = bd_pattern(512, 9);
    {
        std::string msg;
        auto dev = open(r + "?wcache=" + cache, QVT_RW, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_EQ(bd_size(dev.get()), 3 * MiB);
        // A new cache is made with its first write, not at open.
        EXPECT_EQ(tmp.size("c/ev.cache"), 0);
        bytes buf = fix;
        ASSERT_EQ(bd_pwrite(dev.get(), buf.data(), 512, MiB), 512);
        EXPECT_EQ(tmp.size("c/ev.cache"), 48 + MiB);
        bd_dev_info info;
        ASSERT_EQ(bd_info(dev.get(), &info), 0);
        EXPECT_STREQ(info.type_name, "qvi");
        EXPECT_EQ(info.kind, BD_KIND_BDEV);
    }
    // Nothing is written at close.
    EXPECT_EQ(tmp.size("c/ev.cache"), 48 + MiB);
    qvi_py_info in = py(cache);
    ASSERT_TRUE(in.ok) << in.text;
    EXPECT_EQ(in.head["magic"], "QVI0");
    EXPECT_EQ(in.num("major"), 1u);
    EXPECT_EQ(in.num("minor"), 0u);
    EXPECT_EQ(in.num("sector"), 512u);
    EXPECT_EQ(in.num("block"), 0x100000u);
    EXPECT_EQ(in.num("raw"), 3u * MiB);
    EXPECT_EQ(in.entries, (std::vector<uint64_t>{0, 48, 0}));
    bytes want = before;
    std::copy(fix.begin(), fix.end(), want.begin() + MiB);
    EXPECT_TRUE(tmp.pread_at("c/ev.cache", 48, MiB) == slice(want, MiB, MiB));
    EXPECT_TRUE(tmp.get("raw.bin") == before);
    EXPECT_EQ(text_of("c/ev.qvi"), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + r +
                                       "\ncache_file=ev.cache\n");

    // Opened again: cached blocks from the cache, the rest from the raw
    // device; a block written later goes behind the first.
    {
        auto dev = open(r + "?wcache=" + cache, QVT_RW);
        ASSERT_TRUE(dev);
        EXPECT_TRUE(read_all(dev.get(), 4096) == want);
        bytes two = bd_pattern(4096, 3);
        ASSERT_EQ(bd_pwrite(dev.get(), two.data(), 4096, 2 * MiB + 8192), 4096);
        std::copy(two.begin(), two.end(), want.begin() + 2 * MiB + 8192);
    }
    in = py(cache);
    EXPECT_EQ(in.entries, (std::vector<uint64_t>{0, 48, 48 + MiB}));
    ASSERT_TRUE(qvi_py_overlay(tmp.dir(), cache, r, tmp.path("overlay")));
    EXPECT_TRUE(tmp.get("overlay") == want);
    // The project opens the same overlay.
    auto proj = open(tmp.path("c/ev.qvi"), QVT_RO);
    ASSERT_TRUE(proj);
    EXPECT_TRUE(read_all(proj.get()) == want);
    EXPECT_TRUE(tmp.get("raw.bin") == before);
}

// An existing big-endian cache is read, and extended, in its byte order;
// an existing empty file is a new cache.
TEST_F(QviCache, BigEndianCacheStaysBigEndian)
{
    QVT_NEED_PY();
    const int64_t size = 2 * MiB + 1000;
    const std::string r = raw("raw.bin", static_cast<size_t>(size));
    const bytes raw0 = raw_bytes;
    // Three blocks, block 0 cached at 48.
    bytes file(48 + MiB, 0);
    memcpy(file.data(), "QVI1", 4);
    put_be(file, 4, 1, 2);
    put_be(file, 8, 512, 4);
    put_be(file, 12, MiB, 4);
    put_be(file, 16, static_cast<uint64_t>(size), 8);
    put_be(file, 24, 48, 8);
    const bytes blk0 = bd_pattern(MiB, 77);
    std::copy(blk0.begin(), blk0.end(), file.begin() + 48);
    ASSERT_TRUE(tmp.put("be.cache", file));
    bytes want = raw0;
    std::copy(blk0.begin(), blk0.end(), want.begin());
    {
        auto dev = open(r + "?wcache=" + tmp.path("be.cache"), QVT_RW);
        ASSERT_TRUE(dev);
        EXPECT_TRUE(read_all(dev.get(), 64 * 1024) == want);
        // The last block is short: a request that ends at the raw size.
        bytes tail = bd_pattern(1000, 5);
        ASSERT_EQ(bd_pwrite(dev.get(), tail.data(), 1000, 2 * MiB), 1000);
        std::copy(tail.begin(), tail.end(), want.begin() + 2 * MiB);
    }
    qvi_py_info in = py(tmp.path("be.cache"));
    ASSERT_TRUE(in.ok) << in.text;
    EXPECT_EQ(in.head["magic"], "QVI1");
    EXPECT_EQ(in.entries, (std::vector<uint64_t>{48, 0, 48 + MiB}));
    EXPECT_EQ(in.num("size"), 48u + 2 * MiB);
    ASSERT_TRUE(qvi_py_overlay(tmp.dir(), tmp.path("be.cache"), r, tmp.path("overlay")));
    EXPECT_TRUE(tmp.get("overlay") == want);

    ASSERT_TRUE(tmp.put("empty.cache", bytes()));
    {
        auto dev = open(r + "?wcache=" + tmp.path("empty.cache"), QVT_RW);
        ASSERT_TRUE(dev);
        bytes b = bd_pattern(512, 6);
        ASSERT_EQ(bd_pwrite(dev.get(), b.data(), 512, 0), 512);
    }
    in = py(tmp.path("empty.cache"));
    EXPECT_EQ(in.head["magic"], "QVI0");
    EXPECT_EQ(in.entries, (std::vector<uint64_t>{48, 0, 0}));
}

TEST_F(QviCache, MemoryModeLeavesNoTrace)
{
    const std::string r = raw("raw.bin", 3 * MiB + 512);
    const bytes raw0 = raw_bytes;
    bytes want = raw0;
    {
        auto dev = open(r + "?wcache=memory", QVT_RW);
        ASSERT_TRUE(dev);
        for (int64_t off : {int64_t{0}, MiB - 512, 3 * MiB}) {
            bytes b = bd_pattern(1024, static_cast<uint32_t>(off));
            int64_t n = std::min<int64_t>(1024, 3 * MiB + 512 - off);
            ASSERT_EQ(bd_pwrite(dev.get(), b.data(), 1024, off), n) << off;
            std::copy(b.begin(), b.begin() + n, want.begin() + off);
        }
        EXPECT_TRUE(read_all(dev.get(), 3000 * 512) == want);
        EXPECT_EQ(bd_sync(dev.get()), 0);
    }
    EXPECT_TRUE(tmp.get("raw.bin") == raw0);
    size_t entries = 0;
    for (auto &e : std::filesystem::directory_iterator(tmp.dir())) entries += e.path().filename() != "raw.bin";
    EXPECT_EQ(entries, 0u);
    auto again = open(r + "?wcache=memory", QVT_RO);
    ASSERT_TRUE(again);
    EXPECT_TRUE(read_all(again.get()) == raw0);
}

// Offsets and lengths in whole sectors, except a request that ends at the
// raw size; a refused write writes nothing.
TEST_F(QviCache, AlignmentAndTheRawEnd)
{
    const std::string r = raw("raw.bin", 1000);
    const std::string cache = tmp.path("a.cache");
    auto dev = open(r + "?wcache=" + cache, QVT_RW);
    ASSERT_TRUE(dev);
    struct row {
        char op;
        int64_t off, len, want;
    } rows[] = {
        {'w', 100, 512, -1}, {'w', 0, 600, -1}, {'r', 0, 600, -1}, {'r', 7, 993, -1},
        {'r', 0, 1000, 1000}, {'r', 512, 488, 488}, {'r', 0, 4096, 1000},  // cut at the size by the frame
        {'w', 512, 488, 488}, {'w', 0, 1000, 1000},
    };
    bytes buf = bd_pattern(4096, 4);
    for (const row &x : rows) {
        SCOPED_TRACE(std::string(1, x.op) + " " + std::to_string(x.off) + "+" + std::to_string(x.len));
        dev->err = pl_err{};
        int64_t n = x.op == 'r' ? bd_pread(dev.get(), buf.data(), x.len, x.off)
                                : bd_pwrite(dev.get(), buf.data(), x.len, x.off);
        EXPECT_EQ(n, x.want);
        if (x.want < 0) {
            EXPECT_EQ(bd_get_errno(dev.get()), -2);
            if (x.op == 'w') {
                EXPECT_EQ(tmp.size("a.cache"), 0) << "a refused write wrote";
            }
        }
    }
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 1000, 0), 1000);
    EXPECT_TRUE(got == slice(buf, 0, 1000));
}

// wcache_read puts blocks read from the raw device into a cache that can
// be written; wcache_max_size stops it once that much was put in, whole
// blocks counted. A read-only open never touches the cache file.
TEST_F(QviCache, ReadFillAndItsCap)
{
    QVT_NEED_PY();
    const std::string r = raw("raw.bin", 4 * MiB);
    struct row {
        const char *items;
        uint32_t flags;
        std::vector<bool> cached;  // per block; empty: no cache file
    } rows[] = {
        {"&wcache_read=1&wcache_max_size=1M", QVT_RW, {true, false, false, false}},
        {"&wcache_read=1&wcache_max_size=1536k", QVT_RW, {true, true, false, false}},
        {"&wcache_read=1", QVT_RW, {true, true, true, true}},
        {"", QVT_RW, {false, false, false, false}},
        {"&wcache_read=1", QVT_RO, {}},
    };
    int i = 0;
    for (const row &x : rows) {
        SCOPED_TRACE(x.items);
        const std::string name = "f" + std::to_string(i++) + ".cache";
        {
            auto dev = open(r + "?wcache=" + tmp.path(name) + x.items, x.flags);
            ASSERT_TRUE(dev);
            // Small reads: each fills its whole block.
            EXPECT_TRUE(read_all(dev.get(), 512) == raw_bytes);
            EXPECT_EQ(bd_sync(dev.get()), 0);
        }
        if (x.cached.empty()) {
            EXPECT_FALSE(tmp.exists(name));
            continue;
        }
        if (std::find(x.cached.begin(), x.cached.end(), true) == x.cached.end()) {
            EXPECT_EQ(tmp.size(name), 0);
            continue;
        }
        qvi_py_info in = py(tmp.path(name));
        ASSERT_TRUE(in.ok) << in.text;
        ASSERT_EQ(in.entries.size(), 4u);
        for (size_t b = 0; b < 4; b++) EXPECT_EQ(in.entries[b] != 0, x.cached[b]) << b;
        ASSERT_TRUE(qvi_py_overlay(tmp.dir(), tmp.path(name), r, tmp.path("overlay")));
        EXPECT_TRUE(tmp.get("overlay") == raw_bytes);
    }

    // An existing cache opened read-only: read from, never filled or changed.
    auto ro = open(r + "?wcache=" + tmp.path("f0.cache") + "&wcache_read=1", QVT_RO);
    ASSERT_TRUE(ro);
    bytes f0 = tmp.get("f0.cache");
    EXPECT_TRUE(read_all(ro.get(), 512) == raw_bytes);
    bytes b(512);
    EXPECT_EQ(bd_pwrite(ro.get(), b.data(), 512, 0), -1);
    EXPECT_EQ(bd_get_errno(ro.get()), -149);
    EXPECT_TRUE(tmp.get("f0.cache") == f0);
    // A project never fills.
    auto proj = open(tmp.path("f3.qvi") + "?wcache_read=1&flags=rw", QVT_RO);
    ASSERT_TRUE(proj);
    EXPECT_TRUE(read_all(proj.get()) == raw_bytes);
    EXPECT_EQ(tmp.size("f3.cache"), 0);
}

namespace {

// A raw device whose reads fail while g_flaky_fail is set.
std::atomic<bool> g_flaky_fail{false};
int64_t flaky_read(bd_dev *dev, void *h, int64_t off, void *buf, int64_t len)
{
    if (g_flaky_fail) {
        PL_ERR_SET(&dev->err, -254, "Device i/o: CRC error.");
        return -1;
    }
    return fake_drv::read(dev, h, off, buf, len);
}
fake_drv g_flaky(BD_DRV_CURL, "flaky", "fk://");

}  // namespace

// A write whose copy of the raw block fails leaves the block uncached: a
// later read of it in the same open gives the raw bytes, and the raw
// device's own error is what the write reports.
TEST_F(QviCache, FailedBlockCopyLeavesTheBlockUncached)
{
    QVT_NEED_PY();
    bd_registry_guard reg;
    g_flaky.size = 3 * MiB;
    g_flaky.data = bd_pattern(3 * MiB, 8);
    g_flaky.drv.bdrv_read = flaky_read;
    ASSERT_EQ(bd_register(&g_flaky.drv), 0);
    for (std::string cache : {std::string("memory"), tmp.path("fk.cache")}) {
        SCOPED_TRACE(cache);
        auto dev = open("fk://h/disk?wcache=" + cache, OS_FILE_RDWR);
        ASSERT_TRUE(dev);
        bytes b = bd_pattern(512, 1);
        g_flaky_fail = true;
        EXPECT_EQ(bd_pwrite(dev.get(), b.data(), 512, MiB + 512), -1);
        EXPECT_EQ(bd_get_errno(dev.get()), -254);
        EXPECT_STREQ(bd_get_errstr(dev.get()), "Device i/o: CRC error.");
        bytes got;
        EXPECT_EQ(bd_read_vec(dev.get(), &got, 4096, MiB), -1);
        EXPECT_EQ(bd_get_errno(dev.get()), -254);
        g_flaky_fail = false;
        ASSERT_EQ(bd_read_vec(dev.get(), &got, MiB, MiB), MiB);
        EXPECT_TRUE(got == slice(g_flaky.data, MiB, MiB));
        // A whole-block write needs no raw copy.
        g_flaky_fail = true;
        bytes whole = bd_pattern(MiB, 2);
        EXPECT_EQ(bd_pwrite(dev.get(), whole.data(), MiB, 0), MiB);
        g_flaky_fail = false;
        ASSERT_EQ(bd_read_vec(dev.get(), &got, MiB, 0), MiB);
        EXPECT_TRUE(got == whole);
    }
    qvi_py_info in = py(tmp.path("fk.cache"));
    ASSERT_TRUE(in.ok) << in.text;
    EXPECT_EQ(in.entries, (std::vector<uint64_t>{48, 0, 0}));
    EXPECT_EQ(in.num("size"), 48u + MiB);
}

// Pool threads read one device at once (hashing does): read-fill gives
// each block one copy and every read the right bytes.
TEST_F(QviCache, ManyReadersFillOnce)
{
    QVT_NEED_PY();
    const std::string r = raw("raw.bin", 16 * MiB + 4096);
    const std::string cache = tmp.path("mt.cache");
    for (const char *mode : {"memory", "file"}) {
        SCOPED_TRACE(mode);
        auto dev = open(r + "?wcache=" + (strcmp(mode, "memory") == 0 ? std::string("memory") : cache) +
                            "&wcache_read=1",
                        QVT_RW);
        ASSERT_TRUE(dev);
        std::atomic<int> bad{0};
        std::vector<std::thread> th;
        for (int t = 0; t < 8; t++) {
            th.emplace_back([&, t] {
                bytes buf(256 * 1024);
                for (int i = 0; i < 65; i++) {
                    int64_t off = ((i * 7 + t * 13) % 65) * int64_t{256 * 1024};
                    int64_t n = bd_pread(dev.get(), buf.data(), static_cast<int64_t>(buf.size()), off);
                    int64_t want = std::min<int64_t>(256 * 1024, 16 * MiB + 4096 - off);
                    if (n != want || memcmp(buf.data(), raw_bytes.data() + off, static_cast<size_t>(n)) != 0) bad++;
                }
            });
        }
        for (auto &x : th) x.join();
        EXPECT_EQ(bad, 0);
        EXPECT_TRUE(read_all(dev.get()) == raw_bytes);
    }
    qvi_py_info in = py(cache);
    ASSERT_TRUE(in.ok) << in.text;
    ASSERT_EQ(in.entries.size(), 17u);
    std::set<uint64_t> offsets(in.entries.begin(), in.entries.end());
    EXPECT_EQ(offsets.size(), 17u) << "two blocks share one copy";
    EXPECT_EQ(offsets.count(0), 0u);
    EXPECT_EQ(in.num("size"), 24u + 17 * 8 + 17 * MiB);
    ASSERT_TRUE(qvi_py_overlay(tmp.dir(), cache, r, tmp.path("overlay")));
    EXPECT_TRUE(tmp.get("overlay") == raw_bytes);
}

// A window on the device (sector_off) is the outer device's: the cache
// keeps blocks at their places on the raw device.
TEST_F(QviCache, WindowOffsetsReachTheCacheWhole)
{
    QVT_NEED_PY();
    const std::string r = raw("raw.bin", 3 * MiB);
    const std::string cache = tmp.path("w.cache");
    bytes b = bd_pattern(512, 12);
    {
        auto dev = open(r + "?wcache=" + cache + "&sector_off=2048", QVT_RW);
        ASSERT_TRUE(dev);
        EXPECT_EQ(bd_size(dev.get()), 2 * MiB);
        bytes got;
        ASSERT_EQ(bd_read_vec(dev.get(), &got, 512, 0), 512);
        EXPECT_TRUE(got == slice(raw_bytes, MiB, 512));
        bytes w = b;
        ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 512, 4096), 512);
    }
    qvi_py_info in = py(cache);
    EXPECT_EQ(in.entries, (std::vector<uint64_t>{0, 48, 0}));
    bytes want = raw_bytes;
    std::copy(b.begin(), b.end(), want.begin() + MiB + 4096);
    ASSERT_TRUE(qvi_py_overlay(tmp.dir(), cache, r, tmp.path("overlay")));
    EXPECT_TRUE(tmp.get("overlay") == want);
    EXPECT_TRUE(tmp.get("raw.bin") == raw_bytes);
}
