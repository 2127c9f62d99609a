// The "kmem" driver: a placeholder for a memory device, dev://kmem_disk
// ?size=... It opens with a size (a unit suffix, or 1 to 99 as a
// percentage of the available memory, never more than is available) but
// holds no data: only a one-sector read at offset 0 succeeds and delivers
// zeros; every other read and every write fails. The layer refuses a
// sector cipher on it.
#include <strings.h>

#include <cstring>

#include "bd_int.h"

static int bdrv_kmem_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    if (url_get_type(url) != URL_TYPE_DEV) return -1;
    char host[4096];
    if (url_get_host(url, host) != 0) return -1;
    return strcasecmp(host, "kmem_disk") == 0 ? 0 : -1;
}

static void *bdrv_kmem_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    auto size = static_cast<int64_t>(url_get_query_size(url, "size", 0));
    if (size < 1) {
        bd_log(LOG2_ERR, "size=%lld error: failed to get mem disk size\n", (long long)size);
        PL_ERR_SET(&dev->err, -1, "failed to get mem disk size");
        return nullptr;
    }
    auto avail = static_cast<int64_t>(os_mem_get_free());
    if (avail <= 0) {
        bd_log(LOG2_ERR, "failed to get phy memory size\n");
        PL_ERR_SET(&dev->err, -1, "failed to get phy memory size");
        return nullptr;
    }
    if (size <= 99) {
        bd_log(LOG2_DBG, "memory Percentage mode\n");
        size = size * (avail / 100) + size * (avail % 100) / 100;
    } else if (size > avail) {
        bd_log(LOG2_ERR, "size=%lld avail=%lld size need <= avail\n", (long long)size, (long long)avail);
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    void *h = os_zalloc(1);
    if (!h) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    dev->size = size;
    return h;
}

static int bdrv_kmem_close(void *h)
{
    os_free(h);
    return 0;
}

static int64_t bdrv_kmem_read(bd_dev *dev, void *, int64_t offset, void *buf, int64_t len)
{
    if (offset != 0 || len != static_cast<int64_t>(dev->sector)) return -1;
    memset(buf, 0, static_cast<size_t>(len));
    return len;
}

static int64_t bdrv_kmem_write(bd_dev *, void *, int64_t, const void *, int64_t)
{
    return -1;
}

static int64_t bdrv_kmem_size(bd_dev *dev, void *)
{
    return dev->size;
}

static int bdrv_kmem_ioctl(bd_dev *dev, void *, int code, void *arg, int64_t)
{
    return bd_basic_ioctl(dev, code, arg, "bd_type=kmem");
}

static const bd_drv bd_kmem_desc = {
    .id = BD_DRV_KMEM, .plugin = nullptr, .name = "kmem",
    .bdrv_probe = bdrv_kmem_probe, .bdrv_open = bdrv_kmem_open, .bdrv_close = bdrv_kmem_close,
    .bdrv_read = bdrv_kmem_read, .bdrv_readz = nullptr, .bdrv_write = bdrv_kmem_write, .bdrv_writez = nullptr,
    .bdrv_size = bdrv_kmem_size, .bdrv_ioctl = bdrv_kmem_ioctl, .bdrv_exit = nullptr,
};

const bd_drv *bd_kmem_drv(void)
{
    return &bd_kmem_desc;
}
