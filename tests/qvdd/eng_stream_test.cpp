// Streams and standard output: a stop ends a job that waits on a quiet
// pipe (input, output, skip, seek gap, named pipes) with status 8 and
// leaves the shell's descriptors as they were; seek= on standard output
// keeps what the file or disk holds, as GNU dd does; a seek gap is written
// only where the output cannot be positioned; named pipes given by path
// work as standard streams do.
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include "eng_run.h"

using namespace eng;

namespace {

class EngStream : public scratch {
protected:
    std::string in;
    bytes data;

    void SetUp() override
    {
        scratch::SetUp();
        in = path("in");
        data = random_bytes(4 << 20, 24);
        ASSERT_TRUE(write_file(in, data));
    }
};

// Bytes waiting in a pipe (either end).
int pipe_fill(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool nonblocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Polls cond every 10 ms while the job runs; false when it ended first or
// after 60 s.
template <typename F>
bool until(job &j, F cond)
{
    for (int i = 0; i < 6000; i++) {
        if (cond()) return true;
        if (!j.alive()) return false;
        usleep(10000);
    }
    return false;
}

// Each case starts a job whose stream then keeps quiet for good (the test
// holds the other end open and never serves it), waits until the job is
// in the wait where it can tell, and stops it.
TEST_F(EngStream, StopEndsAJobWaitingOnAQuietStream)
{
    enum kind { IN_PIPE, SKIP_PIPE, OUT_PIPE, GAP_PIPE, GAP_DRAINED, IN_FIFO, OUT_FIFO, OUT_FIFO_NO_READER };
    struct stop_case {
        const char *name;
        kind k;
        std::vector<std::string> args;
    };
    const std::string out = path("out"), fifo = path("fifo");
    const stop_case cases[] = {
        {"a pipe in that goes quiet", IN_PIPE, {"of=" + out, "bs=1M"}},
        {"a skip over a pipe that goes quiet", SKIP_PIPE, {"of=" + out, "bs=1000", "skip=100"}},
        {"a pipe out whose reader stalls", OUT_PIPE, {"if=" + in, "bs=1M"}},
        {"a seek gap into a pipe whose reader stalls", GAP_PIPE, {"if=" + in, "bs=1M", "seek=100"}},
        {"an endless seek gap into a pipe that is read", GAP_DRAINED, {"if=" + in, "bs=1M", "seek=4000000000"}},
        {"a named pipe in whose writer is quiet", IN_FIFO, {"if=" + fifo, "of=" + out}},
        {"a named pipe out whose reader stalls", OUT_FIFO, {"if=" + in, "of=" + fifo, "bs=1M"}},
        {"a named pipe out that nobody opens", OUT_FIFO_NO_READER, {"if=" + in, "of=" + fifo}},
    };
    const int sigs[] = {SIGINT, SIGTERM};
    int n = 0;
    for (const stop_case &c : cases) {
        const int sig = sigs[n++ % 2];
        SCOPED_TRACE(std::string(c.name) + ", " + strsignal(sig));
        unlink(out.c_str());
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        run_opts o;
        int other = -1;  // the end the test holds
        int given = -1;  // the end the job gets
        if (c.k == IN_PIPE || c.k == SKIP_PIPE) {
            o.stdin_fd = given = p[0];
            other = p[1];
            ASSERT_EQ(write(other, data.data(), 50000), 50000);
        } else if (c.k == OUT_PIPE || c.k == GAP_PIPE || c.k == GAP_DRAINED) {
            o.stdout_fd = given = p[1];
            other = p[0];
        }
        int fifo_end = -1;
        if (c.k == IN_FIFO) fifo_end = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
        if (c.k == OUT_FIFO) fifo_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::atomic<bool> drain{c.k == GAP_DRAINED};
        std::thread drainer([&] {
            char buf[65536];
            while (drain) {
                struct pollfd pf = {other, POLLIN, 0};
                if (poll(&pf, 1, 50) > 0 && read(other, buf, sizeof buf) <= 0) break;
            }
        });

        job j;
        ASSERT_TRUE(start(j, QVDD_BIN, c.args, o));
        for (int fd : p)
            if (fd != other) close(fd);
        (void)given;
        bool waiting = false;
        switch (c.k) {
        case IN_PIPE: waiting = until(j, [&] { return file_size(out) == 50000; }); break;
        case SKIP_PIPE: waiting = until(j, [&] { return pipe_fill(other) == 0 && j.err_text().find("block_size=") != std::string::npos; }); break;
        case OUT_PIPE:
        case GAP_PIPE: waiting = until(j, [&] { return pipe_fill(other) >= 65536; }); break;
        case OUT_FIFO: waiting = until(j, [&] { return pipe_fill(fifo_end) >= 65536; }); break;
        default: waiting = until(j, [&] { return j.err_text().find("block_size=") != std::string::npos; }); break;
        }
        ASSERT_TRUE(waiting) << j.err_text();
        usleep(200000);
        EXPECT_TRUE(j.alive()) << "the job waits: " << j.err_text();
        kill(j.pid, sig);
        bool ended = j.wait(60);
        drain = false;
        drainer.join();
        ASSERT_TRUE(ended) << "the stop must end the wait";
        EXPECT_EQ(j.status, 8) << j.err_text();
        EXPECT_EQ(j.err_text().find("error"), std::string::npos) << "a stop is no error: " << j.err_text();
        if (other >= 0) {
            EXPECT_FALSE(nonblocking(other)) << "the shared descriptor keeps its flags";
            close(other);
        }
        if (c.k == IN_PIPE) {
            EXPECT_TRUE(read_file(out) == data.substr(0, 50000));
        }
        if (fifo_end >= 0) close(fifo_end);
    }
}

// Standard output that is a file, opened as "1<>file" or ">>file", from the
// descriptor's position: qvdd leaves the same bytes as GNU dd, and when it
// wrote, the same position for the shell's next command.
TEST_F(EngStream, SeekOnStandardOutputMatchesGnuDd)
{
    ASSERT_TRUE(write_file(path("src"), data.substr(0, 1500)));
    const std::string src = "if=" + path("src");
    struct seek_case {
        std::string before;
        off_t pos;
        bool append;
        std::string args;
    };
    const seek_case cases[] = {
        {"1234", 0, false, "bs=1 seek=5 count=0"},
        {data.substr(100, 10000), 0, false, src + " bs=512 seek=3"},
        {data.substr(200, 10000), 700, false, src + " bs=100 seek=2"},
        {data.substr(300, 10000), 700, false, src + " bs=100 seek=2 conv=notrunc"},
        {data.substr(400, 3000), 0, false, src + " ibs=1000 obs=512 seek=9"},
        {data.substr(500, 3000), 100, false, src + " bs=1000"},
        {data.substr(600, 3000), 0, true, src + " bs=1 seek=2"},
    };
    for (const seek_case &c : cases) {
        SCOPED_TRACE(c.args + (c.append ? " >>" : " 1<>") + " at " + std::to_string(c.pos));
        off_t end[2] = {-1, -1};
        bytes got[2];
        for (int tool = 0; tool < 2; tool++) {
            std::string f = path(tool == 0 ? "q" : "g");
            ASSERT_TRUE(write_file(f, c.before));
            int fd = open(f.c_str(), (c.append ? O_WRONLY | O_APPEND : O_RDWR) | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(lseek(fd, c.pos, SEEK_SET), c.pos);
            run_opts o;
            o.stdout_fd = fd;
            run_result r = tool == 0 ? qvdd(split_words(c.args), o) : gnu_dd(split_words(c.args), o);
            EXPECT_EQ(r.status, 0) << r.err;
            end[tool] = lseek(fd, 0, SEEK_CUR);
            close(fd);
            got[tool] = read_file(f);
        }
        EXPECT_TRUE(got[0] == got[1]) << got[0].size() << " " << got[1].size();
        if (c.args.find("count=0") == std::string::npos) {
            EXPECT_EQ(end[0], end[1]);
        }
    }

    // Two jobs onto one descriptor follow each other, as two dd runs do.
    int fd = open(path("both").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    run_opts o;
    o.stdout_fd = fd;
    EXPECT_EQ(qvdd({src, "bs=1000"}, o).status, 0);
    EXPECT_EQ(qvdd({"if=" + in, "bs=1M", "count=1"}, o).status, 0);
    close(fd);
    EXPECT_TRUE(read_file(path("both")) == data.substr(0, 1500) + data.substr(0, 1 << 20));
}

// A disk as standard output or as of=: a seek keeps the bytes before it,
// and a seek past its end fails before anything is written.
TEST_F(EngStream, SeekOnADiskKeepsItsDataAndStopsAtItsEnd)
{
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    if (system("command -v losetup >/dev/null 2>&1") != 0) {
        if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "losetup is missing (Debian package mount)";
        GTEST_SKIP() << "losetup is missing (Debian package mount)";
    }
    const bytes disk = random_bytes(65536, 5), src = data.substr(0, 1000);
    ASSERT_TRUE(write_file(path("disk"), disk));
    ASSERT_TRUE(write_file(path("src"), src));
    FILE *p = popen(("losetup --find --show '" + path("disk") + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char name[64] = {};
    bool got = fgets(name, sizeof name, p) != nullptr;
    pclose(p);
    if (!got || strncmp(name, "/dev/", 5) != 0) GTEST_SKIP() << "no loop device on this machine";
    std::string dev(name, strcspn(name, "\n"));
    struct detach {
        std::string d;
        ~detach() { (void)!system(("losetup -d '" + d + "' 2>/dev/null").c_str()); }
    } guard{dev};

    auto run_on = [&](bool as_stdout, const std::vector<std::string> &args) {
        run_opts o;
        std::vector<std::string> a = args;
        int fd = -1;
        if (as_stdout) {
            fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
            o.stdout_fd = fd;
        } else {
            a.push_back("of=" + dev);
        }
        run_result r = qvdd(a, o);
        if (fd >= 0) close(fd);
        return r;
    };
    for (bool as_stdout : {true, false}) {
        SCOPED_TRACE(as_stdout ? "> disk" : "of=disk");
        ASSERT_TRUE(write_file(dev, disk));
        run_result r = run_on(as_stdout, {"if=" + path("src"), "bs=512", "seek=10"});
        EXPECT_EQ(r.status, 0) << r.err;
        bytes want = disk;
        want.replace(5120, src.size(), src);
        EXPECT_TRUE(read_file(dev) == want) << "the first 5120 bytes and those after the copy stay";

        ASSERT_TRUE(write_file(dev, disk));
        r = run_on(as_stdout, {"if=" + path("src"), "bs=512", "seek=129"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("offset=66048 size=65536 error: cannot seek past the end"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(dev) == disk) << "nothing written";
    }
}

// A gap before the output offset: the null device (as of= or as standard
// output) is positioned, so a job with a gap of 4 EiB ends at once; a pipe
// gets the zeros, as a file's gap reads. (GNU dd refuses a seek on a pipe.)
TEST_F(EngStream, SeekGapIsWrittenOnlyWhereItMustBe)
{
    ASSERT_TRUE(write_file(path("src"), data.substr(0, 1500)));
    const std::vector<std::string> huge{"if=" + path("src"), "bs=1M", "seek=4398046511103"};
    std::vector<std::string> to_null = huge;
    to_null.push_back("of=/dev/null");
    run_result r = qvdd(to_null);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_head(r.err), "1500 bytes (1.5K) copied") << r.err;
    r = qvdd(huge, {.stdout_path = "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + path("src"), "bs=1000", "seek=3"}, {.stdout_fd = p[1]}));
    close(p[1]);
    bytes out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 0) << j.err_text();
    EXPECT_TRUE(out == bytes(3000, '\0') + data.substr(0, 1500)) << out.size();
}

// Named pipes given by path are read and written as standard input and
// output are, whichever end comes first.
TEST_F(EngStream, NamedPipesWorkAsStreams)
{
    const std::string fifo = path("fifo"), out = path("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const bytes part = data.substr(0, 3 << 20);

    // qvdd reads first; the writer comes later and writes in pieces.
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + fifo, "of=" + out, "bs=64k"}));
    ASSERT_TRUE(j.wait_err("block_size=")) << j.err_text();
    usleep(200000);
    {
        int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(w, 0);
        for (size_t off = 0; off < part.size(); off += 100000)
            ASSERT_GT(write(w, part.data() + off, std::min<size_t>(100000, part.size() - off)), 0);
        close(w);
    }
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 0) << j.err_text();
    EXPECT_TRUE(read_file(out) == part);
    EXPECT_NE(j.err_text().find("in type=[dev] size: 0 (0) offset: 0 sector_size: 512"), std::string::npos)
        << j.err_text();

    // qvdd writes first and waits for its reader.
    ASSERT_TRUE(write_file(in, part));
    job k;
    ASSERT_TRUE(start(k, QVDD_BIN, {"if=" + in, "of=" + fifo, "bs=1M"}));
    usleep(300000);
    EXPECT_TRUE(k.alive()) << "the writer waits for a reader: " << k.err_text();
    int r = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(r, 0);
    bytes got;
    char buf[65536];
    for (ssize_t n; (n = read(r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(r);
    ASSERT_TRUE(k.wait());
    EXPECT_EQ(k.status, 0) << k.err_text();
    EXPECT_TRUE(got == part) << got.size();
}

}  // namespace
