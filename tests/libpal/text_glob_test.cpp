// Glob matching: a case table, fnmatch(3) as an independent oracle on
// random patterns where the two agree on the syntax, "|"-lists, case
// folding and the debug lines.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

struct glob_case {
    const char *pat;
    const char *text;
    bool want;
};

// Raises the logger to dbg for one test.
struct dbg_level {
    // The old level has to be read before it is overwritten, because the destructor puts it back,
    // also when a failed assertion leaves the test early. Reading passes an address and its size,
    // setting passes the number itself with size 0.
    dbg_level()
    {
        log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old, sizeof old);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(LOG2_DBG), 0);
    }
    ~dbg_level() { log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(old), 0); }
    int old = LOG2_ERR;
};

} // namespace

TEST(TextGlob, CaseTable)
{
    // Many rows force the matcher to back up: for "*.qvz" and "a.qvz.qvz" the first ".qvz" fits
    // but leaves text over, so the star has to take more. A ']' right after '[' or "[!" is a
    // member of the class, and a class that is never closed is read as plain characters, which is
    // why "[a-c" does not match "b".
    static const glob_case cases[] = {
        {"*.qvz", "image.qvz", true},
        {"*.qvz", ".qvz", true},
        {"*.qvz", "image.qvz.bak", false},
        {"*.qvz", "a.qvz.qvz", true},
        {"[!a-c]x", "bx", false},
        {"[!a-c]x", "dx", true},
        {"a?", "a", false},
        {"a?", "ab", true},
        {"?", "", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},
        {"a*b*c*", "abcabc", true},
        {"*a*a*a", "aaaa", true},
        {"*ab", "aab", true},
        {"[]x]", "]", true},
        {"[]x]", "x", true},
        {"[]x]", "y", false},
        {"[a-]", "-", true},
        {"[!]]", "]", false},
        {"[!]]", "a", true},
        {"[a", "[a", true},         // unclosed class: '[' is literal
        {"[a", "a", false},
        {"[a-", "[a-", true},
        {"[a-c", "b", false},
        {"x[", "x[", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\?x", "?x", true},
        {"a\\[b]", "a[b]", true},
        {"a\\", "a\\", true},       // a trailing backslash stands for itself
        {"a\\", "a", false},
        {"[z-a]", "m", false},      // reversed range: empty
        {"*[0-9]", "file7", true},
        {"*[0-9]", "file", false},
        {"[*]", "*", true},
        {"[?]", "a", false},
        {"*/*.ini", "dir/x.ini", true},
        {"qvdd*.ini", "qvdd.ini", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pl_glob_match(c.pat, c.text, 0, 0), c.want) << "[" << c.pat << "] vs [" << c.text << "]";
    // A null pattern or a null text is simply no match.
    EXPECT_FALSE(pl_glob_match(NULL, "a", 0, 0));
    EXPECT_FALSE(pl_glob_match("a", NULL, 0, 0));
}

TEST(TextGlob, AgreesWithFnmatchOnRandomPatterns)
{
    // Tokens whose meaning fnmatch shares in the C locale without flags.
    static const char *const tokens[] = {"a", "b", "c", "*", "?", "[ab]", "[!a]", "[a-c]", "[]a]", "\\*", "\\a", "."};
    // '*' and ']' are included so that the escaped star and the class "[]a]" have something to
    // match. The index is taken modulo the size less one, which leaves out the closing NUL.
    static const char text_chars[] = "abc*.]";
    std::mt19937 rng(5);
    int matched = 0;
    for (int n = 0; n < 20000; n++) {
        std::string pat, text;
        // The count is drawn once, from 0 to 5, so empty patterns occur, and empty texts do in the
        // same way below.
        for (int i = (int)(rng() % 6); i > 0; i--) pat += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        for (int i = (int)(rng() % 7); i > 0; i--) text += text_chars[rng() % (sizeof text_chars - 1)];
        // fnmatch answers 0 for a match. Without flags a leading dot is nothing special to it, so
        // "*" and "?" may match one here as well.
        bool want = fnmatch(pat.c_str(), text.c_str(), 0) == 0;
        ASSERT_EQ(pl_glob_match(pat.c_str(), text.c_str(), 0, 0), want) << "[" << pat << "] vs [" << text << "]";
        matched += want;

        // Only the text is put in upper case, so the letters on the two sides differ and agree
        // through folding alone. For example "[!a]" must now refuse "A".
        std::string upper = text;
        for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
        bool want_ci = fnmatch(pat.c_str(), upper.c_str(), FNM_CASEFOLD) == 0;
        ASSERT_EQ(pl_glob_match(pat.c_str(), upper.c_str(), 1, 0), want_ci)
            << "nocase [" << pat << "] vs [" << upper << "]";
    }
    EXPECT_GT(matched, 500);  // the sample exercises matches, not only failures
}

TEST(TextGlob, IgnoreCaseFoldsBothSidesAndClassBounds)
{
    struct fold_case {
        const char *pat;
        const char *text;
        bool nocase;
        bool exact;
    };
    // Folding can also take a match away. "_" lies between 'Z' and 'a' in ASCII, so "[Z-a]" holds
    // it in the exact mode, but once both bounds have the same case the range runs backwards and
    // is empty. "[!A-C]" likewise refuses "b" only when folded.
    static const fold_case cases[] = {
        {"*.QVZ", "x.qvz", true, false}, {"[A-C]x", "bX", true, false}, {"[a-c]", "B", true, false},
        {"[!A-C]", "b", false, true},    {"ABC", "abc", true, false},   {"a?c", "AXC", true, false},
        {"[Z-a]", "_", false, true},     {"a1", "A1", true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pl_glob_match(c.pat, c.text, 1, 0), c.nocase) << c.pat << " vs " << c.text;
        EXPECT_EQ(pl_glob_match(c.pat, c.text, 0, 0), c.exact) << c.pat << " vs " << c.text;
    }
}

TEST(TextGlob, ListsSplitAtBars)
{
    // The list functions take the text first and the patterns second, the other way round from
    // pl_glob_match.
    const char *ini = "*.ini|*.qvi|*.inf|*.cfg|*.dat";
    EXPECT_TRUE(pl_glob_match_list("qvdd.ini", ini));
    EXPECT_TRUE(pl_glob_match_list("x.dat", ini));
    EXPECT_FALSE(pl_glob_match_list("x.txt", ini));
    EXPECT_FALSE(pl_glob_match_list("X.INI", ini));
    EXPECT_TRUE(pl_glob_match_list_nocase("X.INI", ini));
    // A NULL list sets no condition and lets the text pass, whereas the NULL text at the end fails
    // even against "*".
    EXPECT_TRUE(pl_glob_match_list("anything", NULL));
    EXPECT_TRUE(pl_glob_match_list("", "a||b"));  // an empty pattern matches the empty text
    // One alternative has to cover the whole text; "a" and "b" do not add up to "ab".
    EXPECT_FALSE(pl_glob_match_list("ab", "a|b"));
    EXPECT_TRUE(pl_glob_match_list("b", "a|b"));
    EXPECT_TRUE(pl_glob_match_list("ab", "a*|zz"));  // the star ends at the bar
    EXPECT_FALSE(pl_glob_match_list(NULL, "*"));
}

TEST(TextGlob, LogsTheReasonOfAFailure)
{
    // Stays in force for the whole test. In the last block the missing lines are therefore due to
    // the zero debug argument and to the list form, not to a level that would hide them.
    dbg_level lvl;
    {
        log_capture cap;
        EXPECT_FALSE(pl_glob_match("a?", "a", 0, 1));
        // The text is used up where '?' still needs a character.
        EXPECT_TRUE(cap.contains("Wildcard: anything but nul")) << cap.text();
    }
    {
        log_capture cap;
        EXPECT_FALSE(pl_glob_match("a[bc]", "a", 0, 1));
        EXPECT_TRUE(cap.contains("Character class: No possible match")) << cap.text();
    }
    {
        log_capture cap;
        EXPECT_FALSE(pl_glob_match("abc", "abd", 0, 1));
        // d is the pattern's character and c the text's at the point where they differ. With no
        // star in the pattern there is no place to go back to, which the line shows as back_pat=0.
        EXPECT_TRUE(cap.contains("d=[c] c=[d] back_pat=0 return false")) << cap.text();
    }
    {
        log_capture cap;
        EXPECT_FALSE(pl_glob_match("abc", "abd", 0, 0));
        EXPECT_FALSE(pl_glob_match_list("abd", "abc|x?"));
        EXPECT_EQ(cap.count(), 0u);
    }
}
