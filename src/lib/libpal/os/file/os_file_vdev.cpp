// Drivers without a file of their own: the standard streams (descriptors
// 0, 1 and 2, never closed here) and the virtual devices "null" (swallows
// writes, reads nothing), "zero" and "random" (endless reads). None has a
// size or a position, and all answer the same control record, a stream of
// 512-byte sectors, except standard output on a regular file or a disk,
// which is written as that file (see below).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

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

// What a standard descriptor is, looked at when an object is opened on it
// (and again only when the descriptor has become another file):
// - a stream (pipe, socket, terminal: it cannot be positioned), which the
//   object waits on. The descriptor is shared with the shell and the other
//   programs of the pipeline, so its flags are never changed: standard
//   output writes a pipe through a non-blocking description of its own,
//   a socket with per-call non-blocking sends, anything else no more than
//   a pipe takes at once without blocking once it is ready (PIPE_BUF);
// - standard output that is a regular file (not opened to append) or a
//   disk: written as a file that starts where the descriptor stood when
//   it was first looked at, with positioned writes, so a seek keeps what
//   lies before it; at close the shared position is left after the
//   highest byte written, as a writer in order leaves it for the shell's
//   next command;
// - anything else (a character device such as the null device, a file
//   opened to append, standard input that is a file): the plain calls,
//   with no position and no size.
enum std_kind { STD_PLAIN, STD_PIPE, STD_SOCKET, STD_STREAM, STD_FILE, STD_DISK };

struct std_desc {
    explicit std_desc(int f) : fd(f) {}
    const int fd;
    std::mutex lock;
    bool looked = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int kind = STD_PLAIN;
    int64_t base = 0;               // file and disk: where offset 0 is
    std::atomic<int64_t> high{0};   // file and disk: highest end written, from base
    int own = -1;                   // pipe: our own non-blocking description, -1 none yet
    bool own_tried = false;
};

static std_desc g_std_in{STDIN_FILENO};
static std_desc g_std_out{STDOUT_FILENO};

static int look_kind(int fd, const struct stat &st, int64_t *base)
{
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        if (errno != ESPIPE) return STD_PLAIN;
        return S_ISFIFO(st.st_mode) ? STD_PIPE : S_ISSOCK(st.st_mode) ? STD_SOCKET : STD_STREAM;
    }
    if (fd != STDOUT_FILENO) return STD_PLAIN;
    int fl = fcntl(fd, F_GETFL);
    if (S_ISREG(st.st_mode) && fl >= 0 && !(fl & O_APPEND)) {
        *base = pos;
        return STD_FILE;
    }
    if (S_ISBLK(st.st_mode)) {
        *base = pos;
        return STD_DISK;
    }
    return STD_PLAIN;
}

static void std_look(std_desc &d)
{
    int keep = errno;
    struct stat st;
    std::lock_guard<std::mutex> g(d.lock);
    bool ok = fstat(d.fd, &st) == 0;
    if (!d.looked || !ok || st.st_dev != d.dev || st.st_ino != d.ino) {
        // A process that inherited the record (a fork) has another file here.
        if (d.own >= 0) close(d.own);
        d.own = -1;
        d.own_tried = false;
        d.high.store(0);
        d.base = 0;
        d.kind = ok ? look_kind(d.fd, st, &d.base) : STD_PLAIN;
        d.dev = ok ? st.st_dev : 0;
        d.ino = ok ? st.st_ino : 0;
        d.looked = ok;
    }
    errno = keep;
}

static int std_kind_of(std_desc &d)
{
    std::lock_guard<std::mutex> g(d.lock);
    return d.kind;
}

static bool std_is_file(int kind)
{
    return kind == STD_FILE || kind == STD_DISK;
}

static bool std_is_stream(int kind)
{
    return kind == STD_PIPE || kind == STD_SOCKET || kind == STD_STREAM;
}

// A pipe's description of our own, opened once: the same pipe, with
// O_NONBLOCK set on it alone. -1 where the system gives none.
static int std_own_fd(std_desc &d)
{
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.own_tried) {
        d.own_tried = true;
        int keep = errno;
        char path[32];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", d.fd);
        d.own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        errno = keep;
    }
    return d.own;
}

static uint64_t stdin_init(const char *, uint32_t)
{
    std_look(g_std_in);
    return 1;
}

static uint64_t stdout_init(const char *, uint32_t)
{
    std_look(g_std_out);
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
    if (std_kind_of(g_std_in) == STD_SOCKET && len > 0) {  // never blocks, whoever else reads it
        ssize_t n;
        do n = recv(STDIN_FILENO, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        return n;
    }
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
    switch (std_kind_of(g_std_out)) {
    case STD_PIPE: {
        int own = std_own_fd(g_std_out);
        if (own >= 0) return fd_write(own, data, len);
        return fd_write(STDOUT_FILENO, data, std::min<int64_t>(len, PIPE_BUF));
    }
    case STD_SOCKET: {
        if (len < 0) break;
        ssize_t n;
        do n = send(STDOUT_FILENO, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    case STD_STREAM:
        return fd_write(STDOUT_FILENO, data, std::min<int64_t>(len, PIPE_BUF));
    default:
        break;
    }
    return fd_write(STDOUT_FILENO, data, len);
}

static int64_t stdout_pwrit(uint64_t file, const void *data, int64_t len, int64_t offset)
{
    if (!std_is_file(std_kind_of(g_std_out))) return stdout_writ(file, data, len);
    chk_assert_ret(file && data, -1);
    int64_t base = g_std_out.base;
    if (len < 0 || offset < 0 || offset > INT64_MAX - base || len > INT64_MAX - base - offset) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do n = pwrite(STDOUT_FILENO, data, static_cast<size_t>(len), base + offset);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        int64_t end = offset + n;
        int64_t was = g_std_out.high.load();
        while (end > was && !g_std_out.high.compare_exchange_weak(was, end)) {}
    }
    return n;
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

static bool stdout_exit(uint64_t)
{
    int64_t high = g_std_out.high.load();
    if (std_is_file(std_kind_of(g_std_out)) && high > 0) {
        int keep = errno;
        (void)lseek(STDOUT_FILENO, g_std_out.base + high, SEEK_SET);
        errno = keep;
    }
    return true;
}

static bool stdout_sync(uint64_t)
{
    return fsync(STDOUT_FILENO) == 0;
}

static bool stderr_sync(uint64_t)
{
    return fsync(STDERR_FILENO) == 0;
}

static int64_t stdout_seek(uint64_t, int64_t offset, int whence)
{
    int kind = std_kind_of(g_std_out);
    if (std_is_stream(kind)) {
        errno = ESPIPE;
        return -1;
    }
    if (!std_is_file(kind)) return 0;
    int64_t base = g_std_out.base;
    if (whence == SEEK_SET) {
        if (offset < 0 || offset > INT64_MAX - base) {
            errno = EINVAL;
            return -1;
        }
        offset += base;
    }
    int64_t at = lseek(STDOUT_FILENO, offset, whence);
    return at < 0 ? -1 : std::max<int64_t>(at - base, 0);
}

static int64_t stdout_offset(uint64_t)
{
    if (!std_is_file(std_kind_of(g_std_out))) return 0;
    int64_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    return at < 0 ? -1 : std::max<int64_t>(at - g_std_out.base, 0);
}

static int64_t stdout_size(uint64_t)
{
    int kind = std_kind_of(g_std_out);
    if (!std_is_file(kind)) return 0;
    int64_t size;
    if (kind == STD_DISK) {
        uint64_t bytes = 0;
        if (ioctl(STDOUT_FILENO, BLKGETSIZE64, &bytes) != 0) return -1;
        size = static_cast<int64_t>(bytes);
    } else {
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0) return -1;
        size = st.st_size;
    }
    return std::max<int64_t>(size - g_std_out.base, 0);
}

static bool std_stream_fd(const std_desc &d, int kind, void *arg, int64_t arg_size)
{
    chk_assert_ret(arg && arg_size >= (int64_t)sizeof(int32_t), false);
    if (!std_is_stream(kind)) {
        errno = ENOTSUP;
        return false;
    }
    *static_cast<int32_t *>(arg) = d.fd;
    return true;
}

static bool stdin_ioctl(uint64_t handle, int code, void *arg, int64_t arg_size)
{
    if (code == OS_FILE_GET_STREAM_FD) return std_stream_fd(g_std_in, std_kind_of(g_std_in), arg, arg_size);
    return os_file_common_ioctl(handle, code, arg, arg_size);
}

// A file or a disk answers for its type, size and sectors; it takes no
// size tracking (the object would cut or skip what it does not own).
static bool stdout_ioctl(uint64_t handle, int code, void *arg, int64_t arg_size)
{
    int kind = std_kind_of(g_std_out);
    if (code == OS_FILE_GET_STREAM_FD) return std_stream_fd(g_std_out, kind, arg, arg_size);
    if (!std_is_file(kind) || (code != OS_FILE_GET_INFO && code != OS_FILE_GET_ERR_CLASS))
        return os_file_common_ioctl(handle, code, arg, arg_size);
    if (code == OS_FILE_GET_ERR_CLASS) {
        int eno = errno;
        chk_assert_ret(arg && arg_size >= (int64_t)sizeof(int64_t), false);
        *static_cast<int64_t *>(arg) = os_err_class(0, eno);
        return true;
    }
    chk_assert_ret(arg && arg_size >= (int64_t)sizeof(os_file_info), false);
    auto *info = static_cast<os_file_info *>(arg);
    int64_t size = stdout_size(handle);
    int64_t at = stdout_offset(handle);
    if (size < 0 || at < 0) return false;
    info->type = kind == STD_DISK ? OS_FILE_TYPE_BLOCK : OS_FILE_TYPE_FILE;
    info->len = size;
    info->offset = at;
    int sector = 0;
    info->sector_bytes = kind == STD_DISK && ioctl(STDOUT_FILENO, BLKSSZGET, &sector) == 0 && sector > 0 ? sector : 512;
    return true;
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

// Reading the null device is reading an empty file: the end at once.
static int64_t null_read(uint64_t file, void *buf, int64_t len)
{
    chk_assert_ret(file && buf, -1);
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

static int64_t null_pread(uint64_t file, void *buf, int64_t len, int64_t)
{
    return null_read(file, buf, len);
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
    .ioctl = stdin_ioctl,
};

// Truncation does nothing: standard output is never cut, as it is not
// by a dd that writes to it.
const os_file_ops os_file_ops_stdout = {
    .name = "stdout",
    .init = stdout_init,
    .exit = stdout_exit,
    .writ = stdout_writ,
    .pwrit = stdout_pwrit,
    .sync = stdout_sync,
    .truncate = vdev_truncate,
    .seek = stdout_seek,
    .offset = stdout_offset,
    .size = stdout_size,
    .ioctl = stdout_ioctl,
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
    .read = null_read,
    .writ = null_writ,
    .pread = null_pread,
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
