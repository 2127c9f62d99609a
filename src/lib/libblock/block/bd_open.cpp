// Opening and closing block devices: the device text becomes a URL with
// its time-out items, the device-level query items are applied (cipher
// and key, open flags, sector size, volume, sector offset), a driver is
// picked and opened, and the volume window is set up.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bd_int.h"

namespace {

// Work texts of one open, kept off the stack: opens may run on threads
// with small stacks.
struct open_work {
    char url[URL_MAX_LEN];
    char shown[URL_MAX_LEN];
    char val[URL_MAX_LEN];
};

struct work_free {
    void operator()(open_work *w) const
    {
        // The value buffer may have held the key.
        explicit_bzero(w->val, sizeof(w->val));
        os_free(w);
    }
};

// Frees a device whose driver is not open, or closes one whose driver is.
struct dev_close {
    void operator()(bd_dev *dev) const { bd_close(dev); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_close>;

// The window asked by the query: the "sector_off" item and the volume
// chosen by the "vol_idx" item.
struct vol_pick {
    int64_t sector_off;
    int idx;
    int64_t start;
    int64_t len;
};

struct timeout_item {
    const char *key;
    int def;
};
const timeout_item timeout_items[] = {
    {"connect_timeout", BD_CONNECT_TIMEOUT_DEF},
    {"read_timeout", BD_READ_TIMEOUT_DEF},
    {"write_timeout", BD_WRITE_TIMEOUT_DEF},
};

void add_timeouts(char *url)
{
    for (const timeout_item &t : timeout_items) url_set_query_int_mode(url, t.key, t.def, URL_SET_NOT_EXIST);
}

// Session names are expanded by the client configuration; without it the
// text is only cleaned, and a session reference cannot be served.
int resolve(const char *text, char *url, pl_err *err)
{
    if (g_bd_hooks.resolve_url) {
        if (g_bd_hooks.resolve_url(text, url, err) != 0) return -1;
    } else {
        if (str_safecopy(url, URL_MAX_LEN, text) != 0) {
            PL_ERR_SET(err, -2, "device text too long (%zu bytes)", strlen(text));
            return -1;
        }
        url_clean2(url);
        if (strncmp(url, "///", 3) == 0) {
            PL_ERR_SET(err, -37, "session [%s] needs the client configuration", url + 3);
            return -1;
        }
    }
    if (g_bd_hooks.set_url_timeouts) g_bd_hooks.set_url_timeouts(url);
    add_timeouts(url);
    return 0;
}

// The key must be 64 hex digits (32 bytes); the message never shows it.
int decode_key(const char *hex, uint8_t key[32], pl_err *err)
{
    size_t n = strlen(hex);
    if (n == 0) {
        PL_ERR_SET(err, -2, "invalid encryption key: %s", "[none given, 64 hex digits needed]");
        return -1;
    }
    if (n != 64) {
        PL_ERR_SET(err, -2, "invalid encryption key: [hidden, %zu characters, 64 hex digits needed]", n);
        return -1;
    }
    if (str_hex_decode_bin(hex, 0, key, 32) != 32) {
        PL_ERR_SET(err, -2, "invalid encryption key: %s", "[hidden, not hex digits]");
        return -1;
    }
    return 0;
}

int apply_cipher(bd_dev *dev, open_work *w, const char *alg, pl_err *err)
{
    if (bd_get_type(w->url) == BD_DRV_KMEM) {
        PL_ERR_SET(err, -2, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    url_get_query(w->url, "key", "", w->val, sizeof(w->val));
    uint8_t key[32];
    int rc = decode_key(w->val, key, err);
    if (rc == 0) {
        dev->cipher = bd_svc_cipher_open(alg, key, err);
        if (!dev->cipher) rc = -1;
    }
    explicit_bzero(key, sizeof(key));
    return rc;
}

// A window item (sector size, sector offset, volume) that is there but not
// a whole decimal number would read as 0 and show the whole device, or
// place the window by the wrong sector size, instead of the part asked
// for: the open fails instead.
int window_item(const char *url, const char *key, int64_t *out, pl_err *err)
{
    *out = 0;
    if (!url_has_query(url, key)) return 0;
    char text[64];
    url_get_query(url, key, "", text, sizeof(text));
    // Digits after an optional minus, and within 64 bits; a value too long
    // for the buffer comes back empty, and is refused.
    const char *digits = text + (text[0] == '-');
    errno = 0;
    long long v = strtoll(text, NULL, 10);
    if (digits[0] == '\0' || !str_all_in_class(digits, STR_CLASS_DIGIT) || errno == ERANGE) {
        PL_ERR_SET(err, -2, "%s=[%s] is not a number", key, text);
        return -1;
    }
    *out = v;
    return 0;
}

// Step 3 of the open: the device-level query items.
int apply_query(bd_dev *dev, open_work *w, uint32_t *flags, vol_pick *vol, pl_err *err)
{
    // The display buffer is free until the driver is chosen; a full-size
    // buffer means a long name is refused, never silently dropped.
    char *alg = w->shown;
    url_get_query(w->url, "alg", "", alg, URL_MAX_LEN);
    if (alg[0] && apply_cipher(dev, w, alg, err) != 0) return -1;

    url_get_query(w->url, "flags", "", w->val, sizeof(w->val));
    if (w->val[0]) *flags |= os_sflag2pf(w->val);

    int64_t sector = 0;
    if (window_item(w->url, "sector_size", &sector, err) != 0) return -1;
    dev->sector = sector > 0 && sector <= INT32_MAX ? static_cast<uint32_t>(sector) : 0;

    if (window_item(w->url, "sector_off", &vol->sector_off, err) != 0) return -1;
    if (vol->sector_off < 0) {
        PL_ERR_SET(err, -2, "sector_off=%lld out of range", (long long)vol->sector_off);
        return -1;
    }
    int64_t idx = 0;
    if (window_item(w->url, "vol_idx", &idx, err) != 0) return -1;
    if (idx < INT32_MIN || idx > INT32_MAX) {
        PL_ERR_SET(err, -2, "vol_idx=%lld out of range", (long long)idx);
        return -1;
    }
    vol->idx = static_cast<int>(idx);
    // A window shows part of a device whose other bytes are not the
    // caller's: truncating it would empty the whole device before the
    // window is even placed (and a window past the new end then fails).
    if (vol->sector_off != 0 || vol->idx != 0) *flags &= ~OS_FILE_TRUNC;
    if (vol->idx == 0) return 0;
    pl_err e{};
    int rc = -1;
    if (!g_bd_hooks.get_vol) {
        PL_ERR_SET(&e, -37, "vol_idx=%d: partition tables are not supported", vol->idx);
    } else {
        // The lookup opens the same URL, which must then show the whole device.
        url_set_query_int_mode(w->url, "vol_idx", 0, URL_SET_ALWAYS);
        rc = g_bd_hooks.get_vol(w->url, *flags, vol->idx, &vol->start, &vol->len, &e);
        url_set_query_int_mode(w->url, "vol_idx", vol->idx, URL_SET_ALWAYS);
        if (rc == 0 && (vol->start < 0 || vol->len < 0)) {
            PL_ERR_SET(&e, -2, "volume %d has start=%lld len=%lld", vol->idx, (long long)vol->start,
                       (long long)vol->len);
            rc = -1;
        }
    }
    if (rc == 0) return 0;
    if (e.code == 0) PL_ERR_SET(&e, -2, "volume %d not found", vol->idx);
    bd_log(LOG2_ERR, "libpart_get_vol vol_idx=%d error: %s\n", vol->idx, pl_err_msg(&e));
    PL_ERR_SET(err, e.code == -37 ? -37 : -2, "%s", pl_err_msg(&e));
    return -1;
}

// Steps 9 and 10: the sector offset and the volume window.
int apply_window(bd_dev *dev, const vol_pick &vol, pl_err *err)
{
    int64_t sector_off = vol.sector_off;
    if (sector_off > INT64_MAX / dev->sector) {
        PL_ERR_SET(err, -2, "sector_off=%lld out of range", (long long)sector_off);
        return -1;
    }
    int64_t offset = sector_off * dev->sector;
    if (offset != 0 && offset >= dev->size) {
        PL_ERR_SET(err, -2, "dev_offset=%llu >= %llu", (unsigned long long)offset, (unsigned long long)dev->size);
        return -1;
    }
    // Without a window there is nothing to position, and a stream could
    // not be positioned.
    if ((offset != 0 || vol.idx != 0) && bd_set_offset(dev, offset) != 0) {
        pl_err_copy(err, &dev->err);
        return -1;
    }
    if (vol.idx != 0) {
        int64_t start = vol.start > INT64_MAX - offset ? INT64_MAX : offset + vol.start;
        dev->vol_start = start;
        dev->vol_size = start >= dev->size ? 0 : std::min(dev->size - start, vol.len);
        if (dev->vol_size == 0) {
            PL_ERR_SET(err, -1, "volume size error [start=%llu size=%llu]", (unsigned long long)start, 0ull);
            return -1;
        }
        dev->windowed = 1;
        bd_log(LOG2_DBG, "1_vol_start=%lld vol_size=%lld\n", (long long)dev->vol_start, (long long)dev->vol_size);
        if (bd_set_offset(dev, 0) != 0) {
            pl_err_copy(err, &dev->err);
            return -1;
        }
        return 0;
    }
    dev->vol_start = offset;
    dev->vol_size = dev->size - offset;
    dev->windowed = offset != 0;
    // The driver already stands at the window's start.
    dev->position = 0;
    bd_log(LOG2_DBG, "2_vol_start=%lld vol_size=%lld\n", (long long)dev->vol_start, (long long)dev->vol_size);
    return 0;
}

}  // namespace

bd_dev *bd_open2s(const char *text, uint32_t flags, net_abort_ops *abort, pl_err *err)
{
    chk_assert_ret(text && err, nullptr);
    std::unique_ptr<open_work, work_free> w(static_cast<open_work *>(os_malloc(sizeof(open_work))));
    if (!w) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    w->val[0] = '\0';
    if (resolve(text, w->url, err) != 0) return nullptr;

    dev_ptr dev(static_cast<bd_dev *>(os_zalloc(sizeof(bd_dev))));
    if (!dev) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    dev->sector = 512;
    vol_pick vol{};
    if (strchr(w->url, '?') && apply_query(dev.get(), w.get(), &flags, &vol, err) != 0) return nullptr;

    const bd_drv *drv = (url_is_plain_path(w->url) && !(flags & BD_OPEN_PROBE)) ? bd_file_drv()
                                                                                  : bd_probe_drv(w->url, flags);
    url_safe_hide_fmt(w->url, w->shown);
    if (!drv) {
        // The scheme says where the text points; no driver here goes there.
        if (url_get_scheme(w->url, w->val) != 0) str_safecopy2(w->val, sizeof(w->val), "?");
        PL_ERR_SET(err, -37, "no block driver takes [%s] (scheme [%s])", w->shown, w->val);
        return nullptr;
    }
    dev->drv = drv;
    bd_log(LOG2_DBG, "open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n", w->shown, flags,
           vol.idx, (long long)vol.start, (long long)vol.len, drv->name);

    bd_open_args args{abort, flags, vol.idx, dev.get(), drv->plugin, text};
    dev->handle = drv->bdrv_open(w->url, &args);
    if (!dev->handle) {
        bd_err_default(dev.get(), "open");
        pl_err_copy(err, &dev->err);
        return nullptr;
    }

    int32_t sector = 0;
    if (bd_ioctl(dev.get(), BLOCK_GET_SECTOR_SIZE, &sector, sizeof(sector)) != 0) {
        pl_err_copy(err, &dev->err);
        return nullptr;
    }
    dev->sector = static_cast<uint32_t>(sector);
    bd_log(LOG2_DBG, "fsize=%lld sector_size=%d\n", (long long)dev->size, sector);

    if (apply_window(dev.get(), vol, err) != 0) return nullptr;

    dev->url = os_strdup(text);
    if (!dev->url) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    return dev.release();
}

bd_dev *bd_open_errmsg(const char *text, uint32_t flags, net_abort_ops *abort, char *msg)
{
    chk_assert_ret(msg, nullptr);
    msg[0] = '\0';
    pl_err err{};
    bd_dev *dev = bd_open2s(text, flags, abort, &err);
    if (!dev) str_safecopy2(msg, PL_ERR_MSG_SIZE, pl_err_msg(&err));
    return dev;
}

bd_dev *bd_open_errmsg_nocancel(const char *text, uint32_t flags, char *msg)
{
    return bd_open_errmsg(text, flags, nullptr, msg);
}

int bd_close(bd_dev *dev)
{
    if (!dev) return 0;
    bd_svc_free(dev);
    if (dev->cipher) bd_svc_cipher_close(dev->cipher);
    int rc = 0;
    if (dev->handle && dev->drv && dev->drv->bdrv_close) rc = dev->drv->bdrv_close(dev->handle);
    // The text of a device with a cipher carries its key.
    if (dev->cipher && dev->url) explicit_bzero(dev->url, strlen(dev->url));
    os_free(dev->url);
    os_free(dev);
    return rc;
}
