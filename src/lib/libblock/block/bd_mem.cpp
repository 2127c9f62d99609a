// The RAM-disk driver "mem": dev://umem_disk?size=... keeps a sparse disk
// in memory. The size takes a unit suffix ("1M", "4G"); 1 to 99 means that
// percentage of the memory the system counts available. Read-write, no
// position of its own, sector size 512 unless the URL asks for another;
// never-written areas read zeros, reads at or past the end answer 0 bytes,
// writes stop at the end. The data lives as long as the device is open.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bd_int.h"

static int bdrv_mem_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    if (url_get_type(url) != URL_TYPE_DEV) return -1;
    char host[4096];
    if (url_get_host(url, host) != 0) return -1;
    return strcasecmp(host, "umem_disk") == 0 ? 0 : -1;
}

static void *bdrv_mem_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    auto size = static_cast<int64_t>(url_get_query_size(url, "size", 0));
    if (size < 1) {
        PL_ERR_SET(&dev->err, -1, "failed to get mem disk size");
        return nullptr;
    }
    if (size <= 99) {
        auto avail = static_cast<int64_t>(os_mem_get_free());
        if (avail > INT64_MAX / 100 || avail * size <= 99) {
            PL_ERR_SET(&dev->err, -1, "failed to get kmem disk size");
            return nullptr;
        }
        size = avail * size / 100;
    }
    mem_disk *disk = mem_disk_alloc(size);
    if (!disk) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    dev->size = size;
    return disk;
}

static int bdrv_mem_close(void *h)
{
    mem_disk_free(static_cast<mem_disk *>(h));
    return 0;
}

// The bytes of [offset, offset + len) inside the disk.
static int64_t mem_clip(const mem_disk *disk, int64_t offset, int64_t len)
{
    if (offset >= disk->size) return 0;
    return std::min(len, disk->size - offset);
}

static int64_t bdrv_mem_read(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len)
{
    auto *disk = static_cast<mem_disk *>(h);
    if (offset < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    len = mem_clip(disk, offset, len);
    if (len == 0) return 0;
    return mem_disk_read(disk, buf, len, offset);
}

static int64_t bdrv_mem_write(bd_dev *dev, void *h, int64_t offset, const void *buf, int64_t len)
{
    auto *disk = static_cast<mem_disk *>(h);
    if (offset < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    len = mem_clip(disk, offset, len);
    if (len == 0) return 0;
    int64_t n = mem_disk_write(disk, buf, len, offset);
    if (n < 0) PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
    return n;
}

static int64_t bdrv_mem_size(bd_dev *dev, void *)
{
    return dev->size;
}

static int bdrv_mem_ioctl(bd_dev *dev, void *, int code, void *arg, int64_t)
{
    return bd_basic_ioctl(dev, code, arg, "bd_type=mem");
}

static int bdrv_mem_exit(void)
{
    return 0;
}

static const bd_drv bd_mem_desc = {
    .id = BD_DRV_MEM, .plugin = nullptr, .name = "mem",
    .bdrv_probe = bdrv_mem_probe, .bdrv_open = bdrv_mem_open, .bdrv_close = bdrv_mem_close,
    .bdrv_read = bdrv_mem_read, .bdrv_readz = nullptr, .bdrv_write = bdrv_mem_write, .bdrv_writez = nullptr,
    .bdrv_size = bdrv_mem_size, .bdrv_ioctl = bdrv_mem_ioctl, .bdrv_exit = bdrv_mem_exit,
};

const bd_drv *bd_mem_drv(void)
{
    return &bd_mem_desc;
}
