// Helpers of the networking tests: a scripted loopback peer (a thread that
// accepts one connection, records what it receives and plays its script),
// real proxy daemons started on ports the system picks, and a clean proxy
// environment for every test.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libnet.h"
#include "loopback.h"
#include "qv_tmpdir.h"
#include "test_daemon.h"

// No test may pick up a proxy from the machine it runs on.
inline void net_test_clean_env()
{
    pl_init();
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "ftp_proxy", "FTP_PROXY", "no_proxy", "NO_PROXY", "QV_PROXY_FILE"})
        unsetenv(v);
}

// A peer on 127.0.0.1 (or ::1) that accepts one connection and runs its
// script on it in a thread; got() holds every byte the script received.
class fake_peer {
public:
    using script_fn = std::function<void(fake_peer &, int fd)>;

    explicit fake_peer(script_fn script, bool v6 = false, int accept_ms = 10000) : l_(16, v6)
    {
        if (!l_.ok()) return;
        t_ = std::thread([this, script, accept_ms] {
            int fd = l_.accept_one(accept_ms);
            if (fd < 0) return;
            connected_ = true;
            script(*this, fd);
            close(fd);
        });
    }
    ~fake_peer() { join(); }
    fake_peer(const fake_peer &) = delete;
    fake_peer &operator=(const fake_peer &) = delete;

    bool ok() const { return l_.ok(); }
    uint16_t port() const { return l_.port; }
    // Waits for the script to end; then got() and connected() are final.
    void join()
    {
        if (t_.joinable()) t_.join();
    }
    std::string got()
    {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    bool connected() const { return connected_; }

    // For scripts: receive and record.
    std::string recv(int fd, size_t n, int ms = 10000)
    {
        return keep(lb_recv_n(fd, n, ms));
    }
    std::string recv_until(int fd, const std::string &tail, int ms = 10000)
    {
        return keep(lb_recv_until(fd, tail, ms));
    }
    // Everything until the other side closes (or ms without data).
    std::string recv_all(int fd, int ms = 10000)
    {
        return keep(lb_recv_n(fd, SIZE_MAX, ms));
    }
    static void send(int fd, const std::string &bytes) { lb_send_all(fd, bytes); }

private:
    std::string keep(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu_);
        got_ += s;
        return s;
    }
    lb_listener l_;
    std::thread t_;
    std::mutex mu_;
    std::string got_;
    bool connected_ = false;
};

// Milliseconds on the monotonic clock.
inline int64_t test_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A zeroed connection with a time budget.
struct test_conn {
    net_conn c{};
    explicit test_conn(int32_t budget_ms = 0, net_abort_ops *abort = nullptr)
    {
        c.timeout_ms = budget_ms;
        c.abort = abort;
    }
    ~test_conn() { net_close(&c); }
};
