// AES (FIPS-197) in portable code: the key expansion for 256-bit keys, the
// decryption schedule of the equivalent inverse cipher, and the 32-bit
// table form of the cipher and its inverse.
//
// The tables are computed at compile time from the field arithmetic, so no
// hand-typed constant can be wrong. Words are little-endian: byte 0 of a
// column (row 0) is the low byte, which keeps a schedule's bytes in the
// order of the standard and of the AES instructions.
#include <cstring>

#include "aes_imp.h"
#include "crypt.h"

namespace {

constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}

constexpr uint8_t gf_inv(uint8_t a)
{
    if (a == 0) return 0;
    // a^254 = a^-1 in GF(2^8)
    uint8_t r = 1, p = a;
    for (int e = 254; e; e >>= 1) {
        if (e & 1) r = gf_mul(r, p);
        p = gf_mul(p, p);
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }

struct aes_tables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    uint32_t te[4][256];  // SubBytes + MixColumns contribution of row r
    uint32_t td[4][256];  // InvSubBytes + InvMixColumns contribution of row r
};

constexpr uint32_t rotl32(uint32_t x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

constexpr aes_tables make_tables()
{
    aes_tables t{};
    for (int i = 0; i < 256; i++) {
        uint8_t b = gf_inv((uint8_t)i);
        uint8_t s = (uint8_t)(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
        t.sbox[i] = s;
        t.inv_sbox[s] = (uint8_t)i;
    }
    for (int i = 0; i < 256; i++) {
        uint8_t s = t.sbox[i], si = t.inv_sbox[i];
        // Column (2,1,1,3) of MixColumns and (e,9,d,b) of InvMixColumns,
        // row 0 in the low byte; the other rows are rotations.
        uint32_t e0 = (uint32_t)gf_mul(s, 2) | (uint32_t)s << 8 | (uint32_t)s << 16 | (uint32_t)gf_mul(s, 3) << 24;
        uint32_t d0 = (uint32_t)gf_mul(si, 14) | (uint32_t)gf_mul(si, 9) << 8 | (uint32_t)gf_mul(si, 13) << 16 |
                      (uint32_t)gf_mul(si, 11) << 24;
        for (int r = 0; r < 4; r++) {
            t.te[r][i] = rotl32(e0, 8 * r);
            t.td[r][i] = rotl32(d0, 8 * r);
        }
    }
    return t;
}

constexpr aes_tables T = make_tables();

// FIPS-197 appendix values, checked at compile time.
static_assert(T.sbox[0x00] == 0x63 && T.sbox[0x53] == 0xed && T.sbox[0xff] == 0x16);
static_assert(T.inv_sbox[0x63] == 0x00 && T.te[0][0] == 0xa56363c6u);

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read as little-endian");

inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

inline uint32_t sub_word(uint32_t w)
{
    return (uint32_t)T.sbox[w & 0xff] | (uint32_t)T.sbox[(w >> 8) & 0xff] << 8 |
           (uint32_t)T.sbox[(w >> 16) & 0xff] << 16 | (uint32_t)T.sbox[w >> 24] << 24;
}

inline uint32_t inv_mix_word(uint32_t w)
{
    uint8_t a[4] = {(uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24)};
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t v = (uint8_t)(gf_mul(a[i], 14) ^ gf_mul(a[(i + 1) & 3], 11) ^ gf_mul(a[(i + 2) & 3], 13) ^
                              gf_mul(a[(i + 3) & 3], 9));
        r |= (uint32_t)v << (8 * i);
    }
    return r;
}

inline int schedule_rounds(const uint8_t *schedule)
{
    uint32_t w = load32(schedule + AES_SCHEDULE_ROUNDS_OFF) & 0xff;
    return (w == 160 || w == 192 || w == 224) ? (int)(w / 16) : -1;
}

}  // namespace

int aes_key_schedule_enc(const void *key, uint8_t *schedule)
{
    const uint8_t *k = (const uint8_t *)key;
    uint32_t w[60];
    for (int i = 0; i < 8; i++) w[i] = load32(k + 4 * i);
    uint8_t rcon = 1;
    for (int i = 8; i < 60; i++) {
        uint32_t t = w[i - 1];
        if (i % 8 == 0) {
            t = sub_word((t >> 8) | (t << 24)) ^ rcon;  // RotWord, SubWord, Rcon
            rcon = gf_mul(rcon, 2);
        } else if (i % 8 == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - 8] ^ t;
    }
    for (int i = 0; i < 60; i++) store32(schedule + 4 * i, w[i]);
    store32(schedule + AES_SCHEDULE_ROUNDS_OFF, 16 * AES_ROUNDS);
    secure_wipe(w, sizeof w);
    return 0;
}

int aes_key_schedule_dec(const void *key, uint8_t *schedule)
{
    uint8_t enc[AES_SCHEDULE_SIZE];
    aes_key_schedule_enc(key, enc);
    memcpy(schedule, enc + 16 * AES_ROUNDS, 16);
    for (int r = 1; r < AES_ROUNDS; r++)
        for (int c = 0; c < 4; c++)
            store32(schedule + 16 * r + 4 * c, inv_mix_word(load32(enc + 16 * (AES_ROUNDS - r) + 4 * c)));
    memcpy(schedule + 16 * AES_ROUNDS, enc, 16);
    store32(schedule + AES_SCHEDULE_ROUNDS_OFF, 16 * AES_ROUNDS);
    secure_wipe(enc, sizeof enc);
    return 0;
}

int aes_encrypt(const void *in, void *out, const uint8_t *schedule)
{
    const int nr = schedule_rounds(schedule);
    if (nr < 0) return -1;
    const uint8_t *src = (const uint8_t *)in;
    const uint8_t *rk = schedule;
    uint32_t s0 = load32(src) ^ load32(rk), s1 = load32(src + 4) ^ load32(rk + 4);
    uint32_t s2 = load32(src + 8) ^ load32(rk + 8), s3 = load32(src + 12) ^ load32(rk + 12);
    // Output column j takes row r from input column j + r (ShiftRows).
#define TE_COL(a, b, c, d, k) \
    (T.te[0][(a) & 0xff] ^ T.te[1][((b) >> 8) & 0xff] ^ T.te[2][((c) >> 16) & 0xff] ^ T.te[3][(d) >> 24] ^ load32(k))
    for (int r = 1; r < nr; r++) {
        rk += 16;
        uint32_t t0 = TE_COL(s0, s1, s2, s3, rk);
        uint32_t t1 = TE_COL(s1, s2, s3, s0, rk + 4);
        uint32_t t2 = TE_COL(s2, s3, s0, s1, rk + 8);
        uint32_t t3 = TE_COL(s3, s0, s1, s2, rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
#undef TE_COL
    rk += 16;
#define SB_COL(a, b, c, d, k)                                                                          \
    (((uint32_t)T.sbox[(a) & 0xff] | (uint32_t)T.sbox[((b) >> 8) & 0xff] << 8 |                         \
      (uint32_t)T.sbox[((c) >> 16) & 0xff] << 16 | (uint32_t)T.sbox[(d) >> 24] << 24) ^                 \
     load32(k))
    uint8_t *dst = (uint8_t *)out;
    store32(dst, SB_COL(s0, s1, s2, s3, rk));
    store32(dst + 4, SB_COL(s1, s2, s3, s0, rk + 4));
    store32(dst + 8, SB_COL(s2, s3, s0, s1, rk + 8));
    store32(dst + 12, SB_COL(s3, s0, s1, s2, rk + 12));
#undef SB_COL
    return 0;
}

int aes_decrypt(const void *in, void *out, const uint8_t *schedule)
{
    const int nr = schedule_rounds(schedule);
    if (nr < 0) return -1;
    const uint8_t *src = (const uint8_t *)in;
    const uint8_t *rk = schedule;
    uint32_t s0 = load32(src) ^ load32(rk), s1 = load32(src + 4) ^ load32(rk + 4);
    uint32_t s2 = load32(src + 8) ^ load32(rk + 8), s3 = load32(src + 12) ^ load32(rk + 12);
    // Output column j takes row r from input column j - r (InvShiftRows).
#define TD_COL(a, b, c, d, k) \
    (T.td[0][(a) & 0xff] ^ T.td[1][((b) >> 8) & 0xff] ^ T.td[2][((c) >> 16) & 0xff] ^ T.td[3][(d) >> 24] ^ load32(k))
    for (int r = 1; r < nr; r++) {
        rk += 16;
        uint32_t t0 = TD_COL(s0, s3, s2, s1, rk);
        uint32_t t1 = TD_COL(s1, s0, s3, s2, rk + 4);
        uint32_t t2 = TD_COL(s2, s1, s0, s3, rk + 8);
        uint32_t t3 = TD_COL(s3, s2, s1, s0, rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
#undef TD_COL
    rk += 16;
#define ISB_COL(a, b, c, d, k)                                                                         \
    (((uint32_t)T.inv_sbox[(a) & 0xff] | (uint32_t)T.inv_sbox[((b) >> 8) & 0xff] << 8 |                 \
      (uint32_t)T.inv_sbox[((c) >> 16) & 0xff] << 16 | (uint32_t)T.inv_sbox[(d) >> 24] << 24) ^         \
     load32(k))
    uint8_t *dst = (uint8_t *)out;
    store32(dst, ISB_COL(s0, s3, s2, s1, rk));
    store32(dst + 4, ISB_COL(s1, s0, s3, s2, rk + 4));
    store32(dst + 8, ISB_COL(s2, s1, s0, s3, rk + 8));
    store32(dst + 12, ISB_COL(s3, s2, s1, s0, rk + 12));
#undef ISB_COL
    return 0;
}
