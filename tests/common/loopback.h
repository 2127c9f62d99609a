// Test helper: plain loopback sockets made with the system calls directly
// (never through the code under test): listeners on ports the system picks,
// blocking connects and accepts, whole sends and receives, a free port,
// and the count of this process's open descriptors.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

// A listening TCP socket on 127.0.0.1 (or ::1) and a port the system chose.
struct lb_listener {
    int fd = -1;
    uint16_t port = 0;

    explicit lb_listener(int backlog = 16, bool v6 = false)
    {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t l = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    ~lb_listener()
    {
        if (fd >= 0) close(fd);
    }
    lb_listener(const lb_listener &) = delete;
    lb_listener &operator=(const lb_listener &) = delete;

    bool ok() const { return fd >= 0; }
    // The next connection, or -1 after ms (-1: wait for ever).
    int accept_one(int ms = 10000) const
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A blocking connect to 127.0.0.1:port; the descriptor or -1.
inline int lb_connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port nobody listens on: bound, then closed again.
inline uint16_t lb_free_port()
{
    lb_listener l;
    return l.port;
}

inline bool lb_send_all(int fd, const void *data, size_t len)
{
    auto *p = static_cast<const char *>(data);
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

inline bool lb_send_all(int fd, const std::string &s)
{
    return lb_send_all(fd, s.data(), s.size());
}

// Exactly n bytes, or what came before the peer closed or ms passed
// without data.
inline std::string lb_recv_n(int fd, size_t n, int ms = 10000)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) break;
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

// Bytes until the text ends with the given tail (or the peer stops).
inline std::string lb_recv_until(int fd, const std::string &tail, int ms = 10000)
{
    std::string out;
    while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
        std::string c = lb_recv_n(fd, 1, ms);
        if (c.empty()) break;
        out += c;
    }
    return out;
}

// Open descriptors of this process.
inline int lb_fd_count()
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}
