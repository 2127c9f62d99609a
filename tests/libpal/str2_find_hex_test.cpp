// Byte-pattern search with hex patterns and '?' wildcards, checked against a
// naive search over generated data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pal.h"

namespace {

// Offset of the first match, -1 for none.
int64_t find(const std::string &data, const char *pattern)
{
    // The length is passed explicitly, so the row that holds zero bytes is searched past them
    // instead of ending at the first one.
    const void *p = mem_find_hex(data.data(), data.size(), pattern);
    return p ? (const char *)p - data.data() : -1;
}

// The obvious search: every start, every pattern byte ('?' = -1).
int64_t naive(const std::vector<uint8_t> &d, const std::vector<int> &pat)
{
    // An empty pattern would otherwise match at offset 0, while the table below expects -1 for it.
    if (pat.empty() || pat.size() > d.size()) return -1;
    // The sum stays on the left because the sizes are unsigned: d.size() - pat.size() would wrap
    // for a pattern longer than the data.
    for (size_t s = 0; s + pat.size() <= d.size(); s++) {
        size_t i = 0;
        while (i < pat.size() && (pat[i] < 0 || d[s + i] == pat[i])) i++;
        // The inner loop stops early on a mismatch, so i reaches the pattern size only if the
        // whole pattern matched at s.
        if (i == pat.size()) return (int64_t)s;
    }
    return -1;
}

// A wildcard becomes a single '?' that stands for a whole byte, so {0x41, -1, 0} gives "41?00".
std::string to_pattern(const std::vector<int> &pat)
{
    std::string s;
    char b[8];
    for (int v : pat) {
        if (v < 0) {
            s += '?';
        } else {
            snprintf(b, sizeof b, "%02X", (unsigned)(v & 0xff));
            s += b;
        }
    }
    return s;
}

}  // namespace

TEST(Str2FindHex, PatternTable)
{
    struct row {
        std::string data;
        const char *pattern;
        int64_t pos;
    };
    const row rows[] = {
        {"xAB", "4142", 1},
        {"xAyzC", "41??43", 1},
        {"xAyC", "41??43", -1},
        {"AAAB", "41?42", 1},
        {"xAB", "4x41", -1},       // invalid pattern
        {"xAB", "414", -1},        // lone digit at the end
        {"xAB", "4?", -1},         // '?' between the digits of a pair
        {"xAB", "", -1},
        {"AB", "414243", -1},      // longer than the data
        {"AB", "4142", 0},         // whole data
        {"ABC", "??", 0},
        {"ABC", "???", 0},
        {"ABC", "????", -1},
        {"abcabd", "616264", 3},
        {"abcabd", "6162", 0},
        {"zzzz", "7a7A", 0},       // either case
        {"zz", " 7a", -1},
        {std::string("\0\0\x01", 3), "0001", 1},
    };
    for (const auto &r : rows) EXPECT_EQ(find(r.data, r.pattern), r.pos) << "[" << r.pattern << "]";
    EXPECT_EQ(mem_find_hex(NULL, 0, "41"), nullptr);
    EXPECT_EQ(mem_find_hex("A", 1, NULL), nullptr);
}

TEST(Str2FindHex, StartMiddleEndNoneAgainstNaive)
{
    std::mt19937 gen(42);
    std::vector<uint8_t> d(4096);
    // With values 0 to 3 a short pattern often occurs before the place it was cut from, so the
    // expected offset is at most `at`, not equal to it.
    for (auto &b : d) b = (uint8_t)(gen() % 4);  // small alphabet: many near misses
    for (size_t plen : {1, 2, 3, 7, 16, 100}) {
        // The last start, d.size() - plen, makes the pattern end exactly on the last byte.
        for (size_t at : {size_t(0), d.size() / 2 + 1, d.size() - plen}) {
            std::vector<int> pat(d.begin() + at, d.begin() + at + plen);
            std::string ps = to_pattern(pat);
            int64_t want = naive(d, pat);
            ASSERT_GE(want, 0);
            ASSERT_LE(want, (int64_t)at);
            const void *got = mem_find_hex(d.data(), d.size(), ps.c_str());
            EXPECT_EQ(got ? (const uint8_t *)got - d.data() : -1, want) << ps;
            EXPECT_EQ(mem_find_bytes(d.data(), d.size(), d.data() + at, plen), d.data() + want);
        }
    }
    // a byte value absent from the data
    std::string none = to_pattern({0, 1, 9});
    // Values stop at 3, so 9 can never match, although the leading 0, 1 may occur in many places.
    EXPECT_EQ(mem_find_hex(d.data(), d.size(), none.c_str()), nullptr);
}

TEST(Str2FindHex, GeneratedPatternsAgainstNaive)
{
    std::mt19937 gen(7);
    for (int round = 0; round < 3000; round++) {
        // Sizes run from 0 to 63 and patterns from 1 to 6 bytes, so empty data and patterns longer
        // than the data both come up.
        std::vector<uint8_t> d(gen() % 64);
        for (auto &b : d) b = (uint8_t)("AB\0\xff"[gen() % 4]);
        std::vector<int> pat(1 + gen() % 6);
        bool wild = round & 1;
        // The cast through uint8_t matters: where char is signed, 0xff would become -1 and turn
        // into a wildcard.
        for (auto &v : pat) v = (wild && gen() % 3 == 0) ? -1 : (int)(uint8_t)("AB\0\xff"[gen() % 4]);
        std::string ps = to_pattern(pat);
        const void *got = mem_find_hex(d.data(), d.size(), ps.c_str());
        int64_t want = naive(d, pat);
        ASSERT_EQ(got ? (const uint8_t *)got - d.data() : -1, want) << ps << " in " << d.size() << " bytes";
    }
}

TEST(Str2FindHex, HexHelpers)
{
    // The start value 99 differs from the expected counts, so a decoder that left n alone would be
    // noticed.
    size_t n = 99;
    uint8_t *b = str_hex_decode_new("00fF10", &n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(memcmp(b, "\x00\xff\x10", 3), 0);
    os_free(b);
    EXPECT_EQ(str_hex_decode_new("0g", &n), nullptr);
    EXPECT_EQ(str_hex_decode_new("abc", &n), nullptr);
    b = str_hex_decode_new("", &n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(n, 0u);
    os_free(b);

    uint8_t *bytes;
    char *mask;
    // The result counts pattern bytes, not characters: 41, ?, ff, ?, ? make 5. The mask has one
    // character for each, '_' for a fixed byte.
    EXPECT_EQ(str_hex_mask_parse_new("41?ff??", &bytes, &mask), 5);
    EXPECT_STREQ(mask, "_?_??");
    EXPECT_EQ(bytes[0], 0x41);
    EXPECT_EQ(bytes[2], 0xff);
    os_free(bytes);
    os_free(mask);
    EXPECT_EQ(str_hex_mask_parse_new("4?1", &bytes, &mask), -1);
    // Both pointers still hold the addresses freed above, so these checks prove that a failed
    // parse overwrites them with null.
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(mask, nullptr);

    uint8_t small[2];
    char smask[3];
    // The capacity counts pattern bytes, here 2, and the mask array is one longer for its
    // terminator.
    EXPECT_EQ(str_hex_mask_parse("414243", small, smask, sizeof small), -1);  // does not fit
    EXPECT_EQ(str_hex_mask_parse("41?", small, smask, sizeof small), 2);
    EXPECT_STREQ(smask, "_?");
}
