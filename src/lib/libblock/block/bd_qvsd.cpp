// The remote storage driver "qvsd": a file on a storage server, reached by
// a qvp:// or qvps:// URL, as a block device. One connection per open
// device; every operation is one call of the remote client, which keeps
// the position (offset -1 is the client's current one) and records every
// failure in the device's error record. Reads, writes and their packed
// forms (blocks still packed with the session codec, for packed
// transport) take any offset; the server's sector size must be 512, 1024,
// 2048 or 4096. Hashing, byte counting, fill writes and chain requests
// are handed to the server, next to the data; the block layer keeps them
// local for a device with a cipher, and adds the window's start to every
// offset that reaches this driver.
#include <strings.h>

#include <cstring>

#include "bd_int.h"
#include "libqvsd.h"

struct qvsd_handle {
    qvsd_cli *cli;
    qvsd_cli_file *file;
    os_file_info info;  // as the server gave it at open
};

static qvsd_handle *handle_of(void *h)
{
    return static_cast<qvsd_handle *>(h);
}

static bool valid_sector(int32_t s)
{
    return s == 512 || s == 1024 || s == 2048 || s == 4096;
}

static int bdrv_qvsd_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    if (strncasecmp(url, "qvp://", 6) == 0 || strncasecmp(url, "qvps://", 7) == 0) return 0;
    return -1;
}

static void *bdrv_qvsd_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    char shown[URL_MAX_LEN];
    url_safe_hide_fmt(url, shown);
    qvsd_cli *cli = qvsd_cli_connect(url, a->abort, &dev->err);
    if (!cli) {
        bd_log(LOG2_DBG, "qvsd_cli_connect [%s] failed\n", shown);
        return nullptr;
    }
    char path[QVSD_PATH_SIZE];
    if (url_get_path(url, path, sizeof path) != 0) {
        bd_log(LOG2_DBG, "url_get_path [%s] failed\n", shown);
        qvsd_cli_exit(cli);
        PL_ERR_SET(&dev->err, -2, "url_get_path [%s] failed", shown);
        return nullptr;
    }
    a->flags |= QVSD_OPEN_TRACK;
    qvsd_cli_file *file = qvsd_cli_open(cli, path, (int32_t)a->flags);
    if (!file) {
        bd_log(LOG2_DBG, "qvsd_cli_open [%s] oflag=0x%x error: %s\n", shown, a->flags, qvsd_cli_get_error_str(cli));
        // The goodbye records nothing: the open's reason stays in the record.
        qvsd_cli_exit(cli);
        return nullptr;
    }
    os_file_info info{};
    pl_err why{};
    if (qvsd_cli_ioctl(file, QVSD_CLI_GET_INFO, &info, sizeof info) < 0) {
        bd_log(LOG2_DBG, "qvsd_cli_ioctl get_info error: %s\n", qvsd_cli_get_error_str(file));
        pl_err_copy(&why, &dev->err);
    } else if (!valid_sector(info.sector_bytes)) {
        PL_ERR_SET(&why, -2, "the server's sector size %d is not 512, 1024, 2048 or 4096", info.sector_bytes);
    }
    auto *h = why.code == 0 ? static_cast<qvsd_handle *>(os_zalloc(sizeof(qvsd_handle))) : nullptr;
    if (!h) {
        if (why.code == 0) PL_ERR_SET(&why, -8, "Memory allocation failed.");
        // Closing records its own status; the reason of the failure is kept.
        qvsd_cli_close(file);
        qvsd_cli_exit(cli);
        pl_err_copy(&dev->err, &why);
        return nullptr;
    }
    h->cli = cli;
    h->file = file;
    h->info = info;
    if (dev->sector == 0) dev->sector = (uint32_t)info.sector_bytes;
    dev->size = info.len;
    dev->keeps_position = 1;
    return h;
}

// A server that refuses the close may not have stored the last writes:
// that fails the close. A link already broken does not: the retry
// rewrites the step that failed.
static int bdrv_qvsd_close(void *ph)
{
    qvsd_handle *h = handle_of(ph);
    int st = qvsd_cli_close_status(h->file);
    qvsd_cli_exit(h->cli);
    os_free(h);
    return st == QVSD_SRV_ERR ? -1 : 0;
}

static int64_t bdrv_qvsd_read(bd_dev *, void *h, int64_t offset, void *buf, int64_t len)
{
    return qvsd_cli_pread(handle_of(h)->file, buf, len, offset);
}

// The engine hands a packed read its whole staging buffer, twice the
// agreed block length: the block asked for is half the room.
static int64_t bdrv_qvsd_readz(bd_dev *, void *h, int64_t offset, void *buf, int64_t room, int64_t *plen)
{
    return qvsd_cli_preadz(handle_of(h)->file, buf, room / 2, plen, offset);
}

static int64_t bdrv_qvsd_write(bd_dev *, void *h, int64_t offset, const void *buf, int64_t len)
{
    return qvsd_cli_pwrite(handle_of(h)->file, buf, len, offset);
}

static int64_t bdrv_qvsd_writez(bd_dev *, void *h, int64_t offset, const void *buf, int64_t len, int64_t plen)
{
    return qvsd_cli_pwritez(handle_of(h)->file, buf, len, plen, offset);
}

static int64_t bdrv_qvsd_size(bd_dev *, void *h)
{
    return qvsd_cli_get_size(handle_of(h)->file);
}

static int pos_info(bd_dev *dev, qvsd_handle *h, bd_pos_info *p)
{
    int64_t off = qvsd_cli_get_offset(h->file);
    if (off < 0) return -1;
    // The layer stood the server at the window's start; a position the
    // server reports before it is none the layer can count from.
    if (off < dev->vol_start) {
        PL_ERR_SET(&dev->err, -466, "the server's position %lld lies before the window's start %lld", (long long)off,
                   (long long)dev->vol_start);
        return -1;
    }
    int64_t size = qvsd_cli_get_size(h->file);
    if (size < 0) return -1;
    p->type = h->info.type;
    p->len = size;
    p->offset = off;
    p->sector_bytes = h->info.sector_bytes;
    memcpy(p->info, h->info.info, sizeof p->info);
    return 0;
}

static int bdrv_qvsd_ioctl(bd_dev *dev, void *ph, int code, void *arg, int64_t)
{
    qvsd_handle *h = handle_of(ph);
    switch (code) {
    case BLOCK_SYNC:
        return qvsd_cli_fsync(h->file);
    case BLOCK_SEEK:
        return qvsd_cli_seek(h->file, *static_cast<int64_t *>(arg), 0) < 0 ? -1 : 0;
    case BLOCK_TRUNCATE:
        return qvsd_cli_truncate(h->file, *static_cast<int64_t *>(arg));
    case BLOCK_FINISH:
        return 0;
    case BLOCK_GET_PACK_CAP:
        *static_cast<int32_t *>(arg) = qvsd_cli_get_pack_type(h->file);
        return 0;
    case BLOCK_IS_FILE:
        *static_cast<int32_t *>(arg) = qvsd_cli_chain_supported(h->file);
        return 0;
    case BLOCK_CHAIN_PREAD: {
        auto *r = static_cast<bd_chain_req *>(arg);
        return (int)qvsd_cli_chain_pread(h->file, r->req, r->req_len, r->reply, r->reply_cap);
    }
    case BLOCK_CHAIN_PWRITE: {
        auto *r = static_cast<bd_chain_req *>(arg);
        return (int)qvsd_cli_chain_pwrite(h->file, r->req, r->req_len, r->reply, r->reply_cap);
    }
    case BLOCK_PWRITEX: {
        auto *a = static_cast<bd_pwritex_arg *>(arg);
        return (int)qvsd_cli_pwritex(h->file, a->fill, a->len, a->offset);
    }
    case BLOCK_HASH_INIT: {
        auto *p = static_cast<bd_hash_param *>(arg);
        p->text[sizeof p->text - 1] = '\0';
        return qvsd_cli_hash_init(h->file, p->hash_mode, p->bs, p->use_threads, p->text);
    }
    case BLOCK_HASH_CAL: {
        auto *a = static_cast<bd_cal_arg *>(arg);
        return qvsd_cli_hash_cal(h->file, a->offset, a->len, a->text, a->text_size);
    }
    case BLOCK_HASH_GET: {
        auto *a = static_cast<bd_get_arg *>(arg);
        return qvsd_cli_hash_get(h->file, (uint32_t)a->mode, a->buf, a->size);
    }
    case BLOCK_HASH_BS_GET: {
        auto *a = static_cast<bd_get_arg *>(arg);
        return qvsd_cli_hash_get2(h->file, static_cast<char *>(a->buf), a->size);
    }
    case BLOCK_BCOUNT_INIT: {
        auto *p = static_cast<bd_count_param *>(arg);
        p->text[sizeof p->text - 1] = '\0';
        return qvsd_cli_bcount_init(h->file, p->bcount_mode, p->bs, p->use_threads, p->text);
    }
    case BLOCK_BCOUNT_CAL: {
        auto *a = static_cast<bd_cal_arg *>(arg);
        return qvsd_cli_bcount_cal(h->file, a->offset, a->len, a->text, a->text_size);
    }
    case BLOCK_PWRITEX_INIT: {
        auto *a = static_cast<bd_pwritex_init_arg *>(arg);
        return qvsd_cli_pwritex_init(h->file, a->fill, a->bs);
    }
    case BLOCK_GET_HASH_ALGO:
        return qvsd_cli_get_hash_algo(h->file, static_cast<uint64_t *>(arg));
    case BLOCK_GET_POS_INFO:
        return pos_info(dev, h, static_cast<bd_pos_info *>(arg));
    default:
        bd_log(LOG2_ERR, "invliad cmd_code=%d\n", code);
        PL_ERR_SET(&dev->err, -37, "Not supported.");
        return -1;
    }
}

static int bdrv_qvsd_exit(void)
{
    qvsd_cli_uninit();
    return 0;
}

static const bd_drv bd_qvsd_desc = {
    .id = BD_DRV_QVSD, .plugin = nullptr, .name = "qvsd",
    .bdrv_probe = bdrv_qvsd_probe, .bdrv_open = bdrv_qvsd_open, .bdrv_close = bdrv_qvsd_close,
    .bdrv_read = bdrv_qvsd_read, .bdrv_readz = bdrv_qvsd_readz, .bdrv_write = bdrv_qvsd_write,
    .bdrv_writez = bdrv_qvsd_writez, .bdrv_size = bdrv_qvsd_size, .bdrv_ioctl = bdrv_qvsd_ioctl,
    .bdrv_exit = bdrv_qvsd_exit,
};

const bd_drv *bd_qvsd_drv(void)
{
    qvsd_cli_init();
    return &bd_qvsd_desc;
}
