// Percent escaping of query values and Base64 in both alphabets. The
// Base64 tables hold RFC 4648 vectors and python3 base64 output (URL-safe
// padding '=' written as ',').
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "pal.h"

TEST(UrlEscape, EscapeClass)
{
    struct row {
        const char *in, *out;
    } rows[] = {
        {"", ""},
        {"a b", "a%20b"},
        {"#%&+;=?", "%23%25%26%2B%3B%3D%3F"},
        {"\x01\x1f\x7f\x80\xff", "%01%1F%7F%80%FF"},
        {"/:@-_.~,'\"!*()[]$", "/:@-_.~,'\"!*()[]$"},
        {"AZaz09", "AZaz09"},
    };
    for (const auto &r : rows) {
        char out[64];
        EXPECT_EQ(str_escape_url_args(r.in, out, sizeof(out)), 0) << r.in;
        EXPECT_STREQ(out, r.out) << r.in;
    }
}

TEST(UrlEscape, OutSizeIsChecked)
{
    char out[8];
    EXPECT_EQ(str_escape_url_args("a b-c", out, 8), 0);  // 7 characters and the NUL
    EXPECT_STREQ(out, "a%20b-c");
    log_capture cap;
    // The result "a%20b--c" has 8 characters and needs 9 bytes, so the output is emptied and not
    // cut inside an escape.
    EXPECT_EQ(str_escape_url_args("a b--c", out, 8), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("expr[rlen<=bsize]: chk_assert failed\n"));
}

TEST(UrlEscape, Decoding)
{
    struct row {
        const char *in, *out;
    } rows[] = {
        {"%41%62", "Ab"},
        {"%4a%4A", "JJ"},
        {"x%20y", "x y"},
        {"%zz", "zz"},      // '%' before a non-hex character is dropped
        {"a%%41", "a%41"},  // the kept character is not read again
        {"a%4zb", "ab"},    // '%', a hex digit and a non-hex character all go
        {"ab%4", "ab"},     // cut off by the end
        {"ab%", "ab"},
        {"a+b", "a+b"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto &r : rows) {
        char out[64];
        EXPECT_EQ(str_unescape_url_args(r.in, out, sizeof(out)), 0) << r.in;
        EXPECT_STREQ(out, r.out) << r.in;
    }
    char out[6];
    // The 5 characters and a NUL just fit the 6 bytes. The next input has 6 characters and is
    // refused, although its result "AB" would need only 3.
    EXPECT_EQ(str_unescape_url_args("%41%4", out, sizeof(out)), 0);  // room for the text itself
    EXPECT_STREQ(out, "A");
    log_capture cap;
    EXPECT_EQ(str_unescape_url_args("%41%42", out, sizeof(out)), -1);  // checked against the text length
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("expr[len<=bsize]: chk_assert failed\n"));
}

TEST(UrlEscape, EveryByteRoundTrips)
{
    std::string all;
    // Starts at 1, because a zero byte would end the C string.
    for (int c = 1; c < 256; c++) all += (char)c;
    // Even with every byte escaped, 3 * 255 + 1 = 766 bytes are enough. The decoder's room is
    // checked against the escaped text, so dec is made as large as esc.
    char esc[1024], dec[1024];
    ASSERT_EQ(str_escape_url_args(all.c_str(), esc, sizeof(esc)), 0);
    // '%' is not in the list, since the escapes themselves begin with it.
    for (const char *p = esc; *p; p++) EXPECT_EQ(strchr(" #&+;=?", *p), nullptr) << esc;
    ASSERT_EQ(str_unescape_url_args(esc, dec, sizeof(dec)), 0);
    EXPECT_EQ(all, dec);
}

namespace {
// The length is stored apart because bin may contain zero bytes, where strlen would stop.
struct b64_row {
    const char *bin;
    size_t len;
    const char *std, *url;
};
// The lengths cover groups of three with 0, 1 and 2 bytes left over. The bytes fb ff bf split into
// the 6-bit values 62, 63, 62, 63, the two places where the alphabets differ, hence "+/+/" and
// "-_-_".
const b64_row b64_rows[] = {
    {"", 0, "", ""},
    {"\x66", 1, "Zg==", "Zg,,"},
    {"\x66\x6f", 2, "Zm8=", "Zm8,"},
    {"\x66\x6f\x6f", 3, "Zm9v", "Zm9v"},
    {"\x66\x6f\x6f\x62", 4, "Zm9vYg==", "Zm9vYg,,"},
    {"\x66\x6f\x6f\x62\x61", 5, "Zm9vYmE=", "Zm9vYmE,"},
    {"\x66\x6f\x6f\x62\x61\x72", 6, "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", 3, "+/+/", "-_-_"},
    {"\xfb\xff", 2, "+/8=", "-_8,"},
    {"\xff", 1, "/w==", "_w,,"},
    {"\x00", 1, "AA==", "AA,,"},
    {"\x3e\x3f\xfe\x00\x10", 5, "Pj/+ABA=", "Pj_-ABA,"},
    {"\x00\x07\x0e\x15\x1c\x23\x2a\x31\x38\x3f\x46\x4d\x54\x5b\x62\x69\x70\x77\x7e\x85\x8c\x93\x9a\xa1\xa8\xaf"
     "\xb6\xbd\xc4\xcb\xd2\xd9\xe0\xe7\xee\xf5\xfc",
     37, "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/A==",
     "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK-2vcTL0tng5-71_A,,"},
};
}  // namespace

TEST(Base64, EncodeBothAlphabets)
{
    for (const auto &r : b64_rows) {
        char out[128];
        // The answer is the text length with padding but without the NUL.
        EXPECT_EQ(str_base64_encode(r.bin, r.len, out, sizeof(out)), (int)strlen(r.std));
        EXPECT_STREQ(out, r.std);
        EXPECT_EQ(str_base64url_encode(r.bin, r.len, out, sizeof(out)), (int)strlen(r.url));
        EXPECT_STREQ(out, r.url);
        // The room is exactly what the macro asks for, the smallest the encoder accepts; the last
        // argument picks the URL alphabet.
        EXPECT_EQ(str_base64_encode_imp(r.bin, r.len, out, PL_BASE64_ENCODE_LEN(r.len), 1), (int)strlen(r.url));
        EXPECT_STREQ(out, r.url);
    }
}

TEST(Base64, DecodeBothAlphabetsAndMixed)
{
    for (const auto &r : b64_rows) {
        for (const char *text : {r.std, r.url}) {
            unsigned char out[64];
            // The filler shows whether the decoder writes past the decoded bytes.
            memset(out, 0xee, sizeof(out));
            EXPECT_EQ(str_base64_decode(text, out, sizeof(out)), (int)r.len) << text;
            EXPECT_EQ(memcmp(out, r.bin, r.len), 0) << text;
            EXPECT_EQ(out[r.len], 0xee) << "no NUL is written";
        }
    }
    unsigned char out[8];
    // Both alphabets may mix within one text: '-' and '+' are each 62, '/' and '_' each 63.
    EXPECT_EQ(str_base64_decode("-/+_", out, sizeof(out)), 3);
    EXPECT_EQ(memcmp(out, "\xfb\xff\xbf", 3), 0);
    EXPECT_EQ(str_base64_decode("Zm8", out, sizeof(out)), 2);  // padding may be absent
    // Decoding ends at the first '=', so even the invalid '!' after it is not looked at.
    EXPECT_EQ(str_base64_decode("Zm8=garbage!", out, sizeof(out)), 2);
    // Raw bytes need no room for a NUL, so 6 bytes fit a buffer of 6.
    EXPECT_EQ(str_base64_decode("Zm9vYmFy", out, 6), 6);
}

TEST(Base64, InvalidInput)
{
    // Blanks and line breaks are refused, not skipped, even at the very end of the text.
    const char *bad[] = {"Zm9v\nYmFy", "Zm 9v", "Zm9*", "Zm9v\r"};
    for (const char *t : bad) {
        // A new capture for each row, so the message must come from this text.
        log_capture cap;
        unsigned char out[16];
        EXPECT_EQ(str_base64_decode(t, out, sizeof(out)), -1) << t;
        EXPECT_TRUE(cap.contains("invalid chr=0x")) << t;
    }
    {
        log_capture cap;
        unsigned char out[16];
        EXPECT_EQ(str_base64_decode("Zm9 v", out, sizeof(out)), -1);
        EXPECT_TRUE(cap.contains("invalid chr=0x20 [ ]"));
    }
    {
        // too small an out answers -1 without a log
        log_capture cap;
        // The text decodes to 6 bytes, one more than there is room for.
        unsigned char out[5];
        EXPECT_EQ(str_base64_decode("Zm9vYmFy", out, sizeof(out)), -1);
        EXPECT_EQ(cap.count(), 0u);
    }
    log_capture cap;
    unsigned char out[4];
    EXPECT_EQ(str_base64_decode(nullptr, out, sizeof(out)), -1);
    EXPECT_TRUE(cap.contains("expr[ib && ob]: chk_assert failed\n"));
    char text[16];
    cap.clear();
    EXPECT_EQ(str_base64_encode("foo", 3, text, 4), -1);  // needs 5
    EXPECT_TRUE(cap.contains("expr[ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))]"));
    EXPECT_EQ(str_base64_encode("foo", 3, text, 5), 4);
    EXPECT_EQ(str_base64url_encode(nullptr, 0, text, sizeof(text)), -1);
    // "x" holds far fewer bytes than the length claims, so the limit has to be checked before any
    // input is read.
    EXPECT_EQ(str_base64_encode("x", (size_t)UINT32_MAX / 4, text, sizeof(text)), -1);
}

TEST(Base64, EncodeTextGroupByGroup)
{
    char out[16];
    // Takes a NUL-ended text and no length. Six, five and four characters all give 8, as padding
    // fills the last group.
    EXPECT_EQ(str_base64_encode2("foobar", out, sizeof(out)), 8);
    EXPECT_STREQ(out, "Zm9vYmFy");
    EXPECT_EQ(str_base64_encode2("fooba", out, sizeof(out)), 8);
    EXPECT_STREQ(out, "Zm9vYmE=");
    EXPECT_EQ(str_base64_encode2("foob", out, sizeof(out)), 8);
    EXPECT_STREQ(out, "Zm9vYg==");
    EXPECT_EQ(str_base64_encode2("", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    log_capture cap;
    // Eight characters leave no place for the NUL, so 9 bytes are needed and the output is
    // emptied.
    EXPECT_EQ(str_base64_encode2("foobar", out, 8), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("buf_size=8 need_size=9"));
}
