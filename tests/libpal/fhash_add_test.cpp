// Digest combiner: the fold (byte sums, CRC-8 of each sum) against the rule
// written out in the test, independence of order and block index, the sums
// text and its restore, the per-block record text, and the invariants that
// end the process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fhash_util.h"
#include "log_capture.h"
#include "pal.h"

using namespace fhash_test;

namespace {

struct add_closer {
    void operator()(mem_add *m) const { mem_add_free(m); }
};
using add_ptr = std::unique_ptr<mem_add, add_closer>;

std::string final_of(mem_add *m)
{
    uint8_t out[FILE_HASH_MAX_DIGEST];
    if (mem_add_final(m, out, sizeof out) != 0) return "failed";
    return digest_hex(out, (size_t)m->len);
}

std::string sums_of(mem_add *m)
{
    char buf[1024];
    mem_add_get_sum(m, buf, sizeof buf);
    return buf;
}

std::string records_of(mem_add *m, size_t size = 4096)
{
    std::vector<char> buf(size, 'x');
    mem_add_get_record(m, buf.data(), buf.size());
    return buf.data();
}

}  // namespace

TEST(FhashAdd, FoldOfKnownDigests)
{
    add_ptr m(mem_add_malloc(16, 4, NULL));
    ASSERT_TRUE(m);
    EXPECT_EQ(final_of(m.get()), std::string(32, '0'));  // sums of 0
    uint8_t ones[16];
    memset(ones, 1, sizeof ones);
    mem_add_buf(m.get(), ones, 0);
    EXPECT_EQ(sums_of(m.get()), "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1");
    std::string b16;
    for (int i = 0; i < 16; i++) b16 += "16";
    EXPECT_EQ(final_of(m.get()), b16);
    mem_add_buf(m.get(), ones, 1);
    std::string b2c;
    for (int i = 0; i < 16; i++) b2c += "2c";
    EXPECT_EQ(final_of(m.get()), b2c);
    // The final leaves the combiner as it was.
    EXPECT_EQ(final_of(m.get()), b2c);
    uint8_t shortbuf[15];
    EXPECT_EQ(mem_add_final(m.get(), shortbuf, sizeof shortbuf), -1);
}

// Random digests added in two orders under two index layouts fold alike,
// and the fold matches the rule computed here (sums carry past 8 bits).
TEST(FhashAdd, FoldIgnoresOrderAndIndex)
{
    const int n = 300;
    auto bytes = random_bytes((size_t)n * 64, 11);
    add_ptr a(mem_add_malloc(64, n, NULL)), b(mem_add_malloc(64, n, NULL));
    ASSERT_TRUE(a && b);
    std::vector<uint32_t> sum(64, 0);
    for (int i = 0; i < n; i++) {
        mem_add_buf(a.get(), bytes.data() + i * 64, i);
        mem_add_buf(b.get(), bytes.data() + (n - 1 - i) * 64, (i * 7) % n);
        for (int k = 0; k < 64; k++) sum[k] += bytes[(size_t)i * 64 + k];
    }
    std::string want;
    for (int k = 0; k < 64; k++) {
        const uint8_t le[4] = {(uint8_t)sum[k], (uint8_t)(sum[k] >> 8), (uint8_t)(sum[k] >> 16), (uint8_t)(sum[k] >> 24)};
        uint8_t c = crc8_bits(le, 4);
        want += digest_hex(&c, 1);
    }
    EXPECT_EQ(final_of(a.get()), want);
    EXPECT_EQ(final_of(b.get()), want);
    EXPECT_EQ(sums_of(a.get()), sums_of(b.get()));
}

TEST(FhashAdd, SumsTextAndRestore)
{
    add_ptr m(mem_add_malloc(2, 1, NULL));
    ASSERT_TRUE(m);
    m->sum[0] = 0x1fe;
    EXPECT_EQ(sums_of(m.get()), "1fe,0");

    add_ptr r(mem_add_malloc(2, 1, NULL));
    ASSERT_TRUE(r);
    EXPECT_EQ(set_sum(r.get(), "1fe,0"), 0);
    EXPECT_EQ(r->sum[0], 0x1feu);
    EXPECT_EQ(r->sum[1], 0u);
    EXPECT_EQ(final_of(r.get()), final_of(m.get()));

    // Refused texts leave the sums as they were; the record count drops in
    // every case.
    static const char *bad[] = {
        "1fe,0,",      // three items
        "1fe",         // one item
        "",            // one empty item
        "1fe,",        // an empty item
        "1fe,xyz",     // not hex
        "1fe, 0",      // a blank
        "1fe,100000000",  // past 32 bits
    };
    uint8_t d[2] = {1, 1};
    for (const char *t : bad) {
        SCOPED_TRACE(t);
        mem_add_buf(r.get(), d, 0);
        std::string before = sums_of(r.get());
        EXPECT_EQ(set_sum(r.get(), t), -1);
        EXPECT_EQ(r->now_r_count, 0);
        EXPECT_EQ(sums_of(r.get()), before);
    }
    r->sum[0] = 0x1fe;
    r->sum[1] = 0;
    // Leading zeros and upper case still read; the full 32 bits survive.
    EXPECT_EQ(set_sum(r.get(), "000000001FE,ffffffff"), 0);
    EXPECT_EQ(sums_of(r.get()), "1fe,ffffffff");

    // A text the constructor cannot restore is logged and the sums start at 0.
    log_capture cap;
    add_ptr z(mem_add_malloc(2, 1, "1,2,3"));
    ASSERT_TRUE(z);
    EXPECT_TRUE(cap.contains("set_sum [1,2,3] failed\n"));
    EXPECT_EQ(sums_of(z.get()), "0,0");
    add_ptr y(mem_add_malloc(2, 1, "5,a"));
    ASSERT_TRUE(y);
    EXPECT_EQ(sums_of(y.get()), "5,a");
}

TEST(FhashAdd, RecordText)
{
    add_ptr m(mem_add_malloc(2, 3, NULL));
    ASSERT_TRUE(m);
    EXPECT_EQ(records_of(m.get()), "");
    const uint8_t d0[2] = {0x00, 0xab}, d1[2] = {0x0f, 0x10}, d2[2] = {0xff, 0x01};
    mem_add_buf(m.get(), d1, 1);
    mem_add_buf(m.get(), d0, 0);
    mem_add_buf(m.get(), d2, 2);
    EXPECT_EQ(records_of(m.get()), "00ab|0f10|ff01");
    // Exactly the text and its NUL fit; one byte less arrives empty.
    {
        log_capture cap;
        EXPECT_EQ(records_of(m.get(), 15), "00ab|0f10|ff01");
        EXPECT_EQ(records_of(m.get(), 14), "");
        EXPECT_TRUE(cap.contains("buf_size=14 need_size=15"));
    }
    mem_add_clear(m.get());
    EXPECT_EQ(records_of(m.get()), "");
    EXPECT_EQ(sums_of(m.get()), "10e,bc");  // the sums stay
}

TEST(FhashAdd, CreationChecks)
{
    log_capture cap;
    EXPECT_EQ(mem_add_malloc(0, 1, NULL), nullptr);
    EXPECT_EQ(mem_add_malloc(65, 1, NULL), nullptr);
    EXPECT_EQ(mem_add_malloc(16, -1, NULL), nullptr);
    add_ptr m(mem_add_malloc(64, 0, NULL));  // sums only
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rec, nullptr);
    EXPECT_EQ(records_of(m.get()), "");
    EXPECT_EQ(m->hex_size, 0u);
    add_ptr r(mem_add_malloc(20, 2, NULL));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hex_size, 41u);
    EXPECT_EQ(mem_add_free(nullptr), 0);
}

TEST(FhashAddDeath, BrokenInvariantsEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    add_ptr m(mem_add_malloc(16, 2, NULL));
    ASSERT_TRUE(m);
    uint8_t d[16] = {};
    EXPECT_EXIT(mem_add_buf(m.get(), d, 2), testing::ExitedWithCode(254), "");
    EXPECT_EXIT(mem_add_buf(m.get(), d, -1), testing::ExitedWithCode(254), "");
    EXPECT_EXIT(mem_add_buf(m.get(), NULL, 0), testing::ExitedWithCode(254), "");
}
