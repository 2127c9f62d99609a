// Extent chain: lifecycle, collecting extents, and comparing the two sides
// of a diff. The transfer passes are in file_chain_io.cpp, the serving
// routines in file_chain_serve.cpp.
//
// Extents of one side live in one allocation each (record, then data), so
// freeing a list is one free per extent.
#include <atomic>
#include <climits>
#include <cstring>

#include "tframe/pl_chain.h"

namespace {

// The data bytes are left uninitialised and got starts at 0, so nothing in data counts until a
// read advances got. The length must not be negative: the cast to size_t would turn it into a huge
// size.
file_chain_extent *extent_new(int32_t offset, int32_t length)
{
    auto *e = static_cast<file_chain_extent *>(os_malloc(sizeof(file_chain_extent) + (size_t)length));
    if (!e) return NULL;
    e->offset = offset;
    e->length = length;
    e->got = 0;
    e->put = 0;
    e->data = reinterpret_cast<uint8_t *>(e + 1);
    return e;
}

// Forgets the current batch only; the request and reply buffers and the extent list stay as they
// are.
void side_clear_batch(file_chain_side *s)
{
    s->reply_need = 0;
    s->req_used = 0;
    s->first = 0;
    s->entries = 0;
}

// Drops any earlier list first, so a new round may begin without an end in between. On failure
// extents is NULL, which the collecting and comparing routines refuse.
int side_new_list(file_chain_side *s)
{
    file_chain_extents_free(s);
    s->extents = ptr_vector_new(0);
    return s->extents ? 0 : -1;
}

// Gives a plain int32 field an atomic store, so a thread reading it atomically never sees a torn
// value. Relaxed order publishes nothing else: no other field may be assumed visible because this
// one changed.
void store32(int32_t *p, int32_t v)
{
    std::atomic_ref<int32_t>(*p).store(v, std::memory_order_relaxed);
}

file_chain_extent *ext_at(const ptr_vector *v, uint64_t i)
{
    return static_cast<file_chain_extent *>(v->items[i]);
}

}  // namespace

// ---- sides --------------------------------------------------------------------------

file_chain_side *file_chain_side_new(uint64_t bufsize)
{
    // The upper bound matters where size_t is narrower than 64 bits: the casts below would
    // otherwise cut the size short.
    chk_assert_ret(bufsize>0 && bufsize<=SIZE_MAX, NULL);
    auto *s = static_cast<file_chain_side *>(os_zalloc(sizeof(file_chain_side)));
    if (!s) return NULL;
    // Not cleared: the buffers can be as large as a whole step, and only
    // the bytes of each batch are ever looked at.
    s->req = static_cast<uint8_t *>(os_malloc((size_t)bufsize));
    s->reply = static_cast<uint8_t *>(os_malloc((size_t)bufsize));
    if (!s->req || !s->reply) {
        // A half-built side can go through the normal free, since the zeroed record has no extent
        // list yet.
        file_chain_side_free(s);
        return NULL;
    }
    return s;
}

void file_chain_extents_free(file_chain_side *side)
{
    if (!side || !side->extents) return;
    for (uint64_t i = 0; i < side->extents->count; i++) os_free(side->extents->items[i]);
    ptr_vector_free(side->extents);
    side->extents = NULL;
}

void file_chain_side_free(file_chain_side *side)
{
    if (!side) return;
    file_chain_extents_free(side);
    os_free(side->req);
    os_free(side->reply);
    os_free(side);
}

// ---- lifecycle ---------------------------------------------------------------------------

int file_chain_init(file_chain *chain)
{
    chk_assert_ret(chain, -1);
    // Sides must be NULL on entry, so the record has to be zeroed before its first init;
    // overwriting live pointers would leak their buffers.
    chk_assert_ret(chain->side1==NULL && chain->side2==NULL, -1);
    chain->side1 = file_chain_side_new(chain->bufsize);
    if (!chain->side1) goto fail;
    if (chain->two_sides) {
        chain->side2 = file_chain_side_new(chain->bufsize);
        if (!chain->side2) goto fail;
    }
    return 0;
fail:
    pl_log(LOG2_ERR, "bufsize=%llu error: no memory for the chain buffers", (unsigned long long)chain->bufsize);
    // Also releases side1 when only side2 failed, and resets both pointers, so init may be tried
    // again.
    file_chain_exit(chain);
    return -1;
}

int file_chain_exit(file_chain *chain)
{
    if (!chain) return 0;
    file_chain_side_free(chain->side1);
    file_chain_side_free(chain->side2);
    chain->side1 = NULL;
    chain->side2 = NULL;
    return 0;
}

int file_chain_begin(file_chain *chain)
{
    chk_assert_ret(chain && chain->side1, -1);
    store32(&chain->stop, 0);
    store32(&chain->err, 0);
    // A pend_len of 0 means that no run is being collected.
    store32(&chain->pend_off, 0);
    store32(&chain->pend_len, 0);
    for (file_chain_side *s : {chain->side1, chain->side2}) {
        if (!s) continue;
        side_clear_batch(s);
        if (side_new_list(s) != 0) {
            pl_log(LOG2_ERR, "error: no memory for the extent list");
            return -1;
        }
    }
    return 0;
}

// Frees the lists but keeps the sides and their buffers, so the next begin needs no new init.
int file_chain_end(file_chain *chain)
{
    if (!chain) return 0;
    file_chain_extents_free(chain->side1);
    file_chain_extents_free(chain->side2);
    return 0;
}

// ---- collecting ----------------------------------------------------------------------------

int file_chain_push_extent(file_chain *chain, int32_t offset, int32_t length)
{
    chk_assert_ret(chain && chain->side1 && chain->side1->extents, -1);
    chk_assert_ret(!chain->two_sides || (chain->side2 && chain->side2->extents), -1);
    // Each side gets its own record for the same range, because data and progress are kept per
    // side.
    for (file_chain_side *s : {chain->side1, chain->two_sides ? chain->side2 : nullptr}) {
        if (!s) continue;
        file_chain_extent *e = extent_new(offset, length);
        if (!e || ptr_vector_push_back(s->extents, e) != 0) {
            // The list owns the extent only once the push succeeded; until then it is freed here.
            os_free(e);
            pl_log(LOG2_ERR, "off=%d len=%d error: no memory for the extent", offset, length);
            return -1;
        }
    }
    return 0;
}

// Joins adjacent ranges into one pending run; a call with length 0 ends the collecting, and
// without it the last run never reaches the lists. Adding (0,4096) and (4096,4096) holds (0,8192);
// (16384,512) then pushes that run and becomes pending; the closing call pushes it and sorts,
// putting the 512-byte extent first.
int file_chain_add_extent(file_chain *chain, int32_t offset, int32_t length)
{
    chk_assert_ret(chain, -1);
    chk_assert_ret(offset>=0 && length>=0, -1);
    if (length != 0) {
        // Summed in 64 bits because a run may end past the int32 range: 2147479552 + 4096 is
        // 2147483648, one above INT32_MAX. A run whose joined length would not fit in int32 is
        // split instead.
        if (chain->pend_len != 0 && (int64_t)offset == (int64_t)chain->pend_off + chain->pend_len &&
            (int64_t)chain->pend_len + length <= INT32_MAX) {
            chain->pend_len += length;
            return 0;
        }
        if (chain->pend_len != 0 && file_chain_push_extent(chain, chain->pend_off, chain->pend_len) != 0) return -1;
        chain->pend_off = offset;
        chain->pend_len = length;
        return 0;
    }
    if (chain->pend_len != 0) {
        int r = file_chain_push_extent(chain, chain->pend_off, chain->pend_len);
        // Cleared even if the push failed, so a repeated closing call does not push the run again.
        chain->pend_off = 0;
        chain->pend_len = 0;
        if (r != 0) return -1;
    }
    // Short extents first: they are the ones that batch into chain requests.
    if (chain->side1) ptr_vector_sort(chain->side1->extents, file_chain_cmp_len);
    if (chain->two_sides && chain->side2) ptr_vector_sort(chain->side2->extents, file_chain_cmp_len);
    return 0;
}

int file_chain_cmp_len(const void *a, const void *b)
{
    // The sort passes pointers to the list's slots, hence the double indirection.
    int32_t x = (*static_cast<const file_chain_extent *const *>(a))->length;
    int32_t y = (*static_cast<const file_chain_extent *const *>(b))->length;
    return x < y ? -1 : x > y ? 1 : 0;
}

int file_chain_cmp_off(const void *a, const void *b)
{
    int32_t x = (*static_cast<const file_chain_extent *const *>(a))->offset;
    int32_t y = (*static_cast<const file_chain_extent *const *>(b))->offset;
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- comparing ------------------------------------------------------------------------------

int file_chain_diff(file_chain *chain, mem_diff *recorder)
{
    chk_assert_ret(chain && recorder, -1);
    chk_assert_ret(chain->two_sides && chain->side1 && chain->side2, -1);
    ptr_vector *v1 = chain->side1->extents;
    ptr_vector *v2 = chain->side2->extents;
    chk_assert_ret(v1 && v2, -1);
    // The loop below indexes both lists by the first one's count, so the counts must agree.
    if (v1->count != v2->count) {
        pl_log(LOG2_ERR, "count=%llu/%llu error: sides do not pair up", (unsigned long long)v1->count,
               (unsigned long long)v2->count);
        return -1;
    }
    // Extents are paired by index, and sorting by length alone does not fix the order of equal
    // lengths, so both lists are put in offset order. This reorders them in place and hands the
    // ranges to the recorder in ascending order.
    ptr_vector_sort(v1, file_chain_cmp_off);
    ptr_vector_sort(v2, file_chain_cmp_off);
    for (uint64_t i = 0; i < v1->count; i++) {
        file_chain_extent *a = ext_at(v1, i);
        file_chain_extent *b = ext_at(v2, i);
        if (a->offset != b->offset || a->length != b->length) {
            pl_log(LOG2_ERR, "off=%d/%d error: sides do not pair up", a->offset, b->offset);
            return -1;
        }
        // Only bytes that were really read are compared: an extent left
        // incomplete by a stopped pass holds no data worth a verdict.
        if (a->got != a->length || b->got != b->length) {
            pl_log(LOG2_ERR, "off=%d len=%d got=%d/%d error: extent not read", a->offset, a->length, a->got,
                   b->got);
            return -1;
        }
        // Extent offsets are relative to the base of side1, which serves for both sides: base
        // 1073741824 and offset 4096 give position 1073745920. The checks above make both lengths
        // equal here.
        int r = mem_diff_add_buf_force(recorder, chain->side1->base + (uint64_t)a->offset, a->data, a->length,
                                       b->data, b->got);
        // A negative answer is passed on unchanged and ends the comparison; extents before this
        // one have already been given to the recorder.
        if (r < 0) return r;
    }
    return 0;
}
