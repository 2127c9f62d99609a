// Printable form of double-NUL lists and lookups in them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

std::string esc(const std::string &list, size_t len = 0, size_t size = 256, int *rc = nullptr)
{
    std::vector<char> out(size, 'z');
    int r = str_escape_tab_zz_buf(list.data(), len, out.data(), size);
    if (rc) *rc = r;
    return std::string(out.data());
}

}  // namespace

TEST(Str2Escape, ListsTable)
{
    struct row {
        std::string list;
        const char *out;
    };
    const row rows[] = {
        {std::string("a\0b\0\0", 5), "a\\0b\\0\\0"},
        {std::string("one\0\0", 5), "one\\0\\0"},
        {std::string("t\tn\nr\r\0\0", 9), "t\\tn\\nr\\r\\0\\0"},
        {std::string("\b\f\\\0\0", 5), "\\b\\f\\\\\\0\\0"},
        {std::string("\x01\x1b\x7f\0\0", 5), "\\\x01\\\x1b\\\x7f\\0\\0"},
        {std::string("\xe9t\xc3\xa9\0\0", 6), "\xe9t\xc3\xa9\\0\\0"},  // bytes above 0x7f pass
        {std::string("a\0\0garbage", 10), "a\\0\\0"},              // stops at the double NUL
        {std::string("\0\0", 2), "\\0\\0"},                        // empty list
        {std::string("\0x\0\0", 4), "\\0\\0"},                     // empty first string ends the list
    };
    log_capture cap;
    for (const auto &r : rows) {
        int rc = 1;
        EXPECT_EQ(esc(r.list, r.list.size(), 256, &rc), r.out);
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(cap.count(), 0u) << cap.text();
}

TEST(Str2Escape, MissingEndIsLogged)
{
    log_capture cap;
    int rc = 0;
    std::string raw("abc\0def", 7);  // one NUL, no second within the length
    EXPECT_EQ(esc(raw, raw.size(), 64, &rc), "\\0\\0");
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(cap.contains("[abc] error: not zz end")) << cap.text();

    // a buffer without any NUL within its length: the head is bounded
    cap.clear();
    char four[4] = {'w', 'x', 'y', 'z'};
    char out[16];
    EXPECT_EQ(str_escape_tab_zz_buf(four, sizeof four, out, sizeof out), -1);
    EXPECT_STREQ(out, "\\0\\0");
    EXPECT_TRUE(cap.contains("[wxyz] error: not zz end")) << cap.text();

    // the double NUL lies just past the length
    cap.clear();
    std::string late("ab\0\0", 4);
    EXPECT_EQ(esc(late, 3, 64, &rc), "\\0\\0");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(esc(late, 4, 64, &rc), "ab\\0\\0");
    EXPECT_EQ(rc, 0);
}

TEST(Str2Escape, OverflowEmptiesOut)
{
    log_capture cap;
    std::string list("abcdef\0\0", 8);
    int rc = 0;
    // "abcdef\0\0" needs 10 characters and the NUL
    EXPECT_EQ(esc(list, 0, 10, &rc), "");
    EXPECT_EQ(rc, ERANGE);
    EXPECT_TRUE(cap.contains("buf_size=10")) << cap.text();
    EXPECT_EQ(esc(list, 0, 11, &rc), "abcdef\\0\\0");
    EXPECT_EQ(rc, 0);
}

TEST(Str2Escape, LongListMatchesPerByteOracle)
{
    // every byte value except NUL, then the end: 65536-length bound
    std::string list;
    for (int round = 0; round < 100; round++)
        for (int c = 1; c < 256; c++) list += (char)c;
    list += std::string("\0\0", 2);
    std::string want;
    for (size_t i = 0; i + 2 < list.size(); i++) {
        unsigned char c = (unsigned char)list[i];
        switch (c) {
        case '\b': want += "\\b"; break;
        case '\t': want += "\\t"; break;
        case '\n': want += "\\n"; break;
        case '\f': want += "\\f"; break;
        case '\r': want += "\\r"; break;
        case '\\': want += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) want += '\\';
            want += (char)c;
        }
    }
    want += "\\0\\0";
    std::vector<char> out(want.size() + 1);
    ASSERT_EQ(str_escape_tab_zz_buf(list.data(), 0, out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.data()), want);
}

TEST(Str2Escape, ZzIndex)
{
    const char list[] = "alpha\0beta\0\0gamma\0";
    EXPECT_EQ(str_zz_index(list, "alpha"), 0);
    EXPECT_EQ(str_zz_index(list, "beta"), 1);
    EXPECT_EQ(str_zz_index(list, "gamma"), -1);  // after the end of the list
    EXPECT_EQ(str_zz_index(list, "alp"), -1);
    EXPECT_EQ(str_zz_index(list, ""), -1);
    EXPECT_EQ(str_zz_index("\0", "x"), -1);
}
