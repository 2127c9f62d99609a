// The driver "vmdk2": stream-optimized VMDK images written by libvmdk's
// writer, on the plugin-driver frame. It takes writable opens of a local
// path ending in ".vmdk" (any case); read-only opens are left to the
// drivers that read images. Writes must come in order (the next one at the
// image's size), reads answer 0 bytes, sector size 512. An image being
// written is extensible and its size is what it holds so far; a finished
// one is of fixed size and takes no write. Resumable: a re-open goes on at
// the last whole grain the image holds.
#include <strings.h>

#include <cstring>

#include "bd_int.h"
#include "vmdk.h"

// ---- the plugin table's slots over the writer ------------------------------------------

static int vmdk2_close(void *h)
{
    return vmdk_writer_close(static_cast<vmdk_writer *>(h));
}

static int64_t vmdk2_size(void *h)
{
    return vmdk_writer_size(static_cast<vmdk_writer *>(h));
}

static int32_t vmdk2_sector_size(void *)
{
    return VMDK_SECTOR;
}

static int32_t vmdk2_kind(void *h)
{
    return vmdk_writer_kind(static_cast<vmdk_writer *>(h));
}

static int32_t vmdk2_pread(void *, void *, int32_t, int64_t)
{
    return 0;
}

static int32_t vmdk2_pwrite(void *h, const void *buf, int32_t len, int64_t offset)
{
    return vmdk_pwrite(static_cast<vmdk_writer *>(h), buf, len, offset);
}

static int32_t vmdk2_sync(void *)
{
    return 0;
}

// ---- the driver -----------------------------------------------------------------------------

static int bdrv_vmdk2_probe(const char *url, uint32_t flags, const bd_plugin_ops *)
{
    if (flags & OS_FILE_RDONLY) return -1;
    if (url_get_type(url) != URL_TYPE_FILE) return -1;
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0) return -1;
    size_t n = strlen(path);
    return n >= 5 && strcasecmp(path + n - 5, ".vmdk") == 0 ? 0 : -1;
}

// The frame's open; the device then takes only the next sequential write,
// so a retry goes on at its size.
static void *bdrv_vmdk2_open(const char *url, bd_open_args *a)
{
    void *h = comm_plugin_open(url, a);
    if (h) a->dev->sequential = 1;
    return h;
}

extern const bd_plugin_ops vmdk_plugin_ops;

static const bd_drv bd_vmdk2_desc = {
    .id = BD_DRV_VMDK2, .plugin = &vmdk_plugin_ops, .name = "vmdk2",
    .bdrv_probe = bdrv_vmdk2_probe, .bdrv_open = bdrv_vmdk2_open, .bdrv_close = comm_plugin_close,
    .bdrv_read = comm_plugin_read, .bdrv_readz = nullptr, .bdrv_write = comm_plugin_write, .bdrv_writez = nullptr,
    .bdrv_size = comm_plugin_size, .bdrv_ioctl = comm_plugin_ioctl, .bdrv_exit = nullptr,
};

const bd_plugin_ops vmdk_plugin_ops = {
    .version = BD_PLUGIN_VERSION, .driver = &bd_vmdk2_desc,
    .open = vmdk_plugin_open, .close = vmdk2_close, .size = vmdk2_size, .sector_size = vmdk2_sector_size,
    .kind = vmdk2_kind, .pread = vmdk2_pread, .pwrite = vmdk2_pwrite, .sync = vmdk2_sync,
};

const bd_drv *bd_vmdk2_drv(void)
{
    return &bd_vmdk2_desc;
}
