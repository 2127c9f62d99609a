// Resource limits, the platform-start step that raises them, and the
// descriptor I/O of the pipe transport.
#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "os/pl_os_util.h"
#include "tframe/pl_app.h"

int os_ulimit(int resource)
{
    struct rlimit old;
    if (getrlimit(resource, &old) != 0) {
        pl_log(LOG2_ERR | LOG2_ERRNO, "getrlimit [%d] error:", resource);
        return -1;
    }
    struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(resource, &want) == 0) return 0;
    // Unprivileged, or a resource with a system ceiling (open files):
    // the hard limit is as far as the soft one can go.
    pl_log(LOG2_VERB, "rlim.rlim_max=%d\n", (int)old.rlim_max);
    want.rlim_cur = old.rlim_max;
    want.rlim_max = old.rlim_max;
    if (setrlimit(resource, &want) != 0) {
        pl_log(LOG2_ERR | LOG2_ERRNO, "setrlimit [%d] error:", resource);
        return -1;
    }
    return 0;
}

int os_system_init(void)
{
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    // New files are never writable by others; a stricter mask of the
    // user's (077: images nobody else may read) stays.
    os_umask_add(022);
    return 0;
}

int os_name_pipe_srv_check(int)
{
    return 0;
}

ssize_t os_name_pipe_srv_read(int fd, void *buf, size_t size)
{
    return read(fd, buf, size);
}

ssize_t os_name_pipe_srv_write(int fd, const void *buf, size_t size)
{
    return write(fd, buf, size);
}

ssize_t os_name_pipe_cli_read(int fd, void *buf, size_t size)
{
    return read(fd, buf, size);
}

ssize_t os_name_pipe_cli_write(int fd, const void *buf, size_t size)
{
    return write(fd, buf, size);
}
