// Control codes: one table row per code says who answers it (the layer,
// the layer except on the remote driver, or the driver), the argument size
// it needs and its handler. The layer's answers come from the device
// record and the device information; the driver's go through its ioctl
// slot after the layer has made the offsets in the argument absolute.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "bd_int.h"
#include "qvi.h"

namespace {

enum bd_by : uint8_t {
    BY_LAYER = 1,  // every device
    BY_LOCAL = 2,  // the layer, except the remote driver's own answer
    BY_DRV = 3,    // the driver
};

typedef int64_t (*bd_code_fn)(bd_dev *dev, int code, void *arg, int64_t arg_len);

struct bd_code_row {
    int code;
    const char *name;
    uint32_t arg_size;
    bd_by by;
    bd_code_fn fn;
};

int64_t not_supported(bd_dev *dev)
{
    PL_ERR_SET(&dev->err, -37, "Not supported.");
    return -1;
}

// The driver's answer; a driver without a control slot knows no code.
int64_t drv_pass(bd_dev *dev, int code, void *arg, int64_t arg_len)
{
    if (!dev->drv->bdrv_ioctl) return not_supported(dev);
    int rc = dev->drv->bdrv_ioctl(dev, dev->handle, code, arg, arg_len);
    if (rc < 0) {
        bd_err_default(dev, "control");
        return -1;
    }
    return rc;
}

int64_t do_seek(bd_dev *dev, int, void *arg, int64_t)
{
    return bd_set_offset(dev, *static_cast<int64_t *>(arg));
}

int64_t do_get_offset(bd_dev *dev, int, void *arg, int64_t)
{
    bd_dev_info info;
    if (bd_info(dev, &info) != 0) return -1;
    *static_cast<int64_t *>(arg) = info.position;
    return 0;
}

int64_t do_get_sector(bd_dev *dev, int, void *arg, int64_t)
{
    bd_dev_info info;
    if (bd_info(dev, &info) != 0) return -1;
    *static_cast<int32_t *>(arg) = info.sector;
    return 0;
}

int64_t do_get_size_type(bd_dev *dev, int, void *arg, int64_t)
{
    bd_dev_info info;
    if (bd_info(dev, &info) != 0) return -1;
    *static_cast<int32_t *>(arg) = info.size_type;
    return 0;
}

// The length counts from the window's start and is cut at its end. A
// window that ends before the device does is never truncated: that would
// cut off the data behind it (the next volume).
int64_t do_truncate(bd_dev *dev, int code, void *arg, int64_t)
{
    int64_t len = *static_cast<int64_t *>(arg);
    if (len < 0 || len > INT64_MAX - dev->vol_start) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    if (dev->windowed) {
        int64_t under = dev->drv->bdrv_size ? dev->drv->bdrv_size(dev, dev->handle) : dev->size;
        if (under < 0) {
            bd_err_default(dev, "size");
            return -1;
        }
        if (dev->vol_start + dev->vol_size < under) {
            PL_ERR_SET(&dev->err, -37, "truncate inside a volume [start=%lld size=%lld] of a %lld-byte device",
                       (long long)dev->vol_start, (long long)dev->vol_size, (long long)under);
            return -1;
        }
        len = std::min(len, dev->vol_size);
    }
    int64_t abs = len + dev->vol_start;
    return drv_pass(dev, code, &abs, sizeof(abs));
}

int64_t do_get_volume(bd_dev *dev, int, void *arg, int64_t)
{
    auto *v = static_cast<bd_volume *>(arg);
    v->vol_start = dev->vol_start;
    v->vol_size = dev->vol_size;
    return 0;
}

// Chain requests served on the file reach it past the cipher and the
// window's bounds, so a device with either does not offer them.
int64_t do_is_file(bd_dev *dev, int, void *arg, int64_t)
{
    *static_cast<int32_t *>(arg) = dev->drv->id == BD_DRV_FILE && !dev->windowed && !dev->cipher;
    return 0;
}

inline uint64_t load_le64(const void *p)
{
    uint8_t b[8];
    memcpy(b, p, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | b[i];
    return v;
}

inline int32_t load_le32(const uint8_t *p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Every entry of a request must lie inside the window. A malformed request
// stops the walk; the serving routine reports it.
bool chain_inside(const bd_dev *dev, const bd_chain_req *r, bool with_data, uint64_t base)
{
    if (base > static_cast<uint64_t>(dev->vol_size)) return false;
    const auto *p = static_cast<const uint8_t *>(r->req);
    int64_t at = 8;
    while (r->req_len - at >= 8) {
        int64_t off = load_le32(p + at), len = load_le32(p + at + 4);
        at += 8;
        if (len < 0) break;
        if (with_data) {
            if (len > r->req_len - at) break;
            at += len;
        }
        int64_t start = static_cast<int64_t>(base) + off;
        if (start < 0 || start > dev->vol_size - len) return false;
    }
    return true;
}

// Chained transfers reach the driver's file directly: never through a
// cipher, and on a window only inside it, with the base made absolute in
// a copy of the request.
int64_t do_chain(bd_dev *dev, int code, void *arg, int64_t arg_len)
{
    if (dev->cipher) return not_supported(dev);
    auto *r = static_cast<bd_chain_req *>(arg);
    if ((dev->vol_start == 0 && !dev->windowed) || !r->req || r->req_len < 8)
        return drv_pass(dev, code, arg, arg_len);
    uint64_t base = load_le64(r->req);
    if (dev->windowed && !chain_inside(dev, r, code == BLOCK_CHAIN_PWRITE, base)) {
        PL_ERR_SET(&dev->err, -2, "chain request at base=%llu reaches outside the volume (size %lld)",
                   (unsigned long long)base, (long long)dev->vol_size);
        return -1;
    }
    void *copy = os_memdup(r->req, static_cast<size_t>(r->req_len));
    if (!copy) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return -1;
    }
    int64_t rc = -1;
    if (bd_svc_chain_rebase(copy, r->req_len, dev->vol_start) != 0) {
        PL_ERR_SET(&dev->err, -2, "chain request base=%llu: Invalid parameter.", (unsigned long long)base);
    } else {
        bd_chain_req abs = *r;
        abs.req = copy;
        rc = drv_pass(dev, code, &abs, sizeof(abs));
    }
    os_free(copy);
    return rc;
}

int64_t do_pwritex(bd_dev *dev, int, void *arg, int64_t)
{
    // The pattern is the one the writer was set up with.
    auto *a = static_cast<bd_pwritex_arg *>(arg);
    return bd_svc_fill_exec(dev, a->len, a->offset == -1 ? dev->position : a->offset);
}

// The server fills at absolute offsets: the window's start is added, and
// the fill stops at the window's end like any write through it.
int64_t remote_pwritex(bd_dev *dev, int code, void *arg, int64_t arg_len)
{
    auto a = *static_cast<bd_pwritex_arg *>(arg);
    int64_t off = a.offset == -1 ? dev->position : a.offset;
    if (off < 0 || a.len < 0 || off > INT64_MAX - dev->vol_start) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    if (dev->windowed) {
        if (a.len > 0 && off >= dev->vol_size) {
            PL_ERR_SET(&dev->err, -152, "offset=%lld is at or past the volume end %lld", (long long)off,
                       (long long)dev->vol_size);
            return -1;
        }
        a.len = std::min(a.len, dev->vol_size - off);
    }
    a.offset = off + dev->vol_start;
    if (a.len == 0) return 0;
    return drv_pass(dev, code, &a, arg_len);
}

int64_t do_pwritex_init(bd_dev *dev, int, void *arg, int64_t)
{
    auto *a = static_cast<bd_pwritex_init_arg *>(arg);
    return bd_svc_fill_init(dev, a->fill, a->bs);
}

int64_t do_hash_algo(bd_dev *, int, void *arg, int64_t)
{
    *static_cast<uint64_t *>(arg) = BD_HASH_ALGO_ALL;
    return 0;
}

int64_t do_pos_info(bd_dev *dev, int, void *arg, int64_t)
{
    return bd_get_pos_info(dev, static_cast<bd_pos_info *>(arg));
}

int64_t do_info(bd_dev *dev, int, void *arg, int64_t)
{
    return bd_info(dev, static_cast<bd_dev_info *>(arg));
}

int64_t do_get_error(bd_dev *dev, int, void *arg, int64_t)
{
    pl_err_copy(static_cast<pl_err *>(arg), &dev->err);
    return 0;
}

int64_t do_get_url(bd_dev *dev, int, void *arg, int64_t)
{
    *static_cast<const char **>(arg) = dev->url;
    return 0;
}

int64_t do_cache_name(bd_dev *, int, void *arg, int64_t)
{
    auto *a = static_cast<bd_cache_name_arg *>(arg);
    return bd_cache_name(a->url, a->buf, a->size);
}

#define ROW(c, size, by, fn) {c, #c, size, by, fn}
constexpr bd_code_row bd_codes[] = {
    ROW(BLOCK_SYNC, 0, BY_DRV, drv_pass),
    ROW(BLOCK_SEEK, sizeof(int64_t), BY_LAYER, do_seek),
    ROW(BLOCK_GET_OFFSET, sizeof(int64_t), BY_LAYER, do_get_offset),
    ROW(BLOCK_TRUNCATE, sizeof(int64_t), BY_DRV, do_truncate),
    ROW(BLOCK_GET_SECTOR_SIZE, sizeof(int32_t), BY_LAYER, do_get_sector),
    ROW(BLOCK_GET_SIZE_TYPE, sizeof(int32_t), BY_LAYER, do_get_size_type),
    ROW(BLOCK_FINISH, 0, BY_DRV, drv_pass),
    ROW(BLOCK_GET_PACK_CAP, sizeof(int32_t), BY_DRV, drv_pass),
    ROW(BLOCK_GET_PACK_PARAM, sizeof(bd_pack_param), BY_DRV, drv_pass),
    ROW(BLOCK_SET_PACK_PARAM, sizeof(bd_pack_param), BY_DRV, drv_pass),
    ROW(BLOCK_GET_VOLUME, sizeof(bd_volume), BY_LAYER, do_get_volume),
    ROW(BLOCK_IS_FILE, sizeof(int32_t), BY_LOCAL, do_is_file),
    ROW(BLOCK_CHAIN_PREAD, sizeof(bd_chain_req), BY_DRV, do_chain),
    ROW(BLOCK_CHAIN_PWRITE, sizeof(bd_chain_req), BY_DRV, do_chain),
    ROW(BLOCK_PWRITEX, sizeof(bd_pwritex_arg), BY_LOCAL, do_pwritex),
    ROW(BLOCK_HASH_INIT, sizeof(bd_hash_param), BY_DRV, drv_pass),
    ROW(BLOCK_HASH_CAL, sizeof(bd_cal_arg), BY_DRV, drv_pass),
    ROW(BLOCK_HASH_GET, sizeof(bd_get_arg), BY_DRV, drv_pass),
    ROW(BLOCK_HASH_BS_GET, sizeof(bd_get_arg), BY_DRV, drv_pass),
    ROW(BLOCK_BCOUNT_INIT, sizeof(bd_count_param), BY_DRV, drv_pass),
    ROW(BLOCK_BCOUNT_CAL, sizeof(bd_cal_arg), BY_DRV, drv_pass),
    ROW(BLOCK_PWRITEX_INIT, sizeof(bd_pwritex_init_arg), BY_LOCAL, do_pwritex_init),
    ROW(BLOCK_GET_HASH_ALGO, sizeof(uint64_t), BY_LOCAL, do_hash_algo),
    ROW(BLOCK_GET_POS_INFO, sizeof(bd_pos_info), BY_LAYER, do_pos_info),
    ROW(BLOCK_GET_INFO, sizeof(bd_dev_info), BY_LAYER, do_info),
    ROW(BLOCK_GET_ERROR, sizeof(pl_err), BY_LAYER, do_get_error),
    ROW(BLOCK_GET_URL, sizeof(const char *), BY_LAYER, do_get_url),
    ROW(BLOCK_GET_CACHE_NAME, sizeof(bd_cache_name_arg), BY_LAYER, do_cache_name),
};
#undef ROW

constexpr bool rows_in_code_order()
{
    for (size_t i = 0; i < sizeof(bd_codes) / sizeof(bd_codes[0]); i++)
        if (bd_codes[i].code != BLOCK_IOCTL_FIRST + static_cast<int>(i)) return false;
    return true;
}
static_assert(sizeof(bd_codes) / sizeof(bd_codes[0]) == BLOCK_IOCTL_LAST - BLOCK_IOCTL_FIRST + 1,
              "one row per control code");
static_assert(rows_in_code_order(), "row i holds code BLOCK_IOCTL_FIRST + i");

const bd_code_row *code_row(int code)
{
    if (code < BLOCK_IOCTL_FIRST || code > BLOCK_IOCTL_LAST) return nullptr;
    return &bd_codes[code - BLOCK_IOCTL_FIRST];
}

// Size types by the kind of the position record.
struct size_type_row {
    int32_t type;
    const char *name;
};
const size_type_row size_types[] = {
    {BD_SIZE_FIXED, "fixed size type"},
    {BD_SIZE_EXTENSIBLE, "extensible size type"},
    {BD_SIZE_UNLIMITED, "unlimited size type"},
};

int32_t kind_size_type(int32_t kind)
{
    switch (kind) {
    case BD_KIND_DISK:
    case BD_KIND_BDEV:
        return BD_SIZE_FIXED;
    case BD_KIND_FILE:
        return BD_SIZE_EXTENSIBLE;
    default:
        return BD_SIZE_UNLIMITED;
    }
}

const char *kind_type_name(int32_t kind)
{
    static const char *const names[] = {"dev", "file", "disk", "bdev"};  // kinds 3 to 6
    return kind >= BD_KIND_STREAM && kind <= BD_KIND_BDEV ? names[kind - BD_KIND_STREAM] : "file";
}

}  // namespace

const char *bd_size_type_name(int32_t size_type)
{
    for (const size_type_row &r : size_types)
        if (r.type == size_type) return r.name;
    return "error size type";
}

int64_t bd_ioctl(bd_dev *dev, int code, void *arg, int64_t arg_len)
{
    const bd_code_row *row = code_row(code);
    if (code == BLOCK_GET_CACHE_NAME) {
        chk_assert_ret(arg && arg_len >= (int64_t)sizeof(bd_cache_name_arg), -1);
        return do_cache_name(dev, code, arg, arg_len);
    }
    chk_assert_ret(dev, -1);
    if (!row) return drv_pass(dev, code, arg, arg_len);
    if (row->arg_size && (!arg || arg_len < static_cast<int64_t>(row->arg_size))) {
        PL_ERR_SET(&dev->err, -2, "%s: argument of %lld bytes, %u needed", row->name, (long long)arg_len,
                   row->arg_size);
        return -1;
    }
    // A remote device with a cipher works here, through its own reads and
    // encrypting writes: the server sees only what is stored.
    if (row->by == BY_LOCAL && dev->drv->id == BD_DRV_QVSD && !dev->cipher) {
        // Chain requests would reach the server's file past the window's
        // bounds, as they would a local file.
        if (code == BLOCK_IS_FILE && dev->windowed) return do_is_file(dev, code, arg, arg_len);
        if (code == BLOCK_PWRITEX) return remote_pwritex(dev, code, arg, arg_len);
        return drv_pass(dev, code, arg, arg_len);
    }
    return row->fn(dev, code, arg, arg_len);
}

int bd_get_pos_info(bd_dev *dev, bd_pos_info *info)
{
    chk_assert_ret(dev && info, -1);
    memset(info, 0, sizeof(*info));
    if (drv_pass(dev, BLOCK_GET_POS_INFO, info, sizeof(*info)) < 0) return -1;
    info->info[sizeof(info->info) - 1] = '\0';
    int64_t size = bd_size(dev);
    if (size < 0) return -1;
    info->len = size;
    info->offset = dev->keeps_position ? bd_offset_2_rel(dev, info->offset) : dev->position;
    info->sector_bytes = static_cast<int32_t>(dev->sector);
    return 0;
}

int bd_info(bd_dev *dev, bd_dev_info *info)
{
    chk_assert_ret(dev && info, -1);
    bd_pos_info pos;
    if (bd_get_pos_info(dev, &pos) != 0) return -1;
    memset(info, 0, sizeof(*info));
    info->kind = pos.type;
    // A window takes the size type of what lies beneath it: writes end at
    // the window's end either way, and a file behind one could have taken
    // them, so a copy into a window of a file that does not fit it fails
    // where a disk's window takes what fits.
    info->size_type = kind_size_type(pos.type);
    info->size_type_name = bd_size_type_name(info->size_type);
    switch (pos.sector_bytes) {
    case 512:
    case 1024:
    case 2048:
    case 4096:
        info->sector = pos.sector_bytes;
        break;
    default:
        info->sector = 512;
    }
    info->vol_start = dev->vol_start;
    info->size = pos.len;
    info->position = pos.offset;
    static const char tag[] = "bd_type=";
    if (strncmp(pos.info, tag, sizeof(tag) - 1) == 0) {
        str_safecopy2(info->type_name, sizeof(info->type_name), pos.info + sizeof(tag) - 1);
    } else {
        str_safecopy2(info->type_name, sizeof(info->type_name), kind_type_name(pos.type));
        if (pos.type != BD_KIND_BDEV) str_safecopy2(info->info, sizeof(info->info), pos.info);
    }
    return 0;
}

// The same name the cache gives the device.
int bd_cache_name(const char *url, char *buf, int64_t size)
{
    chk_assert_ret(url && buf && size > 0, -1);
    return qvi_cache_name(url, buf, static_cast<size_t>(size));
}

// ---- thin wrappers ------------------------------------------------------------------------

int bd_is_file(bd_dev *dev)
{
    int32_t v = 0;
    if (bd_ioctl(dev, BLOCK_IS_FILE, &v, sizeof(v)) != 0) return -1;
    return v & 0xFF;
}

int bd_truncate(bd_dev *dev, int64_t len)
{
    return bd_ioctl(dev, BLOCK_TRUNCATE, &len, sizeof(len)) == 0 ? 0 : -1;
}

int bd_sync(bd_dev *dev)
{
    return bd_ioctl(dev, BLOCK_SYNC, nullptr, 0) == 0 ? 0 : -1;
}

int64_t bd_chain_pread(bd_dev *dev, const void *req, int64_t req_len, void *reply, int64_t reply_cap)
{
    bd_chain_req r{req, req_len, reply, reply_cap};
    return bd_ioctl(dev, BLOCK_CHAIN_PREAD, &r, sizeof(r));
}

int64_t bd_chain_pwrite(bd_dev *dev, const void *req, int64_t req_len, void *reply, int64_t reply_cap)
{
    bd_chain_req r{req, req_len, reply, reply_cap};
    return bd_ioctl(dev, BLOCK_CHAIN_PWRITE, &r, sizeof(r));
}

int bd_pwritex_init(bd_dev *dev, int32_t fill, int64_t bs)
{
    bd_pwritex_init_arg a{fill, bs};
    return bd_ioctl(dev, BLOCK_PWRITEX_INIT, &a, sizeof(a)) == 0 ? 0 : -1;
}

int64_t bd_pwritex(bd_dev *dev, int32_t fill, int64_t len, int64_t offset)
{
    chk_assert_ret(dev, -1);
    if (offset == -1) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    bd_pwritex_arg a{fill, offset, len};
    return bd_ioctl(dev, BLOCK_PWRITEX, &a, sizeof(a));
}
