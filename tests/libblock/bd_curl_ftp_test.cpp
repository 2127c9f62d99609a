// The URL driver over FTP (pyftpdlib), implicit FTPS (proftpd's mod_tls),
// and SFTP and SCP (proftpd's mod_sftp): ranged reads at any offset, the
// login from the URL or its items, active mode, no query sent, and the
// server's host key checked against known_hosts.
#include "bd_curl_util.h"

namespace {

constexpr uint32_t RD = OS_FILE_RDONLY;
constexpr int64_t SIZE = 300007;

class BdCurlFtp : public bd_curl_test {
protected:
    void SetUp() override
    {
        bd_curl_test::SetUp();
        QV_NEED_TOOL("/usr/bin/python3", "python3");
        QV_NEED_PY("pyftpdlib", "python3-pyftpdlib");
        ASSERT_TRUE(ftp.start(tmp.path("ftp"))) << nginx_server::slurp(tmp.path("ftp/ftpd.out"));
        jane = url_pattern(1, SIZE);
        anon = url_pattern(2, 5001);
        ASSERT_TRUE(put(ftp.user_root + "/f", jane));
        ASSERT_TRUE(put(ftp.anon_root + "/f", anon));
    }
    static bool put(const std::string &path, const std::string &b) { return test_pki::put(path, b); }
    std::string log() const { return nginx_server::slurp(ftp.log); }

    pyftpd_server ftp;
    std::string jane, anon;
};

}  // namespace

TEST_F(BdCurlFtp, RangedReadsAtAnyOffset)
{
    std::string msg;
    auto dev = bd_test_open(ftp.url("/f?username=qvjane&password=Pw-jane-9&x=1"), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_EQ(bd_size(dev.get()), SIZE);
    for (const curl_read_case &c : curl_read_cases(SIZE)) {
        SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.len));
        EXPECT_TRUE(same(rd(dev.get(), c.off, c.len), slice(jane, c.off, c.len)));
    }
    EXPECT_NE(log().find("<- REST 300006"), std::string::npos) << log();
    // the query stays here
    for (const char *q : {"?", "x=1", "username"}) EXPECT_EQ(log().find(q), std::string::npos) << q;
}

// Sequential reads of any size take their bytes from one download that
// runs on from the first read's end; a seek starts over with a ranged read.
TEST_F(BdCurlFtp, SequentialReadsShareOneDownload)
{
    std::string msg;
    auto dev = bd_test_open(ftp.url("/f", "qvjane:Pw-jane-9@"), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    const std::vector<int64_t> lens = {7001, 1, 65536, 333};
    EXPECT_TRUE(same(walk(dev.get(), 0, SIZE, lens), jane));
    EXPECT_TRUE(same(rd(dev.get(), 1000, 10), jane.substr(1000, 10)));
    EXPECT_TRUE(same(walk(dev.get(), 1010, 200000, lens), jane.substr(1010, 198990)));
    // the probe, and a ranged read and a download for each run
    std::string l = log();
    EXPECT_EQ(count_of(l, "<- RETR "), 5u) << l;
    for (const char *rest : {"<- REST 7001", "<- REST 1000", "<- REST 1010"})
        EXPECT_NE(l.find(rest), std::string::npos) << rest;
}

// Who logs in: the URL's authority, replaced item by item by the query;
// half a login (a user without a password) is the anonymous one.
TEST_F(BdCurlFtp, LoginFromTheUrlAndItsItems)
{
    struct row {
        std::string url;
        const std::string *file;
    } rows[] = {
        {ftp.url("/f", "qvjane:Pw-jane-9@"), &jane},
        {ftp.url("/f", "qvjane:Pw%2djane%2d9@"), &jane},
        {ftp.url("/f?username=qvjane&password=Pw-jane-9", "bob:wrong@"), &jane},
        {ftp.url("/f?password=Pw-jane-9", "qvjane:wrong@"), &jane},
        {ftp.url("/f?username=qvjane"), &anon},
        {ftp.url("/f"), &anon},
        {ftp.url("/f", "anonymous@"), &anon},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        std::string msg;
        auto dev = bd_test_open(r.url, RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_EQ(bd_size(dev.get()), (int64_t)r.file->size());
        EXPECT_TRUE(same(rd(dev.get(), 3000, 2000), r.file->substr(3000, 2000)));
    }
    std::string msg;
    EXPECT_FALSE(bd_test_open(ftp.url("/f?username=qvjane&password=nope"), RD, &msg));
    EXPECT_EQ(msg.rfind("Login denied", 0), 0u) << msg;
}

TEST_F(BdCurlFtp, ActiveModeByFtpport)
{
    for (bool active : {false, true}) {
        std::string msg;
        std::string url = ftp.url("/f") + (active ? "?ftpport=127.0.0.1" : "");
        auto dev = bd_test_open(url, RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_TRUE(same(rd(dev.get(), 17, 4000), anon.substr(17, 4000)));
        std::string l = log();
        bool port_cmd = l.find("<- EPRT ") != std::string::npos || l.find("<- PORT ") != std::string::npos;
        EXPECT_EQ(port_cmd, active) << l;
    }
}

namespace {

class BdCurlProftpd : public bd_curl_test {
protected:
    void SetUp() override
    {
        bd_curl_test::SetUp();
        QV_NEED_TOOL("/usr/sbin/proftpd", "proftpd-core");
        QV_NEED(access("/usr/lib/proftpd/mod_tls.so", R_OK) == 0, "proftpd's mod_tls", "proftpd-mod-crypto");
        QV_NEED_TOOL("/usr/bin/openssl", "openssl");
        data = url_pattern(3, SIZE);
    }
    std::string start(bool sftp, const std::string &host_key = "")
    {
        if (!pki.make(tmp.dir())) return "no certificates";
        if (!srv.start(tmp.path("pf"), sftp, &pki, host_key))
            return nginx_server::slurp(tmp.path("pf/proftpd.out")) + nginx_server::slurp(tmp.path("pf/sys.log"));
        return test_pki::put(srv.home + "/f", data) ? "" : "no file";
    }
    std::string url(const char *scheme, const std::string &path = "/f") const
    {
        std::string p = std::string(scheme) == "ftps" ? path : srv.home + path;
        return std::string(scheme) + "://qvjane:Pw-jane-9@127.0.0.1:" + std::to_string(srv.port()) + p;
    }
    test_pki pki;
    proftpd_server srv;
    std::string data;
};

}  // namespace

TEST_F(BdCurlProftpd, FtpsRangedReads)
{
    ASSERT_EQ(start(false), "");
    setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    std::string msg;
    auto dev = bd_test_open(url("ftps"), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_EQ(bd_size(dev.get()), SIZE);
    // (each ranged read is a login and a data connection of its own, and
    // this server takes its time over them)
    for (const curl_read_case &c : {curl_read_case{0, 4096}, {999, 2001}, {SIZE - 1, 1}, {SIZE, 10}}) {
        SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.len));
        EXPECT_TRUE(same(rd(dev.get(), c.off, c.len), slice(data, c.off, c.len)));
    }
    EXPECT_TRUE(same(walk(dev.get(), 0, SIZE, {100000, 5}), data));
    // the server's certificate must come from the trust store
    setenv("QV_CA_FILE", pki.other_ca.c_str(), 1);
    EXPECT_FALSE(bd_test_open(url("ftps"), RD, &msg));
    EXPECT_EQ(msg.rfind("SSL peer certificate or SSH remote key was not OK", 0), 0u) << msg;
}

// The host key must be the one known_hosts holds for the server: a key
// not listed, or another key for the same server, fails the open.
TEST_F(BdCurlProftpd, SshHostKeyIsChecked)
{
    QV_NEED(access("/usr/lib/proftpd/mod_sftp.so", R_OK) == 0, "proftpd's mod_sftp", "proftpd-mod-crypto");
    QV_NEED_TOOL("/usr/bin/ssh-keygen", "openssh-client");
    const std::string key = tmp.path("hostkey"), other = tmp.path("otherkey");
    ASSERT_TRUE(url_sh("ssh-keygen -q -t ecdsa -m PEM -N '' -f " + key));
    ASSERT_TRUE(url_sh("ssh-keygen -q -t ecdsa -m PEM -N '' -f " + other));
    ASSERT_EQ(start(true, key), "");
    const std::string home = tmp.path("h");
    ASSERT_TRUE(url_sh("mkdir -p " + home + "/.ssh"));
    struct home_guard {
        std::string old = getenv("HOME") ? getenv("HOME") : "";
        ~home_guard() { old.empty() ? unsetenv("HOME") : setenv("HOME", old.c_str(), 1); }
    } keep;
    setenv("HOME", home.c_str(), 1);
    auto known = [&](const std::string &k) {
        std::string pub = nginx_server::slurp(k + ".pub");
        pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
        return "[127.0.0.1]:" + std::to_string(srv.port()) + " " + pub + "\n";
    };
    struct row {
        const char *name;
        std::string known_hosts;  // "-": no file
        bool opens;
    } rows[] = {
        {"no known_hosts", "-", false},
        {"server not listed", "[127.0.0.1]:1 " + known(key).substr(known(key).find(' ') + 1), false},
        {"another key", known(other), false},
        {"its key", known(key), true},
    };
    for (const char *scheme : {"sftp", "scp"}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(scheme) + ": " + r.name);
            unlink((home + "/.ssh/known_hosts").c_str());
            if (r.known_hosts != "-") {
                ASSERT_TRUE(test_pki::put(home + "/.ssh/known_hosts", r.known_hosts));
            }
            std::string msg;
            auto dev = bd_test_open(url(scheme), RD, &msg);
            if (!r.opens) {
                EXPECT_FALSE(dev);
                EXPECT_EQ(msg.rfind("SSL peer certificate or SSH remote key was not OK", 0), 0u) << msg;
                continue;
            }
            ASSERT_TRUE(dev) << msg;
            EXPECT_EQ(bd_size(dev.get()), SIZE);
            for (const curl_read_case &c : curl_read_cases(SIZE)) {
                SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.len));
                EXPECT_TRUE(same(rd(dev.get(), c.off, c.len), slice(data, c.off, c.len)));
            }
            EXPECT_TRUE(same(walk(dev.get(), 0, SIZE, {65536, 7}), data));
        }
    }
    unsetenv("HOME");
    std::string msg;
    EXPECT_FALSE(bd_test_open(url("sftp"), RD, &msg));
    EXPECT_EQ(msg, "HOME is not set: no known_hosts to check the server's host key against");
}
