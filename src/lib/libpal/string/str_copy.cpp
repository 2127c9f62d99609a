// Bounded copy, concatenation and formatting. Every destination comes with
// its size; an overflow is reported once (sizes and the head of the text,
// then the stack text) and leaves an empty destination, so a caller that
// ignores the result still never prints half a message. The truncating
// forms are for callers (the logger) that prefer a cut text to none.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pal.h"

namespace {

constexpr size_t head_size = 32;

// The helpers below log with the public call's name (func), which is what
// a reader of the log needs to find the caller.

// A broken precondition is a programming error: report it like a failed
// assertion and end the process.
[[noreturn]] void expr_fail(const char *func, const char *expr)
{
    log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, func, "expr[%s]: %s\n", "_Expr_val", expr);
    pl_assert_abort();
}

void check_dst(const char *func, char *dst, size_t size)
{
    if (dst == NULL || size == 0) expr_fail(func, "(dest) != NULL && (size) > 0");
}

void check_src(const char *func, char *dst, const char *src)
{
    if (src == NULL) {
        dst[0] = '\0';
        expr_fail(func, "(src) != NULL");
    }
}

void log_overflow(const char *func, size_t size, size_t need, const char *src)
{
    char head[head_size];
    str_get_head(src, head, sizeof head);
    log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, func, "buf_size=%u need_size=%u head=[%s]\n",
                (unsigned)size, (unsigned)need, head);
    pl_dump_stack();
}

bool inside(const char *p, const char *buf, size_t size)
{
    auto a = (uintptr_t)p, b = (uintptr_t)buf;
    return a >= b && a - b < size;
}

} // namespace

int str_safecopy_imp(char *dst, size_t size, const char *src, size_t max, int err)
{
    if (dst == src) return 0;
    check_dst(__func__, dst, size);
    check_src(__func__, dst, src);

    for (size_t i = 0; i < size; i++) {
        if (i == max) {
            dst[i] = '\0';
            return 0;
        }
        if ((dst[i] = src[i]) == '\0') return 0;
    }
    if (!err) {
        dst[size - 1] = '\0';
        return 0;
    }
    // Source and destination may share the buffer (src behind dst): the
    // copy above then overwrote the source, so measure what is left of it
    // only within the buffer.
    size_t need = inside(src, dst, size) ? strnlen(src, dst + size - src) : strnlen(src, max);
    log_overflow(__func__, size, need + 1, src);
    dst[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

int str_safecopy(char *dst, size_t size, const char *src)
{
    return str_safecopy_imp(dst, size, src, STR_MAX_ALL, 1);
}

int str_safecopy2(char *dst, size_t size, const char *src)
{
    return str_safecopy_imp(dst, size, src, STR_MAX_ALL, 0);
}

size_t str_safecopy_len(char *dst, const char *src, size_t size)
{
    str_safecopy_imp(dst, size, src, STR_MAX_ALL, 0);
    return strlen(dst);
}

int str_safecat_imp(char *dst, size_t size, const char *src, size_t max, int err)
{
    check_dst(__func__, dst, size);
    check_src(__func__, dst, src);
    size_t len = strnlen(dst, size);
    if (len == size) {
        dst[0] = '\0';
        expr_fail(__func__, "(\"String is not null terminated\" && 0)");
    }

    if (inside(src, dst, size)) {
        // Appending (part of) the buffer to itself: the byte loop below would
        // run over its own output, so copy a measured, bounded piece instead.
        size_t slen = strnlen(src, dst + size - src);
        if (slen > max) slen = max;
        if (len + slen < size) {
            memmove(dst + len, src, slen);
            dst[len + slen] = '\0';
            return 0;
        }
        if (!err) {
            memmove(dst + len, src, size - 1 - len);
            dst[size - 1] = '\0';
            return 0;
        }
        log_overflow(__func__, size, len + slen + 1, src);
        dst[0] = '\0';
        errno = ERANGE;
        return ERANGE;
    }

    char *p = dst + len;
    size_t room = size - len;
    for (size_t i = 0; i < room; i++) {
        if (i == max) {
            p[i] = '\0';
            return 0;
        }
        if ((p[i] = src[i]) == '\0') return 0;
    }
    if (!err) {
        dst[size - 1] = '\0';
        return 0;
    }
    log_overflow(__func__, size, len + strnlen(src, max) + 1, src);
    dst[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

int str_safecat(char *dst, size_t size, const char *src)
{
    return str_safecat_imp(dst, size, src, STR_MAX_ALL, 1);
}

int str_safecat2(char *dst, size_t size, const char *src)
{
    return str_safecat_imp(dst, size, src, STR_MAX_ALL, 0);
}

int str_safecat_chr(char *dst, size_t size, char c)
{
    char one[2] = {c, '\0'};
    return str_safecat(dst, size, one);
}

int str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, int err)
{
    check_dst(__func__, dst, size);
    if (fmt == NULL) {
        dst[0] = '\0';
        expr_fail(__func__, "(format) != NULL");
    }

    int n = vsnprintf(dst, size, fmt, ap);
    if (n < 0) {
        int eno = errno;
        char etext[128];
        dst[0] = '\0';
        pl_log(LOG2_ERR, "buf_size=%u fmt=[%s] eno=[%d] [%s]\n", (unsigned)size, fmt, eno,
               strerror_r(eno, etext, sizeof etext));
        pl_dump_stack();
        return n;
    }
    if ((size_t)n < size) return n;
    if (!err) return (int)(size - 1);
    dst[0] = '\0';
    pl_log(LOG2_ERR, "buf_size=%u need_size=%u fmt=[%s]\n", (unsigned)size, (unsigned)n + 1, fmt);
    pl_dump_stack();
    return n;
}

int str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap)
{
    return str_vsprintf_s_imp(dst, size, fmt, ap, 1);
}

int str_sprintf_s(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = str_vsprintf_s_imp(dst, size, fmt, ap, 1);
    va_end(ap);
    return n;
}

// Answers len plus the length of the complete appended text, so that an
// overflow in the error form shows as a result of size or more, like the
// formatting calls; a formatting failure answers -1.
int strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, int err)
{
    check_dst(__func__, dst, size);
    size_t len = strnlen(dst, size);
    if (len >= size) return -1;
    int n = str_vsprintf_s_imp(dst + len, size - len, fmt, ap, err);
    if (n < 0) return -1;
    return (int)len + n;
}

int strcat_printf(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = strcat_vprintf(dst, size, fmt, ap, 1);
    va_end(ap);
    return n;
}

int strcat_printf2(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = strcat_vprintf(dst, size, fmt, ap, 0);
    va_end(ap);
    return n;
}

int str_add_chr_not_exist_tail(char *s, size_t size, char c)
{
    chk_assert_ret(s != NULL, -1);
    if (size < 2) {
        pl_chk_failed("len+1 <= slen || slen >= 2", __FILE__, __LINE__, __func__);
        return -1;
    }
    size_t len = strnlen(s, size);
    if (len == size) {
        // no NUL within the buffer: treat it as full
        len = size - 1;
        s[len] = '\0';
    }
    if (len == 0) {
        s[0] = c;
        s[1] = '\0';
    } else if (s[len - 1] == c) {
        // already there
    } else if (len == size - 1) {
        s[len - 1] = c;
    } else {
        s[len] = c;
        s[len + 1] = '\0';
    }
    return 0;
}

char *str_get_head(const char *info, char *buf, size_t blen)
{
    pl_assert(info!=NULL);
    pl_assert(buf!=NULL);
    pl_assert(blen>0);
    size_t i = 0;
    for (; i < blen - 1 && info[i] != '\0'; i++) buf[i] = info[i];
    buf[i] = '\0';
    return str_del_chrs(buf, "\r\n");
}
