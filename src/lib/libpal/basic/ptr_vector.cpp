// Heap form of the pointer vector. The in-place form's operations live with
// the memory layer and share push, erase, find and sort from here.
#include <cstring>

#include "basic/pl_basic.h"

ptr_vector *ptr_vector_new(uint64_t capacity)
{
    if (capacity == 0) capacity = 8;
    if (capacity >= SIZE_MAX / sizeof(void *)) return NULL;
    auto *v = static_cast<ptr_vector *>(os_zalloc(sizeof(ptr_vector)));
    if (!v) return NULL;
    v->items = static_cast<void **>(os_calloc(capacity + 1, sizeof(void *)));
    if (!v->items) {
        os_free(v);
        return NULL;
    }
    v->capacity = capacity;
    return v;
}

// Room for 2 x count items plus the NULL after the last one; the vector is
// left as it was when that fails.
static int ptr_vector_grow(ptr_vector *v)
{
    if (v->count > (SIZE_MAX / sizeof(void *) - 1) / 2) return -1;
    uint64_t cap = v->count ? 2 * v->count : 8;
    auto *items = static_cast<void **>(os_realloc(v->items, (cap + 1) * sizeof(void *)));
    if (!items) return -1;
    memset(items + v->count, 0, (cap + 1 - v->count) * sizeof(void *));
    v->items = items;
    v->capacity = cap;
    return 0;
}

int ptr_vector_push_back(ptr_vector *v, void *item)
{
    if (!v) return -1;
    if (!v->items || v->count >= v->capacity) {
        if (!v->items || ptr_vector_grow(v) != 0) return -1;
    }
    v->items[v->count++] = item;
    return 0;
}

int64_t ptr_vector_find(ptr_vector *v, void *item)
{
    if (!v || !v->items) return -1;
    for (uint64_t i = 0; i < v->count; i++)
        if (v->items[i] == item) return static_cast<int64_t>(i);
    return -1;
}

int64_t ptr_vector_erase(ptr_vector *v, void *item)
{
    int64_t at = ptr_vector_find(v, item);
    if (at < 0) return -1;
    uint64_t i = static_cast<uint64_t>(at);
    memmove(v->items + i, v->items + i + 1, (v->count - i - 1) * sizeof(void *));
    v->items[--v->count] = NULL;
    return at;
}

void ptr_vector_sort(ptr_vector *v, pl_cmp_fn cmp)
{
    if (!v || !v->items) return;
    pl_qsort(v->items, v->count, sizeof(void *), cmp);
}

void ptr_vector_free(ptr_vector *v)
{
    if (!v) return;
    os_free(v->items);
    os_free(v);
}
