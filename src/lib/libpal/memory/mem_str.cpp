// Packing texts back to back into a fixed room (message fields, string
// tables). The strict forms refuse what does not fit; the others cut and
// keep the result NUL-terminated.
#include <cstdarg>
#include <cstring>

#include "pal.h"

// Copies texts one after another while a running used count marks the next free byte. The strict
// form goes through mem_add_str, which copies a piece whole or answers -1; the cutting forms copy
// directly and return the full room once they cut. The variadic forms store each text with its NUL
// and need a closing NULL argument.
int64_t mem_add_str(void *dst, size_t blen, const void *src, size_t slen)
{
    chk_assert_ret(slen <= blen, -1);
    if (slen) memcpy(dst, src, slen);
    return static_cast<int64_t>(slen);
}

int64_t mem_add_strs_strict(void *dst, size_t room, ...)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    size_t used = 0;
    int64_t rc = 0;
    va_list ap;
    va_start(ap, room);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        // With room 8, "abc" and "de" take 4 + 3 = 7 bytes; a further "xy" needs 3 and fails,
        // leaving the earlier texts in dst.
        int64_t n = mem_add_str(p + used, room - used, s, strlen(s) + 1);
        if (n < 0) {
            rc = -1;
            break;
        }
        used += static_cast<size_t>(n);
    }
    va_end(ap);
    return rc < 0 ? rc : static_cast<int64_t>(used);
}

int64_t mem_add_strs(void *dst, size_t room, ...)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    size_t used = 0;
    va_list ap;
    va_start(ap, room);
    for (const char *s; used < room && (s = va_arg(ap, const char *)) != nullptr;) {
        size_t n = strlen(s) + 1;
        size_t left = room - used;
        // With room 6, "abc" takes 4 bytes, then "def" is cut to "d" plus NUL and 6 is returned.
        if (n > left) {
            memcpy(p + used, s, left - 1);
            p[room - 1] = '\0';
            used = room;
            break;
        }
        memcpy(p + used, s, n);
        used += n;
    }
    va_end(ap);
    return static_cast<int64_t>(used);
}

int64_t mem_add_str_list(void *dst, size_t room, const mem_str_item *items, size_t count)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    size_t used = 0;
    for (size_t i = 0; i < count && used < room; i++) {
        size_t left = room - used;
        // An exact fit is cut too, because the last byte goes to the NUL: "abcd" with length 4 in
        // room 4 becomes "abc".
        if (items[i].len >= left) {
            memcpy(p + used, items[i].ptr, left);
            p[room - 1] = '\0';
            used = room;
            break;
        }
        if (items[i].len) memcpy(p + used, items[i].ptr, items[i].len);
        used += items[i].len;
    }
    return static_cast<int64_t>(used);
}
