// String packing, byte order, the fill test, setting checks, typed numbers,
// random data and identifiers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pal.h"

// Texts are packed back to back, each with its own NUL, and the argument list ends at a null
// pointer. The cast to char * matters: in a variadic call a bare NULL may be passed as an integer
// of another width. The '#' fill shows which bytes a call left alone.
TEST(MemStr, AddStrsCutsStrictRefuses)
{
    char buf[16];
    memset(buf, '#', sizeof(buf));
    // "ab" and its NUL take 3 of the 6 bytes, so "cdef" is cut to "cd" plus a NUL. The result
    // counts the bytes used, terminators included.
    EXPECT_EQ(mem_add_strs(buf, 6, "ab", "cdef", (char *)NULL), 6);
    EXPECT_EQ(memcmp(buf, "ab\0cd\0", 6), 0);
    EXPECT_EQ(buf[6], '#');

    {
        log_capture cap;
        memset(buf, '#', sizeof(buf));
        // The full need is 3 + 5 = 8 bytes, more than 6, so the strict form returns -1 where the
        // other one cuts.
        EXPECT_EQ(mem_add_strs_strict(buf, 6, "ab", "cdef", (char *)NULL), -1);
        EXPECT_TRUE(cap.contains("expr[slen <= blen]: chk_assert failed\n"));
        EXPECT_EQ(buf[5], '#');
    }
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(mem_add_strs_strict(buf, 8, "ab", "cdef", (char *)NULL), 8);
    EXPECT_EQ(memcmp(buf, "ab\0cdef\0", 8), 0);
    EXPECT_EQ(mem_add_strs(buf, 8, "ab", "cdef", (char *)NULL), 8) << "an exact fit is not cut";
    EXPECT_EQ(memcmp(buf, "ab\0cdef\0", 8), 0);

    // Packing stops at the first cut; a text with no room left at all is
    // not touched.
    memset(buf, '#', sizeof(buf));
    // "ab" with its NUL fills all 3 bytes, so "cd" gets neither a character nor a terminator.
    EXPECT_EQ(mem_add_strs(buf, 3, "ab", "cd", "ef", (char *)NULL), 3);
    EXPECT_EQ(buf[3], '#');
    EXPECT_EQ(mem_add_strs(buf, 4, "abcdef", "x", (char *)NULL), 4);
    EXPECT_EQ(memcmp(buf, "abc\0", 4), 0);
    EXPECT_EQ(mem_add_strs(buf, 0, "ab", (char *)NULL), 0);
    EXPECT_EQ(mem_add_strs(buf, 10, (char *)NULL), 0);

    // The single-text call copies exactly the length it is given and adds no NUL, so a caller who
    // wants one must count it in.
    EXPECT_EQ(mem_add_str(buf, 4, "wxyz", 4), 4);
    EXPECT_EQ(memcmp(buf, "wxyz", 4), 0);
}

// List items carry their own lengths and are joined with no NUL between them. An item fits only if
// it ends before the last byte of the room; otherwise it is cut and a NUL takes the last byte.
// With room 6, "abc" ends at 3, "de" at 5, and "fghij" is cut to nothing but that NUL, giving 6
// used.
TEST(MemStr, AddStrList)
{
    const mem_str_item items[] = {{"abc", 3}, {"de", 2}, {"fghij", 5}};
    char buf[16];
    struct row {
        size_t room;
        int64_t used;
        const char *want;
    } rows[] = {
        {16, 10, "abcdefghij"},
        {11, 10, "abcdefghij"},
        {10, 10, "abcdefghi\0"},  // the last item reaches the room: cut, NUL last
        {6, 6, "abcde\0"},        // "de" fits only with no byte to spare: cut
        {5, 5, "abcd\0"},
        {3, 3, "ab\0"},
        {1, 1, "\0"},
        {0, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.room);
        memset(buf, '#', sizeof(buf));
        // This has to be an ASSERT, because r.used is the compare length and the index of the
        // guard byte below. When nothing was cut, that guard byte also shows that no NUL was
        // added.
        ASSERT_EQ(mem_add_str_list(buf, r.room, items, 3), r.used);
        EXPECT_EQ(memcmp(buf, r.want, r.used), 0);
        EXPECT_EQ(buf[r.used], '#');
    }
}

// The first argument picks the byte order, 1 for big-endian and 0 for little-endian, and the
// offset counts bytes. The odd offsets keep the accesses off their natural alignment.
TEST(MemEndian, LoadsAndStoresAtAnyOffset)
{
    // The 0xEE bytes on both sides would show up in the value if a load began one byte early or
    // ran one byte long.
    uint8_t b[16] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xEE};
    EXPECT_EQ(mem_endian_get32(1, b, 1), 0x01020304u);
    EXPECT_EQ(mem_endian_get32(0, b, 1), 0x04030201u);
    EXPECT_EQ(mem_endian_get16(1, b, 1), 0x0102u);
    EXPECT_EQ(mem_endian_get16(0, b, 1), 0x0201u);
    EXPECT_EQ(mem_endian_get64(1, b, 1), 0x0102030405060708ull);
    EXPECT_EQ(mem_endian_get64(0, b, 1), 0x0807060504030201ull);

    uint8_t o[16] = {};
    mem_endian_put32(1, o, 3, 0xA1B2C3D4);
    EXPECT_EQ(memcmp(o + 3, "\xA1\xB2\xC3\xD4", 4), 0);
    mem_endian_put32(0, o, 3, 0xA1B2C3D4);
    EXPECT_EQ(memcmp(o + 3, "\xD4\xC3\xB2\xA1", 4), 0);
    // This store covers bytes 5 to 12, so it overwrites the last two bytes of the 32-bit value at
    // 3 and must leave bytes 3 and 4, as well as byte 13, alone.
    mem_endian_put64(1, o, 5, 0x1122334455667788ull);
    EXPECT_EQ(memcmp(o + 5, "\x11\x22\x33\x44\x55\x66\x77\x88", 8), 0);
    EXPECT_EQ(mem_endian_get64(1, o, 5), 0x1122334455667788ull);
    mem_endian_put64(0, o, 5, 0x1122334455667788ull);
    EXPECT_EQ(memcmp(o + 5, "\x88\x77\x66\x55\x44\x33\x22\x11", 8), 0);
    EXPECT_EQ(memcmp(o + 3, "\xD4\xC3", 2), 0) << "bytes before the store stay";
    EXPECT_EQ(o[13], 0);
}

TEST(MemIsFill, ExactOnEveryPosition)
{
    std::vector<uint8_t> z(4096, 0);
    EXPECT_EQ(mem_is_fill(z.data(), 0, z.size()), 1);
    EXPECT_EQ(mem_is_fill(z.data(), 1, z.size()), 0);
    // Any single differing byte, whether it equals the value or not, in the
    // head, the bulk, the last byte, for lengths around the head size.
    for (size_t len : {1, 2, 63, 64, 65, 127, 128, 129, 4096, 100001}) {
        std::vector<uint8_t> b(len + 1, 0xA5);
        b[len] = 0;  // past the end, must not be looked at
        ASSERT_EQ(mem_is_fill(b.data(), 0xA5, len), 1) << len;
        // For short lengths several of these positions coincide; with length 1 all five are 0.
        // Then the one changed byte is the whole buffer, which is why the 0xA4 test expects 1 for
        // that length alone.
        for (size_t pos : {size_t(0), len / 2, len - 1, std::min(len - 1, size_t(64)), std::min(len - 1, size_t(63))}) {
            b[pos] = 0xA4;
            ASSERT_EQ(mem_is_fill(b.data(), 0xA5, len), 0) << len << " " << pos;
            ASSERT_EQ(mem_is_fill(b.data(), 0xA4, len), len == 1 ? 1 : 0) << len << " " << pos;
            // Putting the byte back keeps each round to a single differing position.
            b[pos] = 0xA5;
        }
    }
    // Misaligned start.
    std::vector<uint8_t> m(5000, 7);
    EXPECT_EQ(mem_is_fill(m.data() + 3, 7, 4990), 1);
    // Index 4000 is byte 3997 of the range that starts at 3, well inside its 4990 bytes.
    m[4000] = 8;
    EXPECT_EQ(mem_is_fill(m.data() + 3, 7, 4990), 0);
}

// Both bounds are inclusive, and a value outside them is replaced by fix, not by the nearer bound:
// -3 under a minimum of -2 becomes 1. With max 0 there is no upper limit, so 50 passes. A null
// name silences the log but not the correction.
TEST(MemVarChk, Table)
{
    struct row {
        int value;
        const char *name;
        int min, max, fix, want;
        const char *log;
    } rows[] = {
        {5, "x", 10, 0, 10, 10, "[x]=5 < min=10 fix=10"},
        {50, "x", 10, 20, 20, 20, "[x]=50 > max=20 fix=20"},
        {50, "x", 10, 0, 7, 50, nullptr},
        {10, "x", 10, 20, 7, 10, nullptr},
        {20, "x", 10, 20, 7, 20, nullptr},
        {-3, "neg", -2, 5, 1, 1, "[neg]=-3 < min=-2 fix=1"},
        {5, nullptr, 10, 0, 10, 10, nullptr},
        {50, nullptr, 10, 20, 20, 20, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        log_capture cap;
        EXPECT_EQ(var_int_check(r.value, r.name, r.min, r.max, r.fix), r.want);
        if (r.log)
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        else
            EXPECT_EQ(cap.count(), 0u) << cap.text();
    }
}

// The reader turns each type into 64 bits: signed types are sign-extended, so an I32 of -5 ends in
// FB after all F digits, while U32 is zero-extended. Doubles lose their fraction towards zero, a
// value too large gives UINT64_MAX, and NaN gives 0.
TEST(MemValue2, GetU64AndMinus)
{
    auto mk = [](uint32_t type) {
        value2 v{};
        v.type = type;
        return v;
    };
    struct get_row {
        value2 v;
        uint64_t want;
    };
    std::vector<get_row> gets;
    value2 v = mk(VALUE2_I32);
    v.v.i32 = -5;
    gets.push_back({v, 0xFFFFFFFFFFFFFFFBull});
    v = mk(VALUE2_U32);
    v.v.u32 = 0xFFFFFFFFu;
    gets.push_back({v, 0xFFFFFFFFull});
    v = mk(VALUE2_I64);
    v.v.i64 = -1;
    gets.push_back({v, UINT64_MAX});
    v = mk(VALUE2_U64);
    v.v.u64 = 0x8000000000000001ull;
    gets.push_back({v, 0x8000000000000001ull});
    v = mk(VALUE2_DOUBLE);
    v.v.d = 3.99;
    gets.push_back({v, 3});
    v.v.d = -3.99;
    gets.push_back({v, static_cast<uint64_t>(-3)});
    v.v.d = 1e300;
    gets.push_back({v, UINT64_MAX});
    v.v.d = NAN;
    gets.push_back({v, 0});
    for (const auto &g : gets) EXPECT_EQ(value2_get_u64(&g.v), g.want) << g.v.type;

    struct minus_row {
        value2 v;
        // The code tells the sign before the change: -2 for a negative value, 0 otherwise, zero
        // included.
        int rc;
        uint64_t after;  // value2_get_u64 of the result
    };
    std::vector<minus_row> mins;
    v = mk(VALUE2_I32);
    v.v.i32 = -5;
    mins.push_back({v, -2, 5});
    v.v.i32 = 7;
    mins.push_back({v, 0, static_cast<uint64_t>(-7)});
    // INT32_MIN has no positive counterpart in 32 bits, so it stays as it is, though -2 is still
    // returned.
    v.v.i32 = INT32_MIN;
    mins.push_back({v, -2, static_cast<uint64_t>(int64_t(INT32_MIN))});
    v = mk(VALUE2_U32);
    // Unsigned values wrap within their own width: 1 becomes 0xFFFFFFFF here, but UINT64_MAX for
    // the 64-bit type.
    v.v.u32 = 1;
    mins.push_back({v, 0, 0xFFFFFFFFull});
    v = mk(VALUE2_I64);
    v.v.i64 = -9;
    mins.push_back({v, -2, 9});
    v = mk(VALUE2_U64);
    v.v.u64 = 1;
    mins.push_back({v, 0, UINT64_MAX});
    v = mk(VALUE2_DOUBLE);
    v.v.d = -2.5;
    mins.push_back({v, -2, 2});
    v.v.d = 0.0;
    mins.push_back({v, 0, 0});
    for (auto m : mins) {
        SCOPED_TRACE(m.v.type);
        EXPECT_EQ(value2_minus(&m.v), m.rc);
        EXPECT_EQ(value2_get_u64(&m.v), m.after);
    }
    // Negative zero also reads back as integer 0, so only the sign bit can show that the negation
    // happened.
    v = mk(VALUE2_DOUBLE);
    v.v.d = 0.0;
    value2_minus(&v);
    EXPECT_TRUE(std::signbit(v.v.d)) << "the sign bit is flipped";

    log_capture cap;
    // An unknown type yields UINT64_MAX, the same result as an I64 of -1, so the value alone does
    // not reveal the error.
    v = mk(9);
    EXPECT_EQ(value2_minus(&v), -1);
    EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
    EXPECT_TRUE(cap.contains("unsupport type=9\n"));
}

TEST(MemRandom, PrngIsDeterministicAfterSeed)
{
    // Reference xorshift64 with the published shifts.
    uint64_t x = 1700000000 - 1;
    std::vector<uint64_t> ref;
    for (int i = 0; i < 5; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ref.push_back(x);
    }
    prng_seed(1700000000);
    std::vector<uint64_t> got;
    for (int i = 0; i < 5; i++) got.push_back(prng_next());
    EXPECT_EQ(got, ref);

    // memory_random: whole words, then the low bytes of one more word.
    prng_seed(1700000000);
    uint8_t buf[20];
    memset(buf, 0xCC, sizeof(buf));
    // 19 bytes take two whole words and the low three bytes of a third, lowest byte first. The
    // rest of that third word is dropped, so the next draw is the fourth, ref[3].
    EXPECT_EQ(memory_random(buf, 19), 19);
    for (int i = 0; i < 19; i++) EXPECT_EQ(buf[i], static_cast<uint8_t>(ref[i / 8] >> (8 * (i % 8)))) << i;
    EXPECT_EQ(buf[19], 0xCC);
    EXPECT_EQ(prng_next(), ref[3]);
    EXPECT_EQ(memory_random(buf, 0), 0);

    log_capture cap;
    EXPECT_EQ(memory_random(nullptr, 4), -1);
    EXPECT_TRUE(cap.contains("expr[buf]: chk_assert failed\n"));
}

TEST(MemRandom, AlnumSizes)
{
    static const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char buf[8] = "#######";
    EXPECT_EQ(rand_get_alnum(buf, 0), 0);
    // The size includes the NUL: 5 gives four characters and a terminator in buf[4].
    EXPECT_EQ(rand_get_alnum(buf, 1), 0);
    EXPECT_EQ(buf[0], '#') << "size 1 writes nothing";
    EXPECT_EQ(rand_get_alnum(buf, 5), 0);
    EXPECT_EQ(strlen(buf), 4u);
    for (int i = 0; i < 4; i++) EXPECT_NE(alnum.find(buf[i]), std::string::npos);
    EXPECT_EQ(buf[5], '#');

    // A long key uses the whole alphabet and differs between calls.
    std::string a(4096, '\0'), b(4096, '\0');
    ASSERT_EQ(rand_get_alnum(a.data(), a.size()), 0);
    ASSERT_EQ(rand_get_alnum(b.data(), b.size()), 0);
    // Dropping the final NUL leaves 4095 key characters. That is about 66 draws for each of the 62
    // symbols, so an even generator practically never misses one.
    a.pop_back();
    b.pop_back();
    EXPECT_EQ(a.size(), strlen(a.c_str()));
    EXPECT_NE(a, b);
    EXPECT_EQ(std::set<char>(a.begin(), a.end()).size(), 62u);
    EXPECT_EQ(a.find_first_not_of(alnum), std::string::npos);
}

TEST(MemRandom, GuidIsSixteenFreshBytes)
{
    // The clock-seeded generator must not decide identifiers: seeding it the
    // same way must not make two identifiers equal.
    uint8_t g1[17], g2[17];
    memset(g1, 0xEE, sizeof(g1));
    memset(g2, 0xEE, sizeof(g2));
    srand(1);
    prng_seed(1);
    ASSERT_EQ(guid_get_buf(g1, 16), 0);
    srand(1);
    prng_seed(1);
    ASSERT_EQ(guid_get_buf(g2, 16), 0);
    EXPECT_NE(memcmp(g1, g2, 16), 0);
    EXPECT_EQ(g1[16], 0xEE);
    EXPECT_EQ(g2[16], 0xEE);
}

TEST(MemRandomDeathTest, GuidLengthMustBe16)
{
    uint8_t g[32];
    // The call ends the process, so it runs in a child. The buffer really holds 32 bytes, which
    // leaves the length itself as the reason for the exit.
    EXPECT_EXIT(guid_get_buf(g, 32), testing::ExitedWithCode(254), "len==16");
}

TEST(MemInit, PageSizeAndPhysSize)
{
    ASSERT_EQ(mem_init(), 0);
    EXPECT_EQ(mem_pagesize, sysconf(_SC_PAGESIZE));
    // The shift is the base-two logarithm of the page size, for example 12 for pages of 4096
    // bytes.
    EXPECT_EQ(1 << mem_pagesize_shift, mem_pagesize);
    EXPECT_EQ(mem_phys_size, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * mem_pagesize);
}
