// Local socket addresses as text: the path itself.
#include <cstring>

#include "pal.h"

char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, size_t maxn)
{
    chk_assert_ret(unixaddr && data && maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
    size_t n = strnlen(unixaddr->path, sizeof unixaddr->path);
    if (n >= maxn) n = maxn - 1;
    memcpy(data, unixaddr->path, n);
    data[n] = '\0';
    return data;
}
