// qvps:// devices through TLS: socat terminates TLS in front of the test
// storage server with a certificate for localhost made by openssl at test
// time; the trust store is given by QV_CA_FILE. A server whose certificate
// another CA signed fails the open, and nothing is written.
#include "tls_util.h"

using namespace remt;

namespace {

class RemoteTls : public remote_test {
protected:
    test_daemon tls;
    void SetUp() override
    {
        remote_test::SetUp();
        start_server();
    }
    bool start_socat(const std::string &name)
    {
        return remt::start_socat(tls, path(name + ".pem"), srv->port(), path("socat.log"));
    }
    std::string tls_url(const std::string &p) const
    {
        return "qvps://localhost:" + std::to_string(tls.port()) + p;
    }
};

}  // namespace

TEST_F(RemoteTls, CopiesBothWaysOverTls)
{
    QV_NEED_TOOL("socat", "socat");
    QV_NEED_TOOL("openssl", "openssl");
    std::string log;
    ASSERT_TRUE(make_ca_and_server(dir, "srv", &log)) << log;
    ASSERT_TRUE(start_socat("srv")) << read_file(path("socat.log"));
    const bytes data = random_bytes(3 * MiB + 11, 1);
    ASSERT_TRUE(write_file(in_root("in"), data));
    ASSERT_TRUE(write_file(path("in"), data));
    const run_opts ca{.env = {{"QV_CA_FILE", path("srv-ca.crt")}}};
    run_result r = qvdd({"if=" + tls_url("/in"), "of=" + path("out"), "bs=1M"}, ca);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out")) == data);
    r = qvdd({"if=" + path("in"), "of=" + tls_url("/out"), "bs=1M"}, ca);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(in_root("out")) == data);
    // Both sessions on lz4 over TLS: packed transport between them.
    r = qvdd({"if=" + tls_url("/in"), "of=" + tls_url("/out2"), "bs=1M"}, ca);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(in_root("out2")) == data);
}

// The store does not hold the CA that signed the server's certificate:
// the open fails (an input exits 2, an output 1) and nothing is written.
TEST_F(RemoteTls, CertificateOfAnotherCaFailsTheOpen)
{
    QV_NEED_TOOL("socat", "socat");
    QV_NEED_TOOL("openssl", "openssl");
    std::string log;
    ASSERT_TRUE(make_ca_and_server(dir, "srv", &log)) << log;
    ASSERT_TRUE(make_ca_and_server(dir, "rogue", &log)) << log;
    ASSERT_TRUE(start_socat("rogue")) << read_file(path("socat.log"));
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(100000, 2)));
    ASSERT_TRUE(write_file(path("in"), random_bytes(100000, 2)));
    const run_opts ca{.env = {{"QV_CA_FILE", path("srv-ca.crt")}}};
    size_t before = log_lines().size();
    run_result r = qvdd({"if=" + tls_url("/in"), "of=" + path("out")}, ca);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("open [qvps://host:port/in] error: "), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(path("out")));
    r = qvdd({"if=" + path("in"), "of=" + tls_url("/out")}, ca);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(file_exists(in_root("out")));
    // Not a single request reached the server.
    EXPECT_EQ(log_lines().size(), before);
}
