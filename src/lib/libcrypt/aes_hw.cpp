// AES-256 on the processor's AES instructions, and the XTS kernels built on
// them. Only called once cpu_has_aes() said yes; the functions carry their
// own target attribute, so the rest of the build needs no special flags.
//
// Throughput comes from keeping eight independent blocks in flight: one
// AESENC has a latency of several cycles but more than one can start per
// cycle, so a single block at a time would leave the units mostly idle.
#include <immintrin.h>

#include "aes_imp.h"
#include "crypt.h"

#define AESNI __attribute__((target("aes,sse4.1")))

namespace {

constexpr int kLanes = 8;

AESNI inline __m128i ld(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
AESNI inline void st(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
AESNI inline __m128i rk(const uint8_t *schedule, int r) { return ld(schedule + 16 * r); }

template <bool Dec>
AESNI inline __m128i round(__m128i x, __m128i k)
{
    return Dec ? _mm_aesdec_si128(x, k) : _mm_aesenc_si128(x, k);
}

template <bool Dec>
AESNI inline __m128i last(__m128i x, __m128i k)
{
    return Dec ? _mm_aesdeclast_si128(x, k) : _mm_aesenclast_si128(x, k);
}

// N blocks in place, each round key loaded once for the whole group.
template <bool Dec, int N>
AESNI inline void blocks_n(const uint8_t *ks, uint8_t *p)
{
    __m128i x[N];
    __m128i k = rk(ks, 0);
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) x[i] = _mm_xor_si128(ld(p + 16 * i), k);
#pragma GCC unroll 14
    for (int r = 1; r < AES_ROUNDS; r++) {
        k = rk(ks, r);
#pragma GCC unroll 16
        for (int i = 0; i < N; i++) x[i] = round<Dec>(x[i], k);
    }
    k = rk(ks, AES_ROUNDS);
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) st(p + 16 * i, last<Dec>(x[i], k));
}

// The tweak times x in GF(2^128), little-endian: each 64-bit half shifts
// left by one, the low half's top bit carries into the high half, and the
// high half's top bit folds back as 0x87 into byte 0.
AESNI inline __m128i mul_alpha(__m128i t)
{
    const __m128i poly = _mm_set_epi32(0, 1, 0, 0x87);
    __m128i carry = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x13);
    return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(carry, poly));
}

// n blocks (at most one unit) under the tweak t of their first block.
// The tweak XORs fold into round key 0 and into the last round, which ends
// with an XOR of its key anyway, so they cost no extra pass over the data.
template <bool Dec>
AESNI inline uint8_t *xts_unit(uint8_t *p, size_t n, __m128i t, const uint8_t *ks)
{
    while (n >= kLanes) {
        // Hide the schedule's identity from the optimiser, or it keeps all
        // 15 round keys in registers across iterations and spills the
        // blocks instead; a key read from the cache once per round is free.
        asm("" : "+r"(ks));
        const __m128i k0 = rk(ks, 0), kl = rk(ks, AES_ROUNDS);
        __m128i x[kLanes], tl[kLanes];
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; i++) {
            x[i] = _mm_xor_si128(ld(p + 16 * i), _mm_xor_si128(t, k0));
            tl[i] = _mm_xor_si128(t, kl);
            t = mul_alpha(t);
        }
#pragma GCC unroll 13
        for (int r = 1; r < AES_ROUNDS; r++) {
            const __m128i k = rk(ks, r);
#pragma GCC unroll 8
            for (int i = 0; i < kLanes; i++) x[i] = round<Dec>(x[i], k);
        }
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; i++) st(p + 16 * i, last<Dec>(x[i], tl[i]));
        p += 16 * kLanes;
        n -= kLanes;
    }
    const __m128i k0 = rk(ks, 0), kl = rk(ks, AES_ROUNDS);
    for (; n; n--, p += 16) {
        __m128i x = _mm_xor_si128(ld(p), _mm_xor_si128(t, k0));
#pragma GCC unroll 13
        for (int r = 1; r < AES_ROUNDS; r++) x = round<Dec>(x, rk(ks, r));
        st(p, last<Dec>(x, _mm_xor_si128(t, kl)));
        t = mul_alpha(t);
    }
    return p;
}

// Whole XTS pass. The first tweaks of up to eight units are encrypted
// together ahead of their data, so no unit waits on the full latency of
// its own tweak encryption. Whole units go to the 256-bit form when the
// key set-up chose it.
template <bool Dec>
AESNI void xts_hw(uint8_t *p, size_t nblocks, uint64_t unit, const uint8_t *tweak_enc, const uint8_t *ks)
{
    alignas(16) uint8_t seeds[kLanes][16];
    const bool wide = g_cipher_wide.load(std::memory_order_relaxed);
    while (nblocks) {
        size_t nu = (nblocks + CIPHER_UNIT_BLOCKS - 1) / CIPHER_UNIT_BLOCKS;
        if (nu > (size_t)kLanes) nu = kLanes;
        for (int i = 0; i < kLanes; i++) st(seeds[i], _mm_set_epi64x(0, (long long)(unit + (uint64_t)i)));
        asm("" : "+r"(tweak_enc), "+r"(ks));  // as in xts_unit: keys stay in memory
        blocks_n<false, kLanes>(tweak_enc, seeds[0]);
        for (size_t u = 0; u < nu; u++) {
            size_t n = nblocks < CIPHER_UNIT_BLOCKS ? nblocks : CIPHER_UNIT_BLOCKS;
            if (wide && n == CIPHER_UNIT_BLOCKS) {
                (Dec ? xts_vaes_unit_decrypt : xts_vaes_unit_encrypt)(p, seeds[u], ks);
                p += CIPHER_UNIT_SIZE;
            } else {
                p = xts_unit<Dec>(p, n, ld(seeds[u]), ks);
            }
            nblocks -= n;
        }
        unit += nu;
    }
    secure_wipe(seeds, sizeof seeds);
}

}  // namespace

AESNI void aes_hw_cpu_encrypt(const uint8_t *schedule, void *block)
{
    blocks_n<false, 1>(schedule, (uint8_t *)block);
}

AESNI void aes_hw_cpu_decrypt(const uint8_t *schedule, void *block)
{
    blocks_n<true, 1>(schedule, (uint8_t *)block);
}

AESNI void aes_hw_cpu_encrypt_32_blocks(const uint8_t *schedule, void *blocks)
{
    uint8_t *p = (uint8_t *)blocks;
    for (int g = 0; g < CIPHER_UNIT_BLOCKS; g += kLanes) blocks_n<false, kLanes>(schedule, p + 16 * g);
}

AESNI void aes_hw_cpu_decrypt_32_blocks(const uint8_t *schedule, void *blocks)
{
    uint8_t *p = (uint8_t *)blocks;
    for (int g = 0; g < CIPHER_UNIT_BLOCKS; g += kLanes) blocks_n<true, kLanes>(schedule, p + 16 * g);
}

void xts_hw_encrypt(uint8_t *p, size_t nblocks, uint64_t unit, const uint8_t *tweak_enc, const uint8_t *data)
{
    xts_hw<false>(p, nblocks, unit, tweak_enc, data);
}

void xts_hw_decrypt(uint8_t *p, size_t nblocks, uint64_t unit, const uint8_t *tweak_enc, const uint8_t *data)
{
    xts_hw<true>(p, nblocks, unit, tweak_enc, data);
}
