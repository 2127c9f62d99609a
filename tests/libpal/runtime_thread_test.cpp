// Locks, events, clocks and sleeps, named threads and thread labels.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bind_probe.h"
#include "log_capture.h"
#include "pal.h"
#include "qv_tmpdir.h"
#include "task_probe.h"

namespace {

// True when label is "<name>_<four lowercase hex digits>_<tid>".
bool label_matches(const char *label, const std::string &name, uint32_t tid)
{
    std::string l = label, tail = "_" + std::to_string(tid);
    // The 5 stands for the underscore and the four hex digits: "alpha_01af_77" has 5 + 5 + 3 = 13
    // characters. Checking the length first keeps the indexing below within the string.
    if (l.size() != name.size() + 5 + tail.size()) return false;
    if (l.compare(0, name.size(), name) != 0 || l[name.size()] != '_') return false;
    for (size_t i = name.size() + 1; i < name.size() + 5; i++)
        if (!isdigit((unsigned char)l[i]) && !(l[i] >= 'a' && l[i] <= 'f')) return false;
    return l.compare(name.size() + 5, std::string::npos, tail) == 0;
}

// A thread function that waits for the gate, notes its id and answers a
// value whose low 32 bits are 7.
struct gated {
    pcond *gate = pcond_new();
    std::atomic<uint32_t> tid{0};
    // The thread waits on this gate, so a gated object may go out of scope only once its thread is
    // past the wait; the tests join the thread or see it gone first.
    ~gated() { pcond_free(gate); }

    static void *run(void *arg)
    {
        gated *g = (gated *)arg;
        // Stored before the wait, so a nonzero tid tells the test that the function is running
        // even while the gate is shut.
        g->tid = os_gettid();
        pcond_wait(g->gate, -1);
        // The upper half is filled so that the tests can see it dropped when the result is handed
        // over as an int32_t.
        return (void *)(intptr_t)0x1234567800000007LL;
    }
};

}  // namespace

TEST(Mutex, LockUnlock)
{
    os_mutex *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(mutex_lock(m));
    EXPECT_TRUE(mutex_unlock(m));
    // A null mutex is answered with false instead of being dereferenced, and freeing null does
    // nothing.
    EXPECT_FALSE(mutex_lock(nullptr));
    EXPECT_FALSE(mutex_unlock(nullptr));
    mutex_free(m);
    mutex_free(nullptr);
}

TEST(Pcond, PollSignalAndReset)
{
    pcond *c = pcond_new();
    ASSERT_NE(c, nullptr);
    // A wait of 0 ms is a poll: -2 means that no signal is pending.
    EXPECT_EQ(pcond_wait(c, 0), -2);
    EXPECT_EQ(pcond_signal(c), 0);
    EXPECT_EQ(pcond_signal(c), 0);  // signals do not add up
    // A successful wait uses the signal up. Two signals were given, yet the second poll finds
    // nothing.
    EXPECT_EQ(pcond_wait(c, 0), 0);
    EXPECT_EQ(pcond_wait(c, 0), -2);

    pcond_signal(c);
    // The reset drops a signal that nobody has waited for yet.
    pcond_reset(c);
    EXPECT_EQ(pcond_wait(c, 0), -2);

    // A signal given before the wait is kept for it.
    pcond_signal(c);
    EXPECT_EQ(pcond_wait(c, -1), 0);
    pcond_free(c);
}

TEST(Pcond, TimedWaitRunsItsCourse)
{
    pcond *c = pcond_new();
    int64_t t0 = os_clock_ms();
    EXPECT_EQ(pcond_wait(c, 60), -2);
    // The elapsed time may read one millisecond short of the 60 asked for. There is no upper
    // limit, as a busy machine may wake the thread late.
    EXPECT_GE(os_clock_ms() - t0, 59);
    pcond_free(c);
}

TEST(Pcond, WakesWaiterOnAnotherThread)
{
    // Two events keep the directions apart: ready says that the waiter is running, go is the one
    // it blocks on.
    pcond *ready = pcond_new(), *go = pcond_new();
    // Starts at a value that differs from both results seen here, 0 and -2, so an unwritten result
    // shows up.
    std::atomic<int> got{-9};
    std::thread waiter([&] {
        pcond_signal(ready);
        got = pcond_wait(go, -1);
    });
    ASSERT_EQ(pcond_wait(ready, 10000), 0);
    os_msleep(20);  // most likely blocked by now; either way the signal holds
    pcond_signal(go);
    waiter.join();
    EXPECT_EQ(got.load(), 0);

    // A bounded wait is also ended early by a signal.
    std::thread signaller([&] {
        os_msleep(20);
        pcond_signal(go);
    });
    // The limit is far above the 20 ms delay, so a result of 0 means that the signal ended the
    // wait.
    EXPECT_EQ(pcond_wait(go, 60000), 0);
    signaller.join();
    pcond_free(ready);
    pcond_free(go);
}

TEST(Clock, TimespecAddMs)
{
    // The nanoseconds must stay below one second, with the excess carried over. In the fifth row
    // 999000000 + 999000000 gives 1998000000, so 3 s becomes 4 s and 998000000 ns remain. The
    // INT_MAX row has 2147483 s and 647 ms, which overflows if the milliseconds are turned into
    // nanoseconds in 32 bits.
    static const struct {
        time_t sec;
        long nsec;
        int ms;
        time_t want_sec;
        long want_nsec;
    } cases[] = {
        {5, 999999999, 1, 6, 999999},
        {0, 0, 1500, 1, 500000000},
        {1, 500000000, 500, 2, 0},
        {10, 1, 0, 10, 1},
        {3, 999000000, 999, 4, 998000000},
        {0, 0, INT_MAX, INT_MAX / 1000, (long)(INT_MAX % 1000) * 1000000},
    };
    for (const auto &c : cases) {
        struct timespec ts = {c.sec, c.nsec};
        os_timespec_add_ms(&ts, c.ms);
        EXPECT_EQ(ts.tv_sec, c.want_sec) << c.sec << "+" << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.want_nsec) << c.sec << "+" << c.ms;
    }
    struct timespec ts = {5, 7};
    // A negative time means no limit: the result is the largest time_t with zero nanoseconds,
    // whatever the start was.
    os_timespec_add_ms(&ts, -1);
    EXPECT_EQ(ts.tv_sec, std::numeric_limits<time_t>::max());
    EXPECT_EQ(ts.tv_nsec, 0);
}

TEST(Clock, ClocksAndSleeps)
{
    // The millisecond reading is taken between two others and must lie between them, which holds
    // only if all three come from the monotonic clock. Keep the order of these calls.
    int64_t ns0 = os_clock_ns();
    int64_t ms0 = os_clock_ms();
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    EXPECT_LE(ms0, (int64_t)mono.tv_sec * 1000 + mono.tv_nsec / 1000000);
    EXPECT_GE(ms0, ns0 / 1000000);

    // Whole seconds first, then the rest in microseconds: both parts count.
    os_msleep(1050);
    // Sleeping just the whole second would give about 1000 here, so the check fails if the
    // remaining 50 ms are lost.
    EXPECT_GE(os_clock_ms() - ms0, 1050);
    int64_t t1 = os_clock_ms();
    os_msleep(30);
    EXPECT_GE(os_clock_ms() - t1, 30);
    t1 = os_clock_ms();
    os_usleep(20000);
    os_sleep(0);
    // The 20 ms come from os_usleep(); the sleep of 0 seconds adds nothing to the bound.
    EXPECT_GE(os_clock_ms() - t1, 20);

    struct timespec rt;
    os_realtime(&rt);
    // The two clocks are read one after the other and may fall on either side of a second, hence
    // the tolerance.
    EXPECT_LE(std::llabs((long long)rt.tv_sec - (long long)time(NULL)), 2);
}

TEST(ProcessFacts, IdsCountsAndHostName)
{
    EXPECT_EQ(os_gettid(), (uint32_t)syscall(SYS_gettid));
    EXPECT_EQ(os_getpid(), (int)getpid());
    uint32_t other = 0;
    std::thread([&] { other = os_gettid(); }).join();
    // The calling thread is still alive, so the system cannot have given its id to the other one.
    EXPECT_NE(other, os_gettid());

    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The count follows the processors this thread may use, not those installed, so it is smaller
    // under a restricted affinity.
    EXPECT_EQ(os_cpu_count(), CPU_COUNT(&set));
    EXPECT_EQ(os_cpu_count(), os_cpu_count());

    // sys starts out empty, so a failed gethostname() leads to the branch that expects "none", as
    // does the name "(none)".
    char host[128], sys[256] = "";
    os_hostname_get(host, sizeof host);
    gethostname(sys, sizeof sys);
    if (sys[0] && strcmp(sys, "(none)") != 0) EXPECT_STREQ(host, sys);
    else EXPECT_STREQ(host, "none");
    char tiny[3];
    os_hostname_get(tiny, sizeof tiny);
    // Three bytes hold two characters and the NUL; a longer host name has to be cut, not written
    // past the end.
    EXPECT_LE(strlen(tiny), 2u);
}

// Binding counts the processors the thread may use, modulo their number;
// each case runs on a thread of its own, which keeps its binding.
TEST(ProcessFacts, BindCpuPicksTheNthAllowedProcessor)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Allowed processors need not be numbered from 0 or without gaps: with {2, 5}, index 1 means
    // processor 5.
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) allowed.push_back(c);
    const int n = (int)allowed.size();
    if (thread_binding_refused()) GTEST_SKIP() << "this system refuses to bind threads";
    // With n = 4 the rows ask for 0, 3, 4 and 5 and expect the indexes 0, 3, 0 and 1. The modulo
    // in the fourth row keeps it valid on a single processor, where 1 % 1 is 0. A negative number
    // is refused, not wrapped.
    const struct {
        int nth;
        int rc;
        int cpu;  // index into allowed, -1: the set stays whole
    } cases[] = {
        {0, 0, 0}, {n - 1, 0, n - 1}, {n, 0, 0}, {n + 1, 0, 1 % n}, {-1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nth);
        int rc = 0, err = 0;
        cpu_set_t after;
        CPU_ZERO(&after);
        std::thread([&] {
            // errno belongs to each thread, so it is cleared and copied inside the new one; the
            // caller's errno would tell nothing about the call.
            errno = 0;
            rc = os_thread_bind_cpu(c.nth);
            err = errno;
            // A pid of 0 means the calling thread, so this has to run before the thread ends.
            sched_getaffinity(0, sizeof after, &after);
        }).join();
        EXPECT_EQ(rc, c.rc);
        if (c.cpu < 0) {
            EXPECT_EQ(err, EINVAL);
            // A refused call must leave the affinity exactly as the thread inherited it.
            EXPECT_TRUE(CPU_EQUAL(&after, &set));
        } else {
            EXPECT_EQ(CPU_COUNT(&after), 1);
            EXPECT_TRUE(CPU_ISSET(allowed[(size_t)c.cpu], &after));
        }
    }
}

namespace {

cpu_set_t cpus_of(std::initializer_list<int> cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return set;
}

}  // namespace

TEST(ProcessFacts, CpuListsReadAsTheSystemWritesThem)
{
    // A range includes both ends, and a trailing newline is accepted. Refused are an empty list, a
    // reversed range, a missing number, a sign, other characters, and numbers too large for the
    // set: cpu_set_t holds 0 to 1023, so 1024 is the first one out.
    const struct {
        const char *text;
        bool ok;
        std::vector<int> cpus;
    } cases[] = {
        {"0", true, {0}},
        {"0-3", true, {0, 1, 2, 3}},
        {"0-3,8,10-11\n", true, {0, 1, 2, 3, 8, 10, 11}},
        {"5-5", true, {5}},
        {"", false, {}},
        {"3-1", false, {}},
        {"1,", false, {}},
        {"0-", false, {}},
        {"-1", false, {}},
        {"a", false, {}},
        {"0,x", false, {}},
        {"1024", false, {}},
        {"0-99999999999", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cpu_set_t set;
        ASSERT_EQ(os_cpu_list_parse(c.text, &set), c.ok);
        if (!c.ok) continue;
        // The equal count together with the membership of each expected processor proves that the
        // sets are the same.
        EXPECT_EQ(CPU_COUNT(&set), (int)c.cpus.size());
        for (int cpu : c.cpus) EXPECT_TRUE(CPU_ISSET(cpu, &set)) << cpu;
    }
}

// The cache facts are read from a folder laid out as the system's
// (cpuN/cache/indexK/{type,level,shared_cpu_list}).
TEST(ProcessFacts, ProcessorsShareTheLastDataOrUnifiedCacheOfTheFirst)
{
    struct cache {
        int cpu, index;
        const char *type, *level, *shared;
    };
    const cache l1d{0, 0, "Data", "1", "0"}, l1i{0, 1, "Instruction", "1", "0"}, l2{0, 2, "Unified", "2", "0"};
    // The answer is 1 when the cache covers every allowed processor, 0 when it does not, and -1
    // when no usable cache is described. In the second row the cache serves 0-3 but processor 4 is
    // allowed, so the answer is 0. In the sixth, level 3 has the unreadable list "0-?", so level 2
    // with "0-1" decides and gives 1.
    const struct {
        const char *what;
        std::vector<cache> caches;
        std::initializer_list<int> allowed;
        int want;
    } cases[] = {
        {"one last cache for all", {l1d, l1i, l2, {0, 3, "Unified", "3", "0-3"}}, {0, 1, 2, 3}, 1},
        {"a part of them outside it", {l1d, l1i, l2, {0, 3, "Unified", "3", "0-3"}}, {0, 1, 4}, 0},
        {"each its own cache", {l1d, l1i, l2}, {0, 1}, 0},
        {"one processor", {l1d, l2}, {0}, 1},
        {"an instruction cache does not count", {l1d, l2, {0, 3, "Instruction", "3", "0-7"}}, {0, 1}, 0},
        {"an unreadable list falls back a level", {l1d, {0, 1, "Unified", "2", "0-1"}, {0, 2, "Unified", "3", "0-?"}}, {0, 1}, 1},
        {"the first allowed processor answers", {l1d, {2, 0, "Unified", "3", "2-3"}}, {2, 3}, 1},
        {"no cache facts", {}, {0, 1}, -1},
        {"only an instruction cache", {l1i}, {0, 1}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so cache folders of an earlier row cannot affect the next.
        qv_tmpdir dir("qv_cpus");
        ASSERT_TRUE(dir.ok());
        for (const cache &k : c.caches) {
            std::string base = "cpu" + std::to_string(k.cpu) + "/cache/index" + std::to_string(k.index);
            std::filesystem::create_directories(dir.path(base));
            // The system ends these values with a newline, so the files do too.
            ASSERT_TRUE(dir.put(base + "/type", std::string(k.type) + "\n"));
            ASSERT_TRUE(dir.put(base + "/level", std::string(k.level) + "\n"));
            ASSERT_TRUE(dir.put(base + "/shared_cpu_list", std::string(k.shared) + "\n"));
        }
        cpu_set_t allowed = cpus_of(c.allowed);
        EXPECT_EQ(os_cpus_share_cache_in(dir.dir().c_str(), &allowed), c.want);
    }
    cpu_set_t none;
    CPU_ZERO(&none);
    EXPECT_EQ(os_cpus_share_cache_in("/nonexistent", &none), -1);
    // The real answer depends on the machine, so only its range can be checked.
    const int live = os_cpus_share_cache();
    EXPECT_TRUE(live >= -1 && live <= 1);
}

TEST(Thread, WaitAndExitAfterFinish)
{
    gated g;
    os_thread *t = os_thread_init("gated", gated::run, &g, 0);
    ASSERT_NE(t, nullptr);
    int32_t r = -1;
    // The gate is still shut, so the thread cannot have ended and the poll has to report -2.
    EXPECT_EQ(os_thread_wait(t, 0, &r), -2) << "running thread, ms 0";
    int64_t t0 = os_clock_ms();
    EXPECT_EQ(os_thread_wait(t, 30, &r), -2);
    EXPECT_GE(os_clock_ms() - t0, 30);
    EXPECT_EQ(r, -1) << "no result on a time-out";

    pcond_signal(g.gate);
    EXPECT_EQ(os_thread_wait(t, -1, &r), 0);
    EXPECT_EQ(r, 7) << "low 32 bits of the function's result";
    r = -1;
    // The first successful wait joined the thread and handed over its result. Later waits still
    // succeed but store 0, so a caller has to keep the first value.
    EXPECT_EQ(os_thread_wait(t, 0, &r), 0) << "second wait on a joined handle";
    EXPECT_EQ(r, 0);
    EXPECT_EQ(os_thread_wait(t, 0, nullptr), 0);
    // Waiting does not release the handle; this call does, and t must not be used afterwards.
    EXPECT_EQ(os_thread_exit(t), 0);
}

// A bounded wait on a thread that ends while the caller waits joins it and
// hands over its result, however the wait is bounded.
TEST(Thread, BoundedWaitJoinsAThreadThatEndsMeanwhile)
{
    // The 1 ms limit may run out several times before the thread ends, while the longer ones most
    // likely see it end during the wait.
    for (int ms : {1, 200, 60000}) {
        gated g;
        os_thread *t = os_thread_init("gated", gated::run, &g, 0);
        ASSERT_NE(t, nullptr);
        while (g.tid == 0) os_msleep(1);
        pcond_signal(g.gate);
        int32_t r = -1;
        int rc;
        // A time-out leaves the handle usable, so the wait is simply repeated until the join
        // succeeds.
        while ((rc = os_thread_wait(t, ms, &r)) == -2) {
        }
        EXPECT_EQ(rc, 0) << "ms " << ms;
        EXPECT_EQ(r, 7) << "ms " << ms;
        EXPECT_EQ(os_thread_exit(t), 0);
    }
}

TEST(Thread, ExitOnFinishedUnjoinedThreadFreesHandle)
{
    gated g;
    // Signalled before the start: the event keeps the signal, so the thread passes the gate
    // without blocking.
    pcond_signal(g.gate);
    os_thread *t = os_thread_init("quick", gated::run, &g, 0);
    ASSERT_NE(t, nullptr);
    while (g.tid == 0) os_msleep(1);
    // The thread must really be gone here. While it still runs, os_thread_exit() answers -1
    // instead of 0 and the case meant here is not tested.
    ASSERT_TRUE(wait_thread_gone(g.tid));
    EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(Thread, ExitOnRunningThreadLeavesFreeingToThread)
{
    // Nothing tells this thread's last touch of g apart from its end, so g
    // stays (reachable) for the life of the process.
    static gated &g = *new gated;
    os_thread *t = os_thread_init("detached", gated::run, &g, 0);
    ASSERT_NE(t, nullptr);
    while (g.tid == 0) os_msleep(1);
    // The gate opens after this call, so the thread is certain to be running, which is what -1
    // reports. The handle now belongs to the thread and must not be touched again.
    EXPECT_EQ(os_thread_exit(t), -1);
    pcond_signal(g.gate);
    // The thread frees the handle on its way out; the leak checker at
    // process end would report it otherwise.
    EXPECT_TRUE(wait_thread_gone(g.tid));
}

TEST(Thread, WaitKillExitCancelsStuckThread)
{
#ifdef __SANITIZE_THREAD__
    // Cancellation unwinds through the sanitizer's own wrappers of the
    // blocking calls, after which it loses track of that thread's locks
    // and atomics and reports races that are not there.
    GTEST_SKIP() << "thread cancellation is not supported by the thread sanitizer";
#endif
    std::atomic<uint32_t> tid{0};
    auto stuck = [](void *arg) -> void * {
        *(std::atomic<uint32_t> *)arg = os_gettid();
        // The loop does not end by itself, and the sleep gives a cancellation a blocking call to
        // act in. The return after it just completes the function.
        for (;;) os_msleep(1000);
        return nullptr;
    };
    os_thread *t = os_thread_init("stuck", stuck, &tid, 0);
    ASSERT_NE(t, nullptr);
    while (tid == 0) os_msleep(1);
    // The 20 ms run out, so the thread is cancelled and the time-out is reported. The handle is
    // used up in either case, which is why t can be assigned again below.
    EXPECT_EQ(os_thread_wait_kill_exit(t, 20, nullptr), -2);
    EXPECT_TRUE(wait_thread_gone(tid));

    // A thread that ends in time is joined and its result handed over.
    gated g;
    pcond_signal(g.gate);
    t = os_thread_init("done", gated::run, &g, 0);
    int32_t r = 0;
    EXPECT_EQ(os_thread_wait_kill_exit(t, 10000, &r), 0);
    EXPECT_EQ(r, 7);
}

TEST(Thread, ExtraBytesAndLongName)
{
    gated g;
    pcond_signal(g.gate);
    const unsigned char extra[16] = {1, 2, 3};
    // Far longer than the 15 characters Linux allows for a thread name; the start must still
    // succeed.
    std::string long_name(400, 'n');
    os_thread *t = os_thread_init2(long_name.c_str(), gated::run, &g, 0, extra);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
}

TEST(ThreadDeathTest, NameAndFunctionRequired)
{
    // The assertion ends the process, so each call runs in a child. The brackets are escaped
    // because the expected message is a regular expression.
    EXPECT_EXIT(os_thread_init(nullptr, gated::run, nullptr, 0), testing::ExitedWithCode(254),
                "expr\\[name!=NULL\\]: assert failed");
    EXPECT_EXIT(os_thread_init("x", nullptr, nullptr, 0), testing::ExitedWithCode(254),
                "expr\\[func!=NULL\\]: assert failed");
}

namespace {

// Asks for the stack size from inside the running thread, since the size given at the start may
// have been raised or replaced. The size stays 0 if the query fails.
struct stack_probe {
    size_t size = 0;
    static void *run(void *arg)
    {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &((stack_probe *)arg)->size);
            // pthread_getattr_np() may allocate memory inside attr, which is released here.
            pthread_attr_destroy(&attr);
        }
        return nullptr;
    }
};

size_t started_stack_size(int stack_size)
{
    stack_probe p;
    os_thread *t = os_thread_init("stack", stack_probe::run, &p, stack_size);
    if (!t) return 0;
    // Joins the thread before p is read and goes out of scope, as the thread writes into it.
    os_thread_wait_kill_exit(t, -1, nullptr);
    return p.size;
}

// Reports on stderr and leaves with 1, which the death test sees as a failure because it expects
// 0. The do-while form lets the macro stand as a single statement after an if.
#define FAIL_CHILD(what, got)                                                      \
    do {                                                                           \
        fprintf(stderr, "stack size check failed: %s got %zu\n", what, (size_t)(got)); \
        _exit(1);                                                                  \
    } while (0)

// The C library keeps the stacks of ended threads and hands a cached one
// (up to four times larger) to a new thread, which then reports the cached
// size. So this runs in a fresh process and asks for sizes in rising order.
void check_stack_sizes()
{
    log2_set_level(NULL, LOG2_VERB);
    log_capture cap;
    // Below the floor, from the environment or given: raised to it. First,
    // while no larger stack is cached.
    setenv("QV_THREAD_STACK_SIZE", "16k", 1);
    // An argument of 0 lets the environment decide; "16k" is 16 * 1024 = 16384 bytes, which is the
    // number in the log line.
    size_t got = started_stack_size(0);
    if (got != static_cast<size_t>(os_thread_stack_floor())) FAIL_CHILD("environment below the floor", got);
    std::string line = "stack size 16384 is below " + std::to_string(os_thread_stack_floor());
    if (!cap.contains(line)) FAIL_CHILD("no floor line", 0);
    got = started_stack_size(4096);
    if (got != static_cast<size_t>(os_thread_stack_floor())) FAIL_CHILD("argument below the floor", got);

    unsetenv("QV_THREAD_STACK_SIZE");
    got = started_stack_size(0);
    // With neither an argument nor the environment the size is 256 KiB.
    if (got != 256u * 1024) FAIL_CHILD("default", got);
    got = started_stack_size(512 * 1024);
    if (got != 512u * 1024) FAIL_CHILD("argument", got);
    setenv("QV_THREAD_STACK_SIZE", "1M", 1);
    got = started_stack_size(0);
    if (got != 1048576u) FAIL_CHILD("environment 1M", got);
    if (!cap.contains("QV_ENV_STACK_SIZE=1048576")) FAIL_CHILD("no log line", 0);
    // The environment still says 1M, so 2 MiB shows that a given argument wins.
    got = started_stack_size(2 * 1024 * 1024);
    if (got != 2u * 1024 * 1024) FAIL_CHILD("argument over environment", got);
    // A size that reads as a negative 32-bit number: refused, the default
    // is taken.
    setenv("QV_THREAD_STACK_SIZE", "3G", 1);
    // 3G is 3221225472, which does not fit a signed 32-bit number: less 2^32 it reads as
    // -1073741824, the value in the log line.
    got = started_stack_size(0);
    if (got != 256u * 1024) FAIL_CHILD("refused size", got);
    if (!cap.contains("stack size -1073741824 refused")) FAIL_CHILD("no refusal line", 0);
    _exit(0);
}

}  // namespace

TEST(ThreadDeathTest, StackSizeFromArgumentEnvironmentOrDefault)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread sanitizer enlarges every thread stack";
#endif
    // This style runs the test program anew for the child, giving the fresh process needed here. A
    // plain fork would inherit the stacks already cached by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_stack_sizes(), testing::ExitedWithCode(0), "");
}

TEST(ThreadName, LabelOfStartedThread)
{
    struct probe {
        char label[300];
        uint32_t tid;
        static void *run(void *arg)
        {
            // The label is that of the calling thread, so the thread has to fetch it itself; the
            // test reads it after the join.
            probe *p = (probe *)arg;
            p->tid = os_gettid();
            os_thread_name_get(p->label, sizeof p->label);
            return nullptr;
        }
    } p{};
    os_thread *t = os_thread_init("dd_work", probe::run, &p, 0);
    ASSERT_NE(t, nullptr);
    os_thread_wait_kill_exit(t, -1, nullptr);
    EXPECT_TRUE(label_matches(p.label, "dd_work", p.tid)) << p.label;
}

TEST(ThreadName, SetGetDelOnCallingThread)
{
    // A plain std::thread has no registered name, and working on it leaves the label of the test's
    // main thread alone.
    std::thread([] {
        char buf[300];
        uint32_t id = os_gettid();
        std::string tid = std::to_string(id);
        EXPECT_EQ(os_thread_name_get(buf, sizeof buf), buf);
        EXPECT_EQ(std::string(buf), tid) << "unregistered thread";

        EXPECT_EQ(os_thread_name_set("alpha"), 0);
        os_thread_name_get(buf, sizeof buf);
        EXPECT_TRUE(label_matches(buf, "alpha", id)) << buf;

        EXPECT_EQ(os_thread_name_set("beta"), 0);  // replaces the entry
        os_thread_name_get(buf, sizeof buf);
        EXPECT_TRUE(label_matches(buf, "beta", id)) << buf;

        char small[6];
        os_thread_name_get(small, sizeof small);
        // Six bytes hold five characters and the NUL, so the label is cut right after the
        // underscore, before its hex digits.
        EXPECT_STREQ(small, "beta_");

        os_thread_name_del();
        os_thread_name_get(buf, sizeof buf);
        // Without an entry the label is again the bare thread id.
        EXPECT_EQ(std::string(buf), tid);
    }).join();
}

TEST(ThreadName, ManyThreadsKeepTheirOwnLabels)
{
    constexpr int N = 16;
    // Each thread writes to a slot of its own, so no lock is needed; the slots are read once all
    // threads are joined.
    struct slot {
        char name[16];
        char label[300];
        uint32_t tid;
    } slots[N];
    auto run = [](void *arg) -> void * {
        slot *s = (slot *)arg;
        s->tid = os_gettid();
        // Repeated so that lookups overlap with other threads adding and removing their names,
        // which is when labels could get mixed up.
        for (int i = 0; i < 50; i++) os_thread_name_get(s->label, sizeof s->label);
        return nullptr;
    };
    os_thread *ts[N];
    for (int i = 0; i < N; i++) {
        snprintf(slots[i].name, sizeof slots[i].name, "w_%d", i);
        ts[i] = os_thread_init(slots[i].name, run, &slots[i], 0);
        ASSERT_NE(ts[i], nullptr);
    }
    for (int i = 0; i < N; i++) EXPECT_EQ(os_thread_wait_kill_exit(ts[i], -1, nullptr), 0);
    for (int i = 0; i < N; i++) {
        EXPECT_TRUE(label_matches(slots[i].label, slots[i].name, slots[i].tid)) << slots[i].label;
    }
}
