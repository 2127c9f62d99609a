// Rate, duration and wall-clock texts, byte for byte (the progress line and
// the summaries print them), with strftime as the oracle for the fields
// under fixed time zones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

// Checks on each call that the formatter returns the caller's own buffer, since other tests use
// the return value directly as the text.
std::string rate(double v)
{
    char out[64];
    EXPECT_EQ(str_rate_fmt(out, sizeof out, v), out);
    return out;
}

std::string duration(double v)
{
    // The old content makes a difference for the inputs that yield an empty text, such as -1 or
    // NAN: the formatter has to clear the buffer, not just leave it alone.
    char out[128] = "stale";
    EXPECT_EQ(str_duration_fmt(out, sizeof out, v), out);
    return out;
}

// Runs a test under a fixed time zone and puts the old one back.
class TextTime : public testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv may no longer hold it
        // once setenv runs. Whether TZ existed is kept apart, as an unset TZ and an empty one are
        // different states to restore.
        const char *tz = getenv("TZ");
        had_ = tz != NULL;
        if (had_) old_ = tz;
        use_tz("UTC");
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_tz(const char *tz)
    {
        setenv("TZ", tz, 1);
        // localtime_r is not required to look at TZ again, so a changed variable counts for
        // certain only after tzset.
        tzset();
    }
    static std::string strf(time_t t, const char *fmt)
    {
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[64];
        strftime(buf, sizeof buf, fmt, &tm);
        return buf;
    }
    static std::string text(int64_t sec, int64_t nsec, int type)
    {
        char out[64] = "stale";
        EXPECT_EQ(os_get_time_type(sec, nsec, type, out, sizeof out), out);
        return out;
    }

private:
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST(TextRate, ThresholdsAndDigits)
{
    // A unit begins strictly above its limit, so 1024 is still shown in bytes and 1025 is the
    // first in KB. The decimals grow with the unit, from none for bytes to three for GB, and GB is
    // the largest unit, hence 3000.000GB/S.
    const std::pair<double, const char *> cases[] = {
        {0, "0B/S"},
        {1023.4, "1023B/S"},
        {1024, "1024B/S"},
        {1025, "1.0KB/S"},
        {1536, "1.5KB/S"},
        {1048576, "1024.0KB/S"},
        {1048577, "1.00MB/S"},
        {1.5 * 1048576, "1.50MB/S"},
        {1073741824.0, "1024.00MB/S"},
        {2.5 * 1073741824.0, "2.500GB/S"},
        {3000.0 * 1073741824.0, "3000.000GB/S"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(rate(v), want) << v;

    log_capture cap;
    // "1.5KB/S" is 7 characters and needs 8 bytes with its NUL, so six are too few and the text
    // comes back empty.
    char small[6];
    str_rate_fmt(small, sizeof small, 1536);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("buf_size=6 need_size=8 fmt=[%0.1fKB/S]")) << cap.text();
}

TEST(TextDuration, DaysHoursMinutesOrSeconds)
{
    // Seconds appear only when there is no whole minute: 3659.5 is 1 hour and 59.5 seconds, while
    // 7322.25 loses its last 2.25 seconds behind "2 minutes". Zero parts are left out, and the
    // plural starts above one. The two huge inputs share one text, which is 9.2e18 seconds less a
    // dropped 20, so large values are capped below the 64-bit limit.
    const std::pair<double, const char *> cases[] = {
        {90061.5, "1 day 1 hour 1 minute"},
        {59.25, "59.250 seconds"},
        {1.0, "1.000 second"},
        {1.5, "1.500 seconds"},
        {0, "0.000 second"},
        {0.25, "0.250 second"},
        {60, "1 minute"},
        {119.9, "1 minute"},
        {120, "2 minutes"},
        {3600, "1 hour 0.000 second"},
        {3659.5, "1 hour 59.500 seconds"},
        {7322.25, "2 hours 2 minutes"},
        {86400, "1 day 0.000 second"},
        {86459, "1 day 59.000 seconds"},
        {2 * 86400 + 3 * 3600 + 1.125, "2 days 3 hours 1.125 seconds"},
        {-1, ""},
        {-0.001, ""},
        {NAN, ""},
        {1e30, "106481481481481 days 11 hours 33 minutes"},
        {INFINITY, "106481481481481 days 11 hours 33 minutes"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(duration(v), want) << v;

    log_capture cap;
    // "1 day" alone would fit here, but a text that does not fit whole is dropped whole.
    char small[8] = "stale";
    str_duration_fmt(small, sizeof small, 90061.5);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("buf_size=8")) << cap.text();
}

TEST_F(TextTime, EveryCodeUnderUtc)
{
    const int64_t sec = 1700000000, ns = 123456789;  // 2023-11-14 22:13:20 UTC
    // The index is the type code, so the entries must stay in the order of the OS_TIME codes and
    // reach up to OS_TIME_COMPACT_US. Fractions are cut, not rounded: 123456789 ns ends in
    // .123456, where rounding would give .123457.
    const char *want[] = {
        "2023-11-14 22:13:20",
        "2023-11-14 22:13:20.123",
        "2023-11-14 22:13:20.123456",
        "2023-11-14 22:13:20.123456789",
        "22:13:20",
        "22:13:20.123",
        "20231114221320",
        "20231114221320123",
        "20231114221320123456",
    };
    for (int type = 0; type <= OS_TIME_COMPACT_US; type++) EXPECT_EQ(text(sec, ns, type), want[type]) << type;
    EXPECT_EQ(text(0, 5000000, OS_TIME_DATE_MS), "1970-01-01 00:00:00.005");
    EXPECT_EQ(text(0, 999, OS_TIME_DATE_NS), "1970-01-01 00:00:00.000000999");
}

TEST_F(TextTime, LocalTimeFollowsTheZone)
{
    // In a POSIX TZ text the sign counts westward, so -8 lies east of UTC and +5 lies west:
    // 22:13:20 becomes 06:13:20 of the next day and 17:13:20.
    use_tz("XYZ-8");  // eight hours east of UTC
    EXPECT_EQ(text(1700000000, 0, OS_TIME_DATE), "2023-11-15 06:13:20");
    use_tz("ABC+5");
    EXPECT_EQ(text(1700000000, 0, OS_TIME_TOD), "17:13:20");

    std::mt19937 rng(1);
    for (const char *tz : {"UTC", "XYZ-8", "ABC+5"}) {
        use_tz(tz);
        for (int i = 0; i < 200; i++) {
            // The range runs past 2^31 seconds, so dates after January 2038 are compared too.
            time_t t = (time_t)(rng() % 4000000000u);
            EXPECT_EQ(text(t, 0, OS_TIME_DATE), strf(t, "%Y-%m-%d %H:%M:%S")) << tz << " " << t;
            EXPECT_EQ(text(t, 0, OS_TIME_COMPACT), strf(t, "%Y%m%d%H%M%S")) << tz << " " << t;
        }
    }
}

TEST_F(TextTime, BrokenDownTimeAndBadCodes)
{
    // The fields of struct tm count years from 1900 and months from 0, so 99 and 0 must print as
    // 1999 and 01. They are printed as given, with no zone applied.
    struct tm tm = {};
    tm.tm_year = 99;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    char out[64];
    EXPECT_STREQ(os_get_time_type2(&tm, 6000000, OS_TIME_DATE_MS, out, sizeof out), "1999-01-02 03:04:05.006");
    EXPECT_STREQ(os_get_time_type2(&tm, 6000000, OS_TIME_TOD_MS, out, sizeof out), "03:04:05.006");

    // 9 is the first number past the last code and -1 lies just below the first, so both ends of
    // the range check are tried.
    for (int bad : {9, -1, 100}) {
        log_capture cap;
        strcpy(out, "stale");
        EXPECT_STREQ(os_get_time_type2(&tm, 0, bad, out, sizeof out), "");
        EXPECT_TRUE(cap.contains("invalid type=" + std::to_string(bad))) << cap.text();
    }

    log_capture cap;
    char small[10] = "stale";
    EXPECT_STREQ(os_get_time_type2(&tm, 0, OS_TIME_DATE, small, sizeof small), "");
    EXPECT_TRUE(cap.contains("buf_size=10 need_size=20")) << cap.text();
}

TEST_F(TextTime, NowLiesBetweenTwoClockReadings)
{
    char before[32], now[32], after[32];
    struct timespec t0, t1;
    // The clock is read right before and right after the call, and the formatting waits until
    // later. All three texts cut to microseconds, so the order holds even when they fall into the
    // same one, provided the clock is not set back in between.
    os_realtime(&t0);
    os_get_time_type_now(OS_TIME_COMPACT_US, now, sizeof now);
    os_realtime(&t1);
    os_get_time_type(t0.tv_sec, t0.tv_nsec, OS_TIME_COMPACT_US, before, sizeof before);
    os_get_time_type(t1.tv_sec, t1.tv_nsec, OS_TIME_COMPACT_US, after, sizeof after);
    // 14 digits for date and time plus 6 for the microseconds. The equal width is what makes
    // strcmp a comparison of times.
    ASSERT_EQ(strlen(now), 20u);
    // Same-width digit texts order like the times they show.
    EXPECT_LE(strcmp(before, now), 0);
    EXPECT_LE(strcmp(now, after), 0);
}
