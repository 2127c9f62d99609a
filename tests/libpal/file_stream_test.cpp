// Streams in the file object: a named pipe read, written and opened while
// its other end keeps quiet waits until the data comes or a stop ends the
// wait (ECANCELED); standard output on a pipe keeps the shell's flags, and
// on a regular file is written as a file from where it stood.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_util.h"
#include "pal.h"

namespace {

// Stores 1 into the stop word after ms, unless the test ended first.
struct stopper {
    net_abort_ops ops{};
    std::thread t;
    std::atomic<bool> done{false};
    explicit stopper(int ms)
    {
        t = std::thread([this, ms] {
            for (int i = 0; i < ms / 10 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ops.stop.store(1);
        });
    }
    ~stopper()
    {
        done = true;
        t.join();
    }
};

std::string fifo_in(file_tmpdir &tmp, const char *name)
{
    std::string p = tmp.path(name);
    EXPECT_EQ(mkfifo(p.c_str(), 0600), 0) << strerror(errno);
    return p;
}

// Each case leaves the pipe's other end quiet until the stop comes.
TEST(FileStream, StopEndsEveryWaitOnANamedPipe)
{
    file_tmpdir tmp;
    const std::string p = fifo_in(tmp, "p");
    std::vector<char> big(4 << 20, 'w');

    {
        SCOPED_TRACE("read, the writer silent");
        int w = open(p.c_str(), O_RDWR);  // a writer that never writes
        stopper s(300);
        file_ptr f(os_file_open_abort(p.c_str(), OS_FILE_RDONLY, &s.ops));
        ASSERT_TRUE(f) << strerror(errno);
        EXPECT_TRUE(f->stream);
        char c;
        errno = 0;
        EXPECT_EQ(os_file_read(f.get(), &c, 1), -1);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_EQ(os_file_pread(f.get(), &c, 1, 0), -1) << "the stop stands";
        close(w);
    }
    {
        SCOPED_TRACE("write, the reader never reads");
        int r = open(p.c_str(), O_RDONLY | O_NONBLOCK);
        stopper s(300);
        // The engine opens its outputs read-write: a pipe is opened to be
        // written only, so the job is never its own reader.
        file_ptr f(os_file_open_abort(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, &s.ops));
        ASSERT_TRUE(f) << strerror(errno);
        EXPECT_EQ(fcntl(fd_of(f.get()), F_GETFL) & O_ACCMODE, O_WRONLY);
        errno = 0;
        EXPECT_EQ(os_file_pwrit(f.get(), big.data(), (int64_t)big.size(), 0), -1);
        EXPECT_EQ(errno, ECANCELED);
        close(r);
    }
    {
        SCOPED_TRACE("open for writing, no reader");
        stopper s(300);
        errno = 0;
        EXPECT_EQ(os_file_open_abort(p.c_str(), OS_FILE_WRONLY, &s.ops), nullptr);
        EXPECT_EQ(errno, ECANCELED);
    }
}

// Without a stop the same waits end when the other end acts: all of a
// write larger than the pipe arrives, a read gets what a late writer
// sends, and a writer's open waits for its reader.
TEST(FileStream, WaitsEndWhenTheOtherEndActs)
{
    file_tmpdir tmp;
    const std::string p = fifo_in(tmp, "p");
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);

    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the open waits for this
        int r = open(p.c_str(), O_RDONLY);
        char buf[65536];
        for (ssize_t n; (n = read(r, buf, sizeof buf)) > 0;) {
            got.append(buf, (size_t)n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // drains slowly
        }
        close(r);
    });
    net_abort_ops never{};
    file_ptr w(os_file_open_abort(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &never));
    ASSERT_TRUE(w) << strerror(errno);
    os_file_info info{};
    ASSERT_TRUE(os_file_ioctl(w.get(), OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(info.type, OS_FILE_TYPE_STREAM);
    EXPECT_EQ(info.len, 0);
    EXPECT_EQ(os_file_pwrit(w.get(), data.data(), (int64_t)data.size(), 12345), (int64_t)data.size());
    w.reset();
    reader.join();
    EXPECT_TRUE(got == data) << got.size();

    file_ptr r(os_file_open_abort(p.c_str(), OS_FILE_RDONLY, &never));
    ASSERT_TRUE(r);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int fd = open(p.c_str(), O_WRONLY);
        EXPECT_EQ(write(fd, "late", 4), 4);
        close(fd);
    });
    char buf[16] = {};
    EXPECT_EQ(os_file_read(r.get(), buf, sizeof buf), 4) << "a reader opened first waits for its writer";
    EXPECT_STREQ(buf, "late");
    EXPECT_EQ(os_file_read(r.get(), buf, sizeof buf), 0) << "then the end";
    writer.join();
}

// Standard output is shared with the shell: a pipe keeps its flags, and a
// regular file is written from where the descriptor stood, never cut, its
// position left after the last byte written.
TEST(FileStream, StandardOutputKeepsWhatTheShellGaveIt)
{
    file_tmpdir tmp;
    const std::string path = tmp.path("out");
    int st = run_in_child([&] {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "abcdefghij", 10) != 10 || lseek(fd, 2, SEEK_SET) != 2) return 9;
        if (dup2(fd, 1) < 0) return 9;
        os_file *f = os_file_open("/dev/stdout", OS_FILE_WRONLY | OS_FILE_TRACK);
        if (!f || f->stream || f->track_size) return 1;
        if (os_file_size(f) != 8) return 2;
        os_file_info info{};
        if (!os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info))) return 3;
        if (info.type != OS_FILE_TYPE_FILE || info.len != 8 || info.offset != 0 || info.sector_bytes != 512) return 3;
        if (os_file_pwrit(f, "XY", 2, 3) != 2) return 4;
        if (!os_file_ftruncate(f, 1) || os_file_size(f) != 8) return 5;  // never cut
        if (!os_file_close(f)) return 6;
        return lseek(1, 0, SEEK_CUR) == 7 ? 0 : 7;
    });
    EXPECT_EQ(st, 0);
    std::string got;
    {
        std::ifstream in(path, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(got, "abcdeXYhij");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    st = run_in_child([&] {
        close(p[0]);
        if (dup2(p[1], 1) < 0) return 9;
        os_file *f = os_file_open("/dev/stdout", OS_FILE_WRONLY);
        if (!f || !f->stream) return 1;
        if (os_file_pwrit(f, "pipe", 4, 100) != 4) return 2;
        if (os_file_seek(f, 10, SEEK_SET) != -1 || errno != ESPIPE) return 3;  // nothing to position
        if (fcntl(1, F_GETFL) & O_NONBLOCK) return 4;
        if (!os_file_close(f)) return 5;
        return 0;
    });
    close(p[1]);
    EXPECT_EQ(st, 0);
    char buf[16] = {};
    EXPECT_EQ(read(p[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "pipe");
    close(p[0]);
}

}  // namespace
