// Drivers without a file behind them: the standard streams (descriptors 0,
// 1 and 2, never closed here; offsets are ignored) and the virtual devices
// "null" (swallows writes), "zero" and "random" (endless reads). None has a
// size or a position; all answer the same control record: a stream of
// 512-byte sectors.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/file/os_file_int.h"
#include "pal.h"

bool os_file_common_ioctl(uint64_t handle, int code, void *arg, int64_t arg_size)
{
    (void)handle;
    switch (code) {
    case OS_FILE_GET_INFO: {
        chk_assert_ret(arg && arg_size >= (int64_t)sizeof(os_file_info), false);
        auto *info = static_cast<os_file_info *>(arg);
        info->type = OS_FILE_TYPE_STREAM;
        info->len = 0;
        info->offset = 0;
        info->sector_bytes = 512;
        return true;
    }
    case OS_FILE_GET_ERR_CLASS:
        chk_assert_ret(arg && arg_size >= (int64_t)sizeof(int64_t), false);
        *static_cast<int64_t *>(arg) = 0;
        return true;
    default:
        errno = EPERM;
        return false;
    }
}

static bool vdev_true(uint64_t)
{
    return true;
}

static bool vdev_truncate(uint64_t, int64_t)
{
    return true;
}

static int64_t vdev_seek(uint64_t, int64_t, int)
{
    return 0;
}

static int64_t vdev_zero(uint64_t)
{
    return 0;
}

// ---- standard streams ---------------------------------------------------------

static uint64_t stdin_init(const char *, uint32_t)
{
    return 1;
}

static uint64_t stdout_init(const char *, uint32_t)
{
    return 2;
}

static uint64_t stderr_init(const char *, uint32_t)
{
    return 3;
}

static int64_t fd_read(int fd, void *buf, int64_t len)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do n = read(fd, buf, static_cast<size_t>(len));
    while (n < 0 && errno == EINTR);
    return n;
}

static int64_t fd_write(int fd, const void *data, int64_t len)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do n = write(fd, data, static_cast<size_t>(len));
    while (n < 0 && errno == EINTR);
    return n;
}

// A pipe holds 64 KiB unless asked for more: every read or write then
// moves at most that much, and the two ends take turns on the pipe's lock
// far more often than they move data (a stream read this way ran at half
// the speed the pipe can give). The first read of standard input and the
// first write of standard output ask for a larger buffer; a descriptor
// that is not a pipe, a pipe that is larger already and a refusal (the
// user's pipe allowance) leave everything as it was.
static void pipe_grow_once(int fd, std::atomic<bool> &tried)
{
    constexpr int want = 1 << 20;  // the system's usual limit for users
    if (tried.exchange(true, std::memory_order_relaxed)) return;
    int have = fcntl(fd, F_GETPIPE_SZ);
    if (have > 0 && have < want) (void)fcntl(fd, F_SETPIPE_SZ, want);
}

static std::atomic<bool> g_stdin_pipe_tried{false};
static std::atomic<bool> g_stdout_pipe_tried{false};

static int64_t stdin_read(uint64_t file, void *buf, int64_t len)
{
    chk_assert_ret(file && buf, -1);
    if (len == 0) return 0;
    pipe_grow_once(STDIN_FILENO, g_stdin_pipe_tried);
    return fd_read(STDIN_FILENO, buf, len);
}

static int64_t stdin_pread(uint64_t file, void *buf, int64_t len, int64_t)
{
    return stdin_read(file, buf, len);
}

static int64_t stdout_writ(uint64_t file, const void *data, int64_t len)
{
    chk_assert_ret(file && data, -1);
    if (len == 0) return 0;
    pipe_grow_once(STDOUT_FILENO, g_stdout_pipe_tried);
    return fd_write(STDOUT_FILENO, data, len);
}

static int64_t stdout_pwrit(uint64_t file, const void *data, int64_t len, int64_t)
{
    return stdout_writ(file, data, len);
}

static int64_t stderr_writ(uint64_t file, const void *data, int64_t len)
{
    chk_assert_ret(file && data, -1);
    if (len == 0) return 0;
    return fd_write(STDERR_FILENO, data, len);
}

static int64_t stderr_pwrit(uint64_t file, const void *data, int64_t len, int64_t)
{
    return stderr_writ(file, data, len);
}

static bool stdout_sync(uint64_t)
{
    return fsync(STDOUT_FILENO) == 0;
}

static bool stderr_sync(uint64_t)
{
    return fsync(STDERR_FILENO) == 0;
}

// ---- virtual devices ---------------------------------------------------------------

static uint64_t vdev_init(const char *, uint32_t)
{
    return 1;
}

static int64_t null_writ(uint64_t file, const void *data, int64_t len)
{
    chk_assert_ret(file && data, -1);
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return len;
}

static int64_t null_pwrit(uint64_t file, const void *data, int64_t len, int64_t)
{
    return null_writ(file, data, len);
}

static int64_t zero_read(uint64_t file, void *buf, int64_t len)
{
    chk_assert_ret(file && buf, -1);
    if (len <= 0) return len == 0 ? 0 : (errno = EINVAL, -1);
    memset(buf, 0, static_cast<size_t>(len));
    return len;
}

static int64_t zero_pread(uint64_t file, void *buf, int64_t len, int64_t)
{
    return zero_read(file, buf, len);
}

static int64_t random_read(uint64_t file, void *buf, int64_t len)
{
    chk_assert_ret(file && buf, -1);
    if (len <= 0) return len == 0 ? 0 : (errno = EINVAL, -1);
    return memory_random(buf, static_cast<size_t>(len));
}

static int64_t random_pread(uint64_t file, void *buf, int64_t len, int64_t)
{
    return random_read(file, buf, len);
}

const os_file_ops os_file_ops_stdin = {
    .name = "stdin",
    .init = stdin_init,
    .exit = vdev_true,
    .read = stdin_read,
    .pread = stdin_pread,
    .sync = vdev_true,
    .truncate = vdev_truncate,
    .seek = vdev_seek,
    .offset = vdev_zero,
    .size = vdev_zero,
    .ioctl = os_file_common_ioctl,
};

const os_file_ops os_file_ops_stdout = {
    .name = "stdout",
    .init = stdout_init,
    .exit = vdev_true,
    .writ = stdout_writ,
    .pwrit = stdout_pwrit,
    .sync = stdout_sync,
    .truncate = vdev_truncate,
    .seek = vdev_seek,
    .offset = vdev_zero,
    .size = vdev_zero,
    .ioctl = os_file_common_ioctl,
};

const os_file_ops os_file_ops_stderr = {
    .name = "stderr",
    .init = stderr_init,
    .exit = vdev_true,
    .writ = stderr_writ,
    .pwrit = stderr_pwrit,
    .sync = stderr_sync,
    .truncate = vdev_truncate,
    .seek = vdev_seek,
    .offset = vdev_zero,
    .size = vdev_zero,
    .ioctl = os_file_common_ioctl,
};

const os_file_ops os_file_ops_null = {
    .name = "null",
    .init = vdev_init,
    .exit = vdev_true,
    .writ = null_writ,
    .pwrit = null_pwrit,
    .sync = vdev_true,
    .truncate = vdev_truncate,
    .seek = vdev_seek,
    .offset = vdev_zero,
    .size = vdev_zero,
    .ioctl = os_file_common_ioctl,
};

const os_file_ops os_file_ops_zero = {
    .name = "zero",
    .init = vdev_init,
    .exit = vdev_true,
    .read = zero_read,
    .pread = zero_pread,
    .seek = vdev_seek,
    .offset = vdev_zero,
    .size = vdev_zero,
    .ioctl = os_file_common_ioctl,
};

const os_file_ops os_file_ops_random = {
    .name = "random",
    .init = vdev_init,
    .exit = vdev_true,
    .read = random_read,
    .pread = random_pread,
    .seek = vdev_seek,
    .offset = vdev_zero,
    .size = vdev_zero,
    .ioctl = os_file_common_ioctl,
};
