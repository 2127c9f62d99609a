// Prefix, suffix, word and set searches, tokens, small edits and dotted
// version texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "pal.h"

TEST(Str2Ver, CompareTable)
{
    struct row {
        const char *a, *b;
        int cmp;
    };
    static const row rows[] = {
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"1.8.2", "1.8.2.0", 0},
        {"1.8.2", "1.7.7.0", 1},
        {"1.8.1.9", "1.8.2", -1},
        {"2", "1.65535.65535.65535", 1},
        {"0.9", "0.1", 0},              // a first part of 0 reads as 0
        {"1.2.3.4.5", "0", 0},          // five parts read as 0
        {"", "0.0", 0},
        {"1.8.2", "", 1},
        {"10.0.0.1", "9.99.99.99", 1},
        {"1.0.0.1", "1", 1},
        {"1.70000", "1.65535", 0},      // parts are held to 16 bits
        {"1.-3", "1.0", 0},
        {"1.2.0.0", "1.2", 0},
    };
    log_capture cap;  // bad parts log through str_atoi
    for (const auto &r : rows) {
        EXPECT_EQ(str_ver_cmp(r.a, r.b), r.cmp) << r.a << " vs " << r.b;
        // Swapping the arguments must flip the sign, which also pins the result to exactly -1, 0
        // or 1.
        EXPECT_EQ(str_ver_cmp(r.b, r.a), -r.cmp) << r.b << " vs " << r.a;
    }
}

TEST(Str2Ver, ValueLayout)
{
    // Each part takes 16 bits with the first at the top, so 1.8.2 packs to 0001 0008 0002 0000 in
    // hex and comparing the plain integers orders versions.
    EXPECT_EQ(str_ver_to_u64("1.8.2"), 0x0001000800020000ull);
    EXPECT_EQ(str_ver_to_u64("65535.1.2.3"), 0xffff000100020003ull);
    EXPECT_EQ(str_ver_to_u64("3"), 0x0003000000000000ull);
    // A malformed text and NULL both give 0, so the value alone does not tell them apart.
    EXPECT_EQ(str_ver_to_u64("1.2.3.4.5"), 0u);
    EXPECT_EQ(str_ver_to_u64(""), 0u);
    EXPECT_EQ(str_ver_to_u64(NULL), 0u);
}

TEST(Str2Tool, PrefixSuffixTable)
{
    struct row {
        const char *s, *fix;
        int starts, istarts, ends, iends;
    };
    // '@' and '`' differ only in the bit that separates upper from lower case, so folding by that
    // bit without a letter check would wrongly match them.
    static const row rows[] = {
        {"0X1F", "0x", 0, 1, 0, 0},
        {"0x1F", "0x", 1, 1, 0, 0},
        {"abc", "", 1, 1, 1, 1},
        {"", "a", 0, 0, 0, 0},
        {"ab", "abc", 0, 0, 0, 0},
        {"file.TXT", ".txt", 0, 0, 0, 1},
        {"file.txt", ".txt", 0, 0, 1, 1},
        {"a b", "a b", 1, 0, 1, 0},       // a blank in the compared part differs case-blind
        {"A\tB", "a\tb", 0, 0, 0, 0},
        {"abc", "abc", 1, 1, 1, 1},
        {"@", "`", 0, 0, 0, 0},           // not letters: no case folding
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("[") + r.s + "] [" + r.fix + "]");
        EXPECT_EQ(str_startswith(r.s, r.fix), r.starts);
        EXPECT_EQ(str_istartswith(r.s, r.fix), r.istarts);
        EXPECT_EQ(str_endswith(r.s, r.fix), r.ends);
        EXPECT_EQ(str_iendswith(r.s, r.fix), r.iends);
    }
}

TEST(Str2Tool, FindWordTable)
{
    struct row {
        const char *s, *w;
        int pos;   // -1: none
        int ipos;
    };
    // An underscore counts as part of a word, while '-', ',', ';' and '.' end one. In "set rwx rw"
    // the hit at 4 is rejected because an x follows, and the search has to go on to 8.
    static const row rows[] = {
        {"set rw on", "rw", 4, 4},
        {"set rwx rw", "rw", 8, 8},
        {"rw", "rw", 0, 0},
        {"_rw rw_ xrw", "rw", -1, -1},
        {"a,RW;b", "rw", -1, 2},
        {"a-rw.", "rw", 2, 2},
        {"abc", "", -1, -1},
        {"", "x", -1, -1},
    };
    for (const auto &r : rows) {
        const char *p = str_find_word(r.s, r.w);
        const char *ip = str_ifind_word(r.s, r.w);
        EXPECT_EQ(p ? (int)(p - r.s) : -1, r.pos) << r.s;
        EXPECT_EQ(ip ? (int)(ip - r.s) : -1, r.ipos) << r.s;
    }
    EXPECT_EQ(str_find_word("abc", NULL), nullptr);
    EXPECT_EQ(str_find_word(NULL, "abc"), nullptr);
}

TEST(Str2Tool, IstrAndFindAny)
{
    const char *s = "Content-Length: 5";
    EXPECT_EQ(str_istr(s, "content-length"), s);
    EXPECT_EQ(str_istr(s, "LENGTH"), s + 8);
    EXPECT_EQ(str_istr(s, ""), s);
    // The text ends while the pattern still has a 5 left, so a partial match at the end must not
    // count.
    EXPECT_EQ(str_istr(s, "length: 55"), nullptr);
    EXPECT_EQ(str_istr("", "a"), nullptr);

    const char *t = "key#x y;z";
    // The blank comes first in the set, so its position 5 wins over the '#' at 3.
    EXPECT_EQ(str_find_any(t, " #;"), t + 5);  // the set's order decides, not the text's
    EXPECT_EQ(str_find_any(t, "#;"), t + 3);
    EXPECT_EQ(str_find_any(t, "!"), nullptr);
    EXPECT_EQ(str_find_any(t, ""), nullptr);

    // the last-of-a-set search lives with the string buffer
    EXPECT_EQ(str_rfind_any(t, "#;"), t + 7);
}

TEST(Str2ToolDeathTest, IstrNullIsFatal)
{
    // EXPECT_EXIT runs the call in a child process, so the fatal exit with code 254 does not end
    // the test program; the pattern is looked for in the child's stderr.
    EXPECT_EXIT(str_istr(NULL, "a"), testing::ExitedWithCode(254), "pstr!=NULL");
    EXPECT_EXIT(str_istr("a", NULL), testing::ExitedWithCode(254), "psubstr!=NULL");
}

TEST(Str2Tool, SmallPredicatesAndEdits)
{
    // Found is 0 and not found is -1, so the result must not be used as a truth value.
    EXPECT_EQ(str_in_list("rw", "ro,rw,wo", ','), 0);
    EXPECT_EQ(str_in_list("ro", "ro,rw,wo", ','), 0);
    EXPECT_EQ(str_in_list("wo", "ro,rw,wo", ','), 0);
    // Whole items are compared: "r" begins both "ro" and "rw" but is not in the list.
    EXPECT_EQ(str_in_list("r", "ro,rw,wo", ','), -1);
    EXPECT_EQ(str_in_list("", "a,,b", ','), 0);
    EXPECT_EQ(str_in_list("", "a,b", ','), -1);
    EXPECT_EQ(str_in_list("a", "a", ','), 0);

    EXPECT_EQ(str_is_all_chr("----", '-'), 1);
    EXPECT_EQ(str_is_all_chr("--+-", '-'), 0);
    EXPECT_EQ(str_is_all_chr("", '-'), 0);

    EXPECT_EQ(str_is_ipv6("::1"), 1);
    EXPECT_EQ(str_is_ipv6("fe80::1%en0"), 1);
    EXPECT_EQ(str_is_ipv6("host:80"), 0);
    EXPECT_EQ(str_is_ipv6("host"), 0);

    // The edits write into the text in place, so these are arrays and not pointers to string
    // literals.
    char a[] = "a\\b\\c";
    EXPECT_STREQ(str_replace_chr(a, '\\', '/'), "a/b/c");
    char b[] = "dir/";
    EXPECT_STREQ(str_set_tail_chr(b, '\0'), "dir");
    // An empty text has no last character, so nothing may be written.
    char c[] = "";
    EXPECT_STREQ(str_set_tail_chr(c, 'x'), "");
}

TEST(Str2Tool, CtokTable)
{
    const char *s = "a=1;;bb=2";
    char out[8];
    // The returned pointer stands on the delimiter, not after it, so the caller continues from p +
    // 1.
    const char *p = str_ctok(s, ";", out, sizeof out);
    EXPECT_STREQ(out, "a=1");
    EXPECT_EQ(p, s + 3);
    // p + 1 is already the second ';', which yields an empty token instead of being skipped.
    p = str_ctok(p + 1, ";", out, sizeof out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(p, s + 4);
    p = str_ctok(p + 1, ";", out, sizeof out);
    EXPECT_STREQ(out, "bb=2");
    // After the last token the pointer stands on the terminator, so a loop must test for it before
    // stepping to p + 1.
    EXPECT_EQ(*p, '\0');
    EXPECT_EQ(p, s + strlen(s));

    // exactly size - 1 characters fit; size characters do not
    char four[4];
    EXPECT_NE(str_ctok("abc;", ";", four, sizeof four), nullptr);
    EXPECT_STREQ(four, "abc");
    log_capture cap;
    // Four characters plus the terminator need 5 bytes and the buffer has 4, so the call returns
    // null instead of a cut token.
    EXPECT_EQ(str_ctok("abcd;e", ";", four, sizeof four), nullptr);
    EXPECT_TRUE(cap.contains("need_len=5 req_len=4 head=[abcd;e]\n")) << cap.text();
}
