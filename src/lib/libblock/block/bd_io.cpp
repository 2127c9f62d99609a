// The data calls of the block layer: positioned reads and writes (plain
// and packed) with volume-relative offsets, the unaligned bounce read,
// size and position, and the device's error record.
//
// These run once per block of a job: no allocation and no text work on
// the success path.
#include <algorithm>
#include <cstring>

#include "bd_int.h"

void bd_err_default(bd_dev *dev, const char *op)
{
    // A code the driver has already recorded wins; the generic text is only a fallback.
    if (dev->err.code != 0) return;
    PL_ERR_SET(&dev->err, -1, "%s failed on the %s device", op, dev->drv ? dev->drv->name : "unkown");
}

void bd_err_errno(pl_err *err, int eno)
{
    int code = os_verr_get(eno);
    if (code == -1) {
        char text[256];
        PL_ERR_SET(err, -1, "%s", os_errno_str_r(eno, text, sizeof(text)));
    } else {
        PL_ERR_SET(err, code, "%s", verr2str(code));
    }
}

namespace {

int64_t bad_offset(bd_dev *dev, int64_t offset)
{
    PL_ERR_SET(&dev->err, -2, "offset=%lld: Invalid parameter.", (long long)offset);
    return -1;
}

// Resolves a call's offset: rel gets the volume-relative offset the call
// works at, abs the one the driver gets (-1 for a driver that keeps its
// own position and is asked for the current one). False for an offset no
// call may carry.
inline bool call_offsets(const bd_dev *dev, int64_t offset, int64_t *rel, int64_t *abs)
{
    *rel = offset == -1 ? dev->position : offset;
    // Only -1 stands for the current position, so other negative offsets fail here. The upper
    // bound keeps rel + vol_start from overflowing. With vol_start 1048576, offset 512 gives rel
    // 512 and abs 1049088.
    if (*rel < 0 || *rel > INT64_MAX - dev->vol_start) return false;
    *abs = (offset == -1 && dev->keeps_position) ? -1 : *rel + dev->vol_start;
    return true;
}

}  // namespace

int bd_crypt_check(bd_dev *dev, int64_t len, int64_t abs_offset)
{
    chk_assert_ret(dev, -1);
    if (len % 512 != 0) {
        PL_ERR_SET(&dev->err, -2, "len=%u crypt must 512 alignment", (unsigned)len);
        return -1;
    }
    // The cipher works from the absolute offset, so the -1 that call_offsets passes to a driver
    // with its own position is refused here too.
    if (abs_offset < 0 || abs_offset % 512 != 0) {
        PL_ERR_SET(&dev->err, -2, "offset=%lld crypt must 512 alignment", (long long)abs_offset);
        return -1;
    }
    return 0;
}

int64_t bd_pread(bd_dev *dev, void *buf, int64_t len, int64_t offset)
{
    chk_assert_ret(dev && (buf || len == 0) && len >= 0, -1);
    int64_t rel, abs;
    if (!call_offsets(dev, offset, &rel, &abs)) return bad_offset(dev, offset);
    // A window shows nothing past its end.
    if (dev->windowed) len = std::clamp<int64_t>(dev->vol_size - rel, 0, len);
    // This tests the length after the window cut, not the one the caller asked for.
    if (dev->cipher && bd_crypt_check(dev, len, abs) != 0) return -1;
    int64_t n = dev->drv->bdrv_read(dev, dev->handle, abs, buf, len);
    if (n < 0) {
        bd_err_default(dev, "read");
        return -1;
    }
    // Only a sequential call moves the position, and by the bytes really read; a call with an
    // explicit offset leaves it alone.
    if (offset == -1) dev->position += n;
    if (n > 0 && dev->cipher) bd_svc_decrypt(dev->cipher, abs, buf, n);
    return n;
}

// Unlike a read, which returns 0 past the end of a window, a write that starts there fails. One
// that crosses the end is shortened, so callers must compare the result with len.
int64_t bd_pwrite(bd_dev *dev, void *buf, int64_t len, int64_t offset)
{
    chk_assert_ret(dev && (buf || len == 0) && len >= 0, -1);
    if (!dev->drv->bdrv_write) {
        PL_ERR_SET(&dev->err, -12, "The request function is not implemented.");
        return -1;
    }
    int64_t rel, abs;
    if (!call_offsets(dev, offset, &rel, &abs)) return bad_offset(dev, offset);
    if (dev->windowed) {
        if (len > 0 && rel >= dev->vol_size) {
            PL_ERR_SET(&dev->err, -152, "offset=%lld is at or past the volume end %lld", (long long)rel,
                       (long long)dev->vol_size);
            return -1;
        }
        // With vol_size 4096, a write of 1024 bytes at 3584 is cut to 512. A zero-length write at
        // the end stays 0 and passes.
        len = std::clamp<int64_t>(dev->vol_size - rel, 0, len);
    }
    if (dev->cipher) {
        if (bd_crypt_check(dev, len, abs) != 0) return -1;
        // Encrypts in the caller's own buffer, which holds ciphertext afterwards even when the
        // write fails. Fill it again before reusing it.
        bd_svc_encrypt(dev->cipher, abs, buf, len);
    }
    int64_t n = dev->drv->bdrv_write(dev, dev->handle, abs, buf, len);
    if (n < 0) {
        bd_err_default(dev, "write");
        return -1;
    }
    if (offset == -1) dev->position += n;
    return n;
}

int64_t bd_preadz(bd_dev *dev, void *buf, int64_t len, int64_t *plen, int64_t offset)
{
    chk_assert_ret(dev, -1);
    // Cleared before the plain path is chosen, so a fallback to bd_pread reports a packed length
    // of 0. plen may be null only on that path.
    if (plen) *plen = 0;
    if (!dev->readz_on) return bd_pread(dev, buf, len, offset);
    chk_assert_ret(buf && len >= 0 && plen, -1);
    if (!dev->drv->bdrv_readz) {
        PL_ERR_SET(&dev->err, -12, "The request function is not implemented.");
        return -1;
    }
    int64_t rel, abs;
    if (!call_offsets(dev, offset, &rel, &abs)) return bad_offset(dev, offset);
    int64_t n = dev->drv->bdrv_readz(dev, dev->handle, abs, buf, len, plen);
    if (n < 0) {
        bd_err_default(dev, "packed read");
        return -1;
    }
    // The position advances by the driver's return value, not by *plen.
    if (offset == -1) dev->position += n;
    return n;
}

int64_t bd_pwritez(bd_dev *dev, void *buf, int64_t len, int64_t plen, int64_t offset)
{
    chk_assert_ret(dev, -1);
    // A driver with no write function also goes to bd_pwrite, which reports the missing function.
    // On this path plen is not used.
    if (!dev->writez_on || !dev->drv->bdrv_write) return bd_pwrite(dev, buf, len, offset);
    chk_assert_ret(buf && len >= 0 && plen >= 0, -1);
    if (!dev->drv->bdrv_writez) {
        PL_ERR_SET(&dev->err, -12, "The request function is not implemented.");
        return -1;
    }
    int64_t rel, abs;
    if (!call_offsets(dev, offset, &rel, &abs)) return bad_offset(dev, offset);
    int64_t n = dev->drv->bdrv_writez(dev, dev->handle, abs, buf, len, plen);
    if (n < 0) {
        bd_err_default(dev, "packed write");
        return -1;
    }
    if (offset == -1) dev->position += n;
    return n;
}

// Serves any offset and length by reading whole sectors into a stack buffer and copying out the
// wanted part. With 512-byte sectors, 100 bytes at offset 1000 start at sector offset 512 with
// skip 488: 24 bytes come from there and 76 from the sector at 1024. The result is len or -1, and
// after a failure buf may be partly filled. The device position does not move.
int64_t bd_pread_buf(bd_dev *dev, void *buf, int64_t len, int64_t offset)
{
    chk_assert_ret(dev && (buf || len == 0) && len >= 0, -1);
    if (offset < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    alignas(4096) uint8_t sec[4096];
    // A sector size below 512 or larger than the stack buffer falls back to 512.
    const int64_t ss = dev->sector >= 512 && dev->sector <= sizeof(sec) ? dev->sector : 512;
    int64_t at = offset / ss * ss;
    int64_t skip = offset - at;
    int64_t done = 0;
    auto *out = static_cast<uint8_t *>(buf);
    while (done < len) {
        int64_t n = bd_pread(dev, sec, ss, at);
        if (n < 0) return -1;
        // Any short sector ends the call with an error; its bytes are not handed out.
        if (n < ss) {
            PL_ERR_SET(&dev->err, -110, "Reached the end of the file.");
            return -1;
        }
        int64_t take = std::min(ss - skip, len - done);
        memcpy(out + done, sec + skip, static_cast<size_t>(take));
        done += take;
        at += ss;
        // Only the first sector can start in the middle.
        skip = 0;
    }
    return len;
}

int64_t bd_size(bd_dev *dev)
{
    chk_assert_ret(dev, -1);
    if (dev->windowed) return dev->vol_size;
    // Without a size function the size stored in the device record is the answer.
    if (!dev->drv->bdrv_size) return dev->size;
    int64_t n = dev->drv->bdrv_size(dev, dev->handle);
    if (n < 0) {
        bd_err_default(dev, "size");
        return -1;
    }
    return n;
}

// Turns an absolute offset back into a volume-relative one. Apart from -1, which maps to 0, the
// offset must not lie before vol_start.
int64_t bd_offset_2_rel(bd_dev *dev, int64_t offset)
{
    if (offset == -1) return 0;
    pl_assert(offset>=dev->vol_start);
    return offset - dev->vol_start;
}

int bd_set_offset(bd_dev *dev, int64_t offset)
{
    chk_assert_ret(dev, -1);
    if (offset < 0 || offset > INT64_MAX - dev->vol_start) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    int64_t abs = offset + dev->vol_start;
    if (dev->keeps_position) {
        // The driver seeks before dev->position changes, so a failed seek leaves the old position
        // in place.
        if (!dev->drv->bdrv_ioctl || dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_SEEK, &abs, sizeof(abs)) != 0) {
            // Set first, so that bd_err_default finds a code and keeps this text.
            if (!dev->drv->bdrv_ioctl) PL_ERR_SET(&dev->err, -37, "Not supported.");
            bd_err_default(dev, "seek");
            return -1;
        }
    }
    // Taken from abs rather than offset because the seek may write back the position it reached,
    // as the file driver does.
    dev->position = bd_offset_2_rel(dev, abs);
    return 0;
}

// ---- errors ---------------------------------------------------------------------------

int bd_get_errno(bd_dev *dev)
{
    chk_assert_ret(dev, -2);
    return dev->err.code;
}

const char *bd_get_errstr(bd_dev *dev)
{
    chk_assert_ret(dev, "Invalid parameter.");
    return pl_err_msg(&dev->err);
}

int bd_vperror(bd_dev *dev, pl_err *err)
{
    chk_assert_ret(dev && err, -1);
    // Asks through bd_ioctl, whereas bd_get_errno and bd_get_errstr read dev->err directly.
    return bd_ioctl(dev, BLOCK_GET_ERROR, err, sizeof(*err)) == 0 ? 0 : -1;
}
