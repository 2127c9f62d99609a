// Device-side hashing and byte counting: a remote device hands the work to
// its server unless the job forces local work or the device has a cipher;
// every other device runs the range hasher or the byte counter over its
// own bd_pread. Offsets here are volume-relative; the server gets absolute
// ones.
#include "bd_int.h"

// Bytes the device's local hasher read and hashed in its last range, or -1
// without a hasher (bd_services.cpp).
int64_t bd_svc_hash_done(bd_dev *dev);

namespace {

// The server hashes and counts what it stores: through a cipher that is
// ciphertext, so such a device does the work here over its own reads.
bool is_remote(const bd_dev *dev)
{
    return dev->drv->id == BD_DRV_QVSD && !dev->cipher;
}

int bad_offset(bd_dev *dev)
{
    PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
    return -1;
}

int remote_cal(bd_dev *dev, int code, int64_t offset, int64_t len, char *text, int64_t text_size, int64_t *plen)
{
    if (offset > INT64_MAX - dev->vol_start) return bad_offset(dev);
    bd_cal_arg a{offset + dev->vol_start, len, text, text_size, plen};
    return bd_ioctl(dev, code, &a, sizeof(a)) == 0 ? 0 : -1;
}

}  // namespace

int bd_hash_init(bd_dev *dev, bd_hash_param *param)
{
    chk_assert_ret(dev && param, -1);
    dev->hash_local = param->force_local;
    if (is_remote(dev) && !dev->hash_local) return bd_ioctl(dev, BLOCK_HASH_INIT, param, sizeof(*param)) == 0 ? 0 : -1;
    return bd_svc_hash_open(dev, param);
}

int bd_hash_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size, int64_t *plen)
{
    chk_assert_ret(dev && len >= 0, -1);
    if (offset < 0) return bad_offset(dev);
    if (!is_remote(dev) || dev->hash_local) {
        int rc = bd_svc_hash_cal(dev, offset, len, text, text_size);
        // Locally the length word gets the bytes hashed: fewer than asked
        // when the source ended inside the range.
        if (plen) *plen = bd_svc_hash_done(dev);
        return rc;
    }
    return remote_cal(dev, BLOCK_HASH_CAL, offset, len, text, text_size, plen);
}

int bd_hash_get(bd_dev *dev, int32_t mode, void *buf, int64_t size)
{
    chk_assert_ret(dev && buf, -1);
    if (!is_remote(dev) || dev->hash_local) return bd_svc_hash_final(dev, mode, buf, size) < 0 ? -1 : 0;
    bd_get_arg a{mode, buf, size};
    return bd_ioctl(dev, BLOCK_HASH_GET, &a, sizeof(a)) == 0 ? 0 : -1;
}

int bd_hash_bs_get(bd_dev *dev, char *text, int64_t size)
{
    chk_assert_ret(dev, -1);
    if (!is_remote(dev) || dev->hash_local) {
        if (!text) return 0;
        return bd_svc_hash_record(dev, text, size) < 0 ? -1 : 0;
    }
    // Without a text this starts the server's per-block list.
    bd_get_arg a{0, text, size};
    return bd_ioctl(dev, BLOCK_HASH_BS_GET, &a, sizeof(a)) == 0 ? 0 : -1;
}

int bd_count_init(bd_dev *dev, bd_count_param *param)
{
    chk_assert_ret(dev && param, -1);
    dev->count_local = param->force_local;
    if (is_remote(dev) && !dev->count_local)
        return bd_ioctl(dev, BLOCK_BCOUNT_INIT, param, sizeof(*param)) == 0 ? 0 : -1;
    return bd_svc_count_open(dev, param);
}

int bd_count_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size, int64_t *plen)
{
    chk_assert_ret(dev && len >= 0, -1);
    if (offset < 0) return bad_offset(dev);
    if (!is_remote(dev) || dev->count_local) return bd_svc_count_cal(dev, offset, len, text, text_size);
    return remote_cal(dev, BLOCK_BCOUNT_CAL, offset, len, text, text_size, plen);
}
