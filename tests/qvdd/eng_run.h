// Harness of the engine's end-to-end tests: a scratch folder per test, data
// files, and runs of the qvdd binary (or of GNU dd, the oracle for output
// bytes) with arguments, environment, standard input and output, in the
// foreground or in the background for signal tests. The fault-injection
// library can be preloaded into a run.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qvdd_bin.h"

extern char **environ;

namespace eng {

using bytes = std::string;

inline bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes b(n, '\0');
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>(gen() & 0xff);
    return b;
}

inline bool write_file(const std::string &path, const bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline bytes read_file(const std::string &path)
{
    bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.append(buf, n);
    fclose(f);
    return b;
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    for (off_t off = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return s;
}

inline int anon_file()
{
    char name[] = "/tmp/qvdd_eng_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) unlink(name);
    return fd;
}

// What a run is given beside its arguments.
struct run_opts {
    std::map<std::string, std::string> env = {};  // added or replaced
    std::string stdin_path = {};                  // empty: /dev/null
    std::string stdout_path = {};                 // empty: captured
    bool faultinj = false;                   // preload the fault-injection library
    bool pipe_stdin = false;                 // standard input is a pipe fed from stdin_path
    int stdin_fd = -1;                       // >= 0: standard input is this descriptor (open it O_CLOEXEC)
    int stdout_fd = -1;                      // >= 0: standard output is this descriptor (likewise)
};

struct run_result {
    int status = -1;  // exit status; 128 + n after signal n
    std::string out;
    std::string err;
};

// A started process with its captured streams.
struct job {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int status = -1;
    bool reaped = false;

    job() = default;
    job(const job &) = delete;
    job &operator=(const job &) = delete;
    ~job()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
    std::string err_text() const { return slurp_fd(err); }
    std::string out_text() const { return slurp_fd(out); }
    // Waits for the end; false after timeout_s seconds (the process is then
    // left running for the destructor).
    bool wait(int timeout_s = 120)
    {
        for (int i = 0; i < timeout_s * 100; i++) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                reaped = true;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    bool alive()
    {
        if (reaped) return false;
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    // Polls stderr until it holds text (true) or the process ended without
    // it or timeout_s passed (false).
    bool wait_err(const std::string &text, int timeout_s = 60)
    {
        for (int i = 0; i < timeout_s * 100; i++) {
            if (err_text().find(text) != std::string::npos) return true;
            if (!alive()) return err_text().find(text) != std::string::npos;
            usleep(10000);
        }
        return false;
    }
};

inline std::vector<std::string> make_env(const run_opts &o)
{
    std::map<std::string, std::string> drop{{"QV_SH_DBG", ""}, {"QV_LOG_DBG", ""}, {"QV_LOG_LEVEL", ""},
                                            {"QV_CRYPT_NAME", ""}, {"QV_CRYPT_KEY", ""}, {"QV_CRYPT_ENC", ""},
                                            {"LD_PRELOAD", ""}, {"QV_AFF4_LIB", ""}, {"QV_AFF4_STUB_LOG", ""}};
    std::vector<std::string> envs;
    std::string asan;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        if (k.rfind("QV_FI_", 0) == 0 || drop.count(k) || o.env.count(k)) continue;
        if (k == "ASAN_OPTIONS") {
            asan = kv.substr(kv.find('=') + 1);
            continue;
        }
        envs.push_back(kv);
    }
    for (auto &[k, v] : o.env) envs.push_back(k + "=" + v);
    if (o.faultinj) {
        envs.push_back(std::string("LD_PRELOAD=") + QV_FAULTINJ_LIB);
        // The sanitizer runtime would insist on being loaded first.
        asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!asan.empty()) envs.push_back("ASAN_OPTIONS=" + asan);
    return envs;
}

// Starts prog with args; the job's out/err capture stdout and stderr.
inline bool start(job &j, const std::string &prog, const std::vector<std::string> &args, const run_opts &o = {})
{
    std::vector<std::string> store{prog};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<std::string> envs = make_env(o);
    std::vector<char *> argv, envp;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    j.out = anon_file();
    j.err = anon_file();
    if (j.out < 0 || j.err < 0) return false;
    int feed[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (o.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, o.stdin_fd, 0);
    } else if (o.pipe_stdin) {
        if (pipe(feed) != 0) return false;
        posix_spawn_file_actions_adddup2(&fa, feed[0], 0);
        posix_spawn_file_actions_addclose(&fa, feed[1]);
    } else {
        std::string in = o.stdin_path.empty() ? "/dev/null" : o.stdin_path;
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    }
    if (o.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
    else if (o.stdout_path.empty())
        posix_spawn_file_actions_adddup2(&fa, j.out, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, j.err, 2);
    int rc = posix_spawnp(&j.pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "spawn " << prog << ": " << strerror(rc);
        j.pid = -1;
        return false;
    }
    if (o.pipe_stdin) {
        close(feed[0]);
        // Small writes, so the reader sees short reads as from a real pipe.
        bytes data = read_file(o.stdin_path);
        signal(SIGPIPE, SIG_IGN);
        for (size_t off = 0; off < data.size();) {
            size_t n = std::min<size_t>(1000, data.size() - off);
            ssize_t w = write(feed[1], data.data() + off, n);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        close(feed[1]);
    }
    return true;
}

inline run_result run(const std::string &prog, const std::vector<std::string> &args, const run_opts &o = {})
{
    run_result r;
    job j;
    if (!start(j, prog, args, o)) return r;
    if (!j.wait()) {
        ADD_FAILURE() << prog << " did not end";
        return r;
    }
    r.status = j.status;
    r.out = j.out_text();
    r.err = j.err_text();
    return r;
}

inline run_result qvdd(const std::vector<std::string> &args, const run_opts &o = {})
{
    return run(QVDD_BIN, args, o);
}

inline run_result gnu_dd(const std::vector<std::string> &args, const run_opts &o = {})
{
    return run("dd", args, o);
}

inline std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) v.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return v;
}

inline std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('\n', i);
        if (j == std::string::npos) j = s.size();
        v.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return v;
}

// The summary's last line without its time and rate: "N bytes (S) copied".
inline std::string summary_head(const std::string &err)
{
    size_t at = err.rfind(" copied, ");
    if (at == std::string::npos) return "";
    size_t start = err.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = err.substr(start, at + 7 - start);
    // a coloured summary begins with its escape sequence
    if (line.rfind("\033[", 0) == 0) line = line.substr(line.find('m') + 1);
    return line;
}

// "N bytes (S) WORD, [DURATION], RATE": the summary line's form.
inline bool is_summary_line(const std::string &line, const std::string &head)
{
    if (line.rfind(head + ", [", 0) != 0) return false;
    size_t close = line.find("], ", head.size());
    if (close == std::string::npos || line.find("second", head.size()) > close) return false;
    std::string rate = line.substr(close + 3);
    return rate.size() > 3 && rate.compare(rate.size() - 3, 3, "B/S") == 0 &&
           rate.find_first_not_of("0123456789.KMGB/S") == std::string::npos;
}

// A scratch folder removed after the test.
class scratch : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvdd_eng_dir_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

}  // namespace eng
