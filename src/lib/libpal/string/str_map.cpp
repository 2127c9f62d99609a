// String-keyed array map: one heap item per entry holding the key (copied
// or by pointer) and the value (copied text or pointer) back to back, so a
// lookup touches one allocation. Small maps (record schemas) scan; sorted
// maps use binary search and keep their order on every add.
#include <cstring>

#include "pal.h"

namespace {

constexpr uint64_t first_slots = 16;
constexpr uint64_t fast_grow_below = 64001;

bool key_copied(const str_map *m)
{
    return (m->flags & STR_MAP_KEY_COPY) != 0;
}

bool val_text(const str_map *m)
{
    return (m->flags & STR_MAP_VAL_TEXT) != 0;
}

const char *item_key(const str_map *m, const void *item)
{
    if (key_copied(m)) return static_cast<const char *>(item);
    const char *k;
    memcpy(&k, item, sizeof k);
    return k;
}

// Where the value (text or pointer bytes) starts inside the item.
char *item_val_at(const str_map *m, void *item)
{
    char *p = static_cast<char *>(item);
    return key_copied(m) ? p + strlen(p) + 1 : p + sizeof(char *);
}

void *item_val(const str_map *m, void *item)
{
    char *at = item_val_at(m, item);
    if (val_text(m)) return at;
    void *v;
    memcpy(&v, at, sizeof v);
    return v;
}

// Builds one item; NULL when memory runs out.
void *item_new(const str_map *m, const char *key, const void *value)
{
    const char *vtext = val_text(m) ? (value ? static_cast<const char *>(value) : "") : NULL;
    size_t klen = key_copied(m) ? strlen(key) + 1 : sizeof(char *);
    size_t vlen = vtext ? strlen(vtext) + 1 : sizeof(void *);
    auto *item = static_cast<char *>(os_malloc(klen + vlen));
    if (!item) return NULL;
    if (key_copied(m))
        memcpy(item, key, klen);
    else
        memcpy(item, &key, sizeof key);
    if (vtext)
        memcpy(item + klen, vtext, vlen);
    else
        memcpy(item + klen, &value, sizeof value);
    return item;
}

// Ensures one free slot.
int grow(str_map *m)
{
    if (m->items && m->count < m->cap) return 0;
    uint64_t cap = m->items ? m->cap * (m->cap < fast_grow_below ? 4 : 2) : (m->cap ? m->cap : first_slots);
    if (cap > SIZE_MAX / sizeof(void *)) return -1;
    auto *items = static_cast<void **>(os_realloc(m->items, cap * sizeof(void *)));
    if (!items) return -1;
    m->items = items;
    m->cap = cap;
    return 0;
}

// First index whose key sorts after key (the insert point of a sorted map).
uint64_t upper_bound(const str_map *m, const char *key)
{
    uint64_t lo = 0, hi = m->count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (strcmp(key, item_key(m, m->items[mid])) < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

int insert(str_map *m, void *item)
{
    if (grow(m) != 0) return -1;
    uint64_t at = m->count;
    if (m->flags & STR_MAP_SORTED) {
        at = upper_bound(m, item_key(m, item));
        memmove(&m->items[at + 1], &m->items[at], (m->count - at) * sizeof(void *));
    }
    m->items[at] = item;
    m->count++;
    return 0;
}

void free_items(str_map *m)
{
    for (uint64_t i = 0; i < m->count; i++) str_map_free_item(m, m->items[i]);
    m->count = 0;
}

} // namespace

void str_map_init(str_map *m, uint32_t flags)
{
    if ((flags & 0xf) == 0) flags |= STR_MAP_KEY_PTR;
    m->items = NULL;
    m->count = 0;
    m->flags = flags;
}

void str_map_exit(str_map *m)
{
    if (!m) return;
    free_items(m);
    os_free(m->items);
    m->items = NULL;
    m->cap = 0;
}

void str_map_clear(str_map *m)
{
    if (m) free_items(m);
}

void str_map_free_item(const str_map *m, void *item)
{
    if (!item) return;
    if (!val_text(m) && (m->flags & STR_MAP_VAL_FREE)) os_free(item_val(m, item));
    os_free(item);
}

int str_map_add(str_map *m, const char *key, const void *value)
{
    chk_assert_ret(m && key, -1);
    void *p = item_new(m, key, value);
    chk_assert_ret(p, -1);
    if (insert(m, p) != 0) {
        os_free(p);
        return -1;
    }
    return 0;
}

int str_map_set(str_map *m, const char *key, const void *value)
{
    chk_assert_ret(m && key, -1);
    int64_t i = str_map_find(m, key);
    if (i < 0) {
        void *nval = item_new(m, key, value);
        chk_assert_ret(nval, -1);
        if (insert(m, nval) != 0) {
            os_free(nval);
            return -1;
        }
        return 0;
    }

    void *item = m->items[i];
    char *at = item_val_at(m, item);
    if (!val_text(m)) {
        void *old;
        memcpy(&old, at, sizeof old);
        memcpy(at, &value, sizeof value);
        if ((m->flags & STR_MAP_VAL_FREE) && old != value) os_free(old);
        return 0;
    }

    const char *text = value ? static_cast<const char *>(value) : "";
    size_t room = strlen(at), len = strlen(text);
    if (len <= room) {
        memmove(at, text, len + 1);
        return 0;
    }
    // The new item is built before the old one goes, so a failure leaves the
    // entry as it was (a copied key is read from the old item meanwhile).
    void *nval = item_new(m, item_key(m, item), text);
    chk_assert_ret(nval, -1);
    m->items[i] = nval;
    os_free(item);
    return 0;
}

int64_t str_map_find(const str_map *m, const char *key)
{
    if (!m || !key || m->count == 0) return -1;
    if (m->flags & STR_MAP_SORTED)
        return pl_bsearch(key, m->items, m->count, sizeof(void *), key_copied(m) ? cmp_str_pstr : cmp_str_prec);
    for (uint64_t i = 0; i < m->count; i++)
        if (strcmp(key, item_key(m, m->items[i])) == 0) return (int64_t)i;
    return -1;
}

void *str_map_get(const str_map *m, const char *key)
{
    int64_t i = str_map_find(m, key);
    return i < 0 ? NULL : item_val(m, m->items[i]);
}

const char *str_map_get_key(const str_map *m, uint64_t index)
{
    if (!m || index >= m->count) return NULL;
    return item_key(m, m->items[index]);
}

void *str_map_get_val(const str_map *m, uint64_t index)
{
    if (!m || index >= m->count) return NULL;
    return item_val(m, m->items[index]);
}

void str_map_qsort(str_map *m, int (*cmp)(const void *a, const void *b), int desc)
{
    if (!m) return;
    pl_cmp_fn fn = cmp_array_get_proc(key_copied(m) ? 0x1u : 0x8u, cmp, desc);
    if (!fn) return;
    if (m->count > 1) pl_qsort(m->items, m->count, sizeof(void *), fn);
    if (!cmp && !desc)
        m->flags |= STR_MAP_SORTED;
    else
        m->flags &= ~(uint32_t)STR_MAP_SORTED;
}

void str_map_sort(str_map *m)
{
    str_map_qsort(m, NULL, 0);
}
