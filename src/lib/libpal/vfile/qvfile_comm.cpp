// The backend table and the backends that need nothing beyond the system
// library: text in memory (1), temporary file (2) and POSIX descriptor (4).
// The platform file backend lives in drv_file.cpp, the command-output
// backend in vfile_cmd.cpp.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "vfile/vfile_imp.h"

namespace {

std::atomic<const vfile_ops *> g_drv[VFILE_DRV_MAX];

// ---- text in memory ---------------------------------------------------------
// The text is borrowed: the caller keeps it alive until the stream closes.

void *str_open(void *, const char *name, uint32_t)
{
    if (!name) {
        errno = EINVAL;
        return NULL;
    }
    return vfile_str_new(name, strlen(name), NULL);
}

// ---- temporary file -----------------------------------------------------------
// The system stream wants a positioning call between a write and a read (and
// back); a seek by 0 before every transfer is that call.

void *tmp_open(void *, const char *, uint32_t)
{
    return tmpfile();
}

int tmp_close(void *h)
{
    return fclose(static_cast<FILE *>(h)) == 0 ? 0 : -1;
}

int64_t tmp_size(void *)
{
    return 0;
}

int64_t tmp_seek(void *h, int64_t off, int whence)
{
    auto *fp = static_cast<FILE *>(h);
    if (fseeko(fp, (off_t)off, whence) != 0) return -1;
    return (int64_t)ftello(fp);
}

int64_t tmp_read(void *h, void *buf, size_t len)
{
    auto *fp = static_cast<FILE *>(h);
    if (fseeko(fp, 0, SEEK_CUR) != 0) return -1;
    size_t n = fread(buf, 1, len, fp);
    return n == 0 && ferror(fp) ? -1 : (int64_t)n;
}

int64_t tmp_write(void *h, const void *buf, size_t len)
{
    auto *fp = static_cast<FILE *>(h);
    if (fseeko(fp, 0, SEEK_CUR) != 0) return -1;
    size_t n = fwrite(buf, 1, len, fp);
    return n == 0 && len ? -1 : (int64_t)n;
}

int tmp_flush(void *h)
{
    return fflush(static_cast<FILE *>(h)) == 0 ? 0 : -1;
}

// ---- descriptor ------------------------------------------------------------------
// The handle holds the descriptor + 1; there is no open, only attaching.

int fd_of(void *h)
{
    return (int)((intptr_t)h - 1);
}

int fd_close(void *h)
{
    return close(fd_of(h)) == 0 ? 0 : -1;
}

int64_t fd_size(void *h)
{
    struct stat st;
    return fstat(fd_of(h), &st) == 0 ? (int64_t)st.st_size : -1;
}

int64_t fd_seek(void *h, int64_t off, int whence)
{
    return (int64_t)lseek(fd_of(h), (off_t)off, whence);
}

int64_t fd_read(void *h, void *buf, size_t len)
{
    ssize_t r;
    do r = read(fd_of(h), buf, len);
    while (r < 0 && errno == EINTR);
    return r;
}

int64_t fd_write(void *h, const void *buf, size_t len)
{
    ssize_t r;
    do r = write(fd_of(h), buf, len);
    while (r < 0 && errno == EINTR);
    return r;
}

int fd_flush(void *h)
{
    return fsync(fd_of(h)) == 0 ? 0 : -1;
}

}  // namespace

vfile_str *vfile_str_new(const char *text, size_t len, char *own_text)
{
    auto *s = static_cast<vfile_str *>(os_zalloc(sizeof(vfile_str)));
    if (!s) return NULL;
    s->text = text;
    s->len = len;
    s->own_text = own_text;
    return s;
}

int vfile_str_close(void *h)
{
    auto *s = static_cast<vfile_str *>(h);
    os_free(s->own_text);
    os_free(s);
    return 0;
}

int64_t vfile_str_size(void *h)
{
    return (int64_t)static_cast<vfile_str *>(h)->len;
}

int64_t vfile_str_seek(void *h, int64_t off, int whence)
{
    auto *s = static_cast<vfile_str *>(h);
    int64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = (int64_t)s->pos; break;
    case SEEK_END: base = (int64_t)s->len; break;
    default: return (int64_t)s->pos;
    }
    // no wrap-around: a position stays between 0 and INT64_MAX
    if ((off < 0 && base + off < 0) || (off > 0 && base > INT64_MAX - off)) {
        errno = EINVAL;
        return -1;
    }
    s->pos = (size_t)(base + off);
    return (int64_t)s->pos;
}

int64_t vfile_str_read(void *h, void *buf, size_t len)
{
    auto *s = static_cast<vfile_str *>(h);
    if (s->pos >= s->len) return 0;
    size_t n = s->len - s->pos;
    if (n > len) n = len;
    memcpy(buf, s->text + s->pos, n);
    s->pos += n;
    return (int64_t)n;
}

namespace {

const vfile_ops k_str_ops = {
    .mount = NULL, .release = NULL, .open = str_open, .close = vfile_str_close,
    .size = vfile_str_size, .seek = vfile_str_seek, .read = vfile_str_read,
    .write = NULL, .flush = NULL, .user = NULL,
};

const vfile_ops k_tmp_ops = {
    .mount = NULL, .release = NULL, .open = tmp_open, .close = tmp_close,
    .size = tmp_size, .seek = tmp_seek, .read = tmp_read,
    .write = tmp_write, .flush = tmp_flush, .user = NULL,
};

const vfile_ops k_fd_ops = {
    .mount = NULL, .release = NULL, .open = NULL, .close = fd_close,
    .size = fd_size, .seek = fd_seek, .read = fd_read,
    .write = fd_write, .flush = fd_flush, .user = NULL,
};

}  // namespace

void vfile_drv_init(void)
{
    g_drv[VFILE_DRV_OS_FILE] = qvfile_os_ops();
    g_drv[VFILE_DRV_STR] = &k_str_ops;
    g_drv[VFILE_DRV_TMP] = &k_tmp_ops;
    g_drv[VFILE_DRV_CMD] = vfile_cmd_ops();
    g_drv[VFILE_DRV_FD] = &k_fd_ops;
}

const vfile_ops *qvfile_get_drv(int id)
{
    if (id < 0 || id >= VFILE_DRV_MAX) return NULL;
    return g_drv[id].load();
}

int qvfile_set_drv(int id, const vfile_ops *ops)
{
    chk_assert_ret(id > VFILE_DRV_FD && id < VFILE_DRV_MAX, -1);
    g_drv[id] = ops;
    return 0;
}

void *qvfile_fd_handle(int fd)
{
    return fd < 0 ? NULL : (void *)((intptr_t)fd + 1);
}
