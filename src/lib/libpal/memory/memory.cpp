// Process memory facts, the slot table, the byte buffer, the in-place
// pointer vector, byte-order access and the fill test.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pal.h"

// Sane values before mem_init runs, so early alignment math never sees 0.
int mem_pagesize = 4096;
// Must stay the base-2 logarithm of mem_pagesize: 1 << 12 is 4096.
int mem_pagesize_shift = 12;
uint64_t mem_phys_size = 0;

int mem_init(void)
{
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0) {
        pl_log(LOG2_WARN, "mem_pagesize get failed fix=4096");
        ps = 4096;
    }
    mem_pagesize = static_cast<int>(ps);
    mem_pagesize_shift = pl_ilog2(static_cast<uint64_t>(ps));
    long pages = sysconf(_SC_PHYS_PAGES);
    // A failed page count leaves 0, so 0 means the size is unknown.
    mem_phys_size = pages > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(ps) : 0;
    pl_log(LOG2_VERB, "pagesize=%d\n", mem_pagesize);
    return 0;
}

namespace {

// Locks m when it exists; tables made without their locked flag have none.
struct opt_guard {
    os_mutex *m;
    explicit opt_guard(os_mutex *mu) : m(mu) { if (m) mutex_lock(m); }
    ~opt_guard() { if (m) mutex_unlock(m); }
    // A copied guard would unlock the same mutex twice.
    opt_guard(const opt_guard &) = delete;
    opt_guard &operator=(const opt_guard &) = delete;
};

}  // namespace

// ---- slot table ---------------------------------------------------------------

int slot_table_init(slot_table *t)
{
    // The caller sets t->locked beforehand, since it is read here to decide whether a mutex is
    // made; the other fields are overwritten.
    chk_assert_ret(t, -1);
    t->used = 0;
    t->capacity = 16;
    t->lock = nullptr;
    t->slots = static_cast<void **>(os_calloc(t->capacity, sizeof(void *)));
    if (!t->slots) {
        t->capacity = 0;
        return -1;
    }
    if (t->locked && !(t->lock = mutex_malloc())) {
        os_free(t->slots);
        t->slots = nullptr;
        t->capacity = 0;
        return -1;
    }
    return 0;
}

// Expects the caller to hold the table's lock if there is one, which lets slot_table_add grow the
// table inside its own guard. The old array stays in place when realloc fails.
static int slot_table_grow_nolock(slot_table *t, uint64_t capacity)
{
    if (capacity <= t->capacity || capacity > SIZE_MAX / sizeof(void *)) return -1;
    auto *slots = static_cast<void **>(os_realloc(t->slots, capacity * sizeof(void *)));
    if (!slots) return -1;
    // realloc leaves the added part undefined, and NULL is what marks a slot as free.
    std::fill(slots + t->capacity, slots + capacity, nullptr);
    t->slots = slots;
    t->capacity = capacity;
    return 0;
}

int slot_table_grow(slot_table *t, uint64_t capacity)
{
    chk_assert_ret(t, -1);
    opt_guard g(t->lock);
    return slot_table_grow_nolock(t, capacity);
}

int slot_table_add(slot_table *t, void *ptr, uint64_t *index)
{
    chk_assert_ret(t && t->slots, -1);
    opt_guard g(t->lock);
    // The search starts at 0, so a slot set back to NULL is reused before the table grows. ptr
    // should not be NULL, or the slot would still count as free.
    uint64_t i = 0;
    while (i < t->capacity && t->slots[i]) i++;
    // A full table of 16 doubles to 32, and i, still 16, is then the first new slot.
    if (i == t->capacity && slot_table_grow_nolock(t, t->capacity * 2) < 0) return -1;
    t->slots[i] = ptr;
    // Filling a hole must not lower the mark: with used at 5, taking slot 2 leaves it at 5.
    t->used = std::max(t->used, i + 1);
    if (index) *index = i;
    return 0;
}

int slot_table_add_at(slot_table *t, void *ptr)
{
    return slot_table_add(t, ptr, nullptr);
}

// Frees the table but not what the slots point to. No lock is taken, so other threads must be done
// with the table.
void slot_table_exit(slot_table *t)
{
    if (!t) return;
    os_free(t->slots);
    t->slots = nullptr;
    t->capacity = 0;
    t->used = 0;
    if (t->lock) mutex_free(t->lock);
    t->lock = nullptr;
}

// ---- byte buffer ----------------------------------------------------------------

static const uint64_t MEM_BUF_STEP = 4096;

int mem_buf_reserve(mem_buf *b, uint64_t n)
{
    chk_assert_ret(b, -1);
    if (b->capacity >= n) return 0;
    // Keeps the rounding below from wrapping around.
    if (n > SIZE_MAX - MEM_BUF_STEP) return -1;
    // Rounds up to whole steps: 4097 becomes 8192. The realloc may move the data, so pointers into
    // the buffer do not survive a growth.
    uint64_t cap = (n + MEM_BUF_STEP - 1) / MEM_BUF_STEP * MEM_BUF_STEP;
    auto *data = static_cast<uint8_t *>(os_realloc(b->data, cap));
    if (!data) return -1;
    b->data = data;
    b->capacity = cap;
    return 0;
}

int mem_buf_init(mem_buf *b, uint64_t capacity)
{
    chk_assert_ret(b, -1);
    // Overwrites the old data pointer without freeing it, so a buffer that still owns memory needs
    // mem_buf_exit first. A capacity of 0 allocates nothing until the first append.
    memset(b, 0, sizeof(*b));
    return mem_buf_reserve(b, capacity);
}

int mem_buf_append(mem_buf *b, const void *data, uint64_t n)
{
    chk_assert_ret(b && (data || !n), -1);
    if (b->capacity == 0 && mem_buf_reserve(b, MEM_BUF_STEP) < 0) return -1;
    // Bounding the total below a quarter of SIZE_MAX keeps both need and its doubling from
    // overflowing.
    if (b->len >= SIZE_MAX / 4 || n >= SIZE_MAX / 4 - b->len) return -1;
    uint64_t need = b->len + n + 1;  // room for the NUL after the data
    // Asks for twice the need so that repeated small appends rarely reallocate. With 4000 bytes
    // held and 100 added, need is 4101, the request 8202 and the new capacity 12288. data must not
    // point into this buffer, as growth may move it before the copy.
    if (need > b->capacity && mem_buf_reserve(b, 2 * need) < 0) return -1;
    if (n) memcpy(b->data + b->len, data, n);
    // len leaves out the NUL, so the next append overwrites it.
    b->len += n;
    b->data[b->len] = 0;
    return 0;
}

// Bytes gained by a longer length are not cleared, and no NUL is written after them.
int mem_buf_set_len(mem_buf *b, uint64_t n)
{
    if (mem_buf_reserve(b, n) < 0) return -1;
    b->len = n;
    return 0;
}

void mem_buf_exit(mem_buf *b)
{
    if (!b) return;
    os_free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->capacity = 0;
}

// ---- pointer vector, in-place form ---------------------------------------------

int ptr_vector_init_cap(ptr_vector *v, uint64_t capacity)
{
    // flags must be set by the caller before this, as it decides whether a mutex is made. The
    // other fields are emptied first, so a failed init leaves nothing for ptr_vector_exit to free.
    chk_assert_ret(v, -1);
    if (capacity == 0) capacity = 16;
    v->count = 0;
    v->capacity = 0;
    v->lock = nullptr;
    v->items = nullptr;
    // Equality is refused as well because one more entry than capacity is allocated.
    if (capacity >= SIZE_MAX / sizeof(void *)) return -1;
    // One spare entry keeps the NULL after the last item.
    v->items = static_cast<void **>(os_calloc(capacity + 1, sizeof(void *)));
    if (!v->items) return -1;
    if ((v->flags & PTR_VECTOR_LOCKED) && !(v->lock = mutex_malloc())) {
        os_free(v->items);
        v->items = nullptr;
        return -1;
    }
    v->capacity = capacity;
    return 0;
}

int ptr_vector_init(ptr_vector *v)
{
    return ptr_vector_init_cap(v, 16);
}

// The items themselves are not freed, only the array and the mutex.
void ptr_vector_exit(ptr_vector *v)
{
    if (!v) return;
    os_free(v->items);
    v->items = nullptr;
    v->count = 0;
    v->capacity = 0;
    if (v->lock) mutex_free(v->lock);
    v->lock = nullptr;
}

int ptr_vector_add_lock_at(ptr_vector *v, void *item, int64_t *index)
{
    chk_assert_ret(v, -1);
    opt_guard g(v->lock);
    // Search and append run under one lock, so two threads adding the same item cannot both miss
    // it. A duplicate still answers 0, with the index of the entry already there.
    if (v->flags & PTR_VECTOR_UNIQUE) {
        int64_t at = ptr_vector_find(v, item);
        if (at >= 0) {
            if (index) *index = at;
            return 0;
        }
    }
    int rc = ptr_vector_push_back(v, item);
    if (rc == 0 && index) *index = static_cast<int64_t>(v->count - 1);
    return rc;
}

int ptr_vector_add_lock(ptr_vector *v, void *item)
{
    return ptr_vector_add_lock_at(v, item, nullptr);
}

int64_t ptr_vector_del_lock(ptr_vector *v, void *item)
{
    chk_assert_ret(v, -1);
    opt_guard g(v->lock);
    return ptr_vector_erase(v, item);
}

// ---- byte order ------------------------------------------------------------------

uint16_t mem_endian_get16(int swap, const void *base, size_t offset)
{
    uint16_t v;
    // memcpy allows any offset, where a direct load through a cast pointer could be misaligned.
    memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof(v));
    return swap ? __builtin_bswap16(v) : v;
}

uint32_t mem_endian_get32(int swap, const void *base, size_t offset)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof(v));
    // On a little-endian host the bytes 00 00 01 00 load as 0x00010000 and swap to 0x00000100.
    return swap ? __builtin_bswap32(v) : v;
}

uint64_t mem_endian_get64(int swap, const void *base, size_t offset)
{
    uint64_t v;
    memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof(v));
    return swap ? __builtin_bswap64(v) : v;
}

void mem_endian_put32(int swap, void *base, size_t offset, uint32_t value)
{
    if (swap == 1) value = __builtin_bswap32(value);
    memcpy(static_cast<uint8_t *>(base) + offset, &value, sizeof(value));
}

void mem_endian_put64(int swap, void *base, size_t offset, uint64_t value)
{
    if (swap == 1) value = __builtin_bswap64(value);
    memcpy(static_cast<uint8_t *>(base) + offset, &value, sizeof(value));
}

// ---- fill test ---------------------------------------------------------------------

int mem_is_fill(const void *data, uint8_t value, size_t len)
{
    // Check a short head byte by byte, then compare the buffer with itself
    // shifted by the head's length: equal means every byte repeats the one
    // that many places earlier, so all of them equal the head's value.
    // memcmp does the bulk with wide loads.
    static const size_t HEAD = 64;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t head = std::min(len, HEAD);
    for (size_t i = 0; i < head; i++)
        if (p[i] != value) return 0;
    // An empty buffer also ends here and counts as filled.
    if (len <= HEAD) return 1;
    // For 100 bytes the head covers 0 to 63, and this compares bytes 0 to 35 with 64 to 99. The
    // ranges overlap in longer buffers, which is fine because memcmp only reads.
    return memcmp(p, p + HEAD, len - HEAD) == 0;
}
