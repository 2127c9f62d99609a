// Symbolic links: the raw text and the target as a usable path.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"

int os_readlink(const char *path, char *buf, size_t size)
{
    chk_assert_ret(path != NULL && buf != NULL && size > 0, -1);
    // readlink refuses a zero size; a one-byte buffer still tells a link
    // (length 0) from a failure.
    char scratch[1];
    ssize_t n = size > 1 ? readlink(path, buf, size - 1) : readlink(path, scratch, 1);
    if (size == 1 && n > 0) n = 0;
    if (n < 0) {
        buf[0] = 0;
        return -1;
    }
    buf[n] = 0;
    return (int)n;
}

int os_path_resolve_link(const char *path, char *out, size_t size)
{
    chk_assert_ret(path != NULL && out != NULL && size > 0, -1);
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (!S_ISLNK(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    char target[OS_PATH_SIZE];
    if (os_readlink(path, target, sizeof target) < 0) return -1;
    if (target[0] == '/') return str_safecopy(out, size, target) == 0 ? 0 : -1;

    // A relative target counts from the link's own directory. A link named
    // without any directory lives in the current one, so its target stays
    // relative as it is (a root "/" in front would point elsewhere).
    const char *slash = strrchr(path, '/');
    const char *bslash = strrchr(path, '\\');
    if (bslash && (!slash || bslash > slash)) slash = bslash;
    if (!slash) return str_safecopy(out, size, target) == 0 ? 0 : -1;

    size_t dir_len = (size_t)(slash - path) + 1;  // the slash stays
    if (dir_len >= size) {
        out[0] = 0;
        errno = ERANGE;
        return -1;
    }
    memcpy(out, path, dir_len);
    out[dir_len] = 0;
    return str_safecat(out, size, target) == 0 ? 0 : -1;
}
