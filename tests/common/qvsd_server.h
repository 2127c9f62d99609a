// Test helper: the test storage server (qvsd_test_server) as a child
// process on 127.0.0.1. It is started on port 0 (or the port given), its
// "port=N" line is read from its standard output, and it is stopped with
// SIGTERM (or SIGKILL) to its own process id and reaped with waitpid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

class qvsd_server {
public:
    // args as on the server's command line; --port 0 unless port is given.
    explicit qvsd_server(const std::vector<std::string> &args, int port = 0) { start(args, port); }
    ~qvsd_server() { stop(); }
    qvsd_server(const qvsd_server &) = delete;
    qvsd_server &operator=(const qvsd_server &) = delete;

    static std::string binary()
    {
        const char *dir = getenv("QV_TEST_BIN_DIR");
        return std::string(dir ? dir : ".") + "/tests/qvsd_server/qvsd_test_server";
    }

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What the server wrote before its port line, or why it did not start.
    const std::string &error() const { return error_; }
    std::string url(const std::string &path = "/") const
    {
        return "tcp://127.0.0.1:" + std::to_string(port_) + path;
    }

    // SIGTERM, then waits for the process; safe to call twice.
    void stop() { end(SIGTERM); }
    // SIGKILL, as a crash would end it.
    void kill_hard() { end(SIGKILL); }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string error_;

    void start(const std::vector<std::string> &args, int port)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        std::vector<std::string> all = {binary()};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--port");
        all.push_back(std::to_string(port));
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            error_ = "cannot start " + all[0] + ": " + strerror(rc);
            close(out[0]);
            return;
        }
        std::string line;
        char ch;
        while (line.find('\n') == std::string::npos) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 20000) != 1 || read(out[0], &ch, 1) != 1) break;
            line += ch;
        }
        close(out[0]);
        if (line.rfind("port=", 0) == 0) {
            port_ = (uint16_t)atoi(line.c_str() + 5);
        } else {
            error_ = "no port line from the server: [" + line + "]";
            stop();
        }
    }

    void end(int sig)
    {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
};
