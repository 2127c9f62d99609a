// Faults on the remote side: damaged sectors the server reports (zero
// fill, the chunked re-read with a pattern, fatal and noerror endings),
// links that break in the middle of a copy (replies cut, a stall beyond
// the read time-out, reconnects refused, the server killed and started
// again), connections refused before anything moved, a stop during a
// stall followed by a resume, and a stop while a proxy stalls the
// handshake. Every copy that goes on ends byte-identical.
#include <signal.h>

#include <atomic>
#include <thread>

#include "loopback.h"
#include "remote_util.h"

using namespace remt;

namespace {

class RemoteFault : public remote_test {
protected:
    bytes data;
    void put_input(size_t n, uint32_t seed)
    {
        data = random_bytes(n, seed);
        ASSERT_TRUE(write_file(in_root("in"), data));
        ASSERT_TRUE(write_file(path("in"), data));
    }
};

// The expected output of a damaged read, built by python3: the bytes of
// the input with each range "OFF:LEN" filled with the unit (the pattern,
// then zeros, 32 bytes) repeated.
std::string python_filled(const std::string &in, const std::string &out, const std::string &pattern,
                          const std::vector<std::pair<int64_t, int64_t>> &ranges)
{
    std::string spec;
    for (auto [off, len] : ranges) spec += " " + std::to_string(off) + ":" + std::to_string(len);
    std::string cmd = "/usr/bin/python3 -c \"import sys\n"
                      "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                      "unit = sys.argv[3].encode().ljust(32, b'\\\\0')[:32]\n"
                      "for r in sys.argv[4:]:\n"
                      "    o, n = map(int, r.split(':'))\n"
                      "    d[o:o + n] = (unit * (n // 32 + 1))[:n]\n"
                      "open(sys.argv[2], 'wb').write(d)\n\" " +
                      q(in) + " " + q(out) + " " + q(pattern) + spec + " && echo ok";
    return cmd_output(cmd);
}

}  // namespace

TEST_F(RemoteFault, DamagedSectorsServedByTheServer)
{
    put_input(1000000, 1);
    const struct {
        const char *what;
        const char *spec;  // --read-error
        std::vector<std::string> args;
        const char *pattern;
        std::vector<std::pair<int64_t, int64_t>> filled;
    } rows[] = {
        {"CRC error: the block reads as zeros", "200000:100:-254", {"bs=64k"}, "", {{196608, 65536}}},
        {"device i/o error: the same", "200000:100:-250", {"bs=64k"}, "", {{196608, 65536}}},
        {"re-read in chunks, the failing one with the pattern", "200000:100:-254",
         {"bs=64k", "conv=bad_read", "bad_skip_sectors=2", "bad_fill_str=BAD!"}, "BAD!", {{199680, 1024}}},
        {"the last, short block", "999000:10:-250", {"bs=64k"}, "", {{983040, 1000000 - 983040}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        start_server({"--read-error", r.spec});
        unlink(path("out").c_str());
        std::vector<std::string> a = {"if=" + url("/in"), "of=" + path("out")};
        a.insert(a.end(), r.args.begin(), r.args.end());
        run_result got = qvdd(a);
        EXPECT_EQ(got.status, 0) << got.err;
        ASSERT_EQ(python_filled(path("in"), path("want"), r.pattern, r.filled), "ok\n");
        EXPECT_TRUE(same_file(path("out"), path("want")));
        int64_t lost = 0;
        for (auto [off, len] : r.filled) lost += len;
        EXPECT_NE(got.err.find("copied, bad_bytes: " + std::to_string(lost) + " ("), std::string::npos) << got.err;
    }
    // A device that is gone ends the job; under noerror a damaged remote
    // read ends it as a read error, without a retry.
    start_server({"--read-error", "200000:100:-258"});
    run_result got = qvdd({"if=" + url("/in"), "of=" + path("out"), "bs=64k", "retry_delay_seconds=1"});
    EXPECT_EQ(got.status, 1) << got.err;
    start_server({"--read-error", "200000:100:-254"});
    size_t opens = requests(10);
    got = qvdd({"if=" + url("/in"), "of=" + path("out"), "bs=64k", "conv=noerror", "retry_delay_seconds=1"});
    EXPECT_EQ(got.status, 3) << got.err;
    EXPECT_EQ(requests(10), opens + 1);
}

// Faults are drawn by request count: a ping of 5 ms makes the chunk size
// 64 KiB however loaded the machine is, so a 1 MiB step is 16 requests and
// request 65 is the first of the 5th step.
namespace {

const std::vector<std::string> mid_rtt = {"--ping-delay-ms", "5"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// A link that breaks in the middle is re-opened and the copy goes on; the
// output is the input and the record counts are those of a copy without
// failures.
TEST_F(RemoteFault, BrokenLinksLoseNothing)
{
    put_input(8 * MiB, 2);
    const struct {
        const char *what;
        bool remote_in;
        std::vector<std::string> srv;
        std::vector<std::string> args;
        const char *err;  // a text the failure showed
    } rows[] = {
        {"the 5th step's read reply cut", true, {"--fault", "cmd=29,nth=65,action=close-mid:100"}, {}, ""},
        {"the 5th step's write reply cut", false, {"--fault", "cmd=30,nth=65,action=close-mid:10"}, {}, ""},
        {"a read stalled beyond the time-out", true, {"--fault", "cmd=29,nth=65,action=stall:5000"}, {},
         "error: read data timeout"},
        {"reconnects refused twice", true,
         {"--fault", "cmd=29,nth=65,action=close-mid:100", "--refuse-after", "1:2"}, {"retry_open=5"}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        start_server(with(r.srv, mid_rtt));
        unlink(path("out").c_str());
        unlink(in_root("out").c_str());
        std::string in = r.remote_in ? url("/in", "?read_timeout=2") : path("in");
        std::string out = r.remote_in ? path("out") : url("/out", "?read_timeout=2");
        std::vector<std::string> a = {"if=" + in, "of=" + out, "bs=1M", "retry_delay_seconds=1"};
        a.insert(a.end(), r.args.begin(), r.args.end());
        run_result got = qvdd(a);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(same_file(r.remote_in ? path("out") : in_root("out"), path("in"))) << got.err;
        EXPECT_TRUE(has_records(got.err, "8+0", "8+0")) << got.err;
        EXPECT_NE(got.err.find("8388608 bytes (8.0M) copied"), std::string::npos) << got.err;
        EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
        EXPECT_GE(requests(10), 2u);
    }
}

// The server killed in the middle of a copy and started again on the same
// port two seconds later: the retries reach it and the copy completes.
TEST_F(RemoteFault, ServerKilledAndRestarted)
{
    put_input(8 * MiB, 3);
    start_server(with({"--fault", "cmd=29,nth=65,action=delay:4000"}, mid_rtt));
    const int port = srv->port();
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN,
                      {"if=" + url("/in", "?read_timeout=2"), "of=" + path("out"), "bs=1M", "retry_delay_seconds=1"}));
    ASSERT_TRUE(wait_requests(29, 65));
    srv->kill_hard();
    usleep(2000 * 1000);
    start_server({}, port);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 0) << j.err_text();
    EXPECT_TRUE(same_file(path("out"), path("in")));
    EXPECT_TRUE(has_records(j.err_text(), "8+0", "8+0")) << j.err_text();
}

// A job that moved nothing is not retried: refused connections end it at
// once, an input with exit 2, an output with 1, and no output is made.
TEST_F(RemoteFault, RefusedFirstConnectionsEndAtOnce)
{
    put_input(100000, 4);
    start_server({"--refuse-first", "10"});
    run_result got = qvdd({"if=" + url("/in"), "of=" + path("out"), "retry_delay_seconds=1", "retry_open=5"});
    EXPECT_EQ(got.status, 2) << got.err;
    EXPECT_FALSE(file_exists(path("out")));
    got = qvdd({"if=" + path("in"), "of=" + url("/out"), "retry_delay_seconds=1", "retry_open=5"});
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_FALSE(file_exists(in_root("out")));
    EXPECT_EQ(requests(1), 0u);
}

// A stop during a stalled write ends the job as stopped; a resume then
// completes the remote output byte for byte.
TEST_F(RemoteFault, StopDuringAStallThenResume)
{
    put_input(8 * MiB, 5);
    start_server(with({"--fault", "cmd=30,nth=33,action=stall:60000"}, mid_rtt));
    job j;
    const std::string out = url("/out", "?read_timeout=60");
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + path("in"), "of=" + out, "bs=1M"}));
    ASSERT_TRUE(wait_requests(30, 33));
    usleep(200 * 1000);
    kill(j.pid, SIGINT);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 8) << j.err_text();
    int64_t kept = file_size(in_root("out"));
    EXPECT_EQ(kept, 2 * MiB);
    run_result got = qvdd({"if=" + path("in"), "of=" + out, "bs=1M", "conv=resume"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(same_file(in_root("out"), path("in")));
    EXPECT_TRUE(has_records(got.err, "6+0", "6+0")) << got.err;
}

// A server that refuses the close of an output may not have stored its
// last writes: the job reports the close and fails.
TEST_F(RemoteFault, RefusedCloseFailsTheJob)
{
    put_input(300000, 6);
    start_server({"--fault", "cmd=11,nth=1,action=errno:-152:disk full"});
    run_result got = qvdd({"if=" + path("in"), "of=" + url("/out")});
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_NE(got.err.find("close file qvp://host:port/out error"), std::string::npos) << got.err;
}

// A proxy that takes each connection and never answers: a stop during the
// handshake ends the job as stopped, not after the connect time-out.
TEST(RemoteProxyStall, StopDuringTheHandshakeExits8)
{
    for (const char *scheme : {"http", "socks5"}) {
        SCOPED_TRACE(scheme);
        lb_listener proxy;
        ASSERT_TRUE(proxy.ok());
        std::atomic<int> accepted{0};
        std::atomic<bool> done{false};
        std::thread holder([&] {
            std::vector<int> held;
            while (!done) {
                int fd = proxy.accept_one(50);
                if (fd >= 0) held.push_back(fd), accepted++;
            }
            for (int fd : held) close(fd);
        });
        job j;
        bool started = start(j, QVDD_BIN,
                             {"if=qvp://127.0.0.1:1/in?connect_timeout=120", "of=/dev/null",
                              std::string("proxy_url=") + scheme + "://127.0.0.1:" + std::to_string(proxy.port)});
        for (int i = 0; started && i < 3000 && accepted == 0 && j.alive(); i++) usleep(10000);
        EXPECT_GT(accepted.load(), 0) << j.err_text();
        usleep(200 * 1000);
        if (started) kill(j.pid, SIGINT);
        bool ended = started && j.wait(60);
        done = true;
        holder.join();
        ASSERT_TRUE(ended) << "the stop waited for the connect time-out";
        EXPECT_EQ(j.status, 8) << j.err_text();
    }
}
