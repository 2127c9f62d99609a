// The compressed image driver "qvz": a local path whose name ends in
// ".qvz" (any case) as a block device over the image library. Reads take
// any range; writes append one block per call at the image's end, so the
// device takes sequential writes only (a write elsewhere fails, and a
// block shorter than the block length completes the image): a writable
// device is marked so, and a retry or a resume goes on at its size.
// Packed reads and writes move stored blocks unchanged for packed
// transport; the control codes agree codec, block length and sector size
// and append the index trailer when a copy is complete. The image keeps
// the position.
#include "bd_int.h"
#include "qvz.h"

#define QVZ_PATH_SIZE 4096

struct bd_qvz {
    qvz_image *img;
};

static qvz_image *image_of(void *h)
{
    return static_cast<bd_qvz *>(h)->img;
}

static bool valid_sector(int64_t s)
{
    return s == 512 || s == 1024 || s == 2048 || s == 4096;
}

static int bdrv_qvz_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    if (url_get_type(url) != URL_TYPE_FILE) return -1;
    char path[QVZ_PATH_SIZE];
    if (url_get_path(url, path, sizeof(path)) != 0) return -1;
    return str_iendswith(path, ".qvz") ? 0 : -1;
}

static void *bdrv_qvz_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    char path[QVZ_PATH_SIZE];
    if (url_get_path(url, path, sizeof(path)) != 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return nullptr;
    }
    path_normalize(path);
    qvz_image *img = qvz_open(path, a->flags, &dev->err);
    if (!img) return nullptr;
    int64_t size = qvz_size(img);
    if (size < 0) {
        bd_log(LOG2_ERR, "qvz_size failed\n");
        qvz_close(img);
        return nullptr;
    }
    auto *h = static_cast<bd_qvz *>(os_zalloc(sizeof(bd_qvz)));
    if (!h) {
        qvz_close(img);
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    h->img = img;
    // The device shows the imaged device's sector size unless the caller
    // names one; a new image records the one named.
    if (dev->sector == 0) {
        uint32_t s = qvz_sector_size(img);
        if (valid_sector(s)) dev->sector = s;
    } else if (qvz_is_new(img) && valid_sector(dev->sector)) {
        qvz_set_sector_size(img, dev->sector);
    }
    dev->size = size;
    dev->keeps_position = 1;
    if (!(a->flags & OS_FILE_RDONLY)) dev->sequential = 1;
    return h;
}

static int bdrv_qvz_close(void *h)
{
    int rc = qvz_close(image_of(h));
    os_free(h);
    return rc;
}

static int64_t at(void *h, int64_t offset)
{
    return offset == -1 ? qvz_position(image_of(h)) : offset;
}

static int64_t bdrv_qvz_read(bd_dev *, void *h, int64_t offset, void *buf, int64_t len)
{
    return qvz_pread(image_of(h), at(h, offset), buf, len);
}

static int64_t bdrv_qvz_readz(bd_dev *, void *h, int64_t offset, void *buf, int64_t cap, int64_t *plen)
{
    return qvz_preadz(image_of(h), at(h, offset), buf, cap, plen);
}

static int64_t bdrv_qvz_write(bd_dev *, void *h, int64_t offset, const void *buf, int64_t len)
{
    return qvz_pwrite(image_of(h), at(h, offset), buf, len);
}

static int64_t bdrv_qvz_writez(bd_dev *, void *h, int64_t offset, const void *buf, int64_t len, int64_t plen)
{
    return qvz_pwritez(image_of(h), at(h, offset), buf, len, plen);
}

static int64_t bdrv_qvz_size(bd_dev *, void *h)
{
    return qvz_size(image_of(h));
}

static int set_pack_param(bd_dev *dev, qvz_image *img, const bd_pack_param *p)
{
    // An image with blocks keeps codec and block length: blocks packed
    // with another codec than its header names could not be read.
    if (!qvz_is_new(img)) {
        PL_ERR_SET(&dev->err, -2, "the image exists: codec %d and block length %lld stay", qvz_pack_type(img),
                   (long long)qvz_block_len(img));
        return -1;
    }
    qvz_set_pack_type(img, p->codec);
    if (qvz_set_block_len(img, p->block_len) != 0) return -1;
    if (valid_sector(p->sector)) qvz_set_sector_size(img, static_cast<uint32_t>(p->sector));
    dev->sector = qvz_sector_size(img);
    return 0;
}

static int bdrv_qvz_ioctl(bd_dev *dev, void *h, int code, void *arg, int64_t)
{
    qvz_image *img = image_of(h);
    switch (code) {
    case BLOCK_SYNC:
        return qvz_sync(img) ? 0 : -1;
    case BLOCK_SEEK:
        return qvz_set_offset(img, *static_cast<int64_t *>(arg));
    case BLOCK_TRUNCATE:
        return qvz_truncate(img, *static_cast<int64_t *>(arg)) ? 0 : -1;
    case BLOCK_FINISH:
        return qvz_woff_cache_write_to_file(img);
    case BLOCK_GET_PACK_CAP:
        *static_cast<int32_t *>(arg) = qvz_pack_type(img);
        return 0;
    case BLOCK_GET_PACK_PARAM: {
        auto *p = static_cast<bd_pack_param *>(arg);
        p->new_image = qvz_is_new(img);
        p->codec = qvz_pack_type(img);
        p->sector = static_cast<int32_t>(dev->sector);
        p->block_len = qvz_block_len(img);
        return 0;
    }
    case BLOCK_SET_PACK_PARAM:
        return set_pack_param(dev, img, static_cast<const bd_pack_param *>(arg));
    case BLOCK_GET_POS_INFO: {
        auto *p = static_cast<bd_pos_info *>(arg);
        p->type = qvz_pos_kind(img);
        p->offset = qvz_position(img);
        str_safecopy2(p->info, sizeof(p->info), "bd_type=qvz");
        return 0;
    }
    default:
        PL_ERR_SET(&dev->err, -37, "Not supported.");
        return -1;
    }
}

static int bdrv_qvz_exit(void)
{
    return 0;
}

static const bd_drv bd_qvz_desc = {
    .id = BD_DRV_QVZ, .plugin = nullptr, .name = "qvz",
    .bdrv_probe = bdrv_qvz_probe, .bdrv_open = bdrv_qvz_open, .bdrv_close = bdrv_qvz_close,
    .bdrv_read = bdrv_qvz_read, .bdrv_readz = bdrv_qvz_readz, .bdrv_write = bdrv_qvz_write,
    .bdrv_writez = bdrv_qvz_writez, .bdrv_size = bdrv_qvz_size, .bdrv_ioctl = bdrv_qvz_ioctl,
    .bdrv_exit = bdrv_qvz_exit,
};

const bd_drv *bd_qvz_drv(void)
{
    return &bd_qvz_desc;
}
