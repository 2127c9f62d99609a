// Heap mutexes and auto-reset events.
#include <cerrno>
#include <climits>
#include <pthread.h>

#include "comm/pl_comm.h"
#include "os/pl_os.h"

// Wraps pthread mutexes in heap objects and builds an event on top: a flag guarded by the event's
// own mutex, plus a condition variable that wakes sleepers. A signal sets the flag and a
// successful wait clears it, so a signal sent before the wait is kept, while several sent before
// one wait count as one.
struct os_mutex {
    pthread_mutex_t m;
};

struct pcond {
    pthread_cond_t cond;
    os_mutex *mutex;
    uint32_t signalled;
};

os_mutex *mutex_malloc(void)
{
    os_mutex *m = (os_mutex *)os_malloc_align(sizeof(os_mutex), 8);
    if (!m) return NULL;
    int rc = pthread_mutex_init(&m->m, NULL);
    if (rc) {
        pl_log(LOG2_ERR, "pthread_mutex_init ret=%d", rc);
        os_free_align(m);
        return NULL;
    }
    return m;
}

void mutex_free(os_mutex *m)
{
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    os_free_align(m);
}

bool mutex_lock(os_mutex *m)
{
    return m && pthread_mutex_lock(&m->m) == 0;
}

bool mutex_unlock(os_mutex *m)
{
    return m && pthread_mutex_unlock(&m->m) == 0;
}

pcond *pcond_new(void)
{
    pcond *c = (pcond *)os_malloc_align(sizeof(pcond), 8);
    if (!c) return NULL;
    c->signalled = 0;
    c->mutex = mutex_malloc();
    if (!c->mutex) {
        os_free_align(c);
        return NULL;
    }
    // Deadlines are taken on the monotonic clock so that setting the wall
    // clock neither stretches nor cuts a wait.
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&c->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    // Whichever call failed, the condition variable does not exist here, so only the mutex and the
    // memory are undone.
    if (rc) {
        pl_log(LOG2_ERR, "pthread_cond_init ret=%d", rc);
        mutex_free(c->mutex);
        os_free_align(c);
        return NULL;
    }
    return c;
}

void pcond_free(pcond *c)
{
    if (!c) return;
    mutex_free(c->mutex);
    pthread_cond_destroy(&c->cond);
    os_free_align(c);
}

int pcond_signal(pcond *c)
{
    chk_assert_ret(c != NULL, -1);
    mutex_lock(c->mutex);
    // Set under the mutex, so it cannot slip in between a waiter's test of the flag and its sleep,
    // where the wake-up would be missed.
    c->signalled = 1;
    int rc = pthread_cond_signal(&c->cond);
    mutex_unlock(c->mutex);
    return rc;
}

void pcond_reset(pcond *c)
{
    chk_assert_void(c != NULL);
    mutex_lock(c->mutex);
    c->signalled = 0;
    mutex_unlock(c->mutex);
}

int pcond_wait(pcond *c, int ms)
{
    chk_assert_ret(c != NULL, -1);
    // Any negative time-out waits without a deadline: a far-future
    // absolute time is not reliably accepted by every timed wait.
    bool forever = ms < 0;
    struct timespec deadline {};
    if (!forever) {
        // The deadline is absolute and taken once: with ms 500, a spurious wake-up after 200 ms
        // leaves 300, not a fresh 500.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        os_timespec_add_ms(&deadline, ms);
    }
    mutex_lock(c->mutex);
    for (;;) {
        // Tested before any sleep, so an event already signalled returns 0 at once, even with ms
        // 0.
        if (c->signalled) {
            c->signalled = 0;
            mutex_unlock(c->mutex);
            return 0;
        }
        int rc = forever ? pthread_cond_wait(&c->cond, &c->mutex->m)
                         : pthread_cond_timedwait(&c->cond, &c->mutex->m, &deadline);
        // A wake-up alone proves nothing: it may be spurious, or another waiter may have taken the
        // flag first.
        if (rc == 0) continue;
        // A signal that raced the time-out still counts.
        bool got = rc == ETIMEDOUT && c->signalled;
        if (got) c->signalled = 0;
        mutex_unlock(c->mutex);
        if (got) return 0;
        if (rc == ETIMEDOUT) return -2;
        pl_log(LOG2_ERR, "pthread_cond_timedwait error ret=%d", rc);
        return -1;
    }
}
