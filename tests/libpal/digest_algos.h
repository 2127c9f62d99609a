// Test helper: the six digests behind one table of adapters, so a test
// can walk all of them with the same code. Streaming contexts are
// allocated zero-filled and then initialised, as the range hasher does.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pal.h"

struct digest_algo {
    const char *name;
    const char *oracle_cmd;  // reads the files named after it, one "hex name" line each
    size_t len;              // digest bytes
    int items;               // items of the saved text (xxh3: one)
    void *(*make)(void);
    void (*drop)(void *ctx);
    void (*update)(void *ctx, const void *data, size_t len);
    void (*final)(void *ctx, uint8_t *out);
    int (*get)(const void *ctx, char *buf, size_t size);
    int (*set)(void *ctx, const char *text);
    void (*calc)(const void *data, size_t len, uint8_t *out);
};

namespace digest_test {

template <typename CTX, void (*INIT)(CTX *)>
void *make_ctx(void)
{
    auto *c = (CTX *)calloc(1, sizeof(CTX));
    INIT(c);
    return c;
}

inline void drop_ctx(void *c)
{
    free(c);
}

inline void *xxh3_make(void)
{
    return pl_xxh3_128_new();
}

inline void xxh3_drop(void *c)
{
    pl_xxh3_128_free((pl_xxh3_128_state *)c);
}

}  // namespace digest_test

#define DIGEST_ALGO(nm, cmd, LEN, items, CTX, pfx, LT)                                                              \
    digest_algo                                                                                                    \
    {                                                                                                              \
        nm, cmd, LEN, items, digest_test::make_ctx<CTX, pfx##_init>, digest_test::drop_ctx,                        \
            [](void *c, const void *d, size_t n) { pfx##_update((CTX *)c, d, (LT)n); },                            \
            [](void *c, uint8_t *o) { pfx##_final((CTX *)c, o); },                                                 \
            [](const void *c, char *b, size_t s) { return pfx##_get_ctx((const CTX *)c, b, s); },                  \
            [](void *c, const char *t) { return pfx##_set_ctx((CTX *)c, t); },                                     \
            [](const void *d, size_t n, uint8_t *o) { pfx##_calc(d, (LT)n, o); },                                  \
    }

inline const std::vector<digest_algo> &digest_algos()
{
    static const std::vector<digest_algo> all = {
        DIGEST_ALGO("md5", "openssl dgst -md5 -r", PL_MD5_LEN, 70, pl_md5_ctx, pl_md5, uint32_t),
        DIGEST_ALGO("sha1", "openssl dgst -sha1 -r", PL_SHA1_LEN, 71, pl_sha1_ctx, pl_sha1, uint32_t),
        DIGEST_ALGO("sha256", "openssl dgst -sha256 -r", PL_SHA256_LEN, 74, pl_sha256_ctx, pl_sha256, uint32_t),
        DIGEST_ALGO("sha512", "openssl dgst -sha512 -r", PL_SHA512_LEN, 138, pl_sha512_ctx, pl_sha512, uint64_t),
        DIGEST_ALGO("sm3", "openssl dgst -sm3 -r", PL_SM3_LEN, 74, pl_sm3_ctx, pl_sm3, uint64_t),
        digest_algo{
            "xxh3", "xxhsum -H2", PL_XXH3_128_LEN, 1, digest_test::xxh3_make, digest_test::xxh3_drop,
            [](void *c, const void *d, size_t n) { pl_xxh3_128_update((pl_xxh3_128_state *)c, d, n); },
            [](void *c, uint8_t *o) { pl_xxh3_128_final((pl_xxh3_128_state *)c, o); },
            [](const void *c, char *b, size_t s) { return pl_xxh3_128_get_ctx((const pl_xxh3_128_state *)c, b, s); },
            [](void *c, const char *t) { return pl_xxh3_128_set_ctx((pl_xxh3_128_state *)c, t); },
            [](const void *d, size_t n, uint8_t *o) { pl_xxh3_128_calc(d, n, o); },
        },
    };
    return all;
}

#undef DIGEST_ALGO

inline std::string digest_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// One-shot digest as hex.
inline std::string digest_calc_hex(const digest_algo &a, const void *data, size_t len)
{
    uint8_t out[64];
    a.calc(data, len, out);
    return digest_hex(out, a.len);
}

// Streaming digest as hex, the data cut at the given lengths (the rest in
// one last update).
inline std::string digest_stream_hex(const digest_algo &a, const uint8_t *data, size_t len,
                                     const std::vector<size_t> &cuts)
{
    void *c = a.make();
    size_t pos = 0;
    for (size_t n : cuts) {
        if (n > len - pos) n = len - pos;
        a.update(c, data + pos, n);
        pos += n;
    }
    a.update(c, data + pos, len - pos);
    uint8_t out[64];
    a.final(c, out);
    a.drop(c);
    return digest_hex(out, a.len);
}

// Restores the choice of processor extensions a test changed.
struct digest_hw_guard {
    int was = pl_hash_hw_active();
    ~digest_hw_guard() { pl_hash_hw_allow(was); }
};
