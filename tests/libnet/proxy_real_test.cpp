// The handshakes against real proxies started here on 127.0.0.1: tinyproxy
// for HTTP CONNECT (with and without BasicAuth), dante for SOCKS5 and
// SOCKS4 (and, when the test runs as root, SOCKS5 user name and password
// against a throwaway system account). The tunnels end at a loopback
// target that greets first, so its greeting must be the first byte read.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "need_tool.h"
#include "net_test_util.h"

namespace {

// Thirteen characters and a closing zero; the code sends and reads sizeof minus one, so the zero
// never goes over the wire.
const char GREETING[] = "HELLO-TARGET\n";

// A target that greets each connection, then echoes until it closes.
struct greeter {
    lb_listener l;
    // Set by the destructor and read by the serving thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread t;
    explicit greeter(bool v6 = false) : l(16, v6)
    {
        // The thread starts in the constructor's body, when the listener and the flag it uses are
        // already built. It serves one connection at a time: a second client is greeted only after
        // the first has gone.
        t = std::thread([this] {
            while (!done) {
                // The wait is short so that the loop comes back to check the flag; a blocking
                // accept would leave the destructor stuck in join().
                int fd = l.accept_one(50);
                if (fd < 0) continue;
                lb_send_all(fd, GREETING, sizeof GREETING - 1);
                for (;;) {
                    std::string in = lb_recv_n(fd, 1, 200);
                    if (in.empty()) {
                        char c;
                        // An empty read may mean a quiet client or a closed one. Peeking tells
                        // them apart without taking a byte: 0 is an orderly close, while a quiet
                        // connection gives -1 and the loop goes on.
                        if (done || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
                        continue;
                    }
                    lb_send_all(fd, in);
                }
                close(fd);
            }
        });
    }
    ~greeter()
    {
        // The flag must be set before the join, since the thread has no other reason to leave its
        // outer loop.
        done = true;
        t.join();
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(l.port); }
};

class ProxyReal : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test_clean_env();
        ASSERT_TRUE(tmp.ok());
    }
    void TearDown() override { net_test_clean_env(); }

    bool start_tinyproxy(const std::string &auth)
    {
        return proxy.start(
            [&](uint16_t port) {
                // The configuration is written inside the callback because the port is known only
                // there. auth is appended as it stands, so it must be empty or a complete line
                // with its newline.
                tmp.put("tp.conf", "Port " + std::to_string(port) +
                                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nLogFile \"" +
                                       tmp.path("tp.log") + "\"\n" + auth);
                return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", tmp.path("tp.conf")};
            },
            tmp.path("tp.out"));
    }
    bool start_dante(const char *method)
    {
        return proxy.start(
            [&](uint16_t port) {
                // method goes into the socksmethod line and decides what dante asks of a client:
                // "none" or "username". The two pass rules admit clients from loopback only.
                tmp.put("d.conf", "logoutput: " + tmp.path("d.log") + "\ninternal: 127.0.0.1 port = " +
                                      std::to_string(port) + "\nexternal: 127.0.0.1\nsocksmethod: " + method +
                                      "\nclientmethod: none\n"
                                      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
                return std::vector<std::string>{"/usr/sbin/danted", "-f", tmp.path("d.conf"), "-N", "1"};
            },
            tmp.path("d.out"));
    }
    void section(const char *proto, const std::string &user, const std::string &pwd_hex)
    {
        // The port comes from the running daemon, so this must be called after one of the start
        // functions.
        tmp.put("qv_proxy.ini", "[p]\nproto=" + std::string(proto) + "\nip=127.0.0.1\nport=" +
                                    std::to_string(proxy.port()) + "\nuser=" + user + "\npwd=" + pwd_hex + "\n");
        setenv("QV_PROXY_FILE", tmp.path("qv_proxy.ini").c_str(), 1);
    }
    // Opens tcp://target through the query's proxy; the greeting, or "".
    std::string tunnel(const std::string &target, const std::string &query)
    {
        test_conn t(10000);
        err = pl_err{};
        std::string url = "tcp://" + target + "/?connect_timeout=10&" + query;
        // An empty result means that the open failed, and only then does err explain why. Later
        // failures return a text in angle brackets, so a test that expects "" cannot pass on a
        // tunnel that opened and then broke.
        if (net_open3(&t.c, url.c_str(), nullptr, &err) != 0) return "";
        std::string g(sizeof GREETING - 1, '\0');
        // The greeting is read before anything is written. A byte lost or added by the handshake
        // would shift it and make the caller's comparison fail.
        if (net_read(&t.c, g.data(), (int64_t)g.size()) != (int64_t)g.size()) return "<short greeting>";
        // and the tunnel carries both ways
        if (net_write(&t.c, "ping", 4) != 4) return "<write failed>";
        char back[4];
        if (net_read(&t.c, back, 4) != 4 || memcmp(back, "ping", 4) != 0) return "<no echo>";
        return g;
    }
    std::string via(const char *scheme) const
    {
        return "proxy_url=" + std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
    }

    qv_tmpdir tmp;
    test_daemon proxy;
    pl_err err{};
};

TEST_F(ProxyReal, TinyproxyTunnels)
{
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    ASSERT_TRUE(start_tinyproxy("")) << tmp.get("tp.out") << tmp.get("tp.log");
    greeter g;
    // A second target on the IPv6 loopback; its check below is left out when the machine cannot
    // provide that listener.
    greeter g6(true);
    ASSERT_TRUE(g.l.ok());

    // The premise of reading the header block byte by byte: the proxy's
    // reply and the target's greeting reach the client together.
    int fd = lb_connect(proxy.port());
    ASSERT_GE(fd, 0);
    std::string req = "CONNECT " + g.target() + " HTTP/1.1\r\nHost: " + g.target() + "\r\n\r\n";
    ASSERT_TRUE(lb_send_all(fd, req));
    // The pause lets the reply and the greeting both arrive, so the single non-blocking recv below
    // can take them together.
    usleep(300000);
    char raw[1024];
    ssize_t n = recv(fd, raw, sizeof raw, MSG_DONTWAIT);
    // The raw connection is closed before the tunnels start, because the greeter will not serve
    // another client while this one is open.
    close(fd);
    ASSERT_GT(n, 0);
    std::string first(raw, (size_t)n);
    EXPECT_EQ(first.find("HTTP/1.0 200 Connection established\r\n"), 0u) << first;
    // The greeting must stand directly behind the empty line, in the same read as the headers.
    EXPECT_NE(first.find(std::string("\r\n\r\n") + GREETING), std::string::npos) << first;

    EXPECT_EQ(tunnel(g.target(), via("http")), GREETING) << pl_err_msg(&err);
    if (g6.l.ok()) {
        EXPECT_EQ(tunnel("[::1]:" + std::to_string(g6.l.port), via("http")), GREETING) << pl_err_msg(&err);
    }

    // Nothing listens on this port, so the failure is the proxy's own report about the target, not
    // a failed connect to the proxy.
    EXPECT_EQ(tunnel("127.0.0.1:" + std::to_string(lb_free_port()), via("http")), "");
    EXPECT_STREQ(pl_err_msg(&err), "proxy read return error") << "500 Unable to connect";
    EXPECT_EQ(err.code, -1);
}

TEST_F(ProxyReal, TinyproxyBasicAuth)
{
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    ASSERT_TRUE(start_tinyproxy("BasicAuth qvuser Pa55w0rd\n")) << tmp.get("tp.out");
    greeter g;
    // the password's bytes as hex in the proxy file
    section("http", "qvuser", "5061353577307264");  // "Pa55w0rd"
    EXPECT_EQ(tunnel(g.target(), "proxy=p"), GREETING) << pl_err_msg(&err);

    EXPECT_EQ(tunnel(g.target(), via("http")), "");
    EXPECT_STREQ(pl_err_msg(&err), "proxy user or pwd error") << "no credentials: 407";
    // The file is rewritten under the same path, and the next open must use the new password, not
    // one remembered from the successful open above.
    section("http", "qvuser", "77726f6e67");  // "wrong"
    EXPECT_EQ(tunnel(g.target(), "proxy=p"), "");
    EXPECT_STREQ(pl_err_msg(&err), "proxy user or pwd error") << "wrong credentials: 401";
}

TEST_F(ProxyReal, DanteSocks5AndSocks4)
{
    QV_NEED_TOOL("/usr/sbin/danted", "dante-server");
    ASSERT_TRUE(start_dante("none")) << tmp.get("d.out") << tmp.get("d.log");
    greeter g;
    EXPECT_EQ(tunnel(g.target(), via("socks5")), GREETING) << pl_err_msg(&err);
    EXPECT_EQ(tunnel(g.target(), via("socks4")), GREETING) << pl_err_msg(&err);
    // The name must be resolved on the client's side, because this proxy accepts no host names
    // over SOCKS4.
    EXPECT_EQ(tunnel("localhost:" + std::to_string(g.l.port), via("socks4")), GREETING) << pl_err_msg(&err);

    EXPECT_EQ(tunnel("127.0.0.1:" + std::to_string(lb_free_port()), via("socks5")), "");
    EXPECT_STREQ(pl_err_msg(&err), "Connection refused!");
    EXPECT_EQ(err.code, -1);
    // dante has no SOCKS4a: it answers 0x5B
    EXPECT_EQ(tunnel("255.255.255.255:80", via("socks4")), "");
    EXPECT_STREQ(pl_err_msg(&err), "proxy read return error");
}

// A throwaway system account for dante's user name method, removed again;
// a lock keeps two runs on one machine from sharing it.
struct socks_account {
    // The shell commands below spell the same name out, so a change here must be made there as
    // well.
    static constexpr const char *name = "qvdd_socks_test";
    int lock = -1;
    bool made = false;
    socks_account()
    {
        // The lock is held through this descriptor until the destructor closes it. O_CLOEXEC keeps
        // the shell commands and the daemon from inheriting it, which would keep the lock alive
        // after the test.
        lock = open("/tmp/qvdd_socks_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return;
        remove();  // a crashed run may have left it
        // The account counts as made only when both steps succeed; with no password set, the login
        // test would fail for the wrong reason. The password must match the hex that the test
        // writes to its proxy file.
        made = system("useradd -M -s /usr/sbin/nologin qvdd_socks_test >/dev/null 2>&1") == 0 &&
               system("echo 'qvdd_socks_test:S0cks-Pw' | chpasswd >/dev/null 2>&1") == 0;
    }
    static void remove()
    {
        // The status is dropped because userdel also fails when there is no such account, which is
        // the normal case before the account is made.
        int rc = system("userdel qvdd_socks_test >/dev/null 2>&1");
        (void)rc;
    }
    ~socks_account()
    {
        // The account goes before the lock does. In the other order a waiting run could create its
        // account and have it deleted by this one.
        remove();
        if (lock >= 0) close(lock);
    }
};

TEST_F(ProxyReal, DanteSocks5Login)
{
    QV_NEED_TOOL("/usr/sbin/danted", "dante-server");
    // Checked before the account is built, so a run without root is skipped instead of failing on
    // useradd.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a system account for dante's user name method";
    QV_NEED_TOOL("/usr/sbin/useradd", "passwd");
    socks_account acct;
    ASSERT_TRUE(acct.made);
    ASSERT_TRUE(start_dante("username")) << tmp.get("d.out") << tmp.get("d.log");
    greeter g;
    section("socks5", acct.name, "5330636b732d5077");  // "S0cks-Pw"
    EXPECT_EQ(tunnel(g.target(), "proxy=p"), GREETING) << pl_err_msg(&err);
    // A wrong password for an account that exists, so the refusal is about the login and not about
    // the method.
    section("socks5", acct.name, "6e6f7065");  // "nope"
    EXPECT_EQ(tunnel(g.target(), "proxy=p"), "");
    EXPECT_STREQ(pl_err_msg(&err), "Proxy password or user name error");
    EXPECT_EQ(err.code, -2);
    // offering only "no authentication" gets 0xFF
    EXPECT_EQ(tunnel(g.target(), via("socks5")), "");
    EXPECT_STREQ(pl_err_msg(&err), "Proxy read return error");
    EXPECT_EQ(err.code, -2);
}

}  // namespace
