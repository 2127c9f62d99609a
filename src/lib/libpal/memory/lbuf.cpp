// Item list: every item is one allocation with a list link in front of the
// payload. Appends, unlinks and the count are under the list's lock; the
// iterator is for the owner's single thread.
#include <cstring>

#include "pal.h"

namespace {

// Inverse of the it + 1 step in lbuf_malloc_imp; the payload must be the exact pointer handed out
// there.
inline lbuf_item *item_of(void *payload)
{
    return reinterpret_cast<lbuf_item *>(static_cast<uint8_t *>(payload) - sizeof(lbuf_item));
}

inline void *payload_of(pl_list *link)
{
    return reinterpret_cast<uint8_t *>(link) + sizeof(lbuf_item);
}

struct lbuf_guard {
    os_mutex *m;
    explicit lbuf_guard(os_mutex *mu) : m(mu) { mutex_lock(m); }
    ~lbuf_guard() { mutex_unlock(m); }
    lbuf_guard(const lbuf_guard &) = delete;
    lbuf_guard &operator=(const lbuf_guard &) = delete;
};

}  // namespace

// payload_of and the release loop in lbuf_clear use a link's address as the address of its whole
// item.
static_assert(offsetof(lbuf_item, link) == 0);
// A header of a multiple of 16 bytes gives the payload the same 16-byte alignment as the
// allocation itself.
static_assert(sizeof(lbuf_item) % 16 == 0);

// opt may be null: the list then has no callbacks and an item size of 0, which lbuf_slab_malloc
// refuses. The name is duplicated, while user is kept as given and never released here.
lbuf *lbuf_new(const lbuf_opt *opt)
{
    auto *B = static_cast<lbuf *>(os_zalloc(sizeof(lbuf)));
    if (!B) return nullptr;
    pl_list_init(&B->head);
    if (opt) {
        if (opt->name && !(B->name = os_strdup(opt->name))) goto fail;
        B->init = opt->init;
        B->free = opt->free;
        B->user = opt->user;
        B->item_size = opt->item_size;
    }
    B->lock = mutex_malloc();
    if (!B->lock) goto fail;
    return B;
fail:
    os_free(B->name);
    os_free(B);
    return nullptr;
}

void *lbuf_malloc_imp(lbuf *B, size_t size, int zeroed)
{
    chk_assert_ret(B, nullptr);
    // Keeps the header plus payload sum from wrapping to a tiny allocation.
    if (size > SIZE_MAX - sizeof(lbuf_item)) return nullptr;
    size_t total = sizeof(lbuf_item) + size;
    auto *it = static_cast<lbuf_item *>(zeroed ? os_zalloc(total) : os_malloc(total));
    if (!it) return nullptr;
    it->size = size;
    void *payload = it + 1;
    // Runs before the item is linked and without the lock, so other threads never find an item
    // that is still being set up.
    if (B->init) B->init(payload, B->user);
    lbuf_guard g(B->lock);
    pl_list_add_tail(&B->head, &it->link);
    B->count++;
    return payload;
}

void *lbuf_malloc(lbuf *B, size_t size)
{
    return lbuf_malloc_imp(B, size, 1);
}

void *lbuf_slab_malloc(lbuf *B)
{
    chk_assert_ret(B, nullptr);
    chk_assert_ret(B->item_size != 0, nullptr);
    return lbuf_malloc_imp(B, B->item_size, 1);
}

// Releases the item without running the free callback; lbuf_item_free is the call that runs it.
void lbuf_item_unlink(lbuf *B, void *payload)
{
    if (!payload) return;
    lbuf_item *it = item_of(payload);
    {
        lbuf_guard g(B->lock);
        pl_list_del(&it->link);
        B->count--;
    }
    os_free(it);
}

void lbuf_item_free(lbuf *B, void *payload)
{
    if (!payload) return;
    chk_assert_void(B);
    // The callback sees a payload that is still linked and counted, and runs without the lock.
    if (B->free) B->free(payload, B->user);
    lbuf_item_unlink(B, payload);
}

void lbuf_clear(lbuf *B)
{
    if (!B) return;
    // Detach the whole chain under the lock, then release it outside, so the
    // free callbacks never run with the lock held.
    pl_list chain;
    {
        lbuf_guard g(B->lock);
        // On an empty list head.next is the head itself, so going on would make the loop below
        // treat the head as an item and free it.
        if (pl_list_empty(&B->head)) return;
        chain.next = B->head.next;
        chain.prev = B->head.prev;
        // Points both ends of the ring at the local chain, so the walk stops there instead of at
        // the old head.
        chain.next->prev = &chain;
        chain.prev->next = &chain;
        pl_list_init(&B->head);
        B->count = 0;
    }
    for (pl_list *l = chain.next; l != &chain;) {
        // Read first, because the link is inside the memory about to be freed.
        pl_list *next = l->next;
        if (B->free) B->free(payload_of(l), B->user);
        os_free(l);
        l = next;
    }
}

void lbuf_free(lbuf *B)
{
    if (!B) return;
    // Needs the lock, so it comes before the mutex is freed.
    lbuf_clear(B);
    mutex_free(B->lock);
    os_free(B->name);
    os_free(B);
}

uint64_t lbuf_item_count(lbuf *B)
{
    chk_assert_ret(B, 0);
    lbuf_guard g(B->lock);
    return B->count;
}

void lbuf_iter_init(lbuf *B, lbuf_iter *iter)
{
    pl_assert(iter != NULL);
    iter->head = &B->head;
    // For an empty list this is the head, and the first lbuf_iter_next returns null.
    iter->cur = B->head.next;
}

void *lbuf_iter_next(lbuf_iter *iter)
{
    pl_assert(iter != NULL);
    if (iter->cur == iter->head) return nullptr;
    pl_list *l = iter->cur;
    // Stepping ahead before returning lets the caller free the returned item and continue, but not
    // the item after it.
    iter->cur = l->next;
    return payload_of(l);
}
