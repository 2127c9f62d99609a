// Strict number parsers: accepted texts, the whole range, and the log line
// each kind of bad text gives.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

// A refused text mostly gives 0, the same as a real zero, so the log line is what tells the two
// apart.
template <typename T>
struct num_case {
    const char *text;
    T value;
    const char *log;  // expected line, "" for none
};

// Each case gets its own capture, so a case without an expected line can insist that nothing at
// all was logged.
template <typename T, typename F>
void run_cases(const num_case<T> *cases, size_t n, F parse)
{
    for (size_t i = 0; i < n; i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(std::string("text [") + c.text + "]");
        log_capture cap;
        EXPECT_EQ(parse(c.text), c.value);
        if (*c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        } else {
            EXPECT_EQ(cap.count(), 0u) << cap.text();
        }
    }
}

} // namespace

TEST(StrAtoi, Table)
{
    // Blanks around the number are ignored, but not inside it. The "illegal char" line shows the
    // trimmed text, "1 2", while "null str" shows the text as passed in, blanks included. A sign
    // without digits gives 0 and no line.
    static const num_case<int> cases[] = {
        {" -2147483648 ", INT_MIN, ""},
        {"2147483647", INT_MAX, ""},
        {"\t+17\n", 17, ""},
        {"-0", 0, ""},
        {"007", 7, ""},
        {"2147483648", 0, "overflow [2147483648]"},
        {"-2147483649", 0, "overflow [-2147483649]"},
        {"99999999999999999999999", 0, "overflow [99999999999999999999999]"},
        {"12a", 0, "illegal char [12a]"},
        {"  1 2 ", 0, "illegal char [1 2]"},
        {"0x10", 0, "illegal char [0x10]"},
        {"--1", 0, "illegal char [--1]"},
        {"+", 0, ""},
        {" - ", 0, ""},
        {"", 0, "null str []"},
        {" \t ", 0, "null str [ \t ]"},
    };
    run_cases(cases, std::size(cases), str_atoi);
}

TEST(StrAtoll, Table)
{
    // 2147483648, refused by str_atoi, is accepted here; the limits are those of 64 bits.
    static const num_case<int64_t> cases[] = {
        {"-9223372036854775808", INT64_MIN, ""},
        {" 9223372036854775807", INT64_MAX, ""},
        {"2147483648", 2147483648LL, ""},
        {"9223372036854775808", 0, "overflow [9223372036854775808]"},
        {"-9223372036854775809", 0, "overflow [-9223372036854775809]"},
        {"1e3", 0, "illegal char [1e3]"},
        {"-", 0, ""},
        {"", 0, "null str []"},
    };
    run_cases(cases, std::size(cases), str_atoll);
}

TEST(StrAtoll, RoundTripsPrintedValues)
{
    std::mt19937_64 gen(20240601);
    for (int i = 0; i < 2000; i++) {
        // spread over all magnitudes, not just the huge ones
        auto v = (int64_t)(gen() >> (gen() % 64));
        // Negates every second value so that both signs occur at small magnitudes too.
        if (i & 1) v = -v;
        EXPECT_EQ(str_atoll(std::to_string(v).c_str()), v);
        // Keeps the low 32 bits, which gives str_atoi values of both signs from the same draw.
        auto w = (int32_t)v;
        EXPECT_EQ(str_atoi(std::to_string(w).c_str()), w);
    }
}

TEST(StrAtoi, TextLongerThanTheWorkBufferIsEmpty)
{
    log_capture cap;
    // 5000 digits need 5001 bytes, more than the 4096 of the work buffer. The failed copy leaves
    // that buffer empty, so two lines follow: the copy's overflow, then "null str" with the
    // original text.
    std::string s(5000, '1');
    EXPECT_EQ(str_atoi(s.c_str()), 0);
    EXPECT_TRUE(cap.contains("buf_size=4096 need_size=5001 head=[")) << cap.text().substr(0, 200);
    EXPECT_TRUE(cap.contains("null str [111")) << cap.text().substr(0, 200);
}

TEST(StrAto64u, Table)
{
    // Leading zeros don't count as digits. A 20-digit value above the maximum is an "overflow" and
    // gives 0. Longer numbers are "overlimit" and give the value of their last 20 digits:
    // 100000000000000000005 has 21 digits and gives 5. No sign is accepted, not even '+'.
    static const num_case<uint64_t> cases[] = {
        {"18446744073709551615", UINT64_MAX, ""},
        {" 0 ", 0, ""},
        {"000000000000000000000000042", 42, ""},
        {"18446744073709551616", 0, "overflow [18446744073709551616]"},
        {"99999999999999999999", 0, "overflow [99999999999999999999]"},
        {"100000000000000000005", 5, "overlimit [100000000000000000005]"},
        {"900000000000000000000000", 0, "overlimit [900000000000000000000000]"},
        {"-1", 0, "illegal char [-1]"},
        {"+1", 0, "illegal char [+1]"},
        {"1a", 0, "illegal char [1a]"},
        {"", 0, "null str []"},
    };
    run_cases(cases, std::size(cases), str_ato64u);
}

TEST(StrAto64u, RoundTripsPrintedValues)
{
    std::mt19937_64 gen(7);
    for (int i = 0; i < 2000; i++) {
        // The random shift of 0 to 63 bits spreads the values over short and long numbers.
        uint64_t v = gen() >> (gen() % 64);
        EXPECT_EQ(str_ato64u(std::to_string(v).c_str()), v);
    }
}

TEST(StrAtoHex, Table)
{
    // Too many digits behind the leading zeros are logged, but the low 32 bits are still returned:
    // "1ffffffff" gives 0xffffffff and not 0. An illegal character gives 0.
    static const num_case<uint32_t> c32[] = {
        {"00000000ff", 255, ""},
        {"FFFFFFFF", 0xffffffffu, ""},
        {" aB ", 0xab, ""},
        {"1ffffffff", 0xffffffffu, "overlimit [1ffffffff]"},
        {"0x10", 0, "illegal char [0x10]"},
        {"-1", 0, "illegal char [-1]"},
        {"", 0, "null str []"},
    };
    run_cases(c32, std::size(c32), str_ato32x);

    // The same rule at 64 bits: a 1 with 16 zeros behind it has 17 digits, and its low 64 bits are
    // 0.
    static const num_case<uint64_t> c64[] = {
        {"ffffffffffffffff", UINT64_MAX, ""},
        {"0000DEADbeef", 0xdeadbeef, ""},
        {"10000000000000000", 0, "overlimit [10000000000000000]"},
        {"0x10", 0, "illegal char [0x10]"},
    };
    run_cases(c64, std::size(c64), str_ato64x);

    static const num_case<uint8_t> c8[] = {
        {"ff", 255, ""},
        {"000F", 15, ""},
        {"1ff", 255, "overlimit [1ff]"},
        {"g", 0, "illegal char [g]"},
    };
    run_cases(c8, std::size(c8), str_ato8x);
}

TEST(StrAtoHex, RoundTripsPrintedValues)
{
    std::mt19937_64 gen(11);
    char buf[32];
    for (int i = 0; i < 1000; i++) {
        uint64_t v = gen() >> (gen() % 64);
        // Alternates lower and upper case digits, as the parser takes both.
        snprintf(buf, sizeof buf, (i & 1) ? "%llx" : "%llX", (unsigned long long)v);
        EXPECT_EQ(str_ato64x(buf), v) << buf;
        // The padding to 8 digits adds leading zeros for small values, which must not change the
        // result.
        snprintf(buf, sizeof buf, "%08x", (unsigned)v);
        EXPECT_EQ(str_ato32x(buf), (uint32_t)v) << buf;
    }
}

TEST(StrAllInClass, Table)
{
    struct cls_case {
        const char *text;
        int classes, in;
    };
    // Classes combine with |, and a character passes if it is in one of them. An empty text gives
    // 1 even with no class at all, as it has no character that could fail.
    static const cls_case cases[] = {
        {"", 0, 1},         {"", STR_CLASS_DIGIT, 1},         {"0123456789", STR_CLASS_DIGIT, 1},
        {"12a", STR_CLASS_DIGIT, 0},  {"12a", STR_CLASS_XDIGIT, 1}, {"12g", STR_CLASS_XDIGIT, 0},
        {"AbCdEf09", STR_CLASS_XDIGIT, 1}, {"abcXYZ", STR_CLASS_ALPHA, 1}, {"abc1", STR_CLASS_ALPHA, 0},
        {"abc1", STR_CLASS_ALPHA | STR_CLASS_DIGIT, 1}, {"ab c", STR_CLASS_ALPHA, 0}, {"-1", STR_CLASS_DIGIT, 0},
        {"\xe9", STR_CLASS_ALPHA, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(str_all_in_class(c.text, c.classes), c.in) << c.text << " " << c.classes;
}
