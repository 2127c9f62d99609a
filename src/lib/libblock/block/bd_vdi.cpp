// The "vdi" driver: VDI disk images (a local path ending in ".vdi", any
// case) through the reader of libvdi. Read-only: an open asking for any
// access but read-only fails before the file is opened, writes and every
// control code but the codec query and the position record fail with
// -37. Fixed size (the image's disk size), no position of its own, sector
// size 512 unless the URL asks for another; reads end at the disk size.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "bd_int.h"
#include "libvdi.h"

static int bdrv_vdi_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    if (url_get_type(url) != URL_TYPE_FILE) return -1;
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0) return -1;
    size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".vdi") == 0 ? 0 : -1;
}

static void *bdrv_vdi_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    if ((a->flags & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) != OS_FILE_RDONLY) {
        PL_ERR_SET(&dev->err, -1, "oflag=0x%x Only read-only open files are supported", a->flags);
        return nullptr;
    }
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0) return nullptr;
    path_normalize(path);
    vdi_image *img = vdi_open(path, a->flags, &dev->err);
    if (!img) return nullptr;
    int64_t size = vdi_get_disk_size(img);
    if (size < 0) {
        vdi_close(img);
        PL_ERR_SET(&dev->err, -1, "failed to get VDI file size");
        return nullptr;
    }
    dev->size = size;
    if (dev->sector == 0) dev->sector = 512;
    return img;
}

static int bdrv_vdi_close(void *h)
{
    vdi_close(static_cast<vdi_image *>(h));
    return 0;
}

static int64_t bdrv_vdi_read(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len)
{
    if (offset < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    int64_t count = offset >= dev->size ? 0 : std::min(len, dev->size - offset);
    if (count == 0) return 0;
    // Positioned: the hashing workers read one image from several threads.
    return vdi_pread(static_cast<vdi_image *>(h), buf, count, offset);
}

static int64_t bdrv_vdi_write(bd_dev *dev, void *, int64_t, const void *, int64_t)
{
    PL_ERR_SET(&dev->err, -37, "Not supported.");
    return -1;
}

static int64_t bdrv_vdi_size(bd_dev *dev, void *)
{
    return dev->size;
}

static int bdrv_vdi_ioctl(bd_dev *dev, void *, int code, void *arg, int64_t)
{
    return bd_basic_ioctl(dev, code, arg, "bd_type=vdi");
}

static const bd_drv bd_vdi_desc = {
    .id = BD_DRV_VDI, .plugin = nullptr, .name = "vdi",
    .bdrv_probe = bdrv_vdi_probe, .bdrv_open = bdrv_vdi_open, .bdrv_close = bdrv_vdi_close,
    .bdrv_read = bdrv_vdi_read, .bdrv_readz = nullptr, .bdrv_write = bdrv_vdi_write, .bdrv_writez = nullptr,
    .bdrv_size = bdrv_vdi_size, .bdrv_ioctl = bdrv_vdi_ioctl, .bdrv_exit = nullptr,
};

const bd_drv *bd_vdi_drv(void)
{
    return &bd_vdi_desc;
}
