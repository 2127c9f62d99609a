// The "xattr" driver on a real file: opened by a double-NUL spec, the value
// loaded by read-only opens, replaced whole by writes, user namespace by
// default, symbolic links not followed.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstring>
#include <string>

#include "file_util.h"
#include "log_capture.h"
#include "os/file/os_file_int.h"
#include "pal.h"

namespace {

// Builds double-NUL specs, opens them through the driver and compares the outcome with the
// attribute as the system calls see it. A spec is the path, "X" and the name, each ended by a NUL,
// with one more NUL closing the list. The fixture first finds a directory whose file system takes
// user attributes and leaves the probed file in path; without one the tests are skipped. Tests
// then set values with lsetxattr and read them through the driver, or write through the driver and
// read them back with attr.
std::string spec(const std::string &path, const std::string &name)
{
    return path + '\0' + "X" + '\0' + name + std::string("\0\0", 2);
}

std::string attr(const std::string &path, const char *name)
{
    char buf[256];
    ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof(buf));
    return n < 0 ? std::string("<none>") : std::string(buf, n);
}

// Keeps one probed file per test. The path is set only after the probe has succeeded, so a
// non-empty path means a file that takes user attributes and has to be removed.
class FileXattr : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        // The temporary folder first, then a memory file system.
        for (std::string dir : {tmp.dir(), std::string("/dev/shm")}) {
            // The process id keeps runs apart that share /dev/shm at the same time.
            std::string p = dir + "/qv_xattr_" + std::to_string(getpid());
            if (int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644); fd >= 0) {
                close(fd);
                // Support is found by trying: only a real set call tells whether this file system
                // takes user attributes. On failure the file is removed and the next directory is
                // tried.
                if (lsetxattr(p.c_str(), "user.qv_probe", "1", 1, 0) == 0) {
                    path = p;
                    return;
                }
                unlink(p.c_str());
            }
        }
        GTEST_SKIP() << "no file system here takes user extended attributes";
    }
    void TearDown() override
    {
        // This also runs after a skip, when the path is still empty and there is nothing to
        // remove.
        if (!path.empty()) unlink(path.c_str());
    }
    file_tmpdir tmp;
    std::string path;
};

TEST_F(FileXattr, ReadOnlyOpenLoadsTheValue)
{
    ASSERT_EQ(lsetxattr(path.c_str(), "user.qvtest", "hello attr", 10, 0), 0);
    std::string s = spec(path, "qvtest");
    file_ptr f(os_file_open(s.c_str(), OS_FILE_RDONLY | OS_FILE_XATTR));
    ASSERT_TRUE(f) << strerror(errno);
    EXPECT_EQ(f->ops, &os_file_ops_xattr);
    // The length is passed because the spec has NULs inside; a plain C string compare would stop
    // after the path.
    EXPECT_EQ(std::string(f->path, s.size()), s) << "the path is the whole spec";
    EXPECT_EQ(os_file_size(f.get()), 10);
    char buf[32] = {};
    EXPECT_EQ(os_file_read(f.get(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(os_file_offset(f.get()), 5);
    // 32 bytes are asked for, but only 5 of the 10 are left; the next read is at the end and gives
    // 0.
    EXPECT_EQ(os_file_read(f.get(), buf, 32), 5);
    EXPECT_EQ(std::string(buf, 5), " attr");
    EXPECT_EQ(os_file_read(f.get(), buf, 32), 0);
    EXPECT_EQ(os_file_pread(f.get(), buf, 4, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "attr");
    EXPECT_EQ(os_file_pread(f.get(), buf, 4, 100), 0);

    os_file_info info{};
    // A positioned read moves the offset here: 2 bytes from position 3 leave it at 5, which the
    // info below reports, although the earlier reads had taken it to 10.
    ASSERT_TRUE(os_file_pread(f.get(), buf, 2, 3) == 2);
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(info.len, 10);
    EXPECT_EQ(info.offset, 5);
    EXPECT_EQ(info.sector_bytes, 512);
    int64_t cls = -1;
    errno = ENXIO;
    EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)));
    EXPECT_EQ(cls, 2);
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_CAN_SPARSE, nullptr, 0));
    EXPECT_FALSE(os_file_fsync(f.get()));
    EXPECT_FALSE(os_file_ftruncate(f.get(), 0));
    // Reads advance an offset, yet it cannot be set by a seek.
    EXPECT_EQ(os_file_seek(f.get(), 0, SEEK_SET), -1);
}

TEST_F(FileXattr, NamespacesAndMissingAttributes)
{
    ASSERT_EQ(lsetxattr(path.c_str(), "user.ns", "u", 1, 0), 0);
    // The short and the full name must reach the same one-byte attribute.
    for (const char *name : {"ns", "user.ns"}) {
        file_ptr f(os_file_open(spec(path, name).c_str(), OS_FILE_RDONLY | OS_FILE_XATTR));
        ASSERT_TRUE(f) << name;
        EXPECT_EQ(os_file_size(f.get()), 1) << name;
    }
    errno = 0;
    EXPECT_EQ(os_file_open(spec(path, "absent").c_str(), OS_FILE_RDONLY | OS_FILE_XATTR), nullptr);
    EXPECT_EQ(errno, ENOATTR);
    EXPECT_EQ(ENOATTR, ENODATA);
    errno = 0;
    // A missing file and a missing attribute give different errno values, so a caller can tell
    // them apart.
    EXPECT_EQ(os_file_open(spec(tmp.path("nofile"), "ns").c_str(), OS_FILE_RDONLY | OS_FILE_XATTR), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Two items: the name is empty, which no file system takes.
    std::string two = path + '\0' + "X" + std::string("\0\0", 2);
    EXPECT_EQ(os_file_open(two.c_str(), OS_FILE_RDONLY | OS_FILE_XATTR), nullptr);

    char out[64];
    struct row {
        const char *in, *want;
    };
    // A known namespace counts only with its dot: "users.g" merely starts like "user." and so gets
    // the prefix, as does a name with an unknown first part.
    for (const row &r : {row{"a", "user.a"}, row{"user.b", "user.b"}, row{"trusted.c", "trusted.c"},
                         row{"security.d", "security.d"}, row{"system.e", "system.e"},
                         row{"com.maker.f", "user.com.maker.f"}, row{"users.g", "user.users.g"}})
        EXPECT_STREQ(os_xattr_full_name(r.in, out, sizeof(out)), r.want);
}

TEST_F(FileXattr, WritesReplaceTheWholeValue)
{
    std::string s = spec(path, "w");
    file_ptr f(os_file_open(s.c_str(), OS_FILE_WRONLY | OS_FILE_XATTR));
    ASSERT_TRUE(f) << strerror(errno);
    EXPECT_EQ(os_file_size(f.get()), 0) << "a writable open loads nothing";
    EXPECT_EQ(os_file_write(f.get(), "first value", 11), 11);
    EXPECT_EQ(attr(path, "user.w"), "first value");
    // Position 100 is ignored and nothing of the 11 older bytes remains, so the size becomes 3.
    EXPECT_EQ(os_file_pwrit(f.get(), "2nd", 3, 100), 3);
    EXPECT_EQ(attr(path, "user.w"), "2nd") << "positioned writes replace the value too";
    EXPECT_EQ(os_file_size(f.get()), 3);
    // A write of no bytes leaves the value alone; it does not empty the attribute.
    EXPECT_EQ(os_file_write(f.get(), "x", 0), 0);
    EXPECT_EQ(attr(path, "user.w"), "2nd");
}

TEST_F(FileXattr, SymbolicLinksAreNotFollowed)
{
    std::string link = tmp.path("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(lsetxattr(path.c_str(), "user.t", "target", 6, 0), 0);
    errno = 0;
    EXPECT_EQ(os_file_open(spec(link, "t").c_str(), OS_FILE_RDONLY | OS_FILE_XATTR), nullptr);
    // The writable open succeeds because it loads nothing, so the refusal shows only at the write.
    // The read-only open above fails already, since it has to load the value.
    file_ptr w(os_file_open(spec(link, "t").c_str(), OS_FILE_WRONLY | OS_FILE_XATTR));
    ASSERT_TRUE(w);
    EXPECT_EQ(os_file_write(w.get(), "changed", 7), -1) << "user attributes do not go on links";
    EXPECT_EQ(attr(path, "user.t"), "target");
}

TEST(FileXattrFlag, SetFlagWords)
{
    EXPECT_EQ(os_xattr_set_flag(0), 0);
    EXPECT_EQ(os_xattr_set_flag(1), XATTR_CREATE);
    EXPECT_EQ(os_xattr_set_flag(2), XATTR_REPLACE);
    log_capture cap;
    // An unknown word is logged and falls back to 0, the same answer as for word 0, and the caller
    // gets no error.
    EXPECT_EQ(os_xattr_set_flag(3), 0);
    EXPECT_TRUE(cap.contains("flag=3 error: unspport")) << cap.text();
}

}  // namespace
