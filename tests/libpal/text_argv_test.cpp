// Command-line splitting (quote and backslash rules, the two-pass
// protocol), joining, join/split round trips, and quoting of values.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

// The two passes the callers make: count, allocate, fill.
std::vector<std::string> split(const char *line)
{
    // Starts at -1, a value no successful count can give, so a first pass that leaves argc
    // untouched fails the check two lines below.
    int argc = -1;
    size_t chars = 0;
    // With both output arrays NULL the call only counts. n is the number of arguments, argc is one
    // more for the closing null pointer, and chars covers each argument's text plus its NUL: "prog
    // a b" gives 3, 4 and 5 + 2 + 2 = 9.
    int n = str_split_argv(line, NULL, NULL, &argc, &chars);
    EXPECT_EQ(argc, n + 1);
    // The slots are filled with a non-null text so that the later check on argv[n] proves the
    // second pass stored the null terminator itself.
    std::vector<char *> argv(argc, (char *)"unset");
    // One byte beyond the counted size holds a marker, which must still be there after the fill.
    std::vector<char> buf(chars + 1, '#');
    int argc2 = -1;
    size_t chars2 = 0;
    EXPECT_EQ(str_split_argv(line, argv.data(), buf.data(), &argc2, &chars2), n);
    EXPECT_EQ(argc2, argc);
    EXPECT_EQ(chars2, chars);
    EXPECT_EQ(argv[n], nullptr);
    EXPECT_EQ(buf[chars], '#') << "wrote past the counted size";
    std::vector<std::string> out;
    size_t used = 0;
    // The lengths, each with its NUL, must add up to exactly chars, so the count is neither short
    // nor merely an upper bound. An empty argument still costs one byte: the line with the empty
    // quoted argument needs 5 + 1 + 2 = 8.
    for (int i = 0; i < n; i++) {
        out.emplace_back(argv[i]);
        used += out.back().size() + 1;
    }
    EXPECT_EQ(used, chars);
    return out;
}

using args = std::vector<std::string>;

} // namespace

TEST(TextArgv, SplitTable)
{
    struct split_case {
        const char *line;
        args want;
    };
    // Backslashes count only in front of a quote: each pair becomes one backslash, and an odd one
    // left over makes the quote literal. Three plus a quote therefore give one backslash and a
    // plain quote, while four give two and the quote opens a quoted part.
    const split_case cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"prog \"hello world\" x", {"prog", "hello world", "x"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},          // 3 backslashes + quote
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},        // 2 backslashes + quote toggles
        {"prog a\\\\\\\\\"b c\"", {"prog", "a\\\\b c"}},  // 4 backslashes + quote
        {"prog a\\b c\\\\d", {"prog", "a\\b", "c\\\\d"}}, // no quote behind: literal
        {"prog \\\"x y", {"prog", "\"x", "y"}},
        {"\"C:\\Program Files\\q.exe\" arg", {"C:\\Program Files\\q.exe", "arg"}},
        {"'pro g'\\ x", {"pro g\\", "x"}},
        {"prog \"a\"\"b c\"", {"prog", "a\"b c"}},         // doubled quote inside quotes
        {"prog 'it''s' x", {"prog", "it's", "x"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog 'single quoted'", {"prog", "single quoted"}},
        {"prog \"open to the end", {"prog", "open to the end"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {" \t prog\t a \t", {"prog", "a"}},
        {"prog", {"prog"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(split(c.line), c.want) << "line [" << c.line << "]";
    // A NULL line answers -1, which keeps it apart from an empty or blank line, where the count is
    // 0.
    EXPECT_EQ(str_split_argv(NULL, NULL, NULL, NULL, NULL), -1);
}

TEST(TextArgv, JoinQuotesArgumentsWithBlanks)
{
    // A blank makes the join add quotes, a tab does not. Every argument is followed by one blank,
    // the last included, so the empty one shows up only as a second blank before bs=1M.
    const char *argv[] = {"qvdd", "if=/dev/a b", "of=x\ty", "", "bs=1M"};
    char out[128] = "old";
    ASSERT_EQ(str_join_argv(5, argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "qvdd \"if=/dev/a b\" of=x\ty  bs=1M ");
    ASSERT_EQ(str_join_argv(0, argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "");

    log_capture cap;
    // "qvdd " fits in ten bytes but the quoted second argument does not. The result must then be
    // empty, not a command line cut after its first word.
    char small[10];
    EXPECT_EQ(str_join_argv(2, argv, small, sizeof small), ERANGE);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("buf_size=10")) << cap.text();
}

TEST(TextArgv, JoinRefusesArgumentsAbove4095Characters)
{
    std::string ok(4095, 'a'), big(4096, 'b');
    // Large enough for both joins, so the refusal below comes from the length of a single argument
    // and not from a full buffer. The logged 4097 is 4096 characters plus the NUL.
    std::vector<char> out(10000);
    const char *a1[] = {ok.c_str()};
    ASSERT_EQ(str_join_argv(1, a1, out.data(), out.size()), 0);
    EXPECT_EQ(strlen(out.data()), 4096u);

    log_capture cap;
    const char *a2[] = {"x", big.c_str()};
    EXPECT_EQ(str_join_argv(2, a2, out.data(), out.size()), ERANGE);
    EXPECT_STREQ(out.data(), "");
    EXPECT_TRUE(cap.contains("need_size=4097")) << cap.text();
}

TEST(TextArgv, JoinThenSplitRoundTrips)
{
    // What the join can carry: no quotes or tabs, no empty arguments, and no
    // backslash right before the closing quote of a quoted argument.
    static const char alphabet[] = "ab/\\ .=-";
    // The fixed seed repeats the same 2000 cases on every run, so a failure can be reproduced.
    std::mt19937 rng(3);
    for (int n = 0; n < 2000; n++) {
        args in;
        int count = 1 + (int)(rng() % 5);
        for (int i = 0; i < count; i++) {
            std::string a;
            int len = 1 + (int)(rng() % 8);
            for (int k = 0; k < len; k++) a += alphabet[rng() % (sizeof alphabet - 1)];
            if (a.find_first_not_of(' ') == std::string::npos) a = "x" + a;
            // Joined in quotes, a trailing backslash would stand before the closing quote and turn
            // it into a literal one. The first argument keeps its backslash, so the round trip
            // also requires that its closing quote still closes there.
            if (a.find(' ') != std::string::npos && i > 0 && a.back() == '\\') a += 'z';
            in.push_back(a);
        }
        std::vector<const char *> ptrs;
        for (auto &a : in) ptrs.push_back(a.c_str());
        // Five arguments of at most 9 characters, each with two quotes and a blank, take 60 bytes
        // plus the NUL, so the line always fits.
        char line[256];
        ASSERT_EQ(str_join_argv(count, ptrs.data(), line, sizeof line), 0);
        EXPECT_EQ(split(line), in) << "line [" << line << "]";
    }
}

TEST(TextQuote, QuoteIfNeeded)
{
    struct quote_case {
        const char *in;
        const char *out;
    };
    // Blank, '#' and ';' call for quotes, a tab does not. A text that already starts with a quote
    // is passed through even though it holds a blank, and NULL is treated like the empty text.
    static const quote_case cases[] = {
        {"", "\"\""},
        {NULL, "\"\""},
        {"plain", "plain"},
        {"a b", "\"a b\""},
        {"a#b", "\"a#b\""},
        {"x;y", "\"x;y\""},
        {"\"already quoted", "\"already quoted"},
        {"tab\tonly", "tab\tonly"},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(str_quote_if_need(c.in, out, sizeof out), 0);
        EXPECT_STREQ(out, c.out) << (c.in ? c.in : "(null)");
    }

    char out[16];
    // The caller's set replaces the default one: with only "|" in it, a blank no longer leads to
    // quotes.
    EXPECT_EQ(str_quote_if("a|b", "|", '\'', out, sizeof out), 0);
    EXPECT_STREQ(out, "'a|b'");
    EXPECT_EQ(str_quote_if("a b", "|", '\'', out, sizeof out), 0);
    EXPECT_STREQ(out, "a b");

    log_capture cap;
    char small[4];
    // "a b" needs 3 characters, 2 quotes and a NUL, 6 bytes in all. "abcd" gets no quotes but
    // still needs 5, so the plain copy has to check the size as well.
    EXPECT_EQ(str_quote_if_need("a b", small, sizeof small), ERANGE);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(str_quote_if_need("abcd", small, sizeof small), ERANGE);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("buf_size=4")) << cap.text();
}
