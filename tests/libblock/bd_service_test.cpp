// Device-side services run locally: hashing and byte counting over the
// device's own reads (volume-relative), fill writes, and their call order.
#include <sstream>
#include <string>

#include "bd_test_util.h"

using BdService = bd_test;

namespace {

// High nibble first, so the byte 0x3e becomes "3e". Digests compared as such strings show up
// readable when a check fails.
std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}

bd_hash_param hash_param(uint32_t modes, int64_t bs)
{
    // The braces value-initialise the fields not set here, so a test changes only what its case
    // needs, such as use_threads or text.
    bd_hash_param p{};
    p.hash_mode = modes;
    p.bs = bs;
    return p;
}

}  // namespace

TEST_F(BdService, HashCoversTheWindowOnly)
{
    const bytes data = bd_pattern(300000);
    ASSERT_TRUE(tmp.put("h.bin", data));
    // Hashing with and without threads must give the same digests, so both passes are held against
    // the same reference.
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads);
        auto dev = bd_test_open(tmp.path("h.bin") + "?sector_off=10", OS_FILE_RDONLY);
        ASSERT_TRUE(dev);
        // sector_off=10 skips 10 * 512 = 5120 bytes: device offset 0 is file byte 5120, and 294880
        // bytes remain.
        const int64_t vsize = 300000 - 5120;
        bd_hash_param p = hash_param(FILE_HASH_MD5 | FILE_HASH_SHA256, 65536);
        p.use_threads = threads;
        ASSERT_EQ(bd_hash_init(dev.get(), &p), 0) << bd_get_errstr(dev.get());
        // The same buffer goes into each bd_hash_cal call. The ranges start at 0, 131072 and
        // 262144, and the last is 294880 - 262144 = 32736 bytes, less than one 65536 block.
        char text[8192] = "";
        // Ranges as the engine hands them: one step each, the last one short.
        for (int64_t off = 0; off < vsize; off += 131072)
            ASSERT_EQ(bd_hash_cal(dev.get(), off, std::min<int64_t>(131072, vsize - off), text, sizeof(text), nullptr),
                      0)
                << bd_get_errstr(dev.get());
        EXPECT_NE(strstr(text, "md5 "), nullptr) << text;

        uint8_t md5[16], sha[32], want[32];
        ASSERT_EQ(bd_hash_get(dev.get(), FILE_HASH_MD5, md5, sizeof(md5)), 0);
        ASSERT_EQ(bd_hash_get(dev.get(), FILE_HASH_SHA256, sha, sizeof(sha)), 0);
        // The reference skips the first 5120 bytes of the pattern, so a hash that took in bytes
        // before the window would not match. want has room for the longer digest and is reused for
        // both.
        pl_md5_calc(data.data() + 5120, static_cast<uint32_t>(vsize), want);
        EXPECT_EQ(hex(md5, 16), hex(want, 16));
        pl_sha256_calc(data.data() + 5120, static_cast<uint32_t>(vsize), want);
        EXPECT_EQ(hex(sha, 32), hex(want, 32));
        EXPECT_EQ(bd_hash_bs_get(dev.get(), nullptr, 0), 0);
        // SHA-1 was not among the modes given to bd_hash_init, so there is no digest to hand out.
        EXPECT_EQ(bd_hash_get(dev.get(), FILE_HASH_SHA1, md5, sizeof(md5)), -1);
        EXPECT_NE(bd_get_errno(dev.get()), 0);
    }
}

TEST_F(BdService, HashGoesOnFromASavedText)
{
    const bytes data = bd_pattern(200000, 3);
    ASSERT_TRUE(tmp.put("r.bin", data));
    // Declared outside the inner block because p.text must outlive the first device: it is all
    // that the second one gets of the earlier work.
    bd_hash_param p = hash_param(FILE_HASH_MD5, 65536);
    {
        auto dev = bd_test_open(tmp.path("r.bin"), OS_FILE_RDONLY);
        ASSERT_TRUE(dev);
        ASSERT_EQ(bd_hash_init(dev.get(), &p), 0);
        // Stops after 131072 bytes, two whole blocks of 65536. The device closes at the end of
        // this scope.
        ASSERT_EQ(bd_hash_cal(dev.get(), 0, 131072, p.text, sizeof(p.text), nullptr), 0);
    }
    // A re-opened device continues where the text stopped.
    auto dev = bd_test_open(tmp.path("r.bin"), OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_hash_init(dev.get(), &p), 0) << bd_get_errstr(dev.get());
    // The remaining 68928 bytes are one full block and 3392 more. This device never hashes the
    // first 131072 bytes itself, so the digest is right only if bd_hash_init took them over from
    // p.text.
    ASSERT_EQ(bd_hash_cal(dev.get(), 131072, 200000 - 131072, p.text, sizeof(p.text), nullptr), 0);
    uint8_t md5[16], want[16];
    ASSERT_EQ(bd_hash_get(dev.get(), FILE_HASH_MD5, md5, sizeof(md5)), 0);
    pl_md5_calc(data.data(), 200000, want);
    EXPECT_EQ(hex(md5, 16), hex(want, 16));
}

TEST_F(BdService, CountsBytesOfTheDevice)
{
    auto dev = bd_test_open("dev://umem_disk?size=64k", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    // Together 1024 bytes that are not zero. The second run ends on the device's last byte, so a
    // count that stops early loses the 0xFF entries.
    bytes a(1000, 0x41), b(24, 0xFF);
    ASSERT_EQ(bd_pwrite(dev.get(), a.data(), 1000, 5000), 1000);
    ASSERT_EQ(bd_pwrite(dev.get(), b.data(), 24, 65536 - 24), 24);
    bd_count_param p{};
    // 65536 / 16384 gives four blocks, all covered by the single bd_count_cal call below.
    p.bs = 16384;
    ASSERT_EQ(bd_count_init(dev.get(), &p), 0) << bd_get_errstr(dev.get());
    char text[4096] = "";
    ASSERT_EQ(bd_count_cal(dev.get(), 0, 65536, text, sizeof(text), nullptr), 0) << bd_get_errstr(dev.get());
    std::vector<std::string> items;
    std::stringstream ss(text);
    // The text is a comma-separated list in which an item's position is the byte value it counts.
    // getline yields no item after a trailing comma, so one would not change the total of 256.
    for (std::string item; std::getline(ss, item, ',');) items.push_back(item);
    ASSERT_EQ(items.size(), 256u) << text;
    // Counts are lowercase hex without prefix or padding: 1000 is 3e8 and 24 is 18.
    EXPECT_EQ(items[0x41], "3e8");
    EXPECT_EQ(items[0xFF], "18");
    EXPECT_EQ(items[0], "fc00");  // 65536 - 1024
    EXPECT_EQ(items[1], "0");
}

TEST_F(BdService, FillWritesThePatternAtVolumeOffsets)
{
    // The file starts as zeros, so a fill byte that lands outside its range shows up in the checks
    // below.
    ASSERT_TRUE(tmp.put("f.bin", bytes(65536, 0)));
    auto dev = bd_test_open(tmp.path("f.bin") + "?sector_off=8", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    EXPECT_EQ(bd_pwritex(dev.get(), 0x11, 100, 0), -1);  // not set up yet
    // 300 is refused as a pattern, while the byte value 0x11 and 256, which asks for random data,
    // are accepted.
    EXPECT_EQ(bd_pwritex_init(dev.get(), 300, 4096), -1);
    ASSERT_EQ(bd_pwritex_init(dev.get(), 0x11, 4096), 0);
    // The pattern matches the set-up here, so it is the offset -1 that is refused, with its own
    // error code -2.
    EXPECT_EQ(bd_pwritex(dev.get(), 0x11, 10000, -1), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -2);
    // Neither the offset nor the length is a multiple of the 4096 given at set-up, yet the whole
    // length must be written. With sector_off=8 the fill covers file bytes 5096 to 15095, and the
    // next two checks look at both sides of it.
    ASSERT_EQ(bd_pwritex(dev.get(), 0x11, 10000, 1000), 10000);
    EXPECT_EQ(tmp.pread_at("f.bin", 4096 + 1000, 10000), bytes(10000, 0x11));
    EXPECT_EQ(tmp.pread_at("f.bin", 0, 5096), bytes(5096, 0));
    EXPECT_EQ(tmp.pread_at("f.bin", 4096 + 11000, 100), bytes(100, 0));

    // Random fill: data that is not one repeated byte, and not the same twice.
    ASSERT_EQ(bd_pwritex_init(dev.get(), 256, 4096), 0);
    ASSERT_EQ(bd_pwritex(dev.get(), 256, 8192, 20000), 8192);
    bytes r = tmp.pread_at("f.bin", 4096 + 20000, 8192);
    // Comparing the two 4096-byte halves catches a random block that is made once and written
    // again.
    EXPECT_NE(bytes(r.begin(), r.begin() + 4096), bytes(r.begin() + 4096, r.end()));
    EXPECT_NE(r, bytes(8192, r[0]));
}

TEST_F(BdService, CallsBeforeSetUpAndBadOffsets)
{
    auto dev = bd_test_open("dev://umem_disk?size=64k", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    char text[64];
    uint8_t out[16];
    // No bd_hash_init came before, so the call must fail with -22 and not start a hash by itself.
    EXPECT_EQ(bd_hash_cal(dev.get(), 0, 100, text, sizeof(text), nullptr), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -22);
    EXPECT_EQ(bd_hash_get(dev.get(), FILE_HASH_MD5, out, sizeof(out)), -1);
    EXPECT_EQ(bd_count_cal(dev.get(), 0, 100, text, sizeof(text), nullptr), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -22);
    EXPECT_EQ(bd_hash_cal(dev.get(), -1, 100, text, sizeof(text), nullptr), -1);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Invalid parameter.");
    EXPECT_EQ(bd_count_cal(dev.get(), -1, 100, text, sizeof(text), nullptr), -1);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Invalid parameter.");
    // A mode of 0 selects no algorithm. The refusal must also replace the success text, or a
    // caller would print a misleading reason.
    bd_hash_param p = hash_param(0, 65536);
    EXPECT_EQ(bd_hash_init(dev.get(), &p), -1);
    EXPECT_STRNE(bd_get_errstr(dev.get()), "Success.");
}
