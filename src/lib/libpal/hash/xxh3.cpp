// XXH3-128 through the xxHash library: seedless, default secret. The saved
// text is the image of the library's streaming state; its one pointer (the
// secret reference) is written as zeros, since an address means nothing to
// another process, and a restore points it back at the default secret after
// checking that the library could go on from the image without reading
// outside its buffer and secret.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstddef>
#include <cstring>

#include "pal.h"

static_assert(sizeof(XXH3_state_t) == 576, "the saved text is 1152 hex digits");
static_assert(offsetof(XXH3_state_t, extSecret) == 568 && sizeof(((XXH3_state_t *)0)->extSecret) == 8,
              "the secret reference is the last 8 bytes");

namespace {

constexpr size_t state_size = sizeof(XXH3_state_t);
constexpr size_t text_len = 2 * state_size;
// Geometry of the default secret (the library's 192 bytes).
constexpr size_t secret_limit = XXH3_SECRET_DEFAULT_SIZE - 64;
constexpr size_t stripes_per_block = secret_limit / 8;

void canonical(XXH128_hash_t h, uint8_t out[PL_XXH3_128_LEN])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    memcpy(out, c.digest, PL_XXH3_128_LEN);
}

// What a seedless reset followed by updates can leave behind; anything else
// is refused rather than handed to the library.
bool state_ok(const XXH3_state_t &s)
{
    if (s.useSeed != 0 || s.seed != 0) return false;
    if (s.secretLimit != secret_limit || s.nbStripesPerBlock != stripes_per_block) return false;
    if (s.nbStripesSoFar >= s.nbStripesPerBlock) return false;
    if (s.bufferedSize > XXH3_INTERNALBUFFER_SIZE || s.bufferedSize > s.totalLen) return false;
    // Up to one buffer everything is kept; past it some input always is.
    if (s.totalLen <= XXH3_INTERNALBUFFER_SIZE) return s.bufferedSize == s.totalLen;
    return s.bufferedSize > 0;
}

} // namespace

// Built from the library's header for one vector width each (xxh3_vec.h).
extern "C" {
void pl_xxh3_128_update_avx2(void *state, const void *data, size_t len);
void pl_xxh3_128_calc_avx2(const void *data, size_t len, uint8_t out[16]);
void pl_xxh3_128_update_avx512(void *state, const void *data, size_t len);
void pl_xxh3_128_calc_avx512(const void *data, size_t len, uint8_t out[16]);
}

pl_xxh3_128_state *pl_xxh3_128_new(void)
{
    XXH3_state_t *st = XXH3_createState();
    if (st == NULL) {
        pl_log(LOG2_ERR, "XXH3_createState failed\n");
        return NULL;
    }
    memset(st, 0, state_size);
    XXH3_128bits_reset(st);
    return st;
}

void pl_xxh3_128_free(pl_xxh3_128_state *st)
{
    XXH3_freeState(st);
}

void pl_xxh3_128_update(pl_xxh3_128_state *st, const void *data, uint64_t len)
{
    if (len == 0) return;
    // The shared library is built for the oldest processors; the wider
    // stripes keep the digest ahead of the read that feeds it.
    int hw = pl_hash_hw_active();
    if (hw & PL_HASH_HW_AVX512)
        pl_xxh3_128_update_avx512(st, data, (size_t)len);
    else if (hw & PL_HASH_HW_AVX2)
        pl_xxh3_128_update_avx2(st, data, (size_t)len);
    else
        XXH3_128bits_update(st, data, (size_t)len);
}

void pl_xxh3_128_final(const pl_xxh3_128_state *st, uint8_t out[PL_XXH3_128_LEN])
{
    canonical(XXH3_128bits_digest(st), out);
}

void pl_xxh3_128_calc(const void *data, uint64_t len, uint8_t out[PL_XXH3_128_LEN])
{
    int hw = pl_hash_hw_active();
    if (hw & PL_HASH_HW_AVX512)
        pl_xxh3_128_calc_avx512(data, (size_t)len, out);
    else if (hw & PL_HASH_HW_AVX2)
        pl_xxh3_128_calc_avx2(data, (size_t)len, out);
    else
        canonical(XXH3_128bits(data, (size_t)len), out);
}

int pl_xxh3_128_get_ctx(const pl_xxh3_128_state *st, char *buf, size_t size)
{
    chk_assert_ret(st != NULL && buf != NULL && size > 0, 0);
    alignas(64) XXH3_state_t img;
    memcpy(&img, st, state_size);
    img.extSecret = NULL;
    if (str_bin_encode_hex(&img, state_size, buf, size) < 0) {
        pl_log(LOG2_ERR, "str_bin_encode_hex failed\n");
        buf[0] = '\0';
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_128_state *st, const char *text)
{
    chk_assert_ret(st != NULL && text != NULL, -1);
    alignas(64) XXH3_state_t img;
    memset(&img, 0, state_size);
    size_t len = strlen(text);
    if (len > text_len || str_hex_decode_bin(text, 0, &img, state_size) < 0) {
        pl_log(LOG2_ERR, "str_hex_decode_bin failed\n");
        return -1;
    }
    if (len != text_len) {
        pl_log(LOG2_ERR, "xxh3 ctx text has %zu hex digits, not %zu\n", len, text_len);
        return -1;
    }
    if (!state_ok(img)) {
        pl_log(LOG2_ERR, "xxh3 ctx refused: buffered=%u total=%llu stripes=%zu/%zu limit=%zu seed=%u\n",
               img.bufferedSize, (unsigned long long)img.totalLen, img.nbStripesSoFar, img.nbStripesPerBlock,
               img.secretLimit, img.useSeed);
        return -1;
    }
    // A fresh seedless reset holds the library's default secret reference.
    alignas(64) XXH3_state_t ref;
    memset(&ref, 0, state_size);
    XXH3_128bits_reset(&ref);
    img.extSecret = ref.extSecret;
    memcpy(st, &img, state_size);
    return 0;
}
