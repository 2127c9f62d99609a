// Sessions against openssl s_server: whole megabytes both ways, a receive
// cut by the time budget, a stop during a read, the close_notify of
// net_close, the peer's close_notify and a transport that ends without one,
// and the one shared configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "log_capture.h"
#include "tls_test_util.h"

namespace {

using TlsSession = TlsTest;

// The two directions use different seeds, so bytes echoed back or mixed up between them would not
// compare equal.
TEST_F(TlsSession, MegabyteEachWay)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    const std::string down = tls_test_bytes(1 << 20, 1), up = tls_test_bytes(1 << 20, 2);
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=30").c_str(), nullptr, &err), 0)
        << pl_err_msg(&err) << srv.errors();
    auto *s = static_cast<ssl_cli_session *>(t.c.ssl);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(ssl_cli_version(s), "TLSv1.2");
    // A megabyte does not fit in the pipe to s_server, so sending it before reading on the same
    // thread could block for good. The checks wait until feed is joined, since an early return
    // would destroy a joinable thread.
    std::thread feed([&] { srv.send(down); });
    std::string got = read_n(&t.c, down.size());
    feed.join();
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down) << "the bytes s_server was given";
    EXPECT_EQ(net_write(&t.c, up.data(), (int64_t)up.size()), (int64_t)up.size()) << pl_err_msg(&t.c.err);
    // net_write can return before s_server has decrypted the data and written it to its file, so
    // the size is waited for before the contents are compared.
    ASSERT_TRUE(srv.wait_output(up.size())) << srv.output().size();
    EXPECT_TRUE(srv.output() == up) << "the bytes s_server received";
}

// One server takes the three sessions one after the other, and its output file collects what they
// all send. The expected size therefore adds up: 15 bytes after the first word, 31 after the
// second and 46 after the third.
TEST_F(TlsSession, EverySecureSchemeAndBothLoopbackNames)
{
    struct row {
        const char *scheme, *host;
    };
    const row rows[] = {{"tcps", "localhost"}, {"https", "127.0.0.1"}, {"qvps", "localhost"}};
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv", 3)) << srv.errors();
    size_t sent = 0;
    for (const row &r : rows) {
        test_conn t;
        pl_err err{};
        ASSERT_EQ(net_open3(&t.c, srv.url(r.scheme, r.host, "?read_timeout=10").c_str(), nullptr, &err), 0)
            << r.scheme << " " << r.host << ": " << pl_err_msg(&err);
        std::string word = std::string(r.scheme) + "@" + r.host + ";";
        ASSERT_TRUE(srv.send(word));
        EXPECT_EQ(read_n(&t.c, word.size()), word);
        EXPECT_EQ(net_write(&t.c, word.data(), (int64_t)word.size()), (int64_t)word.size());
        sent += word.size();
        ASSERT_TRUE(srv.wait_output(sent));
        // s_server serves one connection at a time, so this session has to end before the next
        // row's handshake can be answered.
        net_close(&t.c);
    }
    EXPECT_EQ(srv.output(), "tcps@localhost;https@127.0.0.1;qvps@localhost;");
}

// Asking for 8 bytes when 3 arrive makes the read wait out its 1 s budget. It then returns the 3
// bytes, with the time-out left in err.code and eof still 0, and the same session carries data
// both ways afterwards.
TEST_F(TlsSession, ShortReceiveAnswersWhatCameAndTheSessionGoesOn)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=1").c_str(), nullptr, &err), 0)
        << pl_err_msg(&err);
    ASSERT_TRUE(srv.send("abc"));
    char buf[8];
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_read(&t.c, buf, 8), 3);
    EXPECT_GE(test_now_ms() - t0, 990);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(t.c.err.code, -40);
    EXPECT_EQ(t.c.eof, 0);
    // the deadline did not end the session
    ASSERT_TRUE(srv.send("defgh"));
    EXPECT_EQ(read_n(&t.c, 5), "defgh");
    EXPECT_EQ(net_write(&t.c, "ok", 2), 2);
    ASSERT_TRUE(srv.wait_output(2));
    EXPECT_EQ(srv.output(), "ok");
}

// Unlike a time-out, a stop discards the partial result: "abc" has been sent, yet the read of 8
// returns -1 and not 3.
TEST_F(TlsSession, StopDuringReadEndsItWithTheStopCode)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    net_abort_ops ab{};
    test_conn t(0, &ab);
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=60").c_str(), nullptr, &err), 0)
        << pl_err_msg(&err);
    ASSERT_TRUE(srv.send("abc"));
    std::thread stopper([&] {
        os_msleep(300);
        ab.stop = 1;
    });
    char buf[8];
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_LT(test_now_ms() - t0, 10000) << "the stop, not the 60 s budget, ended the read";
    stopper.join();
    EXPECT_EQ(t.c.err.code, -70);
    // the session is over: no further read goes to it
    ab.stop = 0;
    // With the stop flag cleared, the refusal can come only from the ended session, and the first
    // error code stays in place.
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_EQ(t.c.err.code, -70);
}

// The relay keeps the client's raw bytes, and the record types are read from the unencrypted
// 5-byte headers. This relies on TLS 1.2: in 1.3 an encrypted alert travels under type 23 and
// could not be told from data.
TEST_F(TlsSession, CloseSendsCloseNotify)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    tls_relay relay(srv.port(), {tls_relay::PASS});
    ASSERT_TRUE(relay.ok());
    test_conn t;
    pl_err err{};
    std::string url = "tcps://127.0.0.1:" + std::to_string(relay.port()) + "/?read_timeout=10";
    ASSERT_EQ(net_open3(&t.c, url.c_str(), nullptr, &err), 0) << pl_err_msg(&err);
    EXPECT_EQ(net_write(&t.c, "ping", 4), 4);
    ASSERT_TRUE(srv.wait_output(4));
    EXPECT_EQ(net_close(&t.c), 0);
    EXPECT_EQ(t.c.ssl, nullptr);
    EXPECT_EQ(t.c.sock, 0u);
    // PASS runs until a side closes, so after the join up() holds the complete stream, the final
    // alert included.
    relay.join();
    std::vector<int> types = tls_record_types(relay.up());
    // ASSERT, because size() - 2 below is unsigned and would wrap on a shorter list.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), 22) << "ClientHello";
    EXPECT_EQ(types[types.size() - 2], 23) << "the data";
    EXPECT_EQ(types.back(), 21) << "then the close_notify alert, then the end";
}

// A close_notify met with no data pending fails the read and sets eof as well. Code -452 then
// stays for later reads and writes.
TEST_F(TlsSession, PeerCloseNotifyFailsTheRead)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    test_conn t;
    pl_err err{};
    ASSERT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=30").c_str(), nullptr, &err), 0)
        << pl_err_msg(&err);
    ASSERT_TRUE(srv.send("xyz"));
    // Takes the three bytes first, so that the next read finds nothing but the close_notify.
    EXPECT_EQ(read_n(&t.c, 3), "xyz");
    log2_set_level(NULL, LOG2_VERB);
    log_capture log;
    srv.close_input();  // s_server then sends close_notify and closes
    char buf[8];
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    // -30848 is -0x7880, the mbedTLS code for a peer's close_notify.
    EXPECT_TRUE(log.contains("mbedtls_ssl_read = -30848\n")) << log.text();
    EXPECT_EQ(t.c.eof, 1);
    EXPECT_EQ(t.c.err.code, -452);
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_EQ(net_write(&t.c, "x", 1), -1);
    EXPECT_EQ(t.c.err.code, -452);
}

// The counterpart of the close_notify case: the relay drops the server's alert and closes, so the
// client sees a bare end of the transport. The read returns the 3 bytes it has, sets eof and logs
// no mbedtls_ssl_read error.
TEST_F(TlsSession, TransportEndWithoutCloseNotifyEndsTheStream)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    tls_relay relay(srv.port(), {tls_relay::CUT_AT_ALERT});
    ASSERT_TRUE(relay.ok());
    test_conn t;
    pl_err err{};
    std::string url = "tcps://127.0.0.1:" + std::to_string(relay.port()) + "/?read_timeout=30";
    ASSERT_EQ(net_open3(&t.c, url.c_str(), nullptr, &err), 0) << pl_err_msg(&err);
    ASSERT_TRUE(srv.send("xyz"));
    srv.close_input();
    log2_set_level(NULL, LOG2_VERB);
    log_capture log;
    char buf[8];
    int64_t t0 = test_now_ms();
    EXPECT_EQ(net_read(&t.c, buf, 8), 3) << "the bytes before the end, not a failure";
    EXPECT_LT(test_now_ms() - t0, 10000) << "the end, not the 30 s budget, ended the read";
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(t.c.eof, 1);
    EXPECT_FALSE(log.contains("mbedtls_ssl_read")) << log.text();
    // the session is never read again
    t.c.eof = 0;
    // eof was cleared by hand, so this failure comes from the session's own ended state and not
    // from the connection's flag.
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_EQ(t.c.err.code, -452);
}

// The relay resets the client once it sees a record of type 23, which the one-byte write produces.
// The write itself still succeeds, as the bytes are accepted locally before the reset comes back.
TEST_F(TlsSession, ResetOfAnOpenSessionIsAFailureNotAnEnd)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    tls_relay relay(srv.port(), {tls_relay::RESET_ON_DATA});
    ASSERT_TRUE(relay.ok());
    test_conn t;
    pl_err err{};
    std::string url = "tcps://127.0.0.1:" + std::to_string(relay.port()) + "/?read_timeout=30";
    ASSERT_EQ(net_open3(&t.c, url.c_str(), nullptr, &err), 0) << pl_err_msg(&err);
    EXPECT_EQ(net_write(&t.c, "x", 1), 1);
    relay.join();
    os_msleep(200);  // the reset is in before the read starts
    char buf[8];
    EXPECT_EQ(net_read(&t.c, buf, 8), -1);
    EXPECT_EQ(t.c.eof, 0) << "not an end of stream";
    EXPECT_EQ(t.c.err.code, os_verr_get(ECONNRESET)) << pl_err_msg(&t.c.err);
}

// Lines of the shared configuration's creation in the captured log.
size_t conf_creations(const log_capture &log)
{
    std::istringstream in(log.text());
    size_t n = 0;
    // Both marks must be on the line, so other messages naming the function, such as
    // "ssl_cli_conf_new failed", are not counted.
    for (std::string line; std::getline(in, line);)
        if (line.find("ssl_cli_conf_new") != std::string::npos && line.find("==>") != std::string::npos) n++;
    return n;
}

// Two threads race to the first open and a single creation must be logged. The three accepts are
// these two sessions and the one opened after libnet_exit().
TEST_F(TlsSession, OneSharedConfigurationMadeOnFirstUseFreedAtTheEnd)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv", 3)) << srv.errors();
    log2_set_level(NULL, LOG2_VERB);
    log_capture log;
    std::atomic<int> ready{0};
    int rc[2] = {-9, -9};
    // The ready counter holds both threads until the other has arrived, so the opens start
    // together. The connection is local to the lambda: it ends with it, which frees the
    // one-at-a-time server for the other thread's handshake.
    auto first_open = [&](int i) {
        test_conn t;
        pl_err err{};
        ready++;
        while (ready < 2) std::this_thread::yield();
        rc[i] = net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=10").c_str(), nullptr, &err);
    };
    std::thread a(first_open, 0), b(first_open, 1);
    a.join();
    b.join();
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    EXPECT_EQ(conf_creations(log), 1u) << log.text();

    // Frees the shared configuration, which is done here with both earlier connections already
    // gone. Clearing the log restarts the count, so the next 1 stands for a new creation.
    libnet_exit();
    log.clear();
    test_conn t;
    pl_err err{};
    EXPECT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=10").c_str(), nullptr, &err), 0);
    EXPECT_EQ(conf_creations(log), 1u) << "made anew after the end: " << log.text();
}

// SetUp unsets QV_SSL_PERS, so the default is seen first. The 400-byte text exceeds the seed limit
// by itself, so creating the configuration fails and the open with it.
TEST_F(TlsSession, PersonalisationIsASetting)
{
    EXPECT_STREQ(ssl_cli_pers(), SSL_CLI_PERS_DEFAULT);
    EXPECT_EQ(strlen(SSL_CLI_PERS_DEFAULT), 10u);
    struct row {
        std::string pers;
        int rc;
        const char *line;
    };
    // the generator takes at most 384 bytes of seed input, its entropy included
    const row rows[] = {{"another text", 0, nullptr}, {std::string(400, 'p'), -1, "mbedtls_ctr_drbg_seed failed"}};
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv", 2)) << srv.errors();
    for (const row &r : rows) {
        // The text is used when the configuration is created, so the old one is freed to make the
        // next open build its own with this row's setting.
        libnet_exit();
        setenv("QV_SSL_PERS", r.pers.c_str(), 1);
        EXPECT_STREQ(ssl_cli_pers(), r.pers.c_str());
        log_capture log;
        test_conn t;
        pl_err err{};
        EXPECT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=10").c_str(), nullptr, &err), r.rc)
            << r.pers.size();
        if (r.line) {
            // The caller gets the same message as for a failed handshake, so the log is what shows
            // that seeding was the cause.
            EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
            EXPECT_TRUE(log.contains(r.line)) << log.text();
            EXPECT_TRUE(log.contains("ssl_cli_conf_new failed")) << log.text();
        }
    }
}

}  // namespace
