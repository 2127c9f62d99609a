// Allocation for callers that cannot go on without the memory: a failure
// is logged at crit level, which ends the process.
#include <cerrno>
#include <cstring>

#include "pal.h"

void *safe_malloc(size_t size)
{
    // a zero-size request still answers a block of its own
    void *p = os_malloc(size != 0 ? size : 1);
    if (p == NULL) {
        char etext[128];
        pl_log(LOG2_CRIT, "Failed to malloc %d bytes of memory: %s. Bailing out", (int)size,
               strerror_r(errno, etext, sizeof etext));
        // the crit line ends the process; never hand NULL to a caller that
        // was promised memory should a logger be configured otherwise
        pl_assert_abort();
    }
    memset(p, 0, size);
    return p;
}

char *safe_strdup(const char *s)
{
    if (s == NULL) {
        pl_log(LOG2_CRIT, "safe_strdup called with NULL which would have crashed strdup. Bailing out");
        pl_assert_abort();
    }
    char *p = os_strdup(s);
    if (p == NULL) {
        char etext[128];
        pl_log(LOG2_CRIT, "Failed to duplicate a string: %s. Bailing out", strerror_r(errno, etext, sizeof etext));
        pl_assert_abort();
    }
    return p;
}
