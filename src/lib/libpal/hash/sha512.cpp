// SHA-512 (FIPS 180-4): 80 unrolled rounds, whole blocks straight from the
// caller's buffer; the message schedule runs on the vector unit when the
// processor has AVX and BMI2, four blocks at a time with AVX-512 (see
// pl_hash_hw_active), else in scalar code over a 16-word ring.
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "pal.h"

static_assert(std::endian::native == std::endian::little, "words are byte-swapped on load and store");

namespace {

const uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

inline uint64_t ror(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

#define S512_S0(x) (ror(x, 28) ^ ror(x, 34) ^ ror(x, 39))
#define S512_S1(x) (ror(x, 14) ^ ror(x, 18) ^ ror(x, 41))
#define S512_s0(x) (ror(x, 1) ^ ror(x, 8) ^ ((x) >> 7))
#define S512_s1(x) (ror(x, 19) ^ ror(x, 61) ^ ((x) >> 6))
#define S512_CH(e, f, g) ((g) ^ ((e) & ((f) ^ (g))))
#define S512_MAJ(a, b, c) (((a) & (b)) | ((c) & ((a) | (b))))

#define S512_W0(i) (w[i] = load_be64(p + 8 * (i)))
#define S512_W(i)                                                                              \
    (w[(i) & 15] += S512_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + S512_s0(w[((i) + 1) & 15]))

#define S512_R(a, b, c, d, e, f, g, h, i, W)                    \
    do {                                                        \
        uint64_t t1 = h + S512_S1(e) + S512_CH(e, f, g) + K[i] + W(i); \
        d += t1;                                                \
        h = t1 + S512_S0(a) + S512_MAJ(a, b, c);                \
    } while (0)

#define S512_R8(i, W)                                \
    S512_R(a, b, c, d, e, f, g, h, (i) + 0, W);      \
    S512_R(h, a, b, c, d, e, f, g, (i) + 1, W);      \
    S512_R(g, h, a, b, c, d, e, f, (i) + 2, W);      \
    S512_R(f, g, h, a, b, c, d, e, (i) + 3, W);      \
    S512_R(e, f, g, h, a, b, c, d, (i) + 4, W);      \
    S512_R(d, e, f, g, h, a, b, c, (i) + 5, W);      \
    S512_R(c, d, e, f, g, h, a, b, (i) + 6, W);      \
    S512_R(b, c, d, e, f, g, h, a, (i) + 7, W)

void sha512_blocks_c(uint64_t st[8], const uint8_t *p, size_t n)
{
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n > 0; n--, p += 128) {
        uint64_t w[16];
        S512_R8(0, S512_W0);
        S512_R8(8, S512_W0);
        S512_R8(16, S512_W);
        S512_R8(24, S512_W);
        S512_R8(32, S512_W);
        S512_R8(40, S512_W);
        S512_R8(48, S512_W);
        S512_R8(56, S512_W);
        S512_R8(64, S512_W);
        S512_R8(72, S512_W);
        a = st[0] += a;
        b = st[1] += b;
        c = st[2] += c;
        d = st[3] += d;
        e = st[4] += e;
        f = st[5] += f;
        g = st[6] += g;
        h = st[7] += h;
    }
}


// The same rounds with the message schedule on the vector unit: two words
// per step, W + K staged on the stack sixteen rounds ahead, so the scalar
// ports only run the rounds (with BMI2's rorx). x[0..7] hold the last
// sixteen words in pairs.
#define S512_VROR(x, n) _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - (n)))
#define S512_VSTEP(k)                                                                          \
    do {                                                                                       \
        __m128i s0 = _mm_alignr_epi8(x[((k) + 1) & 7], x[(k) & 7], 8);                         \
        __m128i s1 = x[((k) + 7) & 7];                                                         \
        s0 = _mm_xor_si128(_mm_xor_si128(S512_VROR(s0, 1), S512_VROR(s0, 8)), _mm_srli_epi64(s0, 7)); \
        s1 = _mm_xor_si128(_mm_xor_si128(S512_VROR(s1, 19), S512_VROR(s1, 61)), _mm_srli_epi64(s1, 6)); \
        __m128i w7 = _mm_alignr_epi8(x[((k) + 5) & 7], x[((k) + 4) & 7], 8);                    \
        x[(k) & 7] = _mm_add_epi64(_mm_add_epi64(x[(k) & 7], s0), _mm_add_epi64(w7, s1));     \
    } while (0)

#define S512_RV(a, b, c, d, e, f, g, h, i)                             \
    do {                                                               \
        uint64_t t1 = h + S512_S1(e) + S512_CH(e, f, g) + wk[(i) & 15]; \
        d += t1;                                                       \
        h = t1 + S512_S0(a) + S512_MAJ(a, b, c);                       \
    } while (0)

// Rounds r + 2k and r + 2k + 1 of a pass over sixteen rounds, and one
// schedule step making the words sixteen rounds ahead.
#define S512_V2(k, a, b, c, d, e, f, g, h)                                                  \
    S512_VSTEP(k);                                                                      \
    S512_RV(a, b, c, d, e, f, g, h, r + 2 * (k));                                       \
    S512_RV(h, a, b, c, d, e, f, g, r + 2 * (k) + 1);                                   \
    _mm_store_si128((__m128i *)&wk[2 * (k)],                                            \
                    _mm_add_epi64(x[(k) & 7], _mm_loadu_si128((const __m128i *)&K[r + 16 + 2 * (k)])))

__attribute__((target("avx,bmi2"))) void sha512_blocks_v(uint64_t st[8], const uint8_t *p, size_t n)
{
    const __m128i bswap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n > 0; n--, p += 128) {
        alignas(16) uint64_t wk[16];
        __m128i x[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            x[k] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * k)), bswap);
            _mm_store_si128((__m128i *)&wk[2 * k], _mm_add_epi64(x[k], _mm_loadu_si128((const __m128i *)&K[2 * k])));
        }
#pragma GCC unroll 4
        for (int r = 0; r < 64; r += 16) {
            S512_V2(0, a, b, c, d, e, f, g, h);
            S512_V2(1, g, h, a, b, c, d, e, f);
            S512_V2(2, e, f, g, h, a, b, c, d);
            S512_V2(3, c, d, e, f, g, h, a, b);
            S512_V2(4, a, b, c, d, e, f, g, h);
            S512_V2(5, g, h, a, b, c, d, e, f);
            S512_V2(6, e, f, g, h, a, b, c, d);
            S512_V2(7, c, d, e, f, g, h, a, b);
        }
        S512_RV(a, b, c, d, e, f, g, h, 64);
        S512_RV(h, a, b, c, d, e, f, g, 65);
        S512_RV(g, h, a, b, c, d, e, f, 66);
        S512_RV(f, g, h, a, b, c, d, e, 67);
        S512_RV(e, f, g, h, a, b, c, d, 68);
        S512_RV(d, e, f, g, h, a, b, c, 69);
        S512_RV(c, d, e, f, g, h, a, b, 70);
        S512_RV(b, c, d, e, f, g, h, a, 71);
        S512_RV(a, b, c, d, e, f, g, h, 72);
        S512_RV(h, a, b, c, d, e, f, g, 73);
        S512_RV(g, h, a, b, c, d, e, f, 74);
        S512_RV(f, g, h, a, b, c, d, e, 75);
        S512_RV(e, f, g, h, a, b, c, d, 76);
        S512_RV(d, e, f, g, h, a, b, c, 77);
        S512_RV(c, d, e, f, g, h, a, b, 78);
        S512_RV(b, c, d, e, f, g, h, a, 79);
        a = st[0] += a;
        b = st[1] += b;
        c = st[2] += c;
        d = st[3] += d;
        e = st[4] += e;
        f = st[5] += f;
        g = st[6] += g;
        h = st[7] += h;
    }
}

// Four blocks at a time with AVX-512: lane j of a 512-bit register holds a
// word pair of block j, so one schedule step makes eight words. All 80
// W + K of a group of four blocks are staged in a buffer before its rounds
// run, and the rounds of each block carry eight schedule steps of the next
// group, so the vector unit works while the scalar ports run the rounds.
// The rounds are what bounds the speed (the scalar ports are full), hence
// the fewest operations per round: Maj as b ^ ((a ^ b) & (b ^ c)) with b ^ c
// kept from the round before, where it was that round's a ^ b. (The
// masked intrinsics with every lane set give the plain instructions; the
// plain ones set off GCC 12's uninitialised-value warning in a function
// with its own target.)
#define S512_ZSIG(v, r1, r2, s)                                                                            \
    _mm512_ternarylogic_epi64(_mm512_maskz_ror_epi64(0xff, v, r1), _mm512_maskz_ror_epi64(0xff, v, r2), \
                              _mm512_maskz_srli_epi64(0xff, v, s), 0x96)
#define S512_ZK(kp) _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128((const __m128i *)(kp)))

// The word pair sixteen words on from the one in x[r] (r constant so that
// x stays in registers), stored with its K from kp at out.
#define S512_ZSTEP(r, out, kp)                                                                       \
    do {                                                                                             \
        __m512i s0 = S512_ZSIG(_mm512_alignr_epi8(x[((r) + 1) & 7], x[r], 8), 1, 8, 7);              \
        __m512i w7 = _mm512_alignr_epi8(x[((r) + 5) & 7], x[((r) + 4) & 7], 8);                      \
        __m512i s1 = S512_ZSIG(x[((r) + 7) & 7], 19, 61, 6);                                         \
        x[r] = _mm512_add_epi64(_mm512_add_epi64(x[r], s0), _mm512_add_epi64(w7, s1));               \
        _mm512_store_si512((void *)(out), _mm512_add_epi64(x[r], S512_ZK(kp)));                      \
    } while (0)

#define S512_RZ(a, b, c, d, e, f, g, h, i, ab, bc)                                          \
    do {                                                                                    \
        uint64_t t1 = h + q[((i) >> 1) * 8 + ((i) & 1)] + S512_S1(e) + S512_CH(e, f, g);    \
        d += t1;                                                                            \
        ab = a ^ b;                                                                         \
        h = t1 + S512_S0(a) + (b ^ (ab & bc));                                              \
    } while (0)

#define S512_RZ8(i)                                     \
    S512_RZ(a, b, c, d, e, f, g, h, (i) + 0, m0, m1);   \
    S512_RZ(h, a, b, c, d, e, f, g, (i) + 1, m1, m0);   \
    S512_RZ(g, h, a, b, c, d, e, f, (i) + 2, m0, m1);   \
    S512_RZ(f, g, h, a, b, c, d, e, (i) + 3, m1, m0);   \
    S512_RZ(e, f, g, h, a, b, c, d, (i) + 4, m0, m1);   \
    S512_RZ(d, e, f, g, h, a, b, c, (i) + 5, m1, m0);   \
    S512_RZ(c, d, e, f, g, h, a, b, (i) + 6, m0, m1);   \
    S512_RZ(b, c, d, e, f, g, h, a, (i) + 7, m1, m0)

// Words 0-15 of up to four blocks (the last one repeated in the lanes
// beyond cnt) into x, and with their K into out.
__attribute__((target("avx512f,avx512bw"))) inline void sha512_zload(__m512i x[8], uint64_t *out, const uint8_t *p,
                                                                     size_t cnt)
{
    const __m512i bswap =
        _mm512_maskz_broadcast_i32x4(0xffff, _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL));
    const uint8_t *p1 = p + 128 * (cnt > 1), *p2 = p + 128 * (cnt > 2 ? 2 : cnt - 1), *p3 = p + 128 * (cnt - 1);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        __m512i v = _mm512_zextsi128_si512(_mm_loadu_si128((const __m128i *)(p + 16 * k)));
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i *)(p1 + 16 * k)), 1);
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i *)(p2 + 16 * k)), 2);
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i *)(p3 + 16 * k)), 3);
        x[k] = _mm512_shuffle_epi8(v, bswap);
        _mm512_store_si512((void *)(out + 8 * k), _mm512_add_epi64(x[k], S512_ZK(&K[2 * k])));
    }
}

// buf[s][8 * t + 2 * j + h] is W + K of word 2t + h of block j of the group.
__attribute__((target("avx512f,avx512bw,bmi2"))) void sha512_blocks_z(uint64_t st[8], const uint8_t *p, size_t n)
{
    alignas(64) uint64_t buf[2][320];
    __m512i x[8];
    size_t cnt = n < 4 ? n : 4;
    sha512_zload(x, buf[0], p, cnt);
#pragma GCC unroll 32
    for (int t = 8; t < 40; t++) S512_ZSTEP(t & 7, buf[0] + 8 * t, &K[2 * t]);

    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int s = 0;; s ^= 1) {
        // The last group schedules itself once more as its "next" group:
        // wasted, but it keeps the rounds free of a branch.
        const uint8_t *np = p + 128 * cnt;
        size_t ncnt = n - cnt < 4 ? n - cnt : 4;
        if (ncnt == 0) {
            np = p;
            ncnt = cnt;
        }
        uint64_t *nb = buf[s ^ 1];
        sha512_zload(x, nb, np, ncnt);
        for (size_t j = 0; j < cnt; j++) {
            const uint64_t *q = buf[s] + 2 * j;
            uint64_t *o = nb + 64 + 64 * j;
            const uint64_t *kq = K + 16 + 16 * j;
            uint64_t m0, m1 = b ^ c;
            S512_RZ8(0);
            S512_ZSTEP(0, o, kq);
            S512_RZ8(8);
            S512_ZSTEP(1, o + 8, kq + 2);
            S512_RZ8(16);
            S512_ZSTEP(2, o + 16, kq + 4);
            S512_RZ8(24);
            S512_ZSTEP(3, o + 24, kq + 6);
            S512_RZ8(32);
            S512_ZSTEP(4, o + 32, kq + 8);
            S512_RZ8(40);
            S512_ZSTEP(5, o + 40, kq + 10);
            S512_RZ8(48);
            S512_ZSTEP(6, o + 48, kq + 12);
            S512_RZ8(56);
            S512_ZSTEP(7, o + 56, kq + 14);
            S512_RZ8(64);
            S512_RZ8(72);
            (void)m0;
            a = st[0] += a;
            b = st[1] += b;
            c = st[2] += c;
            d = st[3] += d;
            e = st[4] += e;
            f = st[5] += f;
            g = st[6] += g;
            h = st[7] += h;
        }
        n -= cnt;
        if (n == 0) break;
        p += 128 * cnt;
        cnt = ncnt;
    }
}

// Fewer blocks than this go without the four-block set-up (a final or a
// carried-over block); the AVX-512 bit implies what the two-word schedule
// needs.
constexpr size_t SHA512_Z_MIN = 2;

inline void sha512_blocks(uint64_t st[8], const uint8_t *p, size_t n)
{
    int hw = pl_hash_hw_active();
    if ((hw & PL_HASH_HW_AVX512) && n >= SHA512_Z_MIN)
        sha512_blocks_z(st, p, n);
    else if (hw & (PL_HASH_HW_AVX | PL_HASH_HW_AVX512))
        sha512_blocks_v(st, p, n);
    else
        sha512_blocks_c(st, p, n);
}

} // namespace

void pl_sha512_init(pl_sha512_ctx *ctx)
{
    if (ctx == NULL) return;
    ctx->state[0] = 0x6a09e667f3bcc908ULL;
    ctx->state[1] = 0xbb67ae8584caa73bULL;
    ctx->state[2] = 0x3c6ef372fe94f82bULL;
    ctx->state[3] = 0xa54ff53a5f1d36f1ULL;
    ctx->state[4] = 0x510e527fade682d1ULL;
    ctx->state[5] = 0x9b05688c2b3e6c1fULL;
    ctx->state[6] = 0x1f83d9abfb41bd6bULL;
    ctx->state[7] = 0x5be0cd19137e2179ULL;
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->block, 0, sizeof ctx->block);
}

void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, uint64_t len)
{
    if (len == 0) return;
    auto p = (const uint8_t *)data;
    size_t fill = (size_t)(ctx->count[0] >> 3) & 127;
    uint64_t bits = len << 3;
    if ((ctx->count[0] += bits) < bits) ctx->count[1]++;
    ctx->count[1] += len >> 61;

    if (fill != 0) {
        size_t need = 128 - fill;
        if (len < need) {
            memcpy(ctx->block + fill, p, (size_t)len);
            return;
        }
        memcpy(ctx->block + fill, p, need);
        sha512_blocks(ctx->state, ctx->block, 1);
        p += need;
        len -= need;
    }
    if (len >= 128) {
        sha512_blocks(ctx->state, p, (size_t)(len / 128));
        p += len & ~(uint64_t)127;
        len &= 127;
    }
    if (len != 0) memcpy(ctx->block, p, (size_t)len);
}

// The count and state words are swapped in place (not in copies): the
// context left behind, and so its saved text, is part of the behaviour.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[PL_SHA512_LEN])
{
    if (out == NULL) return;
    uint8_t *b = ctx->block;
    size_t fill = (size_t)(ctx->count[0] >> 3) & 127;
    ctx->count[0] = __builtin_bswap64(ctx->count[0]);
    ctx->count[1] = __builtin_bswap64(ctx->count[1]);
    b[fill++] = 0x80;
    if (fill > 112) {
        memset(b + fill, 0, 128 - fill);
        sha512_blocks(ctx->state, b, 1);
        fill = 0;
    }
    memset(b + fill, 0, 112 - fill);
    memcpy(b + 112, &ctx->count[1], 8);
    memcpy(b + 120, &ctx->count[0], 8);
    sha512_blocks(ctx->state, b, 1);
    for (int i = 0; i < 8; i++) ctx->state[i] = __builtin_bswap64(ctx->state[i]);
    memcpy(out, ctx->state, PL_SHA512_LEN);
}

void pl_sha512_calc(const void *data, uint64_t len, uint8_t out[PL_SHA512_LEN])
{
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, out);
}
