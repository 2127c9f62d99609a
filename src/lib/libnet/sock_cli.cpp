// TCP connect: a non-blocking connect polled in 200 ms slices against the
// connect time-out and the caller's abort hooks, directly or through the
// options' proxy.
#include <cerrno>
#include <cstring>

#include "libnet.h"

namespace {

// Upper bound on one wait before the clock and the abort hooks are looked at again. A time-out can
// overrun by about a slice: with a limit of 500 ms the waits end near 200, 400 and 600, and the
// failure comes at 600.
constexpr int CONNECT_SLICE_MS = 200;

void fail_errno(pl_err *err)
{
    int code = os_verr_get(errno);
    PL_ERR_SET(err, code, "%s", verr2str(code));
}

// Without an abort object the connect cannot be stopped early. A raised stop flag wins before the
// callback is asked, and the callback is given the whole time-out, not what is left of it.
bool abort_requested(const net_open_opts *opts)
{
    net_abort_ops *a = opts->abort;
    if (!a) return false;
    if (a->stop.load()) return true;
    return a->callback && a->callback(a->user, opts->connect_timeout_ms);
}

int family_code(const os_ipaddr *a)
{
    switch (os_ipaddr_family(a)) {
    case OS_IPADDR_IPV6: return OS_SOCKET_AF_INET6;
    case OS_IPADDR_UNIX: return OS_SOCKET_AF_UNIX;
    default: return OS_SOCKET_AF_INET;
    }
}

}  // namespace

void sock_tcp_close(os_socket sock)
{
    if (!sock) return;
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
}

os_socket sock_tcp_connect(const char *host, int port, net_open_opts *opts, pl_err *err)
{
    chk_assert_ret(host && opts && err, 0);
    // proxy_tcp_connect calls back into this function for the proxy's own address with the id set
    // to CONF_PROXY_NONE, which is what ends the recursion.
    if (opts->proxy.id != CONF_PROXY_NONE) return proxy_tcp_connect(host, port, opts, err);

    os_ipaddr addr;
    memset(&addr, 0, sizeof addr);
    if (!os_addrinfo_addr(host, &addr)) {
        PL_ERR_SET(err, -2, "addrinfo_addr %s failed", host);
        return 0;
    }
    os_ipaddr_port_set(&addr, (uint16_t)port);
    os_socket sock = os_socket_init(OS_SOCKET_TCP, family_code(&addr));
    if (!sock) {
        net_log(LOG2_ERR | LOG2_ERRNO, "os_socket_init failed: ");
        fail_errno(err);
        return 0;
    }
    // Sizes are set before the connect because TCP settles window scaling in its handshake. Zero
    // keeps the system's sizes, and a refused option is logged without failing the connect.
    if (opts->sock_buf_size) {
        if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, OS_SOCKET_ARG(opts->sock_buf_size)))
            net_log(LOG2_WARN, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", (int)opts->sock_buf_size);
        if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, OS_SOCKET_ARG(opts->sock_buf_size)))
            net_log(LOG2_WARN, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", (int)opts->sock_buf_size);
    }
    if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_TCP_NODELAY, OS_SOCKET_ARG(1)))
        net_log(LOG2_WARN, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");

    // Started after the name lookup, whose time therefore does not count against the time-out.
    int64_t start = os_clock_ms();
    char shown[OS_IPADDR_CSTR_MAXN];
    if (!os_ipaddr_cstr(&addr, shown, sizeof shown)) shown[0] = '\0';
    for (;;) {
        int rc = os_socket_connect(sock, &addr);
        if (rc == 1) return sock;
        if (rc < 0) {
            net_log(LOG2_ERR | LOG2_ERRNO, "os_socket_connect %s error: ", shown);
            fail_errno(err);
            break;
        }
        int w = 0;
        while (w == 0) {
            // Measured from the first attempt, across all rounds. A time-out of zero still lets a
            // connect that completes at once succeed, since this test comes after it.
            if (os_clock_ms() - start >= opts->connect_timeout_ms) {
                PL_ERR_SET(err, -40, "connection timeout");
                os_socket_exit(sock);
                return 0;
            }
            if (abort_requested(opts)) {
                PL_ERR_SET(err, -14, "connection aborted");
                os_socket_exit(sock);
                return 0;
            }
            w = os_socket_wait(sock, OS_SOCKET_WRITABLE, CONNECT_SLICE_MS);
        }
        if (w > 0) continue;  // connect again: it reports the outcome
        if (os_verr_get(errno) == -461) {
            PL_ERR_SET(err, -461, "connection refused");
        } else {
            net_log(LOG2_ERR | LOG2_ERRNO, "os_socket_wait %s error: ", shown);
            fail_errno(err);
        }
        break;
    }
    // Failures that break out of the loop release the socket here, so a caller that gets 0 has
    // nothing to close.
    os_socket_exit(sock);
    return 0;
}
