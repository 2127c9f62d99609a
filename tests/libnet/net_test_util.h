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

// A daemon started in a process group of its own on a port picked by
// bind(0)/close; a daemon that could not take the port (another process
// got it in between) is started again on a new one, a few times.
class test_daemon {
public:
    // make_argv(port) gives the command line; config files are written by it.
    bool start(const std::function<std::vector<std::string>(uint16_t port)> &make_argv, const std::string &log)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            uint16_t p = lb_free_port();
            std::vector<std::string> argv = make_argv(p);
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                FILE *f = freopen(log.c_str(), "a", stdout);
                (void)f;
                dup2(1, 2);
                std::vector<char *> a;
                for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
                a.push_back(nullptr);
                execvp(a[0], a.data());
                _exit(127);
            }
            if (pid < 0) return false;
            setpgid(pid, pid);
            if (wait_listening(pid, p)) {
                pid_ = pid;
                port_ = p;
                return true;
            }
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return false;
    }
    ~test_daemon() { stop(); }
    void stop()
    {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                kill(-pid_, SIGKILL);  // children that outlived their parent
                pid_ = -1;
                return;
            }
            usleep(10000);
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    uint16_t port() const { return port_; }

private:
    // Listening once a connect succeeds while the daemon still runs.
    static bool wait_listening(pid_t pid, uint16_t port)
    {
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
            int fd = lb_connect(port);
            if (fd >= 0) {
                close(fd);
                usleep(50000);
                return waitpid(pid, nullptr, WNOHANG) == 0;
            }
            usleep(10000);
        }
        return false;
    }
    pid_t pid_ = -1;
    uint16_t port_ = 0;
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
