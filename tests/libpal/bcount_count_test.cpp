// Byte counter: the counting loop against a plain count, whole files on
// both paths against python3, the counts text (format, round trip,
// restore) and the agreement of the pool path with the consumer path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bcount_util.h"
#include "log_capture.h"
#include "file_util.h"
#include "pal.h"

namespace {

TEST(BcountCountBytes, MatchesPlainCountAtOddSizesAndAlignments)
{
    const std::string rnd = random_bytes(1 << 20, 11);
    const std::string skew = skewed_bytes(1 << 20, 12);
    const std::string zero(70001, '\0');
    struct span_case {
        const std::string *data;
        size_t start, len;
    };
    const span_case cases[] = {
        {&rnd, 0, 0},          {&rnd, 0, 1},        {&rnd, 3, 31},       {&rnd, 1, 32},
        {&rnd, 5, 33},         {&rnd, 7, 1000003},  {&skew, 0, 1 << 20}, {&skew, 13, 99991},
        {&zero, 0, 70001},     {&zero, 1, 64},      {&skew, 2, 257},
    };
    for (const auto &c : cases) {
        std::string part = c.data->substr(c.start, c.len);
        bcount_arr got{};
        // Adds to what is there: start from a non-zero table.
        for (int i = 0; i < 256; i++) got[i] = (uint64_t)i * 3;
        file_bcount_count_bytes(got.data(), (const uint8_t *)part.data(), part.size());
        bcount_arr want = plain_count(part);
        // The same start values are added to the expected table; a counter that overwrote instead
        // of adding would lose them, for instance 765 in entry 255.
        for (int i = 0; i < 256; i++) want[i] += (uint64_t)i * 3;
        EXPECT_EQ(got, want) << "start=" << c.start << " len=" << c.len;
    }
}

TEST(BcountText, ThreeBytesGiveTheExactText)
{
    mem_source src;
    // The length is given because the data begins with a zero byte, at which a plain literal would
    // end.
    src.data = std::string("\x00\x41\x41", 3);
    for (bool parallel : {false, true}) {
        pl_err err{};
        bcount_ptr c = open_mem_counter(src, parallel, 0, &err);
        ASSERT_TRUE(c);
        ASSERT_EQ(file_bcount_cal(c.get(), 0, 3), 0) << pl_err_msg(&err);
        std::string want;
        // The 256 items stand in byte value order with commas only between them: 1 first, 2 at
        // index 65 and 0 elsewhere.
        for (int i = 0; i < 256; i++) want += std::string(i ? "," : "") + (i == 0 ? "1" : i == 0x41 ? "2" : "0");
        EXPECT_EQ(ctx_text(c.get()), want) << "parallel=" << parallel;
    }
}

TEST(BcountText, RoundTripKeepsLargeCountsAndLowerCaseHex)
{
    mem_source src;
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, false, 0, &err);
    ASSERT_TRUE(c);
    std::string want;
    for (int i = 0; i < 256; i++) {
        // The first few entries cover zero and very large values, including all 64 bits set; the
        // others differ from one another, so a swapped or shifted item would show. Entry 4 is
        // 0x40004 + 0xabcdef = 0xafcdf3.
        uint64_t v = i == 0   ? 0
                     : i == 1 ? 0xfffffffffffffffULL
                     : i == 2 ? UINT64_MAX
                     : i == 3 ? 0x8000000000000000ULL
                              : (uint64_t)i * 0x10001ULL + 0xabcdef;
        // Set directly, as counts this large cannot be reached by counting data in a test.
        c->counts[i] = v;
        char item[32];
        snprintf(item, sizeof item, "%s%llx", i ? "," : "", (unsigned long long)v);
        want += item;
    }
    std::string text = ctx_text(c.get());
    EXPECT_EQ(text, want);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);

    // A counter opened with the text continues from exactly those counts.
    bcount_ptr again = open_mem_counter(src, true, 0, &err, text.c_str());
    // Opened with parallel set, unlike c, so the text also has to carry over from one path to the
    // other.
    ASSERT_TRUE(again);
    EXPECT_EQ(counts_of(again.get()), counts_of(c.get()));
    EXPECT_EQ(ctx_text(again.get()), text);
}

// Every item of a saved text reads as the platform's hex parser reads it,
// also where it is not the plain lower-case hex the counter writes.
TEST(BcountText, ItemsReadAsTheHexParserReadsThem)
{
    const char *const items[] = {"ff", "FF", "0", "00000000000000000001", "ffffffffffffffff", "DeadBeef",
                                 " 1f", "1f ", "g1", "0x10", "", "1ffffffffffffffff"};
    mem_source src;
    for (const char *item : items) {
        SCOPED_TRACE(std::string("[") + item + "]");
        std::string text = item;
        // 255 plain items bring the text to the required 256, so only the first item varies.
        for (int i = 1; i < 256; i++) text += ",1";
        log_capture cap;  // an item past 64 bits is logged
        pl_err err{};
        bcount_ptr c = open_mem_counter(src, false, 0, &err, text.c_str());
        ASSERT_TRUE(c);
        // The expectation comes from str_ato64x itself, not from fixed numbers, so odd inputs such
        // as g1 or 1ffffffffffffffff are held to whatever that parser answers.
        EXPECT_EQ(c->counts[0], str_ato64x(item));
        // Shows that an odd first item did not shift the ones behind it.
        EXPECT_EQ(c->counts[255], 1u);
    }
}

TEST(BcountText, OnlyTextsOfExactly256ItemsRestore)
{
    std::string items255, items257, items256;
    for (int i = 0; i < 255; i++) items255 += (i ? ",5" : "5");
    // A 7 at the end instead of another 5 shows that the last item lands in entry 255.
    items256 = items255 + ",7";
    items257 = items256 + ",9";
    struct restore_case {
        std::string text;
        bool restores;
    };
    // A trailing comma counts as the start of one more item, so items256 followed by a comma is
    // refused just as 257 items are.
    const restore_case cases[] = {
        {items255, false}, {items257, false}, {items256 + ",", false}, {"", false}, {items256, true},
    };
    mem_source src;
    for (const auto &rc : cases) {
        pl_err err{};
        bcount_ptr c = open_mem_counter(src, false, 0, &err, rc.text.c_str());
        ASSERT_TRUE(c);
        // A text with the wrong number of items is not an open error: the counter is still
        // created, and its counts all stay zero.
        bcount_arr want{};
        if (rc.restores) {
            want.fill(5);
            want[255] = 7;
        }
        EXPECT_EQ(counts_of(c.get()), want) << "text of " << rc.text.size() << " chars";
    }
}

TEST(BcountText, SavedCountsContinueAcrossCounters)
{
    const std::string data = random_bytes(300001, 21) + skewed_bytes(200003, 22);
    for (bool parallel : {false, true}) {
        mem_source src;
        src.data = data;
        pl_err err{};
        std::string text;
        {
            // This counter ends with the inner block, so the text alone carries its counts over to
            // the next one.
            bcount_ptr c = open_mem_counter(src, parallel, 65536, &err);
            ASSERT_TRUE(c);
            ASSERT_EQ(file_bcount_cal(c.get(), 0, 300001), 0) << pl_err_msg(&err);
            text = ctx_text(c.get());
        }
        bcount_ptr c = open_mem_counter(src, parallel, 65536, &err, text.c_str());
        ASSERT_TRUE(c);
        // Continues at the byte after the first range: 300001 + 200003 = 500004 bytes, each
        // counted once.
        ASSERT_EQ(file_bcount_cal(c.get(), 300001, 200003), 0) << pl_err_msg(&err);
        EXPECT_EQ(counts_of(c.get()), plain_count(data)) << "parallel=" << parallel;
    }
}

TEST(BcountText, TooSmallBufferIsAnErrorAndLeavesItEmpty)
{
    mem_source src;
    src.data = random_bytes(5000, 3);
    // Handed over at open and filled by later calls on the counter as well, so it has to outlive
    // the counter; being declared first, it is destroyed last.
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, false, 0, &err);
    ASSERT_TRUE(c);
    ASSERT_EQ(file_bcount_cal(c.get(), 0, 5000), 0);
    std::string full = ctx_text(c.get());
    // The x fill makes the check of buf[0] meaningful: the zero there must have been written by
    // the failed call.
    std::vector<char> buf(full.size(), 'x');  // one byte short for the NUL
    EXPECT_EQ(file_bcount_get_ctx(c.get(), buf.data(), buf.size()), -1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(err.code, -41);
    std::vector<char> exact(full.size() + 1);
    EXPECT_EQ(file_bcount_get_ctx(c.get(), exact.data(), exact.size()), 0);
    EXPECT_EQ(std::string(exact.data()), full);
}

// Whole files through the default reader (os_file_pread), counted in equal
// ranges with a shorter last one, on both paths; python3 counts the same
// file independently and writes the text the way the server expects it.
TEST(BcountFile, BothPathsMatchPython)
{
    file_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    struct file_case {
        std::string name, data;
        uint64_t chunk;
        int64_t range;
    };
    const file_case cases[] = {
        {"rnd", random_bytes(3 * 1048576 + 12345, 31), 0, 1048576 + 7},
        {"skew", skewed_bytes(2 * 1048576 + 333, 32), 65536, 300000},
        {"tiny", std::string("\xff\x00\x7f", 3), 0, 1048576},
        {"odd_chunk", random_bytes(100003, 33), 999, 10007},
    };
    std::vector<std::string> paths;
    for (const auto &fc : cases) {
        ASSERT_TRUE(tmp.put(fc.name, fc.data));
        paths.push_back(tmp.path(fc.name));
    }
    std::vector<std::string> oracles = python_counts_texts(paths);
    for (size_t k = 0; k < std::size(cases); k++) {
        const file_case &fc = cases[k];
        const std::string &oracle = oracles[k];
        // Counts text has only hex digits and commas, so an angle bracket means the oracle
        // produced something else; the assertion then prints it.
        ASSERT_EQ(oracle.find('<'), std::string::npos) << oracle;
        std::string texts[2];
        for (bool parallel : {false, true}) {
            // Declared before the counter so that it is destroyed after it; the counter reads
            // through this file.
            file_ptr f(os_file_open(tmp.path(fc.name).c_str(), 1));
            ASSERT_TRUE(f);
            file_bcount_param p{};
            p.source = f.get();
            p.chunk = fc.chunk;
            p.parallel = parallel;
            p.ctx = "";
            pl_err err{};
            bcount_ptr c(file_bcount_open(&p, &err));
            ASSERT_TRUE(c);
            int64_t size = (int64_t)fc.data.size();
            // For the first case, size 3158073 with range 1048583 gives three full ranges and a
            // last one of 12324 bytes.
            for (int64_t off = 0; off < size; off += fc.range) {
                int64_t len = std::min(fc.range, size - off);
                ASSERT_EQ(file_bcount_cal(c.get(), off, len), 0) << fc.name << " at " << off << ": " << pl_err_msg(&err);
                // range_bytes covers the latest range only, whereas the counts add up over all of
                // them.
                EXPECT_EQ(c->range_bytes, (uint64_t)len);
            }
            texts[parallel] = ctx_text(c.get());
            EXPECT_EQ(texts[parallel], oracle) << fc.name << " parallel=" << parallel;
        }
        EXPECT_EQ(texts[0], texts[1]) << fc.name;
    }
}

}  // namespace
