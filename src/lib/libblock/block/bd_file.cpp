// The file driver: every plain path, "/dev/" name and file URL through the
// platform file object, and the fallback of the probe for them. A URL of
// any other scheme is not a local file, whatever its path says: it is
// never taken, so "tcp://host/etc/fstab" can never write /etc/fstab.
// Read-write, keeps its own position (offset -1 reads and writes
// sequentially), sector size from the file object (512 for regular files),
// size tracking on every open; serves chain requests locally. A stream
// (pipe, terminal, standard streams) waits under the open's stop hooks;
// a folder is no device and fails the open.
//
// Finishing cut: BLOCK_FINISH cuts the file at the highest end written,
// but only a regular file this open created or truncated, and never one
// opened to append (conv=notrunc or resume): such an output is never
// shortened.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "bd_int.h"

struct bd_file {
    os_file *file;
    os_file_info info;   // taken at open
    int64_t high_end;    // highest end written; follows truncation
    uint32_t flags;
};

static void bdrv_file_raise(bd_file *f, int64_t end)
{
    if (end > f->high_end) f->high_end = end;
}

// ---- the chain-request I/O record: positioned calls with absolute offsets -------------

static int64_t file_io_pread(void *h, void *buf, int64_t len, int64_t offset)
{
    return os_file_pread(static_cast<bd_file *>(h)->file, buf, len, offset);
}

static int64_t file_io_pwrite(void *h, const void *buf, int64_t len, int64_t offset)
{
    auto *f = static_cast<bd_file *>(h);
    int64_t n = os_file_pwrit(f->file, buf, len, offset);
    if (n > 0) bdrv_file_raise(f, offset + n);
    return n;
}

static int file_io_vperror(void *, pl_err *err)
{
    return os_file_last_vperror(nullptr, err);
}

static const bd_chain_io file_io = {
    .pread = file_io_pread,
    .pwrite = file_io_pwrite,
    .vperror = file_io_vperror,
};

// ---- operations ---------------------------------------------------------------------------

static int bdrv_file_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    return url_get_type(url) == URL_TYPE_FILE ? 0 : -1;
}

// A file URL that names a host other than this one ("file://box/x") is a
// file on that host; its path alone would be the local /x.
static bool names_other_host(const char *url)
{
    char host[4096];
    return url_get_host(url, host) == 0 && strcasecmp(host, "localhost") != 0;
}

static int time_ms(const char *url, const char *key, int def)
{
    int64_t s = url_get_query_int64(url, key, def);
    if (s < 0) s = 0;
    return s > INT32_MAX / 1000 ? INT32_MAX : static_cast<int>(s * 1000);
}

static void *bdrv_file_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return nullptr;
    }
    if (names_other_host(url)) {
        // The display form of URLs never shows a host.
        PL_ERR_SET(&dev->err, -2, "file URL [file://host%s] names a host: only local files are served", path);
        return nullptr;
    }
    a->flags |= OS_FILE_TRACK;
    os_file *file = os_file_open_abort(path, a->flags, a->abort);
    if (!file) {
        int eno = errno;
        bd_log(LOG2_VERB | LOG2_ERRNO, "os_file_open [%s] error: ", path);
        bd_err_errno(&dev->err, eno);
        return nullptr;
    }
    os_file_info info{};
    if (!os_file_ioctl(file, OS_FILE_GET_INFO, &info, sizeof(info))) {
        int eno = errno;
        bd_log(LOG2_DBG | LOG2_ERRNO, "OS_FILE_GET_INFO error: ");
        bd_err_errno(&dev->err, eno);
        os_file_close(file);
        return nullptr;
    }
    info.info[sizeof(info.info) - 1] = '\0';
    if (info.type == OS_FILE_TYPE_DIR) {
        PL_ERR_SET(&dev->err, -127, "Is a directory.");
        os_file_close(file);
        return nullptr;
    }
    os_file_read_timeout(file, time_ms(url, "read_timeout", BD_READ_TIMEOUT_DEF));
    os_file_write_timeout(file, time_ms(url, "write_timeout", BD_WRITE_TIMEOUT_DEF));
    auto *f = static_cast<bd_file *>(os_zalloc(sizeof(bd_file)));
    if (!f) {
        os_file_close(file);
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    f->file = file;
    f->info = info;
    f->flags = a->flags;
    if (dev->sector == 0) dev->sector = static_cast<uint32_t>(info.sector_bytes);
    dev->size = info.len;
    dev->keeps_position = 1;
    return f;
}

static int bdrv_file_close(void *h)
{
    auto *f = static_cast<bd_file *>(h);
    // The file object cuts a size-tracked fresh file at its tracked size and syncs it.
    bool ok = os_file_close(f->file);
    os_free(f);
    return ok ? 0 : -1;
}

static int64_t bdrv_file_read(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len)
{
    auto *f = static_cast<bd_file *>(h);
    int64_t n = offset == -1 ? os_file_read(f->file, buf, len) : os_file_pread(f->file, buf, len, offset);
    if (n < 0) bd_err_errno(&dev->err, errno);
    return n;
}

static int64_t bdrv_file_write(bd_dev *dev, void *h, int64_t offset, const void *buf, int64_t len)
{
    auto *f = static_cast<bd_file *>(h);
    if (offset != -1) {
        int64_t n = file_io_pwrite(f, buf, len, offset);
        if (n < 0) bd_err_errno(&dev->err, errno);
        return n;
    }
    int64_t n = os_file_write(f->file, buf, len);
    if (n < 0) {
        bd_err_errno(&dev->err, errno);
        return n;
    }
    int eno = errno;
    int64_t end = os_file_offset(f->file);
    if (end > 0) bdrv_file_raise(f, end);
    errno = eno;
    return n;
}

static int64_t bdrv_file_size(bd_dev *dev, void *h)
{
    auto *f = static_cast<bd_file *>(h);
    int64_t n = os_file_size(f->file);
    if (n < 0) {
        bd_err_errno(&dev->err, errno);
        return -1;
    }
    // Skipped zero runs at the end of a fresh file are not on disk yet.
    if (f->file->track_size && f->file->size > n) n = f->file->size;
    return n;
}

static int file_fail(bd_dev *dev)
{
    bd_err_errno(&dev->err, errno);
    return -1;
}

static int file_pos_info(bd_dev *dev, bd_file *f, bd_pos_info *p)
{
    int64_t pos = os_file_offset(f->file);
    if (pos < 0) {
        // A stream has no position to report.
        if (errno != ESPIPE) return file_fail(dev);
        pos = 0;
    }
    int64_t size = bdrv_file_size(dev, f);
    if (size < 0) return -1;
    p->type = f->info.type;
    p->len = size;
    p->offset = pos;
    p->sector_bytes = static_cast<int32_t>(dev->sector);
    memcpy(p->info, f->info.info, sizeof(p->info));
    return 0;
}

static int bdrv_file_ioctl(bd_dev *dev, void *h, int code, void *arg, int64_t)
{
    auto *f = static_cast<bd_file *>(h);
    switch (code) {
    case BLOCK_SYNC:
        return os_file_fsync(f->file) ? 0 : file_fail(dev);
    case BLOCK_SEEK: {
        auto *off = static_cast<int64_t *>(arg);
        int64_t at = os_file_seek(f->file, *off, SEEK_SET);
        if (at < 0) return file_fail(dev);
        *off = at;
        return 0;
    }
    case BLOCK_TRUNCATE: {
        int64_t len = *static_cast<int64_t *>(arg);
        if (!os_file_ftruncate(f->file, len)) return file_fail(dev);
        f->high_end = len;
        return 0;
    }
    case BLOCK_FINISH:
        if (!f->file->fresh || (f->flags & OS_FILE_APPEND)) return 0;
        return os_file_ftruncate(f->file, f->high_end) ? 0 : file_fail(dev);
    case BLOCK_GET_PACK_CAP:
        *static_cast<int32_t *>(arg) = 0;
        return 0;
    case BLOCK_CHAIN_PREAD:
        return static_cast<int>(bd_svc_chain_pread(f, &file_io, static_cast<bd_chain_req *>(arg), &dev->err));
    case BLOCK_CHAIN_PWRITE:
        return static_cast<int>(bd_svc_chain_pwrite(f, &file_io, static_cast<bd_chain_req *>(arg), &dev->err));
    case BLOCK_GET_POS_INFO:
        return file_pos_info(dev, f, static_cast<bd_pos_info *>(arg));
    default:
        PL_ERR_SET(&dev->err, -37, "Not supported.");
        return -1;
    }
}

static int bdrv_file_exit(void)
{
    return 0;
}

static const bd_drv bd_file_desc = {
    .id = BD_DRV_FILE, .plugin = nullptr, .name = "file",
    .bdrv_probe = bdrv_file_probe, .bdrv_open = bdrv_file_open, .bdrv_close = bdrv_file_close,
    .bdrv_read = bdrv_file_read, .bdrv_readz = nullptr, .bdrv_write = bdrv_file_write, .bdrv_writez = nullptr,
    .bdrv_size = bdrv_file_size, .bdrv_ioctl = bdrv_file_ioctl, .bdrv_exit = bdrv_file_exit,
};

const bd_drv *bd_file_drv(void)
{
    return &bd_file_desc;
}
