// Byte-pattern search: hex patterns with '?' wildcards, an exact search
// that skips by whole windows, and a masked search for wildcard patterns.
#include <cstring>
#include <memory>

#include "string/pl_str.h"
#include "string/pl_str2.h"

namespace {

struct mem_del {
    void operator()(void *p) const { os_free(p); }
};

}  // namespace

uint8_t *str_hex_decode_new(const char *hex, size_t *len)
{
    if (hex == NULL) return NULL;
    int64_t need = str_hex_decode_bin(hex, 0, NULL, 0);
    if (need < 0) return NULL;
    // at least one byte, so that an empty text still gets a block to free
    auto *buf = (uint8_t *)os_malloc((size_t)need + 1);
    if (buf == NULL) return NULL;
    int64_t n = str_hex_decode_bin(hex, 0, buf, (size_t)need + 1);
    if (n < 0) {
        os_free(buf);
        return NULL;
    }
    if (len) *len = (size_t)n;
    return buf;
}

int64_t str_hex_mask_parse(const char *pattern, uint8_t *bytes, char *mask, size_t size)
{
    if (pattern == NULL) return -1;
    size_t n = 0;
    for (const char *p = pattern; *p; n++) {
        uint8_t b = 0;
        char m = '?';
        if (*p == '?') {
            p++;
        } else {
            // A pair is two hex digits; anything else, a '?' between the
            // two digits included, makes the pattern invalid.
            uint8_t hi = str_hex_digit_val(p[0]);
            uint8_t lo = hi > 15 ? 255 : str_hex_digit_val(p[1]);
            if (hi > 15 || lo > 15) return -1;
            b = (uint8_t)(hi << 4 | lo);
            m = '_';
            p += 2;
        }
        if (bytes != NULL && mask != NULL) {
            if (n >= size) return -1;
            bytes[n] = b;
            mask[n] = m;
        }
    }
    if (mask != NULL) mask[n] = '\0';
    return (int64_t)n;
}

int64_t str_hex_mask_parse_new(const char *pattern, uint8_t **bytes, char **mask)
{
    pl_assert(bytes!=NULL);
    pl_assert(mask!=NULL);
    *bytes = NULL;
    *mask = NULL;
    int64_t n = str_hex_mask_parse(pattern, NULL, NULL, 0);
    if (n < 0) return -1;
    std::unique_ptr<uint8_t, mem_del> b((uint8_t *)os_malloc((size_t)n + 1));
    std::unique_ptr<char, mem_del> m((char *)os_malloc((size_t)n + 1));
    if (!b || !m) return -1;
    if (str_hex_mask_parse(pattern, b.get(), m.get(), (size_t)n) != n) return -1;
    *bytes = b.release();
    *mask = m.release();
    return n;
}

const void *mem_find_bytes(const void *data, size_t len, const void *pat, size_t plen)
{
    if (data == NULL || pat == NULL || plen == 0 || plen > len) return NULL;
    const auto *d = (const uint8_t *)data;
    const auto *p = (const uint8_t *)pat;
    // Shift by the byte just behind the window: the distance that brings its
    // last occurrence in the pattern under it, or past the window.
    size_t skip[256];
    for (size_t &s : skip) s = plen + 1;
    for (size_t i = 0; i < plen; i++) skip[p[i]] = plen - i;
    size_t pos = 0;
    while (pos <= len - plen) {
        if (memcmp(d + pos, p, plen) == 0) return d + pos;
        if (pos + plen >= len) break;  // no byte behind the window
        pos += skip[d[pos + plen]];
    }
    return NULL;
}

const void *mem_find_masked(const void *data, size_t len, const uint8_t *bytes, const char *mask, size_t plen)
{
    if (data == NULL || bytes == NULL || mask == NULL || plen == 0 || plen > len) return NULL;
    const auto *d = (const uint8_t *)data;
    for (size_t pos = 0; pos <= len - plen; pos++) {
        size_t i = 0;
        while (i < plen && (mask[i] == '?' || d[pos + i] == bytes[i])) i++;
        if (i == plen) return d + pos;
    }
    return NULL;
}

const void *mem_find_hex(const void *data, size_t len, const char *pattern)
{
    if (data == NULL || pattern == NULL || pattern[0] == '\0') return NULL;
    if (strchr(pattern, '?') == NULL) {
        size_t n = 0;
        std::unique_ptr<uint8_t, mem_del> b(str_hex_decode_new(pattern, &n));
        if (!b) return NULL;
        return mem_find_bytes(data, len, b.get(), n);
    }
    uint8_t *bytes;
    char *mask;
    int64_t n = str_hex_mask_parse_new(pattern, &bytes, &mask);
    std::unique_ptr<uint8_t, mem_del> b(bytes);
    std::unique_ptr<char, mem_del> m(mask);
    if (n <= 0) return NULL;
    return mem_find_masked(data, len, bytes, mask, (size_t)n);
}
