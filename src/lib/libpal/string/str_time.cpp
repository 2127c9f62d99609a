// Rate and duration texts of the progress line and the summaries; their
// bytes are part of what users (and scripts reading stderr) see.
#include <cstdio>

#include "pal.h"

namespace {

constexpr double kib = 1024.0;
constexpr double mib = kib * 1024.0;
constexpr double gib = mib * 1024.0;

struct rate_row {
    double above;
    const char *fmt;
};

// Walked in order: the first row whose threshold the rate exceeds.
const rate_row rate_tab[] = {
    {gib, "%0.3fGB/S"},
    {mib, "%0.2fMB/S"},
    {kib, "%0.1fKB/S"},
};

} // namespace

char *str_rate_fmt(char *out, size_t size, double bytes_per_sec)
{
    chk_assert_ret(out && size > 0, NULL);
    for (const rate_row &r : rate_tab) {
        if (bytes_per_sec > r.above) {
            str_sprintf_s(out, size, r.fmt, bytes_per_sec / r.above);
            return out;
        }
    }
    str_sprintf_s(out, size, "%0.0fB/S", bytes_per_sec);
    return out;
}

char *str_duration_fmt(char *out, size_t size, double seconds)
{
    chk_assert_ret(out && size > 0, NULL);
    out[0] = '\0';
    if (!(seconds >= 0)) return out;  // negative or not a number

    // Beyond the range of a 64-bit count (an estimate from a stalled rate)
    // the count saturates and the fraction means nothing.
    const bool huge = seconds >= 9.2e18;
    long long s = huge ? 9200000000000000000LL : (long long)seconds;
    double frac = huge ? 0.0 : seconds - (double)s;

    char text[160];
    int n = 0;
    if (s >= 86400) {
        long long days = s / 86400;
        n += snprintf(text + n, sizeof text - n, "%lld day%s ", days, days > 1 ? "s" : "");
        s %= 86400;
    }
    if (s >= 3600) {
        int hours = (int)(s / 3600);
        n += snprintf(text + n, sizeof text - n, "%d hour%s ", hours, hours > 1 ? "s" : "");
        s %= 3600;
    }
    if (s >= 60) {
        int minutes = (int)(s / 60);
        snprintf(text + n, sizeof text - n, "%d minute%s", minutes, minutes > 1 ? "s" : "");
    } else {
        double v = (double)s + frac;
        snprintf(text + n, sizeof text - n, "%0.3f second%s", v, v > 1 ? "s" : "");
    }
    str_safecopy(out, size, text);
    return out;
}
