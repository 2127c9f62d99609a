// The URL driver over HTTP and HTTPS: its contract (schemes, control codes,
// read-only), ranged reads against nginx, what the length probe learns and
// how it ends, replies that do not hold the bytes asked, redirects with
// the cookie and credentials kept to their origin, the request URL, time-
// outs and a stop during a stalled transfer.
#include <future>

#include "bd_curl_util.h"

namespace {

constexpr uint32_t RD = OS_FILE_RDONLY;

class BdCurlHttp : public bd_curl_test {
protected:
    void SetUp() override
    {
        bd_curl_test::SetUp();
        QV_NEED_TOOL("/usr/sbin/nginx", "nginx");
        QV_NEED_TOOL("/usr/bin/openssl", "openssl");
        ASSERT_TRUE(pki.make(tmp.dir()));
        ASSERT_TRUE(web.start(tmp.path("web"), &pki)) << nginx_server::slurp(tmp.path("web/error.log"));
        data = url_pattern(7, SIZE);
        ASSERT_TRUE(web.put("f", data));
        setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    }
    static std::vector<std::string> lines(const std::string &s)
    {
        std::vector<std::string> v;
        for (size_t at = 0, e; at < s.size(); at = e + 1) {
            e = s.find('\n', at);
            if (e == std::string::npos) e = s.size();
            v.push_back(s.substr(at, e - at));
        }
        return v;
    }
    static constexpr int64_t SIZE = 1000003;
    test_pki pki;
    nginx_server web;
    std::string data;
};

}  // namespace

TEST(BdCurlProto, SchemesByTableIgnoringCase)
{
    struct row {
        const char *url;
        int bit;
    } rows[] = {
        {"http://h/x", 1},   {"HTTPS://h/x", 2}, {"Ftp://h/x", 4},  {"ftps://h/x", 8},
        {"SCP://h/x", 16},   {"sftp://h/x", 32}, {"file:///x", -1}, {"qvp://h:1/x", -1},
        {"https:/h/x", -1},  {"httpx://h/", -1}, {"/tmp/x", -1},    {"", -1},
        {"sftp:/", -1},
    };
    for (const row &r : rows) EXPECT_EQ(curl_url_proto(r.url), r.bit) << r.url;
    EXPECT_EQ(curl_url_proto(nullptr), -1);
    const bd_drv *d = bd_curl_drv();
    EXPECT_EQ(d->id, (uint32_t)BD_DRV_CURL);
    EXPECT_STREQ(d->name, "curl");
    EXPECT_EQ(d->bdrv_readz, nullptr);
    EXPECT_EQ(d->bdrv_writez, nullptr);
}

// Only read-only opens; nothing reaches the server for any other.
TEST(BdCurlContract, WriteOpensSendNothing)
{
    url_test_clean_env();
    bd_init();
    http_peer peer({});
    ASSERT_TRUE(peer.ok());
    for (uint32_t flags : {(uint32_t)OS_FILE_WRONLY, (uint32_t)OS_FILE_RDWR,
                           (uint32_t)(OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC),
                           (uint32_t)(OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_APPEND)}) {
        std::string msg;
        int code = 0;
        EXPECT_FALSE(bd_test_open(peer.url(), flags, &msg, &code)) << flags;
        EXPECT_EQ(msg, "Only read-only operations are supported");
        EXPECT_EQ(code, -1);
    }
    usleep(100000);
    EXPECT_EQ(peer.connections(), 0);
}

TEST(BdCurlContract, ControlCodesAndWrites)
{
    url_test_clean_env();
    bd_init();
    http_peer peer({.size = 5000});
    ASSERT_TRUE(peer.ok());
    std::string msg;
    auto dev = bd_test_open(peer.url(), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_EQ(bd_size(dev.get()), 5000);
    int32_t codec = -1;
    EXPECT_EQ(bd_ioctl(dev.get(), BLOCK_GET_PACK_CAP, &codec, sizeof codec), 0);
    EXPECT_EQ(codec, 0);
    bd_dev_info info{};
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_BDEV);
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    EXPECT_STREQ(info.type_name, "curl");
    bd_pos_info pos{};
    ASSERT_EQ(bd_get_pos_info(dev.get(), &pos), 0);
    EXPECT_EQ(pos.type, BD_KIND_BDEV);
    EXPECT_STREQ(pos.info, "bd_type=curl");
    EXPECT_EQ(info.size, 5000);
    for (int code : {(int)BLOCK_SYNC, (int)BLOCK_TRUNCATE, (int)BLOCK_FINISH, (int)BLOCK_GET_PACK_PARAM}) {
        int64_t arg[1100] = {};
        EXPECT_EQ(bd_ioctl(dev.get(), code, arg, sizeof arg), -1) << code;
        EXPECT_EQ(bd_get_errno(dev.get()), -37) << code;
        EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.") << code;
    }
    char b[16] = "x";
    EXPECT_EQ(bd_pwrite(dev.get(), b, 1, 0), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -37);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.");
    EXPECT_STREQ(bd_get_type_name(peer.url().c_str()), "curl");
}

// Every read answers the bytes of the served file at its offset, cut at
// the end; the last byte is asked as "N-N", and a read at or past the end
// sends nothing.
TEST_F(BdCurlHttp, RangedReadsMatchTheFile)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        curl_dbg_level dbg;
        log_capture cap;
        std::string msg;
        auto dev = bd_test_open(tls ? web.https() : web.http(), RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_EQ(bd_size(dev.get()), SIZE);
        EXPECT_TRUE(cap.contains("CONTENT_LENGTH_DOWNLOAD ret=0 d=1000003\n")) << cap.text();
        EXPECT_TRUE(cap.contains("CURLOPT_CAINFO ret=0\n")) << cap.text();
        EXPECT_TRUE(cap.contains(tls ? "url=[https://host:port/f]\n" : "url=[http://host:port/f]\n")) << cap.text();
        for (const curl_read_case &c : curl_read_cases(SIZE)) {
            SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.len));
            EXPECT_TRUE(same(rd(dev.get(), c.off, c.len), slice(data, c.off, c.len)));
        }
    }
    // 2 opens, each a probe and one ranged request per read inside the file
    std::string log = web.log_of(2 * 7);
    EXPECT_EQ(count_of(log, "range=[bytes="), 2u * 6) << log;
    EXPECT_EQ(count_of(log, "range=[bytes=1000002-1000002]"), 2u) << log;
}

// The ranges asked, as the server sees them: the last byte is "N-N", a
// read past the end is cut, and a read at or past the end asks nothing.
TEST(BdCurlContract, RangesAsked)
{
    url_test_clean_env();
    bd_init();
    const int64_t size = 70001;
    http_peer peer({.size = size});
    std::string msg;
    auto dev = bd_test_open(peer.url(), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    std::vector<std::string> want{""};  // the probe
    for (const curl_read_case &c : curl_read_cases(size)) {
        std::string b((size_t)c.len, '\xEE');
        int64_t n = bd_pread(dev.get(), b.data(), c.len, c.off);
        int64_t expect = std::max<int64_t>(0, std::min(c.len, size - c.off));
        EXPECT_EQ(n, expect) << c.off;
        b.resize((size_t)std::max<int64_t>(n, 0));
        EXPECT_EQ(b, url_pattern(c.off, expect)) << c.off;
        if (expect > 0) want.push_back("bytes=" + std::to_string(c.off) + "-" + std::to_string(c.off + expect - 1));
    }
    std::vector<std::string> got;
    for (const http_peer::seen &s : peer.requests()) got.push_back(s.range);
    EXPECT_EQ(got, want);
    EXPECT_NE(std::find(got.begin(), got.end(), "bytes=70000-70000"), got.end());
}

TEST_F(BdCurlHttp, NoLengthNoOpen)
{
    ASSERT_TRUE(web.put("empty", ""));
    http_peer chunked({.size = 70000, .no_length = true});
    ASSERT_TRUE(chunked.ok());
    struct row {
        std::string url, msg;
    } rows[] = {
        {web.http("/empty"), "Unknown file size or zero-length file"},
        {web.https("/empty"), "Unknown file size or zero-length file"},
        {chunked.url(), "Unknown file size or zero-length file"},
        {web.http("/none"), "HTTP response code said error (The requested URL returned error: 404)"},
    };
    for (const row &r : rows) {
        std::string msg;
        int code = 0;
        EXPECT_FALSE(bd_test_open(r.url, RD, &msg, &code)) << r.url;
        EXPECT_EQ(msg, r.msg) << r.url;
        EXPECT_EQ(code, -1);
    }
}

// A server that ignores ranges: the read at offset 0 takes the first
// bytes of the whole body, any other read fails and leaves the buffer.
TEST_F(BdCurlHttp, RangeIgnoredIsNeverReadFromTheWrongOffset)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    test_daemon py;
    ASSERT_TRUE(py.start(
        [&](uint16_t port) {
            return std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                            "--directory", web.www, std::to_string(port)};
        },
        tmp.path("py.out")));
    std::string msg;
    auto dev = bd_test_open("http://127.0.0.1:" + std::to_string(py.port()) + "/f", RD, &msg);
    ASSERT_TRUE(dev) << msg;
    ASSERT_EQ(bd_size(dev.get()), SIZE);
    EXPECT_TRUE(same(rd(dev.get(), 0, 1000), data.substr(0, 1000)));
    EXPECT_EQ(rd(dev.get(), 1000, 1000),
              "<-1: server answered 200 to a ranged read at offset 1000 (it ignores ranges)>");
    std::string b(1000, '\xEE');
    EXPECT_EQ(bd_pread(dev.get(), b.data(), 1000, 5000), -1);
    EXPECT_EQ(b, std::string(1000, '\xEE'));
    EXPECT_TRUE(same(rd(dev.get(), 0, SIZE), data));

    // Replies that name another range, none, or more than was asked.
    struct row {
        const char *name;
        http_peer::knobs k;
        std::string want;
    } rows[] = {
        {"shifted", {.size = 100000, .range_shift = 512},
         "<-1: server answered 206 with a range starting at 4608 to a read at offset 4096>"},
        {"no Content-Range", {.size = 100000, .no_content_range = true},
         "<-1: server answered 206 without a Content-Range to a read at offset 4096>"},
        {"longer", {.size = 100000, .extra = 3000}, url_pattern(4096, 1000)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        http_peer peer(r.k);
        auto d = bd_test_open(peer.url(), RD, &msg);
        ASSERT_TRUE(d) << msg;
        std::string buf(1500, '\xEE');
        int64_t n = bd_pread(d.get(), buf.data(), 1000, 4096);
        if (r.want[0] == '<') {
            EXPECT_EQ(n, -1);
            EXPECT_EQ("<-1: " + std::string(bd_get_errstr(d.get())) + ">", r.want);
            EXPECT_EQ(buf, std::string(1500, '\xEE'));
        } else {
            EXPECT_EQ(n, 1000);
            EXPECT_EQ(buf.substr(0, 1000), r.want);
            EXPECT_EQ(buf.substr(1000), std::string(500, '\xEE'));
        }
    }
}

TEST_F(BdCurlHttp, RedirectsUpToSixteenAndNeverToInsecure)
{
    std::string hop15 = "/hop/" + std::string(15, 'a'), hop16 = "/hop/" + std::string(16, 'a');
    struct row {
        std::string url, msg;
    } rows[] = {
        {web.http("/r/f"), ""},
        {web.https("/r/f"), ""},
        {web.http(hop15), ""},  // 16 redirects
        {web.http(hop16), "Number of redirects hit maximum amount (16)"},
        {web.https("/insecure/f"), "redirect from a secure URL to an insecure one [http://host:port/f] refused"},
        {web.http("/other/f"), ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        std::string msg;
        auto dev = bd_test_open(r.url, RD, &msg);
        if (!r.msg.empty()) {
            EXPECT_FALSE(dev);
            EXPECT_EQ(msg, r.msg);
            continue;
        }
        ASSERT_TRUE(dev) << msg;
        EXPECT_EQ(bd_size(dev.get()), SIZE);
        EXPECT_TRUE(same(rd(dev.get(), 12345, 777), data.substr(12345, 777)));
    }
}

// The cookie and the credentials go with every request to the URL's own
// origin, and to no other one.
TEST_F(BdCurlHttp, CookieAndCredentialsStayWithTheirOrigin)
{
    const std::string q = "?cookie=sid%3D1&username=jane&password=Pw-9";
    const std::string auth = "auth=[Basic amFuZTpQdy05]";  // jane:Pw-9
    struct row {
        std::string path;
        bool other;  // the file is fetched from another origin
    } rows[] = {{"/r/f", false}, {"/other/f", true}, {"/otherhost/f", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string msg;
        auto dev = bd_test_open(web.http(r.path) + q, RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_TRUE(same(rd(dev.get(), 100, 100), data.substr(100, 100)));
    }
    // The redirects' own requests carry both; of the requests for /f (a
    // probe and a read each time), those after /r/f carry them, those on
    // port2 and those to localhost do not.
    const std::string p = std::to_string(web.port()) + " ", p2 = std::to_string(web.port2) + " ";
    size_t own = 0, bare = 0, bare2 = 0;
    for (const std::string &line : lines(web.log_of(3 * 4))) {
        SCOPED_TRACE(line);
        bool with = line.find("cookie=[sid=1] " + auth) != std::string::npos;
        bool without = line.find("cookie=[-] auth=[-]") != std::string::npos;
        if (line.empty()) continue;
        EXPECT_TRUE(with != without);
        if (line.find("\"GET /f ") == std::string::npos) {
            EXPECT_TRUE(with && line.rfind(p, 0) == 0);
            continue;
        }
        if (line.rfind(p2, 0) == 0) {
            EXPECT_TRUE(without);
            bare2++;
        } else {
            (with ? own : bare)++;
        }
    }
    EXPECT_EQ(own, 2u);
    EXPECT_EQ(bare, 2u);
    EXPECT_EQ(bare2, 2u);
}

// The request keeps the user's own items byte for byte and in order, and
// none of those the system reads.
TEST_F(BdCurlHttp, RequestTargetKeepsOnlyTheUsersItems)
{
    struct row {
        std::string query, target;
    } rows[] = {
        {"?b=2&a=1&key=&password=Pw-9&cookie=C00kie&x&username=jane&flags=&sector_size=512&vol_idx=0"
         "&sector_off=0&write_timeout=3&wcache_read=&wcache_max_size=&pack=&ftpport=&debug=0&proxy="
         "&z=%41%2f&a=1b&read_timeout=9&connect_timeout=7",
         "/f?b=2&a=1&x&z=%41%2f&a=1b"},
        {"?connect_timeout=5&password=Pw-9", "/f"},
        {"", "/f"},
        {"?alg=&key=&Key=k", "/f?Key=k"},
    };
    size_t n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        std::string msg;
        auto dev = bd_test_open(web.http() + r.query, RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_TRUE(same(rd(dev.get(), 0, 10), data.substr(0, 10)));
        n += 2;  // the probe and the read
        std::string access = web.log_of(n, "access.log");
        EXPECT_NE(access.find("\"GET " + r.target + " HTTP/1.1\" 206"), std::string::npos) << access;
    }
    std::string access = web.log("access.log");
    for (const char *secret : {"Pw-9", "C00kie", "password", "cookie", "key="})
        EXPECT_EQ(access.find(secret), std::string::npos) << secret << "\n" << access;
}

// The probe waits for late headers as long as the device's time-outs
// allow, and ends its transfer as soon as it has the length.
TEST_F(BdCurlHttp, ProbeWaitsForLateHeadersAndStopsAtTheLength)
{
    const int64_t big = 256ll << 20;
    http_peer late({.size = big, .header_delay_ms = 500});
    ASSERT_TRUE(late.ok());
    std::string msg;
    auto dev = bd_test_open(late.url(), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_EQ(bd_size(dev.get()), big);
    EXPECT_TRUE(same(rd(dev.get(), big - 4000, 4000), url_pattern(big - 4000, 4000)));
    std::vector<http_peer::seen> seen = late.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "");
    // What the socket took before the client went: a few buffers, not the body.
    EXPECT_LT(seen[0].sent, 64ll << 20);
    EXPECT_EQ(seen[1].range, "bytes=268431456-268435455");
}

TEST_F(BdCurlHttp, TimeOutsFailWithLibcurlsText)
{
    curl_dbg_level dbg;
    {
        black_hole hole;
        ASSERT_GT(hole.port, 0);
        log_capture cap;
        std::string msg;
        EXPECT_FALSE(bd_test_open("http://127.0.0.1:" + std::to_string(hole.port) + "/f?connect_timeout=1", RD,
                                  &msg));
        EXPECT_EQ(msg.rfind("Timeout was reached", 0), 0u) << msg;
        // one probe, failed at once
        EXPECT_EQ(count_of(cap.text(), "error: Timeout was reached"), 1u) << cap.text();
    }
    http_peer stall({.size = 1 << 20, .stall_at = 1000});
    std::string msg;
    auto dev = bd_test_open(stall.url("/f?read_timeout=1"), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    log_capture cap;
    std::string r = rd(dev.get(), 0, 100000);
    EXPECT_EQ(r.rfind("<-1: Timeout was reached", 0), 0u) << r;
    EXPECT_TRUE(cap.contains("error=Timeout was reached")) << cap.text();
}

// A stop request ends a stalled transfer at once, long before its time-out.
TEST_F(BdCurlHttp, StopEndsAStalledRead)
{
    http_peer stall({.size = 1 << 20, .stall_at = 1000});
    net_abort_ops abort{};
    pl_err err{};
    bd_dev_ptr dev(bd_open2s(stall.url("/f?read_timeout=120").c_str(), RD, &abort, &err));
    ASSERT_TRUE(dev) << pl_err_msg(&err);
    auto f = std::async(std::launch::async, [&] { return rd(dev.get(), 0, 100000); });
    usleep(300000);
    abort.stop.store(1);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), "<-1: " + std::string(verr2str(-70)) + ">");
    EXPECT_EQ(bd_get_errno(dev.get()), -70);
}

// No line the driver logs, down to verb, holds a credential, a cookie or a
// user name: opens, reads, redirects and failures alike.
TEST_F(BdCurlHttp, NoSecretInAnyLogLine)
{
    log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(LOG2_VERB), 0);
    log_capture cap;
    http_peer proxy({.size = 100000});  // serves any target it is asked for
    const std::string p = "http://Prox-User-5:Prox-Pw-2@127.0.0.1:" + std::to_string(proxy.port());
    std::string enc;
    {
        char b64[URL_MAX_LEN];
        ASSERT_GT(str_base64url_encode(p.c_str(), p.size() + 1, b64, sizeof b64), 0);
        enc = b64;
    }
    const std::string q = "?cookie=Ck-Val-3&username=Item-User-8&password=Item-Pw-3";
    for (const std::string &url : {"http://Url-User-7:Url-Pw-1@127.0.0.1:" + std::to_string(web.port()) + "/r/f" + q,
                                   web.https("/insecure/f" + q), web.http("/nothere" + q),
                                   "http://Url-User-7:Url-Pw-1@127.0.0.1:" + std::to_string(web.port()) + "/f" + q +
                                       "&proxy_url=" + enc}) {
        std::string msg;
        auto dev = bd_test_open(url, RD, &msg);
        if (dev) {
            EXPECT_EQ(rd(dev.get(), 7, 7).size(), 7u);
        }
        for (const char *s : {"Url-User-7", "Url-Pw-1", "Ck-Val-3", "Item-User-8", "Item-Pw-3", "Prox-User-5",
                              "Prox-Pw-2"})
            EXPECT_EQ(msg.find(s), std::string::npos) << msg;
    }
    EXPECT_FALSE(proxy.requests().empty());
    std::string all = cap.text();
    EXPECT_NE(all.find("url=["), std::string::npos);
    for (const char *s : {"Url-User-7", "Url-Pw-1", "Ck-Val-3", "Item-User-8", "Item-Pw-3", "Prox-User-5", "Prox-Pw-2"})
        EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
    log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(LOG2_DBG), 0);
}
