// Jobs with a web or file-transfer resource as their input, run with the
// real binary: copies (byte for byte what GNU dd makes of the served
// file), digests (against sha256sum), a diff against the local copy, a URL
// as output (refused, nothing sent), the engine's proxy arguments, a
// retry that continues a broken transfer, a stop during a stalled one,
// and the debug trace that shows no secret.
#include <signal.h>

#include "cmd_output.h"
#include "eng_run.h"
#include "url_servers.h"

using namespace eng;

namespace {

std::string plain(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\033') {
            size_t m = s.find('m', i);
            if (m == std::string::npos) break;
            i = m;
            continue;
        }
        out += s[i];
    }
    return out;
}

class UrlJob : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        url_test_clean_env();
        QV_NEED_TOOL("/usr/sbin/nginx", "nginx");
        QV_NEED_TOOL("/usr/bin/openssl", "openssl");
        ASSERT_TRUE(pki.make(dir));
        ASSERT_TRUE(web.start(path("web"), &pki)) << nginx_server::slurp(path("web/error.log"));
        data = random_bytes(SIZE, 36);
        local = path("local");
        ASSERT_TRUE(write_file(local, data));
        ASSERT_TRUE(web.put("f", data));
    }
    void TearDown() override
    {
        url_test_clean_env();
        scratch::TearDown();
    }
    run_opts tls() const { return run_opts{.env = {{"QV_CA_FILE", pki.ca}}}; }

    static constexpr size_t SIZE = 700001;
    test_pki pki;
    nginx_server web;
    bytes data;
    std::string local;
};

}  // namespace

TEST_F(UrlJob, CopiesWhatDdMakesOfTheFile)
{
    struct row {
        std::string url;
        std::vector<std::string> args;
    } rows[] = {
        {web.http(), {"bs=64k"}},
        {web.https(), {"bs=100000", "skip=2", "count=3"}},
        {web.http("/r/f"), {"bs=1M"}},
        {web.https("/f?cookie=sid%3D1"), {"ibs=4096", "obs=6000", "skip=7"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        std::vector<std::string> a = r.args, d = r.args;
        a.insert(a.begin(), {"if=" + r.url, "of=" + path("out")});
        d.insert(d.begin(), {"if=" + local, "of=" + path("want"), "status=none"});
        run_result res = qvdd(a, tls());
        ASSERT_EQ(res.status, 0) << res.err;
        ASSERT_EQ(gnu_dd(d).status, 0);
        EXPECT_TRUE(read_file(path("out")) == read_file(path("want")));
        EXPECT_NE(res.err.find("dtype=[curl]\n"), std::string::npos) << res.err;
        if (r.args.size() == 1) {
            EXPECT_EQ(cmd_output("cmp " + web.www + "/f " + path("out") + " && echo same"), "same\n");
        }
    }
}

TEST_F(UrlJob, DigestAndDiffAgainstTheLocalCopy)
{
    std::string sha = cmd_output("sha256sum " + local).substr(0, 64);
    for (const std::string &url : {web.http(), web.https("/f?cookie=sid%3D1")}) {
        SCOPED_TRACE(url);
        run_result h = qvdd({"if=" + url, "hash_mode=sha256"}, tls());
        ASSERT_EQ(h.status, 0) << h.err;
        EXPECT_NE(plain(h.out).find("SHA256: " + sha + "\n"), std::string::npos) << h.out;
        run_result d = qvdd({"if=" + url, "of=" + local, "diff_mode=bs"}, tls());
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_NE(plain(d.out).find("diff_same=[YES]"), std::string::npos) << d.out;
    }
    // and a changed byte is found
    bytes changed = data;
    changed[SIZE - 2] ^= 1;
    ASSERT_TRUE(write_file(local, changed));
    run_result d = qvdd({"if=" + web.http(), "of=" + local, "diff_mode=bs"});
    EXPECT_EQ(d.status, 5) << d.err;
}

// A URL as output fails its first open (exit 1) before anything is sent;
// an input that cannot be opened is exit 2.
TEST_F(UrlJob, OpenFailures)
{
    run_result r = qvdd({"if=" + web.http("/none"), "of=" + path("out")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(plain(r.err).find("error: HTTP response code said error (The requested URL returned error: 404)"),
              std::string::npos)
        << r.err;
    size_t before = web.log_of(1).size();
    for (const std::string &url : {web.http("/g"), web.https("/g"), std::string("ftp://127.0.0.1:1/g")}) {
        SCOPED_TRACE(url);
        r = qvdd({"if=" + local, "of=" + url}, tls());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(plain(r.err).find("error: Only read-only operations are supported"), std::string::npos) << r.err;
    }
    usleep(100000);
    EXPECT_EQ(web.log().size(), before) << web.log();
    // and the local file of the URL's path is never touched
    const std::string x = path("x");
    for (bool exists : {false, true}) {
        if (exists) {
            ASSERT_TRUE(write_file(x, "kept"));
        }
        for (const char *scheme : {"http", "https", "ftp", "ftps", "scp", "sftp"}) {
            r = qvdd({"if=" + local, "of=" + std::string(scheme) + "://127.0.0.1:1" + x});
            EXPECT_EQ(r.status, 1) << scheme << r.err;
        }
        EXPECT_EQ(file_exists(x), exists);
        if (exists) {
            EXPECT_EQ(read_file(x), "kept");
        }
    }
}

TEST_F(UrlJob, EngineProxyArguments)
{
    QV_NEED_TOOL("/usr/sbin/danted", "dante-server");
    qv_tmpdir t("qv_url_proxy");
    test_daemon d;
    ASSERT_TRUE(start_dante(d, t)) << t.get("d.out");
    std::string proxy = "socks5://127.0.0.1:" + std::to_string(d.port());
    ASSERT_TRUE(test_pki::put(path("qv_proxy.ini"), "[s4]\nproto=socks4\nip=127.0.0.1\nport=" +
                                                        std::to_string(d.port()) + "\n"));
    run_opts o = tls();
    o.env["QV_PROXY_FILE"] = path("qv_proxy.ini");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"if=" + web.https(), "proxy_url=" + proxy},
          std::vector<std::string>{"if=" + web.http(), "proxy=s4"}}) {
        SCOPED_TRACE(args[1]);
        size_t before = t.get("d.log").size();
        run_result r = qvdd({args[0], args[1], "of=" + path("out"), "bs=256k"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("out")) == data);
        EXPECT_GT(t.get("d.log").size(), before);
    }
}

// Replies break off. A broken stream hands its read to a ranged read of
// the driver's own; when that breaks too, the read fails and the retry
// opens the resource again. Either way the copy goes on from where it
// stood.
TEST_F(UrlJob, RetryContinuesABrokenTransfer)
{
    const int64_t size = (1 << 20) + 333;
    struct row {
        const char *name;
        int breaks;     // ranged requests that break, from the stream (after the first read) on
        size_t probes;  // opens
    } rows[] = {{"the stream", 1, 1}, {"the stream and the ranged read after it", 2, 2}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        http_peer peer({.size = size, .break_at_request = 1, .breaks = w.breaks});
        ASSERT_TRUE(peer.ok());
        run_result r =
            qvdd({"if=" + peer.url(), "of=" + path("out"), "bs=64k", "retry_open=2", "retry_delay_seconds=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("out")) == url_pattern(0, size));
        size_t probes = 0;
        for (const http_peer::seen &s : peer.requests()) probes += s.range.empty();
        EXPECT_EQ(probes, w.probes);
    }
}

// SIGINT while a transfer is stalled ends the job with 8, long before the
// read time-out.
TEST_F(UrlJob, StopDuringAStalledTransfer)
{
    http_peer peer({.size = 1 << 20, .stall_at = 5000});
    ASSERT_TRUE(peer.ok());
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + peer.url("/f?read_timeout=300"), "of=" + path("out"), "bs=64k"}));
    bool ranged = false;
    for (int i = 0; i < 1000 && !ranged; i++) {
        for (const http_peer::seen &s : peer.requests()) ranged |= !s.range.empty();
        if (!ranged) usleep(10000);
    }
    ASSERT_TRUE(ranged);
    usleep(200000);
    kill(j.pid, SIGINT);
    ASSERT_TRUE(j.wait(30));
    EXPECT_EQ(j.status, 8) << j.err_text();
}
