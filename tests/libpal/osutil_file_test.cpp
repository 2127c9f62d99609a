// Path tests, whole-file reading and writing, removal and directory
// creation, checked against the file system through std::filesystem.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "osutil_tmpdir.h"
#include "pal.h"

namespace fs = std::filesystem;

namespace {

// Checks the file calls on a real temporary folder: a test lays out files through tmp or
// std::filesystem, makes an os_ call, and looks at the result by another route such as tmp.get,
// fs::is_directory or stat. The fixture gives each of its tests a new tmp, so tests can reuse
// names such as f. Buffers from the read calls go into owned, which returns them through os_free.
// Where errno matters it is compared right after the call, before another call can change it.
class OsUtilFile : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use tmp without
    // checking it again.
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    osutil_tmpdir tmp;
};

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = (char)(gen() & 0xff);
    return s;
}

struct freer {
    // unique_ptr skips the deleter when it holds null, so a failed read never reaches os_free.
    void operator()(char *p) const { os_free(p); }
};
using owned = std::unique_ptr<char, freer>;

TEST_F(OsUtilFile, ChecksTellFilesFromDirectories)
{
    ASSERT_TRUE(tmp.put("file", "x"));
    fs::create_directory(tmp.path("dir"));
    fs::create_symlink(tmp.path("dir"), tmp.path("link_dir"));
    fs::create_symlink(tmp.path("file"), tmp.path("link_file"));
    fs::create_symlink(tmp.path("gone"), tmp.path("link_gone"));
    // A blocking open of this pipe for reading would hang, as nothing writes to it; the checks
    // have to answer without one.
    ASSERT_EQ(mkfifo(tmp.path("fifo").c_str(), 0600), 0);

    // Each check has three answers: 1 for yes, 0 for something else that exists, -1 for nothing
    // reachable. As -1 counts as true in C, callers must compare with 1 rather than test the bare
    // result.
    struct row {
        std::string path;
        int is_file, is_dir;
    };
    const row rows[] = {
        {tmp.path("missing"), -1, -1},
        {tmp.path("dir"), 0, 1},
        {tmp.path("file"), 1, 0},
        {tmp.path("link_dir"), 0, 1},   // links are followed
        {tmp.path("link_file"), 1, 0},
        {tmp.path("link_gone"), -1, -1},
        {tmp.path("fifo"), 1, 0},       // anything but a directory is a "file"
        {tmp.path("file/below"), -1, -1},
        {"", -1, -1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(os_is_file(r.path.c_str()), r.is_file) << r.path;
        EXPECT_EQ(os_is_dir(r.path.c_str()), r.is_dir) << r.path;
    }
}

TEST_F(OsUtilFile, ReadGivesTheWholeFileAtEverySize)
{
    // Sizes around the 4096-byte read pieces and one well above them.
    const size_t sizes[] = {1, 4095, 4096, 4097, 8192, 3 * 1024 * 1024 + 17};
    for (size_t n : sizes) {
        std::string want = random_bytes(n, (unsigned)n);
        ASSERT_TRUE(tmp.put("data", want));

        size_t len = 0;
        owned plain(os_read_file(tmp.path("data").c_str(), &len));
        ASSERT_NE(plain, nullptr) << n;
        ASSERT_EQ(len, n);
        EXPECT_EQ(memcmp(plain.get(), want.data(), n), 0) << n;

        // The last argument asks for a zero byte after the data, and the length counts it: 4096
        // bytes on disk give len 4097 with the zero at index 4096.
        owned z(os_read_file_imp(tmp.path("data").c_str(), &len, 1));
        ASSERT_NE(z, nullptr) << n;
        ASSERT_EQ(len, n + 1);
        EXPECT_EQ(memcmp(z.get(), want.data(), n), 0) << n;
        EXPECT_EQ(z.get()[n], 0);
    }
}

TEST_F(OsUtilFile, ReadOfAnEmptyFileIsNoFailure)
{
    ASSERT_TRUE(tmp.put("empty", ""));
    size_t len = 99;
    owned z(os_read_file_imp(tmp.path("empty").c_str(), &len, 1));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(z.get()[0], 0);

    len = 99;
    owned plain(os_read_file(tmp.path("empty").c_str(), &len));
    // Null is kept for failure, so even zero bytes must come back as a real pointer.
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(len, 0u);

    // The length is optional.
    owned nolen(os_read_file_imp(tmp.path("empty").c_str(), nullptr, 1));
    EXPECT_NE(nolen, nullptr);
}

TEST_F(OsUtilFile, ReadFailsOnMissingFilesAndDirectories)
{
    size_t len = 7;
    errno = 0;
    EXPECT_EQ(os_read_file(tmp.path("missing").c_str(), &len), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A failed read leaves the caller's length as it was.
    EXPECT_EQ(len, 7u);
    // A directory opens as a stream but cannot be read: no empty "file".
    EXPECT_EQ(os_read_file_imp(tmp.dir().c_str(), &len, 1), nullptr);
    EXPECT_EQ(len, 7u);
}

TEST_F(OsUtilFile, WriteMakesParentsAndTruncates)
{
    std::string p = tmp.path("a/b/c/project.qvi");
    ASSERT_EQ(os_write_file_str(p.c_str(), "[cache]\nkey = value\n"), 0);
    EXPECT_EQ(tmp.get("a/b/c/project.qvi"), "[cache]\nkey = value\n");

    // Five bytes over twenty: without truncation the tail of the older text would follow.
    ASSERT_EQ(os_write_file_str(p.c_str(), "short"), 0);
    EXPECT_EQ(tmp.get("a/b/c/project.qvi"), "short");

    std::string big = std::string(200000, 'q') + "end";
    ASSERT_EQ(os_write_file_str(p.c_str(), big.c_str()), 0);
    size_t len = 0;
    owned back(os_read_file_imp(p.c_str(), &len, 1));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(len, big.size() + 1);
    EXPECT_EQ(std::string(back.get()), big);
}

TEST_F(OsUtilFile, WriteOfEmptyTextEmptiesTheFileButAnswersFailure)
{
    ASSERT_TRUE(tmp.put("f", "old contents"));
    // The -1 does not mean the file was left alone: the old contents are already gone.
    EXPECT_EQ(os_write_file_str(tmp.path("f").c_str(), ""), -1);
    EXPECT_TRUE(tmp.exists("f"));
    EXPECT_EQ(fs::file_size(tmp.path("f")), 0u);

    // Missing parents are made before the call answers -1, so the folder and an empty file stay
    // behind.
    EXPECT_EQ(os_write_file_str(tmp.path("new/f").c_str(), ""), -1);
    EXPECT_TRUE(tmp.exists("new/f"));
}

TEST_F(OsUtilFile, WriteFailures)
{
    ASSERT_TRUE(tmp.put("plain", "x"));
    // The parent is a file: neither the parents nor the file can be made.
    EXPECT_EQ(os_write_file_str(tmp.path("plain/sub/f").c_str(), "text"), -1);
    // A directory in the file's place.
    fs::create_directory(tmp.path("d"));
    EXPECT_EQ(os_write_file_str(tmp.path("d").c_str(), "text"), -1);
}

TEST(OsUtilFileFull, WriteToAFullDeviceFails)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    // The bytes are only written at the close, and that fails.
    EXPECT_EQ(os_write_file_str("/dev/full", "text that cannot land"), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(OsUtilFile, RemoveTakesFilesAndEmptyDirectoriesOnly)
{
    ASSERT_TRUE(tmp.put("f", "x"));
    fs::create_directories(tmp.path("full/inner"));
    fs::create_directory(tmp.path("empty"));

    EXPECT_EQ(os_remove(tmp.path("f").c_str()), 0);
    EXPECT_FALSE(tmp.exists("f"));
    EXPECT_EQ(os_remove(tmp.path("empty").c_str()), 0);
    EXPECT_FALSE(tmp.exists("empty"));
    EXPECT_EQ(os_remove(tmp.path("full").c_str()), -1);
    EXPECT_TRUE(tmp.exists("full/inner"));
    EXPECT_EQ(os_remove(tmp.path("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsUtilFile, MkdirsCreatesEveryMissingLevel)
{
    fs::create_directory(tmp.path("a"));
    std::string p = tmp.path("a/b/c");
    ASSERT_EQ(os_mkdirs(p.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path("a/b")));
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(os_mkdirs(p.c_str()), 0);  // existing: no failure

    // New levels get 0755 less the creation mask.
    mode_t mask = umask(022);
    // The mask can only be read by setting it, so the old one goes back at once.
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

    // Trailing and doubled separators, and the other slash kind.
    EXPECT_EQ(os_mkdirs(tmp.path("t/u/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path("t/u")));
    EXPECT_EQ(os_mkdirs(tmp.path("dd//ee").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path("dd/ee")));
    // A backslash is an ordinary name character on Linux, so without the conversion this would
    // make one oddly named directory beside tmp.
    EXPECT_EQ(os_mkdirs((tmp.dir() + "\\w\\x\\y").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path("w/x/y")));
}

TEST_F(OsUtilFile, MkdirsFailsWhereAFileIsInTheWay)
{
    ASSERT_TRUE(tmp.put("f", "x"));
    errno = 0;
    EXPECT_EQ(os_mkdirs(tmp.path("f/g/h").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The last level being a file gives EACCES, while a file higher up gives ENOTDIR.
    EXPECT_EQ(os_mkdirs(tmp.path("f").c_str()), -1);
    EXPECT_EQ(errno, EACCES);

    // Longer than Linux's 4096-byte path limit and its usual 255-byte name limit; only the failure
    // is fixed here, not the errno.
    std::string too_long = tmp.dir() + "/" + std::string(5000, 'n');
    EXPECT_EQ(os_mkdirs(too_long.c_str()), -1);
}

TEST_F(OsUtilFile, MkdirsParentMakesOnlyTheParents)
{
    ASSERT_EQ(os_mkdirs_parent(tmp.path("p/q/file.txt").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path("p/q")));
    EXPECT_FALSE(tmp.exists("p/q/file.txt"));
    ASSERT_EQ(os_mkdirs_parent((tmp.dir() + "\\r\\file").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.path("r")));
    EXPECT_FALSE(tmp.exists("r/file"));

    errno = 0;
    // Without a separator there is no parent to make, and that counts as failure, not as nothing
    // to do.
    EXPECT_EQ(os_mkdirs_parent("bare_name_without_separator"), -1);
    EXPECT_FALSE(fs::exists("bare_name_without_separator"));
    // Right under the root the parent is the root itself, which exists.
    EXPECT_EQ(os_mkdirs_parent("/qv_osutil_no_such_file"), 0);
}

TEST_F(OsUtilFile, MkdirOwner)
{
    std::string p = tmp.path("owned");
    // Handing a directory to its own user and group needs no privileges, so this passes for
    // ordinary users too.
    ASSERT_EQ(os_mkdir_owner(p.c_str(), 0700, (int)getuid(), (int)getgid()), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(os_mkdir_owner(p.c_str(), 0700, 0, 0), 0);  // already there: nothing to do

    if (getuid() != 0) {
        // Giving the directory away needs privileges; the chown answers.
        EXPECT_EQ(os_mkdir_owner(tmp.path("to_root").c_str(), 0755, 0, 0), -1);
        // The failed chown does not undo the mkdir, so a caller that sees -1 may still find the
        // directory.
        EXPECT_TRUE(fs::is_directory(tmp.path("to_root")));
    }
    EXPECT_EQ(os_mkdir(tmp.path("missing/child").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
