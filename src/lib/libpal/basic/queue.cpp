// Blocking queue for many producers and exactly one consumer. Producers
// append to the input list under the lock; the consumer owns its own list
// and takes the whole input list over in one go when its list runs dry, so
// it locks once per batch, not once per item. The count is atomic and the
// two auto-reset events carry the waits.
#include <new>

#include "basic/pl_basic.h"
#include "os/pl_os.h"

namespace {

// Link node of a non-intrusive queue.
struct queue_node {
    pl_queue_link link;
    void *item;
};

// Waits on ev until ready() holds or ms run out: 0 ready, -2 timed out,
// -1 the wait failed. A signal left over from earlier traffic may end a
// wait with nothing to do, so the condition is checked again each time
// and only a real time-out ends the wait.
template <class F>
int queue_wait(pcond *ev, int ms, F ready)
{
    int64_t deadline = ms > 0 ? os_clock_ms() + ms : 0;
    for (;;) {
        if (ready()) return 0;
        int left = ms;
        if (ms > 0) {
            int64_t rem = deadline - os_clock_ms();
            if (rem <= 0) return -2;
            left = static_cast<int>(rem);
        }
        int r = pcond_wait(ev, left);
        if (r == -2) return ready() ? 0 : -2;
        if (r < 0) return -1;
    }
}

bool queue_full(pl_queue *hq)
{
    return hq->max != 0 && hq->count.load() >= static_cast<int64_t>(hq->max);
}

void queue_free_parts(pl_queue *hq)
{
    mutex_free(hq->lock);
    if (hq->not_empty) pcond_free(hq->not_empty);
    if (hq->not_full) pcond_free(hq->not_full);
    hq->~pl_queue();
    os_free(hq);
}

} // namespace

pl_queue *queue_init(const pl_queue_opt *opt)
{
    void *mem = os_zalloc(sizeof(pl_queue));
    if (!mem) return NULL;
    auto *hq = new (mem) pl_queue();
    if (opt) {
        hq->user = opt->user;
        hq->max = opt->max > 0 ? static_cast<uint32_t>(opt->max) : 0;
        hq->intrusive = opt->intrusive;
        hq->free_fn = opt->free_fn;
    }
    hq->lock = mutex_malloc();
    hq->not_empty = hq->lock ? pcond_new() : NULL;
    hq->not_full = hq->not_empty ? pcond_new() : NULL;
    if (!hq->not_full) {
        queue_free_parts(hq);
        return NULL;
    }
    return hq;
}

int queue_push_wait(pl_queue *hq, void *node, int ms)
{
    pl_assert(hq!=NULL);
    pl_assert(node!=NULL);

    if (queue_full(hq)) {
        int r = queue_wait(hq->not_full, ms, [hq] { return !queue_full(hq); });
        if (r < 0) return r;
    }

    pl_queue_link *link;
    if (hq->intrusive) {
        link = static_cast<pl_queue_link *>(node);
    } else {
        auto *qn = static_cast<queue_node *>(os_malloc(sizeof(queue_node)));
        if (!qn) return -1;
        qn->item = node;
        link = &qn->link;
    }
    link->next = NULL;

    mutex_lock(hq->lock);
    if (hq->in_tail)
        hq->in_tail->next = link;
    else
        hq->in_head = link;
    hq->in_tail = link;
    mutex_unlock(hq->lock);

    int32_t now = hq->count.fetch_add(1) + 1;
    pcond_signal(hq->not_empty);
    // A pop wakes one producer; pass the wake-up on while room remains so
    // a second waiting producer is not left asleep.
    if (hq->max != 0 && now < static_cast<int64_t>(hq->max)) pcond_signal(hq->not_full);
    return 0;
}

void *queue_pop_wait(pl_queue *hq, int ms)
{
    pl_assert(hq!=NULL);

    if (hq->count.load() == 0) {
        if (queue_wait(hq->not_empty, ms, [hq] { return hq->count.load() != 0; }) != 0) return NULL;
    }
    if (!hq->out) {
        mutex_lock(hq->lock);
        hq->out = hq->in_head;
        hq->in_head = NULL;
        hq->in_tail = NULL;
        mutex_unlock(hq->lock);
        if (!hq->out) return NULL;
    }

    pl_queue_link *link = hq->out;
    hq->out = link->next;
    void *item = link;
    if (!hq->intrusive) {
        auto *qn = reinterpret_cast<queue_node *>(link);
        item = qn->item;
        os_free(qn);
    }
    hq->count.fetch_sub(1);
    pcond_signal(hq->not_full);
    return item;
}

void *queue_pop(pl_queue *hq)
{
    return queue_pop_wait(hq, 0);
}

int32_t queue_count(pl_queue *hq)
{
    pl_assert(hq!=NULL);
    return hq->count.load();
}

int queue_clear(pl_queue *hq)
{
    pl_assert(hq!=NULL);

    mutex_lock(hq->lock);
    pl_queue_link *lists[2] = {hq->out, hq->in_head};
    hq->out = NULL;
    hq->in_head = NULL;
    hq->in_tail = NULL;
    if (!hq->intrusive) {
        for (pl_queue_link *link : lists) {
            while (link) {
                auto *qn = reinterpret_cast<queue_node *>(link);
                link = link->next;
                if (hq->free_fn) hq->free_fn(hq->user, qn->item);
                os_free(qn);
            }
        }
    }
    hq->count.store(0);
    pcond_reset(hq->not_empty);
    pcond_reset(hq->not_full);
    mutex_unlock(hq->lock);
    return 0;
}

void queue_release(pl_queue *hq)
{
    pl_assert(hq!=NULL);
    queue_free_parts(hq);
}

void queue_close(pl_queue *hq)
{
    pl_assert(hq!=NULL);
    queue_clear(hq);
    queue_release(hq);
}
