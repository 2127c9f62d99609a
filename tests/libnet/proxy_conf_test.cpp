// Proxy choice: a proxy URL, then a named section of the proxy file, then
// http_proxy, else none; every failure with its own text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log_capture.h"
#include "net_test_util.h"

namespace {

class ProxyConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test_clean_env();
        ASSERT_TRUE(tmp.ok());
        std::string ini =
            "[corp]\nproto=http\nip=127.0.0.1\nport=3128\nuser=alice\npwd=41424344\n"
            "[s5]\nproto=socks5\nip=10.0.0.5\nport=1080\n"
            "[upper]\nproto=socks4\nip=h4\nport=1\nuser=u\npwd=4A6b\n"
            "[maxpwd]\nproto=http\nip=h\nport=1\nuser=u\npwd=" + std::string(254, 'a') + "\n"
            "[noproto]\nip=1.2.3.4\nport=1\n"
            "[badproto]\nproto=sock5\nip=1.2.3.4\nport=1\n"
            "[caseproto]\nproto=HTTP\nip=1.2.3.4\nport=1\n"
            "[noip]\nproto=http\nport=1\n"
            "[noport]\nproto=http\nip=1.2.3.4\n"
            "[bigport]\nproto=http\nip=1.2.3.4\nport=70000\n"
            "[oddpwd]\nproto=http\nip=h\nport=1\nuser=u\npwd=414\n"
            "[nonhex]\nproto=http\nip=h\nport=1\nuser=u\npwd=41zz\n"
            "[longpwd]\nproto=http\nip=h\nport=1\nuser=u\npwd=" + std::string(256, 'b') + "\n"
            // user "Fq3/Hw8@Lp1", pwd "Qz7/Wk4?Jm2#Xv9@Rb5:Tn6%25": characters that end a URL's authority
            "[punct]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=Fq3/Hw8@Lp1\n"
            "pwd=517a372f576b343f4a6d3223587639405262353a546e36253235\n";
        ASSERT_TRUE(tmp.put("qv_proxy.ini", ini));
        file = tmp.path("qv_proxy.ini");
    }
    void TearDown() override { net_test_clean_env(); }
    qv_tmpdir tmp;
    std::string file;
};

struct want {
    int rc;
    int id;
    const char *host;
    uint32_t port;
    const char *user;
    const char *pwd;
};

TEST_F(ProxyConf, ChoiceAndSettingsTable)
{
    struct row {
        const char *url, *name, *env;  // env NULL: http_proxy unset
        bool file;                      // QV_PROXY_FILE set
        want w;
    };
    const row rows[] = {
        {"", "", nullptr, true, {1, -1, "", 0, "", ""}},
        {"", "", "", true, {1, -1, "", 0, "", ""}},
        {"http://u:p@127.0.0.1:3128", "corp", "socks5://e:1", true, {0, 1, "127.0.0.1", 3128, "u", "p"}},
        {"socks4://10.1.1.1:1080", "", nullptr, false, {0, 2, "10.1.1.1", 1080, "", ""}},
        {"socks5://[::1]:1080", "", nullptr, false, {0, 3, "::1", 1080, "", ""}},
        {"", "corp", "socks5://e:1", true, {0, 1, "127.0.0.1", 3128, "alice", "ABCD"}},
        {"", "s5", nullptr, true, {0, 3, "10.0.0.5", 1080, "", ""}},
        {"", "upper", nullptr, true, {0, 2, "h4", 1, "u", "Jk"}},
        {"", "", "socks5://e:1", true, {0, 3, "e", 1, "", ""}},
        {"", "", "http://user:pw@proxy.local:8080/", false, {0, 1, "proxy.local", 8080, "user", "pw"}},
    };
    for (const row &r : rows) {
        net_test_clean_env();
        if (r.env) setenv("http_proxy", r.env, 1);
        if (r.file) setenv("QV_PROXY_FILE", file.c_str(), 1);
        conf_proxy out;
        memset(&out, 0x33, sizeof out);
        out.id = 99;
        pl_err err{};
        int rc = conf_proxy_get(r.url, r.name, &out, &err);
        SCOPED_TRACE(std::string(r.url) + " | " + r.name + " | " + (r.env ? r.env : "(unset)"));
        ASSERT_EQ(rc, r.w.rc) << pl_err_msg(&err);
        if (rc == 1) {
            EXPECT_EQ(out.id, 99u) << "no proxy leaves the settings alone";
            continue;
        }
        EXPECT_EQ((int)out.id, r.w.id);
        EXPECT_STREQ(out.host, r.w.host);
        EXPECT_EQ(out.port, r.w.port);
        EXPECT_STREQ(out.user, r.w.user);
        EXPECT_STREQ(out.pwd, r.w.pwd);
    }

    setenv("QV_PROXY_FILE", file.c_str(), 1);
    conf_proxy out{};
    pl_err err{};
    ASSERT_EQ(conf_proxy_get("", "maxpwd", &out, &err), 0) << "a pwd text of 254 digits fits";
    EXPECT_EQ(strlen(out.pwd), 127u);
}

TEST_F(ProxyConf, FailureTexts)
{
    std::string missing = tmp.path("none.ini");
    struct row {
        const char *url, *name, *env;
        const char *file;  // QV_PROXY_FILE, NULL unset
        std::string text;
    };
    const row rows[] = {
        {"http://h:99999", "", nullptr, nullptr, "proxy url [url parser error] invalid"},
        {"sock5://h:1", "", nullptr, nullptr, "proxy protocol [sock5] Unsupported\n"},
        {"HTTP://h:1", "", nullptr, nullptr, "proxy protocol [HTTP] Unsupported\n"},
        {"corp", "", nullptr, nullptr, "proxy protocol [file] Unsupported\n"},
        {"socks4://:1080", "", nullptr, nullptr, "proxy ip is empty"},
        {"http://h", "", nullptr, nullptr, "proxy port is empty"},
        {"", "corp", nullptr, nullptr, "%QV_ENV_PROXY_FILE% Is NULL"},
        {"", "corp", nullptr, missing.c_str(), "conf_load [" + missing + "] failed"},
        {"", "nosuch", nullptr, file.c_str(), "proxy name [nosuch] does not exist"},
        {"", "noproto", nullptr, file.c_str(), "proxy protocol [] Unsupported\n"},
        {"", "badproto", nullptr, file.c_str(), "proxy protocol [sock5] Unsupported\n"},
        {"", "caseproto", nullptr, file.c_str(), "proxy protocol [HTTP] Unsupported\n"},
        {"", "noip", nullptr, file.c_str(), "proxy ip is empty"},
        {"", "noport", nullptr, file.c_str(), "proxy port is empty"},
        {"", "bigport", nullptr, file.c_str(), "proxy port 70000 is out of range"},
        {"", "oddpwd", nullptr, file.c_str(), "proxy pwd [oddpwd] invalid"},
        {"", "nonhex", nullptr, file.c_str(), "proxy pwd [nonhex] invalid"},
        {"", "longpwd", nullptr, file.c_str(), "proxy pwd [longpwd] invalid"},
        {"", "", "http://u:secret@h:99999", nullptr, "env url [url parser error] invalid"},
        {"", "", "sock5://h:1", nullptr, "proxy protocol [sock5] Unsupported\n"},
    };
    for (const row &r : rows) {
        net_test_clean_env();
        if (r.env) setenv("http_proxy", r.env, 1);
        if (r.file) setenv("QV_PROXY_FILE", r.file, 1);
        SCOPED_TRACE(std::string(r.url) + " | " + r.name);
        conf_proxy out{};
        pl_err err{};
        EXPECT_EQ(conf_proxy_get(r.url, r.name, &out, &err), -1);
        EXPECT_EQ(err.code, -2);
        EXPECT_EQ(pl_err_msg(&err), r.text);
    }
}

// The section's settings become a URL text only to be shown in its
// display form: a user or password holding '/', '?', '#', '@' or ':' must
// neither show through nor change where the text says the proxy is.
TEST_F(ProxyConf, SectionCredentialsWithUrlCharactersAreNeverShown)
{
    setenv("QV_PROXY_FILE", file.c_str(), 1);
    log2_set_level(NULL, LOG2_VERB);
    log_capture log;
    conf_proxy out{};
    pl_err err{};
    ASSERT_EQ(conf_proxy_get("", "punct", &out, &err), 0) << pl_err_msg(&err);
    std::string all = log.text();
    log2_set_level(NULL, LOG2_DBG);
    EXPECT_STREQ(out.user, "Fq3/Hw8@Lp1");
    EXPECT_STREQ(out.pwd, "Qz7/Wk4?Jm2#Xv9@Rb5:Tn6%25");
    EXPECT_NE(all.find("use proxy=punct [socks5://user:pwd@host:port"), std::string::npos) << all;
    for (const char *piece : {"Fq3", "Hw8", "Lp1", "Qz7", "Wk4", "Jm2", "Xv9", "Rb5", "Tn6"})
        EXPECT_EQ(all.find(piece), std::string::npos) << piece << " in:\n" << all;

    // the text names the section's host and port, whatever the credentials hold
    char url[URL_MAX_LEN], buf[URL_MAX_LEN];
    ASSERT_EQ(conf_proxy_load(file.c_str(), "punct", &out, url, nullptr), 0);
    str_url u;
    ASSERT_EQ(url_parser(&u, buf, sizeof buf, url), 0);
    EXPECT_STREQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, 1080u);
}

TEST_F(ProxyConf, SectionLoadAndProtocolIds)
{
    conf_proxy out{};
    char url[URL_MAX_LEN];
    ASSERT_EQ(conf_proxy_load(file.c_str(), "corp", &out, url, nullptr), 0);
    EXPECT_STREQ(url, "http://alice:ABCD@127.0.0.1:3128");
    ASSERT_EQ(conf_proxy_load(file.c_str(), "s5", &out, url, nullptr), 0);
    EXPECT_STREQ(url, "socks5://10.0.0.5:1080");
    EXPECT_EQ(conf_proxy_load(file.c_str(), "nosuch", &out, url, nullptr), -1);
    EXPECT_EQ(conf_proxy_load(tmp.path("none.ini").c_str(), "corp", &out, url, nullptr), -1);

    struct row {
        const char *name;
        int id;
    };
    const row ids[] = {{"http", 1}, {"socks4", 2}, {"socks5", 3}, {"https", -1}, {"sock5", -1}, {"Socks5", -1}, {"", -1}};
    for (const row &r : ids) EXPECT_EQ(conf_proxy_2_id(r.name, nullptr), r.id) << r.name;
}

}  // namespace
