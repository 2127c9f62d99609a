// Fault injection for end-to-end tests, loaded with LD_PRELOAD into the
// program under test. It stands between the program and the C library for
// read, pread and pwrite and, on one chosen file, fails calls that touch
// chosen byte ranges or slows every call down. Nothing is injected unless
// QV_FI_PATH is set.
//
//   QV_FI_PATH      the file (matched by device and inode, so any path or
//                   descriptor that reaches it counts)
//   QV_FI_RANGES    "start-end[,start-end...]": byte ranges [start, end) whose
//                   reads (or writes) fail; empty or unset: nothing fails
//   QV_FI_COUNT     fail only the first N calls that touch each range (unset or
//                   0: always); a call is charged to the first range it
//                   touches that has failures left
//   QV_FI_ERRNO     the error number of a failing call (default EIO)
//   QV_FI_OPS       "read", "write" or "read,write" (default "read"); "sync"
//                   fails every fsync and fdatasync of the file and
//                   "truncate" every ftruncate (byte ranges play no part;
//                   QV_FI_COUNT and QV_FI_ERRNO do)
//   QV_FI_DELAY_US  microseconds of delay added to every read of the file
//   QV_FI_LOG       a file that gets one line "op offset length" per failure
//   QV_FI_SHORT     when set, a call that starts before a range reads or
//                   writes only the bytes before it and answers that count
//                   (a short read or write); one that starts inside a range
//                   still fails
//
// A second file takes the same settings with the suffix 2 (QV_FI_PATH2,
// QV_FI_RANGES2, QV_FI_OPS2, ...), so the reads of one file and the writes
// of another can fail in one run.
//
// The program may be built with AddressSanitizer; run it with
// ASAN_OPTIONS=verify_asan_link_order=0 so this library may come first.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct fi_range {
    int64_t start;
    int64_t end;
};

constexpr int FI_MAX_RANGES = 64;
constexpr int64_t FI_CUR_POS = INT64_MIN;  // a sequential call: its offset is the file position

struct fi_conf {
    bool on;
    bool ops_read;
    bool ops_write;
    int err;
    int64_t count;
    int64_t delay_us;
    int nranges;
    fi_range ranges[FI_MAX_RANGES];
    const char *path;
    const char *log;
    bool short_calls;
    bool ops_sync;
    bool ops_truncate;
    std::atomic<int64_t> failed[FI_MAX_RANGES];  // failures so far, per range
    std::atomic<int64_t> failed_calls;           // sync and truncate failures so far
};

constexpr int FI_TARGETS = 2;
fi_conf g_conf[FI_TARGETS];
std::atomic<int> g_conf_state{0};  // 0 unread, 1 being read, 2 ready

using read_fn = ssize_t (*)(int, void *, size_t);
using pread_fn = ssize_t (*)(int, void *, size_t, off_t);
using pwrite_fn = ssize_t (*)(int, const void *, size_t, off_t);
using write_fn = ssize_t (*)(int, const void *, size_t);

template <typename F>
F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void parse_ranges(fi_conf &c, const char *text)
{
    while (text && *text && c.nranges < FI_MAX_RANGES) {
        char *end = nullptr;
        long long a = strtoll(text, &end, 0);
        if (end == text || *end != '-') return;
        const char *p = end + 1;
        long long b = strtoll(p, &end, 0);
        if (end == p) return;
        c.ranges[c.nranges++] = {a, b};
        text = *end == ',' ? end + 1 : nullptr;
    }
}

// The setting NAME of target t ("QV_FI_NAME", then "QV_FI_NAME2").
const char *setting(const char *name, int t)
{
    char key[32];
    snprintf(key, sizeof key, "QV_FI_%s%s", name, t == 0 ? "" : "2");
    return getenv(key);
}

void read_conf(fi_conf &c, int t)
{
    const char *path = setting("PATH", t);
    c.path = path && *path ? path : nullptr;
    c.on = c.path != nullptr;
    const char *ops = setting("OPS", t);
    c.ops_read = !ops || strstr(ops, "read");
    c.ops_write = ops && strstr(ops, "write");
    c.ops_sync = ops && strstr(ops, "sync");
    c.ops_truncate = ops && strstr(ops, "truncate");
    const char *e = setting("ERRNO", t);
    c.err = e && *e ? atoi(e) : EIO;
    const char *n = setting("COUNT", t);
    c.count = n && *n ? atoll(n) : 0;
    const char *d = setting("DELAY_US", t);
    c.delay_us = d && *d ? atoll(d) : 0;
    parse_ranges(c, setting("RANGES", t));
    const char *log = setting("LOG", t);
    c.log = log && *log ? log : nullptr;
    const char *sh = setting("SHORT", t);
    c.short_calls = sh && *sh;
}

const fi_conf *conf()
{
    int st = g_conf_state.load(std::memory_order_acquire);
    if (st == 2) return g_conf;
    int expect = 0;
    if (g_conf_state.compare_exchange_strong(expect, 1)) {
        for (int t = 0; t < FI_TARGETS; t++) read_conf(g_conf[t], t);
        g_conf_state.store(2, std::memory_order_release);
    } else {
        while (g_conf_state.load(std::memory_order_acquire) != 2) {
        }
    }
    return g_conf;
}

bool is_target(const fi_conf &c, int fd)
{
    struct stat want, have;
    if (stat(c.path, &want) != 0 || fstat(fd, &have) != 0) return false;
    return want.st_dev == have.st_dev && want.st_ino == have.st_ino;
}

void log_failure(const fi_conf &c, const char *op, int64_t off, size_t len)
{
    if (!c.log) return;
    static write_fn real_write = next_fn<write_fn>("write");
    int fd = open(c.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[96];
    int n = snprintf(line, sizeof line, "%s %lld %zu\n", op, static_cast<long long>(off), len);
    if (n > 0 && real_write) (void)real_write(fd, line, static_cast<size_t>(n));
    close(fd);
}

// How much of the call may go through: len when it is left alone, -1 when
// it must fail (errno is then set), fewer bytes for a short write.
int64_t inject_one(fi_conf *c, int fd, int64_t off, size_t len, bool is_write)
{
    if (!c->on || (is_write ? !c->ops_write : !c->ops_read)) return static_cast<int64_t>(len);
    if (!is_target(*c, fd)) return static_cast<int64_t>(len);
    if (!is_write && c->delay_us > 0) {
        struct timespec ts = {static_cast<time_t>(c->delay_us / 1000000), static_cast<long>(c->delay_us % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    if (off == FI_CUR_POS) off = lseek(fd, 0, SEEK_CUR);
    if (off < 0) return static_cast<int64_t>(len);
    int64_t end = off + static_cast<int64_t>(len);
    int hit = -1;
    for (int i = 0; i < c->nranges && hit < 0; i++)
        if (off < c->ranges[i].end && c->ranges[i].start < end && (c->count <= 0 || c->failed[i].load() < c->count))
            hit = i;
    if (hit < 0) return static_cast<int64_t>(len);
    if (c->count > 0 && c->failed[hit].fetch_add(1) >= c->count) return static_cast<int64_t>(len);
    log_failure(*c, is_write ? "write" : "read", off, len);
    if (c->short_calls && off < c->ranges[hit].start) return c->ranges[hit].start - off;
    errno = c->err;
    return -1;
}

int64_t inject(int fd, int64_t off, size_t len, bool is_write)
{
    conf();
    for (fi_conf &c : g_conf) {
        int64_t n = inject_one(&c, fd, off, len, is_write);
        if (n != static_cast<int64_t>(len)) return n;
    }
    return static_cast<int64_t>(len);
}

// A call on the whole file (sync, truncate) that must fail: errno is set.
bool inject_call(bool fi_conf::*op, int fd, const char *name)
{
    conf();
    for (fi_conf &c : g_conf) {
        if (!c.on || !(c.*op) || !is_target(c, fd)) continue;
        if (c.count > 0 && c.failed_calls.fetch_add(1) >= c.count) continue;
        log_failure(c, name, 0, 0);
        errno = c.err;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

int fsync(int fd)
{
    static auto real = next_fn<int (*)(int)>("fsync");
    return inject_call(&fi_conf::ops_sync, fd, "sync") ? -1 : real(fd);
}

int fdatasync(int fd)
{
    static auto real = next_fn<int (*)(int)>("fdatasync");
    return inject_call(&fi_conf::ops_sync, fd, "sync") ? -1 : real(fd);
}

int ftruncate(int fd, off_t len)
{
    static auto real = next_fn<int (*)(int, off_t)>("ftruncate");
    return inject_call(&fi_conf::ops_truncate, fd, "truncate") ? -1 : real(fd, len);
}

int ftruncate64(int fd, off_t len)
{
    static auto real = next_fn<int (*)(int, off_t)>("ftruncate64");
    return inject_call(&fi_conf::ops_truncate, fd, "truncate") ? -1 : real(fd, len);
}

ssize_t read(int fd, void *buf, size_t len)
{
    static read_fn real = next_fn<read_fn>("read");
    int64_t n = inject(fd, FI_CUR_POS, len, false);
    if (n < 0) return -1;
    return real(fd, buf, static_cast<size_t>(n));
}

ssize_t pread(int fd, void *buf, size_t len, off_t off)
{
    static pread_fn real = next_fn<pread_fn>("pread");
    int64_t n = inject(fd, off, len, false);
    if (n < 0) return -1;
    return real(fd, buf, static_cast<size_t>(n), off);
}

ssize_t pread64(int fd, void *buf, size_t len, off_t off)
{
    static pread_fn real = next_fn<pread_fn>("pread64");
    int64_t n = inject(fd, off, len, false);
    if (n < 0) return -1;
    return real(fd, buf, static_cast<size_t>(n), off);
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
    static pwrite_fn real = next_fn<pwrite_fn>("pwrite");
    int64_t n = inject(fd, off, len, true);
    if (n < 0) return -1;
    return real(fd, buf, static_cast<size_t>(n), off);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off)
{
    static pwrite_fn real = next_fn<pwrite_fn>("pwrite64");
    int64_t n = inject(fd, off, len, true);
    if (n < 0) return -1;
    return real(fd, buf, static_cast<size_t>(n), off);
}

}  // extern "C"
