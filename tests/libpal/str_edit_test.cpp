// In-place edits and hex conversion.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

struct edit_case {
    const char *before, *after;
};

// Runs an in-place edit on a writable copy of each text, since literals can't be changed. The edit
// must return the pointer it was given, and a case text must fit into 64 bytes with its NUL.
template <typename F>
void run_edits(const edit_case *cases, size_t n, F edit)
{
    for (size_t i = 0; i < n; i++) {
        char buf[64];
        strcpy(buf, cases[i].before);
        EXPECT_EQ(edit(buf), buf);
        EXPECT_STREQ(buf, cases[i].after) << "[" << cases[i].before << "]";
    }
}

} // namespace

TEST(StrEdit, Trim)
{
    // Only the ends are trimmed, so the blank inside "a b" stays. Text made of blanks alone
    // becomes empty.
    static const edit_case cases[] = {
        {"", ""}, {"   ", ""}, {" a ", "a"}, {"\t\r\n\v\fa b\f\v\n\r\t", "a b"}, {"ab", "ab"}, {"a  ", "a"},
    };
    run_edits(cases, std::size(cases), str_trim);
}

TEST(StrEdit, TrimIf)
{
    // A character goes if the class function accepts it or it equals the extra one, so the blanks
    // and then the quotes come off both ends in one call.
    static const edit_case cases[] = {
        {"  \"a b\"  ", "a b"}, {"\"\"", ""}, {"x", "x"},
        // high bytes stop the removal on their side
        {" \xe9 a \xe9 ", "\xe9 a \xe9"}, {"\xe9  ", "\xe9"},
    };
    run_edits(cases, std::size(cases), [](char *s) { return str_trim_if(s, isspace, '"'); });
    char b[] = "--a--";
    // Without a class function the extra character alone decides.
    EXPECT_STREQ(str_trim_if(b, NULL, '-'), "a");
}

TEST(StrEdit, TolowerDelSqueeze)
{
    // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so a range that is one too wide would
    // change them.
    static const edit_case lower[] = {{"AbC-Z09@[", "abc-z09@["}, {"", ""}};
    run_edits(lower, std::size(lower), str_tolower);
    // The second argument is a set: CR and LF are removed wherever either occurs, not just as a
    // pair.
    static const edit_case del[] = {{"a\r\nb\n\r", "ab"}, {"\r\n", ""}, {"abc", "abc"}};
    run_edits(del, std::size(del), [](char *s) { return str_del_chrs(s, "\r\n"); });
    static const edit_case sq[] = {{"a//b///c", "a/b/c"}, {"//a//", "/a/"}, {"abc", "abc"}, {"////", "/"}};
    run_edits(sq, std::size(sq), [](char *s) { return str_squeeze_chr(s, '/'); });
}

TEST(StrEdit, StripEndsAndPair)
{
    // The first and last characters go whatever they are, so a text of one or two characters ends
    // up empty.
    static const edit_case ends[] = {{"", ""}, {"a", ""}, {"ab", ""}, {"abc", "b"}, {"[xyz]", "xyz"}};
    run_edits(ends, std::size(ends), str_strip_ends);
    // Nothing is removed unless both ends match. A lone "[" can't serve as both ends and stays.
    static const edit_case pair[] = {{"[x]", "x"}, {"[]", ""}, {"[x", "[x"}, {"x]", "x]"}, {"[", "["}, {"(x)", "(x)"}};
    run_edits(pair, std::size(pair), [](char *s) { return str_strip_pair(s, '[', ']'); });
}

TEST(StrEdit, DelAt)
{
    struct del_case {
        const char *before;
        size_t pos, n;
        const char *after;
    };
    // A count past the end is cut to the rest of the text: position 4 with 10 leaves "abcd". A
    // position at or behind the end changes nothing.
    static const del_case cases[] = {
        {"abcdef", 1, 2, "adef"}, {"abcdef", 4, 10, "abcd"}, {"abcdef", 6, 1, "abcdef"},
        {"abcdef", 99, 1, "abcdef"}, {"abcdef", 0, 0, "abcdef"}, {"abcdef", 0, 6, ""},
    };
    for (const auto &c : cases) {
        char buf[16];
        strcpy(buf, c.before);
        EXPECT_STREQ(str_del_at(buf, c.pos, c.n), c.after) << c.pos << "," << c.n;
    }
}

TEST(StrEdit, SepStr)
{
    // The text is cut in place, so it must be a writable array. Two separators in a row give an
    // empty token between them, and after the last token cur becomes NULL, which ends the loop on
    // the next call.
    char text[] = "a::b::::c";
    char *cur = text;
    std::vector<std::string> toks;
    while (char *t = str_sep_str(&cur, "::")) toks.push_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(cur, nullptr);

    char tail[] = "x::";
    cur = tail;
    EXPECT_STREQ(str_sep_str(&cur, "::"), "x");
    // A separator at the end leaves cur on an empty text, not NULL, so one more empty token
    // follows.
    EXPECT_STREQ(cur, "");
    EXPECT_STREQ(str_sep_str(&cur, "::"), "");
    EXPECT_EQ(cur, nullptr);

    char one[] = "abc";
    cur = one;
    // An empty separator answers NULL and leaves cur where it was, so a token loop stops at once.
    EXPECT_EQ(str_sep_str(&cur, ""), nullptr);
    EXPECT_EQ(cur, one);
    EXPECT_EQ(str_sep_str(NULL, ","), nullptr);
    cur = NULL;
    EXPECT_EQ(str_sep_str(&cur, ","), nullptr);
}

TEST(StrHex, DecodeTable)
{
    struct dec_case {
        const char *hex;
        int64_t ret;
        std::vector<uint8_t> bytes;
    };
    // An odd number of digits, a "0x" prefix or a leading blank is refused with -1; nothing is
    // skipped or trimmed.
    static const dec_case cases[] = {
        {"0A0b", 2, {0x0a, 0x0b}}, {"", 0, {}}, {"fF00", 2, {0xff, 0x00}},
        {"0A0", -1, {}}, {"0g", -1, {}}, {"0x", -1, {}}, {" 0", -1, {}},
    };
    for (const auto &c : cases) {
        uint8_t out[8];
        EXPECT_EQ(str_hex_decode_bin(c.hex, 0, out, sizeof out), c.ret) << c.hex;
        // With an answer of -1 the end pointer would lie before out, so the bytes are compared
        // only on success.
        if (c.ret >= 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.ret), c.bytes) << c.hex;
        }
    }
}

TEST(StrHex, DecodeSizesAndNul)
{
    // With no output buffer the call answers the size needed: two bytes, plus one when the second
    // argument asks for a NUL.
    EXPECT_EQ(str_hex_decode_bin("0A0b", 1, NULL, 0), 3);
    EXPECT_EQ(str_hex_decode_bin("0A0b", 0, NULL, 0), 2);
    char out[3];
    // Filled with a non-NUL byte so that a missing NUL after "AB" would show.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(str_hex_decode_bin("4142", 1, out, sizeof out), 2);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(str_hex_decode_bin("4142", 1, out, 2), -1);
    EXPECT_EQ(str_hex_decode_bin("414243", 0, out, 2), -1);
}

TEST(StrHex, Encode)
{
    const uint8_t bin[] = {0x00, 0xff, 0x1a};
    char out[8];
    EXPECT_EQ(str_bin_encode_hex(bin, sizeof bin, out, sizeof out), 6);
    EXPECT_STREQ(out, "00ff1a");
    // The size query counts the NUL, 2 * 3 + 1 = 7, while a real conversion answers the 6 digits
    // without it.
    EXPECT_EQ(str_bin_encode_hex(bin, sizeof bin, NULL, 0), 7);
    EXPECT_EQ(str_bin_encode_hex(bin, sizeof bin, out, 6), -1);
    // STR_MAX_ALL stands in for a length: the input is taken up to its NUL.
    EXPECT_EQ(str_bin_encode_hex("AB", STR_MAX_ALL, out, sizeof out), 4);
    EXPECT_STREQ(out, "4142");
    EXPECT_EQ(str_bin_encode_hex(bin, 0, out, 1), 0);
    EXPECT_STREQ(out, "");

    EXPECT_EQ(str_bin_to_hex(bin, sizeof bin, out, 7), 1);
    EXPECT_STREQ(out, "00ff1a");
    // Answers 1 or 0 instead of a length, and empties the output when it is too small.
    EXPECT_EQ(str_bin_to_hex(bin, sizeof bin, out, 6), 0);
    EXPECT_STREQ(out, "");
}

TEST(StrHex, RoundTripAndDigitValues)
{
    std::mt19937 gen(3);
    std::vector<uint8_t> bin(257), back(257);
    for (auto &b : bin) b = (uint8_t)gen();
    // Two digits for each of the 257 bytes plus the NUL make 515; the answer leaves out the NUL.
    std::vector<char> hex(2 * bin.size() + 1);
    ASSERT_EQ(str_bin_encode_hex(bin.data(), bin.size(), hex.data(), hex.size()), 514);
    for (size_t i = 0; i < bin.size(); i++) {
        char want[3];
        snprintf(want, sizeof want, "%02x", bin[i]);
        ASSERT_EQ(std::string(&hex[2 * i], 2), want);
    }
    ASSERT_EQ(str_hex_decode_bin(hex.data(), 0, back.data(), back.size()), 257);
    EXPECT_EQ(back, bin);

    // Goes through all byte values. 255 marks a character that is no hex digit and can't clash
    // with a value, as those end at 15.
    for (int c = 0; c < 256; c++) {
        char s[2] = {(char)c, 0};
        uint8_t want = isxdigit(c) ? (uint8_t)strtol(s, NULL, 16) : 255;
        EXPECT_EQ(str_hex_digit_val((char)c), want) << c;
    }
}

TEST(StrAlloc, SafeMallocZeroFillsAndStrdupCopies)
{
    auto *p = (uint8_t *)safe_malloc(100);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0);
    os_free(p);
    char *s = safe_strdup("text");
    EXPECT_STREQ(s, "text");
    os_free(s);
    // Even a size of 0 gives a pointer, which has to be freed like the others.
    void *z = safe_malloc(0);
    EXPECT_NE(z, nullptr);
    os_free(z);
}
