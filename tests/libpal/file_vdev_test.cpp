// The drivers without a file: "null", "zero", "random" and the standard
// streams (checked in child processes whose descriptors are pipes), and
// the standard-stream objects of platform start and end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// Opens each device by name through os_file_open and checks what reads, writes, size, offset and
// control calls answer on the object that comes back. The null, zero and random devices run in the
// test process. The standard streams run in a child, where a pipe is put over descriptor 0, 1 or
// 2, so the runner's own streams stay as they are. In such a child each step that can fail returns
// its own number, and the parent expects 0. The last test runs the pair that creates and drops the
// global stream objects, also in a child.
TEST(FileVdev, NullSwallowsWrites)
{
    file_ptr f(os_file_open("/dev/null", OS_FILE_WRONLY));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->handle, 1u);
    std::vector<char> buf(100000, 'x');
    EXPECT_EQ(os_file_write(f.get(), buf.data(), (int64_t)buf.size()), 100000);
    // The position is accepted but has no effect: all 7 bytes count as written, and the size and
    // offset below are still 0.
    EXPECT_EQ(os_file_pwrit(f.get(), buf.data(), 7, 1234567), 7);
    EXPECT_EQ(os_file_write(f.get(), buf.data(), 0), 0);
    EXPECT_EQ(os_file_size(f.get()), 0);
    EXPECT_EQ(os_file_seek(f.get(), 100, SEEK_SET), 0);
    EXPECT_EQ(os_file_offset(f.get()), 0);
    EXPECT_TRUE(os_file_fsync(f.get()));
    EXPECT_TRUE(os_file_ftruncate(f.get(), 10));
    os_file_info info;
    // The fill makes the zeros checked below meaningful: the control call must have written them
    // itself.
    memset(&info, 0x33, sizeof(info));
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(info.type, OS_FILE_TYPE_STREAM);
    EXPECT_EQ(info.len, 0);
    EXPECT_EQ(info.offset, 0);
    EXPECT_EQ(info.sector_bytes, 512);
    int64_t cls = -1;
    // A pending EIO shows that the class stays 0 even with an error set, and the start value -1
    // shows that cls was written.
    errno = EIO;
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)));
    EXPECT_EQ(cls, 0) << "the virtual devices report no error class";
    errno = 0;
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_CAN_SPARSE, nullptr, 0));
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_SET_TIMES, nullptr, 0));

    // Read, it is an empty file: the end at once.
    char c = 'c';
    EXPECT_EQ(os_file_read(f.get(), &c, 1), 0);
    EXPECT_EQ(os_file_pread(f.get(), &c, 1, 4096), 0);
    EXPECT_EQ(c, 'c');
    log_capture cap;
    EXPECT_EQ(os_file_write(f.get(), nullptr, 5), -1);
    EXPECT_TRUE(cap.contains("expr[file && data]: chk_assert failed")) << cap.text();
}

TEST(FileVdev, ZeroAndRandomReads)
{
    file_ptr z(os_file_open("/dev/zero", OS_FILE_RDONLY));
    ASSERT_TRUE(z);
    std::vector<unsigned char> buf(70000, 0xEE);
    EXPECT_EQ(os_file_read(z.get(), buf.data(), (int64_t)buf.size()), 70000);
    EXPECT_TRUE(mem_is_fill(buf.data(), 0, buf.size()));
    std::fill(buf.begin(), buf.end(), 0xEE);
    // The offset of 2^40 lies far beyond any data, yet the read is served in full, since the
    // device has no end.
    EXPECT_EQ(os_file_pread(z.get(), buf.data(), 100, 1LL << 40), 100);
    EXPECT_TRUE(mem_is_fill(buf.data(), 0, 100));
    // The 0xEE fill shows that the read stopped after exactly 100 bytes.
    EXPECT_EQ(buf[100], 0xEE);
    EXPECT_EQ(os_file_read(z.get(), buf.data(), 0), 0);
    EXPECT_EQ(os_file_size(z.get()), 0);
    {
        log_capture cap;
        // A different errno is set first, so the ENOTSUP below must come from the refused write.
        errno = ENOENT;
        EXPECT_EQ(os_file_write(z.get(), "a", 1), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->writ]: chk_assert failed")) << cap.text();
        // Emptied between steps so that each message is matched against its own call only.
        cap.clear();
        EXPECT_FALSE(os_file_fsync(z.get()));
        EXPECT_TRUE(cap.contains("expr[ctx->ops->sync]: chk_assert failed")) << cap.text();
        cap.clear();
        EXPECT_EQ(os_file_read(z.get(), nullptr, 4), -1);
        EXPECT_TRUE(cap.contains("expr[file && buf]: chk_assert failed")) << cap.text();
    }

    prng_seed(0x5EED5EED);  // the platform start seeds it from the clock
    file_ptr r(os_file_open("/dev/random", OS_FILE_RDONLY));
    ASSERT_TRUE(r);
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    EXPECT_EQ(os_file_read(r.get(), a.data(), 4096), 4096);
    EXPECT_EQ(os_file_pread(r.get(), b.data(), 4093, 0), 4093);
    EXPECT_NE(a, b);
    int seen[256] = {};
    for (unsigned char v : a) seen[v]++;
    // 4096 bytes over 256 values is about 16 of each, so more than 200 distinct values is a loose
    // bound for random bytes, while a constant fill gives 1.
    int distinct = 0;
    for (int n : seen) distinct += n > 0;
    EXPECT_GT(distinct, 200) << "pseudo-random bytes, not a fill";
    EXPECT_EQ(b[4093], 0) << "no byte past the length";
}

TEST(FileVdev, StdinReadsDescriptorZero)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "from the pipe", 13), 13);
    // No write end may be open when the child reads; otherwise the read after the 13th byte would
    // wait instead of answering 0.
    close(p[1]);
    int st = run_in_child([&] {
        if (dup2(p[0], 0) < 0) return 9;
        os_file *f = os_file_open("/dev/stdin", OS_FILE_RDONLY);
        // The handle is the descriptor plus one, so descriptor 0 shows as 1.
        if (!f || f->ops != &os_file_ops_stdin || f->handle != 1) return 1;
        char buf[32] = {};
        if (os_file_read(f, buf, 4) != 4 || memcmp(buf, "from", 4) != 0) return 2;
        // The offset is ignored: the stream goes on.
        if (os_file_pread(f, buf, 28, 0) != 9 || memcmp(buf, " the pipe", 9) != 0) return 3;
        if (os_file_read(f, buf, 4) != 0) return 4;
        if (!os_file_close(f)) return 5;
        if (fcntl(0, F_GETFD) < 0) return 6;  // closing the object keeps descriptor 0
        return 0;
    });
    close(p[0]);
    EXPECT_EQ(st, 0);
}

TEST(FileVdev, StdoutAndStderrWriteTheirDescriptors)
{
    for (int fd : {1, 2}) {
        SCOPED_TRACE(fd);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        int st = run_in_child([&] {
            close(p[0]);
            if (dup2(p[1], fd) < 0) return 9;
            os_file *f = os_file_open(fd == 1 ? "/dev/stdout" : "/dev/stderr", OS_FILE_WRONLY);
            if (!f || f->handle != (uint64_t)fd + 1) return 1;
            if (os_file_write(f, "one ", 4) != 4) return 2;
            if (os_file_pwrit(f, "two", 3, 1000) != 3) return 3;
            if (os_file_size(f) != 0 || os_file_offset(f) != 0) return 4;
            if (!os_file_ftruncate(f, 0)) return 5;
            os_file_fsync(f);  // a pipe cannot sync: the answer is the system's
            if (!os_file_close(f)) return 6;
            // Writing on the raw descriptor after the close shows that it is still open, and puts
            // the "!" last in the pipe.
            return write(fd, "!", 1) == 1 ? 0 : 7;
        });
        // The parent's own write end has to go before the read, or a child that wrote nothing
        // would leave the read waiting for ever.
        close(p[1]);
        EXPECT_EQ(st, 0);
        char buf[64] = {};
        ssize_t n = read(p[0], buf, sizeof(buf));
        close(p[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "one two!");
    }
}

TEST(FileVdev, StandardObjectsLiveFromInitToExit)
{
    int st = run_in_child([] {
        if (os_std_files_init() != 0) return 1;
        if (!g_os_stdin || !g_os_stdout || !g_os_stderr) return 2;
        if (g_os_stdin->ops != &os_file_ops_stdin || g_os_stdin->handle != 1) return 3;
        if (g_os_stdout->ops != &os_file_ops_stdout || g_os_stdout->handle != 2) return 4;
        if (g_os_stderr->ops != &os_file_ops_stderr || g_os_stderr->handle != 3) return 5;
        // Comparing the pointer shows that the second start kept the first object and did not
        // replace it.
        os_file *keep = g_os_stdout;
        if (os_std_files_init() != 0 || g_os_stdout != keep) return 6;  // once only
        os_std_files_exit();
        if (g_os_stdin || g_os_stdout || g_os_stderr) return 7;
        os_std_files_exit();  // a second end does nothing
        if (write(1, "", 0) != 0) return 8;  // the descriptors stay open
        return 0;
    });
    EXPECT_EQ(st, 0);
}

}  // namespace
