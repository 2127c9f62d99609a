// The URL driver's TLS and proxies: the server certificate checked against
// the program's trust store (QV_CA_FILE), TLS 1.2 or later; the proxy from
// proxy_url (Base64 in either alphabet), a proxy name of the proxy file or
// http_proxy, through tinyproxy (forwarding for http, CONNECT for https and
// ftps, with and without BasicAuth) and dante (SOCKS5, SOCKS4); and proxy
// texts that cannot be used fail the open instead of connecting directly.
#include "bd_curl_util.h"

namespace {

constexpr uint32_t RD = OS_FILE_RDONLY;
constexpr int64_t SIZE = 200003;

// Base64 of a text with its NUL, as an independent oracle: the standard
// alphabet with padding (escaped for a URL) or the URL-safe one without.
std::string b64(const std::string &text, bool url_safe)
{
    const char *abc = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = text + '\0', out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = (uint8_t)in[i] << 16;
        if (i + 1 < in.size()) v |= (uint8_t)in[i + 1] << 8;
        if (i + 2 < in.size()) v |= (uint8_t)in[i + 2];
        for (size_t k = 0; k < 4; k++) {
            if (i + k > in.size()) out += url_safe ? "" : "%3D";
            else out += abc[v >> (18 - 6 * k) & 63];
        }
    }
    std::string esc;
    for (char c : out) esc += c == '+' ? std::string("%2B") : c == '/' ? std::string("%2F") : std::string(1, c);
    return esc;
}

class BdCurlNet : public bd_curl_test {
protected:
    void SetUp() override
    {
        bd_curl_test::SetUp();
        QV_NEED_TOOL("/usr/sbin/nginx", "nginx");
        QV_NEED_TOOL("/usr/bin/openssl", "openssl");
        ASSERT_TRUE(pki.make(tmp.dir()));
        ASSERT_TRUE(web.start(tmp.path("web"), &pki)) << nginx_server::slurp(tmp.path("web/error.log"));
        data = url_pattern(5, SIZE);
        ASSERT_TRUE(web.put("f", data));
    }
    // Opens url and reads a piece of the file through it; "" or the reason.
    std::string fetch(const std::string &url)
    {
        std::string msg;
        auto dev = bd_test_open(url, RD, &msg);
        if (!dev) return msg;
        if (bd_size(dev.get()) != SIZE) return "size " + std::to_string(bd_size(dev.get()));
        std::string r = rd(dev.get(), 54321, 3333);
        return r == data.substr(54321, 3333) ? "" : "bytes differ: " + r.substr(0, 60);
    }
    test_pki pki;
    nginx_server web;
    std::string data;
};

}  // namespace

TEST_F(BdCurlNet, TlsTrustsOnlyTheStore)
{
    QV_NEED_TOOL("/usr/bin/openssl", "openssl");
    const std::string not_ok = "SSL peer certificate or SSH remote key was not OK";
    struct row {
        const char *name;
        std::string ca;  // "": QV_CA_FILE unset
        std::string want;
    } rows[] = {
        {"its CA", pki.ca, ""},
        {"another CA", pki.other_ca, not_ok + " (SSL certificate problem: unable to get local issuer certificate)"},
        {"the system's store", "", not_ok + " (SSL certificate problem: unable to get local issuer certificate)"},
        {"a missing file", tmp.path("none.pem"), "Problem with the SSL CA cert (path? access rights?)"},
        {"a folder", tmp.dir(), "Problem with the SSL CA cert (path? access rights?)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.ca.empty()) unsetenv("QV_CA_FILE");
        else setenv("QV_CA_FILE", r.ca.c_str(), 1);
        std::string got = fetch(web.https());
        if (r.want.empty()) EXPECT_EQ(got, "");
        else EXPECT_EQ(got.rfind(r.want, 0), 0u) << got;
    }

    // A server that speaks nothing newer than TLS 1.1 is refused.
    setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    test_daemon old;
    ASSERT_TRUE(old.start(
        [&](uint16_t port) {
            return std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                            "-cert", pki.crt, "-key", pki.key, "-tls1_1", "-cipher",
                                            "DEFAULT@SECLEVEL=0", "-www", "-quiet"};
        },
        tmp.path("s_server.out")));
    std::string got = fetch("https://127.0.0.1:" + std::to_string(old.port()) + "/f");
    EXPECT_EQ(got.rfind("SSL connect error", 0), 0u) << got;
}

TEST_F(BdCurlNet, ThroughTinyproxy)
{
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    test_daemon tp;
    ASSERT_TRUE(start_tinyproxy(tp, tmp)) << txt("tp.out");
    const std::string proxy = "http://127.0.0.1:" + std::to_string(tp.port());
    struct row {
        std::string url, logged;
    } rows[] = {
        {web.http() + "?proxy_url=" + b64(proxy, true), "GET " + web.http() + " HTTP/1.1"},
        {web.https() + "?proxy_url=" + b64(proxy, false), "CONNECT 127.0.0.1:" + std::to_string(web.tls_port)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(fetch(r.url), "");
        EXPECT_NE(txt("tp.log").find(r.logged), std::string::npos) << txt("tp.log");
    }
    // The same by http_proxy, and by a name of the proxy file.
    size_t before = count_of(txt("tp.log"), "Request (file descriptor");
    setenv("http_proxy", proxy.c_str(), 1);
    EXPECT_EQ(fetch(web.http()), "");
    unsetenv("http_proxy");
    ASSERT_TRUE(put_txt("qv_proxy.ini", "[tp]\nproto=http\nip=127.0.0.1\nport=" + std::to_string(tp.port()) + "\n"));
    setenv("QV_PROXY_FILE", tmp.path("qv_proxy.ini").c_str(), 1);
    EXPECT_EQ(fetch(web.https("/f?proxy=tp")), "");
    EXPECT_EQ(count_of(txt("tp.log"), "Request (file descriptor"), before + 4) << txt("tp.log");

    // tinyproxy serves no FTP: libcurl's text says what came back.
    std::string got = fetch("ftp://127.0.0.1:" + std::to_string(web.port()) + "/f?proxy=tp");
    EXPECT_EQ(got, "HTTP response code said error (The requested URL returned error: 400)");
}

TEST_F(BdCurlNet, ProxyCredentials)
{
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    test_daemon tp;
    ASSERT_TRUE(start_tinyproxy(tp, tmp, "BasicAuth puser Pp-7\n")) << txt("tp.out");
    const std::string at = "127.0.0.1:" + std::to_string(tp.port());
    EXPECT_EQ(fetch(web.http() + "?proxy_url=" + b64("http://puser:Pp-7@" + at, true)), "");
    EXPECT_EQ(fetch(web.https() + "?proxy_url=" + b64("http://puser:Pp-7@" + at, false)), "");
    std::string got = fetch(web.http() + "?proxy_url=" + b64("http://puser:wrong@" + at, true));
    EXPECT_EQ(got, "HTTP response code said error (The requested URL returned error: 401)");
    got = fetch(web.https() + "?proxy_url=" + b64("http://" + at, true));
    EXPECT_NE(got.find("407"), std::string::npos) << got;
}

TEST_F(BdCurlNet, ThroughDante)
{
    QV_NEED_TOOL("/usr/sbin/danted", "dante-server");
    setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    test_daemon d;
    ASSERT_TRUE(start_dante(d, tmp)) << txt("d.out") << txt("d.log");
    for (const char *kind : {"socks5", "socks4"}) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (tls ? " https" : " http"));
            std::string proxy = std::string(kind) + "://127.0.0.1:" + std::to_string(d.port());
            std::string url = (tls ? web.https() : web.http()) + "?proxy_url=" + b64(proxy, !tls);
            size_t before = count_of(txt("d.log"), "." + std::to_string(tls ? web.tls_port : web.port()));
            EXPECT_EQ(fetch(url), "");
            // dante names the target's port in each connection it passes
            size_t after = before;
            for (int i = 0; i < 200 && after == before; i++, usleep(10000))
                after = count_of(txt("d.log"), "." + std::to_string(tls ? web.tls_port : web.port()));
            EXPECT_GT(after, before) << txt("d.log");
        }
    }
}

// A proxy text that cannot be used never becomes a direct connection.
TEST_F(BdCurlNet, UnusableProxyTextsFailTheOpen)
{
    http_peer target({});
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(put_txt("qv_proxy.ini", "[p]\nproto=http\nip=127.0.0.1\nport=1\n"));
    struct row {
        std::string query, msg;
    } rows[] = {
        {"proxy=" + std::string(256, 'p'), "proxy name of 256 characters is too long (at most 255)"},
        {"proxy_url=http://127.0.0.1:3128", "proxy_url is not the Base64 text of a proxy URL"},
        {"proxy_url=aHR0cDovLzEyNy4wLjAuMTozMTI4AGp1bms", "proxy_url is not the Base64 text of a proxy URL"},
        {"proxy_url=", "proxy_url is empty"},
        {"proxy_url=" + b64("gopher://127.0.0.1:70", true), "proxy protocol [gopher] Unsupported\n"},
        {"proxy=nosuch", "%QV_ENV_PROXY_FILE% Is NULL"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        std::string msg;
        EXPECT_FALSE(bd_test_open(target.url("/f?" + r.query), RD, &msg));
        EXPECT_EQ(msg, r.msg);
    }
    setenv("QV_PROXY_FILE", tmp.path("qv_proxy.ini").c_str(), 1);
    std::string msg;
    EXPECT_FALSE(bd_test_open(target.url("/f?proxy=nosuch"), RD, &msg));
    EXPECT_EQ(msg, "proxy name [nosuch] does not exist");
    // 255 characters are a name like any other
    EXPECT_FALSE(bd_test_open(target.url("/f?proxy=" + std::string(255, 'p')), RD, &msg));
    EXPECT_EQ(msg, "proxy name [" + std::string(255, 'p') + "] does not exist");
    usleep(100000);
    EXPECT_EQ(target.connections(), 0);
}

TEST_F(BdCurlNet, FtpsThroughAConnectTunnel)
{
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    QV_NEED_TOOL("/usr/sbin/proftpd", "proftpd-core");
    QV_NEED(access("/usr/lib/proftpd/mod_tls.so", R_OK) == 0, "proftpd's mod_tls", "proftpd-mod-crypto");
    setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    proftpd_server srv;
    ASSERT_TRUE(srv.start(tmp.path("pf"), false, &pki)) << txt("pf/proftpd.out") << txt("pf/sys.log");
    ASSERT_TRUE(test_pki::put(srv.home + "/f", data));
    test_daemon tp;
    ASSERT_TRUE(start_tinyproxy(tp, tmp)) << txt("tp.out");
    std::string url = "ftps://qvjane:Pw-jane-9@127.0.0.1:" + std::to_string(srv.port()) + "/f?proxy_url=" +
                      b64("http://127.0.0.1:" + std::to_string(tp.port()), true);
    EXPECT_EQ(fetch(url), "");
    EXPECT_NE(txt("tp.log").find("CONNECT 127.0.0.1:" + std::to_string(srv.port())), std::string::npos)
        << txt("tp.log");
}
