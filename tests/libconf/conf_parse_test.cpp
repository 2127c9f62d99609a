// The ini line parser and writer, driven by texts: what each kind of line
// stores, the line-length limit, and how comments travel to the output.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "conf_test_util.h"
#include "log_capture.h"

namespace {

// A section/key lookup through the store's composed key.
const char *get(ini_dict *d, const std::string &section, const std::string &key)
{
    // A key is stored under its section name, a tab and the key name, so section "log" and key
    // "level" are looked up as "log\tlevel". An empty section leaves the leading tab in place. The
    // null default makes an absent key come back as null, while a key with nothing after = gives
    // "".
    return dictionary_get(d, (section + "\t" + key).c_str(), nullptr);
}

TEST(ConfParse, LinesTable)
{
    struct row {
        const char *name;
        std::string text;
        const char *section;
        const char *key;
        std::optional<std::string> want;  // nullopt: absent
    };
    // The row that uses this drops two characters to make room for "k=", so its line is 2 + 1020 =
    // 1022 characters, the longest that still loads. One more fails in the too-long test below.
    const std::string long_ok(1022, 'v');
    const std::vector<row> rows = {
        {"value with semicolon comment", "[log]\nlevel = dbg ; comment\n", "log", "level", "dbg"},
        {"key case kept", "[log]\nlevel = dbg\n", "log", "Level", std::nullopt},
        {"section case kept", "[log]\nlevel = dbg\n", "Log", "level", std::nullopt},
        {"mixed case found as written", "[Log]\nLevel = dbg\n", "Log", "Level", "dbg"},
        {"hash comment", "[s]\nk = v # c\n", "s", "k", "v"},
        {"double quotes keep ; and #", "[s]\nk = \"a;b # c\" ; real\n", "s", "k", "a;b # c"},
        {"single quotes", "[s]\nk='x \"y\"'\n", "s", "k", "x \"y\""},
        {"quotes keep blanks", "[s]\nk = \"  sp  \"\n", "s", "k", "  sp  "},
        {"unclosed quote runs to the end", "[s]\nk = \"abc\n", "s", "k", "abc"},
        {"two double quotes are empty", "[s]\nk = \"\"\n", "s", "k", ""},
        {"two single quotes are empty", "[s]\nk = '' ; c\n", "s", "k", ""},
        {"nothing after =", "[s]\nk =\n", "s", "k", ""},
        {"comment right after =", "[s]\nk = ;c\n", "s", "k", ""},
        {"blanks inside key and value", "[s]\n  my key  =  a  b  \n", "s", "my key", "a  b"},
        {"second = belongs to the value", "[s]\nk == v\n", "s", "k", "= v"},
        {"section name trimmed", "[ sec ]\nk=v\n", "sec", "k", "v"},
        {"section name ends at first ]", "[a]b]\nk=v\n", "a", "k", "v"},
        {"key before any section", "k=v\n[s]\n", "", "k", "v"},
        {"later duplicate wins", "[s]\nk=1\nk=2\n", "s", "k", "2"},
        {"CRLF line ends", "[s]\r\nk = v\r\nj = w\r\n", "s", "j", "w"},
        {"last line without newline", "[s]\nk = v", "s", "k", "v"},
        {"continuation joins without a gap", "[s]\nk = abc\\\ndef\n", "s", "k", "abcdef"},
        {"continuation keeps blanks before the backslash", "[s]\nk = ab \\\n  cd\n", "s", "k", "ab   cd"},
        {"three-part continuation", "[s]\nk = a\\\nb\\\nc\n", "s", "k", "abc"},
        {"continued section header", "[s\\\n2]\nk=v\n", "s2", "k", "v"},
        {"line of 1022 characters fits", "[s]\nk=" + long_ok.substr(2) + "\n", "s", "k", long_ok.substr(2)},
        {"bad line skipped, rest loads", "[s]\nnot a key\n= x\nk=v\n", "s", "k", "v"},
        {"comment with leading blanks", "[s]\n   # k = x\n", "s", "k", std::nullopt},
        {"UTF-8 byte-order mark skipped", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a dictionary of its own, which must outlive got, since got is read until
        // the end of the round.
        dict_ptr d(iniparser_load_str(r.text.c_str()));
        ASSERT_TRUE(d);
        const char *got = get(d.get(), r.section, r.key);
        if (!r.want) {
            // The message is evaluated only when the check fails, and got is not null then.
            EXPECT_EQ(got, nullptr) << got;
        } else {
            // Stops here on null because the next line compares got with a std::string, which must
            // not be given a null pointer.
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got, *r.want);
        }
    }
}

TEST(ConfParse, KeyBeforeSectionStoredUnderTab)
{
    dict_ptr d(iniparser_load_str("top = 1\n[s]\nk = 2\n"));
    ASSERT_TRUE(d);
    // Slots fill in the order of the text. The key ahead of the first header has an empty section
    // name, and the header itself takes an entry with a null value between the two keys.
    EXPECT_STREQ(d.get()->key[0], "\ttop");
    EXPECT_STREQ(d.get()->key[1], "s");
    EXPECT_EQ(d.get()->val[1], nullptr);
    EXPECT_STREQ(d.get()->key[2], "s\tk");
}

TEST(ConfParse, SyntaxErrorNamesLineNotText)
{
    log_capture cap;
    dict_ptr d(iniparser_load_str("[s]\nk=v\npassword hunter2\nj=w\n"));
    ASSERT_TRUE(d);
    EXPECT_STREQ(get(d.get(), "s", "j"), "w");
    EXPECT_TRUE(cap.contains("syntax error in (3):\n")) << cap.text();
    EXPECT_FALSE(cap.contains("hunter2")) << cap.text();
}

TEST(ConfParse, TooLongLineFailsWholeLoadWithLineNumberOnly)
{
    struct row {
        const char *name;
        std::string text;
        int lineno;
    };
    // These 10 characters plus 1013 of filler give 1023, one past the limit. In the continued row
    // each part fits alone, but 610 + 600 = 1210 characters do not fit together.
    const std::string secret = "key=s3cr3t";
    const std::vector<row> rows = {
        {"1023 characters and newline", "[s]\nok=1\n" + secret + std::string(1013, 'x') + "\n", 3},
        {"far too long", "[s]\n" + secret + std::string(5000, 'x') + "\nk=v\n", 2},
        {"too long at the end of the text", "[s]\n" + secret + std::string(2000, 'x'), 2},
        {"continued parts together too long",
         "[s]\n" + secret + std::string(600, 'x') + "\\\n" + std::string(600, 'y') + "\n", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture cap;
        EXPECT_EQ(iniparser_load_str(r.text.c_str()), nullptr);
        EXPECT_TRUE(cap.contains("input line too long in (" + std::to_string(r.lineno) + "): \n")) << cap.text();
        EXPECT_FALSE(cap.contains("s3cr3t"));
        // Looks for the filler as well, so that a message quoting only the tail of the line is
        // caught too.
        EXPECT_FALSE(cap.contains("xxxx"));
    }
}

TEST(ConfParse, CommentsTravelWithTheirEntriesIntoTheDump)
{
    // Whole comment and blank lines belong to the entry that follows them: the first two lines go
    // with [log], the indented one with level, and the blank line before [other] with that
    // section. A comment behind a value is not kept.
    const std::string text =
        "# top comment\n"
        "\n"
        "[log]\n"
        "  ; about level\n"
        "level = dbg ; dropped inline comment\n"
        "flags=tid|func\n"
        "\n"
        "[other]\n"
        "k = \"a;b\"\n"
        "# after the last entry\n"
        "\n";
    dict_ptr d(iniparser_load_str(text.c_str()));
    ASSERT_TRUE(d);
    // No entry follows these last lines, so they are held apart from the per-entry comments.
    EXPECT_STREQ(d.get()->trailing, "# after the last entry\n\n");
    EXPECT_EQ(dump_text(d.get()),
              "# top comment\n"
              "\n"
              "[log]\n"
              "  ; about level\n"
              "level=dbg\n"
              "flags=tid|func\n"
              "\n"
              "[other]\n"
              "k=\"a;b\"\n"
              "# after the last entry\n"
              "\n");
}

TEST(ConfParse, DumpForms)
{
    // The quoted values each need their quotes: a leading blank would be trimmed, a semicolon
    // would start a comment, and a final backslash would join the next line. The value holding
    // double quotes is written in single ones.
    struct row {
        const char *name;
        const char *text;
        const char *want;
    };
    const row rows[] = {
        // no comment before a later section: a blank line stands in
        {"sections without comments", "[a]\nx=1\n[b]\ny=2\n", "[a]\nx=1\n\n[b]\ny=2\n\n"},
        {"no sections at all", "x=1\ny = two\n", "\tx = 1\n\ty = two\n"},
        {"a newline stands in for a missing trailing text", "[a]\nx=1", "[a]\nx=1\n\n"},
        {"global keys kept with sections", "g=0\n[a]\nx=1\n", "g=0\n[a]\nx=1\n\n"},
        {"values that would change are quoted", "[a]\nx=\" lead\"\ny='say \"hi\";'\nz=\"c\\\"\n",
         "[a]\nx=\" lead\"\ny='say \"hi\";'\nz=\"c\\\"\n\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dict_ptr d(iniparser_load_str(r.text));
        ASSERT_TRUE(d);
        std::string out = dump_text(d.get());
        EXPECT_EQ(out, r.want);
        // what is written loads back to the same entries
        dict_ptr again(iniparser_load_str(out.c_str()));
        ASSERT_TRUE(again);
        // Equal counts, together with every key of d being found in again, mean that neither side
        // has an extra entry.
        ASSERT_EQ(again.get()->n, d.get()->n);
        // Runs over size and not n, because n counts the used slots and says nothing about where
        // they lie.
        for (uint64_t i = 0; i < d.get()->size; i++) {
            if (!d.get()->key[i]) continue;
            int64_t j = dictionary_find(again.get(), d.get()->key[i]);
            ASSERT_GE(j, 0) << d.get()->key[i];
            // Section entries have a null value, so both sides map null to a readable word. A
            // section that came back as a key with an empty value would still differ.
            EXPECT_STREQ(again.get()->val[j] ? again.get()->val[j] : "(section)",
                         d.get()->val[i] ? d.get()->val[i] : "(section)");
        }
    }
}

TEST(ConfParse, EmptyAndBlankTexts)
{
    for (const char *t : {"", "\n\n", "   \n# only a comment\n"}) {
        SCOPED_TRACE(t);
        dict_ptr d(iniparser_load_str(t));
        ASSERT_TRUE(d);
        EXPECT_EQ(d.get()->n, 0);
    }
    // A null text is a failure, unlike an empty one, which loads as a dictionary without entries.
    EXPECT_EQ(iniparser_load_str(nullptr), nullptr);
}

} // namespace
