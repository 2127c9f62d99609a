// The client configuration: sessions expanded into device URLs, their
// errors, the time-outs added to URLs, and what taking a folder exports.
// Every case takes a file written here with conf_client_try_dir; the search
// over QV_ENV_CONF_DIR, the working directory and the executable's
// directory is shown with copies of qvdd (tests/qvdd/client_conf_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libqvcli.h"
#include "env_guard.h"
#include "qv_tmpdir.h"

namespace {

std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "<unset>";
}

struct resolved {
    int rc;
    std::string url;
    int code;
    std::string msg;
};

resolved resolve(const std::string &text)
{
    std::string out(URL_MAX_LEN, 'x');
    pl_err err{};
    int rc = conf_client_resolve_url(text.c_str(), out.data(), &err);
    return {rc, out.c_str(), err.code, err.msg};
}

class ClientConf : public ::testing::Test {
protected:
    qv_tmpdir tmp{"qvcli"};
    env_guard proxy{"QV_PROXY_FILE", nullptr};
    env_guard cache{"QV_CACHE", nullptr};

    void take(const std::string &ini)
    {
        ASSERT_TRUE(tmp.put(CONF_CLIENT_FILE_NAME, ini));
        ASSERT_EQ(conf_client_try_dir(tmp.dir().c_str()), 0);
    }
};

}  // namespace

// The expansions a user meets (an IPv6 host written with
// '_', a user without password, the proxy item before the reference's own
// items, the TLS default port left out, a loc session leaving a plain
// path), and texts that are no session reference, only cleaned.
TEST_F(ClientConf, ResolvesSessionReferences)
{
    take("[session/s1]\nprot = qvp\nip = fe80__1\nport = 7000\nuser = u\npwd =\nproxy = p1\n"
         "[session/s2]\nprot = qvp\nip = fe80__1\nuse_ssl = 1\nport = QVPS_DEF_PORT\nuser = u\nproxy = p1\n"
         "[session/home]\nprot = loc\n"
         "[session/lab]\nprot = qvp\nip = 10.0.0.5\nport = QVP_DEF_PORT\nuser = alice\npwd = s3cr:t!\n"
         "[session/tls2]\nprot = qvp\nip = localhost\nuse_ssl = 1\nport = 9443\n"
         "[session/ssl0port]\nprot = qvp\nip = h\nport = QVPS_DEF_PORT\n"
         "[session/esc]\nprot = qvp\nip = h\nproxy = p 1&x=2\n");
    struct row {
        const char *text, *url;
    } rows[] = {
        {"///s1/data/img.bin?pack=none", "qvp://u@[fe80::1]:7000/data/img.bin?proxy=p1&pack=none"},
        {"///s2/data/img.bin?pack=none", "qvps://u@[fe80::1]/data/img.bin?proxy=p1&pack=none"},
        {"///home/a/b", "/a/b"},
        {"///home/a/b?sector_off=2", "/a/b?sector_off=2"},
        // quotes, blanks and '\' are cleaned before the split
        {"  \"\\\\\\s1\\data\\img.bin\"  ", "qvp://u@[fe80::1]:7000/data/img.bin?proxy=p1"},
        {"///lab/img/disk.img", "qvp://alice:s3cr:t!@10.0.0.5/img/disk.img"},
        {"///lab", "qvp://alice:s3cr:t!@10.0.0.5/"},
        {"///tls2/x?read_timeout=30", "qvps://localhost:9443/x?read_timeout=30"},
        // the default-port marker of the other scheme is a port text like any other
        {"///ssl0port/x", "qvp://h:QVPS_DEF_PORT/x"},
        {"///esc/x", "qvp://h/x?proxy=p%201%26x%3D2"},
        // an empty session name gives no URL: the rest is a local path
        {"////dev/null", "/dev/null"},
        {"qvp://h:1/x?a=1", "qvp://h:1/x?a=1"},
        {" 'C:\\d\\e' ", "C:/d/e"},
        {"/tmp/plain", "/tmp/plain"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        resolved got = resolve(r.text);
        ASSERT_EQ(got.rc, 0) << got.msg;
        EXPECT_EQ(got.url, r.url);
    }
}

// Every way a session cannot be resolved fails with its message; the
// password never appears in it. A net session has no driver (it would be
// opened as a local file), and a user or password that the URL cannot
// carry would send the credentials, or the open, elsewhere.
TEST_F(ClientConf, SessionErrors)
{
    const std::string longpwd(300, 'S');
    take("[session/noprot]\nip = 1.2.3.4\n"
         "[session/ftp]\nprot = ftp\nip = 1.2.3.4\n"
         "[session/noip]\nprot = qvp\nport = 7000\n"
         "[session/emptyip]\nprot = qvp\nip =\n"
         "[session/n1]\nprot = net\nip = 1.2.3.4\n"
         "[session/at_user]\nprot = qvp\nip = h\nuser = a@b\npwd = SECRET1\n"
         "[session/colon_user]\nprot = qvp\nip = h\nuser = a:b\npwd = SECRET2\n"
         "[session/slash_pwd]\nprot = qvp\nip = h\nuser = u\npwd = SE/CRET3\n"
         "[session/q_pwd]\nprot = qvp\nip = h\nuser = u\npwd = SE?CRET4\n"
         "[session/hash_pwd]\nprot = qvp\nip = h\nuser = u\npwd = \"SE#CRET5\"\n"
         "[session/at_pwd]\nprot = qvp\nip = h\nuser = u\npwd = SE@CRET6\n"
         "[session/bs_pwd]\nprot = qvp\nip = h\nuser = u\npwd = SE\\CRET7\n"
         "[session/long_pwd]\nprot = qvp\nip = h\nuser = u\npwd = " + longpwd + "\n"
         "[session/bad_ssl]\nprot = qvp\nip = h\nuse_ssl = yes\npwd = SECRET8\n");
    const char *carry = "user or pwd holds a character a URL cannot carry";
    struct row {
        const char *text;
        int code;
        std::string msg;  // the whole message, or a part of it naming the session
        bool whole;
    } rows[] = {
        {"///nosuch/x", -1, "'nosuch' does not exist", true},
        {"///noprot/x", -1, "'noprot' does not exist", true},
        {"///ftp/x", -1, "Unsupported protocol [ftp]", true},
        {"///noip/x", -1, "Failed to get ip", true},
        {"///emptyip/x", -1, "Failed to get ip", true},
        {"///n1/tmp/x.txt", -37, "session [n1]: prot net is not supported", true},
        {"///at_user/x", -2, std::string("session [at_user]: ") + carry, false},
        {"///colon_user/x", -2, std::string("session [colon_user]: ") + carry, false},
        {"///slash_pwd/x", -2, std::string("session [slash_pwd]: ") + carry, false},
        {"///q_pwd/x", -2, std::string("session [q_pwd]: ") + carry, false},
        {"///hash_pwd/x", -2, std::string("session [hash_pwd]: ") + carry, false},
        {"///at_pwd/x", -2, std::string("session [at_pwd]: ") + carry, false},
        {"///bs_pwd/x", -2, std::string("session [bs_pwd]: ") + carry, false},
        {"///long_pwd/x", -1, "session [long_pwd]: pwd is longer than 255 characters", true},
        {"///bad_ssl/x", -1, "session [bad_ssl]: use_ssl [yes] is not a number", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        resolved got = resolve(r.text);
        EXPECT_EQ(got.rc, -1);
        EXPECT_EQ(got.url, "");
        EXPECT_EQ(got.code, r.code);
        if (r.whole) EXPECT_EQ(got.msg, r.msg);
        else EXPECT_EQ(got.msg.rfind(r.msg, 0), 0u) << got.msg;
        EXPECT_EQ(got.msg.find("CRET"), std::string::npos);
        EXPECT_EQ(got.msg.find("SSSS"), std::string::npos);
    }

    // The file gone after it was taken: every session lookup names it.
    ASSERT_EQ(unlink(tmp.path(CONF_CLIENT_FILE_NAME).c_str()), 0);
    resolved got = resolve("///ftp/x");
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.msg, "conf_load [" + tmp.path(CONF_CLIENT_FILE_NAME) + "] failed");
    // A text that is no reference needs no file.
    got = resolve("/tmp/x");
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.url, "/tmp/x");
}

// The session record as read: kinds, defaults of the kept-only fields, and
// a non-zero use_ssl that stays non-zero in its 8 bits (256 would
// otherwise turn TLS off).
TEST_F(ClientConf, ReadsSessionRecords)
{
    take("[session/q]\nprot = qvp\nip = h\n"
         "[session/big]\nprot = qvp\nip = h\nuse_ssl = 256\nbs = 123456789\nfmod = 0644\n"
         "[session/l]\nprot = loc\nip = ignored\n"
         "[session/n]\nprot = net\n");
    conf_client_info s;
    pl_err err{};
    ASSERT_EQ(conf_client_get_info("q", &s, &err), 0) << err.msg;
    EXPECT_EQ(s.kind, CONF_CLIENT_QVP);
    EXPECT_STREQ(s.name, "q");
    EXPECT_EQ(s.use_ssl, 0);
    EXPECT_STREQ(s.ip, "h");
    EXPECT_STREQ(s.port, "");
    EXPECT_STREQ(s.user, "");
    EXPECT_STREQ(s.bs, "2M");
    EXPECT_STREQ(s.fmod, "644");
    EXPECT_STREQ(s.dmod, "755");
    ASSERT_EQ(conf_client_get_info("big", &s, &err), 0) << err.msg;
    EXPECT_NE(s.use_ssl, 0);
    EXPECT_STREQ(s.bs, "");    // too long for its field
    EXPECT_STREQ(s.fmod, "");
    ASSERT_EQ(conf_client_get_info("l", &s, &err), 0);
    EXPECT_EQ(s.kind, CONF_CLIENT_LOC);
    EXPECT_STREQ(s.ip, "");  // no further keys are read
    ASSERT_EQ(conf_client_get_info("n", &s, &err), 0);
    EXPECT_EQ(s.kind, CONF_CLIENT_NET);
    char url[URL_MAX_LEN] = "";
    conf_client_info_to_url(&s, url, sizeof url);
    EXPECT_STREQ(url, "net://n");
    EXPECT_EQ(resolve("///big/x").url, "qvps://h/x");
}

// The file's time-outs join a URL only where it lacks them; without keys
// in the file the defaults 6, 15 and 8 seconds apply.
TEST_F(ClientConf, TimeoutsJoinUrlsLackingThem)
{
    struct row {
        const char *ini, *url, *want;
    } rows[] = {
        {"[conf]\nread_timeout = 20\n", "qvp://h/x",
         "qvp://h/x?connect_timeout=6&read_timeout=20&write_timeout=8"},
        {"[conf]\nread_timeout = 20\n", "qvp://h/x?read_timeout=30",
         "qvp://h/x?read_timeout=30&connect_timeout=6&write_timeout=8"},
        {"[conf]\nconnect_timeout = 2\nread_timeout = 3\nwrite_timeout = 4\n", "/tmp/f?sector_off=1",
         "/tmp/f?sector_off=1&connect_timeout=2&read_timeout=3&write_timeout=4"},
        {"[session/s]\nprot = loc\n", "qvp://h/x", "qvp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ini + std::string(" ") + r.url);
        take(r.ini);
        char url[URL_MAX_LEN];
        snprintf(url, sizeof url, "%s", r.url);
        EXPECT_EQ(conf_client_set_url_timeouts(url), 0);
        EXPECT_STREQ(url, r.want);
    }
}

// Taking a folder exports its qv_proxy.ini, present or not, and its
// cache_dir, unless QV_CACHE is already set; a folder without the file (or
// with a folder of that name) is not taken and changes nothing.
TEST_F(ClientConf, TakingAFolderExportsProxyFileAndCache)
{
    const std::string ini = "[conf]\ncache_dir = " + tmp.path("c") + "//cache/\n";
    take(ini);
    EXPECT_EQ(env("QV_PROXY_FILE"), tmp.path(CONF_CLIENT_PROXY_FILE_NAME));
    EXPECT_EQ(env("QV_CACHE"), tmp.path("c") + "/cache/");
    char v[OS_PATH_SIZE];
    EXPECT_EQ(conf_client_get_conf("read_timeout", v, sizeof v), 0);
    EXPECT_STREQ(v, "");

    setenv("QV_CACHE", "/kept/cache", 1);
    take(ini);
    EXPECT_EQ(env("QV_CACHE"), "/kept/cache");
    EXPECT_EQ(conf_client_get_conf("cache_dir", v, sizeof v), 0);
    EXPECT_STREQ(v, "/kept/cache");

    qv_tmpdir empty{"qvcli_empty"};
    ASSERT_EQ(mkdir(empty.path(CONF_CLIENT_FILE_NAME).c_str(), 0755), 0);
    EXPECT_EQ(conf_client_try_dir(empty.dir().c_str()), -1);
    EXPECT_EQ(conf_client_try_dir("/nonexistent/qvcli"), -1);
    EXPECT_EQ(env("QV_PROXY_FILE"), tmp.path(CONF_CLIENT_PROXY_FILE_NAME));
    // The file taken earlier stays in use.
    EXPECT_EQ(conf_client_init(), 0);
    EXPECT_EQ(conf_client_get_conf("cache_dir", v, sizeof v), 0);
    EXPECT_STREQ(v, "/kept/cache");
}
