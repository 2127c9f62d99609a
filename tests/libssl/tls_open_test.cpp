// The handshake inside net_open3: the one retry after a peer that closed
// cleanly during the handshake (and none after a reset), a server that
// never answers bounded by the time budget, a stop during the handshake,
// and sessions through HTTP CONNECT and SOCKS5 tunnels.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "log_capture.h"
#include "tls_test_util.h"

namespace {

using TlsOpen = TlsTest;

// The relay hands out its modes in the order connections come in, so a row's list scripts the
// first try and then the retry. Two HELLO_FIN closes in a row must fail the open, which shows that
// the retry is made once and not repeated until it works.
TEST_F(TlsOpen, PeerClosingAfterTheClientHelloIsTriedOnceMore)
{
    using R = tls_relay;
    struct row {
        std::vector<tls_relay::mode> modes;
        int rc, accepted;
        bool retried;
    };
    const row rows[] = {
        {{R::HELLO_FIN, R::PASS}, 0, 2, true},
        {{R::HELLO_FIN, R::HELLO_FIN}, -1, 2, true},
        {{R::HELLO_RESET}, -1, 1, false},  // a reset is a failure, not a close
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.modes.size());
        // A HELLO_FIN or HELLO_RESET connection ends inside the relay without a connect to the
        // target, so the server's default of one accept is still there for the PASS connection.
        tls_server srv;
        ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
        tls_relay relay(srv.port(), r.modes);
        ASSERT_TRUE(relay.ok());
        log_capture log;
        {
            test_conn t;
            pl_err err{};
            std::string url = "qvps://127.0.0.1:" + std::to_string(relay.port()) + "/?read_timeout=5";
            EXPECT_EQ(net_open3(&t.c, url.c_str(), nullptr, &err), r.rc) << pl_err_msg(&err) << log.text();
            if (r.rc == 0) {
                ASSERT_TRUE(srv.send("after retry"));
                EXPECT_EQ(read_n(&t.c, 11), "after retry");
            } else {
                EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
            }
        }
        // -0x7280: the peer closed the connection
        EXPECT_EQ(log.contains("mbedtls_ssl_handshake eno=-29312 "), r.retried) << log.text();
        // Matched letter for letter against the log, so this spelling has to follow the library's.
        // The relay takes no more connections than it has modes, so for the reset row it is the
        // absence of this line that tells no second try was made.
        EXPECT_EQ(log.contains("ssl_cli_connect aggin ..."), r.retried) << log.text();
        // Joined after the inner block has ended the connection, because PASS forwards until one
        // side closes, and before the count is read, so that the count is final.
        relay.join();
        EXPECT_EQ(relay.accepted(), r.accepted);
    }
}

// The peer reads but answers nothing, so the open has to end by its own 1 s read_timeout. The
// upper limit of 10000 ms lies below the 15000 given to the peer's read, so the peer giving up
// first cannot pass for the time-out.
TEST_F(TlsOpen, ServerThatNeverAnswersIsBoundByTheBudget)
{
    fake_peer silent([](fake_peer &p, int fd) { p.recv_all(fd, 15000); });
    ASSERT_TRUE(silent.ok());
    test_conn t;
    pl_err err{};
    std::string url = "tcps://127.0.0.1:" + std::to_string(silent.port()) + "/?read_timeout=1";
    log_capture log;
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_open3(&t.c, url.c_str(), nullptr, &err), -1);
    int64_t took = test_now_ms() - t0;
    EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
    // A 1 s budget measured in whole milliseconds can come out slightly short, so 990 is accepted.
    EXPECT_GE(took, 990);
    EXPECT_LT(took, 10000);
    EXPECT_TRUE(log.contains("mbedtls_ssl_handshake eno=")) << log.text();
    EXPECT_FALSE(log.contains("aggin")) << "a time-out is not retried";
    silent.join();
    // 22 is the TLS content type of a handshake record, the first byte on the wire.
    EXPECT_EQ((uint8_t)silent.got()[0], 22) << "the ClientHello was sent";
}

TEST_F(TlsOpen, StopDuringTheHandshakeEndsTheOpen)
{
    fake_peer silent([](fake_peer &p, int fd) { p.recv_all(fd, 15000); });
    ASSERT_TRUE(silent.ok());
    // Declared before t, so it is destroyed after the connection that was given its address.
    net_abort_ops ab{};
    test_conn t(0, &ab);
    pl_err err{};
    std::string url = "tcps://127.0.0.1:" + std::to_string(silent.port()) + "/?read_timeout=60";
    std::thread stopper([&] {
        os_msleep(300);
        ab.stop = 1;
    });
    int64_t t0 = test_now_ms();
    // EXPECT and not ASSERT: returning from the test here would destroy stopper while it is still
    // joinable, which terminates the whole process.
    EXPECT_EQ(net_open3(&t.c, url.c_str(), nullptr, &err), -1);
    EXPECT_LT(test_now_ms() - t0, 10000) << "the stop, not the 60 s budget, ended the handshake";
    stopper.join();
    EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
    EXPECT_EQ(t.c.sock, 0u);
}

// The proxy is declared after tmp and so is destroyed first, while the folder with its
// configuration and logs still exists.
class TlsTunnel : public TlsTest {
protected:
    // A session to the target through the query's proxy: an exchange each way.
    void exchange(tls_server &srv, const char *host, const std::string &query)
    {
        test_conn t;
        pl_err err{};
        std::string url = srv.url("tcps", host, "?read_timeout=10&connect_timeout=10&" + query);
        ASSERT_EQ(net_open3(&t.c, url.c_str(), nullptr, &err), 0) << pl_err_msg(&err) << srv.errors();
        const std::string down = tls_test_bytes(100000, 3), up = tls_test_bytes(100000, 4);
        // Sent from a second thread because 100000 bytes can be more than the pipe to s_server
        // holds: send() may block until the client reads.
        std::thread feed([&] { srv.send(down); });
        std::string got = read_n(&t.c, down.size());
        feed.join();
        EXPECT_TRUE(got == down) << got.size();
        // The output file grows over the server's life, so the upload is compared from the size
        // the file had before the write.
        size_t before = srv.output().size();
        EXPECT_EQ(net_write(&t.c, up.data(), (int64_t)up.size()), (int64_t)up.size());
        ASSERT_TRUE(srv.wait_output(before + up.size()));
        EXPECT_TRUE(srv.output().substr(before) == up);
    }
    // Query part naming the running proxy by scheme, loopback address and port. The port comes
    // from the daemon, so call this after proxy.start().
    std::string via(const char *scheme) const
    {
        return "proxy_url=" + std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
    }
    qv_tmpdir tmp;
    test_daemon proxy;
};

// The server's certificate names only localhost and the proxy is reached
// as 127.0.0.1: the session checks the target's name, not the proxy's.
TEST_F(TlsTunnel, HttpConnect)
{
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    // The callback is given the port, so it writes the configuration before returning the command
    // that reads it. -d keeps tinyproxy in the foreground.
    ASSERT_TRUE(proxy.start(
        [&](uint16_t port) {
            tmp.put("tp.conf", "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                               "LogLevel Info\nLogFile \"" + tmp.path("tp.log") + "\"\n");
            return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", tmp.path("tp.conf")};
        },
        tmp.path("tp.out")))
        << tmp.get("tp.out");
    tls_server srv;
    // Two accepts: one for the exchange and one for the refused open below, which also reaches the
    // server because the certificate is checked inside the finished tunnel.
    ASSERT_TRUE(srv.start(certs(), "lh", 2)) << srv.errors();
    exchange(srv, "localhost", via("http"));
    // and through the proxy the name is still checked
    test_conn t;
    pl_err err{};
    EXPECT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=10&" + via("http")).c_str(), nullptr, &err),
              -1);
    EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
}

TEST_F(TlsTunnel, Socks5)
{
    QV_NEED_TOOL("/usr/sbin/danted", "dante-server");
    ASSERT_TRUE(proxy.start(
        [&](uint16_t port) {
            // Dante applies a client rule to the incoming connection and a socks rule to the
            // request it carries, and blocks what no rule passes, so both lines are needed.
            tmp.put("d.conf", "logoutput: " + tmp.path("d.log") + "\ninternal: 127.0.0.1 port = " +
                                  std::to_string(port) +
                                  "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
            return std::vector<std::string>{"/usr/sbin/danted", "-f", tmp.path("d.conf"), "-N", "1"};
        },
        tmp.path("d.out")))
        << tmp.get("d.out") << tmp.get("d.log");
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "lh")) << srv.errors();
    exchange(srv, "localhost", via("socks5"));
}

}  // namespace
