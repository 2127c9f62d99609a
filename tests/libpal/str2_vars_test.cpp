// Variable expansion: $NAME / ${NAME} with a fixed lookup table, the
// environment and glob forms, %NAME%, and inputs far beyond any work area.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

// A fixed lookup so that results do not depend on the environment.
char *table_get(const char *name, void *user)
{
    auto *m = static_cast<const std::map<std::string, std::string> *>(user);
    auto it = m->find(name);
    return it == m->end() ? NULL : os_strdup(it->second.c_str());
}

const std::map<std::string, std::string> k_vars = {
    {"HOME", "/home/u"}, {"A", "1"}, {"B", "two"}, {"EMPTY", ""}, {"X Y", "sp"},
};

std::string expand(const char *text, const std::map<std::string, std::string> &vars = k_vars)
{
    char *r = str_expand_vars_imp(text, table_get, (void *)&vars);
    EXPECT_NE(r, nullptr);
    std::string s = r ? r : "";
    os_free(r);
    return s;
}

std::string pct(const char *text)
{
    char *r = str_expand_pct_vars_imp(text, table_get, (void *)&k_vars);
    EXPECT_NE(r, nullptr);
    std::string s = r ? r : "";
    os_free(r);
    return s;
}

}  // namespace

TEST(Str2Vars, ExpandTable)
{
    struct row {
        const char *in, *out;
    };
    static const row rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"$HOME/log", "/home/u/log"},
        {"${HOME}/log", "/home/u/log"},
        {"$A-$B", "1-two"},
        {"$A:$B=x\\y", "1:two=x\\y"},
        {"$A$B", "1two"},            // '$' ends a name and starts the next
        {"a$$B", "atwo"},            // an empty name before '$' leaves nothing
        {"a$-b", "a-b"},             // an empty name before a stop character keeps it
        {"a$/", "a/"},
        {"end$", "end"},             // a '$' at the very end is dropped
        {"${A}${B}", "1two"},
        {"${}x", "x"},               // an empty braced name is nothing
        {"$EMPTY.", "${EMPTY.}"},    // '.' belongs to the name: "EMPTY." is unknown
        {"${EMPTY}.", "."},
        {"$X Y/z", "sp/z"},          // blanks belong to an unbraced name
        {"${HOME}x${A}", "/home/ux1"},
        {"$A{B}", "${A{B}}"},        // '{' inside a name is just a name character
    };
    log_capture cap;
    for (const auto &r : rows) EXPECT_EQ(expand(r.in), r.out) << "in [" << r.in << "]";
}

TEST(Str2Vars, UnknownNameStaysBracedAndIsLogged)
{
    log_capture cap;
    EXPECT_EQ(expand("a/$NOPE/b"), "a/${NOPE}/b");
    EXPECT_TRUE(cap.contains("[a/$NOPE/b] var=[NOPE] get_failed")) << cap.text();
    cap.clear();
    EXPECT_EQ(expand("${NOPE}"), "${NOPE}");
    EXPECT_TRUE(cap.contains("var=[NOPE] get_failed")) << cap.text();
}

TEST(Str2Vars, UnclosedBraceIsLoggedAndKept)
{
    log_capture cap;
    EXPECT_EQ(expand("x/${HOME"), "x/${HOME");
    EXPECT_TRUE(cap.contains("[x/${HOME] syntax error")) << cap.text();
    cap.clear();
    EXPECT_EQ(expand("${"), "${");
    EXPECT_TRUE(cap.contains("[${] syntax error")) << cap.text();
}

TEST(Str2Vars, EnvironmentAndGlobForms)
{
    setenv("QV_STR2_HOME", "/srv/qv", 1);
    unsetenv("QV_STR2_UNSET");
    log_capture cap;

    char *a = str_expand_vars("$QV_STR2_HOME/log");
    char *b = str_expand_vars("${QV_STR2_HOME}/log");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "/srv/qv/log");
    EXPECT_STREQ(a, b);
    os_free(a);
    os_free(b);

    char out[64];
    EXPECT_EQ(str_expand_vars_s("$QV_STR2_UNSET/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "${QV_STR2_UNSET}/x");

    EXPECT_EQ(str_vars_2_glob_s("$QV_STR2_HOME/qvdd_log.txt", out, sizeof out), 0);
    EXPECT_STREQ(out, "?*/qvdd_log.txt");
    char *g = str_vars_2_glob("log_${QV_STR2_UNSET}.txt");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g, "log_?*.txt");
    os_free(g);

    EXPECT_EQ(str_expand_pct_vars_s("%QV_STR2_HOME%\\x", out, sizeof out), 0);
    EXPECT_STREQ(out, "/srv/qv\\x");
    EXPECT_EQ(str_expand_pct_vars_s("100%%", out, sizeof out), 0);
    EXPECT_STREQ(out, "100");
    unsetenv("QV_STR2_HOME");
}

TEST(Str2Vars, PercentTable)
{
    struct row {
        const char *in, *out;
    };
    static const row rows[] = {
        {"%HOME%", "/home/u"},
        {"%HOME%/%A%", "/home/u/1"},
        {"100%%", "100"},
        {"a%%b", "ab"},
        {"%NOPE%/x", "%NOPE%/x"},
        {"%NOPE%B%", "%NOPE%B%"},   // the closing '%' of an unknown name is not reused
        {"50% off", "50% off"},
        {"%", "%"},
        {"", ""},
        {"%EMPTY%x", "x"},
    };
    for (const auto &r : rows) EXPECT_EQ(pct(r.in), r.out) << "in [" << r.in << "]";
}

// Runs without '$' of any length, names of any length and many references:
// nothing may be limited by a work area (run under ASan).
TEST(Str2Vars, HugeInputsStayInBounds)
{
    log_capture cap;
    std::string big(1 << 20, 'x');
    EXPECT_EQ(expand(big.c_str()), big);

    std::string name(100000, 'N');
    std::map<std::string, std::string> vars = {{name, "v"}, {"A", std::string(5000, 'a')}};
    EXPECT_EQ(expand(("<$" + name + "/>").c_str(), vars), "<v/>");
    EXPECT_EQ(expand(("<${" + name + "}>").c_str(), vars), "<v>");

    // unknown long name: kept in braces
    std::string unk(70000, 'U');
    EXPECT_EQ(expand(("$" + unk).c_str(), vars), "${" + unk + "}");
    // an unclosed long brace
    EXPECT_EQ(expand(("${" + unk).c_str(), vars), "${" + unk);

    std::string in, want;
    for (int i = 0; i < 3000; i++) {
        in += "seg" + std::to_string(i) + "/$A:";
        want += "seg" + std::to_string(i) + "/" + vars["A"] + ":";
    }
    EXPECT_EQ(expand(in.c_str(), vars), want);

    std::string p(200000, '%');  // every pair vanishes
    char *r = str_expand_pct_vars_imp(p.c_str(), table_get, (void *)&vars);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    os_free(r);
}

TEST(Str2Vars, TinyBufferIsEmptiedWithRange)
{
    setenv("QV_STR2_LONG", std::string(300, 'L').c_str(), 1);
    log_capture cap;
    char out[8];
    memset(out, 'z', sizeof out);
    EXPECT_EQ(str_expand_vars_s("$QV_STR2_LONG", out, sizeof out), ERANGE);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("buf_size=8 need_size=301")) << cap.text();

    char one[1];
    EXPECT_EQ(str_expand_vars_s("", one, sizeof one), 0);
    EXPECT_STREQ(one, "");
    EXPECT_EQ(str_vars_2_glob_s("$X", one, sizeof one), ERANGE);
    EXPECT_STREQ(one, "");
    unsetenv("QV_STR2_LONG");
}
