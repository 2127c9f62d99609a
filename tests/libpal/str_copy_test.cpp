// Bounded copy, concatenation and formatting: results, what the buffer
// holds afterwards and the overflow lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

// A buffer with a guard area behind the size the call is told about, so a
// write past the size shows up as a changed guard byte.
struct guarded {
    static constexpr size_t guard = 16;
    char mem[256 + guard];
    size_t size;
    // n must be at least 1, as n - 1 would wrap around at 0, and at most 256, so that the guard
    // area still lies inside mem.
    explicit guarded(size_t n, const char *init = "") : size(n)
    {
        memset(mem, 'G', sizeof mem);
        // the initial text is cut to the size so the guard starts intact
        size_t len = std::min(strlen(init), n - 1);
        memcpy(mem, init, len);
        mem[len] = '\0';
    }
    // Looks at the 16 bytes directly behind size; a write further out would not be noticed.
    bool guard_intact() const
    {
        for (size_t i = size; i < size + guard; i++)
            if (mem[i] != 'G') return false;
        return true;
    }
};

// One row for both copy forms. ret is the call's own answer, 0 or ERANGE, and after is the text
// left in the buffer.
struct copy_case {
    const char *src;
    size_t size;
    int err;           // error form (1) or truncating form (0)
    int ret;
    const char *after;
    const char *log;   // expected overflow line, or NULL for none
};

} // namespace

TEST(StrSafecopy, Table)
{
    // The text needs its length plus one byte for the NUL. "abcd" in 4 bytes needs 5, so the error
    // form empties the buffer and logs, while the truncating form puts "0123456789" into 10 bytes
    // as nine digits and stays silent.
    static const copy_case cases[] = {
        {"", 1, 1, 0, "", NULL},
        {"abc", 4, 1, 0, "abc", NULL},
        {"abcd", 4, 1, ERANGE, "", "buf_size=4 need_size=5 head=[abcd]"},
        {"0123456789", 10, 1, ERANGE, "", "buf_size=10 need_size=11 head=[0123456789]"},
        {"0123456789", 10, 0, 0, "012345678", NULL},
        {"0123456789", 11, 0, 0, "0123456789", NULL},
        {"x", 1, 0, 0, "", NULL},
        {"x", 1, 1, ERANGE, "", "buf_size=1 need_size=2 head=[x]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size) + " err " + std::to_string(c.err));
        // A new capture for each row keeps the lines of earlier rows out of the count and the
        // search.
        log_capture cap;
        // Starting from "old", cut to the size, makes an emptied buffer differ from an untouched
        // one.
        guarded b(c.size, "old");
        // Cleared so that an ERANGE left by an earlier row can't satisfy the check below.
        errno = 0;
        int r = c.err ? str_safecopy(b.mem, b.size, c.src) : str_safecopy2(b.mem, b.size, c.src);
        EXPECT_EQ(r, c.ret);
        EXPECT_STREQ(b.mem, c.after);
        EXPECT_TRUE(b.guard_intact());
        if (c.log) {
            EXPECT_EQ(errno, ERANGE);
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
            EXPECT_TRUE(cap.contains("[release no stack info]")) << cap.text();
        } else {
            EXPECT_EQ(cap.count(), 0u) << cap.text();
        }
    }
}

TEST(StrSafecopy, StopsAtTheSourceNul)
{
    // Bytes behind the copied NUL stay untouched: the copy touches no more
    // than it needs.
    guarded b(16);
    memset(b.mem, 'Z', 16);
    EXPECT_EQ(str_safecopy(b.mem, b.size, "ab"), 0);
    // The explicit length 5 is needed because the expected bytes contain a NUL: 'a', 'b', NUL,
    // then two untouched 'Z'.
    EXPECT_EQ(std::string(b.mem, 5), std::string("ab\0ZZ", 5));
}

TEST(StrSafecopy, SourceWithoutNulIsReadOnlyUpToSize)
{
    // The source array has no NUL: measuring it first would read past its
    // end (caught by the address sanitizer); the truncating copy must not.
    const char src[4] = {'a', 'b', 'c', 'd'};
    char dst[4];
    EXPECT_EQ(str_safecopy2(dst, sizeof dst, src), 0);
    EXPECT_STREQ(dst, "abc");
    // This form takes the size last and answers the number of characters stored, 3 here, where
    // str_safecopy2 answers 0 even when it cuts.
    EXPECT_EQ(str_safecopy_len(dst, src, sizeof dst), 3u);
}

TEST(StrSafecopy, SameBufferIsANoOp)
{
    char b[4] = "abc";
    // "abc" needs 4 bytes and the size given is 2, so the answer 0 and the unchanged text show
    // that equal pointers are not treated as an overflow.
    EXPECT_EQ(str_safecopy(b, 2, b), 0);
    EXPECT_STREQ(b, "abc");
}

TEST(StrSafecopy, SourceInsideTheDestinationMovesDown)
{
    char b[16] = "0123456789";
    // The 7 bytes from offset 4 overlap their target at offset 0, so the result depends on a copy
    // that copes with overlapping ranges.
    EXPECT_EQ(str_safecopy(b, sizeof b, b + 4), 0);
    EXPECT_STREQ(b, "456789");
}

TEST(StrSafecopy, MaxCountAndLen)
{
    char b[8];
    // The fourth argument caps how many source characters are taken and the fifth picks the error
    // form. A cap of 3 on "abcdef" is no overflow: three characters and the NUL fit. A cap beyond
    // the source's length changes nothing.
    EXPECT_EQ(str_safecopy_imp(b, sizeof b, "abcdef", 3, 1), 0);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(str_safecopy_imp(b, sizeof b, "ab", 5, 1), 0);
    EXPECT_STREQ(b, "ab");
    EXPECT_EQ(str_safecopy_len(b, "0123456789", sizeof b), 7u);
    EXPECT_STREQ(b, "0123456");
    EXPECT_EQ(str_safecopy_len(b, "xy", sizeof b), 2u);

    log_capture cap;
    // need_size follows the cap, 6 + 1 = 7, and not the 8 characters of the source, while head
    // still shows the text beyond the cap.
    EXPECT_EQ(str_safecopy_imp(b, 4, "abcdefgh", 6, 1), ERANGE);
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=7 head=[abcdefgh]")) << cap.text();
}

TEST(StrSafecopy, HeadIsCutAndLosesLineBreaks)
{
    log_capture cap;
    std::string src = "line one\r\nline two\nline three is long enough to cut";
    char b[8];
    EXPECT_EQ(str_safecopy(b, sizeof b, src.c_str()), ERANGE);
    // the first 31 bytes, then CR and LF removed
    std::string head = src.substr(0, 31);
    std::erase(head, '\r');
    std::erase(head, '\n');
    EXPECT_TRUE(cap.contains("buf_size=8 need_size=" + std::to_string(src.size() + 1) + " head=[" + head + "]"))
        << cap.text();
}

TEST(StrSafecat, Table)
{
    // size is that of the whole buffer, not the room left behind before.
    struct cat_case {
        const char *before, *src;
        size_t size;
        int err, ret;
        const char *after, *log;
    };
    // The need is old text plus new text plus NUL: "hello " and "world" take 6 + 5 + 1 = 12. When
    // that is too much, the error form empties the whole buffer, earlier text included, and logs
    // just the appended text as head. The truncating form fills up to size - 1, as in "hello w".
    static const cat_case cases[] = {
        {"hello ", "world", 8, 1, ERANGE, "", "buf_size=8 need_size=12 head=[world]"},
        {"hello ", "world", 8, 0, 0, "hello w", NULL},
        {"hello ", "world", 12, 1, 0, "hello world", NULL},
        {"hello ", "world", 12, 0, 0, "hello world", NULL},
        {"hello ", "world!", 12, 1, ERANGE, "", "buf_size=12 need_size=13 head=[world!]"},
        {"", "abc", 4, 1, 0, "abc", NULL},
        {"abc", "", 4, 1, 0, "abc", NULL},
        {"abc", "d", 4, 1, ERANGE, "", "buf_size=4 need_size=5 head=[d]"},
        {"abc", "d", 4, 0, 0, "abc", NULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.before) + "+" + c.src + " size " + std::to_string(c.size));
        log_capture cap;
        // Each before text fits its size, so the constructor does not cut it and the call sees it
        // whole.
        guarded b(c.size, c.before);
        errno = 0;
        int r = c.err ? str_safecat(b.mem, b.size, c.src) : str_safecat2(b.mem, b.size, c.src);
        EXPECT_EQ(r, c.ret);
        EXPECT_STREQ(b.mem, c.after);
        EXPECT_TRUE(b.guard_intact());
        if (c.log) {
            EXPECT_EQ(errno, ERANGE);
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        } else {
            EXPECT_EQ(cap.count(), 0u) << cap.text();
        }
    }
}

TEST(StrSafecat, SourceWithoutNulIsReadOnlyUpToRoom)
{
    // "ab" leaves room for two characters in the 5 bytes beside the NUL, so 'x' and 'y' go in. The
    // array ends after 'z', and looking for a NUL there would read past it.
    const char src[3] = {'x', 'y', 'z'};
    char dst[5] = "ab";
    EXPECT_EQ(str_safecat2(dst, sizeof dst, src), 0);
    EXPECT_STREQ(dst, "abxy");
}

TEST(StrSafecat, MaxCountAndChr)
{
    char b[8] = "ab";
    // The cap limits the appended characters, not the total: two of "cdefgh" join "ab".
    EXPECT_EQ(str_safecat_imp(b, sizeof b, "cdefgh", 2, 1), 0);
    EXPECT_STREQ(b, "abcd");
    EXPECT_EQ(str_safecat_chr(b, sizeof b, '/'), 0);
    EXPECT_STREQ(b, "abcd/");
    EXPECT_EQ(str_safecat_chr(b, sizeof b, 'x'), 0);
    EXPECT_EQ(str_safecat_chr(b, sizeof b, 'y'), 0);
    EXPECT_STREQ(b, "abcd/xy");
    log_capture cap;
    // The 7 characters of "abcd/xy" and their NUL fill all 8 bytes, so one more needs 9. Like the
    // text form, the call empties the buffer.
    EXPECT_EQ(str_safecat_chr(b, sizeof b, 'z'), ERANGE);
    EXPECT_STREQ(b, "");
    EXPECT_TRUE(cap.contains("buf_size=8 need_size=9 head=[z]")) << cap.text();
}

TEST(StrSafecat, AppendingTheBufferToItself)
{
    char b[8] = "abc";
    // The first appended byte overwrites the NUL that ends the source as well, so the source
    // length has to be settled before the copy starts; a loop waiting for that NUL would run on.
    EXPECT_EQ(str_safecat(b, sizeof b, b), 0);
    EXPECT_STREQ(b, "abcabc");
    // b + 4 is "bc", but 6 of the 7 usable characters are taken, so one 'b' goes in.
    EXPECT_EQ(str_safecat2(b, sizeof b, b + 4), 0);
    EXPECT_STREQ(b, "abcabcb");

    log_capture cap;
    char c[6] = "abc";
    EXPECT_EQ(str_safecat(c, sizeof c, c), ERANGE);
    EXPECT_STREQ(c, "");
    // The need is 3 + 3 + 1 = 7. Source and destination are the same buffer, so head can show
    // "abc" only if it is taken before the buffer is emptied.
    EXPECT_TRUE(cap.contains("buf_size=6 need_size=7 head=[abc]")) << cap.text();
}

TEST(StrSprintf, ResultsAndOverflow)
{
    log_capture cap;
    char b[16];
    EXPECT_EQ(str_sprintf_s(b, sizeof b, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(b, "42-x");
    // An exact fit: four characters and the NUL in 5 bytes are no overflow.
    EXPECT_EQ(str_sprintf_s(b, 5, "%s", "abcd"), 4);
    EXPECT_STREQ(b, "abcd");
    EXPECT_EQ(cap.count(), 0u);

    // On overflow the answer is the length the full text would have had, 6, so a caller detects it
    // by an answer not below the size. The buffer is emptied, and need_size adds the NUL.
    EXPECT_EQ(str_sprintf_s(b, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(b, "");
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=7 fmt=[%s]")) << cap.text();
    EXPECT_TRUE(cap.contains("[release no stack info]"));
}

static int vsp(char *dst, size_t size, int err, const char *fmt, ...) PL_PRINTF(4, 5);
// Wraps the arguments in the va_list that str_vsprintf_s_imp takes, so that the tests can pass err
// = 0 for the truncating form.
static int vsp(char *dst, size_t size, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = str_vsprintf_s_imp(dst, size, fmt, ap, err);
    va_end(ap);
    return n;
}

TEST(StrSprintf, TruncatingWorker)
{
    log_capture cap;
    char b[6];
    // Here the answer is the length stored, 5, not the 11 characters of the full text, so a cut
    // can't be seen from it.
    EXPECT_EQ(vsp(b, sizeof b, 0, "%s world", "hello"), 5);
    EXPECT_STREQ(b, "hello");
    EXPECT_EQ(vsp(b, sizeof b, 0, "%s", "hi"), 2);
    EXPECT_STREQ(b, "hi");
    EXPECT_EQ(cap.count(), 0u);
}

TEST(StrSprintf, FormattingFailureEmptiesAndLogs)
{
    // A lone surrogate has no multi-byte form in any locale: the formatter
    // answers -1 with EILSEQ.
    const wchar_t bad[] = {(wchar_t)0xd800, 0};
    char probe[16];
    // The test rests on the C library refusing this character, so that is tried first, and the
    // test is skipped where it formats.
    if (snprintf(probe, sizeof probe, "%ls", bad) >= 0) GTEST_SKIP() << "the C library formats a lone surrogate";

    log_capture cap;
    char b[16] = "old";
    int n = str_sprintf_s(b, sizeof b, "%ls", bad);
    EXPECT_LT(n, 0);
    EXPECT_STREQ(b, "");
    // A formatting failure logs the error number in place of need_size, as there is no length to
    // report.
    EXPECT_TRUE(cap.contains("buf_size=16 fmt=[%ls] eno=[" + std::to_string(EILSEQ) + "] [")) << cap.text();

    // the appending form leaves the earlier text and answers -1
    char c[16] = "ab";
    EXPECT_EQ(strcat_printf(c, sizeof c, "%ls", bad), -1);
    EXPECT_STREQ(c, "ab");
}

TEST(StrcatPrintf, AppendsAndReports)
{
    log_capture cap;
    char b[16] = "ab";
    // The answer is the new total length, 2 + 3 = 5, not the number of characters added.
    EXPECT_EQ(strcat_printf(b, sizeof b, "%d", 123), 5);
    EXPECT_STREQ(b, "ab123");
    EXPECT_EQ(strcat_printf(b, sizeof b, "%s", ""), 5);
    EXPECT_EQ(cap.count(), 0u);

    // overflow: only the appended part goes, the earlier text stays
    char c[4] = "ab";
    EXPECT_GE(strcat_printf(c, sizeof c, "%s", "xyz"), (int)sizeof c);
    EXPECT_STREQ(c, "ab");
    // The numbers describe the appended part: 4 - 2 = 2 bytes are left from the old NUL on, and
    // "xyz" needs 4.
    EXPECT_TRUE(cap.contains("buf_size=2 need_size=4 fmt=[%s]")) << cap.text();
}

TEST(StrcatPrintf, TruncatingForm)
{
    log_capture cap;
    char b[4] = "ab";
    EXPECT_EQ(strcat_printf2(b, sizeof b, "%s", "xyz"), 3);
    EXPECT_STREQ(b, "abx");
    // a full buffer still has its NUL: nothing more fits, length stays
    EXPECT_EQ(strcat_printf2(b, sizeof b, "%s", "q"), 3);
    EXPECT_STREQ(b, "abx");
    char e[4] = "";
    EXPECT_EQ(strcat_printf2(e, sizeof e, "%d", 7), 1);
    EXPECT_STREQ(e, "7");
    EXPECT_EQ(cap.count(), 0u);
}

TEST(StrcatPrintf, NoNulInBufferAnswersMinusOneSilently)
{
    log_capture cap;
    // None of the 4 bytes is a NUL, so the end of the earlier text can't be found. Both forms give
    // up without writing or logging, whereas str_safecat ends the process on such a buffer.
    char b[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strcat_printf(b, sizeof b, "%s", "x"), -1);
    EXPECT_EQ(strcat_printf2(b, sizeof b, "%s", "x"), -1);
    EXPECT_EQ(std::string(b, 4), "abcd");
    EXPECT_EQ(cap.count(), 0u);
}

TEST(StrAddChrNotExistTail, Table)
{
    struct tail_case {
        const char *before;
        size_t size;
        const char *after;
    };
    // When there is no room to append, the last character gives way: "abc" in 4 bytes becomes
    // "ab/", and "a" in 2 bytes becomes "/". A text that already ends in the character stays, even
    // in a full buffer.
    static const tail_case cases[] = {
        {"", 4, "/"},     {"a/", 4, "a/"},  {"abc", 4, "ab/"}, {"ab/", 4, "ab/"},
        {"ab", 4, "ab/"}, {"a", 2, "/"},    {"/", 2, "/"},     {"", 2, "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.before) + " size " + std::to_string(c.size));
        guarded b(c.size, c.before);
        EXPECT_EQ(str_add_chr_not_exist_tail(b.mem, b.size, '/'), 0);
        EXPECT_STREQ(b.mem, c.after);
        EXPECT_TRUE(b.guard_intact());
    }
}

TEST(StrAddChrNotExistTail, SizeBelowTwoIsASoftCheck)
{
    log_capture cap;
    char b[1] = "";
    // One byte can't hold both the character and the NUL. The check logs and answers -1, and the
    // process goes on.
    EXPECT_EQ(str_add_chr_not_exist_tail(b, sizeof b, '/'), -1);
    EXPECT_STREQ(b, "");
    EXPECT_TRUE(cap.contains("expr[len+1 <= slen || slen >= 2]: chk_assert failed")) << cap.text();
}

TEST(StrGetHead, CutsAndDropsLineBreaks)
{
    char out[8];
    EXPECT_EQ(str_get_head("ab\r\ncd\nefghij", out, sizeof out), out);
    EXPECT_STREQ(out, "abcd");   // 7 bytes copied, then 3 removed
    EXPECT_STREQ(str_get_head("xy", out, sizeof out), "xy");
    // With a size of 1 there is room for the NUL alone.
    EXPECT_STREQ(str_get_head("xy", out, 1), "");
}
