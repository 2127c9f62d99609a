// The directory reader and the pruning of old files, checked against
// lstat and std::filesystem.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "osutil_tmpdir.h"
#include "pal.h"

namespace fs = std::filesystem;

namespace {

class OsUtilDir : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check the
    // folder again.
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }

    // Every entry the reader gives for path and pattern, by name.
    std::map<std::string, os_dirent> read_all(const std::string &path, const char *pattern)
    {
        std::map<std::string, os_dirent> out;
        os_dir *d = os_dir_open(path.c_str(), pattern);
        // The ASSERT macros cannot be used in a function that returns a value, hence the check
        // followed by a plain return.
        EXPECT_NE(d, nullptr) << path;
        if (!d) return out;
        for (;;) {
            os_dirent *e = os_readdir(d);
            if (!e) {
                // NULL alone does not say whether the entries ran out or reading failed, so errno
                // has to be 0 here.
                EXPECT_EQ(errno, 0) << "the end answers NULL with errno 0";
                break;
            }
            // The entry is copied into the map, which is still used after the reader is freed.
            // emplace refuses a name it already holds, and so exposes an entry given twice.
            EXPECT_TRUE(out.emplace(e->name, *e).second) << "twice: " << e->name;
        }
        EXPECT_EQ(os_readdir(d), nullptr);  // stays at the end
        os_dir_free(d);
        return out;
    }

    // The directory listing of the standard library leaves out "." and "..", so expected sets
    // compared with this do not name them, unlike those compared with read_all.
    std::set<std::string> names() const
    {
        std::set<std::string> s;
        for (auto &e : fs::directory_iterator(tmp.dir())) s.insert(e.path().filename().string());
        return s;
    }

    osutil_tmpdir tmp;
};

TEST_F(OsUtilDir, EntriesCarryTypeLinkAndStatus)
{
    ASSERT_TRUE(tmp.put("a.log", "hello"));
    ASSERT_TRUE(tmp.put("b.txt", ""));
    fs::create_directory(tmp.path("sub"));
    // The targets are relative to the folder that holds the link, and the link field must give
    // back this text unchanged. The third target does not exist.
    fs::create_symlink("a.log", tmp.path("lnk_file"));
    fs::create_symlink("sub", tmp.path("lnk_dir"));
    fs::create_symlink("nowhere", tmp.path("lnk_gone"));
    ASSERT_EQ(mkfifo(tmp.path("pipe").c_str(), 0600), 0);
    {
        // A file with a hole where the file system keeps holes.
        FILE *fp = fopen(tmp.path("sparse").c_str(), "w");
        ASSERT_NE(fp, nullptr);
        // The length is set to 4194304 bytes without writing any, so a file system that supports
        // holes stores next to no blocks.
        ASSERT_EQ(ftruncate(fileno(fp), 4 << 20), 0);
        fclose(fp);
    }

    auto all = read_all(tmp.dir(), nullptr);

    // The type is made of bits: a link carries the link bit and also the kind of its target. A
    // link whose target is gone counts as a link to a file.
    const std::map<std::string, std::pair<int32_t, std::string>> want = {
        {".", {OS_DIRENT_DIR, ""}},
        {"..", {OS_DIRENT_DIR, ""}},
        {"a.log", {OS_DIRENT_FILE, ""}},
        {"b.txt", {OS_DIRENT_FILE, ""}},
        {"sub", {OS_DIRENT_DIR, ""}},
        {"lnk_file", {OS_DIRENT_LINK | OS_DIRENT_FILE, "a.log"}},
        {"lnk_dir", {OS_DIRENT_LINK | OS_DIRENT_DIR, "sub"}},
        {"lnk_gone", {OS_DIRENT_LINK | OS_DIRENT_FILE, "nowhere"}},
        {"pipe", {OS_DIRENT_OTHER, ""}},
        {"sparse", {OS_DIRENT_FILE, ""}},
    };
    // With equal counts and each wanted name found below, the reader can have given neither too
    // few entries nor too many.
    ASSERT_EQ(all.size(), want.size());
    for (auto &[name, tl] : want) {
        ASSERT_TRUE(all.count(name)) << name;
        const os_dirent &e = all[name];
        EXPECT_EQ(e.type, tl.first) << name;
        EXPECT_STREQ(e.link, tl.second.c_str()) << name;

        // The entry's own status: a link is not followed.
        struct stat st;
        ASSERT_EQ(lstat(tmp.path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(e.ino, (uint64_t)st.st_ino) << name;
        if (name == "..") continue;  // the shared parent may change meanwhile
        EXPECT_EQ(e.mode, (uint32_t)st.st_mode) << name;
        EXPECT_EQ(e.size, (int64_t)st.st_size) << name;
        EXPECT_EQ(e.nlink, (uint64_t)st.st_nlink) << name;
        EXPECT_EQ(e.uid, (uint32_t)st.st_uid) << name;
        EXPECT_EQ(e.mtime.tv_sec, st.st_mtim.tv_sec) << name;
        // st_blocks counts units of 512 bytes. A file of 4194304 bytes with 0 blocks is sparse,
        // while 5 bytes stored in 8 blocks are not, since 4096 is more than 5. The expectation
        // follows what this file system really stored.
        bool sparse = S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size;
        EXPECT_EQ((e.flags & OS_DIRENT_SPARSE) != 0, sparse) << name;
    }
    EXPECT_EQ(all["a.log"].size, 5);
}

TEST_F(OsUtilDir, SocketsAreOtherObjects)
{
    std::string p = tmp.path("s");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its closing zero too, so a length equal to the field is already too
    // long.
    if (p.size() >= sizeof sa.sun_path) GTEST_SKIP() << "temporary path too long for a socket";
    memcpy(sa.sun_path, p.c_str(), p.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    // bind has created the socket's name in the folder. The pattern is that exact name, which
    // keeps "." and ".." out of the result.
    auto all = read_all(tmp.dir(), "s");
    close(fd);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all["s"].type, OS_DIRENT_OTHER);
}

TEST_F(OsUtilDir, PatternsSelectNames)
{
    for (const char *n : {"a.log", "b.log", "c.txt", "d.dat", "log.1"}) ASSERT_TRUE(tmp.put(n, "x"));

    struct row {
        const char *pattern;
        std::set<std::string> names;
    };
    // A bar separates alternatives, and a pattern has to cover the whole name. In the fifth row
    // ".." fits because its first dot is a character other than a and b and its second is the
    // literal dot; "." is one character short.
    const row rows[] = {
        {"*.log", {"a.log", "b.log"}},
        {"*.log|*.txt", {"a.log", "b.log", "c.txt"}},
        {"log.?", {"log.1"}},
        {"[ab].*", {"a.log", "b.log"}},
        {"[!ab]*.*", {"..", "c.txt", "d.dat", "log.1"}},  // ".." is a name like any other
        {"nomatch", {}},
        {"", {".", "..", "a.log", "b.log", "c.txt", "d.dat", "log.1"}},  // empty: every name
    };
    for (const row &r : rows) {
        auto all = read_all(tmp.dir(), r.pattern);
        std::set<std::string> got;
        for (auto &kv : all) got.insert(kv.first);
        EXPECT_EQ(got, r.names) << r.pattern;
    }
}

TEST_F(OsUtilDir, OpenFollowsALinkToTheDirectory)
{
    fs::create_directories(tmp.path("real/inner"));
    ASSERT_TRUE(tmp.put("real/inner/f", "x"));
    fs::create_symlink("real/inner", tmp.path("rel_link"));
    fs::create_symlink(tmp.path("real/inner"), tmp.path("abs_link"));

    for (const char *link : {"rel_link", "abs_link"}) {
        os_dir *d = os_dir_open(tmp.path(link).c_str(), "f");
        ASSERT_NE(d, nullptr) << link;
        // The paths are compared by the object they lead to, so a different spelling of the same
        // folder is accepted.
        EXPECT_TRUE(fs::equivalent(os_dir_path(d), tmp.path("real/inner"))) << os_dir_path(d);
        os_dirent *e = os_readdir(d);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, "f");
        EXPECT_EQ(e->type, OS_DIRENT_FILE);
        os_dir_free(d);
    }
}

TEST_F(OsUtilDir, OpenFailsOnMissingPathsAndFiles)
{
    ASSERT_TRUE(tmp.put("f", "x"));
    errno = 0;
    EXPECT_EQ(os_dir_open(tmp.path("missing").c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // The path exists but is a plain file, so the error must be ENOTDIR and not ENOENT.
    EXPECT_EQ(os_dir_open(tmp.path("f").c_str(), "*"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    os_dir_free(nullptr);  // no-op
}

// ---- pruning ------------------------------------------------------------------

TEST_F(OsUtilDir, PruneDeletesTheFirstNamesInByteOrder)
{
    struct row {
        int keep;
        std::set<std::string> left;
    };
    // Three names match "log.*". Keeping 5 or 3 deletes nothing, keeping 2 deletes 3 - 2 = 1 file,
    // the first in order, and keeping 0 deletes all three. other.txt does not match and stays in
    // each row.
    const row rows[] = {
        {5, {"log.1", "log.2", "log.3", "other.txt"}},
        {3, {"log.1", "log.2", "log.3", "other.txt"}},
        {2, {"log.2", "log.3", "other.txt"}},
        {0, {"other.txt"}},
    };
    for (const row &r : rows) {
        for (const char *n : {"log.1", "log.2", "log.3", "other.txt"}) ASSERT_TRUE(tmp.put(n, "x"));
        // The answer is 0 whether files were deleted or not; it does not count them.
        EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "log.*", r.keep), 0) << r.keep;
        EXPECT_EQ(names(), r.left) << r.keep;
        // The folder is emptied so that the next row starts from the same four files.
        for (auto &e : fs::directory_iterator(tmp.dir())) fs::remove(e.path());
    }
}

TEST_F(OsUtilDir, PruneKeepsTheNewestTimeStampedNames)
{
    // Byte order, not number order: log.10 sorts before log.9.
    const char *files[] = {"qvdd_20240102_000000.log", "qvdd_20231231_235959.log",
                           "qvdd_20240315_120000.log", "qvdd_20240101_000000.log"};
    for (const char *n : files) ASSERT_TRUE(tmp.put(n, "x"));
    ASSERT_TRUE(tmp.put("log.9", "x"));
    ASSERT_TRUE(tmp.put("log.10", "x"));

    // The fixed-width date makes byte order the same as order in time. Of the four names the one
    // from 2023 and the one from 1 January 2024 sort first and are deleted.
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "qvdd_*.log", 2), 0);
    // '1' is less than '9', so log.10 is the first name and goes, while log.9 is kept.
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "log.*", 1), 0);
    std::set<std::string> want = {"qvdd_20240102_000000.log", "qvdd_20240315_120000.log", "log.9"};
    EXPECT_EQ(names(), want);
}

TEST_F(OsUtilDir, PruneTouchesOnlyRegularFiles)
{
    fs::create_directory(tmp.path("log.0"));   // sorts first, but a directory
    ASSERT_TRUE(tmp.put("target.dat", "keep me"));
    fs::create_symlink("target.dat", tmp.path("log.00"));  // a link is no regular file
    ASSERT_EQ(mkfifo(tmp.path("log.000").c_str(), 0600), 0);
    for (const char *n : {"log.1", "log.2"}) ASSERT_TRUE(tmp.put(n, "x"));

    // Keeping 0 would delete every match, so whatever is left under "log." was spared because of
    // its type.
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "log.*", 0), 0);
    std::set<std::string> want = {"log.0", "log.00", "log.000", "target.dat"};
    EXPECT_EQ(names(), want);
    // Pruning must not reach through the link log.00 to the file behind it either.
    EXPECT_EQ(tmp.get("target.dat"), "keep me");
}

TEST_F(OsUtilDir, PruneStaysInsideItsFolder)
{
    fs::create_directories(tmp.path("logs/nested"));
    ASSERT_TRUE(tmp.put("outside.log", "x"));
    ASSERT_TRUE(tmp.put("logs/nested/deep.log", "x"));
    ASSERT_TRUE(tmp.put("logs/a.log", "x"));
    std::string logs = tmp.path("logs");

    // Names come from the folder itself, so no pattern can reach beside it.
    EXPECT_EQ(os_dir_prune(logs.c_str(), "../*.log|../outside.log", 0), 0);
    // The second pattern does match a.log, and it would match deep.log too, but pruning does not
    // go down into subfolders.
    EXPECT_EQ(os_dir_prune(logs.c_str(), "*.log", 0), 0);
    EXPECT_FALSE(tmp.exists("logs/a.log"));
    EXPECT_TRUE(tmp.exists("outside.log"));
    EXPECT_TRUE(tmp.exists("logs/nested/deep.log"));

    // Through a link the linked folder is pruned, and nothing else.
    fs::create_symlink("logs/nested", tmp.path("link"));
    // The link is followed for the folder itself, so deep.log is deleted this time, while the link
    // stays in place.
    EXPECT_EQ(os_dir_prune(tmp.path("link").c_str(), "*.log", 0), 0);
    EXPECT_FALSE(tmp.exists("logs/nested/deep.log"));
    EXPECT_TRUE(tmp.exists("outside.log"));
    EXPECT_TRUE(tmp.exists("link"));
}

TEST_F(OsUtilDir, PrunePatternMustHoldALiteralPart)
{
    // Some names hold wildcard characters themselves, to tell a literal match from a wildcard one
    // further down.
    for (const char *n : {"a", "b.log", "log.1", "x*y", "[z]"}) ASSERT_TRUE(tmp.put(n, "x"));
    const std::set<std::string> before = names();

    // Each of these could select every file of the folder.
    const char *refused[] = {"", "*", "**", "?*", "*?*", "[a-z]*", "*[!.]", "[]]*",
                             "log.*|*", "*|log.*", "|log.*", "log.*|", "*.*|?"};
    // A pattern is refused as a whole: in "log.*|*" the second alternative spoils the first, and
    // an empty alternative does the same. The refusal has to come before anything is deleted, so
    // the names are compared after each call.
    for (const char *p : refused) {
        errno = 0;
        EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), p, 0), -1) << p;
        EXPECT_EQ(errno, EINVAL) << p;
        EXPECT_EQ(names(), before) << p;
    }
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), nullptr, 0), -1);
    EXPECT_EQ(names(), before);

    // An escaped wildcard and an unclosed '[' stand for themselves.
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "x\\*y", 0), 0);
    EXPECT_FALSE(tmp.exists("x*y"));
    // Read literally, "[a" names no file here, so the call succeeds and deletes nothing. The file
    // "a" must survive, as the last check confirms.
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "[a", 0), 0);
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "\\[z\\]", 0), 0);
    EXPECT_FALSE(tmp.exists("[z]"));
    // Both alternatives hold literal characters, so the list is accepted. It takes b.log and log.1
    // and leaves "a".
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "*.log|log.?", 0), 0);
    EXPECT_EQ(names(), std::set<std::string>{"a"});
}

TEST_F(OsUtilDir, PruneFailures)
{
    ASSERT_TRUE(tmp.put("log.1", "x"));
    errno = 0;
    EXPECT_EQ(os_dir_prune(tmp.path("missing").c_str(), "log.*", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // A negative count is refused and not taken as 0, which would have deleted log.1.
    EXPECT_EQ(os_dir_prune(tmp.dir().c_str(), "log.*", -1), -1);
    EXPECT_TRUE(tmp.exists("log.1"));
}

}  // namespace
