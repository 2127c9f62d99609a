// Buffering shared by MD5 and SHA-1: 64-byte blocks, a context counting the
// message in bits (count[0] low, count[1] high) with the unfinished block
// kept in ctx->block. Only the block function and the byte order of the
// final length differ between the two.
#pragma once

#include <cstdint>
#include <cstring>

template <class Ctx, class Blocks>
inline void md64_update(Ctx *ctx, const void *data, uint32_t len, Blocks blocks)
{
    if (len == 0) return;
    auto p = static_cast<const uint8_t *>(data);
    uint32_t fill = (ctx->count[0] >> 3) & 63;
    uint32_t bits = len << 3;
    if ((ctx->count[0] += bits) < bits) ctx->count[1]++;
    ctx->count[1] += len >> 29;

    if (fill != 0) {
        uint32_t need = 64 - fill;
        if (len < need) {
            memcpy(ctx->block + fill, p, len);
            return;
        }
        memcpy(ctx->block + fill, p, need);
        blocks(ctx->state, ctx->block, 1);
        p += need;
        len -= need;
    }
    if (len >= 64) {
        blocks(ctx->state, p, len / 64);
        p += len & ~63u;
        len &= 63;
    }
    if (len != 0) memcpy(ctx->block, p, len);
}

// Pads the last block up to its length field: on return ctx->block holds the
// message's tail, the 0x80 mark and zeros up to byte 56; the caller stores
// the bit count in bytes 56..63 and hashes the block.
template <class Ctx, class Blocks>
inline void md64_pad(Ctx *ctx, Blocks blocks)
{
    uint8_t *b = ctx->block;
    uint32_t fill = (ctx->count[0] >> 3) & 63;
    b[fill++] = 0x80;
    if (fill > 56) {
        memset(b + fill, 0, 64 - fill);
        blocks(ctx->state, b, 1);
        fill = 0;
    }
    memset(b + fill, 0, 56 - fill);
}
