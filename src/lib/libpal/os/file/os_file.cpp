// The file object above the drivers: open with path normalising and driver
// choice, the calls through the driver table, the waits of streams (pipes,
// sockets, terminals) that a stop ends, size tracking with zero chunks
// skipped for fresh regular files, the cut at close, the device
// description of OS_FILE_GET_INFO, time-out clamps and the standard-stream
// objects.
//
// Size tracking: `size` follows every write (positioned, sequential and
// vectored) and every truncate. Zero chunks are skipped only for regular
// files this object created or truncated ("fresh"); only those are cut at
// `size` on close, so a file opened without truncation is never shortened
// and never re-extended. Even there, zero bytes below the tracked size are
// written: they may overwrite data written earlier.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "os/file/os_file_int.h"
#include "pal.h"

// A driver without the slot cannot do the call at all (reading "null",
// writing "zero"). Besides the soft check errno says so: callers report
// errno, and what an earlier call left there would name a wrong cause.
#define chk_slot_ret(slot, ret)                                 \
    do {                                                        \
        if (!(slot)) {                                          \
            pl_chk_failed(#slot, __FILE__, __LINE__, __func__); \
            errno = ENOTSUP;                                    \
            return ret;                                         \
        }                                                       \
    } while (0)

#define OS_FILE_PATH_SIZE 4096
#define OS_FILE_ZERO_CHUNK 65536

// Drivers a "/dev/" path may name, in the order they are tried.
static const os_file_ops *const dev_drivers[] = {
    &os_file_ops_file, &os_file_ops_stdin, &os_file_ops_stdout, &os_file_ops_stderr,
    &os_file_ops_null, &os_file_ops_zero,  &os_file_ops_random,
};

static const os_file_ops *pick_driver(const char *path)
{
    if (strncasecmp(path, "/dev/", 5) == 0)
        for (const os_file_ops *ops : dev_drivers)
            if (strcmp(path + 5, ops->name) == 0) return ops;
    return &os_file_ops_file;
}

// Frees a half-made object and keeps errno for the caller.
static os_file *open_fail(os_file *ctx)
{
    int keep = errno;
    if (ctx) {
        if (ctx->handle && ctx->ops && ctx->ops->exit) ctx->ops->exit(ctx->handle);
        os_free(ctx->path);
        os_free(ctx);
    }
    errno = keep;
    return nullptr;
}

// "\\.\PhysicalMemory" with either kind of slash.
static bool is_phys_mem_name(const char *path)
{
    char tmp[32];
    if (strlen(path) >= sizeof(tmp)) return false;
    str_safecopy(tmp, sizeof(tmp), path);
    for (char *c = tmp; *c; c++)
        if (*c == '\\') *c = '/';
    return strcasecmp(tmp, "//./PhysicalMemory") == 0;
}

// Attribute spec: "path", kind, "name" as a double-NUL list.
static os_file *open_spec(os_file *ctx, const char *spec, uint32_t flags, bool *plain, const char **plain_path)
{
    const char *items[3] = {};
    size_t total = 0;
    int n = str_split_zz(spec, items, 3, &total);
    if (n <= 0) {  // an empty list, or more items than a spec has
        errno = EINVAL;
        return open_fail(ctx);
    }
    if (n == 1) {
        *plain = true;
        *plain_path = items[0];
        return ctx;
    }
    if (strcmp(items[1], "X") != 0) {
        errno = ENOTSUP;
        return open_fail(ctx);
    }
    ctx->ops = &os_file_ops_xattr;
    ctx->handle = ctx->ops->init_stream(items[0], items[1], n > 2 ? items[2] : "", flags);
    if (!ctx->handle) return open_fail(ctx);
    ctx->path = static_cast<char *>(os_memdup(spec, total));
    if (!ctx->path) return open_fail(ctx);
    return ctx;
}

// Step 5 of the open: size tracking for writable objects whose driver can
// skip zero chunks.
static os_file *start_tracking(os_file *ctx, uint32_t flags, bool created)
{
    uint32_t acc = os_file_access(flags);
    if (!(flags & OS_FILE_TRACK) || acc == OS_FILE_RDONLY || ctx->stream) return ctx;
    if (!ctx->ops->ioctl || !ctx->ops->ioctl(ctx->handle, OS_FILE_CAN_SPARSE, nullptr, 0)) return ctx;
    if (!ctx->ops->size) {
        errno = ENOTSUP;
        return open_fail(ctx);
    }
    int64_t size = ctx->ops->size(ctx->handle);
    if (size < 0) return open_fail(ctx);
    ctx->size = size;
    ctx->track_size = 1;

    os_file_stat st{};
    int keep = errno;
    bool regular = ctx->ops->ioctl(ctx->handle, OS_FILE_GET_STAT, &st, sizeof(st)) && S_ISREG(st.attrib_mode);
    errno = keep;
    ctx->fresh = regular && ((flags & OS_FILE_TRUNC) || created);
    ctx->write_zero_runs = !ctx->fresh;
    return ctx;
}

// ---- streams ---------------------------------------------------------------------

// A descriptor that cannot be positioned (a pipe, a socket, a terminal)
// may keep a call waiting without end: for a writer, for a reader to
// drain it, for a line to be typed. The object waits for it with poll in
// short slices and looks at its stop hooks between them, so a stop ends
// the wait within a slice; the call then fails with ECANCELED. Disks and
// regular files never wait this way and keep their plain calls.
static constexpr int kStreamSliceMs = 100;

static bool stop_asked(const net_abort_ops *a)
{
    if (!a) return false;
    if (a->stop.load(std::memory_order_relaxed) != 0) return true;
    return a->callback && a->callback(a->user, kStreamSliceMs);
}

// 0 once the descriptor is ready for events, has hung up or failed (the
// call that follows tells which), -1 on a stop or a failed poll.
static int stream_wait(os_file *ctx, short events)
{
    for (;;) {
        if (stop_asked(ctx->abort)) {
            errno = ECANCELED;
            return -1;
        }
        struct pollfd p = {ctx->wait_fd, events, 0};
        int r = poll(&p, 1, kStreamSliceMs);
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return -1;
    }
}

// One read, as soon as there is something to read (or the end).
static int64_t stream_read(os_file *ctx, void *buf, int64_t len)
{
    chk_slot_ret(ctx->ops->read, -1);
    if (len == 0) return ctx->ops->read(ctx->handle, buf, 0);
    for (;;) {
        if (stream_wait(ctx, POLLIN) != 0) return -1;
        int64_t n = ctx->ops->read(ctx->handle, buf, len);
        if (n >= 0 || errno != EAGAIN) return n;
    }
}

// The whole length: a stream's driver may take only what fits at once.
static int64_t stream_write(os_file *ctx, const void *data, int64_t len)
{
    chk_slot_ret(ctx->ops->writ, -1);
    if (len <= 0) return ctx->ops->writ(ctx->handle, data, len);
    const char *p = static_cast<const char *>(data);
    int64_t done = 0;
    while (done < len) {
        if (stream_wait(ctx, POLLOUT) != 0) return -1;
        int64_t n = ctx->ops->writ(ctx->handle, p + done, len - done);
        if (n < 0) {
            if (errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) break;  // taken as a short write by the caller
        done += n;
        ctx->written = 1;
    }
    return done;
}

// A named pipe opened for writing has nobody to write to until a reader
// opens it (ENXIO without blocking): the open waits for one, in slices
// that look at the stop hooks, as a blocking open would wait.
static bool wait_for_reader(const char *path, uint32_t flags, const net_abort_ops *abort)
{
    struct stat st;
    if (errno != ENXIO || os_file_access(flags) == OS_FILE_RDONLY) return false;
    if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = ENXIO;
        return false;
    }
    for (int waited = 0; waited < kStreamSliceMs; waited += 10) {
        if (stop_asked(abort)) {
            errno = ECANCELED;
            return false;
        }
        os_msleep(10);
    }
    return true;
}

os_file *os_file_open_abort(const char *path, uint32_t flags, const net_abort_ops *abort)
{
    chk_assert_ret(path, nullptr);
    auto *ctx = static_cast<os_file *>(os_zalloc(sizeof(os_file)));
    if (!ctx) return nullptr;
    ctx->abort = abort;
    ctx->wait_fd = -1;

    if (flags & OS_FILE_XATTR) {
        bool plain = false;
        if (!open_spec(ctx, path, flags, &plain, &path)) return nullptr;
        if (!plain) return start_tracking(ctx, flags, false);
    }

    char buf[OS_FILE_PATH_SIZE];
    if (str_safecopy(buf, sizeof(buf), path) != 0) {
        errno = ENAMETOOLONG;
        return open_fail(ctx);
    }
    if (is_phys_mem_name(buf)) {
        str_safecopy(buf, sizeof(buf), "/dev/pmem");
    } else {
        if (!(flags & OS_FILE_KEEP_PATH)) path_normalize(buf);
        os_path_strip_file_prefix(buf);
    }

    ctx->ops = pick_driver(buf);
    // Creation is told by the path's absence just before the open.
    bool created = false;
    struct stat st;
    if (ctx->ops == &os_file_ops_file && (flags & OS_FILE_CREATE) && (flags & OS_FILE_TRACK))
        created = stat(buf, &st) != 0 && errno == ENOENT;

    if (!ctx->ops->init) {
        errno = ENOTSUP;
        return open_fail(ctx);
    }
    do ctx->handle = ctx->ops->init(buf, flags);
    while (!ctx->handle && ctx->ops == &os_file_ops_file && wait_for_reader(buf, flags, abort));
    if (!ctx->handle) return open_fail(ctx);
    ctx->path = os_strdup(buf);
    if (!ctx->path) return open_fail(ctx);
    ctx->append = (flags & OS_FILE_APPEND) != 0;
    int32_t fd = -1;
    int keep = errno;
    if (ctx->ops->ioctl && ctx->ops->ioctl(ctx->handle, OS_FILE_GET_STREAM_FD, &fd, sizeof(fd)) && fd >= 0) {
        ctx->stream = 1;
        ctx->wait_fd = fd;
    }
    errno = keep;
    return start_tracking(ctx, flags, created);
}

os_file *os_file_open(const char *path, uint32_t flags)
{
    return os_file_open_abort(path, flags, nullptr);
}

// ---- background write-back ---------------------------------------------------------

// A size-tracked output is synced when it closes. Two things make that
// sync slow when it finds everything still to do: handing the pages to the
// disk (block allocation and the requests, on the caller's processor), and
// the flush of the disk's own cache, which costs time in proportion to what
// was written since the last flush. Two threads of the object do both while
// the job goes on: one starts the write-back of each long run the writes
// hand it, and asks for a sync each time kFlushStep more bytes went that
// way; the other makes those syncs, so that the disk gets the next runs
// while it flushes. The sync at close then finds only the last stretch.
//
// The system reports a failed write-back to one sync only: a failure the
// sync thread sees is kept, and every later sync and the close answer it.
static constexpr int64_t kFlushStep = 64 << 20;

struct os_file_flusher {
    std::mutex lock;
    std::condition_variable wake;       // runs were handed over, or stop
    std::condition_variable sync_wake;  // a sync was asked for, or stop
    std::vector<os_file_range> runs;    // handed over, write-back not started yet
    std::vector<os_file_range> spare;   // the thread's: the runs it is starting
    bool sync_due = false;              // a sync was asked for and not begun yet
    bool stop = false;                  // the object is closing: finish the runs, then end
    int err = 0;                        // errno of the first failed sync
    os_file *file = nullptr;
    os_thread *thread = nullptr;        // starts the write-back
    os_thread *syncer = nullptr;        // makes the syncs
};

// More runs than this waiting (the thread far behind) are started as one.
static constexpr size_t kFlushRunsMax = 64;

static void *flusher_main(void *arg)
{
    auto *f = static_cast<os_file_flusher *>(arg);
    os_file *file = f->file;
    int64_t unsynced = 0;
    std::vector<os_file_range> &runs = f->spare;
    std::unique_lock<std::mutex> g(f->lock);
    for (;;) {
        f->wake.wait(g, [f] { return !f->runs.empty() || f->stop; });
        if (f->runs.empty()) break;
        runs.swap(f->runs);
        g.unlock();
        for (os_file_range &r : runs) {
            if (file->ops->ioctl) file->ops->ioctl(file->handle, OS_FILE_START_WRITE_BACK, &r, sizeof(r));
            unsynced += r.len;
        }
        runs.clear();
        g.lock();
        if (unsynced >= kFlushStep) {
            unsynced = 0;
            f->sync_due = true;
            f->sync_wake.notify_one();
        }
    }
    return NULL;
}

static void *syncer_main(void *arg)
{
    auto *f = static_cast<os_file_flusher *>(arg);
    os_file *file = f->file;
    bool can_sync = file->ops->sync != nullptr;
    std::unique_lock<std::mutex> g(f->lock);
    for (;;) {
        f->sync_wake.wait(g, [f] { return f->sync_due || f->stop; });
        // A sync still asked for at the close is left to the close's own.
        if (f->stop) break;
        f->sync_due = false;
        if (!can_sync) continue;
        g.unlock();
        int e = file->ops->sync(file->handle) ? 0 : errno;
        // Pipes, terminals and character devices cannot be synced.
        if (e == EINVAL) can_sync = false;
        g.lock();
        if (e != 0 && e != EINVAL && f->err == 0) f->err = e;
    }
    return NULL;
}

// Stops and joins the threads made so far and frees the state; answers the
// errno of a sync the sync thread saw fail, or 0.
static int free_flusher(os_file_flusher *f)
{
    {
        std::lock_guard<std::mutex> g(f->lock);
        f->stop = true;
    }
    f->wake.notify_one();
    f->sync_wake.notify_one();
    for (os_thread *t : {f->thread, f->syncer}) {
        if (!t) continue;
        os_thread_wait(t, -1, NULL);
        os_thread_exit(t);
    }
    int err = f->err;
    f->~os_file_flusher();
    os_free(f);
    return err;
}

// Hands the run [lo, hi) to the thread, starting both threads the first
// time; false when they cannot be had (the caller starts the write-back
// itself).
static bool hand_to_flusher(os_file *ctx, int64_t lo, int64_t hi)
{
    if (!ctx->flusher) {
        void *mem = os_zalloc(sizeof(os_file_flusher));
        if (!mem) return false;
        auto *f = new (mem) os_file_flusher();
        f->file = ctx;
        // Both lists hold the most there can be, so handing over never allocates.
        try {
            f->runs.reserve(kFlushRunsMax);
            f->spare.reserve(kFlushRunsMax);
        } catch (const std::bad_alloc &) {
            free_flusher(f);
            return false;
        }
        f->syncer = os_thread_init("file_sync", syncer_main, f, 0);
        if (f->syncer) f->thread = os_thread_init("file_flush", flusher_main, f, 0);
        if (!f->thread) {
            free_flusher(f);
            return false;
        }
        ctx->flusher = f;
    }
    os_file_flusher *f = ctx->flusher;
    {
        std::lock_guard<std::mutex> g(f->lock);
        std::vector<os_file_range> &runs = f->runs;
        if (!runs.empty() && runs.back().offset + runs.back().len == lo) {
            runs.back().len = hi - runs.back().offset;
        } else if (runs.size() >= kFlushRunsMax) {
            os_file_range &b = runs.back();
            int64_t start = std::min(b.offset, lo), end = std::max(b.offset + b.len, hi);
            b = {start, end - start};
        } else {
            runs.push_back({lo, hi - lo});
        }
    }
    f->wake.notify_one();
    return true;
}

// Ends the threads once the runs handed over are started; answers the
// errno of a sync seen to fail, or 0.
static int end_flusher(os_file *ctx)
{
    os_file_flusher *f = ctx->flusher;
    if (!f) return 0;
    ctx->flusher = nullptr;
    return free_flusher(f);
}

// The errno of a failed background sync, or 0.
static int flusher_error(os_file *ctx)
{
    if (!ctx->flusher) return 0;
    std::lock_guard<std::mutex> g(ctx->flusher->lock);
    return ctx->flusher->err;
}

bool os_file_close(os_file *ctx)
{
    chk_assert_ret(ctx, false);
    chk_slot_ret(ctx->ops->exit, false);
    // The system reports a failed write-back only to the sync (and forgets
    // it after): an object written through whose cut or sync fails, here
    // or on its write-back thread, has not kept its data, and its close
    // fails. Special files (pipes, terminals, character devices) cannot be
    // synced and answer EINVAL.
    bool kept = true;
    int kept_errno = 0;
    const int flush_errno = end_flusher(ctx);
    if (ctx->track_size) {
        if (ctx->fresh && ctx->ops->truncate && !ctx->ops->truncate(ctx->handle, ctx->size) && ctx->written) {
            kept = false;
            kept_errno = errno;
        }
        if (flush_errno != 0 && kept) {
            kept = false;
            kept_errno = flush_errno;
        }
        if (ctx->ops->sync && !ctx->ops->sync(ctx->handle) && ctx->written && errno != EINVAL && kept) {
            kept = false;
            kept_errno = errno;
        }
    }
    bool ok = ctx->ops->exit(ctx->handle);
    if (ok && !kept) {
        ok = false;
        errno = kept_errno;
    }
    if (!ok) pl_log(LOG2_ERR | LOG2_ERRNO, "close [%s] error: ", ctx->path ? ctx->path : "");
    int keep = errno;
    os_free(ctx->path);
    os_free(ctx);
    errno = keep;
    return ok;
}

// ---- data ---------------------------------------------------------------------

// Long sequential runs behind the write front go to the disk while the
// job goes on (see the background write-back above). Only whole pages
// behind the front are started: a page under write-back that is written
// again makes that write wait for the disk.
static constexpr int64_t kWriteBackStep = 8 << 20;
static constexpr int64_t kWriteBackPage = 4096;

static void start_write_back(os_file *ctx, int64_t offset, int64_t n)
{
    if (!ctx->track_size || n <= 0 || offset < 0 || n > INT64_MAX - offset) return;
    if (offset != ctx->wb_hi || ctx->wb_lo > offset) ctx->wb_lo = offset;
    ctx->wb_hi = offset + n;
    int64_t end = ctx->wb_hi & ~(kWriteBackPage - 1);
    if (end - ctx->wb_lo < kWriteBackStep) return;
    int keep = errno;
    if (!hand_to_flusher(ctx, ctx->wb_lo, end) && ctx->ops->ioctl) {
        os_file_range r{ctx->wb_lo, end - ctx->wb_lo};
        ctx->ops->ioctl(ctx->handle, OS_FILE_START_WRITE_BACK, &r, sizeof(r));
    }
    errno = keep;
    ctx->wb_lo = end;
}

// Raises the tracked size to the position a sequential call ended at.
static void track_position(os_file *ctx, int64_t n)
{
    if (!ctx->track_size || !ctx->ops->offset) return;
    int keep = errno;
    int64_t pos = ctx->ops->offset(ctx->handle);
    if (pos > ctx->size) ctx->size = pos;
    errno = keep;
    if (pos >= n) start_write_back(ctx, pos - n, n);
}

// Append: sequential writes go to the current end. A stream that cannot
// seek has no end to go to and writes where it stands.
static void seek_append(os_file *ctx)
{
    if (!ctx->append || !ctx->ops->seek) return;
    int keep = errno;
    ctx->ops->seek(ctx->handle, 0, SEEK_END);
    errno = keep;
}

int64_t os_file_read(os_file *ctx, void *buf, int64_t len)
{
    chk_assert_ret(ctx, -1);
    if (ctx->stream) return stream_read(ctx, buf, len);
    chk_slot_ret(ctx->ops->read, -1);
    return ctx->ops->read(ctx->handle, buf, len);
}

int64_t os_file_write(os_file *ctx, const void *data, int64_t len)
{
    chk_assert_ret(ctx, -1);
    if (ctx->stream) return stream_write(ctx, data, len);
    chk_slot_ret(ctx->ops->writ, -1);
    seek_append(ctx);
    int64_t n = ctx->ops->writ(ctx->handle, data, len);
    if (n > 0) {
        ctx->written = 1;
        track_position(ctx, n);
    }
    return n;
}

int64_t os_file_pread(os_file *ctx, void *buf, int64_t len, int64_t offset)
{
    chk_assert_ret(ctx, -1);
    if (ctx->stream) return stream_read(ctx, buf, len);
    chk_slot_ret(ctx->ops->pread, -1);
    return ctx->ops->pread(ctx->handle, buf, len, offset);
}

static bool zero_write(os_file *ctx, const char *buf, int64_t offset, int64_t len)
{
    if (len <= 0) return true;
    return os_file_write_zeros(ctx, buf, offset, len);
}

int64_t os_file_pwrit_sparse(os_file *ctx, bool write_zero_runs,
                             int64_t (*pwrit)(uint64_t handle, const void *data, int64_t len, int64_t offset),
                             uint64_t handle, const void *data, int64_t len, int64_t offset)
{
    chk_assert_ret(ctx && pwrit && (data || len == 0), -1);
    if (len < 0 || offset < 0 || len > INT64_MAX - offset) {
        errno = EINVAL;
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    // Zero bytes below this end may land on earlier data and are written.
    int64_t keep_end = write_zero_runs ? INT64_MAX : (ctx->track_size ? ctx->size : 0);
    int64_t done = 0;
    while (done < len) {
        // One run: chunks of the same kind as the first.
        int64_t n = std::min<int64_t>(OS_FILE_ZERO_CHUNK, len - done);
        bool zero = mem_is_fill(p + done, 0, static_cast<size_t>(n));
        int64_t end = done + n;
        while (end < len) {
            int64_t m = std::min<int64_t>(OS_FILE_ZERO_CHUNK, len - end);
            if ((mem_is_fill(p + end, 0, static_cast<size_t>(m)) != 0) != zero) break;
            end += m;
        }
        int64_t run = end - done;
        if (zero) {
            int64_t must = std::clamp<int64_t>(keep_end - (offset + done), 0, run);
            if (!zero_write(ctx, p + done, offset + done, must)) return -1;
        } else {
            int64_t w = pwrit(handle, p + done, run, offset + done);
            if (w < 0) return -1;
            // A short write ends the call: what follows must not be
            // counted, or skipped zeros behind a gap would pass as written.
            if (w < run) return done + w;
        }
        done = end;
    }
    return done;
}

int64_t os_file_pwrit(os_file *ctx, const void *data, int64_t len, int64_t offset)
{
    chk_assert_ret(ctx, -1);
    if (ctx->stream) return stream_write(ctx, data, len);
    chk_slot_ret(ctx->ops->pwrit, -1);
    if (offset == -1) {
        // The current position: a sequential write where there is one.
        if (ctx->ops->writ) return os_file_write(ctx, data, len);
        return ctx->ops->pwrit(ctx->handle, data, len, offset);
    }
    if (!ctx->track_size) return ctx->ops->pwrit(ctx->handle, data, len, offset);
    int64_t n;
    if (ctx->write_zero_runs && ctx->ops == &os_file_ops_file && len >= 0 && offset >= 0 && len <= INT64_MAX - offset) {
        // A local file writes its zero runs as plain data, so the whole
        // buffer goes in one write without a look at every chunk.
        n = ctx->ops->pwrit(ctx->handle, data, len, offset);
    } else {
        n = os_file_pwrit_sparse(ctx, ctx->write_zero_runs, ctx->ops->pwrit, ctx->handle, data, len, offset);
    }
    if (n < 0) return -1;
    if (n > 0) ctx->written = 1;
    ctx->size = std::max(ctx->size, offset + n);
    start_write_back(ctx, offset, n);
    return n;
}

int64_t os_file_readv(os_file *ctx, const struct iovec *iov, int count)
{
    chk_assert_ret(ctx, -1);
    chk_slot_ret(ctx->ops->readv, -1);
    return ctx->ops->readv(ctx->handle, iov, count);
}

int64_t os_file_writv(os_file *ctx, const struct iovec *iov, int count)
{
    chk_assert_ret(ctx, -1);
    chk_slot_ret(ctx->ops->writv, -1);
    seek_append(ctx);
    int64_t n = ctx->ops->writv(ctx->handle, iov, count);
    if (n > 0) {
        ctx->written = 1;
        track_position(ctx, n);
    }
    return n;
}

int64_t os_file_preadv(os_file *ctx, const struct iovec *iov, int count, int64_t offset)
{
    chk_assert_ret(ctx, -1);
    chk_slot_ret(ctx->ops->preadv, -1);
    return ctx->ops->preadv(ctx, iov, count, offset);
}

int64_t os_file_pwritv(os_file *ctx, const struct iovec *iov, int count, int64_t offset)
{
    chk_assert_ret(ctx, -1);
    chk_slot_ret(ctx->ops->pwritv, -1);
    int64_t n = ctx->ops->pwritv(ctx, iov, count, offset);
    if (n > 0) ctx->written = 1;
    if (n > 0 && ctx->track_size && offset >= 0) {
        ctx->size = std::max(ctx->size, offset + n);
        start_write_back(ctx, offset, n);
    }
    return n;
}

int64_t os_file_seek(os_file *ctx, int64_t offset, int whence)
{
    chk_assert_ret(ctx, -1);
    chk_slot_ret(ctx->ops->seek, -1);
    return ctx->ops->seek(ctx->handle, offset, whence);
}

int64_t os_file_offset(os_file *ctx)
{
    chk_assert_ret(ctx, -1);
    chk_slot_ret(ctx->ops->offset, -1);
    return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file *ctx)
{
    chk_assert_ret(ctx, -1);
    chk_slot_ret(ctx->ops->size, -1);
    return ctx->ops->size(ctx->handle);
}

bool os_file_fsync(os_file *ctx)
{
    chk_assert_ret(ctx, false);
    chk_slot_ret(ctx->ops->sync, false);
    bool ok = ctx->ops->sync(ctx->handle);
    if (int e = flusher_error(ctx); ok && e != 0) {
        errno = e;
        return false;
    }
    return ok;
}

bool os_file_ftruncate(os_file *ctx, int64_t len)
{
    chk_assert_ret(ctx, false);
    chk_slot_ret(ctx->ops->truncate, false);
    bool ok = ctx->ops->truncate(ctx->handle, len);
    if (ok) ctx->written = 1;
    if (ok && ctx->track_size) ctx->size = len;
    return ok;
}

// ---- control --------------------------------------------------------------------

bool os_file_ioctl(os_file *ctx, int code, void *arg, int64_t arg_size)
{
    if (!ctx) return false;
    chk_slot_ret(ctx->ops->ioctl, false);
    bool ok = ctx->ops->ioctl(ctx->handle, code, arg, arg_size);
    if (code == OS_FILE_GET_INFO && arg && arg_size >= static_cast<int64_t>(sizeof(os_file_info))) {
        int keep = errno;
        auto *info = static_cast<os_file_info *>(arg);
        info->info[0] = 0;
        os_get_dev_info(-1, info->info, sizeof(info->info), ctx->path ? ctx->path : "");
        errno = keep;
    }
    return ok;
}

bool os_file_read_write_timeout(os_file *ctx, bool is_read, int ms)
{
    if (ms < 1000) {
        pl_log(LOG2_WARN, "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        pl_log(LOG2_WARN, "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    int32_t v = ms;
    return os_file_ioctl(ctx, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &v, sizeof(v));
}

bool os_file_read_timeout(os_file *ctx, int ms)
{
    return os_file_read_write_timeout(ctx, true, ms);
}

bool os_file_write_timeout(os_file *ctx, int ms)
{
    return os_file_read_write_timeout(ctx, false, ms);
}

bool os_file_write_zeros(os_file *ctx, const void *buf, int64_t offset, int64_t len)
{
    os_file_zeros z = {buf, offset, len};
    return os_file_ioctl(ctx, OS_FILE_WRITE_ZEROS, &z, sizeof(z));
}

bool os_file_can_sparse(os_file *ctx)
{
    return os_file_ioctl(ctx, OS_FILE_CAN_SPARSE, nullptr, 0);
}

uint64_t os_file_handle(os_file *ctx)
{
    return ctx ? ctx->handle : 0;
}

int os_file_last_vperror(void *unused, pl_err *err)
{
    (void)unused;
    int eno = errno;
    char text[256];
    PL_ERR_SET(err, os_verr_get(eno), "%s", os_errno_str_r(eno, text, sizeof(text)));
    errno = eno;
    return 0;
}

// ---- standard streams ---------------------------------------------------------------

os_file *g_os_stdin;
os_file *g_os_stdout;
os_file *g_os_stderr;
static slot_table g_std_files;
static bool g_std_files_on;

// A process started with a standard descriptor closed would give that
// number to the next file it opens, and whatever it prints to the stream
// would land in the file: progress lines inside an output image. Each
// closed one is held by the null device opened the other way round, so the
// stream still fails with EBADF as a closed descriptor does.
static void std_fds_hold(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got < 0 || got == fd) continue;
        dup2(got, fd);
        close(got);
    }
}

int os_std_files_init(void)
{
    if (g_std_files_on) return 0;
    int eno = errno;
    std_fds_hold();
    errno = eno;
    g_std_files = slot_table{};
    g_std_files.locked = 1;
    if (slot_table_init(&g_std_files) != 0) return -1;
    g_std_files_on = true;
    g_os_stdin = os_file_open("/dev/stdin", OS_FILE_RDONLY);
    g_os_stdout = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    g_os_stderr = os_file_open("/dev/stderr", OS_FILE_WRONLY);
    int rc = 0;
    for (os_file *f : {g_os_stdin, g_os_stdout, g_os_stderr}) {
        if (!f || slot_table_add(&g_std_files, f, nullptr) != 0) rc = -1;
    }
    return rc;
}

void os_std_files_exit(void)
{
    if (!g_std_files_on) return;
    os_file **vars[] = {&g_os_stdin, &g_os_stdout, &g_os_stderr};
    for (uint64_t i = 0; i < g_std_files.used; i++) {
        auto *f = static_cast<os_file *>(g_std_files.slots[i]);
        if (!f) continue;
        g_std_files.slots[i] = nullptr;
        for (os_file **v : vars)
            if (*v == f) *v = nullptr;
        os_file_close(f);
    }
    for (os_file **v : vars) {
        if (*v) os_file_close(*v);
        *v = nullptr;
    }
    slot_table_exit(&g_std_files);
    g_std_files_on = false;
}
