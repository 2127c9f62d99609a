// Base64 in the standard alphabet ('=' padding) and the URL-safe one
// ('-' '_' with ',' padding, so an encoded value needs no escaping inside a
// query). The decoder reads either alphabet, also mixed, and stops at the
// first padding character of either form.
#include <cstring>

#include "pal.h"

static const char b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int str_base64_encode_imp(const void *ib, size_t in, char *ob, size_t on, int url_safe)
{
    chk_assert_ret(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
    const char *abc = url_safe ? b64_url : b64_std;
    const char pad = url_safe ? ',' : '=';
    const uint8_t *s = (const uint8_t *)ib;
    char *o = ob;
    size_t i = 0;
    for (; i + 3 <= in; i += 3) {
        uint32_t v = (uint32_t)s[i] << 16 | (uint32_t)s[i + 1] << 8 | s[i + 2];
        *o++ = abc[v >> 18 & 63];
        *o++ = abc[v >> 12 & 63];
        *o++ = abc[v >> 6 & 63];
        *o++ = abc[v & 63];
    }
    if (i < in) {
        size_t left = in - i;
        uint32_t v = (uint32_t)s[i] << 16 | (left > 1 ? (uint32_t)s[i + 1] << 8 : 0);
        *o++ = abc[v >> 18 & 63];
        *o++ = abc[v >> 12 & 63];
        *o++ = left > 1 ? abc[v >> 6 & 63] : pad;
        *o++ = pad;
    }
    *o = '\0';
    return (int)(o - ob);
}

int str_base64_encode(const void *ib, size_t in, char *ob, size_t on)
{
    return str_base64_encode_imp(ib, in, ob, on, 0);
}

int str_base64url_encode(const void *ib, size_t in, char *ob, size_t on)
{
    return str_base64_encode_imp(ib, in, ob, on, 1);
}

// 0..63, or -1 for a character outside both alphabets.
static int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

int str_base64_decode(const char *ib, void *ob, size_t on)
{
    chk_assert_ret(ib && ob, -1);
    uint8_t *o = (uint8_t *)ob;
    size_t n = 0;
    uint32_t acc = 0;
    int pos = 0;  // position of the character inside its group of four
    for (const unsigned char *s = (const unsigned char *)ib; *s && *s != '=' && *s != ','; s++) {
        int v = b64_value(*s);
        if (v < 0) {
            pl_log(LOG2_ERR, "invalid chr=0x%x [%c]", *s, *s);
            pl_dump_stack();
            return -1;
        }
        acc = acc << 6 | (uint32_t)v;
        if (pos > 0) {
            // characters 2, 3 and 4 each complete one byte: 8, 16, 24 bits
            // out of 12, 18, 24 bits read
            if (n >= on) return -1;
            o[n++] = (uint8_t)(acc >> (6 - 2 * pos) & 0xff);
        }
        pos = (pos + 1) & 3;
    }
    return (int)n;
}

int str_base64_encode2(const char *text, char *out, size_t out_size)
{
    chk_assert_ret(text && out && out_size, -1);
    out[0] = '\0';
    const uint8_t *s = (const uint8_t *)text;
    size_t in = strlen(text);
    char group[5];
    for (size_t i = 0; i < in; i += 3) {
        int rc = str_base64_encode_imp(s + i, in - i < 3 ? in - i : 3, group, sizeof(group), 0);
        if (rc < 0 || str_safecat(out, out_size, group) != 0) {
            out[0] = '\0';
            return -1;
        }
    }
    return (int)strlen(out);
}
