// Image identifiers: they must not repeat between runs started in the
// same second, so they come from the kernel's random source.
#include <cstring>

#include "pal.h"

int guid_get_buf(void *buf, size_t len)
{
    pl_assert(len==16);
    if (rand_get_secure(buf, len) < 0) {
        memset(buf, 0, len);
        return -1;
    }
    return 0;
}
