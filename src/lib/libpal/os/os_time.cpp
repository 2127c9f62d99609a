// Clocks, sleeps and small facts about the process and the machine.
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "os/pl_os.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"

// Wraps clocks, sleeps, thread and process ids and processor affinity. Millisecond and second
// sleeps go through msleep64 to os_usleep, with -1 meaning forever. Ids and the processor count
// are kept after the first call, and a fork hook clears the ids in the child. The affinity mask is
// the base for counting processors, binding a thread and asking whether the allowed processors
// share a cache, which is read from text files through read_line and os_cpu_list_parse.
int64_t os_clock_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t os_clock_ms(void)
{
    return os_clock_ns() / 1000000;
}

void os_realtime(struct timespec *out)
{
    clock_gettime(CLOCK_REALTIME, out);
}

void os_usleep(int64_t us)
{
    if (us <= 0) return;
    struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    // An interrupted nanosleep writes the remaining time back into ts, so the retry sleeps only
    // what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void sleep_forever(void)
{
    // pause returns after a signal handler has run, hence the loop.
    for (;;) pause();
}

static void msleep64(int64_t ms)
{
    if (ms >= 1000) os_usleep(ms / 1000 * 1000000);
    os_usleep(ms % 1000 * 1000);
}

void os_msleep(int ms)
{
    if (ms == -1) sleep_forever();
    msleep64(ms);
}

void os_sleep(int seconds)
{
    if (seconds == -1) sleep_forever();
    // Counted at 64 bits: seconds x 1000 does not fit an int for long naps.
    msleep64((int64_t)seconds * 1000);
}

void os_timespec_add_ms(struct timespec *ts, int ms)
{
    if (ms == -1) {
        ts->tv_sec = std::numeric_limits<time_t>::max();
        ts->tv_nsec = 0;
        return;
    }
    // A negative ms moves the time back: -1500 on 10 s 200000000 ns gives 9 s and -300000000 ns,
    // which the borrow below turns into 8 s 700000000 ns.
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    } else if (ts->tv_nsec < 0) {
        ts->tv_sec -= 1;
        ts->tv_nsec += 1000000000L;
    }
}

// Every log line asks for the thread id and the process id, and neither
// is cached by the C library (each is a system call). They are kept per
// thread and per process; a child made by fork starts afresh.
static thread_local uint32_t t_os_tid;
static std::atomic<int> g_os_pid{0};

static void ids_forget_in_child(void)
{
    // Only the thread that called fork exists in the child, so clearing its own copy is enough.
    t_os_tid = 0;
    g_os_pid.store(0, std::memory_order_relaxed);
}

static void ids_fork_hook(void)
{
    // The static initialiser runs once even when threads race. Both id calls come here before they
    // store an id, so a stored id is not carried into a child unnoticed.
    static const int registered = pthread_atfork(nullptr, nullptr, ids_forget_in_child);
    (void)registered;
}

uint32_t os_gettid(void)
{
    if (!t_os_tid) {
        ids_fork_hook();
        t_os_tid = (uint32_t)gettid();
    }
    return t_os_tid;
}

int os_getpid(void)
{
    int pid = g_os_pid.load(std::memory_order_relaxed);
    if (!pid) {
        ids_fork_hook();
        pid = (int)getpid();
        g_os_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int os_cpu_count(void)
{
    static std::atomic<int> cached{0};
    int n = cached.load(std::memory_order_relaxed);
    if (n > 0) return n;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first, so a process limited to 4 of 16 processors gets 4. The
    // configured count and then 1 are fallbacks.
    n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n <= 0) n = (int)sysconf(_SC_NPROCESSORS_CONF);
    if (n <= 0) n = 1;
    // If another thread stored its count first, the failed exchange loads that value into
    // expected, and both callers return the same number.
    int expected = 0;
    // The first answer stays for the life of the process.
    if (!cached.compare_exchange_strong(expected, n)) n = expected;
    return n;
}

int os_thread_bind_cpu(int nth)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (nth < 0 || sched_getaffinity(0, sizeof set, &set) != 0) {
        if (nth < 0) errno = EINVAL;
        return -1;
    }
    int n = CPU_COUNT(&set);
    if (n <= 0) {
        errno = EINVAL;
        return -1;
    }
    // nth wraps around the allowed processors: with 2, 3 and 6 allowed, nth 4 gives k = 1 and
    // picks processor 3.
    int k = nth % n;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        // The order of the tests matters: k counts down only on allowed processors.
        if (!CPU_ISSET(cpu, &set) || k-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0 ? 0 : -1;
    }
    errno = EINVAL;
    return -1;
}

// Reads lists such as "0-3,8", which sets 0, 1, 2, 3 and 8. Empty text, a reversed range or
// trailing characters give false, and set may then be partly filled.
bool os_cpu_list_parse(const char *text, cpu_set_t *set)
{
    CPU_ZERO(set);
    const char *p = text;
    auto number = [&p](int *out) {
        if (*p < '0' || *p > '9') return false;
        long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked after each digit, so a long run of digits stops before v can overflow.
            if (v >= CPU_SETSIZE) return false;
        }
        *out = (int)v;
        return true;
    };
    for (;;) {
        int lo, hi;
        if (!number(&lo)) return false;
        hi = lo;
        if (*p == '-') {
            p++;
            if (!number(&hi) || hi < lo) return false;
        }
        for (int c = lo; c <= hi; c++) CPU_SET(c, set);
        if (*p != ',') break;
        p++;
    }
    while (*p == '\n' || *p == ' ') p++;
    return *p == 0;
}

namespace {

// The first line of a small system file, without its newline; false when
// it cannot be read or does not fit.
bool read_line(const char *path, char *buf, size_t size)
{
    std::unique_ptr<char, void (*)(void *)> text(os_read_file(path, nullptr), os_free);
    if (!text) return false;
    const size_t n = strcspn(text.get(), "\n");
    if (n >= size) return false;
    memcpy(buf, text.get(), n);
    buf[n] = 0;
    return true;
}

}  // namespace

// Answers 1 when the allowed processors all share the first one's last-level cache, 0 when they do
// not, and -1 when that cannot be found out.
int os_cpus_share_cache_in(const char *cpu_dir, const cpu_set_t *allowed)
{
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE && first < 0; c++)
        if (CPU_ISSET(c, allowed)) first = c;
    if (first < 0) return -1;
    // The last level is the highest data or unified cache the first
    // processor lists.
    int best_level = 0;
    cpu_set_t shared;
    CPU_ZERO(&shared);
    for (int i = 0; i < 16; i++) {
        char path[512], text[1024];
        snprintf(path, sizeof path, "%s/cpu%d/cache/index%d/type", cpu_dir, first, i);
        // A missing type file ends the list of caches; trouble with the other files skips just
        // that cache.
        if (!read_line(path, text, sizeof text)) break;
        if (strcmp(text, "Data") != 0 && strcmp(text, "Unified") != 0) continue;
        snprintf(path, sizeof path, "%s/cpu%d/cache/index%d/level", cpu_dir, first, i);
        if (!read_line(path, text, sizeof text)) continue;
        char *end = nullptr;
        long level = strtol(text, &end, 10);
        if (end == text || *end != 0 || level <= best_level) continue;
        snprintf(path, sizeof path, "%s/cpu%d/cache/index%d/shared_cpu_list", cpu_dir, first, i);
        cpu_set_t set;
        if (!read_line(path, text, sizeof text) || !os_cpu_list_parse(text, &set)) continue;
        // Recorded only once the list has parsed, so an unreadable higher level leaves the lower
        // one in force.
        best_level = (int)level;
        shared = set;
    }
    if (best_level == 0) return -1;
    cpu_set_t both;
    // With 0-3 shared, allowed 0 and 1 give 1, while allowed 0 and 4 leave only 0 in common and
    // give 0.
    CPU_AND(&both, &shared, allowed);
    return CPU_EQUAL(&both, allowed) ? 1 : 0;
}

int os_cpus_share_cache(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return os_cpus_share_cache_in("/sys/devices/system/cpu", &set);
}

char *os_hostname_get(char *buf, size_t size)
{
    char name[256];
    if (gethostname(name, sizeof name) != 0) name[0] = 0;
    // A name that was cut short may come back without its terminator.
    name[sizeof name - 1] = 0;
    if (!name[0] || strcmp(name, "(none)") == 0) str_safecopy2(buf, size, "none");
    else str_safecopy2(buf, size, name);
    return buf;
}
