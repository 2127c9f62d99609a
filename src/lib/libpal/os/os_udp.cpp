// A connected datagram sender for the log sinks (syslog, telemetry).
// The socket stays blocking: a datagram either leaves whole or fails.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pal.h"

// Resolves a host and port, connects a datagram socket to the first result and hands out the
// descriptor plus one, so that 0 can mean failure although descriptor 0 is valid. Sending and
// closing subtract the one again. Connecting fixes the peer, so a send needs no address.
os_socket os_udp_open(const char *host, int port)
{
    chk_assert_ret(host, 0);
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || !res) {
        // EAI_SYSTEM means the reason is in errno; other codes have their own text.
        pl_log(LOG2_ERR, "failed to resolve name %s port %s error: %s\n", host, service,
               rc == EAI_SYSTEM ? os_errno_str() : gai_strerror(rc));
        if (res) freeaddrinfo(res);
        return 0;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd >= 0 ? (os_socket)fd + 1 : 0;
}

int os_udp_send(os_socket sock, const void *data, size_t len)
{
    chk_assert_ret(sock && (data || len == 0), -1);
    ssize_t n = send((int)(sock - 1), data, len, MSG_NOSIGNAL);
    return n < 0 ? -1 : (int)n;
}

void os_udp_close(os_socket sock)
{
    if (sock) close((int)(sock - 1));
}
