// Opening connections: the errors of net_open3 with their codes and texts,
// the memory transport, connect outcomes (refused, a black-hole listener,
// stop requests), the TLS seam, and the proxy items of a URL.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "log_capture.h"
#include "net_test_util.h"

namespace {

class clean_env : public ::testing::Environment {
public:
    void SetUp() override { net_test_clean_env(); }
};
[[maybe_unused]] ::testing::Environment *const g_clean_env = ::testing::AddGlobalTestEnvironment(new clean_env);

struct open_result {
    int rc;
    pl_err err;
};

open_result open_url(const std::string &url, net_abort_ops *abort = nullptr, net_open_opts *opts = nullptr)
{
    test_conn t(0, abort);
    open_result r{};
    r.rc = net_open3(&t.c, url.c_str(), opts, &r.err);
    return r;
}

TEST(NetOpen, ErrorsCarryTheirCodesAndTexts)
{
    uint16_t closed = lb_free_port();
    struct row {
        std::string url;
        int code;
        const char *text;
    };
    const row rows[] = {
        {"tcp://127.0.0.1:99999/x", -2, "url syntax error"},
        {"tcp://127.0.0.1:1/" + std::string(URL_MAX_LEN, 'x'), -2, "url syntax error"},
        {"ftp://127.0.0.1:21/x", -37, "unkouwn protocol"},
        {"file:///etc/hosts", -37, "unkouwn protocol"},
        {"qvp://127.0.0.1/x", -2, "needs to specify the port"},
        {"tcp://127.0.0.1/x", -2, "needs to specify the port"},
        {"tcp://a..b:80/x", -2, "addrinfo_addr a..b failed"},
        {"https://a..b/x", -2, "addrinfo_addr a..b failed"},  // 443 taken, so the port step passed
        {"http://a..b/x", -2, "addrinfo_addr a..b failed"},
        {"tcp://127.0.0.1:" + std::to_string(closed) + "/?proxy=corp", -2, "%QV_ENV_PROXY_FILE% Is NULL"},
    };
    for (const row &r : rows) {
        log_capture log;
        open_result o = open_url(r.url);
        EXPECT_EQ(o.rc, -1) << r.url.substr(0, 60);
        EXPECT_EQ(o.err.code, r.code) << r.url.substr(0, 60);
        EXPECT_STREQ(pl_err_msg(&o.err), r.text) << r.url.substr(0, 60);
    }
    log_capture log;
    open_url("ftp://127.0.0.1:21/x");
    EXPECT_TRUE(log.contains("unkouwn protocol [ftp]\n"));
    open_url("tcp://127.0.0.1:1/?proxy=corp");
    EXPECT_TRUE(log.contains("conf_proxy_get [corp] error: %QV_ENV_PROXY_FILE% Is NULL"));

    EXPECT_EXIT(
        {
            net_conn c{};
            net_open3(&c, "net://mem", nullptr, nullptr);
            _exit(0);
        },
        testing::ExitedWithCode(254), "");
}

TEST(NetOpen, ClosedPortIsRefusedAtOnce)
{
    uint16_t closed = lb_free_port();
    int64_t t0 = test_now_ms();
    open_result o = open_url("tcp://127.0.0.1:" + std::to_string(closed) + "/?connect_timeout=30");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err.code, -461) << pl_err_msg(&o.err);
    EXPECT_LT(test_now_ms() - t0, 10000) << "refused long before the time-out";
    // also through the address of the other family
    uint16_t p6;
    {
        lb_listener v6(16, true);
        if (!v6.ok()) return;
        p6 = v6.port;
    }
    open_result o6 = open_url("tcp://[::1]:" + std::to_string(p6) + "/");
    EXPECT_EQ(o6.err.code, -461) << pl_err_msg(&o6.err);
}

TEST(NetOpen, MemoryTransport)
{
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, "net://mem", nullptr, &err), 0);
    EXPECT_EQ(t.c.type, NET_MEM_TYPE);
    EXPECT_EQ(net_write(&t.c, "abc", 3), 3);
    EXPECT_EQ(net_write(&t.c, "def", 3), 3);
    char buf[16] = {};
    EXPECT_EQ(net_read(&t.c, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(net_read(&t.c, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(net_read(&t.c, buf, sizeof buf), 0);
    // a write after a read starts over
    std::string big(10000, 'q');
    EXPECT_EQ(net_write(&t.c, big.data(), (int64_t)big.size()), (int64_t)big.size());
    std::string back(10000, '\0');
    EXPECT_EQ(net_read(&t.c, back.data(), 20000), 10000);
    EXPECT_EQ(back, big);
    EXPECT_EQ(net_write(&t.c, "x", 0), 0);
    EXPECT_EQ(net_close(&t.c), 0);
    EXPECT_EQ(net_close(&t.c), 0);
}

// A listener whose accept queue is full: backlog 0 and one connection the
// test never accepts. Later connects get no answer at all.
struct black_hole {
    lb_listener l{0};
    int first = -1;
    bool verified = false;
    black_hole()
    {
        if (!l.ok()) return;
        first = lb_connect(l.port);
        // a second connect must stay pending
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(l.port);
        int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        struct pollfd p = {s, POLLOUT, 0};
        verified = first >= 0 && rc != 0 && errno == EINPROGRESS && poll(&p, 1, 500) == 0;
        close(s);
    }
    ~black_hole()
    {
        if (first >= 0) close(first);
    }
    std::string url(const std::string &query) const
    {
        return "tcp://127.0.0.1:" + std::to_string(l.port) + "/?" + query;
    }
};

TEST(NetOpen, UnansweredConnectTimesOut)
{
    black_hole h;
    ASSERT_TRUE(h.verified) << "the black-hole listener answered";
    int64_t t0 = test_now_ms();
    open_result o = open_url(h.url("connect_timeout=1"));
    int64_t took = test_now_ms() - t0;
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err.code, -40);
    EXPECT_STREQ(pl_err_msg(&o.err), "connection timeout");
    EXPECT_GE(took, 990);
    EXPECT_LT(took, 10000);
}

bool count_and_stop(void *user, int64_t budget)
{
    auto *calls = static_cast<std::atomic<int64_t> *>(user);
    calls->fetch_add(1);
    return budget == 30000 && calls->load() >= 3;
}

TEST(NetOpen, StopRequestsAbortAConnect)
{
    black_hole h;
    ASSERT_TRUE(h.verified);

    net_abort_ops stop_word{};
    std::thread t([&] {
        os_msleep(300);
        stop_word.stop = 1;
    });
    int64_t t0 = test_now_ms();
    open_result o = open_url(h.url("connect_timeout=30"), &stop_word);
    t.join();
    EXPECT_EQ(o.err.code, -14);
    EXPECT_STREQ(pl_err_msg(&o.err), "connection aborted");
    EXPECT_LT(test_now_ms() - t0, 10000);

    std::atomic<int64_t> calls{0};
    net_abort_ops cb{};
    cb.callback = count_and_stop;
    cb.user = &calls;
    t0 = test_now_ms();
    o = open_url(h.url("connect_timeout=30"), &cb);
    EXPECT_EQ(o.err.code, -14) << "the callback gets the connect time-out and its true stops";
    EXPECT_EQ(calls.load(), 3);
    EXPECT_LT(test_now_ms() - t0, 10000);

    // the caller's options and their hooks are used as given
    net_open_opts opts{};
    opts.connect_timeout_ms = 30000;
    net_abort_ops early{};
    early.stop = 1;
    opts.abort = &early;
    o = open_url(h.url(""), nullptr, &opts);
    EXPECT_EQ(o.err.code, -14);
}

// TLS hooks of a stand-in wrapper: answers from a script, counts calls.
std::atomic<int> g_tls_calls{0};
int g_tls_fail_first = 0;  // how many connects answer -52 before one succeeds
int g_tls_closed = 0;
int g_session;

void *fake_tls_connect(net_conn *c, const char *host, int *err)
{
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_NE(c->sock, 0u);
    if (g_tls_calls.fetch_add(1) < g_tls_fail_first) {
        *err = -52;
        return nullptr;
    }
    return &g_session;
}
void fake_tls_close(void *s)
{
    EXPECT_EQ(s, &g_session);
    g_tls_closed++;
}

// Accepts connections until told to stop; counts them.
struct counting_listener {
    lb_listener l;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread t;
    counting_listener()
    {
        t = std::thread([this] {
            while (!done) {
                int fd = l.accept_one(50);
                if (fd >= 0) {
                    accepted++;
                    close(fd);
                }
            }
        });
    }
    ~counting_listener()
    {
        done = true;
        t.join();
    }
    std::string url(const char *scheme, const std::string &query = "") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(l.port) + "/x" + query;
    }
};

TEST(NetOpen, TlsSchemesGoThroughTheTlsSeam)
{
    counting_listener srv;
    ASSERT_TRUE(srv.l.ok());
    for (const char *scheme : {"tcps", "https", "qvps"}) {
        open_result o = open_url(srv.url(scheme));
        EXPECT_EQ(o.rc, -1) << scheme;
        EXPECT_STREQ(pl_err_msg(&o.err), "ssl connection failed") << scheme;
    }

    net_ssl_hooks saved = g_net_ssl_hooks;
    g_net_ssl_hooks.connect = fake_tls_connect;
    g_net_ssl_hooks.close = fake_tls_close;
    struct row {
        int fail_first;
        int rc, calls;
    };
    // a peer that closes during the first handshake is tried once more
    const row rows[] = {{0, 0, 1}, {1, 0, 2}, {2, -1, 2}};
    for (const row &r : rows) {
        g_tls_calls = 0;
        g_tls_fail_first = r.fail_first;
        g_tls_closed = 0;
        test_conn t;
        pl_err err{};
        EXPECT_EQ(net_open3(&t.c, srv.url("qvps").c_str(), nullptr, &err), r.rc) << r.fail_first;
        EXPECT_EQ(g_tls_calls.load(), r.calls);
        if (r.rc == 0) {
            EXPECT_EQ(t.c.ssl, &g_session);
            net_close(&t.c);
            EXPECT_EQ(g_tls_closed, 1);
            EXPECT_EQ(t.c.ssl, nullptr);
        } else {
            EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
        }
    }
    g_net_ssl_hooks = saved;
}

TEST(NetOpen, OverlongProxyItemsFailTheOpen)
{
    counting_listener srv;
    ASSERT_TRUE(srv.l.ok());
    std::string long_url = "http://" + std::string(260, 'p') + ":8080";
    std::string long_name(256, 'n');
    struct row {
        std::string query;
        const char *key;
        char fill;
    };
    const row rows[] = {
        {"?proxy_url=" + long_url, "proxy_url", 'p'},
        {"?proxy=" + long_name, "proxy", 'n'},
    };
    for (const row &r : rows) {
        log_capture log;
        open_result o = open_url(srv.url("tcp", r.query));
        EXPECT_EQ(o.rc, -1) << r.key;
        EXPECT_EQ(o.err.code, -2);
        EXPECT_NE(std::string(pl_err_msg(&o.err)).find(std::string(r.key) + " longer than 255 characters"),
                  std::string::npos)
            << pl_err_msg(&o.err);
        EXPECT_FALSE(log.contains(std::string(200, r.fill))) << "the value stays out of the log";
    }
    // 255 characters are still a proxy: this one has an unknown protocol
    open_result o = open_url(srv.url("tcp", "?proxy_url=ftp://" + std::string(246, 'h') + ":21"));
    EXPECT_STREQ(pl_err_msg(&o.err), "proxy protocol [ftp] Unsupported\n");
    os_msleep(200);
    EXPECT_EQ(srv.accepted.load(), 0) << "never a direct connection";
}

}  // namespace

namespace {

int g_tls_exits;
void count_tls_exit() { g_tls_exits++; }

TEST(NetOpen, LayerEndRunsTheTlsEndEachTimeAndIsSafeTwice)
{
    net_ssl_hooks saved = g_net_ssl_hooks;
    g_net_ssl_hooks = net_ssl_hooks{};
    libnet_exit();  // no TLS library: nothing to free
    libnet_exit();
    g_net_ssl_hooks.exit = count_tls_exit;
    log2_set_level(NULL, LOG2_VERB);
    log_capture log;
    libnet_exit();
    libnet_exit();
    log2_set_level(NULL, LOG2_DBG);
    EXPECT_EQ(g_tls_exits, 2);
    EXPECT_TRUE(log.contains("==>\n"));
    g_net_ssl_hooks = saved;
}

}  // namespace
