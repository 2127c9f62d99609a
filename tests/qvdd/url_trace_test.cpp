// The URL driver's debug trace (debug=1) and the logs at level verb, on
// standard error and in the log file, show no credential, cookie or user
// name, neither as given nor in the Base64 forms that travel in headers
// and device URLs: HTTP with credentials in the URL or its items and a
// cookie, through a proxy with BasicAuth, FTP and SFTP logins.
#include "eng_run.h"
#include "url_servers.h"

using namespace eng;

namespace {

std::string b64(const std::string &in, bool url_safe)
{
    const char *abc = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = (uint8_t)in[i] << 16;
        if (i + 1 < in.size()) v |= (uint8_t)in[i + 1] << 8;
        if (i + 2 < in.size()) v |= (uint8_t)in[i + 2];
        for (size_t k = 0; k < 4; k++)
            if (i + k <= in.size()) out += abc[v >> (18 - 6 * k) & 63];
    }
    return out;
}

class UrlTrace : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        url_test_clean_env();
        // A copy of the binary of its own, beside a log configuration that
        // writes every line down to verb into a file.
        bin = path("qvdd");
        std::error_code ec;
        std::filesystem::copy_file(QVDD_BIN, bin, ec);
        ASSERT_FALSE(ec) << ec.message();
        logf = path("qvdd.log");
        ASSERT_TRUE(write_file(path("qvdd.ini"), "[log]\nlevel=verb\nfile=" + logf + "\n"));
        data = random_bytes(300001, 9);
    }
    void TearDown() override
    {
        url_test_clean_env();
        scratch::TearDown();
    }
    // Runs a copy of url with the trace on and checks that none of the
    // secrets (nor their Base64 forms) shows; the run's text for more checks.
    std::string traced(const std::string &url, const std::vector<std::string> &extra,
                       const std::vector<std::string> &secrets, run_opts o = {})
    {
        unlink(logf.c_str());
        std::vector<std::string> args{"if=" + url, "of=" + path("out"), "bs=100000", "level=verb"};
        args.insert(args.end(), extra.begin(), extra.end());
        o.env["QV_SH_DBG"] = "1";
        run_result r = run(bin, args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("out")) == data);
        const std::string log = read_file(logf);
        std::string all = r.out + r.err + log;
        EXPECT_NE(r.err.find("bdrv_curl_open(): url=["), std::string::npos) << r.err;
        EXPECT_NE(log.find("url=["), std::string::npos) << log;
        std::vector<std::string> forms;
        for (const std::string &s : secrets) forms.insert(forms.end(), {s, b64(s, false), b64(s, true)});
        for (size_t i = 0; i + 1 < secrets.size(); i++)
            for (size_t j = i + 1; j < secrets.size(); j++) {
                std::string pair = secrets[i] + ":" + secrets[j];
                forms.insert(forms.end(), {b64(pair, false), b64(pair, true)});
            }
        for (const std::string &f : forms) EXPECT_EQ(all.find(f), std::string::npos) << f;
        return all;
    }
    std::string bin, logf;
    bytes data;
};

}  // namespace

TEST_F(UrlTrace, HttpCredentialsCookieAndProxyLogin)
{
    QV_NEED_TOOL("/usr/sbin/nginx", "nginx");
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    nginx_server web;
    ASSERT_TRUE(web.start(path("web"))) << nginx_server::slurp(path("web/error.log"));
    ASSERT_TRUE(web.put("f", data));
    qv_tmpdir t("qv_url_trace");
    test_daemon tp;
    ASSERT_TRUE(start_tinyproxy(tp, t, "BasicAuth Prox-User-5 Prox-Pw-2\n")) << t.get("tp.out");
    std::string at = "127.0.0.1:" + std::to_string(web.port());
    std::string proxy = "http://Prox-User-5:Prox-Pw-2@127.0.0.1:" + std::to_string(tp.port());
    std::string all = traced("http://Url-User-7:Url-Pw-1@" + at + "/r/f?cookie=sid%3DCk-Val-3&debug=1",
                             {"proxy_url=" + proxy}, {"Url-User-7", "Url-Pw-1", "Ck-Val-3", "Prox-User-5", "Prox-Pw-2"});
    // the trace is there, with the values hidden
    for (const char *line : {"> GET http://127.0.0.1", "> Authorization: [hidden]", "> Proxy-Authorization: [hidden]",
                             "> Cookie: [hidden]", "* Server auth using Basic with user '[hidden]'"})
        EXPECT_NE(all.find(line), std::string::npos) << line;
    EXPECT_NE(web.log().find("cookie=[sid=Ck-Val-3]"), std::string::npos) << web.log();

    traced("http://" + at + "/f?username=Item-User-8&password=Item-Pw-3&debug=1", {},
           {"Item-User-8", "Item-Pw-3"});
    EXPECT_NE(web.log().find("auth=[Basic " + b64("Item-User-8:Item-Pw-3", false) + "]"), std::string::npos);
}

TEST_F(UrlTrace, FtpAndSftpLogins)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    QV_NEED_PY("pyftpdlib", "python3-pyftpdlib");
    pyftpd_server ftp;
    ASSERT_TRUE(ftp.start(path("ftp"))) << read_file(path("ftp/ftpd.out"));
    ASSERT_TRUE(write_file(ftp.user_root + "/f", data));
    std::string all = traced(ftp.url("/f?debug=1&password=Pw-jane-9", "qvjane@"), {}, {"qvjane", "Pw-jane-9"});
    for (const char *line : {"> USER [hidden]", "> PASS [hidden]", "> RETR f"})
        EXPECT_NE(all.find(line), std::string::npos) << line;

    QV_NEED_TOOL("/usr/sbin/proftpd", "proftpd-core");
    QV_NEED(access("/usr/lib/proftpd/mod_sftp.so", R_OK) == 0, "proftpd's mod_sftp", "proftpd-mod-crypto");
    QV_NEED_TOOL("/usr/bin/ssh-keygen", "openssh-client");
    const std::string key = path("hostkey"), home = path("h");
    ASSERT_EQ(system(("ssh-keygen -q -t ecdsa -m PEM -N '' -f " + key + " && mkdir -p " + home + "/.ssh").c_str()), 0);
    proftpd_server srv;
    ASSERT_TRUE(srv.start(path("pf"), true, nullptr, key)) << read_file(path("pf/proftpd.out"));
    ASSERT_TRUE(write_file(srv.home + "/f", data));
    std::string pub = read_file(key + ".pub");
    pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    ASSERT_TRUE(write_file(home + "/.ssh/known_hosts", "[127.0.0.1]:" + std::to_string(srv.port()) + " " + pub + "\n"));
    run_opts o{.env = {{"HOME", home}}};
    traced("sftp://127.0.0.1:" + std::to_string(srv.port()) + srv.home + "/f?debug=1&username=qvjane&password=Pw-jane-9",
           {}, {"qvjane", "Pw-jane-9"}, o);
}
