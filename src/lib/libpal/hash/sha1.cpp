// SHA-1 (FIPS 180-4). Two block functions: the processor's SHA instructions
// when present (picked per update, see pl_hash_hw_active), and a portable
// one with the 80 rounds unrolled over a 16-word rolling schedule.
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "hash/md64_int.h"
#include "pal.h"

// Folds 64-byte blocks into five 32-bit state words and writes those out as a 20-byte digest. Init
// sets the words, update feeds data through md64_update, and final pads, adds the length, folds
// the last block and stores the result big-endian. Both block functions read and leave the state
// in the same layout, so the choice between them may change from one call to the next. Final
// clears the context, so init has to run again before another message.
static_assert(std::endian::native == std::endian::little, "words are byte-swapped on load and store");

namespace {

inline uint32_t rol(uint32_t x, int n)
{
    // n must be 1 to 31; at 0 the right shift would be by 32, which is undefined.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    // memcpy allows p at any alignment, as message data need not start on a word boundary.
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// Schedule word i (i >= 16) over the 16-word ring.
#define SHA1_W(i) (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// For i from 0 to 15 only. Like SHA1_W it writes the ring as it yields the word, so a round must
// expand it exactly once and in rising order.
#define SHA1_W0(i) (w[i] = load_be32(p + 4 * (i)))

#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority. The two terms never have the same bit set (b & c needs b and c equal, b ^ c
// needs them different), so the plus cannot carry and acts as an OR.
#define SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

// Only e and b change: e becomes the new a, and the next round is given the names shifted by one
// place instead of moving values.
#define SHA1_R(f, k, wi, a, b, c, d, e)                 \
    do {                                                \
        e += rol(a, 5) + f(b, c, d) + (k) + (wi);       \
        b = rol(b, 30);                                 \
    } while (0)

// Five rounds with the names turned, so no register moves are needed.
#define SHA1_R5(f, k, W, i)                              \
    SHA1_R(f, k, W(i), a, b, c, d, e);                   \
    SHA1_R(f, k, W((i) + 1), e, a, b, c, d);             \
    SHA1_R(f, k, W((i) + 2), d, e, a, b, c);             \
    SHA1_R(f, k, W((i) + 3), c, d, e, a, b);             \
    SHA1_R(f, k, W((i) + 4), b, c, d, e, a)

void sha1_blocks_c(uint32_t st[5], const uint8_t *p, size_t n)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    for (; n > 0; n--, p += 64) {
        uint32_t w[16];
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        SHA1_R5(SHA1_F1, 0x5a827999, SHA1_W0, 0);
        SHA1_R5(SHA1_F1, 0x5a827999, SHA1_W0, 5);
        SHA1_R5(SHA1_F1, 0x5a827999, SHA1_W0, 10);
        // This group is written out because it straddles the change of source: word 15 is still
        // loaded, while word 16 is the first one computed, from words 13, 8, 2 and 0.
        SHA1_R(SHA1_F1, 0x5a827999, SHA1_W0(15), a, b, c, d, e);
        SHA1_R(SHA1_F1, 0x5a827999, SHA1_W(16), e, a, b, c, d);
        SHA1_R(SHA1_F1, 0x5a827999, SHA1_W(17), d, e, a, b, c);
        SHA1_R(SHA1_F1, 0x5a827999, SHA1_W(18), c, d, e, a, b);
        SHA1_R(SHA1_F1, 0x5a827999, SHA1_W(19), b, c, d, e, a);
        SHA1_R5(SHA1_F2, 0x6ed9eba1, SHA1_W, 20);
        SHA1_R5(SHA1_F2, 0x6ed9eba1, SHA1_W, 25);
        SHA1_R5(SHA1_F2, 0x6ed9eba1, SHA1_W, 30);
        SHA1_R5(SHA1_F2, 0x6ed9eba1, SHA1_W, 35);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, SHA1_W, 40);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, SHA1_W, 45);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, SHA1_W, 50);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, SHA1_W, 55);
        SHA1_R5(SHA1_F2, 0xca62c1d6, SHA1_W, 60);
        SHA1_R5(SHA1_F2, 0xca62c1d6, SHA1_W, 65);
        SHA1_R5(SHA1_F2, 0xca62c1d6, SHA1_W, 70);
        SHA1_R5(SHA1_F2, 0xca62c1d6, SHA1_W, 75);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
    st[4] = e;
}

// Four rounds per sha1rnds4. Group g works on schedule words 4g..4g+3 held
// in m[g % 4]; the E lanes alternate between two registers, and the words
// of later groups are prepared three groups ahead (msg1, xor, msg2).
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_ni(uint32_t st[5], const uint8_t *p, size_t n)
{
    // Reverses all 16 bytes, so words become native and the first one lands in the top lane, where
    // the SHA-1 instructions expect it. The state is turned the same way by the 0x1b shuffle.
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)st), 0x1b);
    __m128i e0 = _mm_set_epi32((int)st[4], 0, 0, 0);
    for (; n > 0; n--, p += 64) {
        const __m128i abcd_save = abcd, e_save = e0;
        __m128i m[4], e[2];
        e[0] = e0;
        e[1] = _mm_setzero_si128();
#pragma GCC unroll 20
        for (int g = 0; g < 20; g++) {
            __m128i &x = e[g & 1], &y = e[(g + 1) & 1];
            if (g < 4) m[g] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * g)), bswap);
            // After group 0, x holds the abcd from before the previous group; sha1nexte rotates
            // its a by 30 to get the current e and adds the four words.
            x = g == 0 ? _mm_add_epi32(x, m[0]) : _mm_sha1nexte_epu32(x, m[g & 3]);
            y = abcd;
            // Words 16-19 show the order: m[0] gets msg1 in group 1, the xor in group 2 and msg2
            // here in group 3, just before group 4 reads it. The bounds on g stop this work after
            // group 19's words.
            if (g >= 3 && g <= 18) m[(g + 1) & 3] = _mm_sha1msg2_epu32(m[(g + 1) & 3], m[g & 3]);
            switch (g / 5) {
            case 0: abcd = _mm_sha1rnds4_epu32(abcd, x, 0); break;
            case 1: abcd = _mm_sha1rnds4_epu32(abcd, x, 1); break;
            case 2: abcd = _mm_sha1rnds4_epu32(abcd, x, 2); break;
            default: abcd = _mm_sha1rnds4_epu32(abcd, x, 3); break;
            }
            if (g >= 1 && g <= 16) m[(g - 1) & 3] = _mm_sha1msg1_epu32(m[(g - 1) & 3], m[g & 3]);
            if (g >= 2 && g <= 17) m[(g - 2) & 3] = _mm_xor_si128(m[(g - 2) & 3], m[g & 3]);
        }
        // After 20 groups e[0] holds the abcd from before the last group, so this yields the final
        // e plus the block's starting e.
        e0 = _mm_sha1nexte_epu32(e[0], e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128((__m128i *)st, _mm_shuffle_epi32(abcd, 0x1b));
    st[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

inline void sha1_blocks(uint32_t st[5], const uint8_t *p, size_t n)
{
    if (pl_hash_hw_active() & PL_HASH_HW_SHA)
        sha1_blocks_ni(st, p, n);
    else
        sha1_blocks_c(st, p, n);
}

} // namespace

void pl_sha1_init(pl_sha1_ctx *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = ctx->count[1] = 0;
}

void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, uint32_t len)
{
    md64_update(ctx, data, len, sha1_blocks);
}

void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[PL_SHA1_LEN])
{
    md64_pad(ctx, sha1_blocks);
    uint8_t *b = ctx->block;
    // The length fills bytes 56-63 of the block, high word first.
    store_be32(b + 56, ctx->count[1]);
    store_be32(b + 60, ctx->count[0]);
    sha1_blocks(ctx->state, b, 1);
    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}

void pl_sha1_calc(const void *data, uint32_t len, uint8_t out[PL_SHA1_LEN])
{
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, out);
}
