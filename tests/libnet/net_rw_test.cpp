// Reads and writes against a scripted loopback peer: whole buffers, the
// deadline, the end of the stream, the stop flag and stop requests from
// another thread during a read and during a write the peer never drains.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "net_test_util.h"

namespace {

class clean_env : public ::testing::Environment {
public:
    void SetUp() override { net_test_clean_env(); }
};
[[maybe_unused]] ::testing::Environment *const g_clean_env = ::testing::AddGlobalTestEnvironment(new clean_env);

std::string peer_url(const fake_peer &p, const std::string &query = "")
{
    return "tcp://127.0.0.1:" + std::to_string(p.port()) + "/" + query;
}

// A peer that sends its bytes, then waits until released (or closes at once).
struct sender_peer {
    std::atomic<bool> release{false};
    fake_peer p;
    sender_peer(const std::string &bytes, bool close_after)
        : p([this, bytes, close_after](fake_peer &, int fd) {
              fake_peer::send(fd, bytes);
              if (close_after) return;
              while (!release) os_msleep(10);
          })
    {
    }
    ~sender_peer()
    {
        release = true;
        p.join();
    }
};

TEST(NetRw, ShortDataThenSilenceEndsAtTheDeadline)
{
    sender_peer s("12345", false);
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, peer_url(s.p, "?read_timeout=1").c_str(), nullptr, &err), 0) << pl_err_msg(&err);
    EXPECT_EQ(t.c.timeout_ms, 1000);
    char buf[8];
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_read(&t.c, buf, 8), 5);
    int64_t took = test_now_ms() - t0;
    EXPECT_EQ(t.c.err.code, -40);
    EXPECT_STREQ(pl_err_msg(&t.c.err), "Timeout.");
    EXPECT_EQ(std::string(buf, 5), "12345");
    EXPECT_GE(took, 990);
    EXPECT_LT(took, 10000);
    EXPECT_EQ(t.c.eof, 0);
}

TEST(NetRw, EndOfStreamFailsLaterCallsUntilReset)
{
    sender_peer s("12345", true);
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, peer_url(s.p, "?read_timeout=30").c_str(), nullptr, &err), 0);
    char buf[8];
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_read(&t.c, buf, 8), 5);
    EXPECT_EQ(t.c.eof, 1);
    EXPECT_LT(test_now_ms() - t0, 10000) << "the close ends the read, not the deadline";
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_EQ(t.c.err.code, -452);
    t.c.err.code = 0;
    EXPECT_EQ(net_write(&t.c, "x", 1), -1);
    EXPECT_EQ(t.c.err.code, -452);
    net_reset_flags(&t.c);
    EXPECT_EQ(t.c.eof, 0);
    EXPECT_EQ(net_read(&t.c, buf, 8), 0) << "a reset connection reads again (and finds the end)";
    EXPECT_EQ(t.c.eof, 1);
    net_close(&t.c);
    EXPECT_EQ(t.c.eof, 0);
    EXPECT_EQ(t.c.sock, 0u);
}

TEST(NetRw, WholeBuffersBothWaysAndTheSocketsSettings)
{
    std::string data(8 << 20, '\0');
    std::mt19937 rng(7);
    for (auto &ch : data) ch = (char)rng();
    fake_peer p([&](fake_peer &self, int fd) {
        std::string in = self.recv(fd, data.size(), 10000);
        fake_peer::send(fd, in);  // echo
    });
    test_conn t;
    pl_err err{};
    net_open_opts opts{};
    opts.connect_timeout_ms = 5000;
    opts.sock_buf_size = 256 * 1024;
    t.c.timeout_ms = 30000;
    ASSERT_EQ(net_open3(&t.c, peer_url(p).c_str(), &opts, &err), 0) << pl_err_msg(&err);
    int fd = (int)(t.c.sock - 1);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1) << "no-delay is on";
    // both directions get the size, as the system keeps it for that request
    int ref = socket(AF_INET, SOCK_STREAM, 0);
    int want = 256 * 1024;
    setsockopt(ref, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    setsockopt(ref, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        int got = 0, r = 0;
        len = sizeof got;
        getsockopt(fd, SOL_SOCKET, opt, &got, &len);
        len = sizeof r;
        getsockopt(ref, SOL_SOCKET, opt, &r, &len);
        EXPECT_EQ(got, r) << opt;
    }
    close(ref);

    EXPECT_EQ(net_write(&t.c, data.data(), 0), 0);
    // the peer takes everything before it echoes: write, then read
    EXPECT_EQ(net_write(&t.c, data.data(), (int64_t)data.size()), (int64_t)data.size());
    std::string back(data.size(), '\0');
    EXPECT_EQ(net_read(&t.c, back.data(), (int64_t)back.size()), (int64_t)back.size());
    EXPECT_TRUE(back == data);
}

TEST(NetRw, StopFlagEndsReadsAndWrites)
{
    sender_peer s("", false);
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, peer_url(s.p, "?read_timeout=30").c_str(), nullptr, &err), 0);
    t.c.stop = 1;
    char buf[8];
    errno = 0;
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_EQ(t.c.err.code, -70);
    EXPECT_EQ(errno, verr_2_posix(-70));
    // a write fills the peer's window before it has to wait
    std::string big(64 << 20, 'w');
    EXPECT_EQ(net_write(&t.c, big.data(), (int64_t)big.size()), -1);
    EXPECT_EQ(t.c.err.code, -70);
    net_close(&t.c);
    EXPECT_EQ(t.c.stop.load(), 0u);
}

TEST(NetRw, AbortHooksStopABlockedRead)
{
    sender_peer s("", false);
    net_abort_ops ab{};
    test_conn t(0, &ab);
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, peer_url(s.p, "?read_timeout=60").c_str(), nullptr, &err), 0);
    std::thread stopper([&] {
        os_msleep(300);
        ab.stop = 1;
    });
    char buf[8];
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_LT(test_now_ms() - t0, 10000);
    stopper.join();
    EXPECT_EQ(t.c.err.code, -70);
}

TEST(NetRw, AbortHooksStopAWriteThePeerNeverDrains)
{
    sender_peer s("", false);
    net_abort_ops ab{};
    test_conn t(0, &ab);
    pl_err err{};
    net_open_opts opts{};
    opts.connect_timeout_ms = 5000;
    opts.sock_buf_size = 64 * 1024;
    opts.abort = &ab;
    t.c.timeout_ms = 60000;
    ASSERT_EQ(net_open3(&t.c, peer_url(s.p).c_str(), &opts, &err), 0);
    std::string big(64 << 20, 'w');
    std::thread stopper([&] {
        os_msleep(300);
        ab.stop = 1;
    });
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_write(&t.c, big.data(), (int64_t)big.size()), -1);
    EXPECT_LT(test_now_ms() - t0, 10000) << "the stop, not the 60 s budget, ended the write";
    stopper.join();
    EXPECT_EQ(t.c.err.code, -70);
}

TEST(NetRw, AWriteThePeerNeverDrainsEndsAtTheDeadline)
{
    sender_peer s("", false);
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, peer_url(s.p, "?read_timeout=1").c_str(), nullptr, &err), 0);
    std::string big(64 << 20, 'w');
    int64_t n = net_write(&t.c, big.data(), (int64_t)big.size());
    EXPECT_GT(n, 0);
    EXPECT_LT(n, (int64_t)big.size());
    EXPECT_EQ(t.c.err.code, -40);
}

}  // namespace
