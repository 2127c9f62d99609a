// Growable text buffer and the last-of-a-set search.
#include <cstring>

#include "pal.h"

// Collects text in a heap buffer that grows on demand; cap counts the allocated bytes, len the
// text without its closing NUL. The append calls all go through str_buf_add, which alone enlarges
// the storage and keeps len below cap. A buffer made by str_buf_new ends in one of the free calls
// or in str_buf_detach, after which the str_buf itself is gone. The search at the end works on
// plain strings and needs no buffer.
static const uint64_t str_buf_initial_cap = 4096;

str_buf *str_buf_new(void)
{
    str_buf *b = (str_buf *)os_zalloc(sizeof *b);
    if (!b) return NULL;
    b->data = (char *)os_zalloc(str_buf_initial_cap);
    if (!b->data) {
        os_free(b);
        return NULL;
    }
    b->cap = str_buf_initial_cap;
    return b;
}

void str_buf_free(str_buf *b)
{
    if (!b) return;
    os_free(b->data);
    os_free(b);
}

void str_buf_free_wipe(str_buf *b)
{
    if (!b) return;
    if (b->data) {
        // volatile so the wipe is not dropped as a dead store before free
        volatile char *p = b->data;
        for (uint64_t i = 0; i < b->len; i++) p[i] = 0;
    }
    str_buf_free(b);
}

// The caller owns the returned text. An empty buffer gives NULL and its storage is freed here, so
// there is nothing left to release.
char *str_buf_detach(str_buf *b)
{
    if (!b) return NULL;
    char *data = b->data;
    if (b->len == 0) {
        os_free(data);
        data = NULL;
    }
    os_free(b);
    return data;
}

void str_buf_clear(str_buf *b)
{
    if (!b) return;
    // Zero what was used so the bytes beyond the text stay zero.
    if (b->data) memset(b->data, 0, b->len);
    b->len = 0;
}

char *str_buf_data(const str_buf *b)
{
    return (b && b->len) ? b->data : NULL;
}

int str_buf_add(str_buf *b, const void *bytes, size_t n)
{
    if (n == 0) return 0;
    // Refuses lengths for which len + n + 1 would wrap and make need look small.
    if (n > UINT64_MAX - b->len - 1) return -1;
    uint64_t need = b->len + n + 1;
    if (b->cap < need) {
        uint64_t cap = b->cap ? b->cap : str_buf_initial_cap;
        // Grows fourfold below 64 KiB, then twofold: 5000 bytes added to a fresh buffer need 5001,
        // so cap goes from 4096 to 16384.
        while (cap < need) {
            uint64_t mul = cap < 0x10000 ? 4 : 2;
            if (cap > UINT64_MAX / mul) return -1;
            cap *= mul;
        }
        if (cap > SIZE_MAX) return -1;
        char *p = (char *)os_realloc(b->data, (size_t)cap);
        if (!p) return -1;
        // Realloc leaves the added part undefined; zeroing it keeps the bytes beyond the text
        // zero.
        memset(p + b->cap, 0, (size_t)(cap - b->cap));
        b->data = p;
        b->cap = cap;
    }
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = 0;
    return 0;
}

int str_buf_add_str(str_buf *b, const char *s)
{
    return str_buf_add(b, s, strlen(s));
}

int str_buf_add_chr(str_buf *b, char c)
{
    return str_buf_add(b, &c, 1);
}

int str_buf_add_chr_not_exist_tail(str_buf *b, char c)
{
    if (b->len && b->data[b->len - 1] == c) return 0;
    return str_buf_add_chr(b, c);
}

int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap)
{
    char *text = NULL;
    int n = os_vasprintf(&text, fmt, ap);
    if (n < 0) return n;
    if (n > 0 && str_buf_add(b, text, (size_t)n) != 0) n = -1;
    os_free(text);
    return n;
}

int str_buf_printf(str_buf *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = str_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

const char *str_rfind_any(const char *s, const char *chars)
{
    const char *last = NULL;
    for (; *s; s++)
        if (strchr(chars, *s)) last = s;
    return last;
}
