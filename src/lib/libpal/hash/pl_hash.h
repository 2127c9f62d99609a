// Digests: MD5, SHA-1, SHA-256, SHA-512 and SM3 written here, XXH3-128
// through the xxHash library. Every algorithm has init/update/final, a
// one-shot call, and a text form of its running context so that hashing can
// stop and go on later, in this process or on the storage server; those
// texts travel over the wire and are fixed item by item.
//
// Contexts are plain records the caller allocates (no lock: one thread at a
// time). "block" keeps the bytes of an unfinished block; the bytes past its
// fill point are whatever an earlier block left there and are part of the
// saved text. Updates of length 0 change nothing; full blocks are hashed
// straight from the caller's data.
//
// Context texts: lower-case hex items without leading zeros separated by
// ",", in field order (md5 70 items, sha1 71, sha256 74, sha512 138, sm3 74;
// xxh3 one item of 1152 hex digits). The get calls replace the buffer's
// text (an overflow is logged and leaves it empty) and answer 0; the set
// calls answer 0, or -1 with the context unchanged when the text does not
// describe one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

#define PL_MD5_LEN 16
#define PL_SHA1_LEN 20
#define PL_SHA256_LEN 32
#define PL_SHA512_LEN 64
#define PL_SM3_LEN 32
#define PL_XXH3_128_LEN 16

// ---- MD5 ------------------------------------------------------------------------
struct pl_md5_ctx {
    uint32_t state[4];  // A, B, C, D
    uint32_t count[2];  // bits: low, high
    uint8_t block[64];  // fill point (count[0] >> 3) % 64
};
void pl_md5_init(pl_md5_ctx *ctx);  // also clears the block
void pl_md5_update(pl_md5_ctx *ctx, const void *data, uint32_t len);
// Writes the digest, then zeroes the whole context.
void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[PL_MD5_LEN]);
int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *buf, size_t size);
int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text);
void pl_md5_calc(const void *data, uint32_t len, uint8_t out[PL_MD5_LEN]);

// ---- SHA-1 ----------------------------------------------------------------------
struct pl_sha1_ctx {
    uint32_t state[5];  // H0-H4
    uint32_t count[2];  // bits: low, high
    uint8_t block[64];  // fill point (count[0] >> 3) % 64
};
void pl_sha1_init(pl_sha1_ctx *ctx);
void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, uint32_t len);
// Writes the digest, then zeroes the whole context.
void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[PL_SHA1_LEN]);
int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *buf, size_t size);
int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text);
void pl_sha1_calc(const void *data, uint32_t len, uint8_t out[PL_SHA1_LEN]);

// ---- SHA-256 --------------------------------------------------------------------
struct pl_sha256_ctx {
    uint64_t bits;
    uint32_t state[8];  // H0-H7
    uint32_t used;      // bytes in the block, < 64
    uint8_t block[64];
};
void pl_sha256_init(pl_sha256_ctx *ctx);
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, uint32_t len);
// Pads through the update (the context keeps the padded state); out NULL
// pads without writing.
void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[PL_SHA256_LEN]);
int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *buf, size_t size);
// Also refuses a "bytes used" item of 64 or more.
int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text);
void pl_sha256_calc(const void *data, uint32_t len, uint8_t out[PL_SHA256_LEN]);

// ---- SHA-512 --------------------------------------------------------------------
struct pl_sha512_ctx {
    uint64_t state[8];   // H0-H7
    uint64_t count[2];   // bits: low, high
    uint8_t block[128];  // fill point (count[0] >> 3) % 128
};
void pl_sha512_init(pl_sha512_ctx *ctx);  // also clears the block; NULL ignored
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, uint64_t len);
// Leaves the count and state words byte-swapped; out NULL does nothing.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[PL_SHA512_LEN]);
int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *buf, size_t size);
int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text);
void pl_sha512_calc(const void *data, uint64_t len, uint8_t out[PL_SHA512_LEN]);

// ---- SM3 ------------------------------------------------------------------------
struct pl_sm3_ctx {
    uint32_t count[2];  // bytes: low, high
    uint32_t state[8];  // V0-V7
    uint8_t block[64];  // fill point count[0] % 64
};
void pl_sm3_init(pl_sm3_ctx *ctx);
void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, uint64_t len);
// Pads through the update (the context keeps the padded state).
void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[PL_SM3_LEN]);
int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *buf, size_t size);
int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text);
void pl_sm3_calc(const void *data, uint64_t len, uint8_t out[PL_SM3_LEN]);

// ---- XXH3-128 ---------------------------------------------------------------------
// The xxHash library's streaming state (576 bytes, 64-byte aligned), seedless
// with the default secret. Its text is the state's image in hex with the
// library's secret reference written as zeros; a restore points it back at
// the default secret and refuses a state the library could not continue.
struct XXH3_state_s;
typedef XXH3_state_s pl_xxh3_128_state;
pl_xxh3_128_state *pl_xxh3_128_new(void);  // NULL when out of memory
void pl_xxh3_128_free(pl_xxh3_128_state *st);
void pl_xxh3_128_update(pl_xxh3_128_state *st, const void *data, uint64_t len);
// Canonical (big-endian) digest; the state is unchanged and can go on.
void pl_xxh3_128_final(const pl_xxh3_128_state *st, uint8_t out[PL_XXH3_128_LEN]);
int pl_xxh3_128_get_ctx(const pl_xxh3_128_state *st, char *buf, size_t size);
int pl_xxh3_128_set_ctx(pl_xxh3_128_state *st, const char *text);
void pl_xxh3_128_calc(const void *data, uint64_t len, uint8_t out[PL_XXH3_128_LEN]);

// ---- processor support ------------------------------------------------------------
// Processor extensions the block functions use when present: the SHA
// instructions for SHA-1 and SHA-256; AVX with BMI2 for the message
// schedules of SHA-512 and (without the SHA instructions) SHA-256; AVX-512
// (F and BW, with BMI2) for the SHA-512 schedule of four blocks at once and
// the XXH3 stripes; AVX2 for the XXH3 stripes without AVX-512.
// Probed once; every algorithm has portable code as well.
#define PL_HASH_HW_SHA 0x1
#define PL_HASH_HW_AVX 0x2
#define PL_HASH_HW_AVX512 0x4
#define PL_HASH_HW_AVX2 0x8
#define PL_HASH_HW_ALL (PL_HASH_HW_SHA | PL_HASH_HW_AVX | PL_HASH_HW_AVX512 | PL_HASH_HW_AVX2)
// The PL_HASH_HW_* bits in use.
int pl_hash_hw_active(void);
// Limits the extensions to mask (0: portable code only) among those the
// processor has, and answers the bits now in use. For tests and benchmarks:
// call it while no hashing runs.
int pl_hash_hw_allow(int mask);
