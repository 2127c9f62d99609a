// Fill-pattern writer: chunking of a range, byte fills, random chunks that
// differ, short and failing writes, the file object as the default device,
// the limits of a range, and rebuilding the buffer for devices that write
// through it (a cipher encrypting in place).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bcount_util.h"
#include "file_util.h"
#include "pal.h"

namespace {

// Records every write; can accept only part of a chunk, fail, or scramble
// the caller's buffer after taking its bytes, as an in-place cipher does.
struct rec_dev {
    struct wr {
        int64_t off;
        std::string bytes;
    };
    std::vector<wr> writes;
    int64_t accept = -1;   // bytes taken of the next write; -1: all
    int fail_after = -1;   // writes that succeed before one fails
    bool scramble = false;

    static int64_t pwrite(void *d, const void *buf, int64_t len, int64_t off)
    {
        auto *dev = (rec_dev *)d;
        if (dev->fail_after == 0) return -1;
        if (dev->fail_after > 0) dev->fail_after--;
        int64_t n = dev->accept >= 0 ? std::min(dev->accept, len) : len;
        dev->writes.push_back({off, std::string((const char *)buf, (size_t)n)});
        if (dev->scramble) {
            auto *p = (uint8_t *)const_cast<void *>(buf);
            for (int64_t i = 0; i < len; i++) p[i] = (uint8_t)(p[i] ^ 0x5A ^ (uint8_t)i);
        }
        return n;
    }
    static int vperror(void *, pl_err *err)
    {
        PL_ERR_SET(err, -4, "rec_dev write failed");
        return 0;
    }
    std::string joined() const
    {
        std::string all;
        for (const auto &w : writes) all += w.bytes;
        return all;
    }
};

struct px_guard {
    pwritex px{};
    pl_err err{};
    px_guard(rec_dev *dev) {
        px.pwrite = rec_dev::pwrite;
        px.vperror = rec_dev::vperror;
        px.errp = &err;
        px.dev = dev;
    }
    ~px_guard() { pwritex_exit(&px); }
};

TEST(Pwritex, ByteFillIsWrittenInBufferSizedChunks)
{
    rec_dev dev;
    px_guard g(&dev);
    ASSERT_EQ(pwritex_init(&g.px, &dev, 0xFF, 4096), 0);
    EXPECT_EQ(pwritex_exec(&g.px, 10000, 512), 10000);
    ASSERT_EQ(dev.writes.size(), 3u);
    const int64_t offs[] = {512, 512 + 4096, 512 + 8192};
    const size_t lens[] = {4096, 4096, 1808};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dev.writes[i].off, offs[i]);
        EXPECT_EQ(dev.writes[i].bytes, std::string(lens[i], '\xff'));
    }
}

TEST(Pwritex, ByteValuesAcrossTheRange)
{
    for (int fill : {0x00, 0x01, 0x5A, 0x80, 0xFE}) {
        rec_dev dev;
        px_guard g(&dev);
        ASSERT_EQ(pwritex_init(&g.px, &dev, fill, 1000), 0);
        EXPECT_EQ(pwritex_exec(&g.px, 3333, 0), 3333);
        EXPECT_EQ(dev.joined(), std::string(3333, (char)fill)) << fill;
    }
}

TEST(Pwritex, RandomFillGivesNewBytesForEveryChunk)
{
    prng_seed(0x1234567);
    rec_dev dev;
    px_guard g(&dev);
    ASSERT_EQ(pwritex_init(&g.px, &dev, PWRITEX_RANDOM, 4096), 0);
    EXPECT_EQ(pwritex_exec(&g.px, 10000, 0), 10000);
    ASSERT_EQ(dev.writes.size(), 3u);
    EXPECT_NE(dev.writes[0].bytes, dev.writes[1].bytes);
    EXPECT_NE(dev.writes[0].bytes.substr(0, 1808), dev.writes[2].bytes);
    EXPECT_NE(dev.writes[1].bytes.substr(0, 1808), dev.writes[2].bytes);
    // Roughly uniform bytes, not a constant or a short cycle.
    bcount_arr c = plain_count(dev.joined());
    int used = 0;
    for (uint64_t n : c) used += n > 0;
    EXPECT_GT(used, 240);
    // A second call draws new data again.
    std::string first = dev.joined();
    dev.writes.clear();
    EXPECT_EQ(pwritex_exec(&g.px, 10000, 0), 10000);
    EXPECT_NE(dev.joined(), first);
}

TEST(Pwritex, ShortWriteEndsTheCall)
{
    rec_dev dev;
    dev.accept = 100;
    px_guard g(&dev);
    ASSERT_EQ(pwritex_init(&g.px, &dev, 0x11, 4096), 0);
    EXPECT_EQ(pwritex_exec(&g.px, 10000, 0), 100);
    EXPECT_EQ(dev.writes.size(), 1u);

    // The first chunk taken whole, the second only in part: the bytes
    // written so far.
    rec_dev dev2;
    px_guard g2(&dev2);
    ASSERT_EQ(pwritex_init(&g2.px, &dev2, 0x11, 4096), 0);
    struct two_step {
        static int64_t pwrite(void *d, const void *buf, int64_t len, int64_t off)
        {
            auto *dev = (rec_dev *)d;
            dev->accept = dev->writes.empty() ? -1 : 7;
            return rec_dev::pwrite(d, buf, len, off);
        }
    };
    g2.px.pwrite = two_step::pwrite;
    EXPECT_EQ(pwritex_exec(&g2.px, 10000, 0), 4096 + 7);
}

TEST(Pwritex, WriteErrorGoesThroughTheDevicesHook)
{
    rec_dev dev;
    dev.fail_after = 1;
    px_guard g(&dev);
    ASSERT_EQ(pwritex_init(&g.px, &dev, 0x22, 4096), 0);
    EXPECT_EQ(pwritex_exec(&g.px, 10000, 0), -1);
    EXPECT_EQ(g.err.code, -4);
    EXPECT_STREQ(pl_err_msg(&g.err), "rec_dev write failed");
    EXPECT_EQ(dev.writes.size(), 1u);
}

TEST(Pwritex, DeviceWritingThroughTheBufferNeedsRefill)
{
    for (int fill : {0x00, 0xAB}) {
        // Without refill the second chunk carries what the device left in
        // the buffer: that is why such devices set it.
        {
            rec_dev dev;
            dev.scramble = true;
            px_guard g(&dev);
            ASSERT_EQ(pwritex_init(&g.px, &dev, fill, 512), 0);
            EXPECT_EQ(pwritex_exec(&g.px, 1500, 0), 1500);
            EXPECT_NE(dev.joined(), std::string(1500, (char)fill));
        }
        rec_dev dev;
        dev.scramble = true;
        px_guard g(&dev);
        g.px.refill = 1;
        ASSERT_EQ(pwritex_init(&g.px, &dev, fill, 512), 0);
        EXPECT_EQ(g.px.refill, 1) << "init keeps the flag";
        EXPECT_EQ(pwritex_exec(&g.px, 1500, 0), 1500);
        ASSERT_EQ(dev.writes.size(), 3u);
        EXPECT_EQ(dev.joined(), std::string(1500, (char)fill)) << fill;
        // The next call starts from the pattern as well.
        dev.writes.clear();
        EXPECT_EQ(pwritex_exec(&g.px, 512, 4096), 512);
        EXPECT_EQ(dev.joined(), std::string(512, (char)fill));
    }
}

TEST(Pwritex, LimitsAndBadArguments)
{
    rec_dev dev;
    px_guard g(&dev);
    for (int bad : {-1, 257, 1000}) {
        EXPECT_EQ(pwritex_init(&g.px, &dev, bad, 4096), -1) << bad;
        EXPECT_EQ(g.err.code, -2);
    }
    EXPECT_EQ(pwritex_init(&g.px, &dev, 0x33, 0), -1);
    ASSERT_EQ(pwritex_init(&g.px, &dev, 0x33, 100), 0);
    EXPECT_EQ(pwritex_exec(&g.px, 0, 0), 0);
    EXPECT_EQ(pwritex_exec(&g.px, 10, -1), -1);
    EXPECT_EQ(g.err.code, -2);
    EXPECT_EQ(pwritex_exec(&g.px, 10, INT64_MAX - 5), -1);
    EXPECT_EQ(pwritex_exec(&g.px, (uint64_t)INT64_MAX + 1, 0), -1);
    EXPECT_TRUE(dev.writes.empty());
    // Exactly one buffer, and a range one byte longer.
    EXPECT_EQ(pwritex_exec(&g.px, 100, 0), 100);
    EXPECT_EQ(pwritex_exec(&g.px, 101, 0), 101);
    ASSERT_EQ(dev.writes.size(), 3u);
    EXPECT_EQ(dev.writes[2].off, 100);
    EXPECT_EQ(dev.writes[2].bytes, "3");
    // A new init replaces the buffer and the fill.
    ASSERT_EQ(pwritex_init(&g.px, &dev, 0x34, 7), 0);
    dev.writes.clear();
    EXPECT_EQ(pwritex_exec(&g.px, 10, 0), 10);
    EXPECT_EQ(dev.joined(), "4444444444");
    EXPECT_EQ(dev.writes.size(), 2u);
}

TEST(Pwritex, FileObjectIsTheDefaultDevice)
{
    file_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    ASSERT_TRUE(tmp.put("out", std::string(20000, 'x')));
    {
        file_ptr f(os_file_open(tmp.path("out").c_str(), 4));
        ASSERT_TRUE(f);
        pwritex px{};
        pl_err err{};
        px.errp = &err;
        ASSERT_EQ(pwritex_init(&px, f.get(), 0xC3, 3000), 0);
        EXPECT_EQ(pwritex_exec(&px, 7001, 1000), 7001) << pl_err_msg(&err);
        pwritex_exit(&px);
        EXPECT_EQ(px.buf, nullptr);
    }
    std::string want = std::string(1000, 'x') + std::string(7001, '\xc3') + std::string(20000 - 8001, 'x');
    EXPECT_EQ(tmp.get("out"), want);

    file_ptr ro(os_file_open(tmp.path("out").c_str(), 1));
    ASSERT_TRUE(ro);
    pwritex px{};
    pl_err err{};
    px.errp = &err;
    ASSERT_EQ(pwritex_init(&px, ro.get(), 0, 512), 0);
    EXPECT_EQ(pwritex_exec(&px, 512, 0), -1);
    EXPECT_EQ(err.code, os_verr_get(EBADF));
    EXPECT_STREQ(pl_err_msg(&err), strerror(EBADF));
    pwritex_exit(&px);
}

}  // namespace
