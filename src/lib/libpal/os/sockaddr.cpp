// The address record to and from the system's socket address. Local
// addresses use Linux's sockaddr_un: the length covers the path and its
// NUL, or for an abstract name the leading NUL and the name only, since
// the kernel takes every byte within the length as part of such a name.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "pal.h"

// Converts between the address record and the socket address the kernel uses, for IPv6, IPv4 and
// local sockets. Both directions clear their output first, then branch on the family and answer
// the length of the system form, or 0 when a check fails. Ports change byte order on the way,
// while address bytes are copied as they are. An IPv6 scope survives only on link-local unicast
// and multicast addresses.
static bool ipv6_keeps_scope(const os_ipv6addr *v6)
{
    return os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6);
}

int os_sockaddr_load(struct sockaddr_storage *saddr, const os_ipaddr *ipaddr)
{
    chk_assert_ret(saddr && ipaddr, 0);
    memset(saddr, 0, sizeof *saddr);
    switch (os_ipaddr_family(ipaddr)) {
    case OS_IPADDR_IPV6: {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(saddr);
        const os_ipv6addr *v6 = &ipaddr->addr.ipv6;
        a6->sin6_family = AF_INET6;
        // For the any address the bytes stay zero from the memset, which is the system's wildcard.
        if (!os_ipaddr_ip_is_any(ipaddr)) memcpy(&a6->sin6_addr, v6->addr, 16);
        a6->sin6_port = htons(ipaddr->port);
        if (ipv6_keeps_scope(v6)) a6->sin6_scope_id = v6->scope;
        return (int)sizeof(sockaddr_in6);
    }
    case OS_IPADDR_IPV4: {
        auto *a4 = reinterpret_cast<sockaddr_in *>(saddr);
        a4->sin_family = AF_INET;
        if (!os_ipaddr_ip_is_any(ipaddr)) memcpy(&a4->sin_addr, ipaddr->addr.ipv4, 4);
        a4->sin_port = htons(ipaddr->port);
        return (int)sizeof(sockaddr_in);
    }
    case OS_IPADDR_UNIX: {
        auto *addru = reinterpret_cast<sockaddr_un *>(saddr);
        const os_unixaddr *u = &ipaddr->addr.unixaddr;
        // The path may fill its array without a NUL, so the search is bounded.
        size_t n = strnlen(u->path, sizeof u->path);
        addru->sun_family = AF_UNIX;
        if (u->abstract) {
            chk_assert_ret(n < sizeof(addru->sun_path) - 1, 0);
            // Starting at index 1 leaves the zero byte at index 0 that marks an abstract name.
            memcpy(addru->sun_path + 1, u->path, n);
        } else {
            chk_assert_ret(n < sizeof(addru->sun_path), 0);
            memcpy(addru->sun_path, u->path, n);
        }
        // The 1 counts the trailing NUL of a path or the leading NUL of an abstract name. With
        // sun_path at offset 2, "/tmp/a" gives 2 + 1 + 6 = 9 and abstract "abc" gives 2 + 1 + 3 =
        // 6.
        return (int)(offsetof(sockaddr_un, sun_path) + 1 + n);
    }
    default:
        pl_assert(0);
    }
}

int os_sockaddr_save(os_ipaddr *ipaddr, const struct sockaddr_storage *saddr)
{
    chk_assert_ret(ipaddr && saddr, 0);
    memset(ipaddr, 0, sizeof *ipaddr);
    switch (saddr->ss_family) {
    case AF_INET6: {
        auto *a6 = reinterpret_cast<const sockaddr_in6 *>(saddr);
        os_ipv6addr v6;
        memcpy(v6.addr, &a6->sin6_addr, 16);
        // The record is a plain local, so scope needs a value before the test below receives it;
        // addresses that are not link-local keep this 0.
        v6.scope = 0;
        if (ipv6_keeps_scope(&v6)) v6.scope = a6->sin6_scope_id;
        os_ipaddr_ipv6_set(ipaddr, &v6);
        ipaddr->port = ntohs(a6->sin6_port);
        return (int)sizeof(sockaddr_in6);
    }
    case AF_INET: {
        auto *a4 = reinterpret_cast<const sockaddr_in *>(saddr);
        os_ipaddr_ipv4_set(ipaddr, reinterpret_cast<const uint8_t *>(&a4->sin_addr));
        ipaddr->port = ntohs(a4->sin_port);
        return (int)sizeof(sockaddr_in);
    }
    case AF_UNIX: {
        auto *addru = reinterpret_cast<const sockaddr_un *>(saddr);
        os_unixaddr u;
        memset(&u, 0, sizeof u);
        size_t n;
        if (addru->sun_path[0] == '\0') {
            u.abstract = 1;
            // No length comes with the address, so the name is taken to end at the next NUL. One
            // that runs to the end of sun_path without a NUL is refused.
            n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
            chk_assert_ret(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(u.path, addru->sun_path + 1, n);
        } else {
            n = strnlen(addru->sun_path, sizeof(addru->sun_path));
            chk_assert_ret(n < sizeof(addru->sun_path), 0);
            memcpy(u.path, addru->sun_path, n);
        }
        os_ipaddr_unix_set(ipaddr, &u);
        return (int)(offsetof(sockaddr_un, sun_path) + 1 + n);
    }
    default:
        pl_assert(0);
    }
}
