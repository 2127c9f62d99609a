// MD5 (RFC 1321). The block function keeps the four words in registers
// across a run of blocks and reads the message straight from the caller's
// buffer; the rounds are unrolled so every shift and constant is immediate.
#include <bit>
#include <cstring>

#include "hash/md64_int.h"
#include "pal.h"

// Turns a byte stream into a 16-byte digest. Init seeds the context, each update folds full blocks
// into the four state words and keeps the rest in ctx->block, and final pads, appends the bit
// count and writes the words out. md64_update and md64_pad do the buffering and call back into
// md5_blocks. Message words, bit count and digest all move by plain memcpy, so big-endian builds
// are stopped here. Final leaves the context zeroed, so it needs a new init before reuse.
static_assert(std::endian::native == std::endian::little, "message words are loaded as little-endian");

namespace {

// n must be 1 to 31, since 0 would shift right by 32, which is undefined. The steps pass 4 to 23.
// Example: rol(0x80000001, 4) is 0x10 | 0x8 = 0x18.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// F and G are written so that the half not depending on b can start
// before b is known; G's two halves never overlap, so '+' equals '|'.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Only a changes, modulo 2^32. Instead of moving values, the next call rotates the names (d, a, b,
// c), so the word just computed takes the b place. Arguments are expanded more than once and must
// have no side effects.
#define MD5_STEP(f, a, b, c, d, x, t, s)        \
    do {                                        \
        a += (x) + (t) + f(b, c, d);            \
        a = rol(a, s) + (b);                    \
    } while (0)

// Takes b where d has a 1 bit and c where it has a 0. With b=0xF0, c=0xCC, d=0xAA the halves are
// 0x44 and 0xA0, together 0xE4.
#define MD5_STEP_G(a, b, c, d, x, t, s)         \
    do {                                        \
        a += (x) + (t) + (~(d) & (c));          \
        a += (d) & (b);                         \
        a = rol(a, s) + (b);                    \
    } while (0)

// n counts 64-byte blocks, not bytes. st is written back only after the last block, and n of 0
// leaves it unchanged.
void md5_blocks(uint32_t st[4], const uint8_t *p, size_t n)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (; n > 0; n--, p += 64) {
        uint32_t x[16];
        // The copy lets p have any alignment.
        memcpy(x, p, 64);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // Word order here is (1 + 5i) mod 16: 1, 6, 11, 0 and so on.
        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Word order is (5 + 3i) mod 16: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Word order is 7i mod 16: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the words from before the block chains it to the earlier ones; the sums are the
        // next block's start.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

} // namespace

void pl_md5_init(pl_md5_ctx *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
    // The saved text includes every block byte, so clearing keeps stale memory out of it.
    memset(ctx->block, 0, sizeof ctx->block);
}

// One call takes less than 4 GiB; longer data goes in over several calls.
void pl_md5_update(pl_md5_ctx *ctx, const void *data, uint32_t len)
{
    md64_update(ctx, data, len, md5_blocks);
}

void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[PL_MD5_LEN])
{
    // Must run before the count is stored, as it may hash the block and refill it. With a 60-byte
    // tail the mark makes fill 61, past 56, so that block is hashed and the length goes into a
    // second one.
    md64_pad(ctx, md5_blocks);
    uint8_t *b = ctx->block;
    // Padding leaves count alone, so it still holds the message's own bits, low word first: 60
    // bytes give 480, stored as e0 01 and six zeros.
    memcpy(b + 56, ctx->count, 8);
    md5_blocks(ctx->state, b, 1);
    memcpy(out, ctx->state, PL_MD5_LEN);
    memset(ctx, 0, sizeof *ctx);
}

void pl_md5_calc(const void *data, uint32_t len, uint8_t out[PL_MD5_LEN])
{
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, out);
}
