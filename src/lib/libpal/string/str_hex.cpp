// Bytes to lower-case hex text and back.
#include <cstring>

#include "pal.h"

namespace {

// Turns bytes into hex text, two digits per byte with the high half first, and reads such text
// back in either case. str_bin_encode_hex and str_hex_decode_bin answer the required size when out
// is NULL, so a caller can measure, allocate and call again. str_bin_to_hex uses the same encoding
// loop but answers only 1 or 0.
const char hex_digits[] = "0123456789abcdef";

void encode(const uint8_t *p, size_t len, char *out)
{
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = hex_digits[p[i] >> 4];
        out[2 * i + 1] = hex_digits[p[i] & 0xf];
    }
    out[2 * len] = '\0';
}

} // namespace

uint8_t str_hex_digit_val(char c)
{
    if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
    // Above 15, so one comparison tells a bad character from a digit.
    return 255;
}

int64_t str_bin_encode_hex(const void *bin, size_t len, char *out, size_t out_size)
{
    if (len == STR_MAX_ALL) {
        chk_assert_ret(bin != NULL, -1);
        len = strlen((const char *)bin);
    }
    chk_assert_ret(bin != NULL || len == 0, -1);
    if (len > (SIZE_MAX - 1) / 2) return -1;
    // The measured size counts the NUL, the result after writing does not: 3 bytes give 7 here and
    // 6 below.
    if (out == NULL) return (int64_t)(2 * len + 1);
    if (out_size < 2 * len + 1) return -1;
    encode((const uint8_t *)bin, len, out);
    return (int64_t)(2 * len);
}

int64_t str_hex_decode_bin(const char *hex, int nul, void *out, size_t out_size)
{
    chk_assert_ret(hex != NULL, -1);
    size_t len = strlen(hex);
    if (len % 2 != 0) return -1;
    size_t n = len / 2, need = n + (nul ? 1 : 0);
    if (out == NULL) return (int64_t)need;
    if (out_size < need) return -1;
    auto *p = (uint8_t *)out;
    for (size_t i = 0; i < n; i++) {
        uint8_t hi = str_hex_digit_val(hex[2 * i]), lo = str_hex_digit_val(hex[2 * i + 1]);
        // Bytes decoded before the bad digit stay in out.
        if (hi > 15 || lo > 15) return -1;
        p[i] = (uint8_t)(hi << 4 | lo);
    }
    if (nul) p[n] = 0;
    return (int64_t)n;
}

int str_bin_to_hex(const void *bin, size_t len, char *out, size_t out_size)
{
    chk_assert_ret(out != NULL, 0);
    if (len > (SIZE_MAX - 1) / 2 || out_size < 2 * len + 1 || (bin == NULL && len != 0)) {
        if (out_size > 0) out[0] = '\0';
        return 0;
    }
    encode((const uint8_t *)bin, len, out);
    return 1;
}
