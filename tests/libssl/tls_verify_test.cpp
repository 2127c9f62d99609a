// Who the client accepts: the server certificate checked against the trust
// store and the URL's host, TLS 1.2 as the lowest version, and a trust
// store that does not load failing every open instead of connecting
// unverified.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "tls_test_util.h"

namespace {

using TlsVerify = TlsTest;

const char HANDSHAKE_LINE[] = "mbedtls_ssl_handshake eno=";

TEST_F(TlsVerify, ServerCertificateAgainstStoreAndName)
{
    struct row {
        const char *cert;   // the server's
        std::string store;  // QV_CA_FILE; "" for the system bundle
        const char *host;
        bool ok;
        const char *why;    // part of the verification text on failure
    };
    const row rows[] = {
        {"srv", ca(), "127.0.0.1", true, nullptr},
        {"srv", ca(), "localhost", true, nullptr},
        {"self", ca(), "127.0.0.1", false, "not correctly signed by the trusted CA"},
        {"self", certs().path("self.crt"), "127.0.0.1", true, nullptr},  // its own issuer in the store
        {"other", ca(), "127.0.0.1", false, "Common Name (CN) does not match"},
        {"other", ca(), "localhost", false, "Common Name (CN) does not match"},
        {"lh", ca(), "127.0.0.1", false, "Common Name (CN) does not match"},
        {"lh", ca(), "localhost", true, nullptr},
        {"srv", "", "127.0.0.1", false, "not correctly signed by the trusted CA"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " store=" + r.store + " host=" + r.host);
        if (r.store.empty()) {
            QV_NEED(access(NET_CA_FILE_DEFAULT, R_OK) == 0, "the system trust store", "ca-certificates");
            unsetenv("QV_CA_FILE");
        } else {
            setenv("QV_CA_FILE", r.store.c_str(), 1);
        }
        libnet_exit();  // the store is read when the configuration is made
        tls_server srv;
        ASSERT_TRUE(srv.start(certs(), r.cert)) << srv.errors();
        log_capture log;
        test_conn t;
        pl_err err{};
        int rc = net_open3(&t.c, srv.url("tcps", r.host, "?read_timeout=10").c_str(), nullptr, &err);
        if (r.ok) {
            ASSERT_EQ(rc, 0) << pl_err_msg(&err) << log.text();
            ASSERT_TRUE(srv.send("v"));
            EXPECT_EQ(read_n(&t.c, 1), "v");
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
        EXPECT_EQ(t.c.ssl, nullptr);
        EXPECT_EQ(t.c.sock, 0u);
        // -0x2700: the certificate did not verify
        EXPECT_TRUE(log.contains(std::string(HANDSHAKE_LINE) + "-9984 ")) << log.text();
        EXPECT_TRUE(log.contains(r.why)) << log.text();
        EXPECT_FALSE(log.contains("aggin")) << "a refused certificate is not retried";
    }
}

TEST_F(TlsVerify, NoServerNameNoSession)
{
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv", 2)) << srv.errors();
    for (const char *host : {"", (const char *)nullptr}) {
        test_conn t;
        pl_err err{};
        // a plain connection to the TLS server, then the session by hand
        ASSERT_EQ(net_open3(&t.c, srv.url("tcp", "127.0.0.1", "?read_timeout=5").c_str(), nullptr, &err), 0);
        log_capture log;
        int e = 0;
        EXPECT_EQ(ssl_cli_connect2(nullptr, &t.c, host, &e), nullptr);
        EXPECT_EQ(e, -1);
        EXPECT_TRUE(log.contains("mbedtls_ssl_set_hostname failed")) << log.text();
        EXPECT_FALSE(log.contains(HANDSHAKE_LINE)) << "nothing was sent";
        EXPECT_EQ(t.c.read_proc, nullptr);
    }
}

TEST_F(TlsVerify, TlsBelowOneTwoIsRefused)
{
    tls_server old;
    ASSERT_TRUE(old.start(certs(), "srv", 1, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"})) << old.errors();
    log_capture log;
    test_conn t;
    pl_err err{};
    EXPECT_EQ(net_open3(&t.c, old.url("tcps", "127.0.0.1", "?read_timeout=10").c_str(), nullptr, &err), -1);
    EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
    // -0x6E80: the server's version is not one the client takes
    EXPECT_TRUE(log.contains(std::string(HANDSHAKE_LINE) + "-28288 ")) << log.text();

    tls_server cur;
    ASSERT_TRUE(cur.start(certs(), "srv", 1, {"-tls1_2"})) << cur.errors();
    test_conn t2;
    ASSERT_EQ(net_open3(&t2.c, cur.url("tcps", "127.0.0.1", "?read_timeout=10").c_str(), nullptr, &err), 0)
        << pl_err_msg(&err);
    EXPECT_STREQ(ssl_cli_version(static_cast<ssl_cli_session *>(t2.c.ssl)), "TLSv1.2");
}

TEST_F(TlsVerify, TrustStoreThatDoesNotLoadFailsEveryOpen)
{
    qv_tmpdir d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.put("notes.txt", "these are not certificates\n"));
    ASSERT_TRUE(d.put("empty.pem", ""));
    ASSERT_TRUE(d.put("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    struct row {
        std::string path;
        const char *code;  // mbedTLS's answer, in the message
    };
    const row rows[] = {
        {d.path("missing.pem"), "-0x3E00"},  // no such file
        {d.dir(), "not a file"},             // unreadable as a file, also for root
        {d.path("notes.txt"), "-0x2180"},    // text that is not PEM
        {d.path("empty.pem"), "-0x2180"},
        {d.path("bad.pem"), "-0x2180"},      // PEM around no certificate
    };
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv", 2 * (int)(sizeof rows / sizeof rows[0]) + 1)) << srv.errors();
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        setenv("QV_CA_FILE", r.path.c_str(), 1);
        libnet_exit();
        // every open tries again and fails again: nothing is kept of a
        // store that did not load, and nothing connects without one
        for (int i = 0; i < 2; i++) {
            log_capture log;
            test_conn t;
            pl_err err{};
            EXPECT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=5").c_str(), nullptr, &err), -1);
            EXPECT_STREQ(pl_err_msg(&err), "ssl connection failed");
            EXPECT_TRUE(log.contains("trust store [" + r.path + "] not loaded: " + r.code)) << log.text();
            EXPECT_TRUE(log.contains("ssl_cli_conf_new failed")) << log.text();
        }
    }
    // the same server once the store loads
    setenv("QV_CA_FILE", ca().c_str(), 1);
    test_conn t;
    pl_err err{};
    EXPECT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=5").c_str(), nullptr, &err), 0)
        << pl_err_msg(&err);
}

TEST_F(TlsVerify, StoreWithSomeUnreadableCertificatesWarnsAndLoadsTheRest)
{
    qv_tmpdir d;
    ASSERT_TRUE(d.ok());
    std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    ASSERT_TRUE(d.put("mixed.pem", broken + certs().get("ca.crt") + broken));
    setenv("QV_CA_FILE", d.path("mixed.pem").c_str(), 1);
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    log_capture log;
    test_conn t;
    pl_err err{};
    EXPECT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=5").c_str(), nullptr, &err), 0)
        << pl_err_msg(&err) << log.text();
    EXPECT_TRUE(log.contains("trust store [" + d.path("mixed.pem") + "]: 2 certificates could not be read"))
        << log.text();
}

TEST_F(TlsVerify, EmptySettingMeansTheSystemStore)
{
    QV_NEED(access(NET_CA_FILE_DEFAULT, R_OK) == 0, "the system trust store", "ca-certificates");
    setenv("QV_CA_FILE", "", 1);
    tls_server srv;
    ASSERT_TRUE(srv.start(certs(), "srv")) << srv.errors();
    log_capture log;
    test_conn t;
    pl_err err{};
    // the system store loads (no trust-store line) and does not know the test CA
    EXPECT_EQ(net_open3(&t.c, srv.url("tcps", "127.0.0.1", "?read_timeout=5").c_str(), nullptr, &err), -1);
    EXPECT_FALSE(log.contains("trust store [")) << log.text();
    EXPECT_TRUE(log.contains(std::string(HANDSHAKE_LINE) + "-9984 ")) << log.text();
}

}  // namespace
