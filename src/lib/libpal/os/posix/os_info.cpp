// Small process wrappers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "tframe/pl_app.h"

// Keeps no state, so it needs no matching os_hibernate_restore.
int os_hibernate_disable(void)
{
    return 0;
}

int os_hibernate_restore(void)
{
    return 0;
}

int os_system_getpid(void)
{
    return (int)getpid();
}

FILE *os_fopen(const char *path, const char *mode)
{
    chk_assert_ret(path != NULL && mode != NULL, NULL);
    // Close-on-exec, so started commands never inherit the stream.
    char m[16];
    size_t n = strlen(mode);
    // The 2 covers the added 'e' and the NUL: 14 mode characters still fit, 15 fail with EINVAL.
    if (n + 2 > sizeof m) {
        errno = EINVAL;
        return NULL;
    }
    memcpy(m, mode, n);
    m[n] = 'e';
    m[n + 1] = '\0';
    return fopen(path, m);
}

char *os_getcwd(char *buf, size_t size)
{
    chk_assert_ret(buf != NULL && size > 0, NULL);
    // NULL with ERANGE when the path and its NUL exceed size bytes.
    return getcwd(buf, size);
}
