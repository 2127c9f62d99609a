// Growable text, the tail buffer of recent lines, the last-of-a-set search
// and the console colour sequences.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pal.h"

namespace {

struct str_buf_deleter {
    void operator()(str_buf *b) const { str_buf_free(b); }
};
using str_buf_ptr = std::unique_ptr<str_buf, str_buf_deleter>;

bool zero_beyond_text(const str_buf *b)
{
    for (uint64_t i = b->len; i < b->cap; i++)
        if (b->data[i] != 0) return false;
    return true;
}

TEST(StrBuf, NewIsEmptyWithInitialCapacity)
{
    str_buf_ptr b(str_buf_new());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->cap, 4096u);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_data(b.get()), nullptr);
    EXPECT_TRUE(zero_beyond_text(b.get()));
}

TEST(StrBuf, GrowsByFourThenByTwo)
{
    str_buf_ptr b(str_buf_new());
    std::string a(5000, 'a');
    ASSERT_EQ(str_buf_add(b.get(), a.data(), a.size()), 0);
    EXPECT_EQ(b->cap, 16384u);
    std::string c(70000, 'c');
    ASSERT_EQ(str_buf_add(b.get(), c.data(), c.size()), 0);
    EXPECT_EQ(b->cap, 131072u);
    EXPECT_EQ(b->len, 75000u);
    EXPECT_EQ(std::string(str_buf_data(b.get())), a + c);
    EXPECT_TRUE(zero_beyond_text(b.get()));
}

TEST(StrBuf, ExactFitDoesNotGrow)
{
    str_buf_ptr b(str_buf_new());
    std::string a(4095, 'a');  // 4095 + NUL fills the 4096 bytes
    ASSERT_EQ(str_buf_add(b.get(), a.data(), a.size()), 0);
    EXPECT_EQ(b->cap, 4096u);
    ASSERT_EQ(str_buf_add_chr(b.get(), 'b'), 0);
    EXPECT_EQ(b->cap, 16384u);
}

TEST(StrBuf, AppendsAndClear)
{
    str_buf_ptr b(str_buf_new());
    EXPECT_EQ(str_buf_add(b.get(), "xyz", 0), 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_add_str(b.get(), "ab"), 0);
    EXPECT_EQ(str_buf_add_chr(b.get(), 'c'), 0);
    EXPECT_EQ(str_buf_printf(b.get(), "-%d-%s", 42, "x"), 5);
    EXPECT_STREQ(str_buf_data(b.get()), "abc-42-x");
    EXPECT_EQ(str_buf_printf(b.get(), "%s", ""), 0);
    EXPECT_STREQ(str_buf_data(b.get()), "abc-42-x");

    str_buf_clear(b.get());
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_data(b.get()), nullptr);
    EXPECT_TRUE(zero_beyond_text(b.get()));
    EXPECT_EQ(str_buf_add_str(b.get(), "q"), 0);
    EXPECT_STREQ(str_buf_data(b.get()), "q");
}

TEST(StrBuf, AddCharNotExistTail)
{
    str_buf_ptr b(str_buf_new());
    EXPECT_EQ(str_buf_add_chr_not_exist_tail(b.get(), '\n'), 0);
    EXPECT_STREQ(str_buf_data(b.get()), "\n");
    EXPECT_EQ(str_buf_add_chr_not_exist_tail(b.get(), '\n'), 0);
    EXPECT_STREQ(str_buf_data(b.get()), "\n");
    str_buf_add_str(b.get(), "a");
    str_buf_add_chr_not_exist_tail(b.get(), '\n');
    EXPECT_STREQ(str_buf_data(b.get()), "\na\n");
}

TEST(StrBuf, DetachHandsOverTextOrNull)
{
    str_buf *b = str_buf_new();
    str_buf_add_str(b, "kept");
    char *text = str_buf_detach(b);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "kept");
    os_free(text);

    EXPECT_EQ(str_buf_detach(str_buf_new()), nullptr);
    str_buf *w = str_buf_new();
    str_buf_add_str(w, "secret");
    str_buf_free_wipe(w);
}

// ---- tail buffer -------------------------------------------------------------
struct tail_case {
    const char *name;
    size_t size;
    const char *before;  // text added first ("" for none)
    const char *add;
    int ret;
    const char *after;
};

TEST(StrTailBuf, DropsJustEnoughWholeLines)
{
    static const tail_case cases[] = {
        // 3 lines fill 15 of 16 bytes; a 4-byte line must free >= 4 bytes:
        // the first line (5 bytes) is enough.
        {"drop_one", 16, "aaaa\nbbbb\ncccc\n", "ddd\n", 0, "bbbb\ncccc\nddd\n"},
        // a 7-byte line needs two of the 5-byte lines
        {"drop_two", 16, "aaaa\nbbbb\ncccc\n", "dddddd\n", 0, "cccc\ndddddd\n"},
        // needs everything kept so far
        {"drop_all", 16, "aaaa\nbbbb\ncccc\n", "ddddddddddddd\n", 0, "ddddddddddddd\n"},
        // the dropped lines hold at least as many bytes as the new one,
        // even where fewer would make room
        {"frees_new_length", 16, "aaaa\nbbbb\n", "cccccc\n", 0, "cccccc\n"},
        // fits without dropping
        {"fits", 16, "aaaa\n", "bbbb\n", 0, "aaaa\nbbbb\n"},
        // longer than the buffer: refused, buffer as it was
        {"too_long", 16, "aaaa\n", "0123456789abcdef\n", -1, "aaaa\n"},
        // exactly size bytes cannot fit with the NUL
        {"size_long", 16, "", "0123456789abcde\n", -1, ""},
        // size - 1 bytes fit into an empty buffer
        {"size_minus_one", 16, "", "0123456789abcd\n", 0, "0123456789abcd\n"},
        // a full buffer without any line end stays as it is
        {"no_line_end", 16, "aaaaaaaaaaaaaa", "bb\n", -1, "aaaaaaaaaaaaaa"},
        // a newline too early to free enough room is not used
        {"early_newline", 16, "a\nbbbbbbbbbbbb", "cccc\n", -1, "a\nbbbbbbbbbbbb"},
    };
    for (const tail_case &c : cases) {
        SCOPED_TRACE(c.name);
        char mem[64];
        memset(mem, 'x', sizeof mem);
        str_tail_buf t;
        str_tail_buf_init(&t, mem, c.size);
        EXPECT_STREQ(t.buf, "");
        if (*c.before) {
            ASSERT_EQ(str_tail_buf_add(&t, c.before), 0);
        }
        EXPECT_EQ(str_tail_buf_add(&t, c.add), c.ret);
        EXPECT_STREQ(t.buf, c.after);
        EXPECT_EQ(t.len, strlen(c.after));
        EXPECT_EQ(mem[c.size], 'x');  // nothing written past the buffer
    }
}

TEST(StrTailBuf, KeepsNewestLinesOverManyAdds)
{
    char mem[100];
    str_tail_buf t;
    str_tail_buf_init(&t, mem, sizeof mem);
    std::string all;
    for (int i = 0; i < 200; i++) {
        char line[32];
        snprintf(line, sizeof line, "line %03d\n", i);
        ASSERT_EQ(str_tail_buf_add(&t, line), 0);
        all += line;
        ASSERT_LT(t.len, sizeof mem);
        // always a whole-line suffix of everything added
        std::string kept(t.buf);
        ASSERT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0);
        ASSERT_TRUE(kept.empty() || kept.find("line") == 0);
    }
}

TEST(StrRfindAny, LastOfSet)
{
    const char *p = "a/b\\c/d";
    EXPECT_EQ(str_rfind_any(p, "/\\"), p + 5);
    EXPECT_EQ(str_rfind_any(p, "\\"), p + 3);
    EXPECT_EQ(str_rfind_any(p, "xyz"), nullptr);
    EXPECT_EQ(str_rfind_any("", "/"), nullptr);
    EXPECT_EQ(str_rfind_any(p, ""), nullptr);
}

// ---- colours -------------------------------------------------------------------
std::string color_out(int index, const char *text)
{
    char *mem = NULL;
    size_t len = 0;
    FILE *fp = open_memstream(&mem, &len);
    EXPECT_EQ(os_color_fputs(index, text, fp), 0);
    fclose(fp);
    std::string s(mem, len);
    free(mem);
    return s;
}

TEST(OsColor, SequencesByIndex)
{
    static const struct {
        int index;
        const char *seq;
    } rows[] = {
        {2, "\033[07;37m"}, {3, "\033[32m"}, {4, "\033[37m"},    {5, "\033[36m"},       {6, "\033[37m"},
        {7, "\033[01;33m"}, {8, "\033[01;31m"}, {9, "\033[01;07;31m"}, {12, "\033[37m"}, {-1, "\033[37m"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_STREQ(os_color_code(r.index), r.seq);
        EXPECT_EQ(color_out(r.index, "line\n"), std::string(r.seq) + "line\n\033[0m");
    }
    EXPECT_EQ(color_out(0, "plain\n"), "plain\n");
}

TEST(OsColor, FprintfCutsAt8192)
{
    char *mem = NULL;
    size_t len = 0;
    FILE *fp = open_memstream(&mem, &len);
    std::string big(9000, 'z');
    EXPECT_EQ(os_color_fprintf(fp, 8, "%s", big.c_str()), 0);
    fclose(fp);
    std::string s(mem, len);
    free(mem);
    EXPECT_EQ(s, "\033[01;31m" + std::string(8191, 'z') + "\033[0m");
}

} // namespace
