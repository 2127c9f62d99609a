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
        for (int c; (c = fgetc(f)) != EOF;) s += static_cast<char>(c);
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
        {[](dd_args *a) { a->mode = DD_MODE_HASH; }, "hash"},
        {[](dd_args *a) { a->mode = DD_MODE_SYNC; }, "sync"},
        {[](dd_args *a) { a->flags |= DD_STATUS_MD5; }, "status=md5"},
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
    ctx->cool_work_ms = 600000;
    t0 = os_clock_ms();
    EXPECT_EQ(dd_cool_down(ctx), 0);
    EXPECT_LT(os_clock_ms() - t0, 1000);
    dd_close(ctx);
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
