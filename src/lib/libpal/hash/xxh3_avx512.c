/* XXH3-128 with AVX-512 stripes; built with -mavx512f, called only when
 * the processor has AVX-512. */
#define XXH3_VEC_SUFFIX avx512
#include "xxh3_vec.h"
