// Double-NUL lists (strings back to back, each with its NUL, closed by an
// empty string) and the read slot of the in-memory text backend.
#include <cstring>

#include "pal.h"

int str_split_zz(const char *str, const char **array, int max, size_t *total)
{
    pl_assert(str!=NULL);
    pl_assert(array!=NULL);
    int n = 0;
    const char *p = str;
    while (*p) {
        if (n >= max) {
            pl_log(LOG2_ERR, "[%s] error: more '0' sep, max_sep=%d\n", str, max);
            pl_dump_stack();
            return -1;
        }
        array[n++] = p;
        p += strlen(p) + 1;
    }
    if (total) *total = (size_t)(p - str) + 1;
    return n;
}

int64_t str_zz_end(const char *list, size_t len)
{
    if (!list) return -1;
    if (len == 0) len = 65536;
    // Stops at the first pair, so nothing behind the list's end is read.
    for (size_t i = 0; i + 1 < len; i++)
        if (list[i] == '\0' && list[i + 1] == '\0') return (int64_t)i;
    return -1;
}

int64_t str_mem_read(str_mem_rec *m, void *buf, size_t size)
{
    if (!m || !buf || m->pos >= m->end) return 0;
    uint64_t n = m->end - m->pos;
    if (n > size) n = size;
    memcpy(buf, m->base + m->pos, n);
    m->pos += n;
    return (int64_t)n;
}
