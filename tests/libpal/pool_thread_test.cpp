// Thread pool: worker names, the order of hand-outs, exactly-once delivery
// under many producers, waiting until idle, the exit (join, never cancel;
// queued tasks dropped) and workers that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bind_probe.h"
#include "log_capture.h"
#include "pal.h"
#include "task_probe.h"

namespace {

struct pool_deleter {
    void operator()(thread_pool *p) const { thread_ctx_exit(p); }
};
using pool_ptr = std::unique_ptr<thread_pool, pool_deleter>;

pool_ptr make_pool(const char *name, int32_t n)
{
    thread_pool_param prm{n, name, nullptr};
    return pool_ptr(thread_pool_init(&prm));
}

// The running thread's worker index in pool `name`, from its registered
// label "<name>_<index>_<4 hex>_<tid>"; -1 when the label does not match.
int worker_index(const std::string &name)
{
    char buf[512];
    os_thread_name_get(buf, sizeof buf);
    std::string l = buf, tail = "_" + std::to_string(os_gettid());
    if (l.compare(0, name.size() + 1, name + "_") != 0) return -1;
    size_t i = name.size() + 1, digits = i;
    while (i < l.size() && isdigit((unsigned char)l[i])) i++;
    if (i == digits || i + 5 > l.size() || l[i] != '_') return -1;
    for (size_t h = i + 1; h < i + 5; h++)
        if (!isdigit((unsigned char)l[h]) && !(l[h] >= 'a' && l[h] <= 'f')) return -1;
    if (l.compare(i + 5, std::string::npos, tail) != 0) return -1;
    return atoi(l.c_str() + digits);
}

// A task that holds its worker until the gate opens.
struct gate_task {
    pcond *started = pcond_new();
    pcond *gate = pcond_new();
    std::atomic<bool> done{false};
    ~gate_task()
    {
        pcond_free(started);
        pcond_free(gate);
    }
    static void run(void *arg)
    {
        gate_task *g = (gate_task *)arg;
        pcond_signal(g->started);
        pcond_wait(g->gate, -1);
        g->done = true;
    }
};

// Records which worker ran each task, by its hand-out number.
struct order_probe {
    std::string name;
    std::vector<std::atomic<int>> seen;
    struct slot {
        order_probe *probe;
        size_t k;
    };
    std::vector<slot> slots;
    order_probe(std::string n, size_t count) : name(std::move(n)), seen(count), slots(count)
    {
        for (size_t k = 0; k < count; k++) {
            seen[k] = -2;
            slots[k] = {this, k};
        }
    }
    static void run(void *arg)
    {
        slot *s = (slot *)arg;
        s->probe->seen[s->k] = worker_index(s->probe->name);
    }
};

}  // namespace

TEST(PoolThread, WorkersAreNamedAfterThePool)
{
    pool_ptr p = make_pool("tp_names", 3);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nthreads, 3);
    for (int i = 0; i < 3; i++) EXPECT_STREQ(p->workq[i].name, ("tp_names_" + std::to_string(i)).c_str());
    order_probe probe("tp_names", 3);
    for (auto &s : probe.slots) ASSERT_EQ(thead_ctx_create(p.get(), order_probe::run, &s), 0);
    ASSERT_EQ(thread_pool_wait_idle(p.get(), 30000), 0);
    // Every worker ran one task, and it ran under its own registered name.
    std::vector<int> got;
    for (auto &w : probe.seen) got.push_back(w);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(PoolThread, ZeroWorkersMeansOnePerProcessor)
{
    thread_pool_param prm{0, "tp_cpus", nullptr};
    pool_ptr p(thread_pool_init(&prm));
    ASSERT_TRUE(p);
    EXPECT_EQ(prm.nthreads, std::max(os_cpu_count(), 1));
    EXPECT_EQ(p->nthreads, prm.nthreads);
}

TEST(PoolThread, TasksGoRoundRobinFromWorkerOne)
{
    static const struct {
        int32_t workers;
        std::vector<int> expect;  // worker of hand-out 0, 1, 2 ...
    } cases[] = {
        {4, {1, 2, 3, 0, 1, 2, 3, 0, 1}},
        {3, {1, 2, 0, 1, 2, 0}},
        {1, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.workers);
        pool_ptr p = make_pool("tp_rr", c.workers);
        ASSERT_TRUE(p);
        order_probe probe("tp_rr", c.expect.size());
        for (auto &s : probe.slots) ASSERT_EQ(thead_ctx_create(p.get(), order_probe::run, &s), 0);
        ASSERT_EQ(thread_pool_wait_idle(p.get(), 30000), 0);
        for (size_t k = 0; k < c.expect.size(); k++) EXPECT_EQ(probe.seen[k].load(), c.expect[k]) << "task " << k;
    }
}

// A pool with a worker for every processor keeps each worker to a
// processor of its own; a smaller pool leaves its workers free to move.
// A pool with a worker per processor keeps each worker to a processor of
// its own only where the processors share no last cache; any smaller pool,
// and a full one where they share a cache, leaves its workers free.
TEST(PoolThread, AWorkerPerProcessorKeepsToItsOwnWhereNoCacheIsShared)
{
    const int ncpu = os_cpu_count();
    if (ncpu < 2) GTEST_SKIP() << "one processor: nothing to spread";
    if (thread_binding_refused()) GTEST_SKIP() << "this system refuses to bind threads";
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const bool shared = os_cpus_share_cache() == 1;
    struct probe {
        cpu_set_t set;
        static void run(void *arg)
        {
            auto *p = (probe *)arg;
            CPU_ZERO(&p->set);
            sched_getaffinity(0, sizeof p->set, &p->set);
        }
    };
    for (int workers : {ncpu, ncpu - 1}) {
        SCOPED_TRACE(workers);
        pool_ptr p = make_pool("tp_bind", workers);
        ASSERT_TRUE(p);
        // One hand-out per worker, in turn.
        std::vector<probe> seen((size_t)workers);
        for (probe &s : seen) ASSERT_EQ(thead_ctx_create(p.get(), probe::run, &s), 0);
        ASSERT_EQ(thread_pool_wait_idle(p.get(), 30000), 0);
        cpu_set_t uni;
        CPU_ZERO(&uni);
        for (probe &s : seen) {
            if (workers == ncpu && !shared) EXPECT_EQ(CPU_COUNT(&s.set), 1);
            else EXPECT_TRUE(CPU_EQUAL(&s.set, &all));
            CPU_OR(&uni, &uni, &s.set);
        }
        EXPECT_TRUE(CPU_EQUAL(&uni, &all)) << "every processor has its worker";
    }
}

TEST(PoolThread, HandOutCounterWrapsToAValidWorker)
{
    pool_ptr p = make_pool("tp_wrap", 3);
    ASSERT_TRUE(p);
    p->counter = UINT32_MAX - 1;
    // Turns UINT32_MAX, 0 (wrapped), 1: workers 0, 0, 1.
    order_probe probe("tp_wrap", 3);
    for (auto &s : probe.slots) ASSERT_EQ(thead_ctx_create(p.get(), order_probe::run, &s), 0);
    ASSERT_EQ(thread_pool_wait_idle(p.get(), 30000), 0);
    EXPECT_EQ(probe.seen[0].load(), 0);
    EXPECT_EQ(probe.seen[1].load(), 0);
    EXPECT_EQ(probe.seen[2].load(), 1);
}

TEST(PoolThread, EveryTaskRunsExactlyOnceUnderManyProducers)
{
    constexpr int producers = 8, per = 4000;
    pool_ptr p = make_pool("tp_many", 4);
    ASSERT_TRUE(p);
    std::vector<std::atomic<int>> hits(producers * per);
    struct arg_t {
        std::atomic<int> *hit;
    };
    std::vector<arg_t> args(hits.size());
    for (size_t i = 0; i < hits.size(); i++) args[i].hit = &hits[i];
    auto task = [](void *a) { ((arg_t *)a)->hit->fetch_add(1); };

    std::atomic<int> failed{0};
    std::vector<std::thread> th;
    for (int t = 0; t < producers; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < per; i++)
                if (thead_ctx_create(p.get(), task, &args[t * per + i]) != 0) failed++;
        });
    // A waiter on another thread meanwhile must not miss the end either.
    std::atomic<int> waited{-9};
    std::thread waiter([&] { waited = thread_pool_wait_idle(p.get(), 60000); });
    for (auto &t : th) t.join();
    ASSERT_EQ(thread_pool_wait_idle(p.get(), 60000), 0);
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(thread_pool_pending(p.get()), 0);
    int wrong = 0;
    for (auto &h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(p->counter.load(), (uint32_t)(producers * per));
}

TEST(PoolThread, WaitIdleAnswersZeroWhenIdleAndMinusTwoOnTimeOut)
{
    pool_ptr p = make_pool("tp_wait", 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(thread_pool_wait_idle(p.get(), 1), 0);
    EXPECT_EQ(thread_pool_wait_idle(p.get(), 0), 0);

    gate_task g;
    ASSERT_EQ(thead_ctx_create(p.get(), gate_task::run, &g), 0);
    ASSERT_EQ(pcond_wait(g.started, 30000), 0);
    EXPECT_EQ(thread_pool_pending(p.get()), 1);
    EXPECT_EQ(thread_pool_wait_idle(p.get(), 0), -2);
    int64_t t0 = os_clock_ms();
    EXPECT_EQ(thread_pool_wait_idle(p.get(), 20), -2);
    EXPECT_GE(os_clock_ms() - t0, 20);

    // A task without a function is skipped but still counted until then.
    ASSERT_EQ(thead_ctx_create(p.get(), nullptr, nullptr), 0);
    pcond_signal(g.gate);
    EXPECT_EQ(thread_pool_wait_idle(p.get(), 30000), 0);
    EXPECT_TRUE(g.done.load());
    EXPECT_EQ(thread_pool_pending(p.get()), 0);
}

// The idle event wakes one waiter at a time; every waiter blocked when the
// work ends must return (a waiter left asleep would hang here).
TEST(PoolThread, EveryWaiterSeesTheEnd)
{
    pool_ptr p = make_pool("tp_waiters", 2);
    ASSERT_TRUE(p);
    gate_task g;
    ASSERT_EQ(thead_ctx_create(p.get(), gate_task::run, &g), 0);
    ASSERT_EQ(pcond_wait(g.started, 30000), 0);
    std::vector<std::atomic<int>> got(3);
    std::vector<std::thread> waiters;
    for (auto &r : got) {
        r = -9;
        waiters.emplace_back([&p, &r] { r = thread_pool_wait_idle(p.get(), -1); });
    }
    usleep(100 * 1000);  // lets the waiters block before the work ends
    pcond_signal(g.gate);
    for (auto &t : waiters) t.join();
    for (auto &r : got) EXPECT_EQ(r.load(), 0);
}

TEST(PoolThread, ExitFinishesTheRunningTaskAndJoinsEveryWorker)
{
    thread_pool_param prm{3, "tp_exit", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    std::vector<std::atomic<uint32_t>> tids(3);
    struct tid_arg {
        std::atomic<uint32_t> *slot;
    } args[3] = {{&tids[0]}, {&tids[1]}, {&tids[2]}};
    for (auto &a : args)
        ASSERT_EQ(thead_ctx_create(p, [](void *v) { ((tid_arg *)v)->slot->store(os_gettid()); }, &a), 0);
    ASSERT_EQ(thread_pool_wait_idle(p, 30000), 0);

    // Runs past the one-second mark: the exit must wait for it to end
    // rather than cancel it.
    struct slow_t {
        pcond *started = pcond_new();
        std::atomic<bool> done{false};
        ~slow_t() { pcond_free(started); }
    } slow;
    ASSERT_EQ(thead_ctx_create(
                  p,
                  [](void *v) {
                      slow_t *s = (slow_t *)v;
                      pcond_signal(s->started);
                      os_msleep(1300);
                      s->done = true;
                  },
                  &slow),
              0);
    ASSERT_EQ(pcond_wait(slow.started, 30000), 0);
    EXPECT_EQ(thread_ctx_exit(p), 0);
    EXPECT_TRUE(slow.done.load());
    // Joined, not left to end on their own: every worker is gone already.
    for (auto &t : tids) {
        ASSERT_NE(t.load(), 0u);
        EXPECT_TRUE(wait_thread_gone(t.load())) << t.load();
    }
}

TEST(PoolThread, ExitDropsQueuedTasksWithoutRunningThem)
{
    thread_pool_param prm{1, "tp_drop", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    gate_task g;
    std::atomic<int> ran{0};
    ASSERT_EQ(thead_ctx_create(p, gate_task::run, &g), 0);
    ASSERT_EQ(pcond_wait(g.started, 30000), 0);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(thead_ctx_create(p, [](void *v) { ((std::atomic<int> *)v)->fetch_add(1); }, &ran), 0);
    EXPECT_EQ(thread_pool_pending(p), 101);

    std::atomic<int> rc{-9};
    std::thread closer([&] { rc = thread_ctx_exit(p); });
    // The exit has told the worker to stop; only then may the held task end.
    while (p->workq[0].run.load() != 0) os_msleep(1);
    pcond_signal(g.gate);
    closer.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(g.done.load());
    EXPECT_EQ(ran.load(), 0);
}

TEST(PoolThread, BadArgumentsAreRefused)
{
    log_capture cap;
    thread_pool_param neg{-1, "tp_bad", nullptr};
    EXPECT_EQ(thread_pool_init(&neg), nullptr);
    thread_pool_param noname{1, nullptr, nullptr};
    EXPECT_EQ(thread_pool_init(&noname), nullptr);
    EXPECT_EQ(thread_ctx_exit(nullptr), -1);
    EXPECT_EQ(thead_ctx_create(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

// ---- workers that cannot start --------------------------------------------

namespace {

// Fails the allocation numbered n (from 0) made on the arming thread while
// armed; other threads (the workers) allocate normally.
class thread_alloc_fault {
public:
    explicit thread_alloc_fault(int n)
    {
        saved() = g_os_alloc_ops;
        countdown() = n;
        fired() = false;
        g_os_alloc_ops.malloc = fail_malloc;
        g_os_alloc_ops.realloc = fail_realloc;
    }
    ~thread_alloc_fault()
    {
        countdown() = -1;
        g_os_alloc_ops = saved();
    }
    void disarm() { countdown() = -1; }
    thread_alloc_fault(const thread_alloc_fault &) = delete;
    thread_alloc_fault &operator=(const thread_alloc_fault &) = delete;
    static bool &fired()
    {
        thread_local bool f;
        return f;
    }

private:
    static os_alloc_ops &saved()
    {
        static os_alloc_ops ops;
        return ops;
    }
    static int &countdown()
    {
        thread_local int c = -1;
        return c;
    }
    static bool fail_now()
    {
        if (countdown() < 0 || countdown()-- != 0) return false;
        fired() = true;
        return true;
    }
    static void *fail_malloc(size_t size) { return fail_now() ? NULL : saved().malloc(size); }
    static void *fail_realloc(void *p, size_t size) { return fail_now() ? NULL : saved().realloc(p, size); }
};

}  // namespace

// Every allocation the creation makes fails once in turn, those of the
// thread starts included: the creation answers NULL after joining the
// workers it did start, or gives a pool whose every worker runs.
TEST(PoolThread, EveryFailedStepOfCreationIsDetected)
{
    constexpr int n = 3;
    // Sanitizer run-times start a helper thread of their own at the first
    // thread creation: count only after one thread has come and gone.
    std::thread([] {}).join();
    int base = thread_count();
    log_capture cap;
    bool completed = false;
    int nulls = 0;
    for (int k = 0; k < 500 && !completed; k++) {
        SCOPED_TRACE(k);
        // The table stays installed until every worker has been joined:
        // workers read it on every allocation.
        thread_alloc_fault f(k);
        thread_pool_param prm{n, "tp_fault", nullptr};
        thread_pool *p = thread_pool_init(&prm);
        f.disarm();
        bool fired = thread_alloc_fault::fired();
        completed = !fired;
        if (!p) {
            ASSERT_TRUE(fired);
            nulls++;
            EXPECT_LE(thread_count_settled(base), base) << "a started worker was left running";
            continue;
        }
        order_probe probe("tp_fault", n);
        for (auto &s : probe.slots) ASSERT_EQ(thead_ctx_create(p, order_probe::run, &s), 0);
        ASSERT_EQ(thread_pool_wait_idle(p, 30000), 0);
        for (int i = 0; i < n; i++) EXPECT_EQ(probe.seen[i].load(), (i + 1) % n);
        EXPECT_EQ(thread_ctx_exit(p), 0);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(nulls, n);
    EXPECT_TRUE(cap.contains("malloc workq failed!\n"));
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(cap.contains("worker [tp_fault_" + std::to_string(i) + "] failed to start")) << i;
}

namespace {

// With no thread allowed for this process's user, the system refuses the
// first worker itself.
void pool_start_refused_by_system()
{
    struct rlimit none {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0 || (geteuid() == 0 && setuid(65534) != 0)) {
        fprintf(stderr, "cannot limit threads\n");
        _exit(77);
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) {
        pthread_join(t, nullptr);
        fprintf(stderr, "cannot limit threads\n");
        _exit(77);
    }
    thread_pool_param prm{2, "tp_nproc", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    if (p) {
        fprintf(stderr, "pool created without workers\n");
        _exit(1);
    }
    fprintf(stderr, "start failure detected\n");
    _exit(0);  // no leak check: it would need a thread of its own
}

}  // namespace

TEST(PoolThreadDeathTest, WorkerStartRefusedBySystemIsDetected)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 77: this system would not let the limit be set; nothing to check then.
    EXPECT_EXIT(pool_start_refused_by_system(),
                [](int st) { return WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 77); },
                "start failure detected|cannot limit threads");
}
