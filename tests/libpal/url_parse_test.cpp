// URL record: parsing into fields, writing back, round trips, ports, scheme
// helpers and the display form that keeps secrets out of logs.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

struct fields {
    std::string scheme, user, passwd, host;
    int port;
    std::string path, query, fragment;
};

bool operator==(const fields &a, const fields &b)
{
    return a.scheme == b.scheme && a.user == b.user && a.passwd == b.passwd && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

std::ostream &operator<<(std::ostream &os, const fields &f)
{
    return os << "{" << f.scheme << " | " << f.user << " | " << f.passwd << " | " << f.host << " | " << f.port
              << " | " << f.path << " | " << f.query << " | " << f.fragment << "}";
}

// Parses text; answers the parser's result and the fields.
int parse(const std::string &text, fields *f)
{
    static thread_local char buf[URL_MAX_LEN];
    str_url u;
    int rc = url_parser(&u, buf, sizeof(buf), text.c_str());
    *f = fields{u.scheme ? u.scheme : "?", u.user ? u.user : "?", u.passwd ? u.passwd : "?",
                u.host ? u.host : "?", u.port, u.path ? u.path : "?", u.query ? u.query : "?",
                u.fragment ? u.fragment : "?"};
    return rc;
}

std::string build(const std::string &text)
{
    char buf[URL_MAX_LEN];
    char out[URL_MAX_LEN];
    str_url u;
    EXPECT_EQ(url_parser(&u, buf, sizeof(buf), text.c_str()), 0) << text;
    return url_build(&u, out);
}

std::string hide(const char *text)
{
    char out[URL_MAX_LEN];
    return url_safe_hide_fmt(text, out);
}

}  // namespace

TEST(UrlParse, FieldsOfTypicalTexts)
{
    struct row {
        const char *text;
        fields want;
    } rows[] = {
        {"/dev/sda", {"file", "", "", "", 0, "/dev/sda", "", ""}},
        // plain path: the first '?' starts the query, '#' means nothing
        {"/data/a#b?x=1#y", {"file", "", "", "", 0, "/data/a#b", "x=1#y", ""}},
        {"img.raw?", {"file", "", "", "", 0, "img.raw", "", ""}},
        {"", {"file", "", "", "", 0, "", "", ""}},
        // cleaning: blanks, enclosing quotes, backslashes
        {"  \"C:\\dir\\f.img\"  ", {"file", "", "", "", 0, "C:/dir/f.img", "", ""}},
        {"'http:\\\\host\\share\\f'", {"http", "", "", "host", 0, "/share/f", "", ""}},
        // a session reference
        {"///sess1/vol/a.img?x=1", {"name", "", "", "sess1", 0, "/vol/a.img", "x=1", ""}},
        {"///sess1", {"name", "", "", "sess1", 0, "/", "", ""}},
        // user information, bracketed host and port
        {"qvp://user:pw@[fe80::1]:6688/x/y?a=1", {"qvp", "user", "pw", "fe80::1", 6688, "/x/y", "a=1", ""}},
        {"qvps://u:p:w@h/x", {"qvps", "u", "p:w", "h", 0, "/x", "", ""}},
        {"ftp://anon@ftp.example.org:21/pub", {"ftp", "anon", "", "ftp.example.org", 21, "/pub", "", ""}},
        {"https://[::1]/x", {"https", "", "", "::1", 0, "/x", "", ""}},
        {"https://[::1]", {"https", "", "", "::1", 0, "/", "", ""}},
        {"http://[::1", {"http", "", "", "::1", 0, "/", "", ""}},
        // paths, queries and fragments
        {"HTTP://Host/P", {"HTTP", "", "", "Host", 0, "/P", "", ""}},
        {"http://host", {"http", "", "", "host", 0, "/", "", ""}},
        {"http://host?x=1", {"http", "", "", "host", 0, "/", "x=1", ""}},
        {"http://host:8080", {"http", "", "", "host", 8080, "/", "", ""}},
        {"http://host:/p", {"http", "", "", "host", 0, "/p", "", ""}},
        {"http://host/p#frag", {"http", "", "", "host", 0, "/p", "", ""}},
        {"http://host/p?q=1#frag", {"http", "", "", "host", 0, "/p", "q=1", "frag"}},
        {"http://host/p?#frag", {"http", "", "", "host", 0, "/p", "", "frag"}},
        {"http://host/p#f?q=1", {"http", "", "", "host", 0, "/p", "q=1", ""}},
        {"http://host/p?? a=1", {"http", "", "", "host", 0, "/p", "a=1", ""}},
        {"dev://disk2", {"dev", "", "", "disk2", 0, "/", "", ""}},
        {"tcp://10.1.2.3:9000", {"tcp", "", "", "10.1.2.3", 9000, "/", "", ""}},
        // an '@' in the path or the query is data, not user information
        {"http://host/a@b/c", {"http", "", "", "host", 0, "/a@b/c", "", ""}},
        {"http://host/p?mail=a@b&k=v", {"http", "", "", "host", 0, "/p", "mail=a@b&k=v", ""}},
        {"qvp://h?user=x:y@z", {"qvp", "", "", "h", 0, "/", "user=x:y@z", ""}},
        {"///sess/dir@2024/f", {"name", "", "", "sess", 0, "/dir@2024/f", "", ""}},
        {"http://u:p@host/a@b", {"http", "u", "p", "host", 0, "/a@b", "", ""}},
        // a URL inside the query of a plain path does not make a scheme
        {"/mnt/a?x=http://b/c", {"file", "", "", "", 0, "/mnt/a", "x=http://b/c", ""}},
    };
    for (const auto &r : rows) {
        fields f;
        EXPECT_EQ(parse(r.text, &f), 0) << r.text;
        EXPECT_EQ(f, r.want) << r.text;
    }
}

TEST(UrlParse, PortRange)
{
    struct row {
        const char *text;
        int rc;
        int port;
    } rows[] = {
        {"http://h:1/", 0, 1},
        {"http://h:65535/", 0, 65535},
        {"http://h:00080/", 0, 80},
        // outside 1..65535 is refused, never folded into another port
        {"http://h:0/", -1, 0},
        {"http://h:65536/", -1, 0},
        {"http://h:70000/", -1, 0},
        {"http://h:1234567890123/", -1, 0},
        {"qvp://u:p@[::1]:99999/x", -1, 0},
    };
    for (const auto &r : rows) {
        log_capture cap;
        fields f;
        EXPECT_EQ(parse(r.text, &f), r.rc) << r.text;
        EXPECT_EQ(f.port, r.port) << r.text;
        if (r.rc != 0) {
            EXPECT_TRUE(cap.contains("url_parser invalid port")) << r.text;
            // a refused text leaves no half-filled record behind
            EXPECT_EQ(f, (fields{"", "", "", "", 0, "", "", ""})) << r.text;
            EXPECT_FALSE(cap.contains("u:p")) << cap.text();
        }
    }
}

TEST(UrlParse, RefusesWhatDoesNotFit)
{
    log_capture cap;
    // a text of URL_MAX_LEN characters or more
    std::string secret = "qvp://admin:Hunter2@h/" + std::string(URL_MAX_LEN, 'a');
    fields f;
    EXPECT_EQ(parse(secret, &f), -1);
    EXPECT_TRUE(cap.contains("url_parser buf_size=8192"));
    EXPECT_FALSE(cap.contains("Hunter2"));

    // fields that do not fit the caller's buffer
    char small[16];
    str_url u;
    EXPECT_EQ(url_parser(&u, small, sizeof(small), "http://host/a/long/path"), -1);
    EXPECT_STREQ(u.scheme, "");
    EXPECT_STREQ(u.path, "");
    EXPECT_EQ(url_parser(&u, small, sizeof(small), "http://h/p"), 0);
    EXPECT_STREQ(u.host, "h");
    EXPECT_STREQ(u.path, "/p");

    // the longest text that fits still parses whole
    std::string longest = "/" + std::string(URL_MAX_LEN - 20, 'p');
    EXPECT_EQ(parse(longest, &f), 0);
    EXPECT_EQ(f.path, longest);
}

TEST(UrlParse, RecordWithoutBufferIsCallerError)
{
    log_capture cap;
    str_url u;
    EXPECT_EQ(url_parser(&u, nullptr, 0, "http://h/"), -1);
    EXPECT_TRUE(cap.contains("expr[u && u->buf && u->buf_size]: chk_assert failed\n"));
    char buf[64];
    EXPECT_EQ(url_parser(&u, buf, sizeof(buf), nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[p]: chk_assert failed\n"));
}

TEST(UrlBuild, WritesRecordsBack)
{
    struct row {
        const char *text;
        const char *built;
    } rows[] = {
        {"/dev/sda", "file:///dev/sda"},
        {"/dev/sda?sector_size=4096", "file:///dev/sda?sector_size=4096"},
        {"http://host", "http://host/"},
        {"HTTPS://User:Pw@Host:8443/a/b?x=1&y=2#top", "HTTPS://User:Pw@Host:8443/a/b?x=1&y=2#top"},
        {"qvp://user:pw@[fe80::1]:6688/x", "qvp://user:pw@[fe80::1]:6688/x"},
        {"qvps://[::1]/x", "qvps://[::1]/x"},
        {"ftp://anon@h/pub", "ftp://anon@h/pub"},
        {"///sess/vol/a.img?x=1", "name://sess/vol/a.img?x=1"},
        {"http://host/p#frag", "http://host/p"},
    };
    for (const auto &r : rows) EXPECT_EQ(build(r.text), r.built) << r.text;
}

TEST(UrlBuild, RoundTripsEverySchemeKind)
{
    const char *texts[] = {
        "file:///dev/disk1?flags=rw",
        "http://h/index.html?a=1",
        "https://u:p@h:8443/x#f",
        "qvp://admin:pw@10.0.0.5:6688/vol/img.qvz?alg=aes",
        "qvps://[2001:db8::7]:6686/v",
        "ftp://anon@ftp.example.org/pub/f",
        "ftps://u:p@h:990/f",
        "dev://disk2",
        "net://eth0/",
        "name://sess/vol/a",
        "tcp://h:9000/",
        "smb://srv/share/f",
    };
    for (const char *t : texts) {
        fields a, b;
        ASSERT_EQ(parse(t, &a), 0) << t;
        std::string once = build(t);
        ASSERT_EQ(parse(once, &b), 0) << once;
        EXPECT_EQ(a, b) << t << " -> " << once;
        EXPECT_EQ(build(once), once) << t;
    }
}

TEST(UrlBuild, TooLongIsEmptyNotCut)
{
    log_capture cap;
    // ":port" grows the text: build must not hand back a cut URL
    std::string host(URL_MAX_LEN - 16, 'h');
    char buf[URL_MAX_LEN * 2];
    str_url u{};
    char scheme[] = "http", empty[] = "", path[] = "/p/q/r";
    u.scheme = scheme;
    u.user = u.passwd = u.query = u.fragment = empty;
    u.host = host.data();
    u.port = 65535;
    u.path = path;
    u.buf = buf;
    u.buf_size = sizeof(buf);
    char out[URL_MAX_LEN];
    EXPECT_STREQ(url_build(&u, out), "");
    EXPECT_TRUE(cap.contains("url_build buf_size=8192: url too long"));
}

TEST(UrlHelpers, TypesPortsAndSchemeSets)
{
    struct row {
        const char *text;
        int type;
        int port;  // url_get_port
        bool net, ssl;
    } rows[] = {
        {"/dev/sda", URL_TYPE_FILE, 0, false, false},
        {"file:///dev/sda", URL_TYPE_FILE, 0, false, false},
        {"http://h/", URL_TYPE_HTTP, 80, true, false},
        {"HTTPS://h/", URL_TYPE_HTTP, 443, false, false},
        {"https://h:8443/", URL_TYPE_HTTP, 8443, true, true},
        {"qvp://h/", URL_TYPE_QVP, 0, true, false},
        {"QVPS://h/", URL_TYPE_QVP, 0, false, false},
        {"qvps://h:6686/", URL_TYPE_QVP, 6686, true, true},
        {"ftp://h/", URL_TYPE_FTP, 0, false, false},
        {"ftps://h/", URL_TYPE_FTP, 0, false, false},
        {"dev://d", URL_TYPE_DEV, 0, false, false},
        {"net://n", URL_TYPE_NET, 0, false, false},
        {"///sess/p", URL_TYPE_NAME, 0, false, false},
        {"tcp://h:1/", URL_TYPE_OTHER, 1, true, false},
        {"tcps://h:2/", URL_TYPE_OTHER, 2, true, true},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(url_get_type(r.text), r.type) << r.text;
        char buf[URL_MAX_LEN];
        str_url u;
        ASSERT_EQ(url_parser(&u, buf, sizeof(buf), r.text), 0);
        EXPECT_EQ(url_get_port(&u), r.port) << r.text;
        EXPECT_EQ(url_is_net(&u), r.net) << r.text;
        EXPECT_EQ(url_is_ssl(&u), r.ssl) << r.text;
    }
    log_capture cap;
    EXPECT_EQ(url_get_type("http://h:70000/"), URL_TYPE_OTHER);
    EXPECT_EQ(url_get_type(nullptr), URL_TYPE_OTHER);
}

TEST(UrlHelpers, SchemeHostPath)
{
    char out[4096];
    EXPECT_EQ(url_get_scheme("Qvp://h/x", out), 0);
    EXPECT_STREQ(out, "Qvp");
    EXPECT_EQ(url_get_scheme("/dev/sda", out), 0);
    EXPECT_STREQ(out, "file");
    EXPECT_EQ(url_get_host("qvp://u:p@[::1]:6688/x", out), 0);
    EXPECT_STREQ(out, "::1");
    EXPECT_EQ(url_get_host("/dev/sda", out), -1);
    EXPECT_EQ(url_get_path("http://h", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/");
    EXPECT_EQ(url_get_path("/a/b?c=d", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/a/b");
    EXPECT_EQ(url_get_path("?c=d", out, sizeof(out)), -1);
    char small[4];
    {
        log_capture cap;
        EXPECT_EQ(url_get_path("/a/b", small, sizeof(small)), -1);
        EXPECT_STREQ(small, "");
    }
    log_capture cap;
    EXPECT_EQ(url_get_scheme("http://h:0/", out), -1);
}

TEST(UrlHelpers, PlainPathSplitNameAndCleaning)
{
    struct plain_row {
        const char *text;
        bool plain;
    } plain_rows[] = {
        {"/dev/sda", true},
        {"///sess/p", true},
        {"/a?u=http://x", true},
        {"http://h", false},
        {"  'qvp:\\\\h\\x' ", false},
        {"\"https:/\\h\"", false},
        {"c:/dir", true},
    };
    for (const auto &r : plain_rows) EXPECT_EQ(url_is_plain_path(r.text), r.plain) << r.text;

    struct split_row {
        const char *text;
        int keep;
        const char *name, *rest;
    } split_rows[] = {
        {"///sess/path/x", 1, "sess", "/path/x"},
        {"///sess/path/x", 0, "sess", "path/x"},
        {"///sess", 1, "sess", ""},
        {"///sess", 0, "sess", "/"},
        {" '\\\\\\sess\\p' ", 1, "sess", "/p"},
        {"/dev/sda", 1, "", "/dev/sda"},
    };
    for (const auto &r : split_rows) {
        char name[URL_MAX_LEN], rest[URL_MAX_LEN];
        EXPECT_EQ(url_split_name(r.text, name, rest, r.keep), 0);
        EXPECT_STREQ(name, r.name) << r.text;
        EXPECT_STREQ(rest, r.rest) << r.text;
    }

    struct clean_row {
        const char *text, *want;
    } clean_rows[] = {
        {" \" 'abc' \" ", "abc"},
        {"\"\"", ""},
        {"'a\"", "'a\""},
        {"\t\"a\\b\"\n", "a/b"},
    };
    for (const auto &r : clean_rows) {
        char t[64];
        str_safecopy(t, sizeof(t), r.text);
        EXPECT_STREQ(url_clean(t), r.want) << r.text;
    }

    EXPECT_TRUE(str_is_digit_colon("1:2"));
    EXPECT_FALSE(str_is_digit_colon("12:"));
    EXPECT_FALSE(str_is_digit_colon("a:"));
    EXPECT_FALSE(str_is_digit_colon(""));
}

TEST(UrlDisplay, HidesCredentialsHostPortAndSecretValues)
{
    struct row {
        const char *text, *shown;
    } rows[] = {
        {"qvp://admin:s3cret@10.0.0.5:6688/vol/img?password=pw1&key=k2&cookie=c3&proxy_url=aHR0&size=4k#frag",
         "qvp://user:pwd@host:port/vol/img?password=&key=&cookie=&proxy_url=&size=4k#hash"},
        {"ftp://anon@ftp.example.org/pub", "ftp://user@host/pub"},
        {"/dev/sda?key=00112233&flags=rw", "/dev/sda?key=&flags=rw"},
        {"///sess/p?x=1", "///host/p?x=1"},
        {"http://h", "http://host/"},
        // a bare flag item does not change what is hidden after it
        {"http://h/p?flag&password=x", "http://host/p?flag&password="},
        // keys as the readers see them: trimmed; case does not protect a secret
        {"http://h/p? Password =x& key=y&keys=z", "http://host/p?Password =& key=&keys=z"},
        {"http://h/p?mail=a@b&password=x", "http://host/p?mail=a@b&password="},
        // a user name given as an item is hidden as the URL's own user is
        {"ftp://h/f?username=jane&user=x", "ftp://host/f?username=&user=x"},
        {"http://h/a@b", "http://host/a@b"},
        {"http://h:0/", "url parser error"},
    };
    for (const auto &r : rows) EXPECT_EQ(hide(r.text), r.shown) << r.text;
    EXPECT_EQ(hide(nullptr), "");
}

TEST(UrlDisplay, NoSecretSurvives)
{
    const char *secrets[] = {"S3cr3tUser", "S3cr3tPw", "S3cr3tHost", "S3cr3tKey", "S3cr3tCookie", "S3cr3tProxy",
                             "S3cr3tFrag", "4711"};
    std::string text = "https://S3cr3tUser:S3cr3tPw@S3cr3tHost:4711/p?password=S3cr3tPw&key=S3cr3tKey"
                       "&cookie=S3cr3tCookie&proxy_url=S3cr3tProxy#S3cr3tFrag";
    std::string shown = hide(text.c_str());
    for (const char *s : secrets) EXPECT_EQ(shown.find(s), std::string::npos) << s << " in " << shown;
    EXPECT_EQ(shown, "https://user:pwd@host:port/p?password=&key=&cookie=&proxy_url=#hash");
}

TEST(UrlDisplayDeathTest, NullOutIsFatal)
{
    EXPECT_EXIT(url_safe_hide_fmt("http://h/", nullptr), testing::ExitedWithCode(254), "out!=NULL");
}
