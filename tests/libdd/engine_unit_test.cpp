// Pieces of the copy engine on their own: error mapping, open flags, the
// fill pattern of damaged chunks, the steps and bytes a job should take, the
// retry decision against a given clock, and the progress texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dd.h"

namespace {

struct ctx_guard {
    dd_ctx *ctx = dd_open();
    ~ctx_guard() { dd_close(ctx); }
};

TEST(EngineUnit, ErrorMapping)
{
    // code, fill check, read (local), read (remote), write (local), write (remote), digest
    struct row {
        int code, fill, rd_file, rd_net, wr_file, wr_net, cal;
    };
    const row rows[] = {
        {-254, 0, -1, -3, -1, -4, -1},  {-250, 0, -1, -3, -1, -4, -1},  {-258, -1, -1, -1, -1, -1, -1},
        {-102, -1, -1, -1, -1, -1, -1}, {-12, -3, -1, -1, -1, -1, -3},  {-152, -3, -1, -3, -1, -1, -3},
        {-8, -3, -1, -3, -1, -1, -3},   {-110, -3, -1, -3, -1, -4, -7}, {-40, -3, -1, -3, -1, -4, -3},
        {-2, -3, -1, -3, -1, -4, -3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(dd_read_fill_check(r.code), r.fill);
        EXPECT_EQ(dd_read_errno(URL_TYPE_FILE, r.code), r.rd_file);
        EXPECT_EQ(dd_read_errno(URL_TYPE_QVP, r.code), r.rd_net);
        EXPECT_EQ(dd_write_errno(URL_TYPE_FILE, r.code), r.wr_file);
        EXPECT_EQ(dd_write_errno(URL_TYPE_HTTP, r.code), r.wr_net);
        EXPECT_EQ(dd_cal_errno_code(r.code), r.cal);
    }
    pl_err e{};
    for (auto [code, want] : {std::pair{-102, -1}, std::pair{-103, -1}, std::pair{-2, -2}, std::pair{-40, -2}}) {
        e.code = code;
        EXPECT_EQ(dd_open_errno(&e), want) << code;
    }
}

TEST(EngineUnit, OpenFlags)
{
    const uint32_t probe_in = DD_IFLAG_PROBE, probe_out = DD_OFLAG_PROBE;
    EXPECT_EQ(dd_in_oflag(probe_in), 0x8081u);
    EXPECT_EQ(dd_in_oflag(0), 0x81u);
    EXPECT_EQ(dd_in_oflag(DD_IFLAG_DIRECT | DD_IFLAG_VSS), 0x100c1u);
    struct row {
        int32_t mode;
        uint32_t flags;
        uint32_t want;
    };
    const row rows[] = {
        {DD_MODE_COPY, probe_out, 0x802c},
        {DD_MODE_COPY, 0, 0x2c},
        {DD_MODE_COPY, DD_OFLAG_DIRECT, 0x6c},
        {DD_MODE_COPY, DD_CONV_NOTRUNC, 0x1c},
        {DD_MODE_COPY, DD_CONV_RESUME | DD_OFLAG_DIRECT | probe_out, 0x805c},
        {DD_MODE_CLEAR, 0, 0x4},
        {DD_MODE_SYNC, DD_OFLAG_DIRECT, 0x44},
        {DD_MODE_DIFF_HASH, probe_out, 0x8001},
        {DD_MODE_DIFF_BIN, DD_OFLAG_DIRECT, 0x1},
        {99, 0, 0x2c},
    };
    for (const row &r : rows) EXPECT_EQ(dd_out_oflag(r.mode, r.flags), r.want) << r.mode << " " << r.flags;
}

TEST(EngineUnit, DamagedChunkFill)
{
    uint8_t buf[100];
    memset(buf, 0x55, sizeof buf);
    dd_bad_fill("AB", buf, 70);
    for (int i = 0; i < 70; i++) {
        int u = i % 32;
        uint8_t want = u == 0 ? 'A' : u == 1 ? 'B' : 0;
        ASSERT_EQ(buf[i], want) << i;
    }
    EXPECT_EQ(buf[70], 0x55);
    dd_bad_fill("", buf, 64);
    for (int i = 0; i < 64; i++) ASSERT_EQ(buf[i], 0) << i;
    char full[33];
    memset(full, 'x', 32);
    full[32] = '\0';
    dd_bad_fill(full, buf, 96);
    for (int i = 0; i < 96; i++) ASSERT_EQ(buf[i], 'x') << i;
}

// Steps and bytes from sizes and offsets: the input's size counts unless a
// fixed-size output holds less; a count caps both; streams stay open-ended.
TEST(EngineUnit, StepsAndBytes)
{
    struct row {
        int64_t in_size, in_off, out_size, out_off;
        int32_t out_type;
        int64_t count;  // -1: none given
        int64_t want_count, want_total;
        bool exact;
    };
    const row rows[] = {
        {100000, 0, 0, 0, BD_SIZE_EXTENSIBLE, -1, 25, 100000, true},
        {100000, 4096, 0, 0, BD_SIZE_EXTENSIBLE, -1, 24, 95904, true},
        {100000, 200000, 0, 0, BD_SIZE_EXTENSIBLE, -1, 0, 0, true},
        {100000, 0, 0, 0, BD_SIZE_EXTENSIBLE, 3, 3, 12288, true},
        {100000, 0, 0, 0, BD_SIZE_EXTENSIBLE, 30, 25, 100000, true},
        {100000, 0, 65536, 0, BD_SIZE_FIXED, -1, 16, 65536, true},
        {100000, 0, 1 << 20, 0, BD_SIZE_FIXED, -1, 25, 100000, true},
        {100000, 0, 65536, 70000, BD_SIZE_FIXED, -1, 0, 0, true},
        {0, 0, 0, 0, BD_SIZE_UNLIMITED, -1, -1, -1, false},
        {0, 0, 0, 0, BD_SIZE_UNLIMITED, 3, 3, 12288, false},
        {0, 0, 65536, 0, BD_SIZE_FIXED, -1, 16, 65536, false},
        {0, 0, 65536, 0, BD_SIZE_FIXED, 2, 2, 8192, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.in_size) + " " + std::to_string(r.out_size) + " " + std::to_string(r.count));
        ctx_guard g;
        dd_ctx *c = g.ctx;
        c->mode = DD_MODE_COPY;
        c->has_in = c->has_out = 1;
        c->ibs = 4096;
        c->in_size = r.in_size;
        c->in_off = r.in_off;
        c->out_size = r.out_size;
        c->out_off = r.out_off;
        c->out_size_type = r.out_type;
        c->count = r.count;
        c->flags = r.count >= 0 ? uint32_t(DD_FLAG_COUNT) : 0u;
        dd_calc_count(c);
        EXPECT_EQ(c->count, r.want_count);
        EXPECT_EQ(c->total, r.want_total);
        EXPECT_EQ(c->total_exact != 0, r.exact);
    }
}

TEST(EngineUnit, RetryByCount)
{
    ctx_guard g;
    dd_ctx *c = g.ctx;
    c->retry_mode = 2;
    c->retry_count = 2;
    c->out_bytes = 1;
    // three retries in a row, the fourth failure ends the job
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 0), 1);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_WRITE, 0), 1);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_OPEN, 0), 1);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 0), 0);
    // a good step starts the count again
    c->retry_tries = 0;
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 0), 1);
}

TEST(EngineUnit, RetryUntilDeadline)
{
    ctx_guard g;
    dd_ctx *c = g.ctx;
    c->retry_mode = 1;
    c->retry_timeout_ms = 60000;
    c->out_bytes = 1;
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 1000), 1);   // the deadline is set: 61000
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 30000), 1);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 61000), 1);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 61001), 0);
    // the clock starts again at the first failure after a good step
    c->retry_tries = 0;
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 100000), 1);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 160000), 1);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 160001), 0);
}

TEST(EngineUnit, NoRetry)
{
    for (int ret : {DD_OK, DD_ERR_FATAL, DD_ERR_DIFF}) {
        ctx_guard g;
        g.ctx->retry_mode = 2;
        g.ctx->retry_count = 5;
        g.ctx->out_bytes = 100;
        EXPECT_EQ(dd_retry_check(g.ctx, ret, 0), 0) << ret;
        EXPECT_EQ(dd_retry_check(g.ctx, DD_ERR_READ, 0), 1);
    }
    ctx_guard g;
    dd_ctx *c = g.ctx;
    c->retry_mode = 2;
    c->retry_count = 5;
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 0), 0) << "nothing moved yet";
    c->out_bytes = 1;
    c->flags = DD_CONV_NOERROR;
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 0), 0) << "noerror";
    c->flags = 0;
    c->retry_mode = 3;
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 0), 0) << "no retry mode";
    c->retry_mode = 2;
    dd_stop(c);
    EXPECT_EQ(dd_retry_check(c, DD_ERR_READ, 0), 0) << "stopped";
    EXPECT_TRUE(c->flags & DD_FLAG_STOP);
    EXPECT_EQ(c->in_cancel.stop.load(), 1);
    EXPECT_EQ(c->out_cancel.stop.load(), 1);
}

// A retried copy goes back to the end of the last step that fully reached
// the output, on both sides.
TEST(EngineUnit, RetryRewind)
{
    ctx_guard g;
    dd_ctx *c = g.ctx;
    c->mode = DD_MODE_COPY;
    c->ibs = 1000;
    c->obs = 3000;
    c->in_size_type = BD_SIZE_EXTENSIBLE;
    c->in_off0 = 500;
    c->out_off0 = 7000;
    c->in_off = 500 + 31000;   // 31 steps read
    c->out_bytes = 30000;      // 10 blocks written, 1000 gathered
    c->out_off = 7000 + 30000;
    c->out_fill = 1000;
    dd_retry_rewind(c);
    EXPECT_EQ(c->in_off, 30500);
    EXPECT_EQ(c->out_off, 37000);
    EXPECT_EQ(c->out_fill, 0);
    EXPECT_EQ(c->r_full, 30);

    c->ibs = 4096;
    c->obs = 1000;
    c->in_off = 500 + 3 * 4096;  // the fourth step failed after writing 2 of its blocks
    c->out_bytes = 3 * 4096 + 2000;
    c->out_off = 7000 + c->out_bytes;
    dd_retry_rewind(c);
    EXPECT_EQ(c->in_off, 500 + 3 * 4096);
    EXPECT_EQ(c->out_off, 7000 + 3 * 4096);
    EXPECT_EQ(c->out_bytes, 3 * 4096);

    // a stream cannot go back
    c->in_size_type = BD_SIZE_UNLIMITED;
    c->in_off = 9999;
    dd_retry_rewind(c);
    EXPECT_EQ(c->in_off, 9999);
}

TEST(EngineUnit, ProgressTexts)
{
    ctx_guard g;
    dd_ctx *c = g.ctx;
    char line[DD_PROGRESS_MAX + 1];
    c->ibs = 1048576;
    c->out_bytes = 3145728;
    c->count = -1;
    dd_progress_text(c, 3, -1, -1, 2097152.0, line, sizeof line);
    EXPECT_STREQ(line, "3145728 bytes (3.0M), 2.00MB/S");
    c->count = 10;
    dd_progress_text(c, 3, -1, -1, 2097152.0, line, sizeof line);
    EXPECT_STREQ(line, "3145728 bytes (3.0M), 2.00MB/S, 3.500 seconds, 30%");
    dd_progress_text(c, 3, -1, 42, 1048576.0, line, sizeof line);
    EXPECT_STREQ(line, "3145728 bytes (3.0M), SLEEP 42S");
    dd_progress_text(c, 3, 123456, -1, 1048576.0, line, sizeof line);
    EXPECT_STREQ(line, "3145728 bytes (3.0M), bad_sector_offset=123456");
    // a resumed copy shows the whole output
    c->flags = DD_CONV_RESUME;
    c->off_count = 10;
    c->all_count = 20;
    dd_progress_text(c, 5, -1, -1, 0.0, line, sizeof line);
    EXPECT_STREQ(line, "3145728 bytes (3.0M), 0B/S, 0.000 second, 75%");
}

}  // namespace

namespace {

// Network devices get the proxy of the options as a query item: the proxy
// name as it is, else the proxy URL in URL-safe Base64 with its NUL; a
// plain path never gets either.
TEST(EngineUnit, ProxyQueryItems)
{
    dd_args a;
    dd_args_default(&a);
    a.proxy = os_strdup("corp px");
    a.proxy_url = os_strdup("http://px.example:3128");
    std::string url(DD_URL_SIZE, '\0');
    char val[512];

    ASSERT_EQ(dd_url_add_proxy("/tmp/some file", &a, url.data()), 0);
    EXPECT_STREQ(url.c_str(), "/tmp/some file");

    ASSERT_EQ(dd_url_add_proxy("qvp://srv/d0", &a, url.data()), 0);
    EXPECT_STREQ(url_get_query(url.c_str(), "proxy", "", val, sizeof val), "corp px");
    EXPECT_FALSE(url_has_query(url.c_str(), "proxy_url"));

    os_free(a.proxy);
    a.proxy = NULL;
    for (const char *dev : {"qvp://srv/d0", "https://web.example/img.raw"}) {
        SCOPED_TRACE(dev);
        ASSERT_EQ(dd_url_add_proxy(dev, &a, url.data()), 0);
        EXPECT_FALSE(url_has_query(url.c_str(), "proxy"));
        ASSERT_NE(url_get_query(url.c_str(), "proxy_url", "", val, sizeof val), nullptr);
        char raw[128];
        int n = str_base64_decode(val, raw, sizeof raw);
        const char want[] = "http://px.example:3128";
        ASSERT_EQ(n, static_cast<int>(sizeof want)) << val;
        EXPECT_EQ(memcmp(raw, want, sizeof want), 0) << val;
    }
    ASSERT_EQ(dd_url_add_proxy("/dev/stdin", &a, url.data()), 0);
    EXPECT_STREQ(url.c_str(), "/dev/stdin");
    dd_args_free(&a);
}

}  // namespace
