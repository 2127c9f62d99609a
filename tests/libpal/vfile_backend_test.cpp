// One round trip per backend: what goes in through a stream comes back
// byte for byte, checked against the system's own view of the data.
#include <random>

#include "vfile_test_util.h"

namespace {

using vft::ready;
using vft::scratch;

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = (char)(gen() & 0xff);
    return s;
}

std::string read_all(VFILE *f)
{
    std::string out;
    char buf[100000];
    size_t n;
    while ((n = qvread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(VfileBackend, PlatformFileRoundTrip)
{
    ready();
    scratch s;
    const std::string p = s.path("sub/data.bin");  // the parent is made on create
    const std::string data = random_bytes(700000, 1);

    VFILE *f = qvfopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite(data.data(), 1000, 700, f), 700u);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(vft::slurp(p), data);

    f = qvfopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), data);
    EXPECT_EQ(qveof(f), 1);
    EXPECT_EQ(qverror(f), 0);
    EXPECT_EQ(qvclose(f), 0);

    // "a" adds at the end, "r+" overwrites in place
    f = qvfopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("tail", 1, 4, f), 4u);
    EXPECT_EQ(qvclose(f), 0);
    f = qvfopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("HEAD", 4, 1, f), 1u);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(vft::slurp(p), "HEAD" + data.substr(4) + "tail");

    // "w" truncates
    f = qvfopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(vft::slurp(p), "");
}

TEST(VfileBackend, TextInMemory)
{
    ready();
    const std::string text = "alpha\nbeta\r\ngamma";
    VFILE *f = qvopen_str(text.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ops->size(f->handle), (int64_t)text.size());
    EXPECT_EQ(vft::all_lines(f), (std::vector<std::string>{"alpha\n", "beta\n", "gamma"}));
    EXPECT_EQ(qveof(f), 1);
    // read-only: a write transfers nothing and sets the error flag
    EXPECT_EQ(qvwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(qverror(f), 1);
    EXPECT_EQ(qvclose(f), 0);

    f = qvfile_open_id(VFILE_DRV_STR, text.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), text);
    EXPECT_EQ(qvseek(f, -5, SEEK_END), 0);
    EXPECT_EQ(read_all(f), "gamma");
    EXPECT_EQ(qvseek(f, -1, SEEK_SET), -1);
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileBackend, TemporaryFile)
{
    ready();
    const std::string data = random_bytes(300001, 2);
    VFILE *f = qvfile_open_id(VFILE_DRV_TMP, "", "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(qvwrite(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(qvwrite("xyz", 1, 3, f), 3u);
    EXPECT_EQ(qvtell(f), (int64_t)data.size() + 6);
    EXPECT_EQ(qvseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(f), "abc" + data + "xyz");
    // after a seek a write overwrites in place
    EXPECT_EQ(qvseek(f, 1, SEEK_SET), 0);
    EXPECT_EQ(qvwrite("B", 1, 1, f), 1u);
    EXPECT_EQ(qvseek(f, 0, SEEK_SET), 0);
    char head[4] = {};
    EXPECT_EQ(qvread(head, 1, 3, f), 3u);
    EXPECT_STREQ(head, "aBc");
    EXPECT_EQ(qvflush(f), 0);
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileBackend, CommandOutput)
{
    ready();
    VFILE *f = qvfile_open_id(VFILE_DRV_CMD, "printf 'one\\r\\ntwo\\n'; echo ignored >&2", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vft::all_lines(f), (std::vector<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(qvwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(qverror(f), 1);
    EXPECT_EQ(qvclose(f), 0);

    // nothing on standard output: the error output is served
    f = qvfile_open_id(VFILE_DRV_CMD, "echo only-err >&2", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vft::all_lines(f), (std::vector<std::string>{"only-err\n"}));
    EXPECT_EQ(qvclose(f), 0);

    f = qvfile_open_id(VFILE_DRV_CMD, "true", "rb");
    ASSERT_NE(f, nullptr);
    char b[4];
    EXPECT_EQ(qvread(b, 1, sizeof b, f), 0u);
    EXPECT_EQ(qveof(f), 1);
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileBackend, Descriptor)
{
    ready();
    scratch s;
    const std::string p = s.path("fd.bin");
    const std::string data = random_bytes(262145, 3);

    int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    VFILE *f = qvfile_attach(qvfile_fd_handle(fd), VFILE_DRV_FD, 0, "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(qvflush(f), 0);
    EXPECT_EQ(f->ops->size(f->handle), (int64_t)data.size());
    EXPECT_EQ(vft::slurp(p), data);
    EXPECT_EQ(qvseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(f), data);
    EXPECT_EQ(qvclose(f), 0);
    // own_handle 0: the descriptor is still ours
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);

    // own_handle 1 over a pipe: closing the stream closes the write end,
    // so the reader sees the end
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    f = qvfile_attach(qvfile_fd_handle(pfd[1]), VFILE_DRV_FD, 1, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("through a pipe", 1, 14, f), 14u);
    EXPECT_EQ(qvclose(f), 0);
    char buf[64];
    ssize_t n = read(pfd[0], buf, sizeof buf);
    ASSERT_EQ(n, 14);
    EXPECT_EQ(std::string(buf, 14), "through a pipe");
    EXPECT_EQ(read(pfd[0], buf, sizeof buf), 0);
    close(pfd[0]);

    EXPECT_EQ(qvfile_fd_handle(-1), nullptr);
    EXPECT_EQ(qvfile_fd_handle(0), (void *)1);
}

}  // namespace
