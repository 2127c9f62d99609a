// Block array: equal blocks handed out in order, one per pool task, and
// handed out again from the start after every clear. One thread hands the
// blocks out; each block then belongs to its task until the user's wait
// for the pool ends, so nothing here locks.
#include <cstdint>

#include "tframe/pl_pool.h"

namespace {

// Room for direct I/O reads straight into the blocks.
constexpr size_t MBUF2_ALIGN = 4096;

// The descriptors follow the record in the same allocation.
static_assert(sizeof(mbuf2) % alignof(mbuf2_block) == 0);

}  // namespace

mbuf2 *mbuf2_init(uint64_t all_size, uint64_t block_size)
{
    chk_assert_ret(all_size>2, NULL);
    chk_assert_ret(block_size>0, NULL);
    // The data ends on a whole block; only whole blocks within all_size
    // are handed out.
    uint64_t count = all_size / block_size + (all_size % block_size != 0);
    uint64_t bytes, rec;
    if (__builtin_mul_overflow(count, block_size, &bytes) ||
        __builtin_mul_overflow(count, (uint64_t)sizeof(mbuf2_block), &rec) ||
        __builtin_add_overflow(rec, (uint64_t)sizeof(mbuf2), &rec)) {
        pl_log(LOG2_ERR, "all_size=%llu block_size=%llu too large\n", (unsigned long long)all_size,
               (unsigned long long)block_size);
        return NULL;
    }
    mbuf2 *ctx = (mbuf2 *)os_zalloc(rec);
    if (!ctx) return NULL;
    ctx->data = (uint8_t *)os_malloc_align(bytes, MBUF2_ALIGN);
    if (!ctx->data) {
        os_free(ctx);
        return NULL;
    }
    ctx->block_size = block_size;
    ctx->max_idx = all_size / block_size;
    ctx->alloc_idx = 0;
    ctx->blocks = (mbuf2_block *)(ctx + 1);
    return ctx;
}

int mbuf2_free(mbuf2 *ctx)
{
    if (!ctx) return 0;
    os_free_align(ctx->data);
    os_free(ctx);
    return 0;
}

void mbuf2_clear(mbuf2 *ctx)
{
    chk_assert_void(ctx!=NULL);
    ctx->alloc_idx = 0;
}

mbuf2_block *mbuf2_get_block(mbuf2 *ctx)
{
    chk_assert_ret(ctx!=NULL, NULL);
    chk_assert_ret(ctx->alloc_idx<ctx->max_idx, NULL);
    mbuf2_block *blk = &ctx->blocks[ctx->alloc_idx];
    blk->data = ctx->data + ctx->alloc_idx * ctx->block_size;
    ctx->alloc_idx++;
    return blk;
}
