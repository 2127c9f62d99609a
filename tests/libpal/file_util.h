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

class file_tmpdir {
public:
    file_tmpdir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv_file_XXXXXX";
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~file_tmpdir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    file_tmpdir(const file_tmpdir &) = delete;
    file_tmpdir &operator=(const file_tmpdir &) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    bool put(const std::string &name, const std::string &bytes) const {
        std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), (std::streamsize)bytes.size());
        return (bool)f;
    }
    std::string get(const std::string &name) const {
        std::ifstream f(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string &name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }
    // -1 when the file is missing.
    int64_t size(const std::string &name) const {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
    }
    // Bytes of storage the file occupies (holes take none).
    int64_t stored(const std::string &name) const {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? (int64_t)st.st_blocks * 512 : -1;
    }

private:
    std::string dir_;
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
