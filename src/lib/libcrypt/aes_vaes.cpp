// One whole XTS data unit on the 256-bit AES instructions (VAES): two
// blocks per instruction, eight registers of two blocks in flight, which
// keeps both AES pipes of current processors busy where the 128-bit form
// is limited to one block per instruction. Used only when the processor
// and the operating system support the 256-bit registers (cpu_has_vaes),
// for units of exactly 32 blocks; the bytes are those of the 128-bit form.
//
// The tweaks of a group of 16 blocks are computed side by side from the
// group's first pair as multiplications by x^2, x^4 ... x^14, each one a
// shift with the bits that leave the top folded back by a carry-less
// multiplication with 0x87, instead of a chain of 16 dependent steps.
#include <immintrin.h>

#include "aes_imp.h"
#include "crypt.h"

#define VAES __attribute__((target("aes,avx2,vaes,vpclmulqdq")))

namespace {

VAES inline __m256i round_key(const uint8_t *ks, int r)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(ks + 16 * r)));
}

// Each 128-bit lane times x^J in GF(2^128), little-endian, 1 <= J < 56:
// both 64-bit halves shift left by J, the low half's top J bits move into
// the high half, and the high half's top J bits times the field's
// polynomial (0x87, carry-less) go into the low half.
template <int J>
VAES inline __m256i mul_xj(__m256i t)
{
    const __m256i poly = _mm256_set_epi64x(0, 0x87, 0, 0x87);
    const __m256i top = _mm256_srli_epi64(t, 64 - J);
    const __m256i fold = _mm256_clmulepi64_epi128(top, poly, 0x01);
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi64(t, J), _mm256_slli_si256(top, 8)), fold);
}

template <bool Dec>
VAES inline __m256i round(__m256i x, __m256i k)
{
    return Dec ? _mm256_aesdec_epi128(x, k) : _mm256_aesenc_epi128(x, k);
}

template <bool Dec>
VAES inline __m256i last(__m256i x, __m256i k)
{
    return Dec ? _mm256_aesdeclast_epi128(x, k) : _mm256_aesenclast_epi128(x, k);
}

// 16 blocks whose first two tweaks are the pair t. The tweak XORs fold
// into round key 0 and the last round, as in the 128-bit form.
template <bool Dec>
VAES inline void group16(uint8_t *p, __m256i t, const uint8_t *ks)
{
    __m256i tw[8] = {t,              mul_xj<2>(t),  mul_xj<4>(t),  mul_xj<6>(t),
                     mul_xj<8>(t),   mul_xj<10>(t), mul_xj<12>(t), mul_xj<14>(t)};
    __m256i x[8];
    const __m256i k0 = round_key(ks, 0);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        x[i] = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(p + 32 * i)), _mm256_xor_si256(tw[i], k0));
#pragma GCC unroll 13
    for (int r = 1; r < AES_ROUNDS; r++) {
        const __m256i k = round_key(ks, r);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) x[i] = round<Dec>(x[i], k);
    }
    const __m256i kl = round_key(ks, AES_ROUNDS);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) _mm256_storeu_si256((__m256i *)(p + 32 * i), last<Dec>(x[i], _mm256_xor_si256(tw[i], kl)));
    secure_wipe(tw, sizeof tw);
}

template <bool Dec>
VAES void unit32(uint8_t *p, const uint8_t first_tweak[16], const uint8_t *ks)
{
    const __m128i t = _mm_loadu_si128((const __m128i *)first_tweak);
    const __m256i t0 = _mm256_broadcastsi128_si256(t);
    // [t, t * x]: the lanes of t0 times x^0 and x^1.
    const __m256i top = _mm256_srli_epi64(t0, 63);
    const __m256i fold = _mm256_clmulepi64_epi128(top, _mm256_set_epi64x(0, 0x87, 0, 0x87), 0x01);
    const __m256i t0x = _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi64(t0, 1), _mm256_slli_si256(top, 8)), fold);
    __m256i pair = _mm256_blend_epi32(t0, t0x, 0xF0);
    group16<Dec>(p, pair, ks);
    group16<Dec>(p + 256, mul_xj<16>(pair), ks);
}

}  // namespace

void xts_vaes_unit_encrypt(uint8_t *p, const uint8_t first_tweak[16], const uint8_t *enc_schedule)
{
    unit32<false>(p, first_tweak, enc_schedule);
}

void xts_vaes_unit_decrypt(uint8_t *p, const uint8_t first_tweak[16], const uint8_t *dec_schedule)
{
    unit32<true>(p, first_tweak, dec_schedule);
}
