// IPv6 address texts: always eight full groups when written (no shortening,
// so texts compare and sort as they are), and the usual forms when read.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "pal.h"

// Writes IPv6 addresses as text and reads them back. The writer adds the scope only where one of
// the two link-local tests holds. The reader tries the two dotted IPv4 forms first, then
// parse_groups, and stores into the caller's record only once a form has been accepted.
int os_ipv6_is_any(const os_ipv6addr *ipv6)
{
    chk_assert_ret(ipv6, 0);
    for (uint8_t b : ipv6->addr)
        if (b) return 0;
    return 1;
}

int os_ipv6_is_linklocal(const os_ipv6addr *ipv6)
{
    chk_assert_ret(ipv6, 0);
    // The mask keeps the top two bits, so fe80 through febf match and fec0 does not.
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80;
}

int os_ipv6_is_mc_linklocal(const os_ipv6addr *ipv6)
{
    chk_assert_ret(ipv6, 0);
    // The low four bits hold the multicast scope and the high four its flags, so ff12 matches as
    // ff02 does.
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 0x02;
}

char *os_ipv6_cstr(const os_ipv6addr *ipv6, char *data, size_t maxn)
{
    chk_assert_ret(ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN, nullptr);
    const uint8_t *a = ipv6->addr;
    char scope[16] = "";
    if (os_ipv6_is_linklocal(ipv6) || os_ipv6_is_mc_linklocal(ipv6)) snprintf(scope, sizeof scope, "%%%u", ipv6->scope);
    snprintf(data, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", a[0] << 8 | a[1], a[2] << 8 | a[3],
             a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13],
             a[14] << 8 | a[15], scope);
    return data;
}

// The hex groups with at most one "::"; end is where they stop (a '%' or
// the NUL). false for anything else.
static bool parse_groups(const char *cstr, const char **end, uint8_t out[16])
{
    uint16_t head[8], tail[8];
    int nhead = 0, ntail = 0;
    bool gap = false;
    const char *p = cstr;
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    } else if (p[0] == ':') {
        return false;
    }
    while (*p && *p != '%') {
        unsigned v = 0;
        int digits = 0;
        // A fifth digit is still consumed so that an overlong group shows up as digits above 4.
        for (; digits <= 4; p++, digits++) {
            uint8_t d = str_hex_digit_val(*p);
            if (d > 15) break;
            v = v << 4 | d;
        }
        if (digits == 0 || digits > 4) return false;
        if (nhead + ntail == 8) return false;
        if (gap) tail[ntail++] = (uint16_t)v;
        else head[nhead++] = (uint16_t)v;
        if (*p == '\0' || *p == '%') break;
        if (*p != ':') return false;
        p++;
        if (*p == ':') {
            if (gap) return false;
            gap = true;
            p++;
        } else if (*p == '\0' || *p == '%') {
            return false;  // a single trailing ':'
        }
    }
    int n = nhead + ntail;
    // The gap must stand for at least one zero group, hence 7 at most; "::" alone has no groups
    // and means all zeros.
    if (gap ? n > 7 : n != 8) return false;
    uint16_t groups[8] = {};
    for (int i = 0; i < nhead; i++) groups[i] = head[i];
    // Groups after the gap are set against the end: fe80::1 has head fe80 and tail 1, which lands
    // in groups[7].
    for (int i = 0; i < ntail; i++) groups[8 - ntail + i] = tail[i];
    for (int i = 0; i < 8; i++) {
        out[2 * i] = (uint8_t)(groups[i] >> 8);
        out[2 * i + 1] = (uint8_t)groups[i];
    }
    *end = p;
    return true;
}

int os_ipv6_cstr_set(os_ipv6addr *ipv6, const char *cstr)
{
    chk_assert_ret(ipv6 && cstr, 0);
    uint8_t v4[4];
    if (strncasecmp(cstr, "::ffff:", 7) == 0 && os_ipv4_cstr_set(v4, cstr + 7)) {
        memset(ipv6->addr, 0, 10);
        ipv6->addr[10] = ipv6->addr[11] = 0xff;
        memcpy(ipv6->addr + 12, v4, 4);
        return 1;
    }
    // Text such as ::1 has too few dotted parts, is refused here and goes on to parse_groups.
    if (strncmp(cstr, "::", 2) == 0 && os_ipv4_cstr_set(v4, cstr + 2)) {
        memset(ipv6->addr, 0, 12);
        memcpy(ipv6->addr + 12, v4, 4);
        return 1;
    }
    uint8_t bytes[16];
    const char *end = nullptr;
    if (!parse_groups(cstr, &end, bytes)) return 0;
    uint32_t scope = 0;
    // A scope that does not begin with a digit, such as an interface name, is accepted as 0.
    if (*end == '%') scope = end[1] >= '0' && end[1] <= '9' ? (uint32_t)str_atoi(end + 1) : 0;
    memcpy(ipv6->addr, bytes, 16);
    ipv6->scope = scope;
    return 1;
}
