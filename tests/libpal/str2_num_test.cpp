// Number literals into typed numbers: each literal form, types by size and
// suffix, overflow, negative literals, the failure logs, and the C library
// as an oracle over many generated literals.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

// The value of a typed number as signed 64 bits (types 8, 10, 12) or its
// raw bits (type 14).
int64_t as_i64(const value2 &v)
{
    // Only the union member that matches the type is read. A U32 widens without sign extension, so
    // 4294967295 stays positive, while a U64 of all ones comes out as -1.
    switch (v.type) {
    case VALUE2_I32: return v.v.i32;
    case VALUE2_U32: return v.v.u32;
    case VALUE2_I64: return v.v.i64;
    default: return (int64_t)v.v.u64;
    }
}

// One literal with its base and the exact type and value expected; base 0 leaves the choice of
// base to the literal's prefix.
struct int_row {
    const char *text;
    int base;
    uint32_t type;
    int64_t value;  // for type 14 the bits
};

struct dbl_row {
    const char *text;
    int base;
    double value;
};

}  // namespace

TEST(Str2Num, IntegerLiteralTable)
{
    // A plain positive literal gets the first of I32, U32, I64 and U64 that holds it: 2147483647
    // is I32, 2147483648 is U32 and 4294967296 is I64. Parsing stops at the first character that
    // is no digit of the base, so "0778" is 077, or 63, and the 8 is left over.
    static const int_row rows[] = {
        {"0x10", 0, VALUE2_I32, 16},
        {"0X1f", 0, VALUE2_I32, 31},
        {"010", 0, VALUE2_I32, 8},
        {"0", 0, VALUE2_I32, 0},
        {"09", 0, VALUE2_I32, 0},               // the 9 ends the octal number
        {"0778", 0, VALUE2_I32, 077},
        {"0b101", 0, VALUE2_I32, 5},
        {"0B11", 0, VALUE2_I32, 3},
        {"  42  ", 0, VALUE2_I32, 42},
        {"42abc", 0, VALUE2_I32, 42},           // any other character ends the number
        {"2147483647", 0, VALUE2_I32, INT32_MAX},
        {"2147483648", 0, VALUE2_U32, 2147483648LL},
        {"4294967295", 0, VALUE2_U32, 4294967295LL},
        {"4294967296", 0, VALUE2_I64, 4294967296LL},
        {"9223372036854775807", 0, VALUE2_I64, INT64_MAX},
        {"9223372036854775808", 0, VALUE2_U64, INT64_MIN},
        {"18446744073709551615", 0, VALUE2_U64, -1},
        {"0xffffffffffffffff", 0, VALUE2_U64, -1},
        {"1U", 0, VALUE2_U32, 1},
        {"1u", 0, VALUE2_U32, 1},
        {"1L", 0, VALUE2_I32, 1},
        {"1LL", 0, VALUE2_I64, 1},
        {"1ll", 0, VALUE2_I64, 1},
        {"1ULL", 0, VALUE2_U64, 1},
        {"1LLU", 0, VALUE2_U64, 1},
        {"4294967295LL", 0, VALUE2_U64, 4294967295LL},
        {"5000000000U", 0, VALUE2_U64, 5000000000LL},
        {"0x80000000", 0, VALUE2_U32, 0x80000000LL},
        {"ff", 16, VALUE2_I32, 255},
        {"0xff", 10, VALUE2_I32, 255},          // a prefix switches a given base
        {"0b1", 16, VALUE2_I32, 0xb1},          // but 0b1 is a hex number
        {"17", 8, VALUE2_I32, 15},
        {"101", 2, VALUE2_I32, 5},
        {"012", 10, VALUE2_I32, 10},            // base 10: a leading 0 makes the rest octal
        {"z", 36, VALUE2_I32, 35},
        {"-1", 0, VALUE2_I32, -1},
        {"-0x10", 0, VALUE2_I32, -16},
        {"-010", 0, VALUE2_I32, -8},
        {"-1LL", 0, VALUE2_I64, -1},
    };
    // One capture spans all rows and the parser runs with its log flag set, so the final count
    // shows that no successful parse writes a line.
    log_capture cap;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("[") + r.text + "] base " + std::to_string(r.base));
        value2 v;
        EXPECT_EQ(str_parse_all_number_imp(&v, r.text, r.base, 1), 0);
        EXPECT_EQ(v.type, r.type);
        EXPECT_EQ(as_i64(v), r.value);
    }
    EXPECT_EQ(cap.count(), 0u) << cap.text();
}

TEST(Str2Num, FloatLiteralTable)
{
    // The exponent after 'p' is a power of two, whatever the digits' base: 0x1.8p1 is 1.5 * 2 = 3,
    // 0xA.Cp0 is 10 + 12/16 = 10.75, and 0b0.01p2 is 0.25 * 4 = 1. In the last row 1 followed by
    // twenty hex zeros is 2^80, which p-80 brings back to 1.
    static const dbl_row rows[] = {
        {"1.5e3", 0, 1500.0},
        {"1.5", 0, 1.5},
        {".25", 0, 0.25},
        {"1e3", 0, 1000.0},
        {"2E-2", 0, 0.02},
        {"3.", 0, 3.0},
        {"0.5", 0, 0.5},                       // a leading 0 does not make 0.5 octal
        {"09.5", 0, 9.5},
        {"-2.5", 0, -2.5},
        {"1.5f", 0, 1.5},
        {"0x1.8p1", 0, 3.0},
        {"0x1.8P+1", 0, 3.0},
        {"0x.8p0", 0, 0.5},
        {"0x10.0p-4", 0, 1.0},
        {"0xA.Cp0", 0, 10.75},
        {"0x1p3", 0, 8.0},
        {"-0x1.8p1", 0, -3.0},
        {"0b1.1p0", 0, 1.5},
        {"0b0.01p2", 0, 1.0},
        {"1.5", 10, 1.5},
        {"0x1.fffffffffffffp1023", 0, 1.7976931348623157e308},
        {"0x1.0000000000000000000001p0", 0, 1.0},  // digits beyond 64 bits cost precision only
        {"0x100000000000000000000.p-80", 0, 1.0},  // integer digits beyond 64 bits still scale
    };
    log_capture cap;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("[") + r.text + "]");
        value2 v;
        EXPECT_EQ(str_parse_all_number_imp(&v, r.text, r.base, 1), 0);
        EXPECT_EQ(v.type, (uint32_t)VALUE2_DOUBLE);
        // EXPECT_DOUBLE_EQ accepts a difference of up to 4 ULPs, so this table checks the syntax
        // more than the last bit; the generated strtod test below compares exactly.
        EXPECT_DOUBLE_EQ(v.v.d, r.value);
        // the C library agrees wherever it reads the same syntax (it has
        // no binary fractions)
        if (!strstr(r.text, "0b")) {
            // strtod stops before the 'f' of "1.5f", so the suffixed row can be compared as well.
            EXPECT_DOUBLE_EQ(v.v.d, strtod(r.text, NULL));
        }
    }
    EXPECT_EQ(cap.count(), 0u) << cap.text();
}

TEST(Str2Num, FailuresAndTheirLogs)
{
    struct row {
        const char *text;
        int base;
        const char *log;  // "" for no line
    };
    // The base is part of the case: "09" fails here with base 10, yet gives 0 with base 0 in the
    // integer table. The last two rows have magnitudes that fit 64 unsigned bits but lie below
    // INT64_MIN once negated.
    static const row rows[] = {
        {"", 0, ""},
        {"   ", 0, ""},
        {"-", 0, ""},
        {"09", 10, "[09] invalid digit\n"},
        {"0x", 0, "[0x] invalid digit\n"},
        {"abc", 0, "[abc] invalid digit\n"},
        {"1e", 0, "[1e] exponent digits\n"},
        {"1.5e+", 0, "[1.5e+] exponent digits\n"},
        {"0x1.8", 0, "[0x1.8] exponent\n"},
        {"0x1.8p", 0, "[0x1.8p] exponent digits\n"},
        {"0x1.8p-", 0, "[0x1.8p-] exponent digits\n"},
        {"18446744073709551616", 0, "[18446744073709551616] integer constant overflow"},
        {"0x10000000000000000", 0, "[0x10000000000000000] integer constant overflow"},
        {"1UU", 0, ""},
        {"1LLL", 0, ""},
        {"-18446744073709551615", 0, "[-18446744073709551615] integer constant overflow"},
        {"-9223372036854775809", 0, "[-9223372036854775809] integer constant overflow"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("[") + r.text + "]");
        // A fresh capture for each row keeps a line logged by an earlier row from satisfying this
        // one.
        log_capture cap;
        value2 v;
        // The result is filled with a wrong type and value first, so the checks below prove that a
        // failure stores a U64 zero and does not leave the output untouched.
        v.type = 0;
        v.v.u64 = 77;
        EXPECT_EQ(str_parse_all_number_imp(&v, r.text, r.base, 1), -1);
        EXPECT_EQ(v.type, (uint32_t)VALUE2_U64);
        EXPECT_EQ(v.v.u64, 0u);
        if (*r.log) {
            // Only a part of the text is compared, so a log line may carry more than the table
            // lists.
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        } else {
            EXPECT_EQ(cap.count(), 0u) << cap.text();
        }

        // without the log flag the same failure is silent
        cap.clear();
        EXPECT_EQ(str_parse_all_number_imp(&v, r.text, r.base, 0), -1);
        EXPECT_EQ(cap.count(), 0u) << cap.text();
    }
}

TEST(Str2Num, TooLongIsRefused)
{
    log_capture cap;
    value2 v;
    // The 1100 digits would also overflow 64 bits, so the log text is what shows that the length
    // was the reason for the refusal.
    std::string digits(1100, '1');
    EXPECT_EQ(str_parse_all_number_imp(&v, digits.c_str(), 0, 1), -1);
    EXPECT_TRUE(cap.contains("] number too long\n")) << cap.text().substr(0, 100);
    // The value would be just 0.5, so this refusal comes from the length and not from the
    // magnitude.
    std::string zeros = std::string(2000, '0') + ".5";
    EXPECT_EQ(str_parse_all_number_imp(&v, zeros.c_str(), 0, 0), -1);
    std::string huge(20000, '7');
    EXPECT_EQ(str_parse_all_number_imp(&v, huge.c_str(), 0, 0), -1);
    EXPECT_EQ(v.type, (uint32_t)VALUE2_U64);
}

// A negative literal never wraps into a positive value: it gets a signed
// type that holds it, or fails as an overflow. strtoll is the oracle.
TEST(Str2Num, NegativeLiteralsStayNegative)
{
    struct row {
        const char *text;
        uint32_t type;
    };
    // The limits are asymmetric: -2147483648 still fits I32, and one less moves to I64. An LL
    // suffix forces I64 even for -5.
    static const row rows[] = {
        {"-2147483647", VALUE2_I32},
        {"-2147483648", VALUE2_I32},
        {"-2147483649", VALUE2_I64},
        {"-3000000000", VALUE2_I64},
        {"-4294967295", VALUE2_I64},
        {"-4294967296", VALUE2_I64},
        {"-9223372036854775807", VALUE2_I64},
        {"-9223372036854775808", VALUE2_I64},
        {"-0x80000000", VALUE2_I32},
        {"-0xffffffff", VALUE2_I64},
        {"-0x8000000000000000", VALUE2_I64},
        {"-3000000000LL", VALUE2_I64},
        {"-5LL", VALUE2_I64},
        {"-2147483648LL", VALUE2_I64},
        {"-0", VALUE2_I32},
    };
    log_capture cap;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        value2 v;
        ASSERT_EQ(str_parse_all_number_imp(&v, r.text, 0, 1), 0);
        EXPECT_EQ(v.type, r.type);
        // strtoll with base 0 follows the same 0x prefix and stops at an LL suffix, so the row
        // text can be passed unchanged.
        EXPECT_EQ(as_i64(v), strtoll(r.text, NULL, 0));
        // Zero is allowed only for the sake of "-0".
        EXPECT_LE(as_i64(v), 0);
    }
    EXPECT_EQ(cap.count(), 0u) << cap.text();

    // an explicit 'U' asks for unsigned arithmetic, as in C
    value2 v;
    // The 1 becomes a U32 first and is then negated modulo 2^32, which gives 0xffffffff.
    ASSERT_EQ(str_parse_all_number_imp(&v, "-1U", 0, 0), 0);
    EXPECT_EQ(v.type, (uint32_t)VALUE2_U32);
    EXPECT_EQ(v.v.u32, 0xffffffffu);
    ASSERT_EQ(str_parse_all_number_imp(&v, "-1ULL", 0, 0), 0);
    EXPECT_EQ(v.type, (uint32_t)VALUE2_U64);
    EXPECT_EQ(v.v.u64, UINT64_MAX);
}

TEST(Str2Num, AgreesWithStrtollOverGeneratedLiterals)
{
    // The fixed seed repeats the same literals on each run, so a failing one shown by the trace
    // can be reproduced.
    std::mt19937_64 gen(1108);
    char text[64];
    static const char *const fmts[] = {"%s%llu", "%s0x%llx", "%s0%llo"};
    for (int i = 0; i < 6000; i++) {
        // The random shift of 0 to 63 bits spreads the literals over all lengths. Without it
        // nearly all of them would need more than 32 bits, and the small types would hardly be
        // tested.
        unsigned long long m = gen() >> (gen() % 64);
        const char *sign = (i & 1) ? "-" : "";
        // The sign follows i % 2 and the format i % 3, so six successive rounds cover each sign
        // with decimal, hex and octal.
        snprintf(text, sizeof text, fmts[i % 3], sign, m);
        SCOPED_TRACE(text);
        value2 v;
        int rc = str_parse_all_number_imp(&v, text, 0, 0);
        if (*sign) {
            // strtoll sets errno on a range error but does not clear it on success, so an old
            // ERANGE would be mistaken for a new one.
            errno = 0;
            long long want = strtoll(text, NULL, 0);
            if (errno == ERANGE) {
                EXPECT_EQ(rc, -1);
                // After a failure v holds no parsed value, so the comparisons below must be
                // skipped.
                continue;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(as_i64(v), want);
            EXPECT_TRUE(v.type == VALUE2_I32 || v.type == VALUE2_I64);
            // The two sides are compared as truth values: I32 must be chosen exactly when the
            // value fits, so an I64 for -5 would fail too.
            EXPECT_EQ(v.type == VALUE2_I32, want >= INT32_MIN);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(value2_get_u64(&v), strtoull(text, NULL, 0));
            // Strict limits put 2^31 itself into U32, 2^32 into I64 and 2^63 into U64.
            uint32_t want_type = m < (1ull << 31) ? VALUE2_I32 : m < (1ull << 32) ? VALUE2_U32
                               : m < (1ull << 63) ? VALUE2_I64 : VALUE2_U64;
            EXPECT_EQ(v.type, want_type);
        }
    }
}

TEST(Str2Num, AgreesWithStrtodOverGeneratedLiterals)
{
    std::mt19937_64 gen(8011);
    std::uniform_real_distribution<double> mant(-1000.0, 1000.0);
    std::uniform_int_distribution<int> ex(-300, 300);
    char text[64];
    for (int i = 0; i < 3000; i++) {
        // The magnitude stays below 1000 * 2^300, far from the limit of a double, so no infinity
        // reaches the parser.
        double d = std::ldexp(mant(gen), ex(gen));
        // Seventeen significant digits identify a double uniquely, and %a prints its bits exactly,
        // so both forms lead back to d.
        snprintf(text, sizeof text, (i & 1) ? "%.17g" : "%a", d);
        // A text without a point or exponent would parse to an integer type and fail the type
        // check.
        if (!strpbrk(text, ".eEpP")) continue;  // printed as an integer
        SCOPED_TRACE(text);
        value2 v;
        ASSERT_EQ(str_parse_all_number_imp(&v, text, 0, 0), 0);
        EXPECT_EQ(v.type, (uint32_t)VALUE2_DOUBLE);
        // The comparison is exact, so an error of one unit in the last place fails.
        EXPECT_EQ(v.v.d, strtod(text, NULL));
    }
}

TEST(Str2Num, NumToU64)
{
    log_capture cap;
    EXPECT_EQ(str_num_to_u64("123"), 123u);
    EXPECT_EQ(str_num_to_u64("0x20"), 32u);
    EXPECT_EQ(str_num_to_u64("-1"), UINT64_MAX);  // signed 32-bit widened
    EXPECT_EQ(str_num_to_u64("18446744073709551615"), UINT64_MAX);
    // The fraction is cut off, not rounded.
    EXPECT_EQ(str_num_to_u64("2.9"), 2u);
    EXPECT_EQ(str_num_to_u64("010"), 8u);
    // A failed parse returns 0, so a caller cannot tell it from a real zero.
    EXPECT_EQ(str_num_to_u64("junk"), 0u);
    EXPECT_EQ(cap.count(), 0u) << cap.text();  // no log flag
}

// The number is m * 2^e. The arguments after the two pointers are the digit, its width in bits and
// whether it stands after the point.
TEST(Str2Num, AddDigitKeepsRangeWhenFull)
{
    uint64_t m = 0;
    int64_t e = 0;
    // Sixteen digits of 4 bits fill the 64 bits exactly, so the exponent has not moved yet.
    for (int i = 0; i < 16; i++) str_num_add_digit(&m, &e, 0xf, 4, 0);
    EXPECT_EQ(m, UINT64_MAX);
    EXPECT_EQ(e, 0);
    str_num_add_digit(&m, &e, 0x3, 4, 0);  // integer digit: scales
    EXPECT_EQ(m, UINT64_MAX);
    // The digit's own bits are lost, but raising e by 4 keeps the magnitude, as a multiplication
    // by 16 would.
    EXPECT_EQ(e, 4);
    str_num_add_digit(&m, &e, 0x3, 4, 1);  // fraction digit: dropped
    EXPECT_EQ(e, 4);
    uint64_t m2 = 1;
    int64_t e2 = 0;
    // Appending a fraction bit doubles m, adds the digit and lowers e by one: 1 becomes 3 * 2^-1,
    // which is 1.5.
    str_num_add_digit(&m2, &e2, 1, 1, 1);
    EXPECT_EQ(m2, 3u);
    EXPECT_EQ(e2, -1);
}
