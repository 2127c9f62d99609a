// Platform file backend (id 0): every open by name goes here, and the
// standard streams are wrapped over the platform's standard objects.
#include "os/pl_file.h"
#include "vfile/vfile_imp.h"

namespace {

os_file *of(void *h)
{
    return static_cast<os_file *>(h);
}

void *file_open(void *, const char *name, uint32_t flags)
{
    return os_file_open(name, flags);
}

int file_close(void *h)
{
    return os_file_close(of(h)) ? 0 : -1;
}

int64_t file_size(void *h)
{
    return os_file_size(of(h));
}

int64_t file_seek(void *h, int64_t off, int whence)
{
    return os_file_seek(of(h), off, whence);
}

int64_t file_read(void *h, void *buf, size_t len)
{
    return os_file_read(of(h), buf, (int64_t)len);
}

int64_t file_write(void *h, const void *buf, size_t len)
{
    return os_file_write(of(h), buf, (int64_t)len);
}

int file_flush(void *h)
{
    return os_file_fsync(of(h)) ? 0 : -1;
}

const vfile_ops k_file_ops = {
    .mount = NULL, .release = NULL, .open = file_open, .close = file_close,
    .size = file_size, .seek = file_seek, .read = file_read,
    .write = file_write, .flush = file_flush, .user = NULL,
};

}  // namespace

const vfile_ops *qvfile_os_ops(void)
{
    return &k_file_ops;
}

void vfile_std_init(void)
{
    // The handles belong to the platform file layer: own_handle 0.
    if (g_os_stdin && !g_qvstdin) g_qvstdin = vfile_attach_imp(g_os_stdin, VFILE_DRV_OS_FILE, 0, "r", false);
    if (g_os_stdout && !g_qvstdout) g_qvstdout = vfile_attach_imp(g_os_stdout, VFILE_DRV_OS_FILE, 0, "w", false);
    if (g_os_stderr && !g_qvstderr) g_qvstderr = vfile_attach_imp(g_os_stderr, VFILE_DRV_OS_FILE, 0, "w", false);
}
