// Test helpers for the file object: a temporary folder removed with all it
// holds, whole-file reads and writes through the system, a child process
// runner, and guards that close objects and restore the umask.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "pal.h"
#include "qv_tmpdir.h"

struct file_tmpdir : qv_tmpdir {
    file_tmpdir() : qv_tmpdir("qv_file") {}
};

// Closes the object when the scope ends unless released.
struct file_closer {
    void operator()(os_file *f) const { if (f) os_file_close(f); }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;

inline int fd_of(os_file *f)
{
    return (int)(os_file_handle(f) - 1);
}

struct umask_guard {
    mode_t old;
    explicit umask_guard(mode_t m) : old(umask(m)) {}
    ~umask_guard() { umask(old); }
};

// Runs body in a child process; answers its exit status (-1 when it did
// not exit normally). The body reports failure by a non-zero return.
inline int run_in_child(const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
