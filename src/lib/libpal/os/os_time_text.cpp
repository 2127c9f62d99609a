// Wall-clock texts in local time (log lines, file names, the start-time
// variable). One table row per os_time_type code.
#include <ctime>

#include "pal.h"

namespace {

struct time_fmt {
    const char *fmt;
    bool date;      // year, month and day come first
    int32_t ns_div; // the fraction field: nanoseconds / ns_div
};

const time_fmt time_fmt_tab[] = {
    {"%04d-%02d-%02d %02d:%02d:%02d", true, 1},
    {"%04d-%02d-%02d %02d:%02d:%02d.%03d", true, 1000000},
    {"%04d-%02d-%02d %02d:%02d:%02d.%06d", true, 1000},
    {"%04d-%02d-%02d %02d:%02d:%02d.%09d", true, 1},
    {"%02d:%02d:%02d", false, 1},
    {"%02d:%02d:%02d.%03d", false, 1000000},
    {"%04d%02d%02d%02d%02d%02d", true, 1},
    {"%04d%02d%02d%02d%02d%02d%03d", true, 1000000},
    {"%04d%02d%02d%02d%02d%02d%06d", true, 1000},
};
static_assert(sizeof time_fmt_tab / sizeof time_fmt_tab[0] == OS_TIME_COMPACT_US + 1);

} // namespace

char *os_get_time_type2(const struct tm *tm, int64_t nsec, int type, char *out, size_t size)
{
    chk_assert_ret(out && size > 0, NULL);
    out[0] = '\0';
    chk_assert_ret(tm, out);
    if (type < 0 || type > OS_TIME_COMPACT_US) {
        pl_log(LOG2_ERR, "invalid type=%d\n", type);
        return out;
    }
    const time_fmt &f = time_fmt_tab[type];
    int frac = (int)(nsec / f.ns_div);
    // Formats without a fraction field simply leave the last argument unused.
    if (f.date)
        str_sprintf_s(out, size, f.fmt, tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                      tm->tm_sec, frac);
    else
        str_sprintf_s(out, size, f.fmt, tm->tm_hour, tm->tm_min, tm->tm_sec, frac);
    return out;
}

char *os_get_time_type(int64_t sec, int64_t nsec, int type, char *out, size_t size)
{
    chk_assert_ret(out && size > 0, NULL);
    out[0] = '\0';
    time_t t = (time_t)sec;
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        pl_log(LOG2_ERR, "localtime_r failed, sec=%lld\n", (long long)sec);
        return out;
    }
    return os_get_time_type2(&tm, nsec, type, out, size);
}

char *os_get_time_type_now(int type, char *out, size_t size)
{
    struct timespec ts;
    os_realtime(&ts);
    return os_get_time_type((int64_t)ts.tv_sec, (int64_t)ts.tv_nsec, type, out, size);
}
