// Memory building blocks of the platform layer: item lists, slot tables,
// the sparse RAM disk, allocation managers, byte buffers, the in-place
// pointer vector, string packing, byte order, fill tests, random data,
// GUIDs, checksums, setting checks and typed numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "basic/pl_basic.h"
#include "comm/pl_comm.h"

struct os_mutex;

// ---- process-wide memory facts (set by mem_init) ------------------------
extern int mem_pagesize;
extern int mem_pagesize_shift;
extern uint64_t mem_phys_size;
int mem_init(void);

// ---- checksums and the table hash -----------------------------------------
uint8_t hash_crc8(const void *data, size_t len, uint32_t initial);
// Register kept byte-swapped: the result (and initial) is the standard
// CRC-16/UMTS value with its two bytes exchanged.
uint16_t hash_crc16(const void *data, size_t len, uint16_t initial);
uint32_t hash_crc32(const void *data, size_t len, uint32_t prev);
uint32_t hash_murmur2(const void *data, size_t len);

// ---- pseudo-random data (fill data only; never for secrets) --------------
void prng_seed(uint64_t t);
uint64_t prng_next(void);
uint32_t rand_get_u32(void);
uint64_t rand_get_u64(void);
int64_t memory_random(void *buf, size_t len);
int64_t memory_random_imp(int mode, void *buf, size_t len);
// Texts and identifiers that must not be guessed draw from the kernel's
// random source; both answer 0, or -1 when that source fails (the text is
// then left empty, the identifier zeroed).
int rand_get_alnum(char *buf, size_t size);
int guid_get_buf(void *buf, size_t len);  // len must be 16
int rand_get_secure(void *buf, size_t len);

// ---- item list ------------------------------------------------------------
typedef void (*lbuf_item_fn)(void *item, void *user);
struct lbuf_opt {
    const char *name;
    lbuf_item_fn init;
    lbuf_item_fn free;
    void *user;
    uint64_t item_size;
};
// Every item is one allocation: an lbuf_item header followed by the
// payload that callers see.
struct alignas(16) lbuf_item {
    pl_list link;
    uint64_t size;  // payload bytes
};
struct lbuf {
    pl_list head;   // circular, first and last item
    char *name;     // own copy or NULL
    void *user;
    uint64_t item_size;
    lbuf_item_fn init;
    lbuf_item_fn free;
    uint64_t count;
    os_mutex *lock;
};
// Walks payloads from the first item; it runs one item ahead, so the item
// just returned may be freed. It takes no lock.
struct lbuf_iter {
    pl_list *head;
    pl_list *cur;
};
lbuf *lbuf_new(const lbuf_opt *opt);
void *lbuf_slab_malloc(lbuf *list);
void *lbuf_malloc(lbuf *list, size_t size);
void *lbuf_malloc_imp(lbuf *list, size_t size, int zeroed);
void lbuf_item_free(lbuf *list, void *item);
void lbuf_item_unlink(lbuf *list, void *item);
void lbuf_clear(lbuf *list);
void lbuf_free(lbuf *list);
uint64_t lbuf_item_count(lbuf *list);
void lbuf_iter_init(lbuf *list, lbuf_iter *iter);
void *lbuf_iter_next(lbuf_iter *iter);

// ---- slot table -----------------------------------------------------------
struct slot_table {
    void **slots;      // NULL = free
    uint64_t used;     // highest used index + 1
    uint64_t capacity;
    uint32_t locked;
    os_mutex *lock;
};
int slot_table_init(slot_table *t);
int slot_table_add(slot_table *t, void *ptr, uint64_t *index);
int slot_table_add_at(slot_table *t, void *ptr);
int slot_table_grow(slot_table *t, uint64_t capacity);
void slot_table_exit(slot_table *t);

// ---- sparse RAM disk --------------------------------------------------------
struct mem_disk {
    uint8_t **pages;   // NULL = never written, reads as zeros
    uint64_t npages;
    int64_t size;
    int32_t page_size;
};
// Page size and page count for a disk of size bytes; -1 when the page
// size would have to outgrow its 32-bit field.
int mem_disk_geometry(int64_t size, int32_t *page_size, uint64_t *npages);
mem_disk *mem_disk_alloc(int64_t size);
void mem_disk_free(mem_disk *disk);
// Both answer len, or -1 for an offset at or past the size (or a failed
// page allocation on write); the range is cut at the size.
int64_t mem_disk_read(mem_disk *disk, void *buf, int64_t len, int64_t offset);
int64_t mem_disk_write(mem_disk *disk, const void *buf, int64_t len, int64_t offset);

// ---- allocation managers ----------------------------------------------------
struct mem_alloc_mgr {
    uint32_t type;
    lbuf *backend;
    uint64_t item_size;
    void *(*malloc)(lbuf *list, size_t size);  // the slab form ignores size
    void (*free)(lbuf *list, void *item);
    void (*clear)(lbuf *list);
    void (*exit)(lbuf *list);
};
mem_alloc_mgr *mem_slab_mgr_init(uint32_t type, void *ctx, uint64_t item_size);
mem_alloc_mgr *mem_pool_mgr_init(uint32_t type, void *ctx);
void *mem_mgr_malloc(mem_alloc_mgr *m, size_t size);
void mem_mgr_item_free(mem_alloc_mgr *m, void *p);
void mem_pool_mgr_item_free(mem_alloc_mgr *m, void *p);
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s);
void mem_mgr_free(mem_alloc_mgr *m);
void mem_pool_mgr_free(mem_alloc_mgr *m);

// ---- growable byte buffer -------------------------------------------------
struct mem_buf {
    uint8_t *data;
    uint64_t len;
    uint64_t capacity;  // a multiple of 4096
};
int mem_buf_init(mem_buf *b, uint64_t capacity);
int mem_buf_reserve(mem_buf *b, uint64_t n);
int mem_buf_append(mem_buf *b, const void *data, uint64_t n);
int mem_buf_set_len(mem_buf *b, uint64_t n);
void mem_buf_exit(mem_buf *b);

// ---- pointer vector, in-place form ------------------------------------------
#define PTR_VECTOR_LOCKED 0x1u  // make a mutex at init, lock adds and deletes
#define PTR_VECTOR_UNIQUE 0x40u // an item already present is not added again
int ptr_vector_init_cap(ptr_vector *v, uint64_t capacity);
int ptr_vector_init(ptr_vector *v);
void ptr_vector_exit(ptr_vector *v);
int ptr_vector_add_lock_at(ptr_vector *v, void *item, int64_t *index);
int ptr_vector_add_lock(ptr_vector *v, void *item);
int64_t ptr_vector_del_lock(ptr_vector *v, void *item);

// ---- string packing -----------------------------------------------------------
struct mem_str_item {
    const void *ptr;
    size_t len;
};
int64_t mem_add_str(void *dst, size_t room, const void *src, size_t len);
int64_t mem_add_strs_strict(void *dst, size_t room, ...);  // texts..., NULL
int64_t mem_add_strs(void *dst, size_t room, ...);         // texts..., NULL
int64_t mem_add_str_list(void *dst, size_t room, const mem_str_item *items, size_t count);

// ---- byte order (any offset, no alignment) ------------------------------------
uint16_t mem_endian_get16(int swap, const void *base, size_t offset);
uint32_t mem_endian_get32(int swap, const void *base, size_t offset);
uint64_t mem_endian_get64(int swap, const void *base, size_t offset);
void mem_endian_put32(int swap, void *base, size_t offset, uint32_t value);
void mem_endian_put64(int swap, void *base, size_t offset, uint64_t value);

// ---- fill test ----------------------------------------------------------------
int mem_is_fill(const void *data, uint8_t value, size_t len);

// ---- integer setting check ------------------------------------------------------
int var_int_check(int value, const char *name, int min, int max, int fix);

// ---- typed numbers --------------------------------------------------------------
enum value2_type : uint32_t {
    VALUE2_I32 = 8,
    VALUE2_U32 = 10,
    VALUE2_I64 = 12,
    VALUE2_U64 = 14,
    VALUE2_DOUBLE = 26,
};
struct value2 {
    uint32_t type;
    union {
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
    } v;
};
uint64_t value2_get_u64(const value2 *n);
int value2_minus(value2 *n);
