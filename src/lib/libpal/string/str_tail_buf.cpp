// Fixed-size tail of a line log: appending drops the oldest whole lines.
#include <cstring>

#include "pal.h"

void str_tail_buf_init(str_tail_buf *t, char *buf, size_t size)
{
    t->buf = buf;
    t->size = size;
    t->len = 0;
    if (size) buf[0] = 0;
}

int str_tail_buf_add(str_tail_buf *t, const char *text)
{
    size_t n = strlen(text);
    if (n == 0) return 0;
    if (t->len + n + 1 > t->size) {
        // Drop the shortest run of whole leading lines that frees at least
        // n bytes: its last newline sits at index n - 1 or later.
        if (n > t->len) return -1;
        const char *nl = (const char *)memchr(t->buf + n - 1, '\n', t->len - (n - 1));
        if (!nl) return -1;
        size_t cut = (size_t)(nl - t->buf) + 1;
        memmove(t->buf, t->buf + cut, t->len - cut + 1);
        t->len -= cut;
    }
    memcpy(t->buf + t->len, text, n + 1);
    t->len += n;
    return 0;
}
