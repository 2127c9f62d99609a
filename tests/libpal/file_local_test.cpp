// The file object on real files in a temporary folder: open flags, driver
// choice and paths, positioned, sequential and vectored I/O, append,
// truncate, sync and close.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

class FileLocal : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs on a folder
    // that was not made.
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    file_tmpdir tmp;
};

TEST_F(FileLocal, AccessFlagPrecedence)
{
    ASSERT_TRUE(tmp.put("f", "0123456789"));
    struct row {
        uint32_t flags;
        int access;
    };
    // The lowest access bit wins; none of them is read-only.
    static const row rows[] = {
        {0, O_RDONLY},
        {OS_FILE_RDONLY, O_RDONLY},
        {OS_FILE_WRONLY, O_WRONLY},
        {OS_FILE_RDWR, O_RDWR},
        {OS_FILE_RDONLY | OS_FILE_WRONLY, O_RDONLY},
        {OS_FILE_RDONLY | OS_FILE_RDWR, O_RDONLY},
        {OS_FILE_WRONLY | OS_FILE_RDWR, O_WRONLY},
        {OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR, O_RDONLY},
        {OS_FILE_RDWR | OS_FILE_APPEND, O_RDWR},
        {OS_FILE_WRONLY | OS_FILE_SYNC, O_WRONLY},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.flags);
        file_ptr f(os_file_open(tmp.path("f").c_str(), r.flags));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->ops, &os_file_ops_file);
        // Asks the kernel for the flags really in force instead of relying on what the object
        // remembers.
        int fl = fcntl(fd_of(f.get()), F_GETFL);
        // The access modes are values, not single bits, and O_RDONLY is 0 on Linux, so they have
        // to be compared under the mask.
        EXPECT_EQ(fl & O_ACCMODE, r.access);
        EXPECT_TRUE(fl & O_NONBLOCK) << "every local open is non-blocking";
        // Positioned writes must land at their offset: never kernel append.
        EXPECT_FALSE(fl & O_APPEND);
        // On Linux O_SYNC contains the O_DSYNC bit. Comparing the whole mask keeps a descriptor
        // with O_DSYNC alone from passing as synchronous.
        EXPECT_EQ((fl & O_SYNC) == O_SYNC, (r.flags & OS_FILE_SYNC) != 0);
        EXPECT_EQ(f->append, (r.flags & OS_FILE_APPEND) ? 1 : 0);
    }
    EXPECT_EQ(tmp.get("f"), "0123456789");
}

TEST_F(FileLocal, CreateMakesParentsWithMode0644LessMask)
{
    for (mode_t mask : {022, 077}) {
        SCOPED_TRACE(mask);
        // The mask belongs to the whole process; the guard limits the change to this pass.
        umask_guard um(mask);
        // The mask prints in decimal, so the two passes build separate trees, m18 and m63, and
        // each has to create its own parents.
        std::string rel = "m" + std::to_string(mask) + "/a/b/c.img";
        std::string p = tmp.path(rel);
        file_ptr f(os_file_open(p.c_str(), OS_FILE_CREATE | OS_FILE_WRONLY));
        ASSERT_TRUE(f) << strerror(errno);
        EXPECT_EQ(os_file_write(f.get(), "abc", 3), 3);
        f.reset();
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        // Mask 022 leaves 0644 as it is, and 077 reduces it to 0600.
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
        EXPECT_EQ(tmp.get(rel), "abc");
    }
    // Without the create bit nothing is made.
    errno = 0;
    EXPECT_EQ(os_file_open(tmp.path("n/x").c_str(), OS_FILE_WRONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(tmp.size("n") >= 0);
}

TEST_F(FileLocal, CreateReportsThePermissionError)
{
    // Checked as an unprivileged user: root ignores folder permissions.
    ASSERT_EQ(chmod(tmp.dir().c_str(), 0755), 0);
    // Mode 0555 lets any user pass through the folder but keeps unprivileged ones from adding
    // entries.
    ASSERT_EQ(mkdir(tmp.path("ro").c_str(), 0555), 0);
    // In the folder itself, and below a folder that cannot be made there:
    // the cause is the folder's, not a missing file.
    for (const char *rel : {"ro/x", "ro/sub/deeper/x"}) {
        SCOPED_TRACE(rel);
        std::string p = tmp.path(rel);
        // Giving up root cannot be undone, so it happens in a child and the parent can still clean
        // up.
        int st = run_in_child([&] {
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group. The 9 marks a failed setup, apart from 1 for an open that succeeded and 2
            // for a wrong errno.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 9;
            errno = 0;
            if (os_file_open(p.c_str(), OS_FILE_CREATE | OS_FILE_WRONLY)) return 1;
            return errno == EACCES ? 0 : 2;
        });
        EXPECT_EQ(st, 0);
    }
    EXPECT_FALSE(tmp.exists("ro/x"));
    EXPECT_FALSE(tmp.exists("ro/sub"));
}

// The first open asks for reading and writing at once, which the precedence rule turns into
// read-only. The cut must be dropped along with the write access, because on Linux O_TRUNC can
// empty a file even when it is opened with O_RDONLY.
TEST_F(FileLocal, TruncateCutsOnlyWritableOpens)
{
    ASSERT_TRUE(tmp.put("f", "data"));
    // A read-only open never cuts the file, whatever else the word holds.
    file_ptr r(os_file_open(tmp.path("f").c_str(), OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_TRUNC));
    ASSERT_TRUE(r);
    r.reset();
    EXPECT_EQ(tmp.get("f"), "data");

    file_ptr w(os_file_open(tmp.path("f").c_str(), OS_FILE_WRONLY | OS_FILE_TRUNC));
    ASSERT_TRUE(w);
    EXPECT_EQ(os_file_size(w.get()), 0);
    w.reset();
    EXPECT_EQ(tmp.size("f"), 0);
}

// On Linux a descriptor with O_APPEND sends even positioned writes to the end, so append has to be
// done above the kernel. Step by step: "xy" at 2 gives ABxyEFGH, then Z, W and 123 go to the end,
// and q replaces byte 0, which makes qBxyEFGHZW123.
TEST_F(FileLocal, AppendPlacesSequentialWritesAtTheEndAndPositionedOnesAtTheirOffset)
{
    ASSERT_TRUE(tmp.put("f", "ABCDEFGH"));
    file_ptr f(os_file_open(tmp.path("f").c_str(), OS_FILE_RDWR | OS_FILE_APPEND));
    ASSERT_TRUE(f);
    EXPECT_EQ(os_file_pwrit(f.get(), "xy", 2, 2), 2);
    EXPECT_EQ(os_file_write(f.get(), "Z", 1), 1);
    EXPECT_EQ(os_file_seek(f.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(os_file_write(f.get(), "W", 1), 1) << "still at the end after a seek";
    struct iovec iov[2] = {{(void *)"1", 1}, {(void *)"23", 2}};
    EXPECT_EQ(os_file_writv(f.get(), iov, 2), 3);
    EXPECT_EQ(os_file_pwrit(f.get(), "q", 1, 0), 1);
    f.reset();
    EXPECT_EQ(tmp.get("f"), "qBxyEFGHZW123");
}

TEST_F(FileLocal, PositionedAndSequentialIo)
{
    // Created on first use, so the position starts at 0 and the five bytes written next leave it
    // at 5.
    file_ptr f(os_file_open(tmp.path("f").c_str(), OS_FILE_RDWR | OS_FILE_CREATE));
    ASSERT_TRUE(f);
    EXPECT_EQ(os_file_write(f.get(), "hello", 5), 5);
    EXPECT_EQ(os_file_offset(f.get()), 5);
    EXPECT_EQ(os_file_pwrit(f.get(), "J", 1, 0), 1);
    EXPECT_EQ(os_file_offset(f.get()), 5) << "positioned calls keep the position";
    // Writes one byte at offset 9 of a 5-byte file: the size becomes 10 and bytes 5 to 8 read as
    // zeros.
    EXPECT_EQ(os_file_pwrit(f.get(), "!", 1, 9), 1);
    EXPECT_EQ(os_file_size(f.get()), 10);
    char buf[16] = {};
    EXPECT_EQ(os_file_pread(f.get(), buf, sizeof(buf), 0), 10);
    // Both strings get an explicit length, as the zeros in the gap would otherwise end them early.
    EXPECT_EQ(std::string(buf, 10), std::string("Jello\0\0\0\0!", 10));
    EXPECT_EQ(os_file_pread(f.get(), buf, 4, 100), 0) << "past the end";
    EXPECT_EQ(os_file_seek(f.get(), 1, SEEK_SET), 1);
    EXPECT_EQ(os_file_read(f.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ello");
    EXPECT_EQ(os_file_read(f.get(), buf, 0), 0);
    // Offset -1 is the current position.
    EXPECT_EQ(os_file_pwrit(f.get(), "X", 1, -1), 1);
    // The read of four bytes from offset 1 had left the position at 5, so the X written at -1
    // replaced the first zero of the gap.
    EXPECT_EQ(os_file_pread(f.get(), buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 6), "JelloX");
    errno = 0;
    // Among negative offsets -1 has a meaning of its own; -5 is refused.
    EXPECT_EQ(os_file_pread(f.get(), buf, 1, -5), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileLocal, VectoredIo)
{
    file_ptr f(os_file_open(tmp.path("v").c_str(), OS_FILE_RDWR | OS_FILE_CREATE));
    ASSERT_TRUE(f);
    char a[] = "abc", b[] = "defgh";
    struct iovec w[2] = {{a, 3}, {b, 5}};
    EXPECT_EQ(os_file_writv(f.get(), w, 2), 8);
    EXPECT_EQ(os_file_offset(f.get()), 8);
    // Writes bytes 20 to 27 and leaves a gap from 8 to 19, hence the final size of 28.
    EXPECT_EQ(os_file_pwritv(f.get(), w, 2, 20), 8);
    EXPECT_EQ(os_file_offset(f.get()), 8) << "positioned vectored calls keep the position";
    char x[4] = {}, y[6] = {};
    struct iovec r[2] = {{x, 4}, {y, 6}};
    // The buffers have room for ten bytes, but the file ends at 28, so only eight arrive: four
    // fill x and four go into y.
    EXPECT_EQ(os_file_preadv(f.get(), r, 2, 20), 8);
    EXPECT_EQ(std::string(x, 4), "abcd");
    EXPECT_EQ(std::string(y, 4), "efgh");
    EXPECT_EQ(os_file_seek(f.get(), 2, SEEK_SET), 2);
    // Starts at 2 and crosses the piece boundaries of the write: "cdef" fills x, then "gh" and
    // four zeros from the gap fill y. y still held "efgh" from the read before, so the zeros must
    // really have been read.
    EXPECT_EQ(os_file_readv(f.get(), r, 2), 10);
    EXPECT_EQ(std::string(x, 4), "cdef");
    EXPECT_EQ(std::string(y, 6), std::string("gh\0\0\0\0", 6));
    f.reset();
    EXPECT_EQ(tmp.size("v"), 28);
}

TEST_F(FileLocal, SyncTruncateAndSize)
{
    file_ptr f(os_file_open(tmp.path("s").c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_SYNC));
    ASSERT_TRUE(f);
    std::vector<char> data(10000, 'd');
    EXPECT_EQ(os_file_pwrit(f.get(), data.data(), (int64_t)data.size(), 0), 10000);
    EXPECT_TRUE(os_file_fsync(f.get()));
    EXPECT_EQ(os_file_size(f.get()), 10000);
    // Cuts to 123 before growing to 5000. Offset 4000 held 'd' before the cut and must read as
    // zero afterwards, so growing does not bring old data back.
    EXPECT_TRUE(os_file_ftruncate(f.get(), 123));
    EXPECT_EQ(os_file_size(f.get()), 123);
    EXPECT_TRUE(os_file_ftruncate(f.get(), 5000));
    EXPECT_EQ(tmp.size("s"), 5000);
    // Starts at 1, so the zero checked below can only come from the read.
    char c = 1;
    EXPECT_EQ(os_file_pread(f.get(), &c, 1, 4000), 1);
    EXPECT_EQ(c, 0) << "a grown file reads zeros";
    errno = 0;
    EXPECT_FALSE(os_file_ftruncate(f.get(), -1));
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileLocal, DriverChoiceAndPathForms)
{
    ASSERT_TRUE(tmp.put("x", "X"));
    struct row {
        std::string path;
        const os_file_ops *ops;   // nullptr: the open fails
    };
    const row rows[] = {
        {"/dev/null", &os_file_ops_null},
        {"/DEV/null", &os_file_ops_null},   // the prefix ignores case
        {"/dev/Null", nullptr},             // the name does not: a missing file
        {"/dev/zero", &os_file_ops_zero},
        {"/dev/random", &os_file_ops_random},
        {"/dev/stdin", &os_file_ops_stdin},
        {"/dev/stdout", &os_file_ops_stdout},
        {"/dev/stderr", &os_file_ops_stderr},
        {" /dev//null ", &os_file_ops_null},  // trimmed and collapsed first
        {"file://" + tmp.path("x"), &os_file_ops_file},
        {tmp.path("x"), &os_file_ops_file},
    };
    // The driver is chosen from the cleaned path: " /dev//null " must become "/dev/null" before it
    // is compared with the device names. A name that matches no device goes to the local driver,
    // and the error for "/dev/Null" is simply that of a file that does not exist.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        file_ptr f(os_file_open(r.path.c_str(), OS_FILE_RDONLY));
        if (!r.ops) {
            EXPECT_FALSE(f);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_TRUE(f) << strerror(errno);
        EXPECT_EQ(f->ops, r.ops);
    }
    // The stored path is the one without its prefix, so later messages and path checks see the
    // plain name.
    file_ptr f(os_file_open(("file://" + tmp.path("x")).c_str(), OS_FILE_RDONLY));
    ASSERT_TRUE(f);
    EXPECT_EQ(std::string(f->path), tmp.path("x"));
    // Backslashes are slashes; the keep-path bit skips the trimming.
    std::string back = tmp.path("x");
    for (auto &c : back) c = c == '/' ? '\\' : c;
    file_ptr g(os_file_open(back.c_str(), OS_FILE_RDONLY));
    ASSERT_TRUE(g);
    EXPECT_EQ(std::string(g->path), tmp.path("x"));
    // With the path kept, the leading space is part of the name, so this is another, missing file.
    EXPECT_EQ(os_file_open((" " + tmp.path("x")).c_str(), OS_FILE_RDONLY | OS_FILE_KEEP_PATH), nullptr);
    file_ptr k(os_file_open(("file://" + tmp.path("x")).c_str(), OS_FILE_RDONLY | OS_FILE_KEEP_PATH));
    ASSERT_TRUE(k) << "file:// is dropped even when the path is kept";
    EXPECT_EQ(std::string(k->path), tmp.path("x"));
}

TEST_F(FileLocal, PhysicalMemoryNameMapsToPmem)
{
    for (const char *name : {"\\\\.\\PhysicalMemory", "//./PhysicalMemory", "\\\\.\\physicalmemory"}) {
        SCOPED_TRACE(name);
        errno = 0;
        // A raw pointer, so the branch that gets an object has to close it itself.
        os_file *f = os_file_open(name, OS_FILE_RDONLY);
        // The result depends on the machine: with the device present the stored path shows the
        // mapping, without it the errno does. The last spelling in the list shows that case is
        // ignored.
        if (access("/dev/pmem", F_OK) == 0) {
            ASSERT_TRUE(f);
            EXPECT_STREQ(f->path, "/dev/pmem");
            os_file_close(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, ENOENT) << "opened as /dev/pmem, which this machine lacks";
        }
    }
}

TEST_F(FileLocal, AttributeSpecForms)
{
    ASSERT_TRUE(tmp.put("x", "plain"));
    // The spec is a list of zero-terminated items closed by an empty one. The length 2 is needed
    // because a literal of zeros taken without it would add nothing. c_str() passes no length on,
    // so the double zero is the only sign of the end.
    std::string one = tmp.path("x") + std::string("\0\0", 2);
    file_ptr f(os_file_open(one.c_str(), OS_FILE_RDONLY | OS_FILE_XATTR));
    ASSERT_TRUE(f) << "a list of one item is a plain path";
    EXPECT_EQ(f->ops, &os_file_ops_file);
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f.get(), buf, 8), 5);

    errno = 0;
    // A list without items is malformed and gives EINVAL, just like one with too many.
    EXPECT_EQ(os_file_open(std::string("\0\0", 2).c_str(), OS_FILE_RDONLY | OS_FILE_XATTR), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_verr_get(errno), -2);
    std::string four = tmp.path("x") + '\0' + "X" + '\0' + "n" + '\0' + "extra" + std::string("\0\0", 2);
    errno = 0;
    EXPECT_EQ(os_file_open(four.c_str(), OS_FILE_RDONLY | OS_FILE_XATTR), nullptr) << "at most three items";
    EXPECT_EQ(errno, EINVAL);
    // Path, kind and name form a valid list, so the refusal is ENOTSUP and not EINVAL, for upper
    // and lower case kinds alike.
    for (const char *kind : {"S", "A", "x"}) {
        std::string spec = tmp.path("x") + '\0' + kind + '\0' + "name" + std::string("\0\0", 2);
        errno = 0;
        EXPECT_EQ(os_file_open(spec.c_str(), OS_FILE_RDONLY | OS_FILE_XATTR), nullptr) << kind;
        EXPECT_EQ(errno, ENOTSUP) << kind;
        EXPECT_EQ(os_verr_get(errno), -37);
    }
}

// Calls the driver table directly. It returns a bare handle, with 0 for failure, so no object owns
// it and each one must be given back through exit.
TEST_F(FileLocal, InitExDispositions)
{
    const uint32_t RD = 1u << 31, WR = 1u << 30;
    ASSERT_TRUE(tmp.put("e", "old"));
    errno = 0;
    // Disposition 1 insists on a new file: it fails on "e" but makes "n/new" together with its
    // missing parent.
    EXPECT_EQ(os_file_ops_file.init_ex(tmp.path("e").c_str(), RD | WR, 0, 1), 0u) << "create new on an existing path";
    EXPECT_EQ(errno, EEXIST);
    uint64_t h = os_file_ops_file.init_ex(tmp.path("n/new").c_str(), RD | WR, 0, 1);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(os_file_ops_file.exit(h));
    EXPECT_EQ(tmp.size("n/new"), 0);
    h = os_file_ops_file.init_ex(tmp.path("e").c_str(), WR, 0, 2);  // create always cuts
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(os_file_ops_file.exit(h));
    EXPECT_EQ(tmp.size("e"), 0);
    // This entry takes the system's own open flags instead of the library's words. Disposition 2
    // has just emptied the file, so offset 0 is also its end.
    h = os_file_ops_file.init_raw(tmp.path("e").c_str(), O_WRONLY | O_APPEND, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_file_ops_file.pwrit(h, "ab", 2, 0), 2);
    EXPECT_TRUE(os_file_ops_file.exit(h));
}

// ---- close -----------------------------------------------------------------

TEST_F(FileLocal, CloseFreesTheObjectEvenWhenTheDriverFails)
{
    file_ptr f(os_file_open(tmp.path("c").c_str(), OS_FILE_WRONLY | OS_FILE_CREATE));
    ASSERT_TRUE(f);
    // Makes the driver's own close fail with EBADF later on, while the object still looks open.
    ASSERT_EQ(close(fd_of(f.get())), 0);  // the descriptor goes behind its back
    log_capture cap;
    errno = 0;
    // release() hands the object over; had file_ptr kept it, it would be closed a second time at
    // the end of the scope.
    EXPECT_FALSE(os_file_close(f.release()));  // freed anyway: the leak check tells
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(cap.contains("close [" + tmp.path("c") + "] error: ")) << cap.text();
}

// Naming one member leaves the others null, so every operation slot is empty.
const os_file_ops empty_ops = {.name = "empty"};

TEST(FileSlots, EmptySlotsFailAsSoftChecksNamingTheSlot)
{
    // The object lives on the stack, so it must never be freed. The close row can use it because a
    // missing exit slot stops os_file_close before it gets that far.
    os_file obj{};
    obj.handle = 1;
    obj.ops = &empty_ops;
    char buf[4];
    struct iovec iov = {buf, 4};
    // Calls that return bool are mapped to 0 or -1, so one check covers them and the calls that
    // return a count or a position.
    struct row {
        const char *slot;
        std::function<int64_t()> call;
    };
    const row rows[] = {
        {"ctx->ops->read", [&] { return os_file_read(&obj, buf, 4); }},
        {"ctx->ops->writ", [&] { return os_file_write(&obj, buf, 4); }},
        {"ctx->ops->pread", [&] { return os_file_pread(&obj, buf, 4, 0); }},
        {"ctx->ops->pwrit", [&] { return os_file_pwrit(&obj, buf, 4, 0); }},
        {"ctx->ops->readv", [&] { return os_file_readv(&obj, &iov, 1); }},
        {"ctx->ops->writv", [&] { return os_file_writv(&obj, &iov, 1); }},
        {"ctx->ops->seek", [&] { return os_file_seek(&obj, 0, SEEK_SET); }},
        {"ctx->ops->offset", [&] { return os_file_offset(&obj); }},
        {"ctx->ops->size", [&] { return os_file_size(&obj); }},
        {"ctx->ops->sync", [&] { return os_file_fsync(&obj) ? 0 : -1; }},
        {"ctx->ops->truncate", [&] { return os_file_ftruncate(&obj, 0) ? 0 : -1; }},
        {"ctx->ops->ioctl", [&] { return os_file_ioctl(&obj, OS_FILE_CAN_SPARSE, nullptr, 0) ? 0 : -1; }},
        {"ctx->ops->exit", [&] { return os_file_close(&obj) ? 0 : -1; }},  // object kept
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.slot);
        log_capture cap;
        EXPECT_EQ(r.call(), -1);
        // The message has to name the exact slot, so a wrapper that tests the wrong one fails its
        // row even though it returns -1.
        EXPECT_TRUE(cap.contains(std::string("expr[") + r.slot + "]: chk_assert failed")) << cap.text();
    }
    EXPECT_FALSE(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0));
    EXPECT_EQ(os_file_handle(nullptr), 0u);
}

TEST(FileSlots, LastVperrorFillsTheParcelFromErrno)
{
    pl_err err{};
    errno = ENOENT;
    // The object may be null, as the code and the text come from errno alone.
    EXPECT_EQ(os_file_last_vperror(nullptr, &err), 0);
    EXPECT_EQ(err.code, os_verr_get(ENOENT));
    EXPECT_STREQ(err.msg, strerror(ENOENT));
    // errno must survive the call, so a caller can still test it after filling the parcel.
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
