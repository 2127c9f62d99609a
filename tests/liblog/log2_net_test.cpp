// The syslog client: priority names, the exact RFC 3164 text of each
// line over UDP and TCP to listeners on loopback (and as tshark decodes
// it), connects bounded in time, the pause after a failed attempt, a
// server that goes away and comes back, name failures, services for URLs
// without a port, the socket kept as descriptor + 1, and URLs shown only
// in their display form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd_output.h"
#include "log2_test_util.h"
#include "log_capture.h"
#include "need_tool.h"
#include "qv_tmpdir.h"

// Sends fail while this counts down (the system call boundary, in
// process): every other send goes to the C library.
static std::atomic<int> g_send_failures{0};
extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    using send_fn = ssize_t (*)(int, const void *, size_t, int);
    static send_fn real = (send_fn)dlsym(RTLD_NEXT, "send");
    if (g_send_failures.load() > 0) {
        g_send_failures--;
        errno = ENOBUFS;
        return -1;
    }
    return real(fd, buf, len, flags);
}

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

int fd_count()
{
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

int bound_socket(int type, int port = 0, int backlog = 16)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) listen(fd, backlog);
    return fd;
}

int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

int peer_port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, (sockaddr *)&a, &len) != 0) return -1;
    return ntohs(a.sin_port);
}

bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// The datagrams that arrive within a short while of each other.
std::vector<std::string> udp_take(int fd, size_t want)
{
    std::vector<std::string> got;
    char buf[4096];
    while (got.size() < want && readable(fd, 3000)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        got.emplace_back(buf, (size_t)n);
    }
    return got;
}

// Messages of a TCP stream, each ended by its zero byte.
struct tcp_reader {
    int fd = -1;
    std::string rest;
    std::vector<std::string> take(size_t want)
    {
        std::vector<std::string> got;
        char buf[4096];
        for (;;) {
            size_t z;
            while (got.size() < want && (z = rest.find('\0')) != std::string::npos) {
                got.push_back(rest.substr(0, z + 1));
                rest.erase(0, z + 1);
            }
            if (got.size() >= want || !readable(fd, 3000)) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            rest.append(buf, (size_t)n);
        }
        return got;
    }
};

std::string host_name()
{
    char buf[256] = {0};
    gethostname(buf, sizeof buf - 1);
    std::string h = buf;
    if (h.empty() || h == "(none)") h = "unknown";
    return h.substr(0, 32);
}

struct retry_ms {
    int was = log_net_retry_ms;
    explicit retry_ms(int ms) { log_net_retry_ms = ms; }
    ~retry_ms() { log_net_retry_ms = was; }
};

class Syslog : public Log2Fixture {
protected:
    static void SetUpTestSuite() { pl_init(); }
    void SetUp() override
    {
        Log2Fixture::SetUp();
        log2_ioctl(inst, LOG2_IOCTL_FILE_ON, LOG2_NUM(0), 0);
        log2_set_level(inst, LOG2_VERB);
    }
    int open_syslog(const std::string &url)
    {
        int rc = log2_ioctl(inst, LOG2_IOCTL_SYSLOG_OPEN, url.c_str(), 0);
        log2_ioctl(inst, LOG2_IOCTL_SYSLOG_ON, LOG2_NUM(1), 0);
        return rc;
    }
    // The console line the logger built for the last message.
    std::string last_line()
    {
        auto l = log2_recorder::get().take_lines();
        return l.empty() ? std::string() : l.back().text;
    }
};

TEST(SyslogNames, PriorityTexts)
{
    const char *want[] = {"panic", "alert", "crit", "error", "warn", "notice", "info", "debug", "debug"};
    for (int lv = 0; lv <= 8; lv++) EXPECT_STREQ(syslog_pri_name(lv), want[lv]) << lv;
    struct row {
        const char *text;
        int pri;
        const char *err;
    };
    const row rows[] = {
        {"user.crit", 10, ""},     {"user.error", 11, ""},  {"user.warn", 12, ""},   {"user.notice", 13, ""},
        {"user.info", 14, ""},     {"user.debug", 15, ""},  {"info", 14, ""},        {"LOCAL7.Debug", 191, ""},
        {"kern.emerg", 0, ""},     {"mark.none", 192, ""},  {"security.err", 35, ""}, {"16.info", 22, ""},
        {"bogus.info", -1, "unknown facility name: bogus"},
        {"user.loud", -1, "unknown priority name: loud"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        CaptureStderr();
        EXPECT_EQ(syslog_priority(r.text), r.pri);
        EXPECT_EQ(GetCapturedStderr(), r.err);
    }
}

TEST_F(Syslog, UdpMessagesAreExactRfc3164Texts)
{
    int srv = bound_socket(SOCK_DGRAM);
    ASSERT_GE(srv, 0);
    int port = port_of(srv);
    ASSERT_EQ(open_syslog("udp://127.0.0.1:" + std::to_string(port)), 0);
    EXPECT_EQ(inst->syslog.transport, 2);
    EXPECT_EQ(inst->syslog.sock, 0);  // no connection before the first line
    struct row {
        const char *flags;
        size_t cut;
        uint32_t level;
        int pri;
        std::string tag;
        std::string msg;
    };
    const std::vector<row> rows = {
        {"time|tid|func", 9, LOG2_INFO, 14, "dd_a", "copy started"},
        {"time|tid|func", 9, LOG2_CRIT | LOG2_NO_EXIT, 10, "block2", "crit line"},
        {"time_ms|tid", 13, LOG2_ERR, 11, "sdcli", "err line"},
        {"time_ms|time", 9, LOG2_WARN, 12, "net", "both time words: the plain one wins"},
        {"tid|func", 0, LOG2_NOTI, 13, "tag", "no time"},
        {"time", 9, LOG2_DBG, 15, "pal", "debug"},
        {"time", 9, LOG2_VERB, 15, "pal", "verbose"},
        {"time", 9, LOG2_INFO, 14, "dd_a", std::string(1000, 'L')},  // the line is cut at 800
        {"time", 9, LOG2_INFO, 14, std::string(70, 't'), "long tag"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.msg.substr(0, 20));
        log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS_STR, r.flags, 0);
        log2_recorder::get().reset();
        const char *tag = r.tag.c_str();
        int fd_before = fd_count();
        log2_printf(inst, r.level, tag, "f.cpp", 3, "fn", "%s", r.msg.c_str());
        std::string line = last_line();
        auto got = udp_take(srv, 1);
        ASSERT_EQ(got.size(), 1u);
        std::string m = got[0];
        ASSERT_EQ(m.back(), '\0');
        std::vector<std::string> g;
        ASSERT_TRUE(re_match(m.substr(0, m.size() - 1),
                             "<([0-9]+)>([A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]) ([^ ]+) "
                             "([^[]*)\\[([0-9]+)\\]: (.*)",
                             &g))
            << m;
        EXPECT_EQ(g[1], std::to_string(r.pri));
        EXPECT_EQ(g[3], host_name());
        EXPECT_EQ(g[4], std::string(tag).substr(0, 64));
        EXPECT_EQ(g[5], std::to_string(getpid()));
        EXPECT_EQ(g[6], line.substr(r.cut).substr(0, 800));
        if (r.msg.size() < 800) {
            EXPECT_EQ(g[6].back(), '\n');
        }
        EXPECT_LE(fd_count(), fd_before + 1);
    }
    EXPECT_EQ(inst->syslog.state, 2);
    EXPECT_GT(inst->syslog.sock, 0);
    // closing sets the sink back and lets go of the socket
    int before = fd_count();
    log_net_close(&inst->syslog);
    EXPECT_EQ(fd_count(), before - 1);
    EXPECT_EQ(log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "after close"), 11);
    EXPECT_FALSE(readable(srv, 200));
    close(srv);
}

TEST_F(Syslog, TsharkReadsTheMessagesAsRfc3164)
{
    QV_NEED_TOOL("tshark", "tshark");
    QV_NEED_TOOL("text2pcap", "tshark");
    int srv = bound_socket(SOCK_DGRAM);
    int port = port_of(srv);
    ASSERT_EQ(open_syslog("udp://127.0.0.1:" + std::to_string(port)), 0);
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS_STR, "time|tid|func", 0);
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "first");
    log2_printf(inst, LOG2_ERR, "block2", "f", 1, "fn", "second");
    log2_printf(inst, LOG2_DBG, "pal", "f", 1, "fn", "third");
    auto got = udp_take(srv, 3);
    ASSERT_EQ(got.size(), 3u);
    // the received bytes, one hex dump per message, wrapped into UDP packets
    qv_tmpdir tmp("syslog_pcap");
    std::string dump;
    for (const std::string &m : got) {
        char off[32];
        for (size_t i = 0; i < m.size(); i += 16) {
            snprintf(off, sizeof off, "%06zx", i);
            dump += off;
            for (size_t j = i; j < i + 16 && j < m.size(); j++) {
                snprintf(off, sizeof off, " %02x", (unsigned char)m[j]);
                dump += off;
            }
            dump += "\n";
        }
    }
    ASSERT_TRUE(tmp.put("m.txt", dump));
    std::string p = std::to_string(port);
    std::string rc = cmd_output("text2pcap -q -u 40000," + p + " " + tmp.path("m.txt") + " " + tmp.path("m.pcap") +
                                " 2>&1 && echo ok");
    ASSERT_NE(rc.find("ok"), std::string::npos) << rc;
    std::string out = cmd_output("tshark -r " + tmp.path("m.pcap") + " -d udp.port==" + p +
                                 ",syslog -T fields -e syslog.facility -e syslog.level -e syslog.timestamp_rfc3164 "
                                 "-e syslog.hostname -e syslog.msg 2>/dev/null");
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << out;
    const char *levels[] = {"6", "3", "7"};
    const char *words[] = {"first", "second", "third"};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        std::vector<std::string> f;
        ASSERT_TRUE(re_match(lines[i], "([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t(.*)", &f)) << lines[i];
        EXPECT_EQ(f[1], "1");  // user
        EXPECT_EQ(f[2], levels[i]);
        EXPECT_EQ(f[3], got[i].substr(got[i].find('>') + 1, 15));
        EXPECT_EQ(f[4], host_name());
        EXPECT_NE(f[5].find(words[i]), std::string::npos) << f[5];
    }
    close(srv);
}

TEST_F(Syslog, TcpStreamAndAServerThatGoesAwayAndComesBack)
{
    retry_ms pause(1000);
    int srv = bound_socket(SOCK_STREAM);
    ASSERT_GE(srv, 0);
    int port = port_of(srv);
    std::string p = std::to_string(port);
    ASSERT_EQ(open_syslog("tcp://127.0.0.1:" + p), 0);
    EXPECT_EQ(inst->syslog.transport, 4);
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS_STR, "time", 0);
    int base = fd_count();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "over tcp 1");
    tcp_reader r;
    ASSERT_TRUE(readable(srv, 3000));
    r.fd = accept(srv, NULL, NULL);
    log2_printf(inst, LOG2_WARN, "dd_a", "f", 1, "fn", "over tcp 2");
    auto got = r.take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("dd_a[" + std::to_string(getpid()) + "]: over tcp 1\n"), std::string::npos) << got[0];
    EXPECT_EQ(got[1].substr(0, 4), "<12>");
    EXPECT_EQ(fd_count(), base + 2);  // the sink's socket and the accepted one

    // the server goes away: within a few lines one reconnect fails, once
    close(r.fd);
    close(srv);
    CaptureStderr();  // its file counts among the descriptors from here on
    base = fd_count();
    int sent = 0;
    std::string err;
    for (int i = 0; i < 5 && err.find("failed to connect") == std::string::npos; i++) {
        log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "lost %d", i);
        sent++;
        EXPECT_LE(fd_count(), base);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        err = GetCapturedStderr();
        CaptureStderr();
    }
    EXPECT_NE(err.find("failed to connect to 127.0.0.1 port " + p), std::string::npos) << err;
    // lines during the pause make no attempt and open nothing
    for (int i = 0; i < 20; i++) {
        log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "dropped %d", i);
        EXPECT_LE(fd_count(), base - 1);
    }
    err = GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(inst->syslog.sock, 0);

    // back again: the first attempt after the pause connects and lines flow
    srv = bound_socket(SOCK_STREAM, port);
    ASSERT_GE(srv, 0) << "port taken meanwhile";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "back %d", 1);
    ASSERT_TRUE(readable(srv, 3000));
    r.fd = accept(srv, NULL, NULL);
    r.rest.clear();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "back %d", 2);
    got = r.take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("back 1\n"), std::string::npos);
    EXPECT_NE(got[1].find("back 2\n"), std::string::npos);
    close(r.fd);
    close(srv);
}

TEST_F(Syslog, AConnectThatHangsEndsWithinTheCap)
{
    // A listener that never accepts, its queue of one already taken: the
    // next connect's handshake is never answered.
    int srv = bound_socket(SOCK_STREAM, 0, 0);
    ASSERT_GE(srv, 0);
    int port = port_of(srv);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    ASSERT_EQ(connect(filler, (sockaddr *)&a, sizeof a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ASSERT_EQ(open_syslog("tcp://127.0.0.1:" + std::to_string(port)), 0);
    CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "into the void");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << err;
    // a generous bound: the system's own connect time-out is minutes
    EXPECT_LT(secs, 20.0);
    // the next line comes within the pause: no second wait
    CaptureStderr();
    t0 = std::chrono::steady_clock::now();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "dropped");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(GetCapturedStderr(), "");
    close(filler);
    close(srv);
}

TEST_F(Syslog, NamesThatDoNotResolveAndUrlsWithoutAPort)
{
    retry_ms pause(300);
    // a name the resolver refuses without asking anyone
    ASSERT_EQ(open_syslog("udp://a..b:1514"), 0);
    CaptureStderr();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "nowhere");
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "nowhere again");
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("getaddrinfo: "), std::string::npos) << err;
    EXPECT_NE(err.find("failed to resolve name a..b port 1514"), std::string::npos) << err;
    // the second line came within the pause: one attempt only
    EXPECT_EQ(err.find("failed to resolve"), err.rfind("failed to resolve"));

    // without a port: the service "syslog" over UDP, "syslog-conn" (or 601)
    // over TCP
    ASSERT_EQ(open_syslog("udp://127.0.0.1"), 0);
    EXPECT_EQ(inst->syslog.port, 0);
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "to the service");
    ASSERT_GT(inst->syslog.sock, 0);
    EXPECT_EQ(peer_port_of(inst->syslog.sock - 1), 514);

    bool named = cmd_output("getent services syslog-conn/tcp").rfind("syslog-conn", 0) == 0;
    std::string service = named ? "syslog-conn" : "601";
    ASSERT_EQ(open_syslog("tcp://127.0.0.1"), 0);
    CaptureStderr();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "to the tcp service");
    err = GetCapturedStderr();
    if (inst->syslog.sock > 0) {  // something listens there
        EXPECT_EQ(peer_port_of(inst->syslog.sock - 1), 601);
    } else {
        EXPECT_NE(err.find("failed to connect to 127.0.0.1 port " + service), std::string::npos) << err;
    }
}

TEST_F(Syslog, TheSocketIsKeptAsDescriptorPlusOne)
{
    retry_ms pause(0);
    // Without a socket nothing is ever sent to descriptor 0.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int saved0 = dup(0);
    dup2(pair[0], 0);
    ASSERT_EQ(open_syslog("udp://a..b:1514"), 0);
    CaptureStderr();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "never on stdin");
    GetCapturedStderr();
    EXPECT_FALSE(readable(pair[1], 100));

    // A socket that gets descriptor 0 is used and closed like any other.
    int srv = bound_socket(SOCK_DGRAM);
    ASSERT_GT(srv, 0);
    close(0);
    ASSERT_EQ(open_syslog("udp://127.0.0.1:" + std::to_string(port_of(srv))), 0);
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "from descriptor 0");
    EXPECT_EQ(inst->syslog.sock, 1);
    EXPECT_EQ(udp_take(srv, 1).size(), 1u);
    log_net_close(&inst->syslog);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    dup2(saved0, 0);
    close(saved0);
    close(pair[0]);
    close(pair[1]);
    close(srv);
}

TEST_F(Syslog, ASecondFailedSendIsReportedWithTheUrlsDisplayForm)
{
    int srv = bound_socket(SOCK_DGRAM);
    std::string url = "udp://who:pa55word@127.0.0.1:" + std::to_string(port_of(srv)) + "/?key=k3yk3y";
    ASSERT_EQ(open_syslog(url), 0);
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "works");
    ASSERT_EQ(udp_take(srv, 1).size(), 1u);
    int base = fd_count();
    // the send fails, the reconnect works, the resend fails
    g_send_failures = 2;
    CaptureStderr();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "lost");
    std::string err = GetCapturedStderr();
    EXPECT_EQ(g_send_failures.load(), 0);
    char shown[URL_MAX_LEN];
    EXPECT_EQ(err, std::string("syslog_write ") + url_safe_hide_fmt(url.c_str(), shown) + " err\n");
    EXPECT_EQ(err.find("pa55word"), std::string::npos);
    EXPECT_EQ(err.find("k3yk3y"), std::string::npos);
    EXPECT_EQ(fd_count(), base);
    // one failure: the resend on the new socket goes through
    g_send_failures = 1;
    CaptureStderr();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "resent");
    EXPECT_EQ(GetCapturedStderr(), "");
    auto got = udp_take(srv, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("resent\n"), std::string::npos);
    close(srv);
}

TEST_F(Syslog, DebugPrintsShowUrlsWithoutCredentials)
{
    int was = log2_debug_get();
    log2_debug_set(1);
    log_capture cap;
    CaptureStderr();
    open_syslog("udp://admin:Sup3rSecret@127.0.0.1:1514/?key=0123456789abcdef0123456789abcdef");
    // a port out of range fails the parser
    EXPECT_EQ(open_syslog("tcp://admin:Sup3rSecret@127.0.0.1:99999/?key=0123456789abcdef0123456789abcdef"), -1);
    std::string err = GetCapturedStderr();
    log2_debug_set(was);
    std::string all = err + cap.text();
    EXPECT_NE(err.find("log_net_open ["), std::string::npos) << err;
    EXPECT_NE(cap.text().find(" failed\n"), std::string::npos) << cap.text();
    EXPECT_EQ(all.find("Sup3rSecret"), std::string::npos) << all;
    EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos) << all;
    EXPECT_EQ(inst->syslog.state, 0);
}

} // namespace
