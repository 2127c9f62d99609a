// UTF-16LE to UTF-8 (partition names and other on-disk texts). The input
// is read as byte pairs, so it needs no alignment. Surrogate pairs become
// one four-byte character; a surrogate without its partner is refused
// rather than written as an invalid three-byte sequence, so the output is
// always valid UTF-8.
#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "pal.h"

namespace {

uint32_t unit_at(const uint8_t *b, size_t i)
{
    return (uint32_t)b[i] | (uint32_t)b[i + 1] << 8;
}

bool is_high(uint32_t u)
{
    return u >= 0xd800 && u <= 0xdbff;
}

bool is_low(uint32_t u)
{
    return u >= 0xdc00 && u <= 0xdfff;
}

char *fail(char *out, int eno)
{
    out[0] = '\0';
    errno = eno;
    return NULL;
}

// Through the system converter, for codesets other than UTF-16LE.
char *conv_iconv(const char *to, const char *from, const void *in, size_t in_bytes, char *out, size_t size)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return fail(out, EINVAL);
    char *src = const_cast<char *>(static_cast<const char *>(in));
    char *dst = out;
    size_t left = in_bytes, room = size;
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    int eno = errno;
    iconv_close(cd);
    if (rc == (size_t)-1) return fail(out, eno);
    if (dst == out || dst[-1] != '\0') {
        if (room == 0) return fail(out, E2BIG);
        *dst = '\0';
    }
    return out;
}

} // namespace

size_t str_utf16_len(const void *utf16le)
{
    if (!utf16le) return 0;
    auto *b = static_cast<const uint8_t *>(utf16le);
    size_t n = 0;
    while (b[2 * n] || b[2 * n + 1]) n++;
    return n;
}

size_t str_utf8_put_chr(uint32_t cp, char *out, size_t room)
{
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (!out || room < len) return 0;
    auto *o = reinterpret_cast<uint8_t *>(out);
    static const uint8_t lead[5] = {0, 0x00, 0xc0, 0xe0, 0xf0};
    for (size_t i = len - 1; i > 0; i--) {
        o[i] = (uint8_t)(0x80 | (cp & 0x3f));
        cp >>= 6;
    }
    o[0] = (uint8_t)(lead[len] | cp);
    return len;
}

char *str_utf16le_to_utf8(const void *in, size_t in_bytes, char *out, size_t size)
{
    if (!out || size == 0) {
        errno = E2BIG;
        return NULL;
    }
    if (!in && in_bytes) return fail(out, EINVAL);
    auto *b = static_cast<const uint8_t *>(in);
    size_t n = 0;
    for (size_t i = 0; i < in_bytes;) {
        if (in_bytes - i < 2) return fail(out, EINVAL);
        uint32_t u = unit_at(b, i), cp = u;
        if (is_low(u)) return fail(out, EILSEQ);
        if (is_high(u)) {
            if (in_bytes - i < 4) return fail(out, EINVAL);
            uint32_t lo = unit_at(b, i + 2);
            if (!is_low(lo)) return fail(out, EILSEQ);
            cp = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
            i += 2;
        }
        i += 2;
        size_t k = str_utf8_put_chr(cp, out + n, size - n);
        if (k == 0) return fail(out, E2BIG);
        n += k;
    }
    // Input without its NUL unit still gives a NUL-ended text.
    if (n == 0 || out[n - 1] != '\0') {
        if (n == size) return fail(out, E2BIG);
        out[n] = '\0';
    }
    return out;
}

char *str_conv_codeset(const char *to, const char *from, const void *in, size_t in_bytes, char *out, size_t size)
{
    if (!out || size == 0) {
        errno = E2BIG;
        return NULL;
    }
    if (!to || !from) return fail(out, EINVAL);
    bool to_utf8 = strcasecmp(to, "UTF-8") == 0 || strcasecmp(to, "UTF8") == 0;
    if (to_utf8 && strcasecmp(from, "UTF-16LE") == 0) return str_utf16le_to_utf8(in, in_bytes, out, size);
    return conv_iconv(to, from, in, in_bytes, out, size);
}

char *str_utf16_to_utf8(const void *utf16le, char *out, size_t size)
{
    if (!out || size == 0) {
        errno = E2BIG;
        return NULL;
    }
    out[0] = '\0';
    if (!utf16le) return fail(out, EINVAL);
    return str_utf16le_to_utf8(utf16le, (str_utf16_len(utf16le) + 1) * 2, out, size);
}
