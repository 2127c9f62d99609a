// Thread pool: a fixed set of named workers, each blocking on its own task
// queue, so workers never contend for one queue and equal tasks spread
// evenly when handed out in turn.
//
// Users hand out work in rounds (a range of blocks, then the next) and wait
// for each round's end. Two things keep a round from waiting for a worker
// to be woken: a pool with a worker for every processor it may use keeps
// each worker on a processor of its own, so a woken worker never queues
// behind another on one processor while a second stands idle; and a worker
// that ran out of tasks looks at its queue for a while (yielding the
// processor between looks) before it goes to sleep, so the next round's
// task usually finds it awake.
//
// Every task is counted in its worker's pending counter from before it is
// queued until after it has run, so the sum over the workers is never
// below the real amount of outstanding work. The worker whose decrement
// brings the sum to zero signals the idle event; waiters only take that as
// a hint and re-read the sum, so a stale or early signal costs one more
// look and a wait never misses the end of the work.
#include <algorithm>
#include <cstdio>
#include <new>

#include <sched.h>

#include "tframe/pl_pool.h"

namespace {

// Called after a counter went down: wakes waiters once nothing is pending.
void pool_note_done(thread_pool *pool, thread_pool_workq *wq)
{
    if (wq->pending.fetch_sub(1) == 1 && thread_pool_pending(pool) == 0) pcond_signal(pool->idle);
}

// Stops, joins and frees the first pool->nthreads worker records (those
// that were set up, started or not), then the pool itself.
void pool_free(thread_pool *pool)
{
    int32_t n = pool->nthreads;
    // Stop every worker before joining the first, so they wind down together.
    for (int32_t i = 0; i < n; i++) {
        thread_pool_workq *wq = &pool->workq[i];
        wq->run.store(0);
        if (wq->thread) queue_push_wait(wq->hq, &wq->wake, 0);
    }
    for (int32_t i = 0; i < n; i++) {
        thread_pool_workq *wq = &pool->workq[i];
        pl_log(LOG2_VERB, "[%s]\n", wq->name);
        if (wq->thread) {
            // A running task is waited for, never cancelled: cancelling
            // could leave the task's locks and buffers in any state.
            int rc = os_thread_wait(wq->thread, -1, NULL);
            if (rc < 0) pl_log(LOG2_DBG, "os_thread_wait_kill_exit [%s] ret=%d\n", wq->name, rc);
            os_thread_exit(wq->thread);
        }
        if (wq->hq) {
            while (void *item = queue_pop(wq->hq)) {
                if (item == &wq->wake) continue;
                wq->pending.fetch_sub(1);
                os_free(item);
            }
            queue_close(wq->hq);
        }
        wq->~thread_pool_workq();
    }
    os_free(pool->workq);
    if (pool->idle) pcond_free(pool->idle);
    pool->~thread_pool();
    os_free(pool);
}

}  // namespace

int64_t thread_pool_pending(thread_pool *pool)
{
    chk_assert_ret(pool != NULL, 0);
    int64_t sum = 0;
    for (int32_t i = 0; i < pool->nthreads; i++) sum += pool->workq[i].pending.load();
    return sum;
}

// How long an idle worker keeps looking at its queue before it sleeps.
static constexpr int64_t kIdleLookNs = 500 * 1000;

static void *idle_pop(pl_queue *hq)
{
    const int64_t until = os_clock_ns() + kIdleLookNs;
    do {
        if (queue_count(hq) > 0) return queue_pop(hq);
        sched_yield();
    } while (os_clock_ns() < until);
    return NULL;
}

void *thread_pool_worker(void *arg)
{
    thread_pool_workq *wq = (thread_pool_workq *)arg;
    thread_pool *pool = wq->pool;
    pl_log(LOG2_VERB, "==>\n");
    if (pool->bind_cpus) os_thread_bind_cpu((int)(wq - pool->workq));
    while (wq->run.load() == 1) {
        void *item = idle_pop(wq->hq);
        if (!item) item = queue_pop_wait(wq->hq, -1);
        if (!item) {
            os_msleep(1);  // the wait itself failed; do not spin on it
            continue;
        }
        if (item == &wq->wake) continue;
        thread_pool_task *task = (thread_pool_task *)item;
        // Once the exit has begun, tasks still queued are dropped unrun.
        if (task->fn && wq->run.load() == 1) task->fn(task->arg);
        os_free(task);
        pool_note_done(pool, wq);
    }
    pl_log(LOG2_VERB, "<==\n");
    return NULL;
}

thread_pool *thread_pool_init(thread_pool_param *param)
{
    chk_assert_ret(param != NULL, NULL);
    chk_assert_ret(param->name != NULL, NULL);
    chk_assert_ret(param->nthreads >= 0, NULL);

    void *mem = os_zalloc(sizeof(thread_pool));
    if (!mem) return NULL;
    thread_pool *pool = new (mem) thread_pool();
    if (param->nthreads == 0) param->nthreads = std::max(os_cpu_count(), 1);
    int32_t n = param->nthreads;

    pool->workq = (thread_pool_workq *)os_calloc((size_t)n, sizeof(thread_pool_workq));
    if (!pool->workq) {
        pl_log(LOG2_ERR, "malloc workq failed!\n");
        pool->~thread_pool();
        os_free(pool);
        return NULL;
    }
    pool->idle = pcond_new();
    if (!pool->idle) {
        pool_free(pool);
        return NULL;
    }

    // A worker per processor is kept to a processor of its own only where
    // the processors share no last cache: there the scheduler does not
    // look for an idle processor for a woken worker, which then queues
    // behind another. Where they share one, it does, and a bound worker
    // could not leave a processor that something else keeps busy: every
    // round of work would wait for it.
    pool->bind_cpus = n > 1 && n == os_cpu_count() && os_cpus_share_cache() != 1;
    pl_queue_opt qopt{};
    qopt.intrusive = 1;
    for (int32_t i = 0; i < n; i++) {
        thread_pool_workq *wq = new (&pool->workq[i]) thread_pool_workq();
        pool->nthreads = i + 1;  // records to tear down if a later step fails
        snprintf(wq->name, sizeof wq->name, "%s_%d", param->name, i);
        wq->pool = pool;
        wq->run.store(1);
        wq->hq = queue_init(&qopt);
        if (!wq->hq) {
            pl_log(LOG2_ERR, "queue_init [%s] failed\n", wq->name);
            pool_free(pool);
            return NULL;
        }
        // A missing worker would leave its share of the tasks pending for
        // ever, so a pool that cannot start all its workers is no pool.
        wq->thread = os_thread_init2(wq->name, thread_pool_worker, wq, 0, param->extra);
        if (!wq->thread) {
            pl_log(LOG2_ERR, "worker [%s] failed to start\n", wq->name);
            pool_free(pool);
            return NULL;
        }
    }
    pool->counter.store(0);
    return pool;
}

int thread_ctx_exit(thread_pool *pool)
{
    chk_assert_ret(pool != NULL, -1);
    pool_free(pool);
    return 0;
}

int thead_ctx_create(thread_pool *pool, thread_pool_fn fn, void *arg)
{
    chk_assert_ret(pool != NULL, -1);
    // Drop a signal left from earlier work so that it cannot end the next
    // wait at once (a waiter would re-read the sum anyway).
    if (thread_pool_pending(pool) == 0) pcond_reset(pool->idle);
    // Unsigned, so the turn stays a valid index when the count wraps.
    uint32_t turn = pool->counter.fetch_add(1) + 1;
    thread_pool_workq *wq = &pool->workq[turn % (uint32_t)pool->nthreads];

    thread_pool_task *task = (thread_pool_task *)os_malloc(sizeof(thread_pool_task));
    if (!task) return -1;
    task->link.next = NULL;
    task->fn = fn;
    task->arg = arg;
    // Counted before it is queued: the worker may finish it before the
    // push returns, and the sum must not dip to zero meanwhile.
    wq->pending.fetch_add(1);
    if (queue_push_wait(wq->hq, task, 0) != 0) {
        pl_log(LOG2_ERR, "Failed to push task to queue");
        os_free(task);
        pool_note_done(pool, wq);
        return -1;
    }
    return 0;
}

int thread_pool_wait_idle(thread_pool *pool, int ms)
{
    chk_assert_ret(pool != NULL, -1);
    int64_t start = os_clock_ms();
    for (bool waited = false;; waited = true) {
        if (thread_pool_pending(pool) == 0) {
            // The idle event wakes one waiter: hand the wake on, so that
            // every other waiter sees the end too rather than its time-out.
            if (waited) pcond_signal(pool->idle);
            return 0;
        }
        int left = -1;
        if (ms >= 0) {
            int64_t rem = start + ms - os_clock_ms();
            if (rem <= 0) return -2;
            left = (int)rem;
        }
        if (pcond_wait(pool->idle, left) == -1) os_msleep(1);  // do not spin on a failing wait
    }
}
