// The RAM disk (size forms, zeros, reads and writes at the end) and the
// kmem placeholder.
#include <cstring>
#include <string>

#include "bd_test_util.h"

using BdMem = bd_test;

// A number without a unit is a byte count from 100 up; smaller ones are percentages, tested below.
// The letter units are binary, so "1M" is 1048576, while "5MB" is decimal, 5000000. "1b" is one
// 512-byte block.
TEST_F(BdMem, SizeForms)
{
    struct row {
        const char *size;
        int64_t bytes;
    } rows[] = {
        {"100", 100},        {"4096", 4096},        {"1M", 1 << 20},  {"2k", 2048},
        {"1b", 512},         {"3K", 3072},          {"1G", 1 << 30},  {"5MB", 5000000},
        {"1T", 1ll << 40},
    };
    for (const row &r : rows) {
        std::string msg;
        auto dev = bd_test_open(std::string("dev://umem_disk?size=") + r.size, OS_FILE_RDWR, &msg);
        ASSERT_TRUE(dev) << r.size << ": " << msg;
        EXPECT_EQ(bd_size(dev.get()), r.bytes) << r.size;
        // The size text must not change which driver is chosen, not even for 1T, which opens
        // because the disk is sparse.
        EXPECT_EQ(dev->drv->id, BD_DRV_MEM);
    }
}

// Plain numbers from 1 to 99 are read as a share of the memory available at the open.
TEST_F(BdMem, PercentageOfAvailableMemory)
{
    for (int pct : {1, 10, 50, 99}) {
        auto dev = bd_test_open("dev://umem_disk?size=" + std::to_string(pct), OS_FILE_RDWR);
        ASSERT_TRUE(dev) << pct;
        // Dividing first keeps the product small; the few bytes lost in rounding vanish in the
        // tolerance below.
        int64_t want = test_mem_available() / 100 * pct;
        int64_t got = bd_size(dev.get());
        // Available memory moves while the test runs.
        EXPECT_GT(got, want - want / 5) << pct;
        EXPECT_LT(got, want + want / 5) << pct;
        // Had the number been taken as bytes, the size could be 99 at most.
        EXPECT_GT(got, 99) << pct;
    }
}

// A missing, empty, zero, negative or non-numeric size gives the same message from either driver.
// The kmem size "1P" is well formed, so it gets past that check and fails at the allocation
// instead.
TEST_F(BdMem, BadSizesFail)
{
    struct row {
        const char *text;
        const char *msg;
    } rows[] = {
        {"dev://umem_disk", "failed to get mem disk size"},
        {"dev://umem_disk?size=0", "failed to get mem disk size"},
        {"dev://umem_disk?size=", "failed to get mem disk size"},
        {"dev://umem_disk?size=abc", "failed to get mem disk size"},
        {"dev://umem_disk?size=-5", "failed to get mem disk size"},
        {"dev://kmem_disk", "failed to get mem disk size"},
        {"dev://kmem_disk?size=0", "failed to get mem disk size"},
        {"dev://kmem_disk?size=1P", "Memory allocation failed."},
    };
    for (const row &r : rows) {
        std::string msg;
        // The device must be null and the message exact, since the message is all the caller gets
        // to tell the two failures apart.
        EXPECT_FALSE(bd_test_open(r.text, OS_FILE_RDWR, &msg)) << r.text;
        EXPECT_EQ(msg, r.msg) << r.text;
    }
}

TEST_F(BdMem, UnwrittenAreasReadZerosAndDataStays)
{
    auto dev = bd_test_open("dev://umem_disk?size=3M", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    bytes got;
    // Reads 1 MiB from the middle of a disk nobody has written to.
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 1 << 20, 1 << 20), 1 << 20);
    EXPECT_EQ(got, bytes(1 << 20, 0));

    // Spans a page boundary of the sparse disk.
    bytes w = bd_pattern(200000, 5);
    ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 200000, 60000), 200000);
    // The write covers 60000 to 260000, so a read of 300000 from 0 shows zeros, then the data,
    // then another 40000 zeros. A page handled wrongly would show at one of the two seams.
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 300000, 0), 300000);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 60000), bytes(60000, 0));
    EXPECT_EQ(bytes(got.begin() + 60000, got.begin() + 260000), w);
    EXPECT_EQ(bytes(got.begin() + 260000, got.end()), bytes(40000, 0));

    // Another device of the same text is another disk.
    auto other = bd_test_open("dev://umem_disk?size=3M", OS_FILE_RDWR);
    ASSERT_TRUE(other);
    // Read at 60000, where the first disk holds data; zeros show that the two share no pages.
    ASSERT_EQ(bd_read_vec(other.get(), &got, 1000, 60000), 1000);
    EXPECT_EQ(got, bytes(1000, 0));
}

TEST_F(BdMem, ReadsAndWritesAtTheEnd)
{
    auto dev = bd_test_open("dev://umem_disk?size=1M", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    const int64_t end = 1 << 20;
    bytes w(5000, 0x5A), got;
    // Only 1000 bytes are left before the end, so the write is cut to that and reports it.
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 5000, end - 1000), 1000);
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 5000, end - 1000), 1000);
    EXPECT_EQ(got, bytes(1000, 0x5A));
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 5000, end), 0);
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 5000, end + 12345), 0);
    // A write at the end of the disk returns 0 and is no error, unlike a write at the end of a
    // window on a file, which fails.
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 5000, end), 0);
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 0, 0), 0);
}

// A window on a RAM disk opened as a copy opens its output (create and
// truncate): the window starts where it says, the bytes before it stay,
// and writes end at the disk's end. The driver's own calls see the whole
// disk.
TEST_F(BdMem, WindowLandsAtItsStart)
{
    auto dev = bd_test_open("dev://umem_disk?size=4M&sector_off=2048",
                            OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    ASSERT_TRUE(dev);
    // 2048 sectors of 512 bytes put the window's start at 1 MiB and leave 3 MiB of the 4 MiB disk
    // visible.
    const int64_t start = 1 << 20, total = 4 << 20;
    EXPECT_EQ(bd_size(dev.get()), total - start);
    bd_dev_info info{};
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    bytes before = bd_pattern(start, 3);
    // Calling the driver directly bypasses the volume start: offset 0 is the disk's first byte.
    // This fills the part in front of the window, which the layer's calls cannot reach.
    ASSERT_EQ(dev->drv->bdrv_write(dev.get(), dev->handle, 0, before.data(), start), start);

    bytes w = bd_pattern(300000, 4);
    ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 300000, 0), 300000);
    // This asks for 300000 bytes with 1000 left in the window. The rest must be dropped, not
    // wrapped or appended.
    ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 300000, total - start - 1000), 1000);
    // Filled with 0xEE so that bytes the driver fails to deliver are not mistaken for zeros.
    bytes raw(total, 0xEE);
    ASSERT_EQ(dev->drv->bdrv_read(dev.get(), dev->handle, 0, raw.data(), total), total);
    EXPECT_EQ(bytes(raw.begin(), raw.begin() + start), before);
    EXPECT_EQ(bytes(raw.begin() + start, raw.begin() + start + 300000), w);
    // Between the two writes lie total - start - 301000 bytes, 300000 from the first and 1000 from
    // the second taken off, and they must still read as zeros.
    EXPECT_EQ(bytes(raw.begin() + start + 300000, raw.end() - 1000), bytes(total - start - 301000, 0));
    EXPECT_EQ(bytes(raw.end() - 1000, raw.end()), bytes(w.begin(), w.begin() + 1000));
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 100, 0), 100);
    EXPECT_EQ(got, bytes(w.begin(), w.begin() + 100));
}

// Reads and writes share one position. Two writes at -1 land one after the other, and after going
// back to 0 a read at -1 moves the position to 1000.
TEST_F(BdMem, SequentialCallsAdvanceThePosition)
{
    auto dev = bd_test_open("dev://umem_disk?size=64k", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    bytes a = bd_pattern(1000, 1), b = bd_pattern(1000, 2), got;
    ASSERT_EQ(bd_pwrite(dev.get(), a.data(), 1000, -1), 1000);
    ASSERT_EQ(bd_pwrite(dev.get(), b.data(), 1000, -1), 1000);
    // An explicit offset checks the second write without relying on the position under test.
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 1000, 1000), 1000);
    EXPECT_EQ(got, b);
    ASSERT_EQ(bd_set_offset(dev.get(), 0), 0);
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 1000, -1), 1000);
    EXPECT_EQ(got, a);
    int64_t pos = 0;
    ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_GET_OFFSET, &pos, sizeof(pos)), 0);
    EXPECT_EQ(pos, 1000);
}

// The device has a size, but the only read here that succeeds is the one sector at offset 0, which
// gives zeros. Writes are refused.
TEST_F(BdMem, KmemHoldsNoData)
{
    auto dev = bd_test_open("dev://kmem_disk?size=4096", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->drv->id, BD_DRV_KMEM);
    EXPECT_EQ(bd_size(dev.get()), 4096);
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 512, 0), 512);
    EXPECT_EQ(got, bytes(512, 0));

    struct row {
        // Each row differs from the accepted read of 512 bytes at 0 in one way: another sector,
        // two sectors, half a sector, or an unaligned offset.
        int64_t len, off;
    } rows[] = {{512, 512}, {1024, 0}, {256, 0}, {512, 100}};
    for (const row &r : rows) {
        // Reset for each row, so that the error checked is the one this read has set.
        dev->err.code = 0;
        EXPECT_EQ(bd_read_vec(dev.get(), &got, r.len, r.off), -1) << r.len << "@" << r.off;
        EXPECT_NE(bd_get_errno(dev.get()), 0);
        EXPECT_STRNE(bd_get_errstr(dev.get()), "Success.");
    }
    bytes w(512, 1);
    dev->err.code = 0;
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 512, 0), -1);
    // The text has to name the driver, so a user can tell that the placeholder refused the write.
    EXPECT_NE(std::string(bd_get_errstr(dev.get())).find("kmem"), std::string::npos) << bd_get_errstr(dev.get());

    bd_dev_info info;
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_STREQ(info.type_name, "kmem");
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 0);
    EXPECT_EQ(bd_sync(dev.get()), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -37);
}

// As with the RAM disk, a number below 100 is a percentage. The band of a fifth either way allows
// for memory that changes between the open and the measurement.
TEST_F(BdMem, KmemPercentage)
{
    auto dev = bd_test_open("dev://kmem_disk?size=10", OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    int64_t want = test_mem_available() / 10;
    EXPECT_GT(bd_size(dev.get()), want - want / 5);
    EXPECT_LT(bd_size(dev.get()), want + want / 5);
}

// The same size opens without the cipher items in KmemHoldsNoData, so the refusal is due to the
// cipher alone.
TEST_F(BdMem, KmemRefusesACipher)
{
    std::string msg;
    int code = 0;
    EXPECT_FALSE(bd_test_open("dev://kmem_disk?size=4096&alg=aes&key=" + std::string(64, 'a'), OS_FILE_RDWR, &msg,
                              &code));
    EXPECT_EQ(msg, "KMEM_DISK Unsupported encryption");
    EXPECT_EQ(code, -2);
}

// The two memory drivers' own control answers, asked of the drivers
// directly (the layer fills the rest of a position record itself): both
// name themselves in the record and otherwise answer alike.
TEST_F(BdMem, MemoryDriversControlCodes)
{
    // Both drivers run through the same checks, and only the name in the record differs.
    struct row {
        const char *url;
        uint32_t id;
        const char *info;
    } rows[] = {
        {"dev://umem_disk?size=4096", BD_DRV_MEM, "bd_type=mem"},
        {"dev://kmem_disk?size=4096", BD_DRV_KMEM, "bd_type=kmem"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        auto dev = bd_test_open(r.url, OS_FILE_RDWR);
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->drv->id, r.id);
        // Calls the driver with its own handle, past the layer, which would answer BLOCK_GET_INFO
        // itself and fill more of the position record.
        auto ioctl = [&](int code, void *arg, int64_t len) {
            return dev->drv->bdrv_ioctl(dev.get(), dev->handle, code, arg, len);
        };

        // Only the kind and the text are the driver's; the rest is left as found.
        bd_pos_info pos;
        memset(&pos, 0x55, sizeof(pos));
        ASSERT_EQ(ioctl(BLOCK_GET_POS_INFO, &pos, sizeof(pos)), 0);
        EXPECT_EQ(pos.type, BD_KIND_BDEV);
        EXPECT_STREQ(pos.info, r.info);
        // A second record with the same fill serves as the reference for the fields the driver
        // must leave alone.
        bd_pos_info untouched;
        memset(&untouched, 0x55, sizeof(untouched));
        EXPECT_EQ(pos.len, untouched.len);
        EXPECT_EQ(pos.offset, untouched.offset);
        EXPECT_EQ(pos.sector_bytes, untouched.sector_bytes);

        int32_t cap = -1;
        EXPECT_EQ(ioctl(BLOCK_GET_PACK_CAP, &cap, sizeof(cap)), 0);
        EXPECT_EQ(cap, 0);

        int64_t len = 10;
        // BLOCK_GET_INFO is in the list because only the layer knows it: asked directly, the
        // driver refuses it like the unknown code 99.
        for (int code : {(int)BLOCK_SYNC, (int)BLOCK_TRUNCATE, (int)BLOCK_GET_INFO, 99}) {
            dev->err.code = 0;
            EXPECT_EQ(ioctl(code, &len, sizeof(len)), -1) << code;
            EXPECT_EQ(bd_get_errno(dev.get()), -37) << code;
            EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.") << code;
        }
        // The refused calls were all handed this variable and must not have written to it.
        EXPECT_EQ(len, 10);
    }
}
