// IPv4 address texts: the dotted quad written and read.
#include <cstdio>

#include "pal.h"

// Turns four address bytes into dotted decimal and back; the reader works character by character
// and hands out bytes only after the whole text has passed.
char *os_ipv4_cstr(const uint8_t *ipv4, char *data, size_t maxn)
{
    chk_assert_ret(ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN, nullptr);
    snprintf(data, maxn, "%u.%u.%u.%u", ipv4[0], ipv4[1], ipv4[2], ipv4[3]);
    return data;
}

int os_ipv4_cstr_set(uint8_t *ipv4, const char *cstr)
{
    chk_assert_ret(cstr, 0);
    uint8_t bytes[4];
    int parts = 0;
    unsigned part = 0;
    for (const char *p = cstr;; p++) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + (unsigned)(*p - '0');
            // Tested at each digit, so part stays small however long the number is.
            if (part >= 256) return 0;
            continue;
        }
        if (*p != '.' && *p != '\0') return 0;
        // Refuses a fifth part before it could be written past bytes.
        if (parts == 4) return 0;
        bytes[parts++] = (uint8_t)part;
        part = 0;
        if (*p == '\0') break;
    }
    if (parts != 4) return 0;
    if (ipv4) for (int i = 0; i < 4; i++) ipv4[i] = bytes[i];
    return 1;
}

int os_ipv4_is_any(const uint8_t *ipv4)
{
    chk_assert_ret(ipv4, 0);
    return (ipv4[0] | ipv4[1] | ipv4[2] | ipv4[3]) == 0;
}
