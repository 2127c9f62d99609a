// The "file" driver: local files, folders and disk devices through POSIX
// descriptors (handle = descriptor + 1). Every open is non-blocking. The
// append flag is never handed to the kernel: positioned writes must land at
// their offset, so the object places sequential writes at the end itself.
// Sizes come from the end position, the file status, the disk geometry, or
// for objects that report none, from probing reads of 4096-byte blocks.
// A descriptor that cannot be positioned (a named pipe, a terminal) is a
// stream: it reports type 3 and no size, and the object waits on it. A
// named pipe opened to be written is opened write-only: a writer that also
// held the reading end would never see its reader go, and the data it
// wrote before any reader came would vanish with the pipe at its close.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "os/file/os_file_int.h"
#include "pal.h"

static inline int fd_of(uint64_t handle)
{
    return static_cast<int>(handle - 1);
}

// ---- open ---------------------------------------------------------------------

static int local_sys_flags(uint32_t flags)
{
    uint32_t acc = os_file_access(flags);
    int sys = acc == OS_FILE_RDONLY ? O_RDONLY : acc == OS_FILE_WRONLY ? O_WRONLY : O_RDWR;
    if (flags & OS_FILE_CREATE) sys |= O_CREAT;
    // O_TRUNC with O_RDONLY is undefined and Linux does cut the file; an
    // open that wins read-only must never lose data.
    if ((flags & OS_FILE_TRUNC) && acc != OS_FILE_RDONLY) sys |= O_TRUNC;
    if (flags & OS_FILE_SYNC) sys |= O_SYNC;
    return sys | O_NONBLOCK | O_CLOEXEC;
}

static uint64_t local_open(const char *path, int sys, bool create)
{
    mode_t mode = create ? 0644 : 0;
    int fd = open(path, sys, mode);
    if (fd < 0 && create && errno != EPERM && errno != EACCES) {
        int made = os_mkdirs_parent(path);
        int why = errno;
        fd = open(path, sys, mode);
        // A folder that could not be made is why the file is missing: its
        // cause (access, read-only or full file system) is the one to
        // tell. A bare name has no folder to make (EINVAL).
        if (fd < 0 && errno == ENOENT && made != 0 && why != EINVAL) errno = why;
    }
    return fd < 0 ? 0 : static_cast<uint64_t>(fd) + 1;
}

static uint64_t local_init(const char *path, uint32_t flags)
{
    chk_assert_ret(path, 0);
    int sys = local_sys_flags(flags);
    struct stat st;
    if ((sys & O_ACCMODE) == O_RDWR && stat(path, &st) == 0 && S_ISFIFO(st.st_mode))
        sys = (sys & ~O_ACCMODE) | O_WRONLY;
    return local_open(path, sys, flags & OS_FILE_CREATE);
}

static uint64_t local_init_ex(const char *path, uint32_t access, uint32_t share, uint32_t disposition)
{
    (void)share;
    chk_assert_ret(path, 0);
    uint32_t flags = os_cflag2pf(access, disposition);
    int sys = local_sys_flags(flags);
    if (disposition == 1) sys |= O_EXCL;  // create new: an existing path fails with EEXIST
    return local_open(path, sys, flags & OS_FILE_CREATE);
}

// The system flags go to the kernel as given, O_APPEND included: a raw
// opener asks for the kernel's semantics.
static uint64_t local_init_raw(const char *path, int sys_flags, int mode)
{
    chk_assert_ret(path, 0);
    int fd = open(path, sys_flags, static_cast<mode_t>(mode));
    return fd < 0 ? 0 : static_cast<uint64_t>(fd) + 1;
}

static bool local_exit(uint64_t handle)
{
    // After EINTR the descriptor is gone on Linux; do not close it twice.
    return close(fd_of(handle)) == 0 || errno == EINTR;
}

// ---- data -----------------------------------------------------------------------

static bool bad_len(int64_t len)
{
    if (len >= 0) return false;
    errno = EINVAL;
    return true;
}

static int64_t local_read(uint64_t handle, void *buf, int64_t len)
{
    if (bad_len(len)) return -1;
    ssize_t n;
    do n = read(fd_of(handle), buf, static_cast<size_t>(len));
    while (n < 0 && errno == EINTR);
    return n;
}

static int64_t local_writ(uint64_t handle, const void *data, int64_t len)
{
    if (bad_len(len)) return -1;
    ssize_t n;
    do n = write(fd_of(handle), data, static_cast<size_t>(len));
    while (n < 0 && errno == EINTR);
    return n;
}

static int64_t local_pread(uint64_t handle, void *buf, int64_t len, int64_t offset)
{
    if (bad_len(len)) return -1;
    ssize_t n;
    do n = pread(fd_of(handle), buf, static_cast<size_t>(len), offset);
    while (n < 0 && errno == EINTR);
    return n;
}

static int64_t local_pwrit(uint64_t handle, const void *data, int64_t len, int64_t offset)
{
    if (bad_len(len)) return -1;
    ssize_t n;
    do n = pwrite(fd_of(handle), data, static_cast<size_t>(len), offset);
    while (n < 0 && errno == EINTR);
    return n;
}

static int64_t local_readv(uint64_t handle, const struct iovec *iov, int count)
{
    ssize_t n;
    do n = readv(fd_of(handle), iov, count);
    while (n < 0 && errno == EINTR);
    return n;
}

static int64_t local_writv(uint64_t handle, const struct iovec *iov, int count)
{
    ssize_t n;
    do n = writev(fd_of(handle), iov, count);
    while (n < 0 && errno == EINTR);
    return n;
}

// preadv/pwritv leave the position alone by themselves, so no seek there
// and back is needed.
static int64_t local_preadv(os_file *file, const struct iovec *iov, int count, int64_t offset)
{
    chk_assert_ret(file, -1);
    ssize_t n;
    do n = preadv(fd_of(file->handle), iov, count, offset);
    while (n < 0 && errno == EINTR);
    return n;
}

static int64_t local_pwritv(os_file *file, const struct iovec *iov, int count, int64_t offset)
{
    chk_assert_ret(file, -1);
    ssize_t n;
    do n = pwritev(fd_of(file->handle), iov, count, offset);
    while (n < 0 && errno == EINTR);
    return n;
}

static bool local_sync(uint64_t handle)
{
    return fsync(fd_of(handle)) == 0;
}

static bool local_truncate(uint64_t handle, int64_t len)
{
    int r;
    do r = ftruncate(fd_of(handle), len);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

static int64_t local_seek(uint64_t handle, int64_t offset, int whence)
{
    return lseek(fd_of(handle), offset, whence);
}

static int64_t local_offset(uint64_t handle)
{
    return lseek(fd_of(handle), 0, SEEK_CUR);
}

// Pipes, sockets and terminals cannot be positioned.
static bool is_stream(int fd)
{
    int keep = errno;
    bool yes = lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
    errno = keep;
    return yes;
}

// ---- size -------------------------------------------------------------------------

static const int64_t PROBE_BLOCK = 4096;

int64_t os_file_probe_size(os_file_probe_read rd, void *user)
{
    chk_assert_ret(rd, -1);
    std::unique_ptr<void, void (*)(void *)> mem(os_malloc_align(PROBE_BLOCK, PROBE_BLOCK), os_free_align);
    if (!mem) return -1;
    auto full = [&](int64_t off) { return rd(user, mem.get(), PROBE_BLOCK, off) == PROBE_BLOCK; };

    // Doubling: lo is the last offset read in full, hi the first that was
    // not. Past a quarter of the offset range the object counts as endless:
    // one more doubling could overflow, and lo + hi below must not.
    int64_t lo = 0, hi = 0;
    for (int64_t off = PROBE_BLOCK;; off *= 2) {
        if (!full(off)) {
            hi = off;
            break;
        }
        lo = off;
        if (off > INT64_MAX / 4) return 0;
    }
    while (lo <= hi) {
        if (lo + hi < 2 * PROBE_BLOCK) break;
        int64_t mid = (lo + hi) / (2 * PROBE_BLOCK) * PROBE_BLOCK;
        if (full(mid))
            lo = mid + PROBE_BLOCK;
        else
            hi = mid - PROBE_BLOCK;
    }
    return full(lo) ? lo + PROBE_BLOCK : lo;
}

static int64_t probe_pread(void *user, void *buf, int64_t len, int64_t off)
{
    return local_pread(*static_cast<uint64_t *>(user), buf, len, off);
}

static int64_t local_size(uint64_t handle)
{
    int fd = fd_of(handle);
    int64_t cur = lseek(fd, 0, SEEK_CUR);
    int64_t end = lseek(fd, 0, SEEK_END);
    if (cur >= 0) lseek(fd, cur, SEEK_SET);
    if (end != 0 && end != -1) return end;

    struct stat st;
    if (fstat(fd, &st) != 0) {
        pl_log(LOG2_DBG | LOG2_ERRNO, "fstat error: ");
        return -1;
    }
    int64_t size = st.st_size;
    if (S_ISBLK(st.st_mode)) {
        int sector = 0;
        uint64_t bytes = 0;
        if (ioctl(fd, BLKSSZGET, &sector) != 0) {
            pl_log(LOG2_WARN, "DKIOCGETBLOCKSIZE error\n");
            return 0;
        }
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            pl_log(LOG2_WARN, "DKIOCGETBLOCKCOUNT error\n");
            return 0;
        }
        size = static_cast<int64_t>(bytes);
    }
    if (size != 0) return size;
    // A regular file that says it is empty either is, or is a pseudo file
    // (proc, sys) whose length nobody knows before reading it: both read to
    // their end. Probing one would answer a whole number of blocks, cut on a
    // short read the system may give anywhere, and lose the rest.
    if (S_ISREG(st.st_mode)) return 0;
    // pread leaves the position where it was.
    return os_file_probe_size(probe_pread, &handle);
}

// ---- control -----------------------------------------------------------------------

// The smallest of 512, 1024, 2048 and 4096 that a read at 0 returns in
// full: a raw disk with large sectors refuses the shorter reads.
static int32_t sector_probe(uint64_t handle)
{
    if (local_offset(handle) < 0) return 512;  // a stream: nothing to probe
    std::unique_ptr<void, void (*)(void *)> mem(os_malloc_align(4096, 4096), os_free_align);
    if (!mem) return 512;
    for (int32_t n : {512, 1024, 2048, 4096})
        if (local_pread(handle, mem.get(), n, 0) == n) return n;
    return 512;
}

static bool local_get_info(uint64_t handle, os_file_info *info)
{
    int fd = fd_of(handle);
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BLOCK;
        int sector = 0;
        if (ioctl(fd, BLKSSZGET, &sector) == 0) info->sector_bytes = sector;
        if (info->sector_bytes == 0) info->sector_bytes = sector_probe(handle);
    } else if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        info->sector_bytes = 512;
    } else if (is_stream(fd)) {
        info->type = OS_FILE_TYPE_STREAM;
        info->len = 0;
        info->offset = 0;
        info->sector_bytes = 512;
        return true;
    } else {
        info->type = OS_FILE_TYPE_FILE;
        info->sector_bytes = sector_probe(handle);
    }
    info->len = st.st_size;
    if (info->len == 0) {
        int64_t n = local_size(handle);
        info->len = n < 0 ? 0 : n;
    }
    int64_t pos = local_offset(handle);
    info->offset = pos < 0 ? 0 : pos;
    return true;
}

static bool local_get_stat(uint64_t handle, os_file_stat *out)
{
    struct stat st;
    if (fstat(fd_of(handle), &st) != 0) return false;
    memset(out, 0, sizeof(*out));
    out->type = S_ISDIR(st.st_mode) ? OS_FILE_STAT_DIR : S_ISLNK(st.st_mode) ? OS_FILE_STAT_LINK : OS_FILE_STAT_OTHER;
    out->attrib_mode = static_cast<int32_t>(st.st_mode);
    out->uid = static_cast<int32_t>(st.st_uid);
    out->gid = static_cast<int32_t>(st.st_gid);
    out->len = st.st_size;
    out->time_access = st.st_atim.tv_sec;
    out->time_access_ns = st.st_atim.tv_nsec;
    out->time_write = st.st_mtim.tv_sec;
    out->time_write_ns = st.st_mtim.tv_nsec;
    out->time_create = st.st_ctim.tv_sec;
    out->time_create_ns = st.st_ctim.tv_nsec;
    out->st_nlink = static_cast<int64_t>(st.st_nlink);
    out->st_dev = static_cast<int64_t>(st.st_dev);
    out->st_rdev = static_cast<int64_t>(st.st_rdev);
    out->st_ino = static_cast<int64_t>(st.st_ino);
    out->st_blksize = st.st_blksize;
    out->st_blocks = st.st_blocks;
    return true;
}

static bool local_write_zeros(uint64_t handle, const os_file_zeros *z)
{
    chk_assert_ret(z->buf || z->len == 0, false);
    if (z->offset < 0 || z->len < 0 || z->len > INT64_MAX - z->offset) {
        errno = EINVAL;
        return false;
    }
    const char *p = static_cast<const char *>(z->buf);
    for (int64_t done = 0; done < z->len;) {
        int64_t n = local_pwrit(handle, p + done, z->len - done, z->offset + done);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

static bool local_set_times(uint64_t handle, const os_file_times *t)
{
    int fd = fd_of(handle);
    struct timespec ts[2];
    ts[0].tv_sec = t->time_access;
    ts[0].tv_nsec = t->time_access ? t->time_access_ns : UTIME_OMIT;
    ts[1].tv_sec = t->time_write;
    ts[1].tv_nsec = t->time_write ? t->time_write_ns : UTIME_OMIT;
    if (futimens(fd, ts) == 0) return true;

    // Microseconds only: a time left 0 keeps its current value.
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    struct timeval tv[2];
    tv[0].tv_sec = t->time_access ? t->time_access : st.st_atim.tv_sec;
    tv[0].tv_usec = (t->time_access ? t->time_access_ns : st.st_atim.tv_nsec) / 1000;
    tv[1].tv_sec = t->time_write ? t->time_write : st.st_mtim.tv_sec;
    tv[1].tv_usec = (t->time_write ? t->time_write_ns : st.st_mtim.tv_nsec) / 1000;
    return futimes(fd, tv) == 0;
}

static bool local_lock(uint64_t handle, const os_file_lock *lk)
{
    int kind = lk->type & ~OS_FILE_LOCK_NOWAIT;
    if (kind == OS_FILE_LOCK_UNLOCK) return os_fd_unlock(fd_of(handle), lk->start, lk->len) == 0;
    if (kind != OS_FILE_LOCK_READ && kind != OS_FILE_LOCK_WRITE) {
        errno = EINVAL;
        return false;
    }
    int mode = (kind == OS_FILE_LOCK_READ ? OS_FD_LOCK_READ : OS_FD_LOCK_WRITE) |
               ((lk->type & OS_FILE_LOCK_NOWAIT) ? OS_FD_LOCK_NOWAIT : 0);
    return os_fd_lock(fd_of(handle), mode, lk->start, lk->len) == 0;
}

// A record argument must be there and hold the whole record.
template <typename T>
static T *rec_arg(void *arg, int64_t arg_size)
{
    if (arg && arg_size >= static_cast<int64_t>(sizeof(T))) return static_cast<T *>(arg);
    errno = EINVAL;
    return nullptr;
}

static bool local_ioctl(uint64_t handle, int code, void *arg, int64_t arg_size)
{
    switch (code) {
    case OS_FILE_GET_INFO: {
        auto *info = rec_arg<os_file_info>(arg, arg_size);
        return info && local_get_info(handle, info);
    }
    case OS_FILE_GET_ERR_CLASS: {
        int eno = errno;
        auto *cls = rec_arg<int64_t>(arg, arg_size);
        if (!cls) return false;
        *cls = os_err_class(0, eno);
        return true;
    }
    case OS_FILE_GET_STAT: {
        auto *st = rec_arg<os_file_stat>(arg, arg_size);
        return st && local_get_stat(handle, st);
    }
    case OS_FILE_GET_SPARSE_RANGES:
        pl_log(LOG2_ERR, "OS_FILE_GET_SPARSE_RANGES not imp!");
        errno = ENOTSUP;
        return false;
    case OS_FILE_CAN_SPARSE:
        return true;
    case OS_FILE_WRITE_ZEROS: {
        auto *z = rec_arg<os_file_zeros>(arg, arg_size);
        return z && local_write_zeros(handle, z);
    }
    case OS_FILE_SET_TIMES: {
        auto *t = rec_arg<os_file_times>(arg, arg_size);
        return t && local_set_times(handle, t);
    }
    case OS_FILE_LOCK: {
        auto *lk = rec_arg<os_file_lock>(arg, arg_size);
        return lk && local_lock(handle, lk);
    }
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return true;
    case OS_FILE_CHMOD:
        return fchmod(fd_of(handle), static_cast<mode_t>(reinterpret_cast<uintptr_t>(arg))) == 0;
    case OS_FILE_CHOWN: {
        auto *o = rec_arg<os_file_owner>(arg, arg_size);
        return o && fchown(fd_of(handle), static_cast<uid_t>(o->uid), static_cast<gid_t>(o->gid)) == 0;
    }
    case OS_FILE_START_WRITE_BACK: {
        auto *r = rec_arg<os_file_range>(arg, arg_size);
        return r && sync_file_range(fd_of(handle), r->offset, r->len, SYNC_FILE_RANGE_WRITE) == 0;
    }
    case OS_FILE_GET_STREAM_FD: {
        auto *fd = rec_arg<int32_t>(arg, arg_size);
        if (!fd) return false;
        if (!is_stream(fd_of(handle))) {
            errno = ENOTSUP;
            return false;
        }
        *fd = fd_of(handle);
        return true;
    }
    default:
        errno = EPERM;
        return false;
    }
}

const os_file_ops os_file_ops_file = {
    .name = "file",
    .init = local_init,
    .init_ex = local_init_ex,
    .init_raw = local_init_raw,
    .init_stream = nullptr,
    .exit = local_exit,
    .read = local_read,
    .writ = local_writ,
    .pread = local_pread,
    .pwrit = local_pwrit,
    .readv = local_readv,
    .writv = local_writv,
    .preadv = local_preadv,
    .pwritv = local_pwritv,
    .sync = local_sync,
    .truncate = local_truncate,
    .seek = local_seek,
    .offset = local_offset,
    .size = local_size,
    .ioctl = local_ioctl,
};
