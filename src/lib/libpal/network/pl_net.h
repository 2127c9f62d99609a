// Network records and sockets of the platform layer: the address record
// os_ipaddr (IPv4, IPv6 with scope, local socket path) with its texts and
// its conversion to and from the system's socket address, the socket
// handle with creation, non-blocking connect, controls, send, receive and
// close, name resolution, the readiness wait, a connected UDP sender for
// the log sinks, the poller's wake-up hooks and the interfaces' hardware
// addresses.
//
// Calls keep no state. Failures answer 0, false or -1 as each call says
// and leave errno as the system set it, so callers turn it into a status
// code with os_verr_get. Arguments a caller must never pass wrong fail the
// soft check ("expr[%s]: chk_assert failed") naming them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

struct sockaddr_storage;
struct ptr_vector;

// ---- address record ---------------------------------------------------------------
// Minimum output sizes of the text calls.
#define OS_IPV4_CSTR_MAXN 16
#define OS_IPV6_CSTR_MAXN 60
#define OS_UNIXADDR_CSTR_MAXN 108
#define OS_IPADDR_CSTR_MAXN 80

enum os_ipaddr_family_id : uint8_t {
    OS_IPADDR_NONE = 0,
    OS_IPADDR_IPV4 = 1,
    OS_IPADDR_IPV6 = 2,
    OS_IPADDR_UNIX = 3,  // local socket path
};
#define OS_IPADDR_FAMILY_MASK 0x7f
#define OS_IPADDR_SET 0x80  // family byte: an address is set

// An IPv6 value: the scope id and the 16 address bytes in network order.
struct os_ipv6addr {
    uint32_t scope;
    uint8_t addr[16];
};

// A local value: path NUL-ended; abstract names live outside the file
// system (the system address starts with a NUL byte before the name).
#define OS_UNIXADDR_PATH_SIZE 108
struct os_unixaddr {
    uint8_t abstract;
    char path[OS_UNIXADDR_PATH_SIZE];
};

// A plain value record: cleared, set, read and copied; nothing to free.
struct os_ipaddr {
    uint8_t family;  // os_ipaddr_family_id | OS_IPADDR_SET
    uint16_t port;   // host byte order, 0 for none
    union {
        uint8_t ipv4[4];  // network order
        os_ipv6addr ipv6;
        os_unixaddr unixaddr;
    } addr;
};

void os_ipaddr_clear(os_ipaddr *ipaddr);
// 1 when no address is set, also for NULL.
int os_ipaddr_is_empty(const os_ipaddr *ipaddr);
// 0..3; 0 for NULL.
int os_ipaddr_family(const os_ipaddr *ipaddr);
// IPv4 to IPv6 gives the IPv4-mapped address, scope 0, the port kept.
// Family 0 clears the family byte. Changing a record that has a family
// between the local family and an IP family is a fatal assert.
void os_ipaddr_family_set(os_ipaddr *ipaddr, int family);
uint16_t os_ipaddr_port(const os_ipaddr *ipaddr);
void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port);
// NULL bytes clear the set bit only.
void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const uint8_t *ipv4);
void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6addr *ipv6);
void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr);
// ::ffff:a.b.c.d with scope 0; NULL arguments are a fatal assert.
void os_ipaddr_ipv4_to_ipv6(const uint8_t *ipv4, os_ipv6addr *ipv6);
// IPv4 0.0.0.0, IPv6 all zero (scope ignored), local 0; 1 without an
// address or for NULL.
int os_ipaddr_ip_is_any(const os_ipaddr *ipaddr);

// "a.b.c.d:port", "[v6]:port", the path of a local address (maxn at
// least OS_UNIXADDR_CSTR_MAXN then), "0.0.0.0:0" without an address.
// data, or NULL after the check line (maxn below OS_IPADDR_CSTR_MAXN).
char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);
// The address alone; without one "0.0.0.0", "::" or an all-zero buffer.
char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);

char *os_ipv4_cstr(const uint8_t *ipv4, char *data, size_t maxn);
// 1 for four dot-separated decimal parts below 256 each (an empty part is
// 0: "1..2.3" is 1.0.2.3), bytes in text order into ipv4 (may be NULL).
int os_ipv4_cstr_set(uint8_t *ipv4, const char *cstr);
int os_ipv4_is_any(const uint8_t *ipv4);

// Eight groups of four lower-case hex digits, never shortened, and
// "%<scope>" after a link-local or link-local multicast address.
char *os_ipv6_cstr(const os_ipv6addr *ipv6, char *data, size_t maxn);
// 1 and the value filled, or 0 with it untouched. "::ffff:a.b.c.d" and
// "::a.b.c.d" give the mapped and the compatible address (the scope stays
// as it was); otherwise eight groups of 1-4 hex digits with at most one
// "::", then optionally '%' and a decimal scope.
int os_ipv6_cstr_set(os_ipv6addr *ipv6, const char *cstr);
int os_ipv6_is_any(const os_ipv6addr *ipv6);
int os_ipv6_is_linklocal(const os_ipv6addr *ipv6);     // fe80::/10
int os_ipv6_is_mc_linklocal(const os_ipv6addr *ipv6);  // ff02::/16 and the like
char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, size_t maxn);

// System socket address (zeroed first) from the record; its length: 16
// IPv4, 28 IPv6, and for a local address the path's end (the leading NUL
// and the name of an abstract one, no padding). 0 after a check line (a
// path over 107 characters, 106 abstract). A record without a family is
// a fatal assert.
int os_sockaddr_load(struct sockaddr_storage *saddr, const os_ipaddr *ipaddr);
// The reverse, the same lengths. A local path is read up to its NUL within
// the structure, so an address the system filled must have been zeroed.
int os_sockaddr_save(os_ipaddr *ipaddr, const struct sockaddr_storage *saddr);

// ---- sockets ------------------------------------------------------------------------
// Handle = descriptor + 1; 0 is no socket. Every socket is non-blocking
// and closed on exec.
typedef uint64_t os_socket;

// Type codes: the range gives the kind, the low byte the protocol.
#define OS_SOCKET_TCP 257  // stream, TCP
#define OS_SOCKET_UDP 514  // datagram, UDP
// Family codes; anything else is taken as IPv4.
#define OS_SOCKET_AF_INET 1
#define OS_SOCKET_AF_INET6 2
#define OS_SOCKET_AF_UNIX 3

// 1 stream (256-511), 2 datagram (512-767), 3 raw (768-1023), else -1.
int os_socket_type(int type);
// 0 after the check lines ("type", "t >= 0 && p >= 0", "fd >= 0").
os_socket os_socket_init(int type, int family);

// Control codes; the argument is a value cast to a pointer (OS_SOCKET_ARG)
// or a pointer to the result.
enum os_socket_ctrl_code : unsigned long {
    OS_SOCKET_CTRL_SET_BLOCK = 0,              // flag: non-zero blocking
    OS_SOCKET_CTRL_GET_BLOCK = 1,              // uint8_t *: 1 blocking
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,     // 32-bit size
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,     // int64_t *, as the system reports it
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,     // 32-bit size
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,     // int64_t *
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,        // flag
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,        // uint8_t *
    OS_SOCKET_CTRL_SET_TCP_KEEPINTVL = 8,      // seconds
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,          // flag
    OS_SOCKET_CTRL_SET_NOSIGPIPE = 10,         // flag; every send here already uses MSG_NOSIGNAL
    OS_SOCKET_CTRL_SET_TCP_KEEPCNT = 12,       // count
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,        // const char *: dotted IPv4 multicast group
};
#define OS_SOCKET_ARG(n) ((void *)(intptr_t)(n))
// true on success; code 11 and codes above 13 log "unknown socket ctrl".
bool os_socket_ctrl(os_socket sock, unsigned long code, void *arg);

// 1 connected, 0 in progress (wait for writability, then connect again
// to learn the outcome), -1 failed.
int os_socket_connect(os_socket sock, const os_ipaddr *addr);
// Bytes moved, at most INT32_MAX per call. 0 for a length of 0, EINTR and
// EAGAIN, and (receive) an orderly shutdown by the peer: callers clear
// errno first to tell them apart. -1 on other failures. Sends never raise
// SIGPIPE: a closed peer answers -1 with EPIPE.
int os_socket_send(os_socket sock, const void *data, size_t len);
int os_socket_recv(os_socket sock, void *data, size_t len);
// how: 0 receive side, 1 send side, other both.
bool os_socket_kill(os_socket sock, int how);
bool os_socket_exit(os_socket sock);
// The first address name resolution gives for stream sockets, in the
// record's family (none: any) and with its port; true when one was stored.
bool os_addrinfo_addr(const char *name, os_ipaddr *addr);

// ---- readiness wait -------------------------------------------------------------------
#define OS_SOCKET_READABLE 1
#define OS_SOCKET_WRITABLE 2
// Waits up to ms (-1 forever, 0 polls) for the wanted events; answers the
// events that happened, 0 on time-out or interruption, -1 on error. A
// socket with a pending error answers -1 with errno set to it, whether or
// not the wait saw it (a refused connect: ECONNREFUSED).
int os_socket_wait(os_socket sock, int events, int ms);
int os_socket_wait_impl(os_socket sock, int events, int ms);

// ---- UDP sender ---------------------------------------------------------------------------
// A blocking datagram socket connected to the first address of host and
// port, or 0 (a failed resolution is logged).
os_socket os_udp_open(const char *host, int port);
int os_udp_send(os_socket sock, const void *data, size_t len);  // bytes sent or -1
void os_udp_close(os_socket sock);

// ---- poller -------------------------------------------------------------------------------
// Its owner fills the words and the callbacks.
struct os_poller {
    void *data[2];
    void (*exit)(os_poller *poller);
    void (*kill)(os_poller *poller);
};
void os_poller_kill(os_poller *poller);  // the kill callback when set
void os_poller_exit(os_poller *poller);  // kill, then exit, each when set

// ---- interfaces ---------------------------------------------------------------------------
// The interfaces' hardware addresses as 48-bit values (first byte most
// significant) cast to the vector's pointers; those up to 0xFFFFFF (all
// zero) are left out. NULL when the list cannot be read. Free with
// ptr_vector_free.
ptr_vector *os_mac_get_all(void);
// mode 0 the first collected, 1 the smallest, 2 the largest; 0 for none.
uint64_t os_mac_get_one(int mode);
uint64_t os_mac_get_first(void);
