// Fill-pattern writer: one byte value or pseudo-random data written over a
// range in buffer-sized chunks.
//
// A byte fill is laid into the buffer once and reused for every chunk,
// unless the device writes through the buffer (a sector cipher encrypts it
// in place): then refill rebuilds the chunk before each write, or the
// second chunk would carry the first one's ciphertext. Random fills draw
// new bytes for every chunk anyway.
#include <cstring>

#include "memory/pl_mem.h"
#include "os/pl_file.h"
#include "tframe/pl_bcount.h"

int pwritex_init(pwritex *ctx, void *dev, int32_t fill, uint64_t length)
{
    chk_assert_ret(ctx!=NULL, -1);
    if (fill < 0 || fill > PWRITEX_RANDOM || length == 0) {
        PL_ERR_SET(ctx->errp, -2, "bad fill=%d length=%llu", fill, (unsigned long long)length);
        return -1;
    }
    pwritex_exit(ctx);
    // Page-aligned: the system copies from a buffer that starts off a page
    // boundary at a fraction of its speed.
    ctx->buf = (uint8_t *)os_malloc_align(length, 4096);
    if (!ctx->buf) {
        PL_ERR_SET(ctx->errp, -8, "fill buffer of %llu bytes could not be made", (unsigned long long)length);
        return -1;
    }
    ctx->dev = dev;
    ctx->fill = fill;
    ctx->buf_len = length;
    if (fill < PWRITEX_RANDOM) memset(ctx->buf, fill, length);
    return 0;
}

void pwritex_exit(pwritex *ctx)
{
    if (!ctx) return;
    os_free_align(ctx->buf);
    ctx->buf = NULL;
    ctx->buf_len = 0;
}

int64_t pwritex_exec(pwritex *ctx, uint64_t length, int64_t offset)
{
    chk_assert_ret(ctx!=NULL, -1);
    chk_assert_ret(ctx->buf!=NULL && ctx->buf_len>0, -1);
    int64_t end;
    if (offset < 0 || length > (uint64_t)INT64_MAX || __builtin_add_overflow(offset, (int64_t)length, &end)) {
        PL_ERR_SET(ctx->errp, -2, "bad range offset=%lld length=%llu", (long long)offset,
                   (unsigned long long)length);
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        uint64_t n = length - done < ctx->buf_len ? length - done : ctx->buf_len;
        if (ctx->fill == PWRITEX_RANDOM)
            memory_random(ctx->buf, n);
        else if (ctx->refill)
            memset(ctx->buf, ctx->fill, n);
        int64_t pos = offset + (int64_t)done;
        int64_t w;
        if (ctx->pwrite) {
            w = ctx->pwrite(ctx->dev, ctx->buf, (int64_t)n, pos);
            if (w < 0) {
                pl_assert(ctx->vperror!=NULL);
                pl_err spare;
                ctx->vperror(ctx->dev, ctx->errp ? ctx->errp : &spare);
                return -1;
            }
        } else {
            w = os_file_pwrit((os_file *)ctx->dev, ctx->buf, (int64_t)n, pos);
            if (w < 0) {
                os_file_last_vperror(NULL, ctx->errp);
                return -1;
            }
        }
        if ((uint64_t)w > n) w = (int64_t)n;  // a device never wrote more than it was given
        // Short writes are not retried: the caller sees how far it got.
        done += (uint64_t)w;
        if ((uint64_t)w < ctx->buf_len) break;
    }
    return (int64_t)done;
}
