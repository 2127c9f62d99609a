// The telemetry UDP sink against a listener on loopback: which messages
// become packets, the packet kept while the connector works, a receiver
// that does not resolve, "udps" and its key, closing, and logging threads
// beside the connector (run under the thread sanitizer too).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bsv.h"
#include "bsv_oracle.h"
#include "log2_test_util.h"
#include "log_capture.h"
#include "need_tool.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const char k_key_hex[] = "000102030405060708090a0b0c0d0e0f";

int udp_listener(int *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

std::vector<std::string> take(int fd, size_t want, int ms = 3000)
{
    std::vector<std::string> got;
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < want && poll(&p, 1, ms) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        got.emplace_back(buf, (size_t)n);
    }
    return got;
}

int fd_count()
{
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

// Holds the connector before it resolves until released.
struct conn_gate {
    static std::mutex mu;
    static std::condition_variable cv;
    static bool open;
    static std::atomic<int> held;
    static void hook(log_bsv_udp_sink *)
    {
        std::unique_lock<std::mutex> g(mu);
        held++;
        cv.wait(g, [] { return open; });
    }
    static void release()
    {
        std::lock_guard<std::mutex> g(mu);
        open = true;
        cv.notify_all();
    }
};
std::mutex conn_gate::mu;
std::condition_variable conn_gate::cv;
bool conn_gate::open;
std::atomic<int> conn_gate::held;

class BsvSink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pl_init(); }
    log2_inst *inst = nullptr;
    int srv = -1, port = 0;
    log2_bsv_hook_fn hook_was = bsv_log_hook;

    void SetUp() override
    {
        bsv_log_hook = bsv_log_hook_imp;
        bsv_exit();
        bsv_set_udps(0);
        g_app.app_name = "qvdd";
        g_app.app_ver_num = 0x01070700u;
        snprintf(g_app.hostname, sizeof g_app.hostname, "%s", "probe");
        inst = log2_new();
        log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(0), 0);
        srv = udp_listener(&port);
        ASSERT_GE(srv, 0);
        conn_gate::open = false;
        conn_gate::held = 0;
    }
    void TearDown() override
    {
        conn_gate::release();
        log2_exit(inst);
        log_bsv_udp_conn_hook = nullptr;
        bsv_set_udps(0);
        bsv_exit();
        bsv_log_hook = hook_was;
        close(srv);
    }
    std::string url(const char *scheme = "udp") { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }
    void wait_connected()
    {
        for (int i = 0; i < 500; i++) {
            mutex_lock(inst->bsv.lock);
            bool done = !inst->bsv.conn_running;
            mutex_unlock(inst->bsv.lock);
            if (done) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the connector did not finish";
    }
    void log(uint32_t level, const char *tag, const char *msg)
    {
        log2_printf(inst, level, tag, "src/t.cpp", 5, "fn", "%s", msg);
    }
};

TEST_F(BsvSink, OnlyTelemetryMessagesBecomePackets)
{
    QV_NEED_BSV_ORACLE();
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, url().c_str(), 0), 0);
    EXPECT_EQ(inst->bsv.port, port);
    wait_connected();
    EXPECT_GT(inst->bsv.sock, 0u);
    log(LOG2_INFO, "dd_a", "plain");
    log(LOG2_INFO | LOG2_BSV, "dd_a", "in=[a] out=[b] bsize=[1] is_contiue=[0]");
    log(LOG2_ERR | LOG2_BSV, "net", "the network's own");
    log(LOG2_WARN | LOG2_BSV_ONLY, "dd_a", "only telemetry");
    log(LOG2_VERB | LOG2_BSV, "dd_a", "above the level");
    auto got = take(srv, 3, 300);
    ASSERT_EQ(got.size(), 2u);
    const char *msgs[] = {"in=[a] out=[b] bsize=[1] is_contiue=[0]", "only telemetry"};
    const char *levels[] = {"6", "4"};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        auto d = bsv_decode("packet " + bsv_hex(got[i].data(), got[i].size()));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0]["magic"], "bsv");
        EXPECT_EQ(d[0]["flags"], "2");
        EXPECT_EQ(d[0]["length"], std::to_string(got[i].size()));
        EXPECT_EQ(d[0]["crc_ok"], "1");
        EXPECT_EQ(d[0]["app_id"], "11");
        EXPECT_EQ(d[0]["ver_id"], "0x01070700");
        EXPECT_EQ(d[0]["hostname"], "probe");
        EXPECT_EQ(d[0]["rec_msg"], msgs[i]);
        EXPECT_EQ(d[0]["rec_level"], levels[i]);
        EXPECT_EQ(d[0]["rec_pid"], std::to_string(getpid()));
    }
}

TEST_F(BsvSink, TheFirstPacketWaitsForTheConnectorLaterOnesAreDropped)
{
    QV_NEED_BSV_ORACLE();
    log_bsv_udp_conn_hook = conn_gate::hook;
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, url().c_str(), 0), 0);
    while (conn_gate::held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log(LOG2_INFO | LOG2_BSV, "dd_a", "kept");
    log(LOG2_INFO | LOG2_BSV, "dd_a", "dropped 1");
    log(LOG2_INFO | LOG2_BSV, "dd_a", "dropped 2");
    EXPECT_TRUE(take(srv, 1, 200).empty());
    conn_gate::release();
    wait_connected();
    log(LOG2_INFO | LOG2_BSV, "dd_a", "after");
    auto got = take(srv, 3, 300);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(bsv_decode("packet " + bsv_hex(got[0].data(), got[0].size()))[0]["rec_msg"], "kept");
    EXPECT_EQ(bsv_decode("packet " + bsv_hex(got[1].data(), got[1].size()))[0]["rec_msg"], "after");
}

TEST_F(BsvSink, AReceiverThatDoesNotResolveDropsEverything)
{
    // A name the resolver refuses without asking anyone; the port is the
    // default one.
    log_bsv_udp_conn_hook = conn_gate::hook;
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, "udp://a..b", 0), 0);
    EXPECT_EQ(inst->bsv.port, 514);
    while (conn_gate::held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // logging goes on while the connector is held
    for (int i = 0; i < 10; i++) log(LOG2_INFO | LOG2_BSV, "dd_a", "lost");
    EXPECT_GT(inst->bsv.pending_len, 0);
    conn_gate::release();
    wait_connected();
    EXPECT_EQ(inst->bsv.sock, 0u);
    EXPECT_EQ(inst->bsv.pending_len, 0);
    for (int i = 0; i < 10; i++) log(LOG2_INFO | LOG2_BSV, "dd_a", "lost too");
    // closing joins the connector and leaves nothing behind
    int before = fd_count();
    log_bsv_udp_close(&inst->bsv);
    EXPECT_EQ(fd_count(), before);
    EXPECT_EQ(inst->bsv.conn, nullptr);
}

TEST_F(BsvSink, CloseRemovesTheHookAndTheSocket)
{
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, url().c_str(), 0), 0);
    wait_connected();
    int before = fd_count();
    log_bsv_udp_close(&inst->bsv);
    EXPECT_EQ(fd_count(), before - 1);
    EXPECT_STREQ(inst->bsv.url, "");
    log(LOG2_INFO | LOG2_BSV, "dd_a", "nobody sends this");
    EXPECT_TRUE(take(srv, 1, 200).empty());
    // a URL without a port goes to 514
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, "udp://127.0.0.1", 0), 0);
    wait_connected();
    ASSERT_GT(inst->bsv.sock, 0u);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getpeername((int)inst->bsv.sock - 1, (sockaddr *)&a, &len), 0);
    EXPECT_EQ(ntohs(a.sin_port), 514);
}

TEST_F(BsvSink, UdpsNeedsItsKeyAndEnciphers)
{
    QV_NEED_BSV_ORACLE();
    int was = log2_debug_get();
    log2_debug_set(1);
    log_capture cap;
    struct row {
        std::string query;
        const char *why;
    };
    const row bad[] = {
        {"", "no key"},
        {"?key=", "empty key"},
        {"?key=000102030405060708090a0b0c0d0e", "31 digits"},
        {"?key=000102030405060708090a0b0c0d0e0f00", "34 digits"},
        {"?key=000102030405060708090a0b0c0d0e0g", "not hex"},
    };
    CaptureStderr();
    for (const row &r : bad) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, (url("udps") + r.query).c_str(), 0), -1);
        EXPECT_EQ(inst->bsv.conn, nullptr);
        log(LOG2_INFO | LOG2_BSV, "dd_a", "never sent");
    }
    EXPECT_TRUE(take(srv, 1, 200).empty());
    // a URL the parser refuses
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, "udps://who:pw0rd@127.0.0.1:99999/?key=00ff", 0), -1);

    std::string good = url("UDPS") + "/?key=" + k_key_hex;
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, good.c_str(), 0), 0);
    wait_connected();
    log(LOG2_NOTI | LOG2_BSV, "dd_a", "enciphered");
    std::string err = GetCapturedStderr();
    log2_debug_set(was);
    auto got = take(srv, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 3), "bsv");
    EXPECT_EQ((int)(unsigned char)got[0][3], 6);
    auto d = bsv_decode("packet " + bsv_hex(got[0].data(), got[0].size()) + " " + k_key_hex);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["crc_ok"], "1");
    EXPECT_EQ(d[0]["length"], std::to_string(got[0].size()));
    EXPECT_EQ(d[0]["rec_msg"], "enciphered");
    // neither the key nor the password shows anywhere
    std::string all = err + cap.text();
    EXPECT_NE(cap.text().find("url_parser"), std::string::npos) << all;
    EXPECT_EQ(all.find("0a0b0c0d"), std::string::npos) << all;
    EXPECT_EQ(all.find("pw0rd"), std::string::npos) << all;
}

TEST_F(BsvSink, LoggingThreadsBesideTheConnector)
{
    log_bsv_udp_conn_hook = conn_gate::hook;
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_BSV_UDP_OPEN, url().c_str(), 0), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; i++)
                log2_printf(inst, LOG2_INFO | LOG2_BSV, "dd_a", "f", 1, "fn", "thread %d line %d", t, i);
        });
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conn_gate::release();
    for (auto &t : ts) t.join();
    wait_connected();
    log(LOG2_INFO | LOG2_BSV, "dd_a", "last");
    auto got = take(srv, 1000, 500);
    ASSERT_GE(got.size(), 2u);  // the kept one and at least the last
    for (const std::string &g : got) EXPECT_EQ(g.substr(0, 3), "bsv");
}

} // namespace
