// Sockets: creation by type and family code, non-blocking connect,
// controls, send and receive, shutdown and close, and name resolution
// into the address record. Handles are descriptor + 1. Every send passes
// MSG_NOSIGNAL: a peer that closed gives EPIPE, never the signal, whatever
// the process does with SIGPIPE.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "pal.h"

// Wraps the system's socket calls behind a numeric handle, which fd_of turns back into a
// descriptor. Sockets start non-blocking, so a 0 from connect, send or receive can mean that
// nothing could be done yet. Address records go through os_sockaddr_load on the way to connect and
// through os_sockaddr_save on the way back from the resolver. Nothing is remembered between calls
// here: blocking mode, options and connection state all live in the kernel.
static int fd_of(os_socket sock)
{
    return (int)(sock - 1);
}

// The type code's second byte picks the kind and its low byte the protocol: 257 (0x101) is a
// stream over TCP, 514 (0x202) a datagram over UDP.
int os_socket_type(int type)
{
    if (type >= 256 && type <= 511) return 1;
    if (type >= 512 && type <= 767) return 2;
    if (type >= 768 && type <= 1023) return 3;
    return -1;
}

os_socket os_socket_init(int type, int family)
{
    chk_assert_ret(type, 0);
    int af = family == OS_SOCKET_AF_UNIX ? AF_UNIX : family == OS_SOCKET_AF_INET6 ? AF_INET6 : AF_INET;
    int kind = os_socket_type(type);
    int t = -1;
    if (kind == 1) t = SOCK_STREAM;
    else if (kind == 2) t = SOCK_DGRAM;
    else if (kind == 3) t = SOCK_RAW;
    int p = -1;
    if (af == AF_UNIX) p = 0;
    else if ((type & 0xff) == 1) p = IPPROTO_TCP;
    else if ((type & 0xff) == 2) p = IPPROTO_UDP;
    else if ((type & 0xff) == 3) p = af == AF_INET6 ? (int)IPPROTO_ICMPV6 : (int)IPPROTO_ICMP;
    // The creation below then fails and logs its own check line.
    if (!(t >= 0 && p >= 0)) pl_chk_failed("t >= 0 && p >= 0", __FILE__, __LINE__, __func__);
    // Both flags are set in the creating call, so no moment exists in which another thread's fork
    // and exec could inherit the descriptor.
    int fd = socket(af, t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    chk_assert_ret(fd >= 0, 0);
    // Descriptor 0 becomes handle 1, which leaves 0 free to mean failure.
    return (os_socket)fd + 1;
}

static bool set_int_opt(int fd, int level, int name, int v)
{
    return setsockopt(fd, level, name, &v, sizeof v) == 0;
}

static bool get_int_opt(int fd, int level, int name, int *v)
{
    socklen_t len = sizeof *v;
    *v = 0;
    return getsockopt(fd, level, name, v, &len) == 0;
}

bool os_socket_ctrl(os_socket sock, unsigned long code, void *arg)
{
    chk_assert_ret(sock, false);
    int fd = fd_of(sock);
    // Setters carry their number in the pointer value itself; getters and the membership call use
    // arg as a real address.
    auto num = (int)(intptr_t)arg;
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return false;
        // Only the low byte of arg decides. The flags read above are kept, so changing the mode
        // leaves the others, such as O_APPEND, as they were.
        fl = (uint8_t)(intptr_t)arg ? fl & ~O_NONBLOCK : fl | O_NONBLOCK;
        return fcntl(fd, F_SETFL, fl) == 0;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
        auto *pis_block = static_cast<uint8_t *>(arg);
        chk_assert_ret(pis_block, false);
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return false;
        *pis_block = (fl & O_NONBLOCK) ? 0 : 1;
        return true;
    }
    // Linux doubles the requested size for its own bookkeeping, so within the system limits a set
    // of 65536 reads back as 131072.
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE: return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, num);
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE: return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, num);
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        auto *pbuff_size = static_cast<int64_t *>(arg);
        chk_assert_ret(pbuff_size, false);
        int v;
        // A failed read stores 0 in the caller's variable as well as answering false.
        bool ok = get_int_opt(fd, SOL_SOCKET, code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF, &v);
        *pbuff_size = ok ? v : 0;
        return ok;
    }
    case OS_SOCKET_CTRL_SET_TCP_NODELAY: return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, num ? 1 : 0);
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        auto *penable = static_cast<uint8_t *>(arg);
        chk_assert_ret(penable, false);
        int v;
        bool ok = get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, &v);
        *penable = v ? 1 : 0;
        return ok;
    }
    case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL: return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, num);
    case OS_SOCKET_CTRL_SET_KEEPALIVE: return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, num ? 1 : 0);
    case OS_SOCKET_CTRL_SET_NOSIGPIPE:
        // Linux has no such option; every send here asks for no signal.
        return true;
    case OS_SOCKET_CTRL_SET_TCP_KEEPCNT: return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, num);
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        const char *group = static_cast<const char *>(arg);
        struct ip_mreq m;
        memset(&m, 0, sizeof m);
        if (!group || !os_ipv4_cstr_set(reinterpret_cast<uint8_t *>(&m.imr_multiaddr), group)) return false;
        // INADDR_ANY leaves the choice of interface to the kernel. The group must be an IPv4
        // address in text form.
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    default:
        pl_log(LOG2_ERR, "unknown socket ctrl: %lu\n", code);
        return false;
    }
}

// Answers 1 when connected, 0 while the attempt is under way and -1 on failure. After 0, wait for
// the socket to become writable; os_socket_wait then reports a failed attempt through the pending
// error.
int os_socket_connect(os_socket sock, const os_ipaddr *addr)
{
    chk_assert_ret(sock && addr, -1);
    chk_assert_ret(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage sa;
    int len = os_sockaddr_load(&sa, addr);
    if (len <= 0) return -1;
    if (connect(fd_of(sock), reinterpret_cast<sockaddr *>(&sa), (socklen_t)len) == 0) return 1;
    // Calling again on a socket whose connection is already up counts as success.
    if (errno == EISCONN) return 1;
    if (errno == EINTR || errno == EINPROGRESS || errno == EAGAIN) return 0;
    return -1;
}

int os_socket_send(os_socket sock, const void *data, size_t len)
{
    chk_assert_ret(sock && data, -1);
    if (len == 0) return 0;
    // The count must fit the int result, so a 3000000000-byte request offers only 2147483647. The
    // kernel may take fewer still, and the caller must send the rest from data + n.
    ssize_t n = send(fd_of(sock), data, len > INT_MAX ? INT_MAX : len, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    return errno == EINTR || errno == EAGAIN ? 0 : -1;
}

int os_socket_recv(os_socket sock, void *data, size_t len)
{
    chk_assert_ret(sock && data, -1);
    if (len == 0) return 0;
    ssize_t n = recv(fd_of(sock), data, len > INT_MAX ? INT_MAX : len, 0);
    if (n >= 0) return (int)n;
    // EAGAIN and EINTR answer 0, the same value recv itself gives at the end of a stream.
    return errno == EINTR || errno == EAGAIN ? 0 : -1;
}

bool os_socket_kill(os_socket sock, int how)
{
    chk_assert_ret(sock, false);
    // 0 stops receiving, 1 stops sending and any other value stops both. The descriptor stays open
    // until os_socket_exit.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(fd_of(sock), h) == 0) return true;
    // A connection the peer reset, or one never made, has nothing left to
    // shut down; closing it is all that remains, not worth an error line.
    if (errno != ENOTCONN) pl_log(LOG2_ERR | LOG2_ERRNO, "kill: %p failed, eno: %d error: ", (void *)sock, errno);
    return false;
}

bool os_socket_exit(os_socket sock)
{
    chk_assert_ret(sock, false);
    // The handle is dead after this call, even if close reports an error: Linux has usually
    // released the number by then, and another thread may already own it.
    if (close(fd_of(sock)) == 0) return true;
    pl_log(LOG2_ERR, "close: %p failed, errno: %d\n", (void *)sock, errno);
    return false;
}

bool os_addrinfo_addr(const char *name, os_ipaddr *addr)
{
    chk_assert_ret(name && addr, false);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // The family must be read before os_sockaddr_save clears the record: on entry addr holds the
    // wanted family and port, on success the result.
    int family = os_ipaddr_family(addr);
    hints.ai_family = family == OS_IPADDR_IPV4 ? AF_INET : family == OS_IPADDR_IPV6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%u", (unsigned)addr->port);
    struct addrinfo *res = nullptr;
    // With port 0 no service is passed, and the resolved address comes back with port 0 too.
    int rc = getaddrinfo(name, addr->port ? service : nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (res) freeaddrinfo(res);
        return false;
    }
    struct sockaddr_storage sa;
    memset(&sa, 0, sizeof sa);
    // Only the first result is used. It is copied out because freeaddrinfo releases the memory it
    // lies in.
    memcpy(&sa, res->ai_addr, res->ai_addrlen < sizeof sa ? res->ai_addrlen : sizeof sa);
    freeaddrinfo(res);
    return os_sockaddr_save(addr, &sa) > 0;
}
