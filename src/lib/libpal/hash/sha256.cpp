// SHA-256 (FIPS 180-4), and the probe of the processor extensions the
// block functions of this module use.
#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "pal.h"

// Hashes messages in 64-byte blocks and decides which processor extensions the hash code may use.
// Update tops up a partly filled block, hashes whole blocks directly from the caller's memory and
// keeps the rest; final sends the padding and length through that same path. Three interchangeable
// block functions do the compression, and sha256_blocks picks one per call from the shared g_hw
// value. That value is probed on first use, or set by pl_hash_hw_allow, and also steers the SHA-1
// and SHA-512 code.
static_assert(std::endian::native == std::endian::little, "words are byte-swapped on load and store");

namespace {

// -1 not probed yet, else the PL_HASH_HW_* bits in use.
std::atomic<int> g_hw{-1};

int cpu_features(void)
{
    int f = 0;
    unsigned a, b, c, d;
    // The SHA block functions also use SSSE3 and SSE4.1 shuffles, blends and extracts, so the SHA
    // bit alone is not enough. Leaf 7 is read only after checking that it exists, since
    // __cpuid_count does no such check itself.
    if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_1) && (c & bit_SSSE3) && __get_cpuid_max(0, NULL) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (b & bit_SHA) f |= PL_HASH_HW_SHA;
    }
    // The library's probe also checks that the system saves the AVX state.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi2")) f |= PL_HASH_HW_AVX;
    // AVX and BMI2 are required here too, because SHA-512 falls back to its AVX function for short
    // runs when just this bit is set.
    if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw"))
        f |= PL_HASH_HW_AVX512;
    if (__builtin_cpu_supports("avx2")) f |= PL_HASH_HW_AVX2;
    return f;
}

// The alignment matters: groups of four constants are read with _mm_load_si128, which faults on an
// address that is not a multiple of 16.
alignas(64) const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t ror(uint32_t x, int n)
{
    // n must be 1 to 31, or one of the shifts reaches the full width and is undefined.
    return (x >> n) | (x << (32 - n));
}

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

#define S256_S0(x) (ror(x, 2) ^ ror(x, 13) ^ ror(x, 22))
#define S256_S1(x) (ror(x, 6) ^ ror(x, 11) ^ ror(x, 25))
#define S256_s0(x) (ror(x, 7) ^ ror(x, 18) ^ ((x) >> 3))
#define S256_s1(x) (ror(x, 17) ^ ror(x, 19) ^ ((x) >> 10))
// Takes the bit of f where e is 1 and of g where e is 0, without needing the complement of e.
#define S256_CH(e, f, g) ((g) ^ ((e) & ((f) ^ (g))))
#define S256_MAJ(a, b, c) (((a) & (b)) | ((c) & ((a) | (b))))

#define S256_W0(i) (w[i] = load_be32(p + 4 * (i)))
// The slot still holds word i - 16, hence the +=. For i = 16 this is w[0] += s1(w[14]) + w[9] +
// s0(w[1]). Words must be made in order, once each, as each one overwrites its oldest input.
#define S256_W(i)                                                                              \
    (w[(i) & 15] += S256_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + S256_s0(w[((i) + 1) & 15]))

// Only d and h are written; h becomes the new a, so the next round shifts the names rather than
// the values. W is expanded once because it modifies the ring.
#define S256_R(a, b, c, d, e, f, g, h, i, W)                    \
    do {                                                        \
        uint32_t t1 = h + S256_S1(e) + S256_CH(e, f, g) + K[i] + W(i); \
        d += t1;                                                \
        h = t1 + S256_S0(a) + S256_MAJ(a, b, c);                \
    } while (0)

// Eight turns bring the names back to their starting places, so these groups can follow one
// another with the same arguments.
#define S256_R8(i, W)                                \
    S256_R(a, b, c, d, e, f, g, h, (i) + 0, W);      \
    S256_R(h, a, b, c, d, e, f, g, (i) + 1, W);      \
    S256_R(g, h, a, b, c, d, e, f, (i) + 2, W);      \
    S256_R(f, g, h, a, b, c, d, e, (i) + 3, W);      \
    S256_R(e, f, g, h, a, b, c, d, (i) + 4, W);      \
    S256_R(d, e, f, g, h, a, b, c, (i) + 5, W);      \
    S256_R(c, d, e, f, g, h, a, b, (i) + 6, W);      \
    S256_R(b, c, d, e, f, g, h, a, (i) + 7, W)

void sha256_blocks_c(uint32_t st[8], const uint8_t *p, size_t n)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n > 0; n--, p += 64) {
        uint32_t w[16];
        S256_R8(0, S256_W0);
        S256_R8(8, S256_W0);
        S256_R8(16, S256_W);
        S256_R8(24, S256_W);
        S256_R8(32, S256_W);
        S256_R8(40, S256_W);
        S256_R8(48, S256_W);
        S256_R8(56, S256_W);
        // Adds the block's starting value and reloads the working variable in one step, ready for
        // the next block.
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

// sha256rnds2 does two rounds on the ABEF/CDGH halves. Group g (four
// rounds) uses schedule words 4g..4g+3 in m[g % 4]; msg1 and msg2 prepare
// the words of group g + 3 and g + 1.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_ni(uint32_t st[8], const uint8_t *p, size_t n)
{
    // Swaps bytes within each word but keeps the word order, so the earliest word is in the lowest
    // lane, unlike the full reversal used for SHA-1.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The letters at the right name lanes from highest to lowest. The shuffles regroup the stored
    // a..h order into the two halves sha256rnds2 works on; the end of the function undoes them.
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&st[0]), 0xb1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&st[4]), 0x1b); // EFGH
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                          // ABEF
    s1 = _mm_blend_epi16(s1, t, 0xf0);                                               // CDGH
    for (; n > 0; n--, p += 64) {
        const __m128i s0_save = s0, s1_save = s1;
        __m128i m[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            if (g < 4) m[g] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * g)), bswap);
            __m128i msg = _mm_add_epi32(m[g & 3], _mm_load_si128((const __m128i *)&K[4 * g]));
            // Uses the low two words of msg and returns the new ABEF in s1; the old ABEF in s0 now
            // serves as CDGH. The second call swaps the roles back, so each group ends with s0 as
            // ABEF.
            s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
            if (g >= 3 && g <= 14) {
                __m128i &nx = m[(g + 1) & 3];
                // Adds the words seven back. In group 3, for words 16-19, the alignr joins words
                // 8-11 and 12-15 into 9-12. It needs m[(g + 3) & 3] unmodified, so it must come
                // before the msg1 below, which overwrites that register.
                nx = _mm_add_epi32(nx, _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4));
                nx = _mm_sha256msg2_epu32(nx, m[g & 3]);
            }
            // 0x0e brings the upper two words of msg down to the lanes the instruction reads.
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
            if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
        }
        s0 = _mm_add_epi32(s0, s0_save);
        s1 = _mm_add_epi32(s1, s1_save);
    }
    t = _mm_shuffle_epi32(s0, 0x1b);                      // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xb1);                     // DCHG
    _mm_storeu_si128((__m128i *)&st[0], _mm_blend_epi16(t, s1, 0xf0)); // DCBA
    _mm_storeu_si128((__m128i *)&st[4], _mm_alignr_epi8(s1, t, 8));    // HGFE
}

// For processors without the SHA instructions: the portable rounds with
// the message schedule on the vector unit, four words per step, W + K
// staged on the stack sixteen rounds ahead (BMI2's rorx in the rounds).
// x[0..3] hold the last sixteen words; sigma1 of the step's own first two
// words is needed for its last two, so that half is done second.
#define S256_VROR(x, n) _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - (n)))
#define S256_Vs0(x) _mm_xor_si128(_mm_xor_si128(S256_VROR(x, 7), S256_VROR(x, 18)), _mm_srli_epi32(x, 3))
#define S256_Vs1(x) _mm_xor_si128(_mm_xor_si128(S256_VROR(x, 17), S256_VROR(x, 19)), _mm_srli_epi32(x, 10))
// For k = 0 on the first pass, x[0] (words 0-3) gains sigma0 of words 1-4, words 9-12, and sigma1
// of words 14 and 15 in its low half. That completes words 16 and 17, whose sigma1 then goes into
// the high half for 18 and 19.
#define S256_VSTEP(k)                                                                            \
    do {                                                                                         \
        __m128i t = _mm_add_epi32(x[(k) & 3], S256_Vs0(_mm_alignr_epi8(x[((k) + 1) & 3], x[(k) & 3], 4))); \
        t = _mm_add_epi32(t, _mm_alignr_epi8(x[((k) + 3) & 3], x[((k) + 2) & 3], 4));              \
        t = _mm_add_epi32(t, _mm_srli_si128(S256_Vs1(x[((k) + 3) & 3]), 8));                       \
        x[(k) & 3] = _mm_add_epi32(t, _mm_slli_si128(S256_Vs1(t), 8));                             \
    } while (0)

// Same round as S256_R, but word and constant come already added from wk, indexed modulo 16.
#define S256_RV(a, b, c, d, e, f, g, h, i)                             \
    do {                                                               \
        uint32_t t1 = h + S256_S1(e) + S256_CH(e, f, g) + wk[(i) & 15]; \
        d += t1;                                                       \
        h = t1 + S256_S0(a) + S256_MAJ(a, b, c);                       \
    } while (0)

// Four rounds and one schedule step, then the step's W + K staged.
#define S256_V4(k, a, b, c, d, e, f, g, h)                                                                   \
    S256_VSTEP(k);                                                                                       \
    S256_RV(a, b, c, d, e, f, g, h, r + 4 * (k));                                                        \
    S256_RV(h, a, b, c, d, e, f, g, r + 4 * (k) + 1);                                                    \
    S256_RV(g, h, a, b, c, d, e, f, r + 4 * (k) + 2);                                                    \
    S256_RV(f, g, h, a, b, c, d, e, r + 4 * (k) + 3);                                                    \
    _mm_store_si128((__m128i *)&wk[4 * (k)], _mm_add_epi32(x[k], _mm_load_si128((const __m128i *)&K[r + 16 + 4 * (k)])))

__attribute__((target("avx,bmi2"))) void sha256_blocks_v(uint32_t st[8], const uint8_t *p, size_t n)
{
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n > 0; n--, p += 64) {
        // Aligned for _mm_store_si128. Each slot is read by its round before S256_V4 overwrites it
        // with the sum for sixteen rounds later: wk[0..3] serves rounds 0-3, then holds the values
        // for rounds 16-19.
        alignas(16) uint32_t wk[16];
        __m128i x[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            x[k] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * k)), bswap);
            _mm_store_si128((__m128i *)&wk[4 * k], _mm_add_epi32(x[k], _mm_load_si128((const __m128i *)&K[4 * k])));
        }
#pragma GCC unroll 3
        // Three passes run rounds 0-47 and stage sums up to round 63; a fourth would read past the
        // end of K. The last sixteen rounds therefore run below without schedule steps.
        for (int r = 0; r < 48; r += 16) {
            S256_V4(0, a, b, c, d, e, f, g, h);
            // Four rounds turn the names by half a circle, so the odd steps start from e and the
            // even ones from a.
            S256_V4(1, e, f, g, h, a, b, c, d);
            S256_V4(2, a, b, c, d, e, f, g, h);
            S256_V4(3, e, f, g, h, a, b, c, d);
        }
        S256_RV(a, b, c, d, e, f, g, h, 48);
        S256_RV(h, a, b, c, d, e, f, g, 49);
        S256_RV(g, h, a, b, c, d, e, f, 50);
        S256_RV(f, g, h, a, b, c, d, e, 51);
        S256_RV(e, f, g, h, a, b, c, d, 52);
        S256_RV(d, e, f, g, h, a, b, c, 53);
        S256_RV(c, d, e, f, g, h, a, b, 54);
        S256_RV(b, c, d, e, f, g, h, a, 55);
        S256_RV(a, b, c, d, e, f, g, h, 56);
        S256_RV(h, a, b, c, d, e, f, g, 57);
        S256_RV(g, h, a, b, c, d, e, f, 58);
        S256_RV(f, g, h, a, b, c, d, e, 59);
        S256_RV(e, f, g, h, a, b, c, d, 60);
        S256_RV(d, e, f, g, h, a, b, c, 61);
        S256_RV(c, d, e, f, g, h, a, b, 62);
        S256_RV(b, c, d, e, f, g, h, a, 63);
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

inline void sha256_blocks(uint32_t st[8], const uint8_t *p, size_t n)
{
    int hw = pl_hash_hw_active();
    // The SHA instructions are preferred when both bits are set. The AVX bit is set only together
    // with BMI2, so it covers all that sha256_blocks_v is compiled for.
    if (hw & PL_HASH_HW_SHA)
        sha256_blocks_ni(st, p, n);
    else if (hw & PL_HASH_HW_AVX)
        sha256_blocks_v(st, p, n);
    else
        sha256_blocks_c(st, p, n);
}

// The 0x80 marker followed by zeros. Final takes at most 64 bytes of it.
const uint8_t padding[128] = {0x80};

} // namespace

int pl_hash_hw_active(void)
{
    // Relaxed order is enough, as the integer stands alone and no other data is published through
    // it. Threads that race on the first call may each probe, but they all return the value that
    // ended up stored.
    int v = g_hw.load(std::memory_order_relaxed);
    if (v < 0) {
        v = cpu_features();
        int expect = -1;
        // A concurrent pl_hash_hw_allow wins over the probe.
        if (!g_hw.compare_exchange_strong(expect, v, std::memory_order_relaxed)) v = expect;
    }
    return v;
}

int pl_hash_hw_allow(int mask)
{
    // Masking with a fresh probe means a bit the processor lacks can never be switched on, and a
    // later call can widen the set again. A mask of 0 forces the portable code.
    int v = mask & cpu_features();
    g_hw.store(v, std::memory_order_relaxed);
    return v;
}

void pl_sha256_init(pl_sha256_ctx *ctx)
{
    ctx->bits = 0;
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
    // The block buffer is left unset, since used = 0 means nothing in it is read before being
    // written.
    ctx->used = 0;
}

void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, uint32_t len)
{
    // Returns before data is touched, so a null pointer is fine with a zero length.
    if (len == 0) return;
    auto p = (const uint8_t *)data;
    // Widened before the shift, because a len of 2^29 or more would lose its top bits in 32-bit
    // arithmetic.
    ctx->bits += (uint64_t)len << 3;
    // A restored context never holds 64 or more here; the mask keeps a
    // corrupted one inside the block all the same.
    uint32_t fill = ctx->used & 63;
    if (fill != 0) {
        // With 60 bytes held and len 100, need is 4: those complete the buffered block, one whole
        // block is hashed from the caller's memory, and the last 32 bytes are kept.
        uint32_t need = 64 - fill;
        if (len < need) {
            memcpy(ctx->block + fill, p, len);
            ctx->used = fill + len;
            return;
        }
        memcpy(ctx->block + fill, p, need);
        sha256_blocks(ctx->state, ctx->block, 1);
        p += need;
        len -= need;
    }
    if (len >= 64) {
        sha256_blocks(ctx->state, p, len / 64);
        p += len & ~63u;
        len &= 63;
    }
    if (len != 0) memcpy(ctx->block, p, len);
    ctx->used = len;
}

void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[PL_SHA256_LEN])
{
    // The count is saved first because the padding goes through pl_sha256_update, which adds its
    // own length to bits.
    uint8_t count[8];
    store_be32(count, (uint32_t)(ctx->bits >> 32));
    store_be32(count + 4, (uint32_t)ctx->bits);
    uint32_t used = ctx->used & 63;
    // Pads to 56 bytes modulo 64, leaving exactly eight for the count. With 55 bytes held one byte
    // is enough; with 56 the marker leaves no room, so 64 bytes are added and the count ends a
    // second block.
    pl_sha256_update(ctx, padding, used < 56 ? 56 - used : 120 - used);
    pl_sha256_update(ctx, count, 8);
    // A null out still finishes the hash, leaving the result in state. The context is not reset
    // here, so it needs init before the next message.
    if (out == NULL) return;
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->state[i]);
}

void pl_sha256_calc(const void *data, uint32_t len, uint8_t out[PL_SHA256_LEN])
{
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, out);
}
