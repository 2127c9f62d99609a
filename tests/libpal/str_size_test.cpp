// Byte sizes with unit suffixes, parsed and printed.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "log_capture.h"
#include "pal.h"

TEST(StrAtosize, Table)
{
    struct size_case {
        const char *text;
        uint64_t value;
    };
    static const size_case cases[] = {
        {"4k", 4096},
        {"4K", 4096},
        {"4kB", 4000},
        {"4KB", 4000},
        {"4kb", 4000},
        {"4kD", 4000},
        {"2B", 1024},
        {"2b", 1024},
        {"3w", 6},
        {"5c", 5},
        {"1.5G", 1610612736},
        {"1MB", 1000000},
        {"1md", 1000000},
        {"1M", 1048576},
        {"1kk", 1048576},
        {"1bk", 524288},
        {"1Gb", 1000000000},
        {"1T", 1ULL << 40},
        {"2TB", 2000000000000ULL},
        {"1P", 1ULL << 50},
        {"3PB", 3000000000000000ULL},
        {"7", 7},
        {"1 ", 1},
        {"2e3", 2000},
        {"2e3k", 2048000},
        {"0.5k", 512},
        {"1.9", 1},
        {"0x1b", 512},       // the suffix letters are not part of the number
        {"10x", 0},
        {"1kx", 0},
        {"1xk", 0},
        {"1kkk", 0},
        {"k", 0},
        {"kB", 0},
        {"-1", 0},
        {"+1", 0},
        {" 1", 0},
        {"\t1", 0},
        {"", 0},
        {"abc", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(str_atosize(c.text), c.value) << "[" << c.text << "]";
    EXPECT_EQ(str_atosize(NULL), 0u);
}

TEST(StrAtosize, LengthLimit)
{
    std::string s(255, '0');
    s += "1";
    EXPECT_EQ(str_atosize(s.c_str()), 1u);     // 256 characters
    EXPECT_EQ(str_atosize(("0" + s).c_str()), 0u);  // 257 characters
    std::string k(254, '0');
    EXPECT_EQ(str_atosize((k + "1k").c_str()), 1024u);
}

TEST(StrAtosize, ProductOf2To64OrMoreIsZero)
{
    log_capture cap;
    EXPECT_EQ(str_atosize("16777216T"), 0u);   // exactly 2^64
    EXPECT_TRUE(cap.contains("overflow [16777216T]")) << cap.text();
    EXPECT_EQ(str_atosize("1PP"), 0u);
    EXPECT_EQ(str_atosize("1e300"), 0u);
    EXPECT_EQ(str_atosize("16777215T"), 16777215ULL << 40);
    EXPECT_EQ(str_atosize("nan1"), 0u);
}

// The strict form the command line uses: the whole text must be a size.
// Where the lenient form reads the leading number, or answers 0 for a text
// that is not a size, the strict one refuses (and logs nothing).
TEST(StrSizeParse, WholeTextOrNothing)
{
    struct parse_case {
        const char *text;
        bool ok;
        uint64_t value;
    };
    static const parse_case cases[] = {
        {"0", true, 0},          {"0k", true, 0},        {"7", true, 7},         {"4k", true, 4096},
        {"4kB", true, 4000},     {"1.5k", true, 1536},   {"2e3", true, 2000},    {"1kk", true, 1048576},
        {"0x1b", true, 512},     {"16777215T", true, 16777215ULL << 40},
        {"1 ", false, 0},        {"12x3", false, 0},     {"1O0", false, 0},      {"1.2.3", false, 0},
        {"10x", false, 0},       {"1E", false, 0},       {"1kkk", false, 0},     {"k", false, 0},
        {"-1", false, 0},        {"+1", false, 0},       {" 1", false, 0},       {"", false, 0},
        {".", false, 0},         {"abc", false, 0},      {"nan1", false, 0},     {"16777216T", false, 0},
        {"99999999999999999999999", false, 0},
        // whole numbers beyond a double's 53 bits come back exact
        {"9007199254740993", true, (1ULL << 53) + 1}, {"9223372036854775807", true, 9223372036854775807ULL},
        {"18446744073709551615", true, 18446744073709551615ULL}, {"18446744073709551616", false, 0},
        {"4503599627370497b", true, ((1ULL << 52) + 1) * 512}, {"16383P", true, 16383ULL << 50},
        {"16384P", false, 0},    {"18446744073709551615c", true, 18446744073709551615ULL},
        {"18446744073709551615w", false, 0},
    };
    log_capture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        uint64_t v = 12345;
        EXPECT_EQ(str_size_parse(c.text, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << "left alone when refused";
    }
    EXPECT_FALSE(str_size_parse(NULL, NULL));
    EXPECT_EQ(cap.count(), 0) << cap.text();
}

namespace {

// What a suffix means to a user, written without the table's row order:
// two letters are either one of the decimal pairs or two single units.
// Answers the multiplier as a wide value, or -1 for a suffix with no meaning.
long double oracle_mul(const std::string &suffix)
{
    static const std::map<std::string, long double> pair = {
        {"kb", 1e3L}, {"kd", 1e3L}, {"mb", 1e6L}, {"md", 1e6L}, {"gb", 1e9L},
        {"gd", 1e9L}, {"tb", 1e12L}, {"pb", 1e15L},
    };
    static const std::map<char, long double> single = {
        {'c', 1}, {'w', 2}, {'b', 512}, {'k', 1024}, {'m', 0x1p20L}, {'g', 0x1p30L},
        {'t', 0x1p40L}, {'p', 0x1p50L},
    };
    std::string s;
    for (char ch : suffix) s += (char)tolower((unsigned char)ch);
    if (auto it = pair.find(s); it != pair.end()) return it->second;
    long double m = 1;
    for (char ch : s) {
        auto it = single.find(ch);
        if (it == single.end()) return -1;
        m *= it->second;
    }
    return m;
}

} // namespace

TEST(StrAtosize, EverySuffixAgainstOracle)
{
    // numbers exact in binary, so every product below 2^64 is exact in both
    // the parser's double and the oracle's long double
    static const char *numbers[] = {"0", "1", "7", "0.5", "3.25", "1e3", "1.5"};
    static const std::string letters = "cwbkmgtpdxCWBKMGTPDX";
    std::vector<std::string> suffixes = {""};
    for (char a : letters) {
        suffixes.push_back(std::string(1, a));
        for (char b : letters) suffixes.push_back(std::string{a, b});
    }
    for (const char *num : numbers) {
        for (const auto &suf : suffixes) {
            std::string text = num + suf;
            long double mul = oracle_mul(suf), prod = (long double)strtod(num, NULL) * mul;
            uint64_t want = (mul < 0 || prod >= 0x1p64L) ? 0 : (uint64_t)prod;
            EXPECT_EQ(str_atosize(text.c_str()), want) << "[" << text << "]";
        }
    }
}

TEST(StrAtosize, CustomTable)
{
    static const str_size_unit tab[] = {{"x", 3}, {"xy", 100}, {"", 0}};
    EXPECT_EQ(str_atosize_tab("2x", tab), 6u);
    EXPECT_EQ(str_atosize_tab("2xx", tab), 18u);
    EXPECT_EQ(str_atosize_tab("2xxx", tab), 0u);  // three letters
    // "x" comes first, so "xy" is x followed by an unknown y
    EXPECT_EQ(str_atosize_tab("2xy", tab), 0u);
    EXPECT_EQ(str_atosize_tab("2k", tab), 0u);
}

TEST(StrSizeFmt, Table)
{
    struct fmt_case {
        uint64_t v;
        uint32_t div;
        const char *text;
    };
    static const fmt_case cases[] = {
        {0, 0, "0"},
        {0, 1000, "0"},
        {1499, 1000, "1"},
        {1500, 1000, "2"},
        {1023, 0, "1023"},
        {1000, 0, "1000"},
        {1024, 0, "1.0K"},
        {1536, 0, "1.5K"},
        {2047, 0, "2.0K"},
        {1048575, 0, "1024.0K"},
        {1048576, 0, "1.0M"},
        {5ULL << 30, 0, "5.0G"},
        {(1ULL << 40) + (1ULL << 39), 0, "1.5T"},
        {1ULL << 60, 0, "1.0E"},
        {UINT64_MAX, 0, "16.0E"},
        {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 2, "9223372036854775808"},
        {UINT64_MAX, 0xffffffffu, "4294967297"},
    };
    char buf[32];
    for (const auto &c : cases) {
        EXPECT_EQ(str_size_fmt(c.v, c.div, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text) << c.v << " / " << c.div;
    }
}

TEST(StrSizeFmt, DecimalMatchesRoundedQuotient)
{
    // one decimal digit from the last step's remainder, rounded half up
    char buf[32];
    for (uint64_t v = 1024; v < 1024 * 1024; v += 37) {
        uint64_t q = v / 1024, r = ((v % 1024) * 10 + 512) / 1024;
        if (r == 10) q++, r = 0;
        std::string want = std::to_string(q) + "." + std::to_string(r) + "K";
        ASSERT_STREQ(str_size_fmt(v, 0, buf, sizeof buf), want.c_str()) << v;
    }
}

TEST(StrSizeFmt, StaticFormAndSmallBuffer)
{
    char *a = str_size_fmt_static(1536, 0);
    EXPECT_STREQ(a, "1.5K");
    EXPECT_EQ(str_size_fmt_static(UINT64_MAX, 1), a);
    EXPECT_STREQ(a, "18446744073709551615");

    log_capture cap;
    char small[4];
    str_size_fmt(1536, 0, small, sizeof small);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=5 fmt=[")) << cap.text();
}
