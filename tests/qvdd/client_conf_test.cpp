// qv_client.ini with the real binary: where it is found (QV_ENV_CONF_DIR,
// the working directory, the executable's directory), what it exports
// (QV_PROXY_FILE, QV_CACHE), its time-outs as the test server's Windows
// knob shows them, sessions opened end to end (a challenge login from the
// file's user and password, TLS through socat, an HTTP proxy through
// tinyproxy), the failed opens and their exit statuses, and the file's
// password never shown.
#include <sys/stat.h>

#include <filesystem>

#include "tls_util.h"

using namespace remt;

namespace {

// Everything in the folder's files, one text.
std::string all_files(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) all += read_file(e.path().string());
    return all;
}

// A copy of qvdd in dir (made), so that nothing beside the build's binary
// can be taken for the executable's folder.
std::string copy_qvdd(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    const std::string bin = dir + "/qvdd";
    std::filesystem::copy_file(QVDD_BIN, bin);
    chmod(bin.c_str(), 0755);
    return bin;
}

// Runs bin with cwd as its working directory.
run_result run_in(const std::string &cwd, const std::string &bin, const std::vector<std::string> &args,
                  const run_opts &o = {})
{
    std::string cmd = "cd " + q(cwd) + " && exec " + q(bin);
    for (const std::string &a : args) cmd += " " + q(a);
    return run("/bin/sh", {"-c", cmd}, o);
}

class ClientConfJob : public remote_test {
protected:
    std::string conf;  // the folder QV_ENV_CONF_DIR names

    void SetUp() override
    {
        remote_test::SetUp();
        for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY", "QV_PROXY_FILE", "QV_CACHE", "QV_ENV_CONF_DIR", "QV_CA_FILE"})
            unsetenv(v);
        conf = path("conf");
        ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    }
    void put_conf(const std::string &ini, const std::string &name = "qv_client.ini")
    {
        ASSERT_TRUE(write_file(conf + "/" + name, ini));
    }
    run_opts with_conf(run_opts o = {}) const
    {
        o.env["QV_ENV_CONF_DIR"] = conf;
        return o;
    }
    std::string session(const std::string &name, const std::string &more = "", int port = 0) const
    {
        return "[session/" + name + "]\nprot = qvp\nip = 127.0.0.1\nport = " +
               std::to_string(port ? port : srv->port()) + "\n" + more;
    }
    // The texts of the Windows read time-outs (10100) logged after line from.
    std::vector<std::string> read_timeouts(size_t from) const
    {
        std::vector<std::string> v;
        std::vector<std::string> lines = log_lines();
        for (size_t i = from; i < lines.size(); i++) {
            size_t at = lines[i].find(" cmd=10100 ");
            size_t t = lines[i].find(" text=", at == std::string::npos ? 0 : at);
            if (at != std::string::npos && t != std::string::npos) v.push_back(lines[i].substr(t + 6));
        }
        return v;
    }
};

}  // namespace

// The first folder that holds qv_client.ini wins: QV_ENV_CONF_DIR, then the
// working directory, then the executable's directory. Each file names a
// proxy for its session, and none has a qv_proxy.ini beside it: the failed
// proxy lookup shows the QV_PROXY_FILE exported for the winner's folder
// (over a stale one in the environment). With no file anywhere a session
// cannot be read at all; that run is a copy of qvdd in an empty folder.
TEST_F(ClientConfJob, FindsTheFileInOrder)
{
    struct row {
        bool env_set, in_env, in_cwd, in_exe;
        const char *winner;
    } rows[] = {
        {true, true, true, true, "envd"},
        {true, false, true, true, "cwd"},    // the folder named holds none
        {false, false, true, true, "cwd"},
        {false, false, false, true, "exed"},
        {true, false, false, true, "exed"},
        {false, false, false, false, nullptr},
    };
    const std::string ini = "[session/s]\nprot = qvp\nip = 127.0.0.1\nport = 9\nproxy = p1\n";
    int n = 0;
    for (const row &r : rows) {
        const std::string base = path("r" + std::to_string(n++));
        SCOPED_TRACE(base);
        const std::string envd = base + "/envd", cwd = base + "/cwd", exed = base + "/exed";
        std::filesystem::create_directories(envd);
        std::filesystem::create_directories(cwd);
        const std::string bin = copy_qvdd(exed);
        for (const auto &[has, d] : {std::pair{r.in_env, envd}, {r.in_cwd, cwd}, {r.in_exe, exed}}) {
            if (has) {
                ASSERT_TRUE(write_file(d + "/qv_client.ini", ini));
            }
        }
        run_opts o{.env = {{"QV_ENV_CONF_DIR", r.env_set ? envd : ""}, {"QV_PROXY_FILE", base + "/stale.ini"}}};
        run_result res = run_in(cwd, bin, {"if=///s/x", "of=" + base + "/out"}, o);
        EXPECT_EQ(res.status, 2) << res.err;
        EXPECT_FALSE(file_exists(base + "/out"));
        const std::string want = r.winner ? "conf_load [" + base + "/" + r.winner + "/qv_proxy.ini] failed"
                                          : "open [///host/x] error: conf_load [] failed";
        EXPECT_NE(res.err.find(want), std::string::npos) << res.err;
    }
}

// The file's read_timeout reaches every remote URL that lacks the item (a
// Windows server gets it less a second, once before the first read), a
// URL's own item is kept, and without a file the default of 15 s applies.
TEST_F(ClientConfJob, TimeoutsReachUrlsLackingThem)
{
    start_server({"--plat", "windows"});
    const bytes data = random_bytes(300000, 3);
    ASSERT_TRUE(write_file(in_root("in"), data));
    put_conf("[conf]\nread_timeout = 20\n" + session("w"));
    const std::string bare = copy_qvdd(path("bare"));
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    struct row {
        std::string text;
        bool with_file;
        const char *want;
    } rows[] = {
        {url("/in"), true, "19000"},
        {url("/in", "?read_timeout=30"), true, "29000"},
        {"///w/in", true, "19000"},
        {"///w/in?read_timeout=30", true, "29000"},
        {url("/in"), false, "14000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text + (r.with_file ? " with the file" : " without a file"));
        size_t from = log_lines().size();
        std::remove(path("out").c_str());
        const std::vector<std::string> args = {"if=" + r.text, "of=" + path("out")};
        run_result res = r.with_file ? qvdd(args, with_conf())
                                     : run_in(path("empty"), bare, args, {.env = {{"QV_ENV_CONF_DIR", ""}}});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(read_file(path("out")) == data);
        EXPECT_EQ(read_timeouts(from), std::vector<std::string>{r.want});
    }
}

// A set QV_CACHE is kept over the file's cache_dir; without it the file's
// folder holds the cache of a relative wcache name.
TEST_F(ClientConfJob, CacheDirUnlessQvCacheIsSet)
{
    const std::string c1 = path("c1"), c2 = path("c2");
    ASSERT_EQ(mkdir(c1.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(c2.c_str(), 0755), 0);
    const bytes data = random_bytes(100000, 4);
    ASSERT_TRUE(write_file(path("raw"), data));
    put_conf("[conf]\ncache_dir = " + c1 + "\n");
    run_result r = qvdd({"if=" + path("raw") + "?wcache=rel.cache", "of=" + path("out")}, with_conf());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(c1 + "/rel.qvi"));
    r = qvdd({"if=" + path("raw") + "?wcache=rel2.cache", "of=" + path("out2")},
             with_conf({.env = {{"QV_CACHE", c2}}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(c2 + "/rel2.qvi"));
    EXPECT_FALSE(file_exists(c1 + "/rel2.qvi"));
    EXPECT_TRUE(read_file(path("out2")) == data);
}

// A session that cannot be resolved fails the open: exit 2 as the input, 1
// as the output, nothing created or written, no request sent. A net session
// is refused rather than opened as the local path it names, and a password
// the URL cannot carry never leaves (nor is it shown).
TEST_F(ClientConfJob, UnresolvableSessionsFailTheOpen)
{
    start_server();
    ASSERT_TRUE(write_file(in_root("in"), "remote"));
    ASSERT_TRUE(write_file(path("local"), "local bytes"));
    ASSERT_TRUE(write_file(path("victim"), "keep"));
    const std::string secret = "Zq7Secret";
    put_conf("[session/ftp]\nprot = ftp\nip = 127.0.0.1\n"
             "[session/noip]\nprot = qvp\nport = 7000\n"
             "[session/n1]\nprot = net\n" +
             session("w") + session("slashpwd", "user = u\npwd = a/" + secret + "\n") +
             session("atuser", "user = u@127.0.0.2\npwd = " + secret + "\n"));
    struct row {
        std::string text, msg;
        bool fail_conf_reads;
    } rows[] = {
        {"///nosuch/in", "'nosuch' does not exist", false},
        {"///ftp/in", "Unsupported protocol [ftp]", false},
        {"///noip/in", "Failed to get ip", false},
        {"///w/in", "conf_load [" + conf + "/qv_client.ini] failed", true},
        {"///n1" + path("victim"), "session [n1]: prot net is not supported", false},
        {"///slashpwd/in", "session [slashpwd]: user or pwd holds a character a URL cannot carry", false},
        {"///atuser/in", "session [atuser]: user or pwd holds a character a URL cannot carry", false},
    };
    size_t before = log_lines().size();
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        run_opts o = with_conf();
        if (r.fail_conf_reads) {
            o.faultinj = true;
            o.env["QV_FI_PATH"] = conf + "/qv_client.ini";
            o.env["QV_FI_RANGES"] = "0-1000000";
        }
        run_result in = qvdd({"if=" + r.text, "of=" + path("out")}, o);
        EXPECT_EQ(in.status, 2) << in.err;
        EXPECT_NE(in.err.find("] error: " + r.msg), std::string::npos) << in.err;
        EXPECT_FALSE(file_exists(path("out")));
        run_result out = qvdd({"if=" + path("local"), "of=" + r.text}, o);
        EXPECT_EQ(out.status, 1) << out.err;
        EXPECT_NE(out.err.find("] error: " + r.msg), std::string::npos) << out.err;
        EXPECT_EQ(read_file(path("victim")), "keep");
        EXPECT_EQ(read_file(in_root("in")), "remote");
        for (const std::string &text : {in.out, in.err, out.out, out.err}) EXPECT_EQ(text.find(secret), std::string::npos);
    }
    EXPECT_EQ(log_lines().size(), before);
}

// ///lab/... opens the session's server with a challenge login from the
// file's user and password, both ways; a wrong password in the file is
// refused. Neither the user nor the password reaches standard output,
// standard error or the log, with the console at debug level and the log
// at "verb".
TEST_F(ClientConfJob, SessionLogsInWithTheFilesCredentials)
{
    const std::string user = "usr8Hw3", pwd = "pWd6:Yt2Nb";
    start_server({"--login", "challenge", "--user", user, "--pwd", pwd});
    ASSERT_EQ(mkdir(in_root("img").c_str(), 0755), 0);
    const bytes data = random_bytes(3 * MiB + 5, 5);
    ASSERT_TRUE(write_file(in_root("img/disk.img"), data));
    ASSERT_TRUE(write_file(path("local"), data));
    put_conf(session("lab", "user = " + user + "\npwd = " + pwd + "\n") +
             session("wrong", "user = " + user + "\npwd = x" + pwd + "\n"));
    const std::string bin = copy_qvdd(path("bin"));
    ASSERT_TRUE(write_file(path("bin/qvdd.ini"), "[log]\nlevel=verb\nfile=run.log\nfile_dir=logs\n"));
    const run_opts o = with_conf({.env = {{"QV_SH_DBG", "1"}}});

    // Each run starts its log afresh: it is read after every run.
    std::string seen, logs;
    auto run_logged = [&](const std::vector<std::string> &args) {
        run_result r = run(bin, args, o);
        seen += r.out + r.err;
        logs += all_files(path("bin/logs"));
        return r;
    };
    run_result r = run_logged({"if=///wrong/img/disk.img", "of=" + path("no")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("open [///host/img/disk.img] error: wrong login key"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(path("no")));
    r = run_logged({"if=///lab/img/disk.img", "of=" + path("got"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(path("got"), in_root("img/disk.img")));
    r = run_logged({"if=" + path("local"), "of=///lab/img/copy.img", "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(in_root("img/copy.img"), path("local")));

    ASSERT_NE(logs.find("pack=["), std::string::npos) << "the log holds no verb lines";
    ASSERT_NE(seen.find("open [///host/img/disk.img]"), std::string::npos) << "the console holds no debug lines";
    for (const std::string &s : {user, pwd}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(seen.find(s), std::string::npos);
        EXPECT_EQ(logs.find(s), std::string::npos);
    }
}

// use_ssl = 1 with ip = localhost: a qvps session through socat's TLS.
TEST_F(ClientConfJob, TlsSession)
{
    QV_NEED_TOOL("socat", "socat");
    QV_NEED_TOOL("openssl", "openssl");
    start_server();
    std::string log;
    ASSERT_TRUE(make_ca_and_server(dir, "srv", &log)) << log;
    test_daemon tls;
    ASSERT_TRUE(start_socat(tls, path("srv.pem"), srv->port(), path("socat.log"))) << read_file(path("socat.log"));
    const bytes data = random_bytes(2 * MiB + 7, 6);
    ASSERT_TRUE(write_file(in_root("in"), data));
    put_conf("[session/tls]\nprot = qvp\nip = localhost\nuse_ssl = 1\nport = " + std::to_string(tls.port()) + "\n");
    const run_opts o = with_conf({.env = {{"QV_CA_FILE", path("srv-ca.crt")}}});
    run_result r = qvdd({"if=///tls/in", "of=" + path("out"), "bs=1M"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out")) == data);
    r = qvdd({"if=" + path("out"), "of=///tls/back", "bs=1M"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(in_root("back")) == data);
}

// proxy = p1: the section p1 of the qv_proxy.ini beside the file names
// tinyproxy, and the session's connection goes through its CONNECT.
TEST_F(ClientConfJob, SessionThroughItsProxy)
{
    QV_NEED_TOOL("/usr/bin/tinyproxy", "tinyproxy");
    start_server();
    test_daemon proxy;
    ASSERT_TRUE(proxy.start(
        [&](uint16_t port) {
            write_file(path("tp.conf"), "Port " + std::to_string(port) +
                                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nLogFile \"" +
                                            path("tp.log") + "\"\n");
            return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", path("tp.conf")};
        },
        path("tp.out")))
        << read_file(path("tp.out")) << read_file(path("tp.log"));
    put_conf("[p1]\nproto = http\nip = 127.0.0.1\nport = " + std::to_string(proxy.port()) + "\n", "qv_proxy.ini");
    put_conf(session("px", "proxy = p1\n"));
    const bytes data = random_bytes(1 * MiB + 3, 7);
    ASSERT_TRUE(write_file(in_root("in"), data));
    run_result r = qvdd({"if=///px/in", "of=" + path("out")}, with_conf());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out")) == data);
    const std::string tp = read_file(path("tp.log"));
    EXPECT_NE(tp.find("CONNECT 127.0.0.1:" + std::to_string(srv->port())), std::string::npos) << tp;
}
