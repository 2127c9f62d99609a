/* XXH3-128 streaming and one-shot calls of the xxHash library, compiled
 * from its header for one vector width. The file that includes this names
 * the width (XXH3_VEC_SUFFIX) and is built with the matching -m flags; the
 * caller picks the width the processor has at run time. The state is the
 * library's own streaming state, so these calls and the library's shared
 * ones may work on the same state in turn. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#define XXH3_VEC_CAT2(a, b) a##b
#define XXH3_VEC_CAT(a, b) XXH3_VEC_CAT2(a, b)
#define XXH3_VEC_NAME(name) XXH3_VEC_CAT(name, XXH3_VEC_SUFFIX)

void XXH3_VEC_NAME(pl_xxh3_128_update_)(void *state, const void *data, size_t len);
void XXH3_VEC_NAME(pl_xxh3_128_calc_)(const void *data, size_t len, uint8_t out[16]);

void XXH3_VEC_NAME(pl_xxh3_128_update_)(void *state, const void *data, size_t len)
{
    XXH3_128bits_update((XXH3_state_t *)state, data, len);
}

void XXH3_VEC_NAME(pl_xxh3_128_calc_)(const void *data, size_t len, uint8_t out[16])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(data, len));
    memcpy(out, c.digest, sizeof c.digest);
}
