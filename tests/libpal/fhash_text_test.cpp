// Range hasher: the open's checks, the texts exchanged with the storage
// server (saved contexts, per-block records) byte for byte against digests
// known from their standards, the lookup of saved lines, the splitting of
// record lines and the choice of final digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fhash_util.h"
#include "log_capture.h"
#include "pal.h"

using namespace fhash_test;

namespace {

std::vector<uint8_t> bytes_of(const char *s)
{
    return std::vector<uint8_t>(s, s + strlen(s));
}

}  // namespace

TEST(FhashText, ModeTableIsCanonical)
{
    static const char *names[] = {"md5",  "sha1",  "sha256",  "sha512",  "sm3",  "xxh3",
                                  "pmd5", "psha1", "psha256", "psha512", "psm3", "pxxh3"};
    static const uint32_t bits[] = {0x1, 0x2, 0x10, 0x40, 0x100, 0x400, 0x4, 0x8, 0x20, 0x80, 0x200, 0x800};
    static const uint32_t lens[] = {16, 20, 32, 64, 32, 16, 16, 20, 32, 64, 32, 16};
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
        EXPECT_STREQ(file_hash_modes[i].name, names[i]);
        EXPECT_EQ(file_hash_modes[i].bit, bits[i]);
        EXPECT_EQ(file_hash_modes[i].len, lens[i]);
        EXPECT_EQ(file_hash_modes[i].per_block, i >= 6 ? 1 : 0);
        EXPECT_EQ(file_hash_mode_find(bits[i]), &file_hash_modes[i]);
    }
    EXPECT_EQ(file_hash_mode_find(0x3), nullptr);
    EXPECT_EQ(file_hash_mode_find(0x1000), nullptr);
}

TEST(FhashText, OpenChecks)
{
    mem_source src;
    src.data = bytes_of("0123456789");
    pl_err err{};
    {
        log_capture cap;
        auto p = mem_param(&src, 0x1000, 4);
        EXPECT_EQ(file_hash_open(&p, &err), nullptr);
        EXPECT_EQ(err.code, -37);
        EXPECT_STREQ(pl_err_msg(&err), "Not supported.");
        EXPECT_TRUE(cap.contains("flag=0x1000\n"));
    }
    struct bad_case {
        const char *what;
        void (*edit)(file_hash_param *);
    };
    static const bad_case bad[] = {
        {"no mode", [](file_hash_param *p) { p->modes = 0; }},
        {"negative size", [](file_hash_param *p) { p->size_limit = -1; }},
        {"bs 0", [](file_hash_param *p) { p->bs = 0; }},
        {"bs past 32 bits", [](file_hash_param *p) { p->bs = 1ull << 32; }},
        {"negative count", [](file_hash_param *p) { p->bs_count = -1; }},
        {"reader without vperror", [](file_hash_param *p) { p->vperror = NULL; }},
        {"no source for the file reader", [](file_hash_param *p) {
             p->read = NULL;
             p->source = NULL;
         }},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        auto p = mem_param(&src, FILE_HASH_MD5, 4);
        c.edit(&p);
        err = pl_err{};
        EXPECT_EQ(file_hash_open(&p, &err), nullptr);
        EXPECT_EQ(err.code, -2);
    }
    {
        // The pool's 16-byte start value is the hasher's own copy.
        uint8_t extra[16];
        for (int i = 0; i < 16; i++) extra[i] = (uint8_t)(i * 3);
        auto p = mem_param(&src, FILE_HASH_PMD5, 4);
        p.thread_extra = extra;
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->thread_extra, (const void *)h->extra_copy);
        EXPECT_EQ(memcmp(h->extra_copy, extra, 16), 0);
        auto q = mem_param(&src, FILE_HASH_PMD5, 4);
        hasher_ptr g(file_hash_open(&q, &err));
        ASSERT_TRUE(g);
        EXPECT_EQ(g->thread_extra, nullptr);
    }
    for (uint8_t par : {0, 1}) {
        auto p = mem_param(&src, FILE_HASH_ALL, 4);
        p.parallel = par;
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->parallel, 0);  // whole-stream modes keep it sequential
        ASSERT_EQ(file_hash_cal(h.get(), 0, 10), 0);
        for (int i = 0; i < FILE_HASH_WHOLE_COUNT; i++) {
            EXPECT_NE(h->ctx[i], nullptr);
            EXPECT_NE(h->comb[i], nullptr);
        }
        EXPECT_EQ(final_hex(h.get(), 5), whole_hex(5, src.data));
        EXPECT_EQ(final_hex(h.get(), 11), fold_hex(11, src.data, {{0, 10}}, 4));
    }
}

TEST(FhashTextDeath, NullParamOrParcel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mem_source src;
    auto p = mem_param(&src, FILE_HASH_MD5, 4);
    pl_err err{};
    EXPECT_EXIT(file_hash_open(NULL, &err), testing::ExitedWithCode(254), "");
    EXPECT_EXIT(file_hash_open(&p, NULL), testing::ExitedWithCode(254), "");
}

// "abca" in blocks of 3: "abc" and "a", whose MD5 and SHA-1 are the
// standards' own examples.
TEST(FhashText, RecordTextGolden)
{
    mem_source src;
    src.data = bytes_of("abca");
    for (uint8_t par : {0, 1}) {
        SCOPED_TRACE(par);
        pl_err err{};
        auto p = mem_param(&src, FILE_HASH_PMD5 | FILE_HASH_PSHA1, 3);
        p.parallel = par;
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->parallel, par);
        ASSERT_EQ(file_hash_cal(h.get(), 0, 4), 0);
        EXPECT_EQ(h->max_len, 6u);
        EXPECT_EQ(h->bs_count, 2);
        EXPECT_EQ(get_record(h.get()),
                  "pmd5 900150983cd24fb0d6963f7d28e17f72|0cc175b9c0f1b6a831c399e269772661\n"
                  "psha1 a9993e364706816aba3e25717850c26c9cd0d89d|86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");
        EXPECT_EQ(get_record(h.get()), "pmd5 \npsha1 ");
        EXPECT_EQ(get_ctx(h.get()),
                  "pmd5 9c,c2,c5,151,fc,1c3,105,158,107,159,d8,15f,91,158,a5,d3\n"
                  "psha1 12f,190,122,6d,141,ab,128,166,19b,9b,42,14d,131,13a,1ac,156,d3,146,13f,155");
        EXPECT_EQ(final_hex(h.get(), 6), "be86e481ebfb252709317d454027b1f7");
        EXPECT_EQ(final_hex(h.get(), 7), "773d89abe675154ab7dcb70ed45e7ce3f78410d9");
        // The fold can be taken again.
        EXPECT_EQ(final_hex(h.get(), 6), "be86e481ebfb252709317d454027b1f7");
    }
}

TEST(FhashText, RecordTextThatDoesNotFitArrivesEmpty)
{
    mem_source src;
    src.data = bytes_of("abca");
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_PMD5 | FILE_HASH_PSHA1, 3);
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 4), 0);
    log_capture cap;
    // Room for the pmd5 list but not for both lines.
    EXPECT_EQ(get_record(h.get(), 80), "");
    EXPECT_TRUE(cap.contains("buf_size=80"));
    // The records were still cleared.
    EXPECT_EQ(get_record(h.get()), "pmd5 \npsha1 ");
}

TEST(FhashText, WholeStreamContextTextAndFinals)
{
    mem_source src;
    src.data = bytes_of("abc");
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_PMD5, 64);
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 3), 0);
    // One line per mode in canonical order, each the digest's own context text.
    char md5t[4096], sha1t[4096];
    pl_md5_get_ctx((const pl_md5_ctx *)h->ctx[0], md5t, sizeof md5t);
    pl_sha1_get_ctx((const pl_sha1_ctx *)h->ctx[1], sha1t, sizeof sha1t);
    EXPECT_EQ(get_ctx(h.get()), std::string("md5 ") + md5t + "\nsha1 " + sha1t +
                                    "\npmd5 90,1,50,98,3c,d2,4f,b0,d6,96,3f,7d,28,e1,7f,72");
    // md5|sha1 answers MD5; a short buffer answers -1 and leaves the parcel.
    uint8_t out[64];
    err.code = 12345;
    ASSERT_EQ(file_hash_final(h.get(), FILE_HASH_MD5 | FILE_HASH_SHA1, out, sizeof out), 0);
    EXPECT_EQ(digest_hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(file_hash_final(h.get(), FILE_HASH_MD5, out, 15), -1);
    EXPECT_EQ(file_hash_final(h.get(), FILE_HASH_SHA256, out, sizeof out), -1);  // not selected
    EXPECT_EQ(err.code, 12345);
    // A digest taken again is the same digest, not one of a wiped context.
    EXPECT_EQ(final_hex(h.get(), 0), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(final_hex(h.get(), 1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(final_hex(h.get(), 1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // No more data once a digest was finished.
    EXPECT_EQ(file_hash_cal(h.get(), 3, 0), -1);
    EXPECT_EQ(err.code, -22);
}

TEST(FhashText, FindSavedLine)
{
    char out[4096];
    const char *saved = "pmd5 1,2\nmd5 a,b\nmd5 c,d\nsha1";
    EXPECT_EQ(file_hash_find_ctx(saved, FILE_HASH_MD5, out, sizeof out), 0);
    EXPECT_STREQ(out, "a,b");
    EXPECT_EQ(file_hash_find_ctx(saved, FILE_HASH_PMD5, out, sizeof out), 0);
    EXPECT_STREQ(out, "1,2");
    strcpy(out, "junk");
    EXPECT_EQ(file_hash_find_ctx(saved, FILE_HASH_SHA1, out, sizeof out), -1);  // "sha1" without a blank
    EXPECT_STREQ(out, "");
    EXPECT_EQ(file_hash_find_ctx(saved, FILE_HASH_SHA256, out, sizeof out), -1);
    EXPECT_EQ(file_hash_find_ctx(NULL, FILE_HASH_MD5, out, sizeof out), -1);
    EXPECT_EQ(file_hash_find_ctx(saved, FILE_HASH_MD5 | FILE_HASH_SHA1, out, sizeof out), -1);
    EXPECT_EQ(file_hash_find_ctx("md5 \nx", FILE_HASH_MD5, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    log_capture cap;
    char small[4];
    EXPECT_EQ(file_hash_find_ctx(saved, FILE_HASH_MD5, small, sizeof small), 0);
    EXPECT_STREQ(small, "a,b");
    EXPECT_EQ(file_hash_find_ctx("md5 a,bc", FILE_HASH_MD5, small, sizeof small), -2);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=5"));
}

TEST(FhashText, ParseRecord)
{
    str_vector v;
    str_vector_init(&v, STR_VEC_COPY);
    EXPECT_EQ(file_hash_parse_record("pmd5 aa|bb|cc\npsha1 dd|ee", &v), 3);
    ASSERT_EQ(v.count, 3u);
    EXPECT_STREQ(v.items[0], "aa");
    EXPECT_STREQ(v.items[2], "cc");
    EXPECT_EQ(file_hash_parse_record("pxxh3 ff", &v), 1);
    EXPECT_STREQ(v.items[0], "ff");
    EXPECT_EQ(file_hash_parse_record("pmd5 \npsha1 ", &v), 0);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(file_hash_parse_record("pmd5", &v), -1);
    EXPECT_EQ(file_hash_parse_record("", &v), -1);
    str_vector_free(&v);
}

// bs 4 with the count left to the first range: 10 bytes fix max_len 12 and
// hash blocks of 4, 4 and 2; a longer range is refused afterwards.
TEST(FhashText, FirstRangeFixesTheLayout)
{
    mem_source src;
    src.data = bytes_of("0123456789abcdefghij");
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_PMD5, 4);
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->max_len, 0u);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 10), 0);
    EXPECT_EQ(h->max_len, 12u);
    EXPECT_EQ(h->bs_count, 3);
    auto want = block_digests(6, src.data, {{0, 10}}, 4)[0];
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(get_record(h.get()), "pmd5 " + want[0] + "|" + want[1] + "|" + want[2]);
    log_capture cap;
    err = pl_err{};
    EXPECT_EQ(file_hash_cal(h.get(), 0, 13), -1);
    EXPECT_TRUE(cap.contains("len=13 > max_len=12\n"));
    EXPECT_EQ(err.code, -2);
    EXPECT_EQ(file_hash_cal(h.get(), 8, 12), 0);
}

// A 10-byte source in blocks of 4, hashed over [0, 16): with the size
// limit at 10 the range ends well and nothing past byte 10 is read; with the
// limit at 8 the block at 8 delivers nothing and the range ends with -110
// after hashing the two full blocks.
TEST(FhashText, SizeLimitAndEndOfSource)
{
    for (uint8_t par : {0, 1}) {
        SCOPED_TRACE(par);
        mem_source src;
        src.data = bytes_of("0123456789");
        pl_err err{};
        auto p = mem_param(&src, FILE_HASH_PMD5, 4, 4);
        p.parallel = par;
        hasher_ptr h(file_hash_open(&p, &err));
        ASSERT_TRUE(h);
        ASSERT_EQ(file_hash_cal(h.get(), 0, 16), 0);
        EXPECT_EQ(file_hash_last_len(h.get()), 10u);
        EXPECT_LE(src.max_end, 10u);
        auto want = block_digests(6, src.data, {{0, 10}}, 4)[0];
        EXPECT_EQ(get_record(h.get()), "pmd5 " + want[0] + "|" + want[1] + "|" + want[2]);

        mem_source src8;
        src8.data = src.data;
        auto p8 = mem_param(&src8, FILE_HASH_PMD5, 4, 4);
        p8.size_limit = 8;
        p8.parallel = par;
        hasher_ptr h8(file_hash_open(&p8, &err));
        ASSERT_TRUE(h8);
        EXPECT_EQ(file_hash_cal(h8.get(), 0, 16), -1);
        EXPECT_EQ(err.code, -110);
        EXPECT_STREQ(pl_err_msg(&err), "Reached the end of the file.");
        EXPECT_EQ(file_hash_last_len(h8.get()), 8u);
        EXPECT_LE(src8.max_end, 8u);
        EXPECT_EQ(get_record(h8.get()), "pmd5 " + want[0] + "|" + want[1]);
    }
}

// A source of unknown size (no limit) that ends inside a block: the range
// ends there and tells how much it hashed; the next range finds the end.
TEST(FhashText, UnknownSizeEndsAtTheSourcesEnd)
{
    mem_source src;
    src.data = bytes_of("0123456789");
    pl_err err{};
    auto p = mem_param(&src, FILE_HASH_MD5 | FILE_HASH_PMD5, 4, 4);
    p.size_limit = 0;
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 16), 0);
    EXPECT_EQ(file_hash_last_len(h.get()), 10u);
    EXPECT_EQ(file_hash_cal(h.get(), 16, 16), -1);
    EXPECT_EQ(err.code, -110);
    EXPECT_EQ(file_hash_last_len(h.get()), 0u);
    EXPECT_EQ(final_hex(h.get(), 0), whole_hex(0, src.data));
    EXPECT_EQ(final_hex(h.get(), 6), fold_hex(6, src.data, {{0, 10}}, 4));
}
