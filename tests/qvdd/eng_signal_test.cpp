// Signals on a running copy (a slow input made by the preload library's
// delay per read): SIGINT and SIGTERM stop it with status 8 and leave an
// output that conv=resume completes byte for byte; SIGUSR1 prints the
// summary so far and the copy goes on; a stop also ends a retry pause and a
// damaged-sector re-read.
#include <signal.h>

#include "eng_run.h"

using namespace eng;

namespace {

class EngSignal : public scratch {
protected:
    std::string in, out;
    bytes data;

    void SetUp() override
    {
        scratch::SetUp();
        in = path("in");
        out = path("out");
        data = random_bytes(300000, 77);
        ASSERT_TRUE(write_file(in, data));
    }

    run_opts slow(int delay_us, const std::string &ranges = "", int err = EIO) const
    {
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", in}, {"QV_FI_DELAY_US", std::to_string(delay_us)}, {"QV_FI_RANGES", ranges},
                 {"QV_FI_ERRNO", std::to_string(err)}};
        return o;
    }

    // Waits until the output has grown to at least n bytes.
    bool wait_out(job &j, int64_t n) const
    {
        for (int i = 0; i < 6000; i++) {
            if (file_size(out) >= n) return true;
            if (!j.alive()) return false;
            usleep(10000);
        }
        return false;
    }
};

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

TEST_F(EngSignal, StopLeavesAResumableOutput)
{
    struct stop_case {
        int sig;
        const char *bs;
    };
    const stop_case cases[] = {{SIGINT, "bs=4096"}, {SIGTERM, "ibs=1000 obs=3000"}, {SIGQUIT, "ibs=4096 obs=1000"},
                               {SIGINT, "ibs=1024 obs=1536"}};
    for (const stop_case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + c.bs);
        unlink(out.c_str());
        std::vector<std::string> args{"if=" + in, "of=" + out};
        for (auto &w : split_words(c.bs)) args.push_back(w);
        job j;
        ASSERT_TRUE(start(j, QVDD_BIN, args, slow(20000)));
        ASSERT_TRUE(wait_out(j, 12000)) << j.err_text();
        kill(j.pid, c.sig);
        ASSERT_TRUE(j.wait());
        EXPECT_EQ(j.status, 8) << j.err_text();
        bytes part = read_file(out);
        EXPECT_LT(part.size(), data.size());
        EXPECT_TRUE(part == data.substr(0, part.size())) << "the output must be a prefix of the input";
        EXPECT_NE(j.err_text().find("records out\n"), std::string::npos) << "the summary of a stopped job";

        std::vector<std::string> resume = args;
        resume.push_back("conv=resume");
        run_result r = qvdd(resume);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out) == data);
        EXPECT_NE(r.err.find("offset: " + std::to_string(part.size()) + " "), std::string::npos) << r.err;
    }
}

TEST_F(EngSignal, Usr1PrintsTheSummarySoFar)
{
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + in, "of=" + out, "bs=4096"}, slow(20000)));
    ASSERT_TRUE(wait_out(j, 8192)) << j.err_text();
    kill(j.pid, SIGUSR1);
    ASSERT_TRUE(j.wait_err("need_bytes=")) << j.err_text();
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 0) << j.err_text();
    EXPECT_TRUE(read_file(out) == data);
    std::string err = j.err_text();
    EXPECT_EQ(count_of(err, "records in\n"), 2u) << err;
    // the summary so far says what is still to come; the final one is clean
    size_t need = err.find("need_bytes=");
    size_t last = err.rfind("records in\n");
    EXPECT_LT(need, last);
    EXPECT_EQ(err.find("need_bytes=", last), std::string::npos);
    EXPECT_EQ(summary_head(err), "300000 bytes (293.0K) copied");
}

// A stop during the pause before a re-open ends the job at once with 8.
TEST_F(EngSignal, StopEndsARetryPause)
{
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN,
                      {"if=" + in, "of=" + out, "bs=4096", "retry_open=5", "retry_delay_seconds=600"},
                      slow(0, "50000-50001", ETIMEDOUT)));
    ASSERT_TRUE(j.wait_err("error: Timeout.")) << j.err_text();
    usleep(200000);
    EXPECT_TRUE(j.alive()) << "the job waits to retry";
    kill(j.pid, SIGINT);
    ASSERT_TRUE(j.wait(60)) << "the pause must end with the stop";
    EXPECT_EQ(j.status, 8) << j.err_text();
}

// A stop during the chunked re-read of a damaged block ends the job with 8.
TEST_F(EngSignal, StopEndsADamagedSectorReread)
{
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN,
                      {"if=" + in, "of=" + out, "bs=262144", "conv=bad_read", "bad_skip_sectors=1"},
                      slow(20000, "5000-300000")));
    ASSERT_TRUE(j.wait_err("error: Device i/o error.")) << j.err_text();
    kill(j.pid, SIGTERM);
    ASSERT_TRUE(j.wait(60));
    EXPECT_EQ(j.status, 8) << j.err_text();
}

}  // namespace
