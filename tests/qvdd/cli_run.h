// Runs the qvdd binary with arguments and environment changes and collects
// its exit status, standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "qvdd_bin.h"

extern char **environ;

struct cli_result {
    int status = -1;   // exit status; 128 + n for a signal n
    std::string out;
    std::string err;
};

inline std::string cli_slurp(int fd)
{
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, (size_t)n);
    return s;
}

inline int cli_tmpfile()
{
    char name[] = "/tmp/qvdd_cli_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) unlink(name);
    return fd;
}

// Where the child's standard streams go. An empty text (the default for
// output and error) collects the stream; a path gives that file instead,
// opened for reading or writing, and the stream is not collected; nullptr
// leaves the descriptor closed. Standard input is the null device unless
// given; it has nothing to collect, so it takes no empty text.
struct cli_stdio {
    const char *in = "/dev/null";
    const char *out = "";
    const char *err = "";
};

// env: a value sets the variable, nullptr removes it. The variables that
// change what the console shows are removed unless given. bin is the
// program to run (a copy of qvdd elsewhere, with its own "qvdd.ini").
inline cli_result cli_run_bin(const std::string &bin, const std::vector<std::string> &args,
                              std::map<std::string, const char *> env = {}, const cli_stdio &io = {})
{
    for (const char *v : {"QV_SH_DBG", "QV_LOG_DBG", "QV_LOG_LEVEL", "QV_CRYPT_NAME", "QV_CRYPT_KEY"})
        env.emplace(v, nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        if (env.count(kv.substr(0, kv.find('=')))) continue;
        envs.push_back(kv);
    }
    for (auto &[k, v] : env)
        if (v) envs.push_back(k + "=" + v);

    std::vector<std::string> store{bin};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    cli_result r;
    int out = cli_tmpfile(), err = cli_tmpfile();
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "no temporary file";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto plan = [&fa](int fd, const char *path, int flags, int collect) {
        if (path == nullptr) posix_spawn_file_actions_addclose(&fa, fd);
        else if (*path != '\0') posix_spawn_file_actions_addopen(&fa, fd, path, flags, 0);
        else posix_spawn_file_actions_adddup2(&fa, collect, fd);
    };
    plan(0, io.in, O_RDONLY, -1);
    plan(1, io.out, O_WRONLY, out);
    plan(2, io.err, O_WRONLY, err);
    pid_t pid;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "spawn " << bin << ": " << strerror(rc);
    } else {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = cli_slurp(out);
        r.err = cli_slurp(err);
    }
    close(out);
    close(err);
    return r;
}

inline cli_result cli_run(const std::vector<std::string> &args, std::map<std::string, const char *> env = {},
                          const cli_stdio &io = {})
{
    return cli_run_bin(QVDD_BIN, args, std::move(env), io);
}
