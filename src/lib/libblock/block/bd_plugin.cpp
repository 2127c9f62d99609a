// The plugin-driver frame: turns a table of plain file-like operations
// (bd_plugin_ops: open, close, size, sector size, kind, positioned read and
// write, sync) into a block driver. Every plugin driver's descriptor puts
// these calls into its operation slots and its table into the plugin slot;
// the layer hands the table to the open.
//
// The frame keeps no position (the layer gives absolute offsets), takes the
// size and the sector size once at open (a device that grows as it is
// written is asked its size again), stops reads at the size, and cuts
// writes at the size for a fixed-size device (kind 6, also when the table
// has no kind slot). The table's slots take 32-bit lengths: longer calls
// are made in pieces.
#include <algorithm>
#include <cstring>

#include "bd_int.h"

namespace {

struct comm_plugin {
    void *handle;
    int32_t kind;
    const bd_plugin_ops *ops;
};

// The longest piece handed to a slot: within 32 bits, and a multiple of
// every sector and block size, so pieces after the first stay aligned.
constexpr int64_t PLUGIN_IO_MAX = int64_t{1} << 30;

bool table_usable(const bd_plugin_ops *ops)
{
    return ops && ops->version >= BD_PLUGIN_VERSION && ops->open && ops->close && ops->size && ops->sector_size &&
           ops->pread && ops->pwrite;
}

int64_t bad_offset(bd_dev *dev, int64_t offset)
{
    PL_ERR_SET(&dev->err, -2, "offset=%lld: Invalid parameter.", (long long)offset);
    return -1;
}

}  // namespace

void *comm_plugin_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    const bd_plugin_ops *ops = a->plugin;
    if (!table_usable(ops)) {
        PL_ERR_SET(&dev->err, -37, "%s: no usable plugin table", dev->drv ? dev->drv->name : "plugin");
        return nullptr;
    }
    // A failing open leaves its own message in the parcel; the layer gives
    // a generic one when it left none.
    void *h = ops->open(url, a->flags, a->abort, &dev->err, a->text);
    if (!h) return nullptr;
    auto *p = static_cast<comm_plugin *>(os_malloc(sizeof(comm_plugin)));
    if (!p) {
        ops->close(h);
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    p->handle = h;
    p->ops = ops;
    p->kind = ops->kind ? ops->kind(h) : BD_KIND_BDEV;
    int64_t size = ops->size(h);
    if (size < 0) {
        if (dev->err.code == 0) PL_ERR_SET(&dev->err, -1, "%s: size failed", dev->drv ? dev->drv->name : "plugin");
        comm_plugin_close(p);
        return nullptr;
    }
    dev->size = size;
    int32_t sector = ops->sector_size(h);
    if (sector > 0) dev->sector = static_cast<uint32_t>(sector);
    return p;
}

// A plugin whose close fails (an image that could not write its last
// parts) fails the device's close: what it was given may not be kept.
int comm_plugin_close(void *h)
{
    auto *p = static_cast<comm_plugin *>(h);
    int rc = p->ops->close(p->handle);
    os_free(p);
    return rc < 0 ? -1 : 0;
}

int64_t comm_plugin_read(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len)
{
    auto *p = static_cast<comm_plugin *>(h);
    if (offset < 0) return bad_offset(dev, offset);
    if (offset >= dev->size) return 0;
    len = std::min(len, dev->size - offset);
    auto *out = static_cast<uint8_t *>(buf);
    int64_t done = 0;
    while (done < len) {
        int64_t n = std::min(len - done, PLUGIN_IO_MAX);
        int32_t r = p->ops->pread(p->handle, out + done, static_cast<int32_t>(n), offset + done);
        if (r < 0) return -1;
        done += r;
        if (r < n) break;
    }
    return done;
}

int64_t comm_plugin_write(bd_dev *dev, void *h, int64_t offset, const void *buf, int64_t len)
{
    auto *p = static_cast<comm_plugin *>(h);
    if (offset < 0) return bad_offset(dev, offset);
    if (p->kind == BD_KIND_BDEV) {
        if (offset > dev->size) {
            bd_log(LOG2_ERR, "roffset=%ld > fsize=%ld\n", (long)offset, (long)dev->size);
            return 0;
        }
        len = std::min(len, dev->size - offset);
    }
    const auto *in = static_cast<const uint8_t *>(buf);
    int64_t done = 0;
    while (done < len) {
        int64_t n = std::min(len - done, PLUGIN_IO_MAX);
        int32_t r = p->ops->pwrite(p->handle, in + done, static_cast<int32_t>(n), offset + done);
        if (r < 0) return -1;
        done += r;
        if (r < n) break;
    }
    return done;
}

// A device of fixed size keeps the size of its open; one that grows as it
// is written (an image being written) answers what it holds now.
int64_t comm_plugin_size(bd_dev *dev, void *h)
{
    auto *p = static_cast<comm_plugin *>(h);
    if (p->kind == BD_KIND_BDEV || p->kind == BD_KIND_DISK) return dev->size;
    int64_t size = p->ops->size(p->handle);
    if (size < 0 && dev->err.code == 0) PL_ERR_SET(&dev->err, -1, "%s: size failed", dev->drv ? dev->drv->name : "plugin");
    return size;
}

int comm_plugin_ioctl(bd_dev *dev, void *h, int code, void *arg, int64_t)
{
    auto *p = static_cast<comm_plugin *>(h);
    switch (code) {
    case BLOCK_GET_POS_INFO: {
        auto *info = static_cast<bd_pos_info *>(arg);
        info->type = p->kind;
        const bd_drv *drv = p->ops->driver ? p->ops->driver : dev->drv;
        str_sprintf_s(info->info, sizeof(info->info), "bd_type=%s", drv && drv->name ? drv->name : "plugin");
        return 0;
    }
    case BLOCK_GET_PACK_CAP:
        *static_cast<int32_t *>(arg) = 0;
        return 0;
    case BLOCK_SYNC:
        if (!p->ops->sync) break;
        return p->ops->sync(p->handle) == 0 ? 0 : -1;
    default:
        break;
    }
    PL_ERR_SET(&dev->err, -37, "Not supported.");
    return -1;
}
