// UTF-16LE to UTF-8: byte tables at the length boundaries, surrogate pairs,
// the three failure kinds, and the system converter as an independent
// oracle on random valid texts.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pal.h"

namespace {

// UTF-16LE bytes of the units, with a closing NUL unit when nul is set.
std::string le(std::initializer_list<uint16_t> units, bool nul = true)
{
    std::string s;
    for (uint16_t u : units) {
        // The low byte goes first by arithmetic, so the bytes are the same on hosts of either byte
        // order.
        s += (char)(u & 0xff);
        s += (char)(u >> 8);
    }
    // The closing unit is two zero bytes. Tests of cut-off or unterminated input leave it out.
    if (nul) s.append(2, '\0');
    return s;
}

// Turns code points into UTF-16LE with a closing NUL unit. Above 0xffff a pair is written: 0x1f600
// less 0x10000 is 0xf600, whose upper bits 0x3d give 0xd83d and lower ten bits 0x200 give 0xde00.
// Callers must not pass surrogate values, which would be written as they are.
std::string encode16(const std::vector<uint32_t> &cps)
{
    std::string s;
    auto put = [&](uint32_t u) {
        s += (char)(u & 0xff);
        s += (char)(u >> 8);
    };
    for (uint32_t cp : cps) {
        if (cp >= 0x10000) {
            put(0xd800 + ((cp - 0x10000) >> 10));
            put(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
            put(cp);
        }
    }
    s.append(2, '\0');
    return s;
}

std::string iconv_oracle(const std::string &in)
{
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, (iconv_t)-1);
    // A 2-byte unit becomes at most 3 bytes of UTF-8, so twice the input size is always enough.
    std::string out(in.size() * 2 + 4, '\0');
    char *src = const_cast<char *>(in.data()), *dst = out.data();
    size_t left = in.size(), room = out.size();
    EXPECT_NE(iconv(cd, &src, &left, &dst, &room), (size_t)-1);
    iconv_close(cd);
    // iconv lowers room by what it writes, so the difference is the length of the result. That
    // includes the NUL converted from the closing unit.
    out.resize(out.size() - room);
    return out;
}

} // namespace

TEST(TextUtf, ConvertsEachLengthClass)
{
    struct utf_case {
        std::string in;
        std::string out;  // without the NUL
    };
    // Rows sit on both sides of each change of length: 0x7f and 0x80, 0x7ff and 0x800, then 0xffff
    // and the pairs, up to the last code point 0x10ffff.
    const utf_case cases[] = {
        {le({'A', 'b'}), "Ab"},
        {le({0x7f}), "\x7f"},
        {le({0x80}), "\xc2\x80"},
        {le({0xe9}), "\xc3\xa9"},
        {le({0x7ff}), "\xdf\xbf"},
        {le({0x800}), "\xe0\xa0\x80"},
        {le({0x20ac}), "\xe2\x82\xac"},
        {le({0xffff}), "\xef\xbf\xbf"},
        {le({0xd83d, 0xde00}), "\xf0\x9f\x98\x80"},
        {le({0xdbff, 0xdfff}), "\xf4\x8f\xbf\xbf"},
        {le({}), ""},
    };
    for (const auto &c : cases) {
        char out[32];
        // The filler makes a missing NUL visible: the comparison would run on into the 'X' bytes.
        memset(out, 'X', sizeof out);
        ASSERT_EQ(str_utf16le_to_utf8(c.in.data(), c.in.size(), out, sizeof out), out);
        EXPECT_EQ(std::string(out), c.out);
        // The whole-text form measures the input itself, from any alignment.
        std::string shifted = "!" + c.in;
        // The length counts units, not characters, and leaves out the NUL: a surrogate pair is 6
        // bytes with its NUL and counts as 2.
        EXPECT_EQ(str_utf16_len(shifted.data() + 1), (c.in.size() - 2) / 2);
        ASSERT_EQ(str_utf16_to_utf8(shifted.data() + 1, out, sizeof out), out);
        EXPECT_EQ(std::string(out), c.out);
    }
}

TEST(TextUtf, FailuresAnswerNullWithTheReasonAndAnEmptyOutput)
{
    struct bad_case {
        std::string in;
        int eno;
    };
    // EILSEQ means the units present are wrong, EINVAL that the input stops too early. So 0xd800
    // before a NUL unit is EILSEQ, but 0xd800 as the very last unit is EINVAL.
    const bad_case cases[] = {
        {le({'a', 0xdc00, 'b'}), EILSEQ},       // lone low surrogate
        {le({0xd800, 'A'}), EILSEQ},            // high surrogate, no low one
        {le({0xd800}), EILSEQ},                 // high surrogate before the NUL unit
        {le({0xdc00, 0xd800}), EILSEQ},         // reversed pair
        {le({'a', 0xd800}, false), EINVAL},     // cut after the high surrogate
        {le({'a'}, false) + std::string(1, '\0'), EINVAL},    // odd byte count
    };
    for (const auto &c : cases) {
        char out[32] = "stale";
        // Cleared for each row, so the reason left by the row before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(str_utf16le_to_utf8(c.in.data(), c.in.size(), out, sizeof out), nullptr);
        EXPECT_EQ(errno, c.eno);
        EXPECT_STREQ(out, "");
    }

    char out[8] = "stale";
    std::string lone = le({0xdc00});
    errno = 0;
    EXPECT_EQ(str_utf16_to_utf8(lone.data(), out, sizeof out), nullptr);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_STREQ(out, "");
}

TEST(TextUtf, OutputRoomIsExact)
{
    std::string in = le({0x20ac, 'x'});  // 3 + 1 + NUL = 5 bytes
    char out[5];
    EXPECT_EQ(str_utf16le_to_utf8(in.data(), in.size(), out, 5), out);
    EXPECT_STREQ(out, "\xe2\x82\xacx");
    errno = 0;
    // The 4 characters' bytes would fit, but not the NUL after them, so the call fails and does
    // not cut the text.
    EXPECT_EQ(str_utf16le_to_utf8(in.data(), in.size(), out, 4), nullptr);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_STREQ(out, "");
    // Input without its NUL unit still ends the text, given the room.
    std::string bare = le({'o', 'k'}, false);
    char two[3];
    EXPECT_EQ(str_utf16le_to_utf8(bare.data(), bare.size(), two, 3), two);
    EXPECT_STREQ(two, "ok");
    EXPECT_EQ(str_utf16le_to_utf8(bare.data(), bare.size(), two, 2), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST(TextUtf, AgreesWithIconvOnRandomTexts)
{
    std::mt19937 rng(9);
    for (int n = 0; n < 2000; n++) {
        std::vector<uint32_t> cps;
        for (int i = (int)(rng() % 12); i > 0; i--) {
            uint32_t cp;
            switch (rng() % 4) {
            // Starts at 1, because a NUL inside the text would end the strlen below too early.
            case 0: cp = 1 + rng() % 0x7f; break;
            case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
            // Surrogate values are drawn again, as they are not valid code points and the iconv
            // side would refuse them.
            case 2: do cp = 0x800 + rng() % (0x10000 - 0x800); while (cp >= 0xd800 && cp <= 0xdfff); break;
            default: cp = 0x10000 + rng() % 0x100000; break;
            }
            cps.push_back(cp);
        }
        std::string in = encode16(cps);
        // At most 11 code points of 4 bytes and a NUL make 45 bytes.
        char out[64];
        ASSERT_EQ(str_utf16le_to_utf8(in.data(), in.size(), out, sizeof out), out);
        // The extra byte takes in the NUL, since the oracle's text contains the converted one too.
        EXPECT_EQ(std::string(out, strlen(out) + 1), iconv_oracle(in));
    }
}

TEST(TextUtf, PutChrBoundaries)
{
    struct put_case {
        uint32_t cp;
        size_t len;
    };
    // Length 0 means the value cannot be encoded: the surrogates 0xd800 to 0xdfff and everything
    // above 0x10ffff. Code point 0 is valid and takes one byte.
    static const put_case cases[] = {
        {0, 1},        {0x7f, 1},    {0x80, 2},      {0x7ff, 2},     {0x800, 3},    {0xd7ff, 3},
        {0xd800, 0},   {0xdfff, 0},  {0xe000, 3},    {0xffff, 3},    {0x10000, 4},  {0x10ffff, 4},
        {0x110000, 0}, {0xffffffff, 0},
    };
    for (const auto &c : cases) {
        char out[4];
        EXPECT_EQ(str_utf8_put_chr(c.cp, out, sizeof out), c.len) << std::hex << c.cp;
        // Skipped for length 0 as well, where len - 1 would wrap to a huge size.
        if (c.len > 1) {
            EXPECT_EQ(str_utf8_put_chr(c.cp, out, c.len - 1), 0u) << "too little room";
        }
    }
}

TEST(TextUtf, ConvCodeset)
{
    std::string in = le({0xe9});
    char out[16];
    EXPECT_EQ(str_conv_codeset("UTF-8", "UTF-16LE", in.data(), in.size(), out, sizeof out), out);
    EXPECT_STREQ(out, "\xc3\xa9");
    // Only the 4 text bytes are passed, without a NUL, and the output is still ended properly.
    EXPECT_EQ(str_conv_codeset("UTF-8", "ISO-8859-1", "caf\xe9", 4, out, sizeof out), out);
    EXPECT_STREQ(out, "caf\xc3\xa9");
    errno = 0;
    EXPECT_EQ(str_conv_codeset("UTF-8", "NO-SUCH-CODESET", "x", 1, out, sizeof out), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(out, "");
    errno = 0;
    // Each 0xe9 becomes two bytes, so 6 and a NUL are needed where 4 are offered.
    EXPECT_EQ(str_conv_codeset("UTF-8", "ISO-8859-1", "\xe9\xe9\xe9", 3, out, 4), nullptr);
    EXPECT_EQ(errno, E2BIG);
}
