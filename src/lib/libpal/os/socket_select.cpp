// The readiness wait of the network transport: one poll on one descriptor,
// so descriptors of any number work (a select set holds only those below
// 1024), then the socket's pending error, which is how a non-blocking
// connect reports its failure.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "pal.h"

// The socket's pending error (reading it clears it); -1 when it cannot be read.
static int pending_error(int fd)
{
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return -1;
    return e;
}

int os_socket_wait_impl(os_socket sock, int events, int ms)
{
    chk_assert_ret(sock, -1);
    int fd = (int)(sock - 1);
    chk_assert_ret(fd >= 0, -1);
    struct pollfd p = {fd, 0, 0};
    if (events & OS_SOCKET_READABLE) p.events |= POLLIN;
    if (events & OS_SOCKET_WRITABLE) p.events |= POLLOUT;
    int r = poll(&p, 1, ms < 0 ? -1 : ms);
    if (r < 0) {
        if (errno == EINTR) return 0;
        chk_assert_ret(r >= 0, -1);
    }
    if (r == 0) {
        if (pending_error(fd) == ECONNREFUSED) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    int e = pending_error(fd);
    if (e < 0) return -1;
    if (e != 0) {
        errno = e;
        return -1;
    }
    // A hang-up or an error shows as the wanted event, as select reports
    // it: the next receive or send then learns what happened.
    int got = 0;
    if ((events & OS_SOCKET_READABLE) && (p.revents & (POLLIN | POLLHUP | POLLERR))) got |= OS_SOCKET_READABLE;
    if ((events & OS_SOCKET_WRITABLE) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) got |= OS_SOCKET_WRITABLE;
    return got;
}

int os_socket_wait(os_socket sock, int events, int ms)
{
    return os_socket_wait_impl(sock, events, ms);
}
