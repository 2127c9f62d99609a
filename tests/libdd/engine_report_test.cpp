// What the engine writes on stderr while and after a job: the progress line
// (rewritten in place, at most once a second, blank-padded over a longer
// previous line, silent under status=noxfer) and the summary with its
// record counts, need_bytes and bad_bytes texts.
#include <gtest/gtest.h>

#include <string>

#include "dd.h"

namespace {

struct ctx_guard {
    dd_ctx *ctx = dd_open();
    ~ctx_guard() { dd_close(ctx); }
};

// One progress call with its stderr.
std::string progress(dd_ctx *c, int64_t steps, int64_t bad_off = -1, int rest_s = -1)
{
    testing::internal::CaptureStderr();
    dd_print_progress(c, steps, bad_off, rest_s);
    return testing::internal::GetCapturedStderr();
}

std::string result(dd_ctx *c, int res)
{
    testing::internal::CaptureStderr();
    dd_print_result(c, res);
    return testing::internal::GetCapturedStderr();
}

TEST(EngineReport, ProgressLineIsRewrittenInPlace)
{
    ctx_guard g;
    dd_ctx *c = g.ctx;
    c->ibs = 4096;
    c->count = -1;
    c->out_bytes = 1000;
    // The first call only starts the clock.
    EXPECT_EQ(progress(c, 1), "");
    EXPECT_GT(c->progress_ms, 0);
    // Within the second nothing more is printed.
    EXPECT_EQ(progress(c, 1), "");

    c->progress_ms -= 2000;
    c->out_bytes = 123456789;
    c->count = 100;
    std::string first = progress(c, 5);
    ASSERT_EQ(first.rfind("\r123456789 bytes (117.7M), ", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 4), ", 5%") << first;
    EXPECT_EQ(first.find('\n'), std::string::npos);
    EXPECT_EQ(c->progress_open, 1);

    // A shorter line is padded with blanks to the previous length.
    c->progress_ms -= 2000;
    std::string second = progress(c, 5, -1, 7);
    std::string text = "\r123456789 bytes (117.7M), SLEEP 7S";
    ASSERT_LT(text.size(), first.size());
    EXPECT_EQ(second, text + std::string(first.size() - text.size(), ' '));

    // A longer line is not cut.
    c->progress_ms -= 2000;
    std::string third = progress(c, 5, 1234567890123LL);
    EXPECT_EQ(third, "\r123456789 bytes (117.7M), bad_sector_offset=1234567890123");

    // The summary ends the open line first.
    std::string sum = result(c, 0);
    EXPECT_EQ(sum.rfind("\n0+0 records in\n0+0 records out\n123456789 bytes (117.7M) copied, [", 0), 0u) << sum;
    EXPECT_EQ(c->progress_open, 0);

    // status=noxfer: no progress line at all.
    c->flags |= DD_STATUS_NOXFER;
    c->progress_ms -= 5000;
    EXPECT_EQ(progress(c, 6), "");
}

TEST(EngineReport, Summary)
{
    ctx_guard g;
    dd_ctx *c = g.ctx;
    c->mode = DD_MODE_COPY;
    c->ibs = c->obs = 4096;
    c->start_ms = os_clock_ms() - 2000;
    c->r_full = 3;
    c->r_part = 1;
    c->w_full = 2;
    c->w_part = 2;
    c->out_bytes = 13000;
    std::string s = result(c, 0);
    EXPECT_EQ(s.rfind("3+1 records in\n2+2 records out\n13000 bytes (12.7K) copied, [", 0), 0u) << s;
    EXPECT_EQ(s.back(), '\n');
    EXPECT_NE(s.find(" seconds], "), std::string::npos) << s;

    // A copy of known size that has not reached its total says what is missing.
    c->total = 20000;
    c->total_exact = 1;
    s = result(c, 0);
    EXPECT_NE(s.find("\033[01;31mneed_bytes=7000 error: Unread completed\n\033[0m"), std::string::npos) << s;
    // A failed job reports no missing bytes.
    s = result(c, DD_ERR_READ);
    EXPECT_EQ(s.find("need_bytes"), std::string::npos) << s;
    EXPECT_NE(s.find("13000 bytes (12.7K) copied, ["), std::string::npos) << s;

    // Damaged sectors: the bad bytes, and the line in the error colour
    // once there are any.
    c->total = -1;
    c->total_exact = 0;
    c->flags |= DD_CONV_BAD_READ;
    s = result(c, 0);
    EXPECT_NE(s.find("\n13000 bytes (12.7K) copied, bad_bytes: 0 (0), ["), std::string::npos) << s;
    c->bad_bytes = 1536;
    s = result(c, 0);
    EXPECT_NE(s.find("\033[01;31m13000 bytes (12.7K) copied, bad_bytes: 1536 (1.5K), ["), std::string::npos) << s;
    // Zero-filled blocks without conv=bad_read are bad bytes too.
    c->flags &= ~DD_CONV_BAD_READ;
    s = result(c, 0);
    EXPECT_NE(s.find("\033[01;31m13000 bytes (12.7K) copied, bad_bytes: 1536 (1.5K), ["), std::string::npos) << s;
    c->bad_bytes = 0;
    s = result(c, 0);
    EXPECT_NE(s.find("\n13000 bytes (12.7K) copied, ["), std::string::npos) << s;

    // A failure before any byte moved prints nothing; "nothing to copy" does.
    c->out_bytes = c->r_full = c->r_part = c->w_full = c->w_part = 0;
    EXPECT_EQ(result(c, DD_ERR_OPEN), "");
    EXPECT_EQ(result(c, DD_ERR_FATAL), "");
    s = result(c, DD_ERR_NO_DATA);
    EXPECT_EQ(s.rfind("0+0 records in\n0+0 records out\n0 bytes (0) copied, [", 0), 0u) << s;
}

}  // namespace
