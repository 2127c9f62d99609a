// Named threads and the process-wide thread-name registry.
//
// A handle is shared by the starting and the started thread. One atomic
// state word carries both marks (released: joined or detached; finished:
// the function returned or the thread was cancelled), so that exactly one
// side frees the handle: os_thread_exit when the thread has finished,
// else the thread itself on its way out.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>

#include "basic/pl_basic.h"
#include "comm/pl_comm.h"
#include "memory/pl_mem.h"
#include "os/pl_os.h"
#include "string/pl_str.h"
#include "tframe/pl_app.h"

namespace {

enum : int32_t {
    TH_RELEASED = 1,
    TH_FINISHED = 2,
};

}  // namespace

struct os_thread {
    pthread_t th;
    std::atomic<int32_t> state;
};

struct os_thread_start {
    char name[OS_THREAD_NAME_SIZE];
    uint8_t extra[16];
    os_thread_proc func;
    void *arg;
    os_thread *thread;
};

// ---- name registry --------------------------------------------------------

namespace {

enum : int {
    REG_NONE = 0,
    REG_MAKING_OR_FAILED = 1,
    REG_READY = 2,
};

std::atomic<int> g_reg_state{REG_NONE};
std::mutex g_reg_make_mu;  // serialises making and freeing the registry
os_mutex *g_reg_mu;
pl_map *g_reg_map;

// Set while this thread works inside the registry. The logger asks for the
// thread's label on every line, so a message logged from in here (a failed
// allocation, say) must not come back for the registry's locks.
thread_local bool g_reg_busy;

struct reg_busy_guard {
    reg_busy_guard() { g_reg_busy = true; }
    ~reg_busy_guard() { g_reg_busy = false; }
};

const void *tid_key(uint32_t tid)
{
    return (const void *)(uintptr_t)tid;
}

}  // namespace

int os_thread_name_init(void)
{
    if (g_reg_state.load(std::memory_order_acquire) == REG_READY) return 0;
    if (g_reg_busy) return -1;
    const char *fail = NULL;
    {
        reg_busy_guard busy;
        std::lock_guard<std::mutex> g(g_reg_make_mu);
        if (g_reg_state.load(std::memory_order_relaxed) > REG_NONE) return 0;
        g_reg_state.store(REG_MAKING_OR_FAILED, std::memory_order_relaxed);
        g_reg_mu = mutex_malloc();
        if (!g_reg_mu) {
            fail = "mutex_malloc filed\n";
        } else {
            pl_map_opt opt{};
            opt.type = 1;         // hash dictionary
            opt.flags = 0x104;    // integer keys, copied text values
            g_reg_map = pl_map_new(&opt);
            if (!g_reg_map) {
                fail = "pl_map_new filed\n";
                mutex_free(g_reg_mu);
                g_reg_mu = NULL;
            }
        }
        if (!fail) g_reg_state.store(REG_READY, std::memory_order_release);
    }
    if (fail) {
        pl_log(LOG2_ERR, "%s", fail);
        return -1;
    }
    return 0;
}

void os_thread_name_exit(void)
{
    reg_busy_guard busy;
    std::lock_guard<std::mutex> g(g_reg_make_mu);
    if (g_reg_state.load(std::memory_order_relaxed) == REG_READY) {
        pl_map_free(g_reg_map);
        mutex_free(g_reg_mu);
        g_reg_map = NULL;
        g_reg_mu = NULL;
    }
    g_reg_state.store(REG_NONE, std::memory_order_release);
}

int os_thread_name_set(const char *name)
{
    chk_assert_ret(name != NULL, -1);
    os_thread_name_init();
    if (g_reg_busy || g_reg_state.load(std::memory_order_acquire) != REG_READY) return -1;
    // The suffix tells apart threads of one name and reused thread ids.
    struct timespec now;
    os_realtime(&now);
    int64_t stamp[2] = {(int64_t)now.tv_sec, (int64_t)now.tv_nsec};
    char label[OS_THREAD_NAME_SIZE + 8];
    snprintf(label, sizeof label, "%s_%04x", name, (unsigned)hash_crc16(stamp, sizeof stamp, 0));
    reg_busy_guard busy;
    mutex_lock(g_reg_mu);
    int rc = pl_map_set(g_reg_map, tid_key(os_gettid()), label);
    mutex_unlock(g_reg_mu);
    return rc == 0 ? 0 : -1;
}

char *os_thread_name_get(char *buf, size_t size)
{
    unsigned long long tid = os_gettid();
    if (!buf || size == 0) return buf;
    bool named = false;
    if (!g_reg_busy && os_thread_name_init() == 0 && g_reg_state.load(std::memory_order_acquire) == REG_READY) {
        reg_busy_guard busy;
        mutex_lock(g_reg_mu);
        const char *label = (const char *)pl_map_get(g_reg_map, tid_key((uint32_t)tid));
        if (label) {
            snprintf(buf, size, "%s_%llu", label, tid);
            named = true;
        }
        mutex_unlock(g_reg_mu);
    }
    if (!named) snprintf(buf, size, "%llu", tid);
    return buf;
}

void os_thread_name_del(void)
{
    if (g_reg_busy || g_reg_state.load(std::memory_order_acquire) != REG_READY) return;
    reg_busy_guard busy;
    mutex_lock(g_reg_mu);
    pl_map_del(g_reg_map, tid_key(os_gettid()));
    mutex_unlock(g_reg_mu);
}

// ---- threads ----------------------------------------------------------------

namespace {

void thread_handle_free(os_thread *t)
{
    t->~os_thread();
    os_free_align(t);
}

// Runs when the thread function returns and also when the thread is
// cancelled (cancellation unwinds the stack), so a cancelled thread still
// drops its name and settles its handle.
struct thread_end_guard {
    os_thread *t;
    void *sigstack;
    ~thread_end_guard()
    {
        // A cancel arriving now must not unwind out of a destructor.
        int cs;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cs);
        os_sigstack_exit(sigstack);
        os_thread_name_del();
        int32_t old = t->state.fetch_or(TH_FINISHED, std::memory_order_acq_rel);
        if (old & TH_RELEASED) thread_handle_free(t);
    }
};

void *os_thread_main(void *p)
{
    // No cancel before the end guard stands: it would leak the start
    // record and leave the handle unfinished.
    int cs;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cs);
    os_thread_start *start = (os_thread_start *)p;
    void *sigstack = os_sigstack_init();
    os_thread_name_set(start->name);
    os_thread_proc func = start->func;
    void *arg = start->arg;
    thread_end_guard end{start->thread, sigstack};
    os_free(start);
    pthread_setcancelstate(cs, NULL);
    return func(arg);
}

int thread_stack_size(int stack_size)
{
    int size = stack_size;
    if (!size) {
        size = (int)(int32_t)os_getenv_size("QV_THREAD_STACK_SIZE", 0);
        if (size) pl_log(LOG2_VERB, "QV_ENV_STACK_SIZE=%d", size);
    }
    if (!size) return OS_THREAD_STACK_DEFAULT;
    // The threads of this system keep their buffers off the stack, but
    // their calls still need room; a smaller stack overflows (a worker
    // with 16 KiB dies in its first open).
    if (size > 0 && size < OS_THREAD_STACK_FLOOR) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            pl_log(LOG2_WARN, "stack size %d is below %d, using %d", size, OS_THREAD_STACK_FLOOR,
                   OS_THREAD_STACK_FLOOR);
        size = OS_THREAD_STACK_FLOOR;
    }
    return size;
}

}  // namespace

os_thread *os_thread_init2(const char *name, os_thread_proc func, void *arg, int stack_size, const void *extra16)
{
    pl_assert(name!=NULL);
    pl_assert(func!=NULL);
    os_thread_start *start = (os_thread_start *)os_zalloc(sizeof *start);
    if (!start) return NULL;
    str_safecopy2(start->name, sizeof start->name, name);
    start->func = func;
    start->arg = arg;
    if (extra16) memcpy(start->extra, extra16, sizeof start->extra);
    void *mem = os_zalloc_align(sizeof(os_thread), 8);
    if (!mem) {
        os_free(start);
        return NULL;
    }
    os_thread *t = new (mem) os_thread{};
    start->thread = t;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int size = thread_stack_size(stack_size);
    // A size the system refuses (a negative one) would make the thread
    // fail to start; take the default instead.
    if (size <= 0 || pthread_attr_setstacksize(&attr, (size_t)size) != 0) {
        pl_log(LOG2_ERR, "stack size %d refused, using %d", size, OS_THREAD_STACK_DEFAULT);
        pthread_attr_setstacksize(&attr, OS_THREAD_STACK_DEFAULT);
    }
    int rc = pthread_create(&t->th, &attr, os_thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        pl_log(LOG2_ERR | LOG2_ERRNO, "pthread_create name:%s error: ", name);
        thread_handle_free(t);
        os_free(start);
        return NULL;
    }
    return t;
}

os_thread *os_thread_init(const char *name, os_thread_proc func, void *arg, int stack_size)
{
    return os_thread_init2(name, func, arg, stack_size, NULL);
}

namespace {

// Joins th, giving up after ms milliseconds (ETIMEDOUT) on the monotonic
// clock. The thread sanitizer knows only the wall-clock form of the timed
// join, and without it would miss the join's ordering; its builds take that.
int timed_join(pthread_t th, void **ret, int ms)
{
#ifdef __SANITIZE_THREAD__
    const clockid_t clock = CLOCK_REALTIME;
#else
    const clockid_t clock = CLOCK_MONOTONIC;
#endif
    struct timespec until;
    clock_gettime(clock, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
#ifdef __SANITIZE_THREAD__
    return pthread_timedjoin_np(th, ret, &until);
#else
    return pthread_clockjoin_np(th, ret, clock, &until);
#endif
}

}  // namespace

int os_thread_wait(os_thread *t, int ms, int32_t *result)
{
    chk_assert_ret(t != NULL, -1);
    if (t->state.load(std::memory_order_acquire) & TH_RELEASED) {
        if (result) *result = 0;
        return 0;
    }
    // A bounded wait is a join with a deadline on the monotonic clock: it
    // returns as soon as the thread has ended, not at the next poll. A
    // thread that has finished its function is joined at once, whatever
    // the bound.
    void *ret = NULL;
    int rc;
    if (ms < 0 || (t->state.load(std::memory_order_acquire) & TH_FINISHED)) {
        rc = pthread_join(t->th, &ret);
    } else {
        rc = timed_join(t->th, &ret, ms);
        if (rc == ETIMEDOUT) return -2;
    }
    if (rc != 0) {
        pl_log(LOG2_WARN, "pthread_join ret=%d failed", rc);
        pthread_detach(t->th);
        t->state.fetch_or(TH_RELEASED, std::memory_order_acq_rel);
        return -1;
    }
    t->state.fetch_or(TH_RELEASED, std::memory_order_acq_rel);
    if (result) *result = (int32_t)(intptr_t)ret;
    return 0;
}

int os_thread_exit(os_thread *t)
{
    chk_assert_ret(t != NULL, -1);
    int32_t old = t->state.load(std::memory_order_acquire);
    if (!(old & TH_RELEASED)) {
        pthread_detach(t->th);
        old = t->state.fetch_or(TH_RELEASED, std::memory_order_acq_rel);
    }
    if (old & TH_FINISHED) {
        thread_handle_free(t);
        return 0;
    }
    return -1;
}

int os_thread_kill(os_thread *t)
{
    chk_assert_ret(t != NULL, -1);
    return pthread_cancel(t->th) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread *t, int ms, int32_t *result)
{
    int rc = os_thread_wait(t, ms, result);
    if (rc < 0) os_thread_kill(t);
    os_thread_exit(t);
    return rc;
}

int os_thread_stack_floor(void)
{
    return OS_THREAD_STACK_FLOOR;
}
