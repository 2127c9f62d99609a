// Percent escaping of URL query values. The escape class covers every byte
// that would change how a query is split or read back: controls, non-ASCII,
// blank and # % & + ; = ?. Decoding is lenient: broken escapes are dropped
// rather than refused, since values come from command lines and files.
#include <cstring>

#include "pal.h"

static bool escape_needed(unsigned char c)
{
    if (c <= 0x1f || c >= 0x7f) return true;
    return strchr(" #%&+;=?", c) != nullptr;
}

int str_escape_url_args(const char *val, char *out, size_t out_size)
{
    static const char hex[] = "0123456789ABCDEF";
    chk_assert_ret(val && out && out_size, -1);
    out[0] = '\0';
    size_t rlen = 1;
    for (const unsigned char *s = (const unsigned char *)val; *s; s++) rlen += escape_needed(*s) ? 3 : 1;
    size_t bsize = out_size;
    chk_assert_ret(rlen<=bsize, -1);

    char *o = out;
    for (const unsigned char *s = (const unsigned char *)val; *s; s++) {
        if (escape_needed(*s)) {
            *o++ = '%';
            *o++ = hex[*s >> 4];
            *o++ = hex[*s & 0xf];
        } else {
            *o++ = (char)*s;
        }
    }
    *o = '\0';
    return 0;
}

int str_unescape_url_args(const char *text, char *out, size_t out_size)
{
    chk_assert_ret(text && out && out_size, -1);
    out[0] = '\0';
    size_t len = strlen(text) + 1;
    size_t bsize = out_size;
    chk_assert_ret(len<=bsize, -1);

    char *o = out;
    const char *s = text;
    while (*s) {
        if (*s != '%') {
            *o++ = *s++;
            continue;
        }
        uint8_t hi = s[1] ? str_hex_digit_val(s[1]) : 255;
        if (s[1] == '\0') break;  // a lone '%' at the end
        if (hi > 15) {            // "%x" with x not hex: keep x
            *o++ = s[1];
            s += 2;
            continue;
        }
        if (s[2] == '\0') break;  // cut off by the end
        uint8_t lo = str_hex_digit_val(s[2]);
        if (lo <= 15) *o++ = (char)(hi << 4 | lo);
        s += 3;                   // with a bad second digit all three go
    }
    *o = '\0';
    return 0;
}
