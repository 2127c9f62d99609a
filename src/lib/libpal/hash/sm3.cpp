// SM3 (GB/T 32905-2016). The 64 rounds are unrolled with the round
// constants pre-rotated; rounds rename the eight words instead of moving
// them, and the message is expanded on the way.
#include <bit>
#include <cstring>

#include "pal.h"

static_assert(std::endian::native == std::endian::little, "words are byte-swapped on load and store");

namespace {

// Masking both counts keeps the shifts below 32: with n = 0 both become shifts by 0 and the OR
// gives x back, where a plain 32 - n would shift by the full width, which is undefined.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << (n & 31)) | (x >> ((32 - n) & 31));
}

// Copies through memcpy, so p may have any alignment.
inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// T_j <<< (j mod 32)
constexpr uint32_t tj(int j)
{
    uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    int r = j % 32;
    // r is 0 for j = 0 and 32, where t >> 32 would be undefined. For example j = 33 gives r = 1
    // and 0x7a879d8a becomes 0xf50f3b14.
    return r == 0 ? t : (t << r) | (t >> (32 - r));
}

#define SM3_P0(x) ((x) ^ rol(x, 9) ^ rol(x, 17))
#define SM3_P1(x) ((x) ^ rol(x, 15) ^ rol(x, 23))
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority: a result bit is set when at least two of the three inputs have it set.
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Bitwise choice: takes y where x has a 1 and z where it has a 0, without needing a complement of
// x.
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Message word i (16 <= i < 68) into the 16-word ring. The ring keeps the
// expansion four words ahead of the rounds; it is built in scalar steps
// because a vectorised pass over a flat array reloads words that straddle
// its own just-written stores.
#define SM3_EXPAND(i)                                                                          \
    do {                                                                                       \
        const uint32_t x = w[((i) - 16) & 15] ^ w[((i) - 9) & 15] ^ rol(w[((i) - 3) & 15], 15); \
        w[(i) & 15] = SM3_P1(x) ^ rol(w[((i) - 13) & 15], 7) ^ w[((i) - 6) & 15];               \
    } while (0)

// One round; afterwards the roles move on: (D, A, B, C, H, E, F, G).
#define SM3_R(FF, GG, a, b, c, d, e, f, g, h, j)                                  \
    do {                                                                          \
        if ((j) >= 12) SM3_EXPAND((j) + 4);                                       \
        const uint32_t wj = w[(j) & 15];                                          \
        const uint32_t a12 = rol(a, 12);                                          \
        const uint32_t ss1 = rol(a12 + e + tj(j), 7);                             \
        const uint32_t ss2 = ss1 ^ a12;                                           \
        const uint32_t tt1 = FF(a, b, c) + d + ss2 + (wj ^ w[((j) + 4) & 15]);    \
        const uint32_t tt2 = GG(e, f, g) + h + ss1 + wj;                          \
        b = rol(b, 9);                                                            \
        f = rol(f, 19);                                                           \
        d = tt1;                                                                  \
        h = SM3_P0(tt2);                                                          \
    } while (0)

// Each round writes its new first word into the variable passed as d, so the next call lists the
// names rotated by one. After four rounds every role is back under its own name, which lets these
// groups be chained with the same arguments. They must run in ascending j, since a round reads
// ring words that earlier rounds expanded.
#define SM3_R4(FF, GG, j)                                \
    SM3_R(FF, GG, a, b, c, d, e, f, g, h, (j) + 0);      \
    SM3_R(FF, GG, d, a, b, c, h, e, f, g, (j) + 1);      \
    SM3_R(FF, GG, c, d, a, b, g, h, e, f, (j) + 2);      \
    SM3_R(FF, GG, b, c, d, a, f, g, h, e, (j) + 3)

// n counts 64-byte blocks, not bytes; with n = 0 the state is written nowhere.
void sm3_blocks(uint32_t st[8], const uint8_t *p, size_t n)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n > 0; n--, p += 64) {
        uint32_t w[16];
        for (int j = 0; j < 16; j++) w[j] = load_be32(p + 4 * j);
        SM3_R4(SM3_FF0, SM3_FF0, 0);
        SM3_R4(SM3_FF0, SM3_FF0, 4);
        SM3_R4(SM3_FF0, SM3_FF0, 8);
        // Expansion starts in this group: round 12 puts word 16 into slot 0, over word 0, which no
        // later step reads.
        SM3_R4(SM3_FF0, SM3_FF0, 12);
        SM3_R4(SM3_FF1, SM3_GG1, 16);
        SM3_R4(SM3_FF1, SM3_GG1, 20);
        SM3_R4(SM3_FF1, SM3_GG1, 24);
        SM3_R4(SM3_FF1, SM3_GG1, 28);
        SM3_R4(SM3_FF1, SM3_GG1, 32);
        SM3_R4(SM3_FF1, SM3_GG1, 36);
        SM3_R4(SM3_FF1, SM3_GG1, 40);
        SM3_R4(SM3_FF1, SM3_GG1, 44);
        SM3_R4(SM3_FF1, SM3_GG1, 48);
        SM3_R4(SM3_FF1, SM3_GG1, 52);
        SM3_R4(SM3_FF1, SM3_GG1, 56);
        SM3_R4(SM3_FF1, SM3_GG1, 60);
        // Feed-forward is by XOR, not addition. The assignment chain also loads the result into
        // the working variable, so the next block starts from the updated state without rereading
        // it.
        a = st[0] ^= a;
        b = st[1] ^= b;
        c = st[2] ^= c;
        d = st[3] ^= d;
        e = st[4] ^= e;
        f = st[5] ^= f;
        g = st[6] ^= g;
        h = st[7] ^= h;
    }
}

// The 0x80 marker followed by zeros. pl_sm3_final takes at most 64 of these bytes, when the fill
// is 56.
const uint8_t padding[128] = {0x80};

} // namespace

void pl_sm3_init(pl_sm3_ctx *ctx)
{
    // The byte count is split into a low word [0] and a high word [1]. The block buffer needs no
    // clearing, because its bytes are written before they are hashed.
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x7380166f;
    ctx->state[1] = 0x4914b2b9;
    ctx->state[2] = 0x172442d7;
    ctx->state[3] = 0xda8a0600;
    ctx->state[4] = 0xa96f30bc;
    ctx->state[5] = 0x163138aa;
    ctx->state[6] = 0xe38dee4d;
    ctx->state[7] = 0xb0fb0e4e;
}

// The byte count takes the whole 64-bit length, so one update of 4 GiB or
// more still counts every byte it hashes.
void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, uint64_t len)
{
    if (len == 0) return;
    auto p = (const uint8_t *)data;
    // Must be read before the count is raised: it is the number of bytes already waiting in the
    // block.
    size_t fill = ctx->count[0] & 63;
    uint32_t lo = (uint32_t)len;
    // The low word wrapped exactly when the sum is below the addend: 0xffffffff + 2 gives 1, which
    // is less than 2, so one is carried.
    if ((ctx->count[0] += lo) < lo) ctx->count[1]++;
    ctx->count[1] += (uint32_t)(len >> 32);

    if (fill != 0) {
        size_t need = 64 - fill;
        if (len < need) {
            memcpy(ctx->block + fill, p, (size_t)len);
            return;
        }
        memcpy(ctx->block + fill, p, need);
        sm3_blocks(ctx->state, ctx->block, 1);
        p += need;
        len -= need;
    }
    if (len >= 64) {
        // Whole blocks are hashed straight from the caller's memory. The pointer has to advance
        // before len is cut to its remainder.
        sm3_blocks(ctx->state, p, (size_t)(len / 64));
        p += len & ~(uint64_t)63;
        len &= 63;
    }
    // Any earlier partial block has been flushed by now, so the tail of 1 to 63 bytes starts at
    // offset 0.
    if (len != 0) memcpy(ctx->block, p, (size_t)len);
}

void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[PL_SM3_LEN])
{
    uint8_t count[8];
    // The length in bits is captured before padding, because the padding goes through
    // pl_sm3_update and raises the count. Multiplying by 8 moves the top three bits of the low
    // word into the high one.
    store_be32(count, ctx->count[1] << 3 | ctx->count[0] >> 29);
    store_be32(count + 4, ctx->count[0] << 3);
    uint32_t fill = ctx->count[0] & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes: fill 10 takes 46 bytes,
    // while fill 60 takes 60 and spills into a second block.
    pl_sm3_update(ctx, padding, fill < 56 ? 56 - fill : 120 - fill);
    // These 8 bytes complete the last block, so the state is final once this returns. The context
    // needs pl_sm3_init before another message.
    pl_sm3_update(ctx, count, 8);
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->state[i]);
}

void pl_sm3_calc(const void *data, uint64_t len, uint8_t out[PL_SM3_LEN])
{
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, out);
}
