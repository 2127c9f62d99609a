// The running executable's path and directory, and the command line joined
// back into one text.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"
#include "string/pl_text.h"

int os_exe_get_name(char *buf, size_t size)
{
    chk_assert_ret(buf != NULL && size > 0, -1);
    buf[0] = 0;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) return -1;
    // readlink fills the buffer without a terminator: a full buffer may be
    // a cut path.
    if ((size_t)n >= size) {
        buf[0] = 0;
        errno = ERANGE;
        return -2;
    }
    buf[n] = 0;
    return (int)n;
}

int os_exe_get_dir(char *buf, size_t size)
{
    chk_assert_ret(buf != NULL && size > 0, -1);
    buf[0] = 0;
    char exe[OS_PATH_SIZE];
    if (os_exe_get_name(exe, sizeof exe) < 0) {
        pl_log(LOG2_VERB | LOG2_ERRNO, "os_exe_get_name error:");
        return -1;
    }
    char *slash = strrchr(exe, '/');
    if (!slash) {
        errno = ENOENT;
        return -1;
    }
    slash[1] = 0;
    if (str_safecopy(buf, size, exe) != 0) return -1;
    return (int)strlen(buf);
}

int os_cmdline_join(int argc, const char *const *argv, char *buf, size_t size)
{
    chk_assert_ret(buf != NULL && size > 0 && (argc <= 0 || argv != NULL), -1);
    char line[OS_PATH_SIZE];
    line[0] = 0;
    if (str_join_argv(argc, argv, line, sizeof line) != 0) {
        buf[0] = 0;
        return -1;
    }
    return str_safecopy(buf, size, line) == 0 ? 0 : -1;
}
