// Path texts: normalising, drive letters, name parts, joining, dot
// collapse (checked against a small independent resolver too), home
// expansion and absolute paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

// One row for a call that rewrites its argument in place. The text is copied to a local array
// before the call, since a string literal must not be written to.
struct in_place_case {
    const char *in;
    const char *out;
};

// Copies the literal into a writable buffer, checks that fn answers the same pointer it was given,
// and returns a std::string so the result outlives buf. The text must be shorter than 256
// characters, because strcpy does not check the room.
std::string run_in_place(char *(*fn)(char *), const char *in)
{
    char buf[256];
    strcpy(buf, in);
    EXPECT_EQ(fn(buf), buf);
    return buf;
}

// Sets HOME for one test and puts the old value back.
class home_env {
public:
    explicit home_env(const char *value)
    {
        const char *old = getenv("HOME");
        had_ = old != NULL;
        // The value is copied at once: a later setenv or unsetenv may change or free the text that
        // getenv points to.
        if (had_) old_ = old;
        if (value)
            setenv("HOME", value, 1);
        else
            unsetenv("HOME");
    }
    ~home_env()
    {
        if (had_)
            setenv("HOME", old_.c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    // Tells an unset HOME from an empty one, so the destructor knows whether to set the variable
    // or remove it.
    bool had_;
    std::string old_;
};

// Independent resolver: split on '/', resolve with a vector, render with the
// trailing-slash rules of the collapse call.
std::string collapse_oracle(const std::string &path)
{
    bool abs = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    // Counts the ".." components of a relative path that had nothing to cancel. It grows only
    // while parts is empty, so writing them all before parts keeps their order.
    size_t ups = 0;
    // Says whether the last kept component is followed by '/'.
    bool trail = false;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') i++;
        if (i == path.size()) break;
        size_t e = path.find('/', i);
        if (e == std::string::npos) e = path.size();
        std::string c = path.substr(i, e - i);
        bool slash = e < path.size();
        if (c == ".") {
            // skipped; a kept component before it keeps its slash anyway
        } else if (c == "..") {
            if (!parts.empty()) {
                // After a cancel the path ends at a directory, so a slash follows whatever is
                // left: "a/b/.." drops "b" and gives "a/".
                parts.pop_back();
                trail = true;
            } else if (!abs) {
                ups++;
                trail = true;
            }
        } else {
            parts.push_back(c);
            // A plain name keeps a slash only if the input had one after it, so "/a/b" and "/a/b/"
            // stay different.
            trail = slash;
        }
        i = e;
    }
    std::string out = abs ? "/" : "";
    for (size_t k = 0; k < ups; k++) out += "../";
    for (size_t k = 0; k < parts.size(); k++) {
        out += parts[k];
        // Slashes between parts are always written; trail decides only the one after the last
        // part. The root and each "../" bring their own.
        if (k + 1 < parts.size() || trail) out += "/";
    }
    // A relative path that cancels out completely, such as "a/..", becomes "./" and never an empty
    // text.
    return out.empty() ? "./" : out;
}

} // namespace

TEST(TextPath, IsAbsolute)
{
    // One letter and a colon are enough whatever follows, so "a:b" is absolute but "1:" is not. A
    // longer prefix needs two slashes of either kind after the colon: "dir:/x" is relative,
    // "host:\\\\share" absolute.
    const std::pair<const char *, bool> cases[] = {
        {"/usr", true},      {"\\share", true},  {"C:", true},         {"z:\\x", true},
        {"qvp://h/p", true}, {"x:\\\\y", true},  {"rel/dir", false},   {"", false},
        {"1:", false},       {"a:b", true},      {"./x", false},       {"~/x", false},
        {"dir:/x", false},   {"dir:\\x", false}, {"a\\b", false},    {"host:\\\\share", true},
    };
    for (auto [p, want] : cases) EXPECT_EQ(path_is_absolute(p), want) << p;

    log_capture cap;
    // NULL answers false and logs the failed check, so the capture has to exist before this call.
    EXPECT_FALSE(path_is_absolute(NULL));
    EXPECT_TRUE(cap.contains("expr[path]: chk_assert failed")) << cap.text();
}

TEST(TextPath, NormalizeAndFixSlash)
{
    static const in_place_case norm[] = {
        {"  /a//b\\\\c/ \t", "/a/b/c/"},
        {"\\\\\\", "/"},
        {"////", "/"},
        {"file:///tmp//x", "/tmp/x"},
        {"file://rel", "rel"},
        {"x/file:///y", "x/file:/y"},
        {"C:\\dir\\f", "C:/dir/f"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto &c : norm) EXPECT_EQ(run_in_place(path_normalize, c.in), c.out) << c.in;

    char buf[64];
    strcpy(buf, "a//b\\\\c");
    EXPECT_STREQ(path_fix_slash(buf, '\\'), "a\\b\\c");
    // The previous call rewrote buf, so the mixed slashes are put back first.
    strcpy(buf, "a//b\\\\c");
    EXPECT_STREQ(path_fix_slash_unix(buf), "a/b/c");
    EXPECT_EQ(path_normalize(NULL), nullptr);
}

TEST(TextPath, NormalizeDrive)
{
    // A leading drive letter becomes a directory with '_' for the colon and keeps its case: "
    // d:/x//y " gives "/d_/x/y". Slashes before the letter do not hide it, and paths without a
    // drive are only normalised.
    static const in_place_case cases[] = {
        {"D:\\dir", "/D_/dir"}, {" d:/x//y ", "/d_/x/y"}, {"/C:/win", "/C_/win"}, {"D:", "/D_"},
        {"/usr/bin", "/usr/bin"}, {"rel\\x", "rel/x"},   {"//E://x", "/E_/x"},
    };
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(path_normalize_drive(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // The leading '/' needs one more byte.
    char tight[5] = "D:/x";
    log_capture cap;
    // "D:/x" fills its 5 bytes with the NUL, while "/D_/x" takes 5 characters and a NUL, so 6. The
    // failure also empties the buffer, leaving no half-converted path.
    EXPECT_EQ(path_normalize_drive(tight, sizeof tight), ERANGE);
    EXPECT_STREQ(tight, "");
    EXPECT_TRUE(cap.contains("buf_size=5 need_size=6")) << cap.text();
    char fits[6] = "D:/x";
    EXPECT_EQ(path_normalize_drive(fits, sizeof fits), 0);
    EXPECT_STREQ(fits, "/D_/x");
}

TEST(TextPath, NameParts)
{
    const std::pair<const char *, const char *> base[] = {
        {"a/b\\c", "c"}, {"/x/y.txt", "y.txt"}, {"plain", "plain"}, {"dir/", ""}, {"", ""},
    };
    for (auto [p, want] : base) EXPECT_STREQ(path_basename(p), want) << p;
    char mut[] = "p/q";
    // The answer points into the argument and is not a copy, so it lives only as long as the path
    // does.
    EXPECT_EQ(path_basename(mut), mut + 2);

    // The directory part keeps its closing separator, of either kind; a name without any separator
    // leaves an empty text.
    static const in_place_case dir[] = {
        {"a/b\\c", "a/b\\"}, {"/x/y", "/x/"}, {"/", "/"}, {"name", ""}, {"", ""},
    };
    for (const auto &c : dir) EXPECT_EQ(run_in_place(path_dirname, c.in), c.out) << c.in;

    // Only the last dot counts, and only after the last separator: "a/b.tar.gz" loses ".gz", while
    // the dot in "x.y/file" belongs to the directory.
    static const in_place_case ext[] = {
        {"a/b.tar.gz", "a/b.tar"}, {"x.y/file", "x.y/file"}, {"f.", "f"}, {"noext", "noext"}, {"d\\e.f", "d\\e"},
    };
    for (const auto &c : ext) EXPECT_EQ(run_in_place(path_strip_ext, c.in), c.out) << c.in;

    EXPECT_TRUE(path_has_tail_slash("a/"));
    EXPECT_TRUE(path_has_tail_slash("a\\"));
    EXPECT_FALSE(path_has_tail_slash("a"));
    EXPECT_FALSE(path_has_tail_slash(""));

    // Slash kind and repeats do not matter: "/a/b/" and "/a//b\\" are the same directory. Two bare
    // names also match, as neither has a directory part.
    EXPECT_TRUE(path_is_same_dir("/a/b/x", "/a//b\\y"));
    EXPECT_TRUE(path_is_same_dir("x", "y"));
    EXPECT_FALSE(path_is_same_dir("/a/b/x", "/a/c/x"));
    EXPECT_FALSE(path_is_same_dir("/a/x", "a/x"));
}

TEST(TextPath, AppendAndJoin)
{
    struct join_case {
        const char *dir;
        const char *name;
        const char *out;
    };
    // One separator of either kind is dropped from the front of name, so "//x" still brings one of
    // its own and gives "/etc//x". A dir that is empty or NULL acts like the root.
    static const join_case cases[] = {
        {"/etc", "qv_client.ini", "/etc/qv_client.ini"},
        {"/etc/", "x", "/etc/x"},
        {"c:\\d\\", "x", "c:\\d\\x"},
        {"/etc", "/x", "/etc/x"},
        {"/etc", "\\x", "/etc/x"},
        {"/etc", "//x", "/etc//x"},
        {"", "x", "/x"},
        {NULL, "x", "/x"},
        {"/etc", "", "/etc/"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(path_join(out, sizeof out, c.dir, c.name), 0);
        EXPECT_STREQ(out, c.out) << (c.dir ? c.dir : "(null)") << " + " << c.name;
    }

    char p[8] = "/ab";
    // "/ab", a slash and "cde" make 7 characters, which with the NUL fill p exactly. The next
    // append has no room and clears the text already there as well.
    EXPECT_EQ(path_append(p, sizeof p, "cde"), 0);
    EXPECT_STREQ(p, "/ab/cde");
    log_capture cap;
    EXPECT_EQ(path_append(p, sizeof p, "f"), ERANGE);
    EXPECT_STREQ(p, "");
    EXPECT_TRUE(cap.contains("buf_size=8")) << cap.text();
}

TEST(TextPath, CollapseDots)
{
    static const in_place_case cases[] = {
        {"/a/./b/../c", "/a/c"}, {"a/../../b", "../b"}, {"/..", "/"},      {".", "./"},
        {"", "./"},              {"/", "/"},            {"//a//b/", "/a/b/"}, {"a/b/..", "a/"},
        {"../../x", "../../x"},  {"a/./.", "a/"},       {"/../a/..", "/"},  {"x/../y/./z", "y/z"},
        {"..", "../"},           {"a/..", "./"},        {"../a/../..", "../../"}, {"...", "..."},
        {"/a/b/c/../../d", "/a/d"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(path_collapse_dots(out, sizeof out, c.in), 0);
        EXPECT_STREQ(out, c.out) << c.in;
        // The table also vouches for the resolver, which the random test then relies on.
        EXPECT_EQ(collapse_oracle(c.in), c.out) << "oracle disagrees on " << c.in;
    }
}

TEST(TextPath, CollapseDotsMatchesTheResolverOnRandomPaths)
{
    // The empty part produces repeated slashes; "d.e" and "..." are ordinary names that must not
    // be taken for dot components.
    static const char *const parts[] = {"a", "bc", ".", "..", "", "d.e", "..."};
    // The fixed seed gives the same paths on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int n = 0; n < 3000; n++) {
        std::string p = rng() % 2 ? "/" : "";
        int k = (int)(rng() % 7);
        for (int i = 0; i < k; i++) {
            p += parts[rng() % 7];
            // Parts are always separated; the last one gets a slash half the time, to reach both
            // trailing-slash outcomes. The longest path is 1 + 6 * 4 = 25 characters, well within
            // out.
            if (i + 1 < k || rng() % 2) p += "/";
        }
        char out[128];
        ASSERT_EQ(path_collapse_dots(out, sizeof out, p.c_str()), 0);
        EXPECT_EQ(out, collapse_oracle(p)) << "path [" << p << "]";
    }
}

TEST(TextPath, CollapseDotsOverflowEmptiesTheOutput)
{
    char out[6];
    log_capture cap;
    EXPECT_EQ(path_collapse_dots(out, sizeof out, "/abc/def"), ERANGE);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("buf_size=6")) << cap.text();
    // The input has 10 characters and out holds 6 bytes, so the room is not measured against the
    // unresolved text.
    EXPECT_EQ(path_collapse_dots(out, sizeof out, "/abc/../de"), 0);  // fits once resolved
    EXPECT_STREQ(out, "/de");
}

TEST(TextPath, ExpandHome)
{
    char out[64];
    {
        // The block ends this guard, restoring the old HOME, before the next block removes the
        // variable.
        home_env h("/home/tester");
        EXPECT_EQ(path_expand_home("~/x", out, sizeof out), 0);
        EXPECT_STREQ(out, "/home/tester/x");
        EXPECT_EQ(path_expand_home("~", out, sizeof out), 0);
        EXPECT_STREQ(out, "/home/tester");
        // A '~' is expanded only at the start of the path.
        EXPECT_EQ(path_expand_home("plain/~", out, sizeof out), 0);
        EXPECT_STREQ(out, "plain/~");
        log_capture cap;
        char small[8];
        EXPECT_EQ(path_expand_home("~/x", small, sizeof small), ERANGE);
        EXPECT_STREQ(small, "");
    }
    {
        // Without HOME the account entry answers (or nothing at all).
        home_env h(NULL);
        EXPECT_EQ(path_expand_home("~/x", out, sizeof out), 0);
        std::string s = out;
        // A shorter text would make size() - 2 wrap around and substr throw, so the test stops
        // here instead.
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s.substr(s.size() - 2), "/x");
    }
}

TEST(TextPath, GetAbs)
{
    home_env h("/home/tester");
    struct abs_case {
        // With 1 a drive letter turns into a "/D_" directory; with 0 it stays as "D:".
        int drive;
        const char *name;
        const char *base;
        const char *out;
    };
    // A relative name is put after base, then dots are collapsed: "../f" on "/base/dir/" gives
    // "/base/f". Rows with "~" or a drive need no base. In "c:..\\.." the drive stays in front and
    // the rest collapses like a relative path, to "../../".
    static const abs_case cases[] = {
        {0, "~/x", NULL, "/home/tester/x"},
        {0, "~/../y/./z", NULL, "/home/y/z"},
        {0, "/a/./b/../c", NULL, "/a/c"},
        {0, "rel/../f", "/base/dir", "/base/dir/f"},
        {0, "../f", "/base/dir/", "/base/f"},
        {0, "f", "/", "/f"},
        {0, "/x//y\\z \t", NULL, "/x/y/z"},
        {0, "file:///srv/a/../b", NULL, "/srv/b"},
        {0, "C:\\dir\\..\\f", NULL, "C:/f"},
        {0, "c:..\\..", NULL, "c:../../"},
        {1, "D:\\dir", NULL, "/D_/dir"},
        {1, "D:\\dir\\..\\e", NULL, "/D_/e"},
        {1, "/a/../b", NULL, "/b"},
    };
    for (const auto &c : cases) {
        char out[128];
        EXPECT_EQ(path_get_abs_imp(c.drive, c.name, c.base, out, sizeof out), 0) << c.name;
        EXPECT_STREQ(out, c.out) << c.name;
    }

    char cwd[PL_PATH_MAX], out[PL_PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A NULL base means the current directory, so the expected text is built from getcwd.
    ASSERT_EQ(path_get_abs("sub/./file", NULL, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/sub/file");

    log_capture cap;
    char small[6];
    // Only a non-zero answer and an emptied output are required here, for plain and drive paths
    // alike.
    EXPECT_NE(path_get_abs("/long/name", NULL, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    EXPECT_NE(path_get_abs("C:/long", NULL, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}
