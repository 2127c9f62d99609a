// Environment variables read as texts, integers and sizes.
#include <cstdlib>

#include "comm/pl_comm.h"
#include "os/pl_os.h"
#include "string/pl_str.h"

// The numeric readers build on the text lookup, and their default applies only when it gives NULL:
// a variable set to empty text is still parsed.
const char *os_getenv(const char *name)
{
    chk_assert_ret(name != NULL, NULL);
    return getenv(name);
}

int os_getenv_int(const char *name, int def)
{
    const char *v = os_getenv(name);
    return v ? str_atoi(v) : def;
}

uint64_t os_getenv_size(const char *name, uint64_t def)
{
    const char *v = os_getenv(name);
    return v ? str_atosize(v) : def;
}
