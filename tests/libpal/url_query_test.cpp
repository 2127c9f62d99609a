// URL query items: finding, reading decoded values, the four set modes,
// refusals and their log lines, adding items and sub-paths.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

std::string get(const char *url, const char *key, const char *def = "DEF")
{
    char out[URL_MAX_LEN];
    return url_get_query(url, key, def, out, sizeof(out));
}

// Runs url_set_query on a copy of url in a full-size buffer.
int set(const char *url, const char *key, const char *val, int escape, int mode, std::string *result)
{
    char buf[URL_MAX_LEN];
    str_safecopy(buf, sizeof(buf), url);
    int rc = url_set_query(buf, key, val, escape, mode);
    *result = buf;
    return rc;
}

}  // namespace

TEST(UrlQuery, ReadsDecodedValues)
{
    struct row {
        const char *url, *key, *want;
    } rows[] = {
        {"http://h/p?a=1&b=x%20y", "a", "1"},
        {"http://h/p?a=1&b=x%20y", "b", "x y"},
        {"http://h/p?a=1&b=x%20y", "c", "DEF"},
        {"http://h/p?a=1", "A", "DEF"},
        {"http://h/p?ab=1", "a", "DEF"},
        {"http://h/p? a = 1 &b=2", "a", "1"},
        {"http://h/p?a=&b=2", "a", ""},
        {"http://h/p?a=b=c", "a", "b=c"},
        {"http://h/p?a=1&a=2", "a", "1"},
        {"http://h/p?a=%zz%4", "a", "zz"},
        {"http://h/p?a=1+2", "a", "1+2"},
        {"/dev/sda?sector_size=4096&flags=rw", "flags", "rw"},
        {"sector_size=512", "sector_size", "512"},
        // an item without '=' does not hide the items after it
        {"http://h/p?flag&b=2", "b", "2"},
        {"http://h/p?a=1&flag&&b=2", "b", "2"},
        {"http://h/p?flag", "flag", "DEF"},
        {"http://h/p", "a", "DEF"},
    };
    for (const auto &r : rows) EXPECT_EQ(get(r.url, r.key), r.want) << r.url << " " << r.key;
    EXPECT_EQ(get(nullptr, "a"), "DEF");
    EXPECT_EQ(get("http://h/p", "a", nullptr), "");
}

TEST(UrlQuery, NumbersAndPresence)
{
    EXPECT_EQ(url_get_query_int("http://h/?n=12", "n", 7), 12);
    EXPECT_EQ(url_get_query_int("http://h/?n=-3&m=1", "n", 7), -3);
    EXPECT_EQ(url_get_query_int("http://h/?n=", "n", 7), 7);  // present but empty
    EXPECT_EQ(url_get_query_int("http://h/?m=1", "n", 7), 7);
    EXPECT_EQ(url_get_query_int("http://h/?flag&n=5", "n", 7), 5);
    std::string long_value = "http://h/?n=" + std::string(64, '1');
    {
        log_capture cap;
        EXPECT_EQ(url_get_query_int(long_value.c_str(), "n", 7), 7);
    }
    EXPECT_EQ(url_get_query_int64("http://h/?n=-9223372036854775808", "n", 1), INT64_MIN);
    EXPECT_EQ(url_get_query_int64("http://h/", "n", 42), 42);
    EXPECT_EQ(url_get_query_size("http://h/?s=4k", "s", 1), 4096u);
    EXPECT_EQ(url_get_query_size("http://h/?s=%31M", "s", 1), 1048576u);
    EXPECT_EQ(url_get_query_size("http://h/?t=1", "s", 9), 9u);

    EXPECT_TRUE(url_has_query("http://h/?a=", "a"));
    EXPECT_TRUE(url_has_query("http://h/?x&a=1", "a"));
    EXPECT_FALSE(url_has_query("http://h/?a", "a"));
    EXPECT_FALSE(url_has_query("http://h/?b=1", "a"));
    EXPECT_FALSE(url_has_query(nullptr, "a"));

    char out[16];
    EXPECT_EQ(url_query_get("a=1&b=%41", "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "A");
    EXPECT_EQ(url_query_get("a=1", "b", out, sizeof(out)), -1);
}

TEST(UrlQuery, KeyValueLists)
{
    char out[64];
    EXPECT_EQ(str_kv_get("a=1; b = two ;c=3", ";", "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "two");
    EXPECT_EQ(str_kv_get("a=1; b = two ;c=3", ";", "d", out, sizeof(out)), -1);
    EXPECT_EQ(str_kv_get_chr("host:h1,port:80", ",", "port", out, sizeof(out), ':'), 0);
    EXPECT_STREQ(out, "80");
    EXPECT_EQ(str_kv_get_chr("nosep,port:80", ",", "port", out, sizeof(out), ':'), 0);
    EXPECT_STREQ(out, "80");

    const char *lines = "name=[disk one]\nmodel=[x [y] z]\nbad=[open\nempty=[]\n";
    EXPECT_EQ(str_kv_get_bracket(lines, "name", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "disk one");
    EXPECT_EQ(str_kv_get_bracket(lines, "model", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x [y] z");
    EXPECT_EQ(str_kv_get_bracket(lines, "empty", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(str_kv_get_bracket(lines, "bad", out, sizeof(out)), -1);
    EXPECT_EQ(str_kv_get_bracket(lines, "none", out, sizeof(out)), -1);
    char tiny[8];
    EXPECT_EQ(str_kv_get_bracket(lines, "name", tiny, sizeof(tiny)), -1);
    EXPECT_EQ(str_kv_get_bracket(lines, "model", tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "x [y] z");
}

TEST(UrlQuery, OverLongItemsEndTheSearchWithoutShowingValues)
{
    log_capture cap;
    std::string list = "cookie=" + std::string(URL_MAX_LEN, 'S') + "&a=1";
    char out[64];
    EXPECT_EQ(str_kv_get(list.c_str(), "&", "a", out, sizeof(out)), -1);
    EXPECT_TRUE(cap.contains("need_len=8200 req_len=8192 head=[cookie]\n")) << cap.text();
    EXPECT_FALSE(cap.contains("SSS"));

    // a found value too long for out: out empty, the value never logged
    cap.clear();
    EXPECT_EQ(str_kv_get("password=LongSecretValue", "&", "password", out, 8), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("key=[password] buf_size=8 need_size=16"));
    EXPECT_FALSE(cap.contains("LongSecret"));
    EXPECT_EQ(get("http://h/?password=LongSecretValue", "password").size(), 15u);
}

TEST(UrlSetQuery, FourModes)
{
    struct row {
        const char *url, *key, *val;
        int mode;
        const char *want;
    } rows[] = {
        // set_always
        {"http://h/p", "a", "1", URL_SET_ALWAYS, "http://h/p?a=1"},
        {"http://h/p?", "a", "1", URL_SET_ALWAYS, "http://h/p?a=1"},
        {"http://h/p?b=2", "a", "1", URL_SET_ALWAYS, "http://h/p?b=2&a=1"},
        {"http://h/p?a=0&b=2&a=9", "a", "1", URL_SET_ALWAYS, "http://h/p?a=1&b=2&a=1"},
        {"http://h/p?ab=0", "a", "1", URL_SET_ALWAYS, "http://h/p?ab=0&a=1"},
        {"http://h/p?b=2&b=2&a=0", "a", "1", URL_SET_ALWAYS, "http://h/p?b=2&a=1"},
        {"/dev/sda", "sector_size", "4096", URL_SET_ALWAYS, "/dev/sda?sector_size=4096"},
        {"http://h/p?flag&b=2", "a", "x y&z", URL_SET_ALWAYS, "http://h/p?flag&b=2&a=x%20y%26z"},
        // set_not_exist
        {"http://h/p?a=0&b=2", "a", "1", URL_SET_NOT_EXIST, "http://h/p?a=0&b=2"},
        {"http://h/p?b=2", "a", "1", URL_SET_NOT_EXIST, "http://h/p?b=2&a=1"},
        {"http://h/p", "a", "1", URL_SET_NOT_EXIST, "http://h/p?a=1"},
        // set_exist
        {"http://h/p?a=0&b=2", "a", "1", URL_SET_EXIST, "http://h/p?a=1&b=2"},
        {"http://h/p?b=2", "a", "1", URL_SET_EXIST, "http://h/p?b=2"},
        {"http://h/p", "a", "1", URL_SET_EXIST, "http://h/p"},
        {"http://h/p?", "a", "1", URL_SET_EXIST, "http://h/p"},
        // del_exist
        {"http://h/p?a=0&b=2&a=9&c=3", "a", "", URL_DEL_EXIST, "http://h/p?b=2&c=3"},
        {"http://h/p?a=0", "a", "", URL_DEL_EXIST, "http://h/p"},
        {"http://h/p?b=2", "a", "", URL_DEL_EXIST, "http://h/p?b=2"},
        {"http://h/p", "a", "", URL_DEL_EXIST, "http://h/p"},
    };
    for (const auto &r : rows) {
        std::string res;
        EXPECT_EQ(set(r.url, r.key, r.val, 1, r.mode, &res), 0) << r.url;
        EXPECT_EQ(res, r.want) << r.url << " mode " << r.mode;
    }
    // what was set reads back
    std::string res;
    ASSERT_EQ(set("http://h/p?b=2", "v", "a b&c=d#%?", 1, URL_SET_ALWAYS, &res), 0);
    EXPECT_EQ(get(res.c_str(), "v"), "a b&c=d#%?");
    EXPECT_EQ(get(res.c_str(), "b"), "2");
}

TEST(UrlSetQuery, WrappersAndModeNames)
{
    char url[URL_MAX_LEN] = "qvp://h/v";
    EXPECT_EQ(url_set_query_str(url, "a", "x y"), 0);
    EXPECT_EQ(url_set_query_str2(url, "b", "2"), 0);
    EXPECT_EQ(url_set_query_str_mode(url, "a", "z", URL_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_set_query_int(url, "n", -5), 0);
    EXPECT_EQ(url_set_query_int_mode(url, "n", 6, URL_SET_EXIST), 0);
    EXPECT_EQ(url_set_query_int64(url, "big", INT64_MIN), 0);
    EXPECT_EQ(url_set_query_int64_mode(url, "big2", 1, URL_SET_EXIST), 0);
    EXPECT_STREQ(url, "qvp://h/v?a=x%20y&b=2&n=6&big=-9223372036854775808");
    EXPECT_EQ(url_del_query(url, "b"), 0);
    EXPECT_STREQ(url, "qvp://h/v?a=x%20y&n=6&big=-9223372036854775808");

    EXPECT_STREQ(url_set_query_mode_name(1), "set_always");
    EXPECT_STREQ(url_set_query_mode_name(2), "set_not_exist");
    EXPECT_STREQ(url_set_query_mode_name(3), "set_exist");
    EXPECT_STREQ(url_set_query_mode_name(4), "del_exist");
    EXPECT_STREQ(url_set_query_mode_name(7), "unkown(7)");
}

TEST(UrlSetQuery, RefusalsLeaveTheUrlAndAreLogged)
{
    struct row {
        const char *key, *val;
        int escape, mode;
        const char *err;
    } rows[] = {
        {nullptr, "1", 1, 1, "error: key or val cannot be null\n"},
        {"a", nullptr, 1, 1, "error: key or val cannot be null\n"},
        {"", "1", 1, 1, "error: key cannot be empty\n"},
        {"a=b", "1", 1, 1, "error: key cannot contain [;/\\\"'?:@# &=]\n"},
        {"a b", "1", 1, 1, "error: key cannot contain [;/\\\"'?:@# &=]\n"},
        {"a;", "1", 1, 1, "key cannot contain"},
        {"a/", "1", 1, 1, "key cannot contain"},
        {"a\\", "1", 1, 1, "key cannot contain"},
        {"a\"", "1", 1, 1, "key cannot contain"},
        {"a'", "1", 1, 1, "key cannot contain"},
        {"a?", "1", 1, 1, "key cannot contain"},
        {"a:", "1", 1, 1, "key cannot contain"},
        {"a@", "1", 1, 1, "key cannot contain"},
        {"a#", "1", 1, 1, "key cannot contain"},
        {"a&", "1", 1, 1, "key cannot contain"},
        {"a", "x&y", 0, 1, "error: escape_val cannot contain [&]\n"},
        {"a", "", 1, 1, "error: val cannot be empty\n"},
        {"a", "", 0, 3, "error: val cannot be empty\n"},
        {"a", "1", 1, 9, "mode=[unkown(9)] error: mode invalid\n"},
    };
    const char *url = "qvp://admin:pw@h:6688/v?a=0&key=K3y";
    for (const auto &r : rows) {
        log_capture cap;
        std::string res;
        EXPECT_EQ(set(url, r.key, r.val, r.escape, r.mode, &res), -1) << r.err;
        EXPECT_EQ(res, url);
        EXPECT_TRUE(cap.contains(r.err)) << cap.text();
        // the URL shows in its display form only
        EXPECT_TRUE(cap.contains("url=[qvp://user:pwd@host:port/v?a=0&key=]")) << cap.text();
        EXPECT_FALSE(cap.contains("K3y"));
    }
    log_capture cap;
    std::string res;
    EXPECT_EQ(set(url, "a", "1&2", 0, 1, &res), -1);
    EXPECT_TRUE(cap.contains("key=[a] val=[1&2] escape=[0] mode=[set_always]"));
    // the value of a secret key is left out of the line
    for (const char *k : {"password", "key", "cookie", "proxy_url", "username"}) {
        cap.clear();
        EXPECT_EQ(set(url, k, "Pa55&word", 0, 1, &res), -1);
        EXPECT_TRUE(cap.contains(std::string("key=[") + k + "] val=[] escape=[0]")) << cap.text();
        EXPECT_FALSE(cap.contains("Pa55"));
    }
}

TEST(UrlSetQuery, EscapedValueTooLongIsEmptyAndRefused)
{
    log_capture cap;
    std::string v(3000, ' ');  // 9001 bytes escaped
    std::string res;
    EXPECT_EQ(set("http://h/", "a", v.c_str(), 1, 1, &res), -1);
    EXPECT_EQ(res, "http://h/");
    EXPECT_TRUE(cap.contains("expr[rlen<=bsize]: chk_assert failed\n"));
    EXPECT_TRUE(cap.contains("error: val cannot be empty\n"));
}

TEST(UrlSetQuery, ResultThatDoesNotFitLeavesTheUrl)
{
    log_capture cap;
    std::string url = "http://h/" + std::string(URL_MAX_LEN - 20, 'p') + "?b=1";
    std::string res;
    EXPECT_EQ(set(url.c_str(), "a", "123456789", 1, 1, &res), -1);
    EXPECT_EQ(res, url);
    EXPECT_TRUE(cap.contains("error: url too long\n"));
    EXPECT_EQ(set(url.c_str(), "a", "1234", 1, 1, &res), -1);  // one byte short
    EXPECT_EQ(set(url.c_str(), "a", "123", 1, 1, &res), 0);
    EXPECT_EQ(res, url + "&a=123");
}

TEST(UrlSetQuery, Base64ValueCarriesAnyText)
{
    char url[URL_MAX_LEN] = "http://h/f";
    ASSERT_EQ(url_set_query_base64(url, "proxy_url", "http://u:p@proxy:8080"), 0);
    // python3: base64.urlsafe_b64encode(b"http://u:p@proxy:8080\0"), '=' -> ','
    EXPECT_STREQ(url, "http://h/f?proxy_url=aHR0cDovL3U6cEBwcm94eTo4MDgwAA,,");
    char raw[URL_MAX_LEN];
    url_get_query(url, "proxy_url", nullptr, raw, sizeof(raw));
    char dec[64];
    ASSERT_EQ(str_base64_decode(raw, dec, sizeof(dec)), 22);
    EXPECT_STREQ(dec, "http://u:p@proxy:8080");
    char shown[URL_MAX_LEN];
    EXPECT_STREQ(url_safe_hide_fmt(url, shown), "http://host/f?proxy_url=");

    log_capture cap;
    std::string big(6200, 'x');  // encodes to 8272 characters
    EXPECT_EQ(url_set_query_base64(url, "p", big.c_str()), -1);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

TEST(UrlEdit, AddQueryAndPath)
{
    struct row {
        const char *url, *item, *want;
    } add_rows[] = {
        {"http://h/p", "x=1", "http://h/p?x=1"},
        {"http://h/p?a=1", "x=1", "http://h/p?a=1&x=1"},
        {"/dev/sda", "flag", "/dev/sda?flag"},
    };
    for (const auto &r : add_rows) {
        char url[URL_MAX_LEN];
        str_safecopy(url, sizeof(url), r.url);
        EXPECT_EQ(url_add_query(url, r.item), 0);
        EXPECT_STREQ(url, r.want);
    }
    struct row path_rows[] = {
        {"http://h/a?x=1", "b", "http://h/a/b?x=1"},
        {"http://h/a?x=1", "/c", "http://h/a/c?x=1"},
        {"http://h/a", "d/e", "http://h/a/d/e"},
        {"http://h/a", "\\d", "http://h/a\\d"},
        {"/mnt/img", "part1?y=2", "/mnt/img/part1?y=2"},
    };
    for (const auto &r : path_rows) {
        char url[URL_MAX_LEN];
        str_safecopy(url, sizeof(url), r.url);
        EXPECT_EQ(url_add_path(url, r.item), 0);
        EXPECT_STREQ(url, r.want);
    }

    log_capture cap;
    std::string full = "http://h/" + std::string(URL_MAX_LEN - 12, 'p');
    char url[URL_MAX_LEN];
    str_safecopy(url, sizeof(url), full.c_str());
    EXPECT_EQ(url_add_query(url, "x=1"), -1);
    EXPECT_EQ(url_add_path(url, "more"), -1);
    EXPECT_EQ(full, url);
}
