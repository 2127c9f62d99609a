// The image-cache driver "qvi": a write-back overlay over any other device
// (the cache of libqvi) on the plugin-driver frame. It takes every URL with
// the query item "wcache" and every plain path ending in ".qvi" (a project
// file), and is probed before all other drivers, so a cache can be laid
// over any of them. Fixed size (the raw device's), sector size of the
// cache, no packed transport; the raw device underneath is opened read-only
// through the block layer and never written.
#include "bd_int.h"
#include "qvi.h"

// ---- the raw device, through the block layer ---------------------------------------

static void *raw_open(const char *url, uint32_t flags, net_abort_ops *abort, pl_err *err)
{
    return bd_open2s(url, flags, abort, err);
}

static int raw_close(void *raw)
{
    return bd_close(static_cast<bd_dev *>(raw));
}

static int64_t raw_pread(void *raw, void *buf, int64_t len, int64_t offset)
{
    return bd_pread(static_cast<bd_dev *>(raw), buf, len, offset);
}

static int raw_info(void *raw, int64_t *size, int32_t *sector, pl_err *err)
{
    auto *dev = static_cast<bd_dev *>(raw);
    bd_dev_info info;
    if (bd_info(dev, &info) != 0) {
        pl_err_copy(err, &dev->err);
        return -1;
    }
    *size = info.size;
    *sector = info.sector;
    return 0;
}

static void raw_error(void *raw, pl_err *err)
{
    bd_vperror(static_cast<bd_dev *>(raw), err);
}

static const qvi_raw_ops bd_qvi_raw = {
    .open = raw_open, .close = raw_close, .pread = raw_pread, .info = raw_info, .error = raw_error,
};

// ---- the driver ---------------------------------------------------------------------

static int bdrv_qvi_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    return qvi_is_cache_url(url) ? 0 : -1;
}

static int bdrv_qvi_exit(void)
{
    return 0;
}

extern const bd_plugin_ops bd_qvi_plugin;

static const bd_drv bd_qvi_desc = {
    .id = BD_DRV_QVI, .plugin = &bd_qvi_plugin, .name = "qvi",
    .bdrv_probe = bdrv_qvi_probe, .bdrv_open = comm_plugin_open, .bdrv_close = comm_plugin_close,
    .bdrv_read = comm_plugin_read, .bdrv_readz = nullptr, .bdrv_write = comm_plugin_write, .bdrv_writez = nullptr,
    .bdrv_size = comm_plugin_size, .bdrv_ioctl = comm_plugin_ioctl, .bdrv_exit = bdrv_qvi_exit,
};

// No kind slot: the device is of fixed size, and writes stop at it.
const bd_plugin_ops bd_qvi_plugin = {
    .version = BD_PLUGIN_VERSION, .driver = &bd_qvi_desc,
    .open = qvi_open, .close = qvi_close, .size = qvi_get_size, .sector_size = qvi_get_sector_size,
    .kind = nullptr, .pread = qvi_pread, .pwrite = qvi_pwrite, .sync = qvi_sync,
};

const bd_drv *bd_qvi_drv(void)
{
    qvi_cache_ops_init(&bd_qvi_raw);
    return &bd_qvi_desc;
}
