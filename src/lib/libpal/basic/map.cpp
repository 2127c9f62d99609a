// Map facade over the hash dictionary or the AVL tree, with an optional
// lock around set and delete (and the locked get).
#include "basic/pl_basic.h"
#include "os/pl_os.h"

namespace {

// Holds the map's lock, when it has one, for one scope.
struct map_guard {
    os_mutex *lock;
    // A map created without the locked option has a NULL lock, which makes both ends of the guard
    // no-ops.
    explicit map_guard(os_mutex *m) : lock(m)
    {
        if (lock) mutex_lock(lock);
    }
    ~map_guard()
    {
        if (lock) mutex_unlock(lock);
    }
    // A copied guard would unlock the same mutex twice.
    map_guard(const map_guard &) = delete;
    map_guard &operator=(const map_guard &) = delete;
};

// Takes no lock itself, so both get forms can share it. A dictionary miss gives NULL, the same as
// a stored NULL value.
void *map_get_imp(pl_map *m, const void *key)
{
    if (m->type == PL_MAP_AVL) return avl_get(static_cast<pl_avl *>(m->backend), key);
    return dict_get(static_cast<pl_dict *>(m->backend), key, NULL);
}

} // namespace

pl_map *pl_map_new(const pl_map_opt *opt)
{
    int32_t type = opt ? opt->type : 0;
    // Type 0 or absent options select the dictionary; -1 or 3 is refused before anything is
    // allocated.
    if (type < 0 || type > PL_MAP_AVL) return NULL;

    auto *m = static_cast<pl_map *>(os_zalloc(sizeof(pl_map)));
    if (!m) return NULL;
    if (opt && opt->locked) {
        m->lock = mutex_malloc();
        if (!m->lock) {
            os_free(m);
            return NULL;
        }
    }
    if (type == PL_MAP_AVL) {
        m->type = PL_MAP_AVL;
        m->backend = avl_new(opt);
    } else {
        m->type = PL_MAP_DICT;
        m->backend = dict_new(opt);
    }
    if (!m->backend) {
        mutex_free(m->lock);
        os_free(m);
        return NULL;
    }
    return m;
}

int pl_map_set(pl_map *m, const void *key, const void *value)
{
    if (!m) return -1;
    map_guard g(m->lock);
    void *v = const_cast<void *>(value);
    if (m->type == PL_MAP_AVL) return avl_set(static_cast<pl_avl *>(m->backend), key, v) ? 0 : -1;
    return dict_set(static_cast<pl_dict *>(m->backend), key, v);
}

// Returns -1 for a NULL map, and for a key the dictionary does not hold.
int pl_map_del(pl_map *m, const void *key)
{
    if (!m) return -1;
    map_guard g(m->lock);
    if (m->type == PL_MAP_AVL) return avl_del(static_cast<pl_avl *>(m->backend), key) ? 0 : -1;
    return dict_del(static_cast<pl_dict *>(m->backend), key);
}

// Skips the lock even on a locked map, so callers must keep writers out: dictionary growth frees
// the slot array being probed.
void *pl_map_get(pl_map *m, const void *key)
{
    if (!m) return NULL;
    return map_get_imp(m, key);
}

// The lock covers only the lookup; a later delete or replace may free the returned value if the
// map owns it.
void *pl_map_get_locked(pl_map *m, const void *key)
{
    if (!m) return NULL;
    map_guard g(m->lock);
    return map_get_imp(m, key);
}

// Takes no lock, so no other thread may still be using the map.
void pl_map_free(pl_map *m)
{
    if (!m) return;
    if (m->type == PL_MAP_AVL)
        avl_free(static_cast<pl_avl *>(m->backend));
    else
        dict_exit(static_cast<pl_dict *>(m->backend));
    mutex_free(m->lock);
    os_free(m);
}
