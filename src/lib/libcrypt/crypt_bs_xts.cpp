// One XTS pass on the calling thread: 512-byte data units, each with its
// own tweak (the unit number, little-endian, encrypted with the encryption
// schedule), advanced by a multiplication by x after every 16-byte block.
// A trailing piece shorter than a block is left as it is.
#include "aes_imp.h"
#include "crypt.h"

namespace {

void tweak_mul_x(uint8_t t[16])
{
    uint64_t lo, hi;
    memcpy(&lo, t, 8);
    memcpy(&hi, t + 8, 8);
    const uint64_t fold = (hi >> 63) ? 0x87 : 0;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ fold;
    memcpy(t, &lo, 8);
    memcpy(t + 8, &hi, 8);
}

inline void xor16(uint8_t *d, const uint8_t *s)
{
    for (int i = 0; i < 16; i++) d[i] ^= s[i];
}

// Block by block through the dispatch; used when the AES instructions are
// off, and for cipher ids the dispatch does not know (whose blocks then
// come out unchanged, as the dispatch leaves them alone).
template <bool Dec>
void xts_blocks(uint8_t *p, size_t nblocks, uint64_t unit, int cipher_id, const uint8_t *tweak_enc,
                const uint8_t *key_area)
{
    alignas(16) uint8_t t[16];
    for (; nblocks; unit++) {
        memcpy(t, &unit, 8);
        memset(t + 8, 0, 8);
        cipher_block_encrypt(cipher_id, t, tweak_enc);  // the tweak is always encrypted
        size_t n = nblocks < CIPHER_UNIT_BLOCKS ? nblocks : CIPHER_UNIT_BLOCKS;
        nblocks -= n;
        for (; n; n--, p += 16) {
            xor16(p, t);
            if (Dec)
                cipher_block_decrypt(cipher_id, p, key_area);
            else
                cipher_block_encrypt(cipher_id, p, key_area);
            xor16(p, t);
            tweak_mul_x(t);
        }
    }
    secure_wipe(t, sizeof t);
}

}  // namespace

void xts_pass_imp(bool dec, void *buf, int64_t len, uint64_t unit, int cipher_id, const uint8_t *tweak_enc,
                  const uint8_t *key_area)
{
    if (!buf || len < AES_BLOCK_SIZE) return;
    uint8_t *p = (uint8_t *)buf;
    const size_t nblocks = (size_t)len / AES_BLOCK_SIZE;
    if (cipher_use_hw_batch(cipher_id)) {
        if (dec)
            xts_hw_decrypt(p, nblocks, unit, tweak_enc, key_area + AES_SCHEDULE_SIZE);
        else
            xts_hw_encrypt(p, nblocks, unit, tweak_enc, key_area);
    } else if (dec) {
        xts_blocks<true>(p, nblocks, unit, cipher_id, tweak_enc, key_area);
    } else {
        xts_blocks<false>(p, nblocks, unit, cipher_id, tweak_enc, key_area);
    }
}

void xts_encrypt(void *buf, int64_t len, uint64_t unit, int cipher_id, const uint8_t *key_area)
{
    xts_pass_imp(false, buf, len, unit, cipher_id, key_area, key_area);
}

void xts_decrypt(void *buf, int64_t len, uint64_t unit, int cipher_id, const uint8_t *key_area)
{
    xts_pass_imp(true, buf, len, unit, cipher_id, key_area, key_area);
}
