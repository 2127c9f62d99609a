// Environment setters and thin wrappers.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <sys/stat.h>

#include "comm/pl_comm.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"

// Passes environment and file-mask changes to the C library, answering -1 for null names, values
// or formats, and packs big-endian bytes into an integer.
int os_setenv(const char *name, const char *value, int overwrite)
{
    chk_assert_ret(name != NULL && value != NULL, -1);
    return setenv(name, value, overwrite);
}

int os_setenv_fmt(const char *name, const char *fmt, ...)
{
    chk_assert_ret(name != NULL && fmt != NULL, -1);
    char value[256];
    va_list ap;
    va_start(ap, fmt);
    // An overflow is logged and leaves the value empty.
    str_vsprintf_s(value, sizeof value, fmt, ap);
    va_end(ap);
    return setenv(name, value, 1);
}

int os_unsetenv(const char *name)
{
    chk_assert_ret(name != NULL, -1);
    return unsetenv(name);
}

uint16_t os_umask(uint16_t mask)
{
    return (uint16_t)umask((mode_t)mask);
}

uint16_t os_umask_add(uint16_t bits)
{
    // The mask can be read only by setting it, so a second call installs the union: old 022 with
    // bits 007 becomes 027, and 022 is returned.
    mode_t old = umask((mode_t)bits);
    umask(old | (mode_t)bits);
    return (uint16_t)old;
}

uint64_t os_bytes_be_to_u64(const uint8_t *bytes, size_t len)
{
    // More than 8 bytes would not fit; refused input gives 0, the same as all-zero bytes.
    if (!bytes || len < 6 || len > 8) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) v = (v << 8) | bytes[i];
    return v;
}
