// Data calls at their edges: the unaligned bounce read, read-only
// drivers, silent driver failures, and the position invariant.
#include <functional>
#include <string>

#include "bd_test_util.h"

using BdIo = bd_test;

// The item sector_off=2 puts device byte 0 at file byte 1024, so each read is compared with an
// independent pread of the file at 1024 + off.
TEST_F(BdIo, BounceReadAtAnyOffset)
{
    const bytes data = bd_pattern(10000);
    ASSERT_TRUE(tmp.put("b.bin", data));
    auto dev = bd_test_open(tmp.path("b.bin") + "?sector_off=2", OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    struct row {
        // The rows sit on sector edges: {511, 2} straddles the first boundary, {100, 512} is one
        // sector long but touches two, and {8000, 704} ends at 8704, the end of the last whole
        // sector (17 * 512).
        int64_t off, len;
    } rows[] = {{0, 1}, {1, 10}, {511, 2}, {100, 512}, {700, 3000}, {0, 8704}, {8000, 704}};
    for (const row &r : rows) {
        bytes got(static_cast<size_t>(r.len));
        ASSERT_EQ(bd_pread_buf(dev.get(), got.data(), r.len, r.off), r.len) << r.off << "+" << r.len;
        EXPECT_EQ(got, tmp.pread_at("b.bin", 1024 + r.off, static_cast<size_t>(r.len))) << r.off << "+" << r.len;
    }
    bytes got(600);
    // 10000 - 1024 = 8976 bytes: the sector holding 8900 is short.
    EXPECT_EQ(bd_pread_buf(dev.get(), got.data(), 50, 8900), -1);
    // The request fails although bytes 8900 to 8949 exist: the sector around them runs from 8704
    // to 9216, and the device ends at 8976.
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Reached the end of the file.");
    // Here -1 is refused, whereas bd_pread takes it as the current position.
    EXPECT_EQ(bd_pread_buf(dev.get(), got.data(), 50, -1), -1);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Invalid parameter.");
}

TEST_F(BdIo, ReadOnlyDriverRefusesWrites)
{
    bd_registry_guard reg;
    fake_drv ro(BD_DRV_SMIF, "ro", "ro://", false, true);
    ASSERT_EQ(bd_register(&ro.drv), 0);
    auto dev = bd_test_open("ro://x", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    uint8_t buf[512] = {};
    EXPECT_EQ(bd_pwrite(dev.get(), buf, 512, 0), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -12);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "The request function is not implemented.");
    // Cleared so that the packed write below cannot pass on the -12 left by bd_pwrite.
    dev->err.code = 0;
    dev->writez_on = 1;
    EXPECT_EQ(bd_pwritez(dev.get(), buf, 512, 100, 0), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -12);
    // The fake records the offset of each write it gets, so an empty list shows that both calls
    // were refused before reaching it.
    EXPECT_TRUE(ro.write_offs.empty());
}

namespace {
// The driver callbacks are lambdas without captures, so the size callback reads its switch from
// here.
bool g_mute_size;
}  // namespace

TEST_F(BdIo, SilentDriverFailuresGetAGenericText)
{
    bd_registry_guard reg;
    fake_drv f(BD_DRV_CURL, "mute", "mute://");
    f.drv.bdrv_read = [](bd_dev *, void *, int64_t, void *, int64_t) -> int64_t { return -1; };
    f.drv.bdrv_write = [](bd_dev *, void *, int64_t, const void *, int64_t) -> int64_t { return -1; };
    f.drv.bdrv_size = [](bd_dev *dev, void *) -> int64_t { return g_mute_size ? -1 : dev->size; };
    ASSERT_EQ(bd_register(&f.drv), 0);
    g_mute_size = false;
    auto dev = bd_test_open("mute://x", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    // Switched only after the open, which still gets a valid size; from here on bd_size fails too.
    g_mute_size = true;
    uint8_t buf[64] = {};
    struct row {
        const char *op;
        std::function<int64_t()> call;
    } rows[] = {
        {"read", [&] { return bd_pread(dev.get(), buf, 64, 0); }},
        {"write", [&] { return bd_pwrite(dev.get(), buf, 64, 0); }},
        {"size", [&] { return bd_size(dev.get()); }},
    };
    for (const row &r : rows) {
        // Each row starts from a cleared error, so the code and text checked below come from its
        // own call.
        dev->err = pl_err{};
        EXPECT_EQ(r.call(), -1) << r.op;
        EXPECT_NE(bd_get_errno(dev.get()), 0) << r.op;
        std::string text = bd_get_errstr(dev.get());
        EXPECT_NE(text, "Success.");
        EXPECT_NE(text.find(r.op), std::string::npos) << text;
        EXPECT_NE(text.find("mute"), std::string::npos) << text;
    }
}

TEST_F(BdIo, OffsetsBelowTheVolumeStartAreABrokenInvariant)
{
    bd_registry_guard reg;
    fake_drv f(BD_DRV_CURL, "fake", "fake://");
    ASSERT_EQ(bd_register(&f.drv), 0);
    auto dev = bd_test_open("fake://x?sector_off=4", OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    EXPECT_EQ(bd_offset_2_rel(dev.get(), -1), 0);
    EXPECT_EQ(bd_offset_2_rel(dev.get(), 2048 + 10), 10);
    // The volume starts at 4 * 512 = 2048, so 2047 lies one byte before it. The call ends the
    // process, which is why it runs under EXPECT_EXIT, in a child.
    EXPECT_EXIT(bd_offset_2_rel(dev.get(), 2047), ::testing::ExitedWithCode(254), "");
}

// Only -1 stands for the current position; other negative offsets give -2. Closing a null device
// is allowed and returns 0.
TEST_F(BdIo, NegativeOffsetsOtherThanCurrentAreRefused)
{
    auto dev = bd_test_open("dev://umem_disk?size=64k", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    uint8_t buf[16] = {};
    EXPECT_EQ(bd_pread(dev.get(), buf, 16, -2), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -2);
    EXPECT_EQ(bd_pwrite(dev.get(), buf, 16, -5), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -2);
    EXPECT_EQ(bd_close(nullptr), 0);
}
