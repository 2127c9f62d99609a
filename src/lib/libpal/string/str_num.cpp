// Strict number parsers. Unlike strtol they take no trailing garbage and no
// prefix; bad text answers 0 after a log line, so a caller that must tell a
// real 0 from an error checks the text itself. All work in a stack buffer
// and allocate nothing.
#include <cstring>

#include "pal.h"

namespace {

constexpr size_t work_size = 4096;

// Copies s into the work buffer and trims it; a text that does not fit
// leaves the buffer empty (the copy logs the overflow).
char *prepare(const char *s, char *buf)
{
    str_safecopy(buf, work_size, s);
    return str_trim(buf);
}

int digit_val(char c)
{
    return (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
}

// Digits are accumulated as a negative number so that the most negative
// value of the range is reachable; lo is that value, -(lo + 1) the top.
int64_t parse_signed(const char *s, int64_t lo)
{
    char buf[work_size];
    const char *t = prepare(s, buf);
    if (*t == '\0') {
        pl_log(LOG2_WARN, "null str [%s]", s);
        return 0;
    }
    const char *p = t;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!str_all_in_class(p, STR_CLASS_DIGIT)) {
        pl_log(LOG2_WARN, "illegal char [%s]", t);
        return 0;
    }
    int64_t v = 0;
    for (; *p != '\0'; p++) {
        int d = *p - '0';
        // v * 10 - d >= lo  <=>  v >= (lo + d) / 10, the division rounding
        // toward zero (that is, up) for the negative bound
        if (v < (lo + d) / 10) goto overflow;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v < lo + 1) goto overflow;  // -v would pass -(lo + 1)
        v = -v;
    }
    return v;
overflow:
    pl_log(LOG2_ERR, "overflow [%s]", t);
    pl_dump_stack();
    return 0;
}

// Shared front of the unsigned parsers: answers the trimmed text, or NULL
// after the log line when it is not made of the given class only.
char *prepare_unsigned(const char *s, char *buf, int cls)
{
    char *t = prepare(s, buf);
    if (!str_all_in_class(t, cls)) {
        pl_log(LOG2_WARN, "illegal char [%s]", t);
        return NULL;
    }
    if (*t == '\0') {
        pl_log(LOG2_WARN, "null str [%s]", s);
        return NULL;
    }
    return t;
}

void log_overlimit(const char *func, const char *t)
{
    log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, func, "overlimit [%s]", t);
    pl_dump_stack();
}

uint64_t parse_hex(const char *s, int bits)
{
    pl_assert(s!=NULL);
    char buf[work_size];
    char *t = prepare_unsigned(s, buf, STR_CLASS_XDIGIT);
    if (t == NULL) return 0;
    str_tolower(t);
    const size_t places = (size_t)bits / 4;
    uint64_t v = 0;
    size_t n = strlen(t);
    for (size_t k = 0; k < n; k++) {
        int d = digit_val(t[n - 1 - k]);
        if (d == 0) continue;
        if (k >= places) {
            log_overlimit(__func__, t);
            return v;
        }
        v |= (uint64_t)d << (4 * k);
    }
    return v;
}

} // namespace

int str_atoi(const char *s)
{
    return (int)parse_signed(s, INT32_MIN);
}

int64_t str_atoll(const char *s)
{
    return parse_signed(s, INT64_MIN);
}

uint64_t str_ato64u(const char *s)
{
    pl_assert(s!=NULL);
    char buf[work_size];
    const char *t = prepare_unsigned(s, buf, STR_CLASS_DIGIT);
    if (t == NULL) return 0;
    // Place values from 10^20 on do not fit 64 bits at all; below that the
    // sum is kept one bit wider to see it pass 2^64 - 1.
    unsigned __int128 v = 0, place = 1;
    size_t n = strlen(t);
    for (size_t k = 0; k < n; k++) {
        int d = t[n - 1 - k] - '0';
        if (k >= 20) {
            if (d == 0) continue;
            log_overlimit(__func__, t);
            return (uint64_t)v;
        }
        v += place * (unsigned)d;
        if (v > UINT64_MAX) {
            pl_log(LOG2_ERR, "overflow [%s]", t);
            pl_dump_stack();
            return 0;
        }
        place *= 10;
    }
    return (uint64_t)v;
}

uint64_t str_ato64x(const char *s)
{
    return parse_hex(s, 64);
}

uint32_t str_ato32x(const char *s)
{
    return (uint32_t)parse_hex(s, 32);
}

uint8_t str_ato8x(const char *s)
{
    return (uint8_t)parse_hex(s, 8);
}

int str_all_in_class(const char *s, int classes)
{
    if (s == NULL) return 0;
    for (; *s != '\0'; s++) {
        char c = *s;
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool digit = c >= '0' && c <= '9';
        bool xdigit = digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!((classes & STR_CLASS_ALPHA) && alpha) && !((classes & STR_CLASS_DIGIT) && digit) &&
            !((classes & STR_CLASS_XDIGIT) && xdigit))
            return 0;
    }
    return 1;
}
