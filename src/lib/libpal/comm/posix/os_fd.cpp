// Serial-style descriptors: a read that waits for data first, a write
// that gets every byte out, and record locks.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pal.h"

// Returns the bytes read, 0 on timeout, or -1 when the wait itself fails. The timeout covers only
// the wait for first data; a negative one waits without limit.
int64_t os_serial_read(int fd, void *buf, size_t size, int ms)
{
    chk_assert_ret(fd >= 0 && (buf || size == 0), -1);
    // poll, not select: a select set holds no descriptor of 1024 or more
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms < 0 ? -1 : ms);
    if (r < 0) {
        pl_log(LOG2_ERR | LOG2_ERRNO, "select error: ");
        return -1;
    }
    if (r == 0) return 0;
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, static_cast<char *>(buf) + got, size - got);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of input and read errors both stop here, and the bytes gathered so far are still
        // returned.
        break;
    }
    return (int64_t)got;
}

// Returns len or -1, so a failure after a partial write does not tell how much went out.
int64_t os_serial_write(int fd, const void *data, size_t len)
{
    chk_assert_ret(fd >= 0 && (data || len == 0), -1);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, static_cast<const char *>(data) + done, len - done);
        if (n >= 0) {
            done += (size_t)n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // A full non-blocking descriptor is retried after a pause, with no limit on the number
            // of tries.
            os_sleep(1);
            continue;
        }
        return -1;
    }
    return (int64_t)len;
}

int os_fd_lock(int fd, int mode, int64_t start, int64_t len)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    // Any low nibble other than the read mode asks for an exclusive lock.
    fl.l_type = (mode & 0xf) == OS_FD_LOCK_READ ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    // A length of 0 locks from start to the end of the file, however far it grows.
    fl.l_len = len;
    // With the no-wait flag, a conflicting lock gives -1 at once instead of blocking.
    int cmd = (mode & OS_FD_LOCK_NOWAIT) ? F_SETLK : F_SETLKW;
    int r;
    do r = fcntl(fd, cmd, &fl);
    while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

int os_fd_unlock(int fd, int64_t start, int64_t len)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    int r;
    do r = fcntl(fd, F_SETLKW, &fl);
    while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}
