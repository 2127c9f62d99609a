// Placeholder logger: writes the formatted message to standard error.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "log2.h"

static log2_line_cb g_info_cb, g_err_cb;

int log2_printf(log2_inst *, uint32_t level, const char *, const char *, int, const char *, const char *fmt, ...)
{
    int saved = errno;
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    int lv = (int)(level & 0xff);
    if (g_info_cb && g_err_cb) (lv <= 4 ? g_err_cb : g_info_cb)(lv, "", buf, n < 0 ? 0 : (size_t)n);
    errno = saved;
    return n;
}

int log2_ioctl(log2_inst *, int code, const void *value, size_t)
{
    if (code == LOG2_IOCTL_SET_INFO_CB) g_info_cb = (log2_line_cb)value;
    else if (code == LOG2_IOCTL_SET_ERR_CB) g_err_cb = (log2_line_cb)value;
    return 0;
}
