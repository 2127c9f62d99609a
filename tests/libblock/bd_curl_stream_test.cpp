// The URL driver's streams: a read that continues the last one opens one
// transfer for the rest of the resource, and the reads after it take their
// bytes from it. Checked by the bytes read and by the ranges the server
// saw: a seek ends the stream, a stream reply that is refused or cut never
// gives wrong bytes (a ranged read takes over), a stop or a time-out ends
// a stalled stream's read, and a slow reader trips no time-out.
#include <future>

#include "bd_curl_util.h"

namespace {

constexpr uint32_t RD = OS_FILE_RDONLY;

std::vector<std::string> ranges_of(http_peer &peer)
{
    std::vector<std::string> v;
    for (const http_peer::seen &s : peer.requests()) v.push_back(s.range);
    return v;
}

std::string exact(int64_t a, int64_t n)
{
    return "bytes=" + std::to_string(a) + "-" + std::to_string(a + n - 1);
}

std::string open_from(int64_t a)
{
    return "bytes=" + std::to_string(a) + "-";
}

class BdCurlStream : public bd_curl_test {};

}  // namespace

// Reads of many sizes, one byte to 128 KiB, read the whole file and a seek
// in the middle: each run of sequential reads is one ranged read and one
// stream, over http and https.
TEST_F(BdCurlStream, SequentialReadsOverNginx)
{
    QV_NEED_TOOL("/usr/sbin/nginx", "nginx");
    QV_NEED_TOOL("/usr/bin/openssl", "openssl");
    test_pki pki;
    nginx_server web;
    ASSERT_TRUE(pki.make(tmp.dir()));
    ASSERT_TRUE(web.start(tmp.path("web"), &pki)) << nginx_server::slurp(tmp.path("web/error.log"));
    const int64_t size = 1000003;
    const std::string data = url_pattern(11, size);
    ASSERT_TRUE(web.put("f", data));
    setenv("QV_CA_FILE", pki.ca.c_str(), 1);
    const std::vector<int64_t> lens = {70001, 1, 4096, 131072, 3, 65536};
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::string msg;
        auto dev = bd_test_open(tls ? web.https("/r/f") : web.http("/r/f"), RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_TRUE(same(walk(dev.get(), 0, size, lens), data));
        EXPECT_TRUE(same(rd(dev.get(), 5000, 1000), data.substr(5000, 1000)));
        EXPECT_TRUE(same(walk(dev.get(), 6000, 300000, lens), data.substr(6000, 294000)));
        EXPECT_TRUE(same(rd(dev.get(), size - 1, 1), data.substr(size - 1)));
    }
    // per scheme: the probe, then the ranged read and the stream of each
    // run, and the last byte; every request went through the redirect
    std::string log = web.log_of(2 * 12);
    EXPECT_EQ(count_of(log, "\"GET /r/f "), 2u * 6) << log;
    std::vector<std::string> got, want;
    for (size_t at = 0, e; (e = log.find('\n', at)) != std::string::npos; at = e + 1) {
        std::string line = log.substr(at, e - at);
        if (line.find("\"GET /f ") == std::string::npos) continue;
        size_t a = line.find("range=[") + 7;
        got.push_back(line.substr(a, line.find(']', a) - a));
    }
    for (int i = 0; i < 2; i++)
        for (const std::string &r : {std::string("-"), exact(0, 70001), open_from(70001), exact(5000, 1000),
                                     open_from(6000), exact(size - 1, 1)})
            want.push_back(r);
    std::sort(got.begin(), got.end());  // an ended stream is logged when nginx sees the close
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// What the server answers to the stream's request: a 206 from the offset
// serves every read after it; a reply that is refused, or one cut in the
// middle, hands its read to a ranged transfer. The bytes are the file's in
// every case.
TEST_F(BdCurlStream, RepliesTheStreamCannotUse)
{
    const int64_t size = 1 << 20, n = 65536;
    auto exact_from = [&](int64_t a) {
        std::vector<std::string> v;
        for (; a < size; a += n) v.push_back(exact(a, n));
        return v;
    };
    // The cut: the stream from n closes after half its length; the read
    // that runs past that point is read again by itself.
    const int64_t cut = n + ((size - n) / 2) / n * n;
    struct row {
        const char *name;
        http_peer::knobs k;
        std::vector<std::string> ranges;  // after the probe and the first read
    } rows[] = {
        {"206 from the offset", {.size = size}, {open_from(n)}},
        {"200 to the stream", {.size = size, .open_ignored = true}, {}},
        {"206 from another offset", {.size = size, .open_shift = 512}, {}},
        {"cut mid-stream", {.size = size, .break_at_request = 1}, {open_from(n), exact(cut, n), open_from(cut + n)}},
    };
    rows[1].ranges = exact_from(n);
    rows[1].ranges.insert(rows[1].ranges.begin(), open_from(n));
    rows[2].ranges = rows[1].ranges;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        curl_dbg_level dbg;
        log_capture cap;
        http_peer peer(r.k);
        ASSERT_TRUE(peer.ok());
        std::string msg;
        auto dev = bd_test_open(peer.url(), RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_TRUE(same(walk(dev.get(), 0, size, {n}), url_pattern(0, size)));
        std::vector<std::string> want = {"", exact(0, n)};
        want.insert(want.end(), r.ranges.begin(), r.ranges.end());
        EXPECT_EQ(ranges_of(peer), want);
        EXPECT_FALSE(cap.contains("error=")) << cap.text();
    }
}

// A stop request ends a read that waits on a stalled stream, long before
// its time-out; the reads before it were served by the stream.
TEST_F(BdCurlStream, StopEndsAStalledStream)
{
    const int64_t n = 65536;
    http_peer peer({.size = 1 << 20, .stall_at = 300000});
    ASSERT_TRUE(peer.ok());
    net_abort_ops abort{};
    pl_err err{};
    bd_dev_ptr dev(bd_open2s(peer.url("/f?read_timeout=120").c_str(), RD, &abort, &err));
    ASSERT_TRUE(dev) << pl_err_msg(&err);
    std::atomic<int> served{0};
    auto f = std::async(std::launch::async, [&] {
        for (int64_t off = 0;; off += n) {
            std::string b = rd(dev.get(), off, n);
            if (b != url_pattern(off, n)) return b;
            served++;
        }
    });
    // the first read, then the stream's bytes up to the stall: 4 reads
    for (int i = 0; i < 2000 && served.load() < 5; i++) usleep(10000);
    usleep(300000);
    abort.stop.store(1);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), "<-1: " + std::string(verr2str(-70)) + ">");
    EXPECT_EQ(bd_get_errno(dev.get()), -70);
    EXPECT_EQ(served.load(), 5);
    EXPECT_EQ(ranges_of(peer), (std::vector<std::string>{"", exact(0, n), open_from(n)}));
}

// The read time-out is each read's own: a reader slower than it keeps its
// stream, a stream that stalls fails the read waiting on it once its time
// is up, and the next read goes by a ranged transfer of its own.
TEST_F(BdCurlStream, TimeOutsAreEachReadsOwn)
{
    const int64_t n = 65536;
    {
        http_peer peer({.size = 1 << 20});
        std::string msg;
        auto dev = bd_test_open(peer.url("/f?read_timeout=1"), RD, &msg);
        ASSERT_TRUE(dev) << msg;
        for (int64_t off = 0; off < 4 * n; off += n) {
            if (off >= 2 * n) usleep(1500000);
            EXPECT_TRUE(same(rd(dev.get(), off, n), url_pattern(off, n))) << off;
        }
        EXPECT_EQ(ranges_of(peer), (std::vector<std::string>{"", exact(0, n), open_from(n)}));
    }
    curl_dbg_level dbg;
    log_capture cap;
    http_peer stall({.size = 1 << 20, .stall_at = 100000});
    std::string msg;
    auto dev = bd_test_open(stall.url("/f?read_timeout=1"), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_TRUE(same(rd(dev.get(), 0, n), url_pattern(0, n)));
    std::string r = rd(dev.get(), n, n);  // the stream stalls after 100000 bytes
    EXPECT_TRUE(same(r, url_pattern(n, n)));
    r = rd(dev.get(), 2 * n, n);
    EXPECT_EQ(r.rfind("<-1: Timeout was reached", 0), 0u) << r;
    EXPECT_TRUE(cap.contains("error=Timeout was reached")) << cap.text();
    EXPECT_TRUE(same(rd(dev.get(), 2 * n, n), url_pattern(2 * n, n)));
    EXPECT_EQ(ranges_of(stall), (std::vector<std::string>{"", exact(0, n), open_from(n), exact(2 * n, n)}));
}

// A server that gives up on a reader that takes its time (nginx's
// send_timeout) closes the stream; the reads after the pause get their
// bytes all the same, from what had arrived and then from a new stream.
TEST_F(BdCurlStream, ServerGivingUpOnASlowReader)
{
    QV_NEED_TOOL("/usr/sbin/nginx", "nginx");
    nginx_server web;
    ASSERT_TRUE(web.start(tmp.path("web"), nullptr, "send_timeout 1s;\n"))
        << nginx_server::slurp(tmp.path("web/error.log"));
    // more than the sockets between the two ends hold
    const int64_t size = 64ll << 20, n = 2 << 20;
    const std::string data = url_pattern(13, size);
    ASSERT_TRUE(web.put("f", data));
    std::string msg;
    auto dev = bd_test_open(web.http(), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_TRUE(same(walk(dev.get(), 0, 2 * n, {n}), data.substr(0, 2 * n)));
    usleep(2500000);
    EXPECT_TRUE(same(walk(dev.get(), 2 * n, size, {n}), data.substr(2 * n)));
    std::string log = web.log_of(4);
    // open ranges: the stream nginx closed, and the one after it
    EXPECT_GE(count_of(log, "-] cookie="), 2u) << log;
    EXPECT_NE(log.find("range=[bytes=" + std::to_string(n) + "-]"), std::string::npos) << log;
}
