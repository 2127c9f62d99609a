// Test helper: a daemon (a proxy, a web or file-transfer server) started
// in a process group of its own on a loopback port picked by bind(0)/close,
// for daemons that cannot report a port they picked themselves.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "loopback.h"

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
