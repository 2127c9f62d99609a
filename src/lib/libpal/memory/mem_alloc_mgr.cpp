// Allocation managers: a slab of equal items or a pool of any sizes, both
// over one item list, so a container frees everything it took with one
// call when it goes away.
#include <cstring>

#include "pal.h"

static void *slab_malloc(lbuf *list, size_t)
{
    return lbuf_slab_malloc(list);
}

static mem_alloc_mgr *mem_mgr_new(uint32_t type, uint64_t item_size, void *(*alloc)(lbuf *, size_t))
{
    if (type != 0) pl_assert(0);  // only the item-list backend exists
    lbuf_opt opt{};
    opt.item_size = item_size;
    auto *m = static_cast<mem_alloc_mgr *>(os_zalloc(sizeof(mem_alloc_mgr)));
    if (!m) return nullptr;
    m->backend = lbuf_new(&opt);
    if (!m->backend) {
        os_free(m);
        return nullptr;
    }
    m->type = type;
    m->item_size = item_size;
    m->malloc = alloc;
    m->free = lbuf_item_free;
    m->clear = lbuf_clear;
    m->exit = lbuf_free;
    return m;
}

mem_alloc_mgr *mem_slab_mgr_init(uint32_t type, void *, uint64_t item_size)
{
    return mem_mgr_new(type, item_size, slab_malloc);
}

mem_alloc_mgr *mem_pool_mgr_init(uint32_t type, void *)
{
    return mem_mgr_new(type, 0, lbuf_malloc);
}

void *mem_mgr_malloc(mem_alloc_mgr *m, size_t size)
{
    chk_assert_ret(m, nullptr);
    return m->malloc(m->backend, size);
}

void mem_mgr_item_free(mem_alloc_mgr *m, void *p)
{
    chk_assert_void(m);
    m->free(m->backend, p);
}

void mem_pool_mgr_item_free(mem_alloc_mgr *m, void *p)
{
    chk_assert_void(m);
    if (m->free) m->free(m->backend, p);
}

char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s)
{
    chk_assert_ret(m && s, nullptr);
    size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(mem_mgr_malloc(m, n));
    if (!p) return nullptr;
    memcpy(p, s, n);
    return p;
}

void mem_mgr_free(mem_alloc_mgr *m)
{
    if (!m) return;
    m->exit(m->backend);
    os_free(m);
}

void mem_pool_mgr_free(mem_alloc_mgr *m)
{
    mem_mgr_free(m);
}
