/* XXH3-128 with AVX2 stripes; built with -mavx2, called only when the
 * processor has AVX2. */
#define XXH3_VEC_SUFFIX avx2
#include "xxh3_vec.h"
