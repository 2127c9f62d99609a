// String vector: pushes under each flag, splitting by characters and by a
// separator text, maximum counts, re-splitting, sorting.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

// Turns the vector into owning strings so that a whole result compares in one EXPECT_EQ. It goes
// by count and never looks at the NULL behind the last item, so the tests check that end
// separately.
std::vector<std::string> items(const str_vector &v)
{
    std::vector<std::string> r;
    for (uint64_t i = 0; i < v.count; i++) r.emplace_back(v.items[i]);
    return r;
}

using sv = std::vector<std::string>;

}  // namespace

TEST(Str2Vector, SplitByCharactersTable)
{
    // want also gives the expected answer of the split, since that is the item count. A max of 0
    // sets no limit.
    struct row {
        const char *text, *seps;
        uint32_t flags;
        int max;
        sv want;
    };
    // With a limit, the last piece keeps the rest unsplit: "a,b,c,d" with max 2 gives "a" and
    // "b,c,d". Pieces dropped by STR_VEC_NO_EMPTY do not use up the limit, so ",,a,b" with max 2
    // still gives both letters. STR_VEC_UNIQUE counts an empty piece as a value like any other:
    // "a&b&a&&" keeps one "".
    const row rows[] = {
        {"a&&b", "&", STR_VEC_UNIQUE, 0, {"a", "", "b"}},
        {"a&&b", "&", STR_VEC_NO_EMPTY, 0, {"a", "b"}},
        {"a&&b", "&", 0, 0, {"a", "", "b"}},
        {"a&b&a&&", "&", STR_VEC_UNIQUE, 0, {"a", "b", ""}},
        {"a&b&A", "&", STR_VEC_UNIQUE | STR_VEC_ICASE, 0, {"a", "b"}},
        {"", "&", 0, 0, {""}},
        {"", "&", STR_VEC_NO_EMPTY, 0, {}},
        {"&", "&", 0, 0, {"", ""}},
        {"k=v;x y,z", ";, ", 0, 0, {"k=v", "x", "y", "z"}},
        {"abc", "", 0, 0, {"abc"}},
        {"a,b,c,d", ",", 0, 2, {"a", "b,c,d"}},
        {"a,b,c,d", ",", 0, 1, {"a,b,c,d"}},
        {"a,b,c,d", ",", 0, 4, {"a", "b", "c", "d"}},
        {"a,b", ",", 0, 9, {"a", "b"}},
        {",,a,b", ",", STR_VEC_NO_EMPTY, 2, {"a", "b"}},
        {"x&y", "&", STR_VEC_COPY, 0, {"x", "y"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("[") + r.text + "] seps [" + r.seps + "] flags " + std::to_string(r.flags));
        str_vector v;
        str_vector_init(&v, r.flags);
        // The third argument 0 splits at each single character found in seps; the next test passes
        // 1 to match the separator as a whole.
        int n = str_vector_split_ex(r.text, r.seps, 0, r.max, &v);
        EXPECT_EQ(n, (int)r.want.size());
        EXPECT_EQ(items(v), r.want);
        // Must stop the test on failure, because the next line reads through the pointer. It also
        // holds for the row that wants no items: the array then holds just the NULL.
        ASSERT_NE(v.items, nullptr);
        EXPECT_EQ(v.items[v.count], nullptr);
        str_vector_clear(&v);
    }
}

TEST(Str2Vector, SplitByTextTable)
{
    struct row {
        const char *text, *sep;
        int max;
        sv want;
    };
    // The separator is matched whole and from the left, so "a:::b" splits at the first two colons
    // and leaves ":b", and a lone CR or LF splits nothing.
    const row rows[] = {
        {"a\r\nb\r\nc", "\r\n", 0, {"a", "b", "c"}},
        {"a\r\nb\r\n", "\r\n", 0, {"a", "b", ""}},
        {"a\rb\nc", "\r\n", 0, {"a\rb\nc"}},
        {"a::b::c", "::", 2, {"a", "b::c"}},
        {"a:::b", "::", 0, {"a", ":b"}},
        {"abc", "", 0, {"abc"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        str_vector v;
        str_vector_init(&v, 0);
        EXPECT_EQ(str_vector_split_ex(r.text, r.sep, 1, r.max, &v), (int)r.want.size());
        EXPECT_EQ(items(v), r.want);
        str_vector_clear(&v);
    }
}

TEST(Str2Vector, SplitKeepsItsOwnCopyAndResplits)
{
    str_vector *v = str_vector_new(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->heap, 1);
    // A vector made with 0 borrows pushed items, yet a split must still keep its own text, as the
    // block below proves.
    EXPECT_EQ(v->flags, (uint32_t)STR_VEC_BORROW);
    {
        std::string text = "one two three";
        ASSERT_EQ(str_vector_split(text.c_str(), " ", v), 3);
        text.assign(text.size(), '#');  // the caller's text is not referenced
    }
    EXPECT_EQ(items(*v), (sv{"one", "two", "three"}));
    // a longer text reallocates the split buffer: the old items must go
    std::string big(10000, 'b');
    // The one blank at index 5000 cuts the 10000 bytes into pieces of 5000 and 4999.
    big[5000] = ' ';
    ASSERT_EQ(str_vector_split(big.c_str(), " ", v), 2);
    EXPECT_EQ(items(*v)[0], std::string(5000, 'b'));
    // A split replaces what the vector held: the answer is 2, not 4.
    ASSERT_EQ(str_vector_split("p q", " ", v), 2);
    EXPECT_EQ(items(*v), (sv{"p", "q"}));
    str_vector_free(v);
}

TEST(Str2Vector, PushBackGrowsAndKeepsNullEnd)
{
    str_vector v;
    // The copy flag is needed here: s dies at the end of each pass, so a borrowed pointer would
    // dangle.
    str_vector_init(&v, STR_VEC_COPY);
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++) {
        std::string s = "item" + std::to_string(i);
        ASSERT_EQ(str_vector_push_back(&v, s.c_str()), 0);
        want.push_back(s);
        EXPECT_EQ(v.items[v.count], nullptr);
        // cap counts items without the NULL slot. After the pass with i = 15 there are 16 items
        // and cap is still 16, yet items[16] is read as NULL; the next push doubles cap to 32.
        EXPECT_EQ(v.cap, i < 16 ? 16u : i < 32 ? 32u : 64u);
    }
    EXPECT_EQ(items(v), want);
    // The answer is the index, or -1. A match needs the whole text, so the prefix "item" fails,
    // and without STR_VEC_ICASE the case counts too.
    EXPECT_EQ(str_vector_find(&v, "item17"), 17);
    EXPECT_EQ(str_vector_find(&v, "ITEM17"), -1);
    EXPECT_EQ(str_vector_find(&v, "item"), -1);
    str_vector_clear(&v);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.items, nullptr);
    str_vector_clear(&v);  // twice is harmless
}

TEST(Str2Vector, PushBackFlags)
{
    log_capture cap;
    str_vector v;
    // A push that a flag filters out still answers 0, so the caller can't tell it from a stored
    // one by the result. "key" is a duplicate of "Key" when case is ignored, and the first
    // spelling stays.
    str_vector_init(&v, STR_VEC_COPY | STR_VEC_UNIQUE | STR_VEC_NO_EMPTY | STR_VEC_ICASE);
    EXPECT_EQ(str_vector_push_back(&v, "Key"), 0);
    EXPECT_EQ(str_vector_push_back(&v, "key"), 0);
    EXPECT_EQ(str_vector_push_back(&v, ""), 0);
    EXPECT_EQ(str_vector_push_back(&v, "other"), 0);
    EXPECT_EQ(items(v), (sv{"Key", "other"}));
    EXPECT_EQ(str_vector_find(&v, "OTHER"), 1);
    EXPECT_EQ(str_vector_push_back(&v, NULL), -1);
    EXPECT_TRUE(cap.contains("expr[str!=NULL]: chk_assert failed\n")) << cap.text();
    str_vector_clear(&v);

    // borrowed items are the caller's pointers
    const char *text = "borrowed";
    str_vector_init(&v, 0);
    ASSERT_EQ(str_vector_push_back(&v, text), 0);
    // Both sides are char pointers, so this compares addresses and not texts.
    EXPECT_EQ(v.items[0], text);
    str_vector_end(&v);
    EXPECT_EQ(v.items[1], nullptr);
    str_vector_clear(&v);

    str_vector_init(&v, 0);
    str_vector_end(&v);  // an empty vector still gets its NULL-ended array
    ASSERT_NE(v.items, nullptr);
    EXPECT_EQ(v.items[0], nullptr);
    str_vector_clear(&v);
}

TEST(Str2Vector, SortCopiedItemsByText)
{
    // The fixed seed gives the same 300 texts on each run.
    std::mt19937 gen(3);
    str_vector v;
    str_vector_init(&v, STR_VEC_COPY);
    std::vector<std::string> want;
    for (int i = 0; i < 300; i++) {
        // The order is by text and not by number: "10x" sorts before "9x".
        std::string s = std::to_string(gen() % 1000) + "x";
        str_vector_push_back(&v, s.c_str());
        want.push_back(s);
    }
    ASSERT_EQ(str_vector_sort(&v), 0);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(items(v), want);
    EXPECT_EQ(v.items[v.count], nullptr);
    str_vector_clear(&v);
}
