// Open-addressing hash dictionary. Slots are probed with a perturbed
// linear-congruential sequence; deleted slots keep a mark so probe chains
// stay intact, and growth re-inserts only live entries, dropping the marks.
#include <cstring>

#include "basic/pl_basic.h"
#include "memory/pl_mem.h"

namespace {

const void *const DICT_DELETED = reinterpret_cast<const void *>(~static_cast<uintptr_t>(0));
const uint64_t DICT_INIT_CAP = 8;
// Above this many slots the table grows to twice the live entries, not four times.
const uint64_t DICT_BIG_CAP = 64000;

void dict_default_free(void *, void *value)
{
    os_free(value);
}

bool dict_text_keys(const pl_dict *d)
{
    return (d->flags & (PL_MAP_KEY_STR_COPY | PL_MAP_KEY_STR)) != 0;
}

bool slot_has_key(const pl_dict_slot *s)
{
    return s->key != NULL && s->key != DICT_DELETED;
}

uint32_t dict_hash(const pl_dict *d, const void *key)
{
    if (d->key_fn) {
        size_t len = 0;
        const void *bytes = d->key_fn(key, &len);
        return hash_murmur2(bytes, bytes ? len : 0);
    }
    if (dict_text_keys(d)) return hash_murmur2(key, strlen(static_cast<const char *>(key)));
    uint64_t v = reinterpret_cast<uintptr_t>(key);
    return hash_murmur2(&v, sizeof(v));
}

bool dict_key_eq(const pl_dict *d, const pl_dict_slot *s, const void *key, uint32_t hash)
{
    if (s->key == key) return true;
    // Integer keys are the same key only when their values are.
    if (!dict_text_keys(d) || s->hash != hash) return false;
    if (d->cmp_fn) return d->cmp_fn(s->key, key) == 0;
    return strcmp(static_cast<const char *>(s->key), static_cast<const char *>(key)) == 0;
}

// The slot holding key, else the first deletion mark on its probe chain,
// else the empty slot ending the chain; NULL when the table is full.
pl_dict_slot *dict_probe(pl_dict *d, const void *key, uint32_t hash)
{
    uint64_t mask = d->capacity - 1;
    uint64_t i = hash & mask;
    pl_dict_slot *mark = NULL;
    pl_dict_slot *s = &d->slots[i];
    if (s->key == NULL) return s;
    if (s->key == DICT_DELETED)
        mark = s;
    else if (dict_key_eq(d, s, key, hash))
        return s;

    uint64_t perturb = hash;
    for (uint64_t n = 0; n < d->capacity; n++) {
        i = (5 * i + perturb + 1) & mask;
        perturb >>= 5;
        s = &d->slots[i];
        if (s->key == NULL) return mark ? mark : s;
        if (s->key == DICT_DELETED) {
            if (!mark) mark = s;
        } else if (dict_key_eq(d, s, key, hash)) {
            return s;
        }
    }
    return mark;
}

// Releases a value the dictionary owns by its flags.
void dict_release_value(pl_dict *d, void *value)
{
    if (!value) return;
    if (d->flags & PL_MAP_VAL_STR_COPY)
        os_free(value);
    else if (d->flags & PL_MAP_VAL_FREE)
        d->free_fn(d->user, value);
}

} // namespace

pl_dict *dict_new(const pl_map_opt *opt)
{
    auto *d = static_cast<pl_dict *>(os_zalloc(sizeof(pl_dict)));
    if (!d) return NULL;
    d->slots = static_cast<pl_dict_slot *>(os_calloc(DICT_INIT_CAP, sizeof(pl_dict_slot)));
    if (!d->slots) {
        os_free(d);
        return NULL;
    }
    d->capacity = DICT_INIT_CAP;
    d->free_fn = dict_default_free;
    if (opt) {
        d->flags = static_cast<uint32_t>(opt->flags);
        d->key_fn = opt->key_fn;
        d->cmp_fn = opt->cmp_fn;
        if (opt->free_fn) d->free_fn = opt->free_fn;
        d->user = opt->user;
    }
    return d;
}

pl_dict_slot *dict_lookup(pl_dict *d, const void *key, uint32_t *out_hash)
{
    uint32_t hash = dict_hash(d, key);
    if (out_hash) *out_hash = hash;
    return dict_probe(d, key, hash);
}

int dict_grow(pl_dict *d)
{
    uint64_t factor = d->capacity > DICT_BIG_CAP ? 2 : 4;
    uint64_t cap = d->capacity;
    while (cap <= factor * d->live) {
        if (cap > SIZE_MAX / sizeof(pl_dict_slot) / 2) return -1;
        cap *= 2;
    }
    // Same size: still rebuild when deletion marks fill the table, so the
    // load stays under two thirds and probe chains keep ending early.
    if (cap == d->capacity && d->used == d->live) return 0;

    auto *slots = static_cast<pl_dict_slot *>(os_calloc(cap, sizeof(pl_dict_slot)));
    if (!slots) return -1;
    pl_dict_slot *old = d->slots;
    uint64_t old_cap = d->capacity;
    d->slots = slots;
    d->capacity = cap;
    d->used = 0;
    d->live = 0;
    for (uint64_t i = 0; i < old_cap; i++) {
        if (!slot_has_key(&old[i])) continue;
        pl_dict_slot *s = dict_probe(d, old[i].key, old[i].hash);
        *s = old[i];
        d->used++;
        d->live++;
    }
    os_free(old);
    return 0;
}

int dict_set(pl_dict *d, const void *key, void *value)
{
    if (!d || !key || key == DICT_DELETED) return -1;
    uint32_t hash;
    pl_dict_slot *s = dict_lookup(d, key, &hash);
    if (!s) {
        if (dict_grow(d) != 0) return -1;
        s = dict_probe(d, key, hash);
        if (!s) return -1;
    }

    bool was_empty = s->key == NULL;
    bool is_new = !slot_has_key(s);

    // Make every copy before touching the slot, so a failure changes nothing.
    void *nval = value;
    if ((d->flags & PL_MAP_VAL_STR_COPY) && value) {
        nval = os_strdup(static_cast<const char *>(value));
        if (!nval) return -1;
    }
    const void *nkey = key;
    if (is_new && (d->flags & PL_MAP_KEY_STR_COPY)) {
        nkey = os_strdup(static_cast<const char *>(key));
        if (!nkey) {
            if (nval != value) os_free(nval);
            return -1;
        }
    }

    if (is_new) {
        s->key = nkey;
        s->hash = hash;
        s->value = nval;
        if (was_empty) d->used++;
        d->live++;
        if (d->used * 3 >= d->capacity * 2 && dict_grow(d) != 0) return -1;
        return 0;
    }

    // Replacing a handed-over value by itself must not free what stays stored.
    if (s->value != nval) dict_release_value(d, s->value);
    s->value = nval;
    return 0;
}

void *dict_get(pl_dict *d, const void *key, void *def)
{
    if (!d || !key || key == DICT_DELETED) return def;
    pl_dict_slot *s = dict_lookup(d, key, NULL);
    if (!s || !slot_has_key(s)) return def;
    return s->value;
}

int dict_del(pl_dict *d, const void *key)
{
    if (!d || !key || key == DICT_DELETED) return -1;
    pl_dict_slot *s = dict_lookup(d, key, NULL);
    if (!s || !slot_has_key(s)) return -1;
    if (d->flags & PL_MAP_KEY_STR_COPY) os_free(const_cast<void *>(s->key));
    dict_release_value(d, s->value);
    s->key = DICT_DELETED;
    s->value = NULL;
    d->live--;
    return 0;
}

void dict_exit(pl_dict *d)
{
    pl_assert(d!=NULL);
    for (uint64_t i = 0; i < d->capacity; i++) {
        pl_dict_slot *s = &d->slots[i];
        if (!slot_has_key(s)) continue;
        if (d->flags & PL_MAP_KEY_STR_COPY) os_free(const_cast<void *>(s->key));
        dict_release_value(d, s->value);
    }
    os_free(d->slots);
    os_free(d);
}
