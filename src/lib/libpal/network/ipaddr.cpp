// The address record: family, port and value, and its texts.
#include <cstdio>
#include <cstring>

#include "pal.h"

// Keeps one address record in which a single byte carries both the family and a set bit, while the
// port and the value bytes stand beside it. The setters store a value and raise the bit;
// os_ipaddr_is_empty tests that bit alone, so a record can have a family yet no address. The text
// calls test it before they read the union, then choose the IPv4, IPv6 or local reader by family.
void os_ipaddr_clear(os_ipaddr *ipaddr)
{
    chk_assert_void(ipaddr);
    ipaddr->family = 0;
    ipaddr->port = 0;
}

int os_ipaddr_is_empty(const os_ipaddr *ipaddr)
{
    chk_assert_ret(ipaddr, 1);
    return (ipaddr->family & OS_IPADDR_SET) == 0;
}

int os_ipaddr_family(const os_ipaddr *ipaddr)
{
    chk_assert_ret(ipaddr, 0);
    return ipaddr->family & OS_IPADDR_FAMILY_MASK;
}

void os_ipaddr_family_set(os_ipaddr *ipaddr, int family)
{
    chk_assert_void(ipaddr);
    int cur = ipaddr->family & OS_IPADDR_FAMILY_MASK;
    if (family == OS_IPADDR_NONE) {
        ipaddr->family = 0;
        return;
    }
    if (cur == OS_IPADDR_IPV4 && family == OS_IPADDR_IPV6) {
        // IPv4 and IPv6 values share the union's storage, so the four bytes are taken out before
        // the wider value is written over them.
        uint8_t v4[4];
        memcpy(v4, ipaddr->addr.ipv4, 4);
        os_ipaddr_ipv4_to_ipv6(v4, &ipaddr->addr.ipv6);
    } else if (cur != OS_IPADDR_NONE && cur != family && (cur == OS_IPADDR_UNIX || family == OS_IPADDR_UNIX)) {
        // a path cannot become an IP address, nor the other way round
        pl_assert(0);
    }
    // The set bit survives the change: 0x81 becomes 0x82 for IPv6, while a record with no address,
    // 0x00, becomes 0x02 and still counts as empty.
    ipaddr->family = (uint8_t)((ipaddr->family & OS_IPADDR_SET) | (family & OS_IPADDR_FAMILY_MASK));
}

uint16_t os_ipaddr_port(const os_ipaddr *ipaddr)
{
    chk_assert_ret(ipaddr, 0);
    return ipaddr->port;
}

void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port)
{
    chk_assert_void(ipaddr);
    ipaddr->port = port;
}

void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const uint8_t *ipv4)
{
    chk_assert_void(ipaddr);
    if (!ipv4) {
        // The family stays, 0x81 becoming 0x01, so os_ipaddr_ip_cstr can still pick the matching
        // text for an empty record.
        ipaddr->family &= (uint8_t)~OS_IPADDR_SET;
        return;
    }
    ipaddr->family = OS_IPADDR_SET | OS_IPADDR_IPV4;
    memcpy(ipaddr->addr.ipv4, ipv4, 4);
}

void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6addr *ipv6)
{
    chk_assert_void(ipaddr && ipv6);
    ipaddr->family = OS_IPADDR_SET | OS_IPADDR_IPV6;
    ipaddr->addr.ipv6 = *ipv6;
}

void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr)
{
    chk_assert_void(ipaddr && unixaddr);
    ipaddr->family = OS_IPADDR_SET | OS_IPADDR_UNIX;
    ipaddr->addr.unixaddr = *unixaddr;
}

void os_ipaddr_ipv4_to_ipv6(const uint8_t *ipv4, os_ipv6addr *ipv6)
{
    pl_assert(ipv6 && ipv4);
    uint8_t v4[4];
    memcpy(v4, ipv4, 4);  // ipv4 may lie inside *ipv6
    memset(ipv6, 0, sizeof *ipv6);
    ipv6->addr[10] = ipv6->addr[11] = 0xff;
    memcpy(ipv6->addr + 12, v4, 4);
}

int os_ipaddr_ip_is_any(const os_ipaddr *ipaddr)
{
    chk_assert_ret(ipaddr, 1);
    if (os_ipaddr_is_empty(ipaddr)) return 1;
    switch (os_ipaddr_family(ipaddr)) {
    case OS_IPADDR_IPV4: return os_ipv4_is_any(ipaddr->addr.ipv4);
    case OS_IPADDR_IPV6: return os_ipv6_is_any(&ipaddr->addr.ipv6);
    case OS_IPADDR_UNIX: return 0;
    default: return 1;
    }
}

char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    chk_assert_ret(ipaddr && data && maxn, nullptr);
    int family = os_ipaddr_family(ipaddr);
    if (os_ipaddr_is_empty(ipaddr)) {
        if (family == OS_IPADDR_UNIX) {
            memset(data, 0, maxn);
            return data;
        }
        return str_safecopy(data, maxn, family == OS_IPADDR_IPV6 ? "::" : "0.0.0.0") == 0 ? data : nullptr;
    }
    switch (family) {
    case OS_IPADDR_IPV6: return os_ipv6_cstr(&ipaddr->addr.ipv6, data, maxn);
    case OS_IPADDR_UNIX: return os_unixaddr_cstr(&ipaddr->addr.unixaddr, data, maxn);
    default: return os_ipv4_cstr(ipaddr->addr.ipv4, data, maxn);
    }
}

char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    chk_assert_ret(ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
    // Without an address a stored port is not shown either.
    if (os_ipaddr_is_empty(ipaddr)) {
        snprintf(data, maxn, "0.0.0.0:0");
        return data;
    }
    if (os_ipaddr_family(ipaddr) == OS_IPADDR_UNIX) {
        // The general minimum of 80 admitted this call, but a path can need all 108 bytes.
        chk_assert_ret(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        return os_unixaddr_cstr(&ipaddr->addr.unixaddr, data, maxn);
    }
    // Large enough for either IP text. The longest result is 39 hex digits and colons, '%' with
    // ten scope digits, two brackets, a colon and five port digits: 58 characters, under the 80
    // required above.
    char ip[OS_IPV6_CSTR_MAXN];
    if (!os_ipaddr_ip_cstr(ipaddr, ip, sizeof ip)) return nullptr;
    bool v6 = os_ipaddr_family(ipaddr) == OS_IPADDR_IPV6;
    snprintf(data, maxn, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "", ipaddr->port);
    return data;
}
