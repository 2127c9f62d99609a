// The read and write steps: one block of the input read with the
// damaged-sector policy (zero fill, or a re-read in chunks with a fill
// pattern), one block written with its sync and running digests, and the
// mapping of device errors to engine results.
#include "dd.h"

#include <algorithm>
#include <cstring>

// ---- error mapping ---------------------------------------------------------------------
// Status codes: -8 out of memory, -12 not implemented, -102 file not found,
// -110 end of file, -152 disk full, -250 device i/o error, -254 CRC error,
// -258 no such device.
struct dd_code_map {
    int code;
    int result;
};

static int map_code(const dd_code_map *tab, size_t n, int code, int other)
{
    for (size_t i = 0; i < n; i++)
        if (tab[i].code == code) return tab[i].result;
    return other;
}

#define MAP(tab, code, other) map_code(tab, sizeof(tab) / sizeof((tab)[0]), (code), (other))

static const dd_code_map fill_check_tab[] = {
    {-258, DD_ERR_FATAL}, {-102, DD_ERR_FATAL}, {-254, DD_OK}, {-250, DD_OK},
};
static const dd_code_map read_errno_tab[] = {
    {-12, DD_ERR_FATAL}, {-258, DD_ERR_FATAL}, {-102, DD_ERR_FATAL},
};
static const dd_code_map write_errno_tab[] = {
    {-12, DD_ERR_FATAL}, {-152, DD_ERR_FATAL}, {-8, DD_ERR_FATAL}, {-258, DD_ERR_FATAL}, {-102, DD_ERR_FATAL},
};
static const dd_code_map cal_errno_tab[] = {
    {-258, DD_ERR_FATAL}, {-102, DD_ERR_FATAL}, {-110, DD_ERR_NO_DATA}, {-254, DD_ERR_FATAL}, {-250, DD_ERR_FATAL},
};

int dd_read_fill_check(int code)
{
    return MAP(fill_check_tab, code, DD_ERR_READ);
}

int dd_read_errno(int url_kind, int code)
{
    if (url_kind == URL_TYPE_FILE) return DD_ERR_FATAL;
    return MAP(read_errno_tab, code, DD_ERR_READ);
}

int dd_write_errno(int url_kind, int code)
{
    if (url_kind == URL_TYPE_FILE) return DD_ERR_FATAL;
    return MAP(write_errno_tab, code, DD_ERR_WRITE);
}

bool dd_short_write_again(const dd_ctx *ctx)
{
    // A device cipher has enciphered the whole buffer in place, and a
    // packed block cannot be cut: their rest cannot be written again.
    return ctx->out_url_kind == URL_TYPE_FILE && !ctx->pack.on && ctx->out_dev != NULL && ctx->out_dev->cipher == NULL;
}

int dd_short_write(dd_ctx *ctx, int64_t len, int64_t n)
{
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n",
                     url_safe_hide_fmt(ctx->out_name, d), static_cast<long long>(ctx->out_off), static_cast<int>(len),
                     static_cast<int>(n));
    return DD_ERR_WRITE;
}

int dd_cal_errno_code(int code)
{
    return MAP(cal_errno_tab, code, DD_ERR_READ);
}

int dd_cal_errno(bd_dev *dev)
{
    return dd_cal_errno_code(bd_get_errno(dev));
}

static bool fillable(int code)
{
    return code == -254 || code == -250;
}

// ---- damaged sectors ------------------------------------------------------------------------
void dd_bad_fill(const char *pattern, void *buf, int64_t len)
{
    uint8_t unit[32] = {};
    size_t n = strnlen(pattern, sizeof unit);
    memcpy(unit, pattern, n);
    auto *p = static_cast<uint8_t *>(buf);
    // A tail shorter than one unit gets the unit's head: what a failed read
    // left there is not data of this chunk.
    for (int64_t off = 0; off < len; off += 32) {
        int64_t k = len - off < 32 ? len - off : 32;
        memcpy(p + off, unit, static_cast<size_t>(k));
    }
}

struct dd_read_side {
    bd_dev *dev;
    int32_t sector;
    int32_t url_kind;
    const char *url;
};

static dd_read_side read_side(const dd_ctx *ctx, bd_dev *dev)
{
    if (dev == ctx->in_dev) return {dev, ctx->in_sector, ctx->in_url_kind, ctx->in_url};
    return {dev, ctx->out_sector, ctx->out_url_kind, ctx->out_url};
}

// Re-reads a failed block in chunks; chunks that stay unreadable get the
// fill pattern.
static int64_t reread_chunks(dd_ctx *ctx, const dd_read_side &side, uint8_t *buf, int64_t len, int64_t offset)
{
    int64_t chunk = ctx->bad_chunk > 0 ? ctx->bad_chunk : 512;
    for (int64_t off = 0; off < len;) {
        int64_t n = len - off < chunk ? len - off : chunk;
        int64_t r = bd_pread(side.dev, buf + off, n, offset + off);
        if (r < 0) {
            if (!fillable(bd_get_errno(side.dev)))
                return dd_is_stopped(ctx) ? DD_ERR_STOPPED : (side.url_kind == URL_TYPE_FILE ? DD_ERR_FATAL : DD_ERR_READ);
            dd_bad_fill(ctx->bad_fill_str, buf + off, n);
            if (side.dev == ctx->in_dev) {
                mutex_lock(ctx->lock);
                ctx->bad_bytes += n;
                mutex_unlock(ctx->lock);
            }
        } else if (r < n) {
            // The data ended inside the chunk.
            memset(buf + off + r, 0, static_cast<size_t>(n - r));
        }
        if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
        off += n;
        if (!(ctx->flags & DD_STATUS_NONE))
            dd_print_progress(ctx, ctx->r_full + ctx->r_part, off < len ? offset + off : -1, -1);
    }
    return len;
}

int64_t dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, void *buf, int64_t len, int64_t offset, int64_t *packed)
{
    const char *call = packed ? "bd_preadz" : "bd_pread";
    // A stored block may be longer than the data it holds (lz4 makes
    // random data grow): a packed read gets the whole staging buffer,
    // twice the agreed block length, and answers the unpacked length.
    const int64_t room = packed && dev->readz_on && ctx->pack.on ? 2 * ctx->ibs : len;
    int64_t n = packed ? bd_preadz(dev, buf, room, packed, offset) : bd_pread(dev, buf, len, offset);
    if (n == 0) {
        if (bd_get_errno(dev) != 0)
            dd_log(LOG2_WARN, "%s rlen=%u ret=0 ioerr=%d error\n", call, static_cast<unsigned>(len), bd_get_errno(dev));
        return 0;
    }
    if (n > len) {
        dd_log(LOG2_ERR, "%s req_len=%d ret=%d ret>reqlen\n", call, static_cast<int>(len), static_cast<int>(n));
        return DD_ERR_FATAL;
    }
    if (n > 0) return n;

    if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
    dd_read_side side = read_side(ctx, dev);
    int code = bd_get_errno(dev);
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "read [%s] offset=%lli bs=%d errno=%d error: %s\n",
                     url_safe_hide_fmt(side.url, d), static_cast<long long>(offset), static_cast<int>(len), code,
                     bd_get_errstr(dev));
    if (ctx->flags & DD_CONV_NOERROR) return dd_read_errno(side.url_kind, code);
    int rc = dd_read_fill_check(code);
    if (rc != 0) return rc;
    if (!(ctx->flags & DD_CONV_BAD_READ)) {
        // The whole block is lost, not only the damaged sectors: it counts
        // as bad bytes and is named where the user sees it.
        memset(buf, 0, static_cast<size_t>(len));
        os_color_fprintf(stderr, DD_COLOR_ERR, "read [%s] offset=%lli len=%lli filled with zeros\n", d,
                         static_cast<long long>(offset), static_cast<long long>(len));
        if (dev == ctx->in_dev) {
            mutex_lock(ctx->lock);
            ctx->bad_bytes += len;
            mutex_unlock(ctx->lock);
        }
    } else {
        int64_t r = reread_chunks(ctx, side, static_cast<uint8_t *>(buf), len, offset);
        if (r < 0) return r;
    }
    if (ctx->pack.on && packed != NULL) *packed = 0;
    return len;
}

int64_t dd_pread_imp(dd_ctx *ctx, bd_dev *dev, void *buf, int64_t len, int64_t offset)
{
    return dd_preadz_imp(ctx, dev, buf, len, offset, NULL);
}

// A read step under the stream cipher (no packed transport then). The
// plaintext of a data unit the step before ended inside leads the buffer
// (in_buf has room for it beside a whole step). A stream's short read is
// read on to the unit's end, and a step padded by conv=sync is enciphered
// to its last byte, so that the padding follows the step's data.
static int64_t crypt_read(dd_ctx *ctx, int64_t len)
{
    int64_t held = ctx->crypt_held;
    if (held != 0 && ctx->crypt_ready != 0)
        memmove(ctx->in_buf, ctx->in_buf + ctx->crypt_ready, static_cast<size_t>(held));
    ctx->crypt_ready = 0;
    uint8_t *p = ctx->in_buf + held;
    int64_t n = dd_preadz_imp(ctx, ctx->in_dev, p, len, ctx->in_off, NULL);
    while (n > 0 && n < len && (held + n) % DD_CRYPT_UNIT != 0) {
        int64_t want = std::min(len - n, DD_CRYPT_UNIT - (held + n) % DD_CRYPT_UNIT);
        int64_t r = dd_preadz_imp(ctx, ctx->in_dev, p + n, want, ctx->in_off + n, NULL);
        if (r <= 0) break;  // the input's end, or a failure the next step meets again
        n += r;
    }
    if (n > 0) ctx->crypt->step(ctx, n, (ctx->flags & DD_CONV_SYNC) && n < ctx->ibs);
    return n;
}

int64_t dd_read_step(dd_ctx *ctx, int64_t *packed)
{
    int64_t len = ctx->ibs;
    if (ctx->count != -1 && ctx->in_size > 0 && ctx->in_size - ctx->in_off < len) len = ctx->in_size - ctx->in_off;
    // A copy never takes more than its total (a fixed-size output holds no more).
    if (ctx->mode == DD_MODE_COPY && ctx->total_exact) {
        int64_t left = ctx->total - (ctx->in_off - ctx->in_off0);
        if (left < len) len = left;
    }
    if (len <= 0) return 0;
    if (packed) *packed = 0;
    if (ctx->crypt != NULL) return crypt_read(ctx, len);
    return dd_preadz_imp(ctx, ctx->in_dev, ctx->in_buf, len, ctx->in_off, packed);
}

// One write of the output at off: the bytes taken, or the engine result of
// a failure (reported).
static int64_t write_out(dd_ctx *ctx, void *buf, int64_t len, int64_t off, int64_t packed)
{
    int64_t n = bd_pwritez(ctx->out_dev, buf, len, packed, off);
    if (n >= 0) return n;
    // A stop cuts a wait on a stream short; that is no write error.
    if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
    char d[URL_MAX_LEN];
    int code = bd_get_errno(ctx->out_dev);
    os_color_fprintf(stderr, DD_COLOR_ERR, "writing '%s' offset=%lli len=%d eno=%d error: %s\n",
                     url_safe_hide_fmt(ctx->out_name, d), static_cast<long long>(off), static_cast<int>(len), code,
                     bd_get_errstr(ctx->out_dev));
    return dd_write_errno(ctx->out_url_kind, code);
}

// A write the output took only in part, where what it did not take lies
// past the last byte of the input: conv=sync padding of the last block on
// an output that ends with the input (an image of the input's size). The
// data is all there; the padding has no room and is no loss.
static bool sync_pad_past_end(const dd_ctx *ctx, int64_t n)
{
    if (ctx->mode != DD_MODE_COPY || !(dd_flags_get(ctx) & DD_CONV_SYNC) || !ctx->total_exact) return false;
    return n >= ctx->out_off0 + ctx->total - ctx->out_off;
}

int dd_write_step(dd_ctx *ctx, void *buf, int64_t len, int64_t packed)
{
    char d[URL_MAX_LEN];
    if (ctx->ops->write != NULL) {
        int64_t n = ctx->ops->write(ctx, buf, len);
        if (n < 0) return static_cast<int>(n);
        len = n;
    } else if (ctx->has_out) {
        int64_t n = write_out(ctx, buf, len, ctx->out_off, packed);
        if (n < 0) return static_cast<int>(n);
        if (n != len && sync_pad_past_end(ctx, n)) {
            dd_log(LOG2_INFO, "conv=sync padding past the output's end: %lld bytes not written\n",
                   static_cast<long long>(len - n));
        } else if (n != len) {
            int rc = dd_short_write(ctx, len, n);
            if (!dd_short_write_again(ctx)) return rc;
            int64_t m = write_out(ctx, static_cast<uint8_t *>(buf) + n, len - n, ctx->out_off + n, 0);
            if (m < 0) return static_cast<int>(m);
            if (m != len - n) return rc;
        }
    }
    if (ctx->has_out && (ctx->flags & DD_CONV_FSYNC) && bd_sync(ctx->out_dev) != 0) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "sync [%s] error: %s\n", url_safe_hide_fmt(ctx->out_name, d),
                         bd_get_errstr(ctx->out_dev));
        return dd_write_errno(ctx->out_url_kind, bd_get_errno(ctx->out_dev));
    }
    mutex_lock(ctx->lock);
    if (ctx->digest != NULL) {
        // A retry goes back to the last whole input step and writes the
        // bytes after it again; those already in the digests stay out.
        int64_t skip = std::clamp<int64_t>(ctx->digest_bytes - ctx->out_bytes, 0, len);
        if (skip < len) ctx->digest->update(ctx, static_cast<uint8_t *>(buf) + skip, len - skip);
        ctx->digest_bytes = std::max(ctx->digest_bytes, ctx->out_bytes + len);
    }
    ctx->out_off += len;
    if (len == ctx->obs)
        ctx->w_full++;
    else if (len != 0)
        ctx->w_part++;
    ctx->out_bytes += len;
    mutex_unlock(ctx->lock);
    return 0;
}
