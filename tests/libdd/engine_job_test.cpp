// The engine run in this process: set-up errors, a copy through dd_work
// and dd_wait_stop, and the cool-down duty cycle, whose periods the options
// give in minutes on the command line and here in milliseconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "dd.h"

namespace {

class EngineJob : public ::testing::Test {
protected:
    std::string dir, in, out;
    dd_args args{};

    static void SetUpTestSuite() { bd_init(); }

    void SetUp() override
    {
        char tmpl[] = "/tmp/qvdd_engine_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        in = dir + "/in";
        out = dir + "/out";
        FILE *f = fopen(in.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 64 * 1024; i++) fputc((i * 7 + i / 251) & 0xff, f);
        fclose(f);
        dd_args_default(&args);
        args.if_ = os_strdup(in.c_str());
        args.of = os_strdup(out.c_str());
        args.ibs = args.obs = 4096;
    }
    void TearDown() override
    {
        dd_args_free(&args);
        unlink(in.c_str());
        unlink(out.c_str());
        rmdir(dir.c_str());
    }
    std::string read_all(const std::string &p)
    {
        std::string s;
        FILE *f = fopen(p.c_str(), "rb");
        if (!f) return s;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        fclose(f);
        return s;
    }
};

TEST_F(EngineJob, CopyThroughTheWorker)
{
    dd_ctx *ctx = dd_open();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(dd_work(ctx, &args), 0);
    EXPECT_EQ(dd_wait_stop(ctx), 0);
    EXPECT_EQ(dd_close(ctx), 0);
    EXPECT_EQ(read_all(out), read_all(in));
}

TEST_F(EngineJob, SetupErrors)
{
    struct row {
        void (*change)(dd_args *);
        const char *what;
    };
    const row rows[] = {
        {[](dd_args *a) { a->ibs = 0; }, "ibs=0"},
        {[](dd_args *a) { a->obs = -1; }, "obs=-1"},
        // Steps travel as 32-bit lengths: a step of ibs x bs_count beyond
        // that is refused before anything is opened.
        {[](dd_args *a) {
             a->mode = DD_MODE_HASH;
             a->hash_mode = 0x1;
             a->ibs = 1 << 30;
             a->bs_count = 4;
         },
         "hash step of 4 GiB"},
        {[](dd_args *a) {
             a->mode = DD_MODE_CLEAR;
             a->ibs = 1 << 30;
             a->bs_count = 2;
         },
         "clear step of 2 GiB"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        dd_args a = args;
        r.change(&a);
        dd_ctx *ctx = dd_open();
        EXPECT_EQ(dd_work(ctx, &a), 1);
        EXPECT_EQ(ctx->worker, nullptr);
        EXPECT_EQ(dd_wait_stop(ctx), 1) << "without a worker the job has not succeeded";
        dd_close(ctx);
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "set-up errors open nothing";
}

// After each work period the worker rests, printing the seconds left.
TEST_F(EngineJob, CoolDownRestsBetweenWorkPeriods)
{
    dd_ctx *ctx = dd_open();
    ctx->cool_work_ms = 1;
    ctx->cool_rest_ms = 2500;
    ctx->count = -1;
    int64_t now = os_clock_ms();
    ctx->rest_end_ms = now - 100;
    ctx->progress_ms = now - 5000;  // a progress line is due at once
    testing::internal::CaptureStderr();
    int64_t t0 = os_clock_ms();
    int rc = dd_cool_down(ctx);
    int64_t took = os_clock_ms() - t0;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(took, 2500);
    EXPECT_NE(err.find("bytes (0), SLEEP 2S"), std::string::npos) << err;
    EXPECT_GE(ctx->rest_end_ms, t0 + 2500);
    // Inside the work period there is no rest.
    // (no rest: the end of the last rest stays where it was)
    ctx->cool_work_ms = 600000;
    int64_t rest_end = ctx->rest_end_ms;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dd_cool_down(ctx), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx->rest_end_ms, rest_end);
    dd_close(ctx);
}

// The duty cycle inside a whole job: a rest after every work period, the
// countdown on the progress line, and the copy still complete.
TEST_F(EngineJob, CoolDownThroughTheWorker)
{
    // Steps of 32 MiB outlast the 1 ms work period, so each is followed by
    // a rest.
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 64; i++) {
        for (size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k / 4096);
        fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
    args.ibs = args.obs = 32 << 20;
    args.cool_work_ms = 1;
    args.cool_rest_ms = 1500;
    dd_ctx *ctx = dd_open();
    testing::internal::CaptureStderr();
    ASSERT_EQ(dd_work(ctx, &args), 0);
    EXPECT_EQ(dd_wait_stop(ctx), 0);
    std::string err = testing::internal::GetCapturedStderr();
    dd_close(ctx);
    EXPECT_EQ(read_all(out), read_all(in));
    EXPECT_NE(err.find("\r33554432 bytes (32.0M), SLEEP 1S"), std::string::npos) << err;
    EXPECT_NE(err.find("\r67108864 bytes (64.0M), SLEEP 1S"), std::string::npos) << err;
    EXPECT_NE(err.find("\n2+0 records in\n2+0 records out\n67108864 bytes (64.0M) copied, ["), std::string::npos) << err;
}

TEST_F(EngineJob, StopDuringARestEndsAsStopped)
{
    dd_ctx *ctx = dd_open();
    ctx->cool_work_ms = 1;
    ctx->cool_rest_ms = 600000;
    ctx->count = -1;
    ctx->rest_end_ms = os_clock_ms() - 100;
    std::thread stopper([ctx] {
        usleep(300000);
        dd_stop(ctx);
    });
    EXPECT_EQ(dd_cool_down(ctx), DD_ERR_STOPPED);
    stopper.join();
    dd_close(ctx);

    // The same through a whole job: a long rest after the first work
    // period, a stop in it, exit status 8. The input takes far longer than
    // one work period.
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1 << 20, 'q');
    for (int i = 0; i < 16; i++) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    args.cool_work_ms = 1;
    args.cool_rest_ms = 600000;
    args.ibs = args.obs = 512;
    ctx = dd_open();
    ASSERT_EQ(dd_work(ctx, &args), 0);
    for (int i = 0; i < 500 && read_all(out).empty(); i++) usleep(10000);
    usleep(200000);
    dd_stop(ctx);
    EXPECT_EQ(dd_wait_stop(ctx), 8);
    dd_close(ctx);
    std::string got = read_all(out);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 16u << 20);
    EXPECT_EQ(got, read_all(in).substr(0, got.size()));
}

}  // namespace
