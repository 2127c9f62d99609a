// General containers of the platform layer: in-place sort and binary search
// over fixed-size elements, the pointer vector, circular list links, the
// one-consumer blocking queue, the map facade over an open-addressing hash
// dictionary or an AVL tree, and comparator tables by value type.
// Nothing here locks unless its options ask for it; everything allocates
// through the platform allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

struct os_mutex;
struct pcond;
struct mem_alloc_mgr;

// Comparators answer a negative value, 0 or a positive value.
typedef int (*pl_cmp_fn)(const void *a, const void *b);
// Adapter for pl_qsort_r: called as adapter(cmp, a, b).
typedef int (*pl_cmp_adapter_fn)(void *cmp, const void *a, const void *b);
typedef void (*pl_free_fn)(void *user, void *value);
typedef const void *(*pl_key_fn)(const void *key, size_t *len);

// ---- sorting and searching ---------------------------------------------
// Unstable in-place quicksort; any element size, no memory beyond its stack.
void pl_qsort(void *base, size_t count, size_t size, pl_cmp_fn cmp);
void pl_qsort_r(void *base, size_t count, size_t size, pl_cmp_adapter_fn adapter, void *cmp);
// Index of an element comparing equal to key (cmp(key, element)), or -1.
int64_t pl_bsearch(const void *key, const void *base, size_t count, size_t size,
                   int (*cmp)(const void *key, const void *elem));
// How often v can be halved before it is at most 1: 0 for 0 and 1, 9 for 1023.
int pl_ilog2(uint64_t v);

// ---- pointer vector ------------------------------------------------------
// items always has room for capacity + 1 entries and the entry after the
// last item is NULL. The heap form (ptr_vector_new) leaves flags and lock
// at 0; the in-place form of the memory layer uses them.
struct ptr_vector {
    void **items;
    uint64_t count;
    uint64_t capacity;
    uint32_t flags;
    os_mutex *lock;
};

ptr_vector *ptr_vector_new(uint64_t capacity);
int ptr_vector_push_back(ptr_vector *v, void *item);
int64_t ptr_vector_erase(ptr_vector *v, void *item);
int64_t ptr_vector_find(ptr_vector *v, void *item);
void ptr_vector_sort(ptr_vector *v, pl_cmp_fn cmp);
void ptr_vector_free(ptr_vector *v);

// ---- circular list links -------------------------------------------------
struct pl_list {
    pl_list *next;
    pl_list *prev;
};

void pl_list_init(pl_list *head);
void pl_list_add_tail(pl_list *head, pl_list *link);
void pl_list_add_head(pl_list *head, pl_list *link);
// Unlinks link; its own pointers are left as they were.
void pl_list_del(pl_list *link);
inline bool pl_list_empty(const pl_list *head) { return head->next == head; }

// ---- queue: any number of producers, exactly one consumer -------------------
struct pl_queue_opt {
    void *user;
    int32_t max;        // 0: unbounded
    uint8_t intrusive;  // items carry their own link in their first pointer-sized word
    pl_free_fn free_fn; // queue_clear hands each dropped item of a non-intrusive queue to it
};

// First word of an intrusive item, and of the link node of a non-intrusive queue.
struct pl_queue_link {
    pl_queue_link *next;
};

struct pl_queue {
    pl_free_fn free_fn;
    pl_queue_link *in_head; // producers' list, under lock
    pl_queue_link *in_tail;
    pl_queue_link *out;     // consumer's list, touched by the consumer only
    uint32_t max;
    std::atomic<int32_t> count;
    os_mutex *lock;
    pcond *not_empty;
    pcond *not_full;
    uint8_t intrusive;
    void *user;
};

// opt may be NULL (unbounded, non-intrusive, no free function).
pl_queue *queue_init(const pl_queue_opt *opt);
// 0, -2 timed out waiting for room, -1 wait failed or no memory for the link.
int queue_push_wait(pl_queue *q, void *item, int ms);
void *queue_pop_wait(pl_queue *q, int ms);
void *queue_pop(pl_queue *q);
int queue_clear(pl_queue *q);
void queue_release(pl_queue *q);
void queue_close(pl_queue *q);
int32_t queue_count(pl_queue *q);

// ---- map options and flags (shared by both backends) ------------------------
enum {
    PL_MAP_DICT = 1,
    PL_MAP_AVL = 2,
};

enum {
    PL_MAP_KEY_STR_COPY = 0x1,  // text keys, the container keeps its own copies
    PL_MAP_KEY_STR = 0x2,       // text keys stored as given
    PL_MAP_VAL_STR_COPY = 0x100, // text values copied on set, freed on replace/delete/exit
    PL_MAP_VAL_FREE = 0x200,     // values handed over: freed on replace/delete/exit
    PL_MAP_VAL_FREE_USER = 0x400, // tree only: values handed to the free function
};

struct pl_map_opt {
    int32_t type;
    int32_t flags;
    uint8_t locked;
    int32_t slab_count;
    int32_t pool_count;
    void *alloc_ctx;
    const void *(*key_fn)(const void *key, size_t *len);
    int (*cmp_fn)(const void *a, const void *b);
    void (*free_fn)(void *user, void *value);
    void *user;
};

// ---- hash dictionary -------------------------------------------------------
// Slot key 0 is an empty slot and (void *)-1 a deleted one, so neither can be a key.
struct pl_dict_slot {
    const void *key;
    void *value;
    uint32_t hash;
};

struct pl_dict {
    uint32_t flags;
    uint64_t used; // slots holding a key or a deletion mark
    uint64_t live; // slots holding a key
    uint64_t capacity;
    pl_dict_slot *slots;
    pl_key_fn key_fn;
    pl_cmp_fn cmp_fn;
    pl_free_fn free_fn;
    void *user;
};

pl_dict *dict_new(const pl_map_opt *opt);
pl_dict_slot *dict_lookup(pl_dict *d, const void *key, uint32_t *out_hash);
int dict_set(pl_dict *d, const void *key, void *value);
void *dict_get(pl_dict *d, const void *key, void *def);
int dict_del(pl_dict *d, const void *key);
int dict_grow(pl_dict *d);
void dict_exit(pl_dict *d);

// ---- AVL tree ---------------------------------------------------------------
struct pl_avl_node {
    const void *key;
    void *value;
    pl_avl_node *left;
    pl_avl_node *right;
    int32_t balance; // height(right) - height(left), -1..1
};

struct pl_avl {
    uint32_t flags;
    pl_cmp_fn cmp_fn;
    pl_free_fn free_fn;
    void *user;
    mem_alloc_mgr *hslab; // nodes
    mem_alloc_mgr *hpool; // key and value copies
    pl_avl_node *root;
    uint64_t count;
};

#define PL_AVL_ITER_DEPTH 100
struct pl_avl_iter {
    pl_avl_node *stack[PL_AVL_ITER_DEPTH];
    int depth;
    int dir; // 0 ascending, 1 descending
};

pl_avl *avl_new(const pl_map_opt *opt);
bool avl_set(pl_avl *t, const void *key, void *value);
void *avl_get(pl_avl *t, const void *key);
bool avl_del(pl_avl *t, const void *key);
void avl_free(pl_avl *t);
void avl_iter_init(pl_avl_iter *it, pl_avl *t, int dir);
pl_avl_node *avl_iter_next(pl_avl_iter *it);

// ---- map facade ---------------------------------------------------------------
// Integer keys are passed as (const void *)(uintptr_t)n.
struct pl_map {
    int32_t type; // 1 hash dictionary, 2 AVL tree
    void *backend;
    os_mutex *lock;
};

pl_map *pl_map_new(const pl_map_opt *opt);
int pl_map_set(pl_map *m, const void *key, const void *value);
int pl_map_del(pl_map *m, const void *key);
void *pl_map_get(pl_map *m, const void *key);
void *pl_map_get_locked(pl_map *m, const void *key);
void pl_map_free(pl_map *m);

// ---- comparators --------------------------------------------------------------
// By value type: 14 u64, 15 u64 *, 16 i8, 17 i8 *, 22 i32, 23 i32 *,
// 24 uintptr, 25 uintptr *, 28 text, 29 text pointer; NULL for any other.
pl_cmp_fn cmp_val_get_proc(int val_type, int desc);
// By array mode: cmp when given; else 0x1|0x2 element texts, 0x4 element
// pointers as unsigned values, 0x8 text in the first field of each record.
pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn cmp, int desc);
// Binary-search comparators: key text against the text an element points
// to, and against the text in the first field of the record an element points to.
int cmp_str_pstr(const void *key, const void *elem);
int cmp_str_prec(const void *key, const void *elem);
