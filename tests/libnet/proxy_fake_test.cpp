// The proxy handshakes against a scripted fake proxy that records the
// exact bytes it receives and plays scripted replies: HTTP CONNECT with and
// without Basic credentials, SOCKS4 and SOCKS4a, SOCKS5 with its methods,
// login, address types, reply codes and bound addresses; the limits, the
// sockets every failure closes, and the secrets no log line shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "net_test_util.h"

namespace {

using bytes = std::string;

// The high byte goes first, as both SOCKS protocols put ports on the wire: 4321 becomes 0x10 0xe1.
// The braces build a string of exactly two characters, so a zero byte, as in port 80 (0x00 0x50),
// is kept rather than ending the string.
bytes be16(int v)
{
    return bytes{(char)(v >> 8), (char)(v & 0xff)};
}

// Each test works through one client connection and one error parcel. The proxy is named either by
// section(), which needs "proxy=p" in the query, or by via(), which returns the whole query part;
// open() then runs the handshake and read_tunnel() takes what follows it.
class ProxyFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test_clean_env();
        ASSERT_TRUE(tmp.ok());
    }
    // section() sets QV_PROXY_FILE for the whole process, so the environment is cleaned after a
    // test as well as before it; otherwise the next test could pick up a proxy file that is gone.
    void TearDown() override { net_test_clean_env(); }

    // A proxy file with one section "p" pointing at the fake proxy.
    void section(const char *proto, uint16_t port, const std::string &user, const std::string &pwd_hex)
    {
        // The password is written as the hex of its bytes: "3e3e3e3f" stands for ">>>?". The user
        // name goes in as plain text.
        std::string ini = "[p]\nproto=" + std::string(proto) + "\nip=127.0.0.1\nport=" + std::to_string(port) +
                          "\nuser=" + user + "\npwd=" + pwd_hex + "\n";
        ASSERT_TRUE(tmp.put("qv_proxy.ini", ini));
        // The last argument replaces an earlier value, so a test may call this once per row, each
        // time with the port of that row's peer.
        setenv("QV_PROXY_FILE", tmp.path("qv_proxy.ini").c_str(), 1);
    }

    // Opens target (host:port text of a URL) through the proxy in query.
    int open(const std::string &target, const std::string &query)
    {
        conn.c.timeout_ms = 5000;
        // The parcel is cleared before each attempt, so an error left by an earlier row cannot
        // satisfy the checks of this one.
        err = pl_err{};
        return net_open3(&conn.c, ("tcp://" + target + "/?connect_timeout=3&" + query).c_str(), nullptr, &err);
    }
    std::string read_tunnel(size_t n)
    {
        std::string s(n, '\0');
        int64_t r = net_read(&conn.c, s.data(), (int64_t)n);
        // The string is cut to what was really read. A failed read or a closed connection gives
        // "", and a short read gives a short string, so no padding zeros reach the comparison.
        s.resize(r > 0 ? (size_t)r : 0);
        return s;
    }
    std::string via(uint16_t port, const char *scheme, const std::string &user = "")
    {
        return "proxy_url=" + std::string(scheme) + "://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" +
               std::to_string(port);
    }

    qv_tmpdir tmp;
    test_conn conn;
    pl_err err{};
};

// ---- HTTP CONNECT -------------------------------------------------------------------

TEST_F(ProxyFake, HttpConnectRequestAndTunnel)
{
    struct row {
        std::string target;
        bool auth;
        bytes request;
    };
    // "a:>>>?" has '+' and '/' in standard Base64 ("YTo+Pj4/"), '-' and '_' in the URL-safe form
    const row rows[] = {
        {"10.9.8.7:4321", false, "CONNECT 10.9.8.7:4321 HTTP/1.1\r\nHost: 10.9.8.7:4321\r\n\r\n"},
        {"[::1]:4321", false, "CONNECT [::1]:4321 HTTP/1.1\r\nHost: [::1]:4321\r\n\r\n"},
        {"host.example:80", true,
         "CONNECT host.example:80 HTTP/1.1\r\nHost: host.example:80\r\nProxy-Authorization: Basic YTo+Pj4/\r\n\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        fake_peer p([](fake_peer &self, int fd) {
            self.recv_until(fd, "\r\n\r\n");
            // the reply and the target's greeting in one segment
            fake_peer::send(fd, "HTTP/1.1 200 Connection established\r\nProxy-agent: fake\r\n\r\nTUNNEL");
            // The peer goes on reading until the client closes, so stray bytes sent after the
            // request would be recorded and would break the exact comparison below.
            self.recv_all(fd, 2000);
        });
        std::string query;
        if (r.auth) {
            // The credentials row goes through the proxy file: user "a" and the hex of ">>>?" join
            // to "a:>>>?", whose Base64 text shows which of the two alphabets the client uses.
            section("http", p.port(), "a", "3e3e3e3f");
            query = "proxy=p";
        } else {
            query = via(p.port(), "http");
        }
        ASSERT_EQ(open(r.target, query), 0) << pl_err_msg(&err);
        EXPECT_EQ(read_tunnel(6), "TUNNEL") << "the first byte after the empty line is the tunnel's";
        // The order matters: closing ends the peer's recv_all, join() then waits for its script to
        // finish, and only after that is the recorded request complete.
        net_close(&conn.c);
        p.join();
        EXPECT_EQ(p.got(), r.request);
    }
}

TEST_F(ProxyFake, HttpRepliesThatFail)
{
    struct row {
        bytes reply;
        int rc;
        const char *text;
        const char *tunnel;
    };
    // The first row is cut off inside the status line and has its own error text. The next three
    // vary the empty line: "\r\n\n" and "\r\n\r\r\n" end the headers, while bare "\n" throughout
    // does not. 401 and 407 both report the login error; other refusals share the general one.
    const row rows[] = {
        {"HTTP/1.1", -1, "proxy recv len error", nullptr},
        {"HTTP/1.0 200 OK\r\nVia: x\r\n\nT", 0, nullptr, "T"},
        {"HTTP/1.0 200 OK\r\n\r\r\nT", 0, nullptr, "T"},
        {"HTTP/1.0 200 OK\nVia: x\n\nT", -1, "proxy read return error", nullptr},
        {"HTTP/1.1 200 OK\r\nVia: x", -1, "proxy read return error", nullptr},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1, "proxy user or pwd error", nullptr},
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", -1, "proxy user or pwd error", nullptr},
        {"HTTP/1.1 500 Unable to connect\r\n\r\n", -1, "proxy read return error", nullptr},
        {"HTTP/1.1 302 Found\r\n\r\n", -1, "proxy read return error", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.reply);
        // Descriptors are counted before the peer exists and again after the inner block has
        // destroyed it, so the peer's own sockets do not disturb the count and only one left open
        // by the client would show.
        int fds = lb_fd_count();
        {
            fake_peer p([&](fake_peer &self, int fd) {
                self.recv_until(fd, "\r\n\r\n");
                fake_peer::send(fd, r.reply);
            });
            // The call itself returns just 0 or -1; the detailed code travels in err and is
            // checked separately.
            EXPECT_EQ(open("10.0.0.1:1", via(p.port(), "http")), r.rc ? -1 : 0);
            if (r.rc) {
                EXPECT_EQ(err.code, r.rc);
                EXPECT_STREQ(pl_err_msg(&err), r.text);
            } else {
                // The "T" sent right behind the empty line must still be unread here; a client
                // that read ahead during the handshake would have swallowed it.
                EXPECT_EQ(read_tunnel(1), r.tunnel);
            }
            net_close(&conn.c);
        }
        EXPECT_EQ(lb_fd_count(), fds) << "the failed handshake's socket is closed";
    }
}

// ---- SOCKS4 and SOCKS4a -------------------------------------------------------------------

TEST_F(ProxyFake, Socks4Requests)
{
    struct row {
        std::string target;
        bytes request;
        bytes reply;
        const char *text;  // NULL: tunnelled
    };
    // The length is given because the reply starts with a zero byte; built from the bare literal,
    // the string would be empty. The same holds for the other binary strings in these tests.
    const bytes ok("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
    const row rows[] = {
        {"127.0.0.1:4321", bytes("\x04\x01", 2) + be16(4321) + bytes("\x7f\x00\x00\x01" "bob\0", 8), ok, nullptr},
        {"localhost:80", bytes("\x04\x01", 2) + be16(80) + bytes("\x7f\x00\x00\x01" "bob\0", 8), ok, nullptr},
        {"255.255.255.255:80", bytes("\x04\x01", 2) + be16(80) + bytes("\x00\x00\x00\x01" "bob\0" "255.255.255.255\0", 24),
         bytes("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), "proxy read return error"},
        {"10.0.0.2:22", bytes("\x04\x01", 2) + be16(22) + bytes("\x0a\x00\x00\x02" "bob\0", 8), bytes("\x00\x5a\x00", 3),
         "proxy read return error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        int fds = lb_fd_count();
        {
            fake_peer p([&](fake_peer &self, int fd) {
                self.recv(fd, r.request.size(), 3000);
                // "T4" follows every reply, even the one cut to three bytes. That makes five
                // bytes, still less than the eight of a full reply, so the client runs into the
                // end of the stream.
                fake_peer::send(fd, r.reply + "T4");
                // On a failing row the peer stops at once, and the end of its connection is what
                // finishes the client's wait for the missing reply bytes.
                if (!r.text) self.recv_all(fd, 2000);
            });
            int rc = open(r.target, via(p.port(), "socks4", "bob"));
            if (r.text) {
                EXPECT_EQ(rc, -1);
                EXPECT_STREQ(pl_err_msg(&err), r.text);
            } else {
                ASSERT_EQ(rc, 0) << pl_err_msg(&err);
                EXPECT_EQ(read_tunnel(2), "T4");
            }
            net_close(&conn.c);
            p.join();
            EXPECT_EQ(p.got(), r.request);
        }
        EXPECT_EQ(lb_fd_count(), fds);
    }

    // refused before a byte is sent
    struct bad {
        std::string target;
        int code;
        const char *text;
    };
    // "%25" is the URL form of the "%" before an IPv6 zone, so the second row shows that a scoped
    // address is refused like a plain one. The name with an empty label fails in the lookup
    // instead, with code -2.
    const bad bads[] = {
        {"[::1]:80", -1, "SOCK4 does not support IPv6"},
        {"[fe80::1%254]:80", -1, "SOCK4 does not support IPv6"},
        {"a..b:80", -2, "addrinfo_addr a..b error"},
    };
    for (const bad &b : bads) {
        SCOPED_TRACE(b.target);
        fake_peer p([](fake_peer &self, int fd) { self.recv_all(fd, 3000); });
        EXPECT_EQ(open(b.target, via(p.port(), "socks4")), -1);
        EXPECT_EQ(err.code, b.code);
        EXPECT_STREQ(pl_err_msg(&err), b.text);
        p.join();
        // The connection was made but nothing was received: the target is judged after the connect
        // to the proxy and before the first byte of the request.
        EXPECT_TRUE(p.connected());
        EXPECT_EQ(p.got(), "");
    }
}

// ---- SOCKS5 ----------------------------------------------------------------------------------

const bytes s5_ok4("\x05\x00\x00\x01" "\x0a\x00\x00\x01" "\x04\x38", 10);

TEST_F(ProxyFake, Socks5RequestsAndBoundAddresses)
{
    struct row {
        std::string target;
        bool login;
        bytes request;  // after the greeting (and login)
        bytes reply;    // to the request
    };
    // The reply's length depends on its address type. A name has a length byte, so this one takes
    // 4 + 1 + 200 + 2 = 207 bytes, and the length 200 also does not fit a signed char. The IPv6
    // form below takes 4 + 16 + 2 = 22, and s5_ok4 takes 10.
    const bytes bound200 = bytes("\x05\x00\x00\x03", 4) + (char)200 + std::string(200, 'n') + be16(1);
    const bytes bound6 = bytes("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + be16(2);
    // The request carries the target in the form it was given: type 1 with four bytes, type 4 with
    // sixteen (fe 80, thirteen zeros, 01), or type 3 with a length byte, 0x0c for the twelve
    // characters of "example.test". The name is passed on to the proxy, not resolved first.
    const row rows[] = {
        {"10.1.2.3:4321", false, bytes("\x05\x01\x00\x01\x0a\x01\x02\x03", 8) + be16(4321), s5_ok4},
        {"[fe80::1]:443", true,
         bytes("\x05\x01\x00\x04\xfe\x80", 6) + std::string(13, '\0') + "\x01" + be16(443), bound6},
        {"example.test:8080", false, bytes("\x05\x01\x00\x03\x0c", 5) + "example.test" + be16(8080), bound200},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        // The greeting lists the methods on offer: just 00 without a user, 00 and 02 with one. The
        // login message that may follow is 01, then each field behind its length: 1 + 1 + 5 + 1 +
        // 4 = 12 bytes.
        bytes hello = r.login ? bytes("\x05\x02\x00\x02", 4) : bytes("\x05\x01\x00", 3);
        bytes login = r.login ? bytes("\x01\x05" "alice" "\x04" "pass", 12) : bytes();
        // The script reads exactly one message before it answers, so a client that sends too
        // little stalls it, and bytes sent out of turn show up in the recorded order.
        fake_peer p([&](fake_peer &self, int fd) {
            self.recv(fd, hello.size(), 3000);
            fake_peer::send(fd, r.login ? bytes("\x05\x02", 2) : bytes("\x05\x00", 2));
            if (r.login) {
                self.recv(fd, login.size(), 3000);
                fake_peer::send(fd, bytes("\x01\x00", 2));
            }
            self.recv(fd, r.request.size(), 3000);
            fake_peer::send(fd, r.reply + "T5");
            self.recv_all(fd, 2000);
        });
        std::string query = via(p.port(), "socks5");
        if (r.login) {
            section("socks5", p.port(), "alice", "70617373");
            query = "proxy=p";
        }
        ASSERT_EQ(open(r.target, query), 0) << pl_err_msg(&err);
        // A client that read a fixed ten bytes of reply would find the rest of the long address
        // here instead of "T5".
        EXPECT_EQ(read_tunnel(2), "T5") << "the bound address was read to its end";
        net_close(&conn.c);
        p.join();
        EXPECT_EQ(p.got(), hello + login + r.request);
    }
}

TEST_F(ProxyFake, Socks5Failures)
{
    struct row {
        const char *name;
        bool login;
        bytes method;       // the greeting's answer
        bytes login_reply;  // when asked to log in
        bytes reply;        // to the request
        int code;
        std::string text;
    };
    // Failures while agreeing on a method or logging in give -2; failures in the answer to the
    // request give -1. The first row has the proxy choose a method that was not offered, and the
    // last uses a reply code that has no text of its own, so the number is reported.
    std::vector<row> rows = {
        {"method 2 without a user", false, bytes("\x05\x02", 2), "", "", -2, "Proxy read return error"},
        {"method ff", true, bytes("\x05\xff", 2), "", "", -2, "Proxy read return error"},
        {"version 4", false, bytes("\x04\x00", 2), "", "", -2, "Proxy read return error"},
        {"login refused", true, bytes("\x05\x02", 2), bytes("\x01\x01", 2), "", -2, "Proxy password or user name error"},
        {"bound type 2", false, bytes("\x05\x00", 2), "", bytes("\x05\x00\x00\x02", 4) + std::string(8, 'x'), -1,
         "proxy read return error"},
        {"short bound", false, bytes("\x05\x00", 2), "", bytes("\x05\x00\x00\x01\x01\x02", 6), -1,
         "proxy read return error"},
        {"code 9", false, bytes("\x05\x00", 2), "", bytes("\x05\x09\x00\x01", 4), -1, "proxy unkown error: 9"},
    };
    const char *texts[] = {"General SOCKS server failure!", "Connection not allowed by ruleset!", "Network unreachable!",
                           "Host unreachable!", "Connection refused!", "TTL (packet time to live) expired!",
                           "SOCKS Command not supported!", "Address type not supported!"};
    // Code c takes the text at index c - 1, so code 5 is "Connection refused!". These replies stop
    // after four bytes with no bound address, which shows that the code is acted on before the
    // address is read; otherwise the result would be the error of the "short bound" row.
    for (int c = 1; c <= 8; c++)
        rows.push_back({texts[c - 1], false, bytes("\x05\x00", 2), "", bytes("\x05", 1) + (char)c + bytes("\x00\x01", 2),
                        -1, texts[c - 1]});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int fds = lb_fd_count();
        {
            fake_peer p([&](fake_peer &self, int fd) {
                self.recv(fd, r.login ? 4 : 3, 3000);
                fake_peer::send(fd, r.method);
                // The peer waits for a login only when the client has one to send; in the "method
                // 2 without a user" row it would wait for nothing.
                if (r.method[1] == 2 && r.login) {
                    self.recv(fd, 12, 3000);
                    fake_peer::send(fd, r.login_reply);
                }
                if (!r.reply.empty()) {
                    self.recv(fd, 10, 3000);
                    fake_peer::send(fd, r.reply);
                }
                // then closes: a reply cut short ends there
            });
            std::string query = via(p.port(), "socks5");
            if (r.login) {
                section("socks5", p.port(), "alice", "70617373");
                query = "proxy=p";
            }
            EXPECT_EQ(open("10.0.0.1:1", query), -1);
            EXPECT_EQ(err.code, r.code);
            EXPECT_EQ(pl_err_msg(&err), r.text);
        }
        EXPECT_EQ(lb_fd_count(), fds);
    }
}

// A proxy that takes the connection and then says nothing (or stops half
// way): a stop request ends the handshake as it ends any other wait, long
// before the connect time-out, and the parcel says it was a stop.
TEST_F(ProxyFake, StopEndsAStalledHandshake)
{
    struct row {
        const char *name;
        const char *scheme;
        bytes answer;  // what the proxy answers before it stalls
    };
    const row rows[] = {
        {"http, no status line", "http", ""},
        {"http, headers never end", "http", "HTTP/1.1 200 Connection established\r\nVia: x\r\n"},
        {"socks4, no reply", "socks4", ""},
        {"socks5, no method", "socks5", ""},
        {"socks5, no reply to the request", "socks5", bytes("\x05\x00", 2)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int fds = lb_fd_count();
        {
            // Declared before the peer, so it is destroyed after it: the peer's script writes to
            // this word and may still be running when the block ends.
            net_abort_ops stop_word{};
            // the stop comes once the handshake has begun: the connect is done
            fake_peer p([&](fake_peer &self, int fd) {
                // One received byte proves that the client is past the connect and inside the
                // handshake. The partial answer is sent before the stop is raised, so the client
                // is stalled at the point the row names.
                self.recv(fd, 1, 3000);
                if (!r.answer.empty()) fake_peer::send(fd, r.answer);
                stop_word.stop = 1;
                // The peer keeps the connection open, so the client's wait cannot end because the
                // proxy hung up.
                self.recv_all(fd, 30000);  // until the client goes
            });
            conn.c.abort = &stop_word;
            int64_t t0 = test_now_ms();
            err = pl_err{};
            // open() is not used here because its connect time-out of three seconds would end the
            // wait below the ten-second limit by itself. With twelve seconds, a result under ten
            // can only come from the stop.
            int rc = net_open3(&conn.c, ("tcp://10.0.0.1:1/?connect_timeout=12&" + via(p.port(), r.scheme)).c_str(),
                               nullptr, &err);
            int64_t took = test_now_ms() - t0;
            // conn outlives this block and stop_word does not, so the pointer must be taken back
            // before the block ends.
            conn.c.abort = nullptr;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err.code, -70) << pl_err_msg(&err);
            EXPECT_LT(took, 10000) << "the stop waited for the connect time-out";
            EXPECT_TRUE(p.connected());
        }
        EXPECT_EQ(lb_fd_count(), fds);
    }
}

// ---- limits, the caller's settings, the sockets ----------------------------------------------

TEST_F(ProxyFake, LimitsFailBeforeAnythingIsSent)
{
    struct row {
        conf_proxy_id id;
        std::string host, user, pwd;
        const char *text;
    };
    // Names of 256 bytes are one more than a SOCKS5 length byte can hold. In HTTP the host appears
    // twice: 2 x 2100 = 4200 is over 4096. In the next row 2 x 1500 = 3000 would fit, but the
    // login of 900 + 1 + 100 = 1001 bytes adds 1336 of Base64. SOCKS4 needs 2 + 2 + 4 + 4090 + 1 =
    // 4099.
    const row rows[] = {
        {CONF_PROXY_SOCKS5, "h", std::string(256, 'u'), "p", "socks5 user name longer than 255 bytes"},
        {CONF_PROXY_SOCKS5, "h", "u", std::string(256, 'p'), "socks5 password longer than 255 bytes"},
        {CONF_PROXY_SOCKS5, std::string(256, 'h'), "", "", "socks5 host name longer than 255 bytes"},
        {CONF_PROXY_HTTP, std::string(2100, 'h'), "", "", "proxy request longer than 4096 bytes"},
        {CONF_PROXY_HTTP, std::string(1500, 'h'), std::string(900, 'u'), std::string(100, 'p'),
         "proxy request longer than 4096 bytes"},
        {CONF_PROXY_SOCKS4, "127.0.0.1", std::string(4090, 'u'), "", "proxy request longer than 4096 bytes"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        int fds = lb_fd_count();
        {
            fake_peer p([](fake_peer &self, int fd) { self.recv_all(fd, 3000); });
            // The options are filled in by hand and passed straight to proxy_tcp_connect, so
            // neither a URL nor a proxy file plays a part in these limits.
            net_open_opts opts{};
            opts.connect_timeout_ms = 3000;
            opts.proxy.id = r.id;
            strcpy(opts.proxy.host, "127.0.0.1");
            opts.proxy.port = p.port();
            strcpy(opts.proxy.user, r.user.c_str());
            strcpy(opts.proxy.pwd, r.pwd.c_str());
            pl_err e{};
            log_capture log;
            EXPECT_EQ(proxy_tcp_connect(r.host.c_str(), 80, &opts, &e), 0u);
            EXPECT_EQ(e.code, -2);
            EXPECT_STREQ(pl_err_msg(&e), r.text);
            EXPECT_EQ(opts.proxy.id, (uint32_t)r.id) << "the caller's proxy id is restored";
            p.join();
            EXPECT_TRUE(p.connected());
            EXPECT_EQ(p.got(), "");
            // A run of 200 'u' could only come from one of the long user names. Rows without a
            // user search for '#', which none of the inputs contains.
            EXPECT_FALSE(log.contains(std::string(200, r.user.empty() ? '#' : 'u')));
        }
        EXPECT_EQ(lb_fd_count(), fds);
    }

    // a proxy that is not there: the connect error, the id restored
    net_open_opts opts{};
    opts.connect_timeout_ms = 3000;
    opts.proxy.id = CONF_PROXY_SOCKS5;
    strcpy(opts.proxy.host, "127.0.0.1");
    // The port has no listener, so the connect itself is refused and the handshake is never
    // reached.
    opts.proxy.port = lb_free_port();
    pl_err e{};
    EXPECT_EQ(proxy_tcp_connect("10.0.0.1", 80, &opts, &e), 0u);
    EXPECT_EQ(e.code, -461);
    EXPECT_EQ(opts.proxy.id, (uint32_t)CONF_PROXY_SOCKS5);
    // A value that matches none of the proxy kinds used above. A peer does listen this time, so
    // the failure comes from the kind and not from the connect.
    opts.proxy.id = (conf_proxy_id)7;
    {
        fake_peer p([](fake_peer &self, int fd) { self.recv_all(fd, 3000); });
        opts.proxy.port = p.port();
        EXPECT_EQ(proxy_tcp_connect("10.0.0.1", 80, &opts, &e), 0u);
        EXPECT_STREQ(pl_err_msg(&e), "Unsupported proxy type=7");
        EXPECT_EQ(opts.proxy.id, 7u);
    }
}

TEST_F(ProxyFake, ProxyUrlInTheEnginesBase64Form)
{
    fake_peer p([](fake_peer &self, int fd) {
        self.recv_until(fd, "\r\n\r\n");
        fake_peer::send(fd, "HTTP/1.1 200 OK\r\n\r\nB64");
        self.recv_all(fd, 2000);
    });
    // A writable array of full URL size, because the proxy parameter is added to the text in
    // place.
    char url[URL_MAX_LEN] = "tcp://10.0.0.9:99/x?connect_timeout=3";
    std::string proxy = "http://127.0.0.1:" + std::to_string(p.port());
    ASSERT_EQ(url_set_query_base64(url, "proxy_url", proxy.c_str()), 0);
    // The proxy's address must no longer be readable in the URL; this proves that the open below
    // has to decode it.
    ASSERT_EQ(std::string(url).find("://127"), std::string::npos);
    conn.c.timeout_ms = 5000;
    ASSERT_EQ(net_open3(&conn.c, url, nullptr, &err), 0) << pl_err_msg(&err);
    EXPECT_EQ(read_tunnel(3), "B64");
    net_close(&conn.c);
    p.join();
    // The target's path and query stay with the client: only host and port appear in the request.
    EXPECT_EQ(p.got(), "CONNECT 10.0.0.9:99 HTTP/1.1\r\nHost: 10.0.0.9:99\r\n\r\n");

    test_conn t;
    EXPECT_EQ(net_open3(&t.c, "tcp://10.0.0.9:99/x?proxy_url=!!notbase64!!", nullptr, &err), -1);
    EXPECT_EQ(err.code, -2);
}

TEST_F(ProxyFake, NoLogLineHoldsACredential)
{
    // This is the start of the longer password used in the proxy file, so one search of the log
    // finds either of them.
    const std::string pwd = "s3cretPW";
    const std::string hex = "733363726574505721";  // "s3cretPW!"
    const std::string b64 = "am9lOnMzY3JldFBXIQ==";  // "joe:s3cretPW!"
    // Verbose level is set before the run so that the request itself is logged; at a quieter level
    // the secrets could be missing merely because nothing was written.
    log2_set_level(NULL, LOG2_VERB);
    log_capture log;
    for (const char *proto : {"http", "socks5"}) {
        fake_peer p([&](fake_peer &self, int fd) {
            if (proto[0] == 'h') {
                self.recv_until(fd, "\r\n\r\n");
                fake_peer::send(fd, "HTTP/1.1 200 OK\r\n\r\n");
            } else {
                self.recv(fd, 4, 3000);
                fake_peer::send(fd, bytes("\x05\x02", 2));
                // The login message: version and first length, "joe", second length, and the nine
                // bytes of "s3cretPW!", fifteen in all.
                self.recv(fd, 2 + 3 + 1 + 9, 3000);
                fake_peer::send(fd, bytes("\x01\x00", 2));
                self.recv(fd, 10, 3000);
                fake_peer::send(fd, s5_ok4);
            }
            self.recv_all(fd, 2000);
        });
        section(proto, p.port(), "joe", hex);
        ASSERT_EQ(open("10.0.0.1:1", "proxy=p"), 0) << pl_err_msg(&err);
        net_close(&conn.c);
        p.join();
        // The credentials must really have crossed the wire, or their absence from the log would
        // prove nothing.
        if (proto[0] == 'h') EXPECT_NE(p.got().find("Proxy-Authorization: Basic " + b64), std::string::npos);
        else EXPECT_NE(p.got().find("joe\x09s3cretPW!"), std::string::npos);
    }
    // a proxy URL with credentials that fails
    open("10.0.0.1:1", "proxy_url=http://joe:" + pwd + "@127.0.0.1:" + std::to_string(lb_free_port()));
    // The text is taken after the failing URL too, so the error path is searched along with the
    // two successful handshakes.
    std::string all = log.text();
    log2_set_level(NULL, LOG2_DBG);
    EXPECT_NE(all.find("CONNECT 10.0.0.1:1 HTTP/1.1"), std::string::npos) << "the request was logged at verb";
    EXPECT_NE(all.find("use proxy=p"), std::string::npos);
    // The last entry is the Base64 of "joe:s3", the first eight characters of the full value, and
    // catches a header that was logged but cut short.
    for (const std::string &secret : {pwd, hex, b64, std::string("am9lOnMz")})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}

}  // namespace
