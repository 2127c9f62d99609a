// Opening and re-opening the job's devices: open flags, device
// information, skip/seek/resume offsets, the seek truncation, packed
// transport, the device lines, and the steps and bytes the job should take.
// A re-open keeps every offset, size and count so the job goes on where it
// failed.
#include "dd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

static int64_t max0(int64_t v)
{
    return v > 0 ? v : 0;
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static char *disp(const char *text, char *out)
{
    return url_safe_hide_fmt(text, out);
}

int dd_open_errno(const pl_err *err)
{
    dd_log(LOG2_VERB, "ioerr=%d\n", err->code);
    return (err->code == -102 || err->code == -103) ? DD_ERR_FATAL : DD_ERR_OPEN;
}

uint32_t dd_in_oflag(uint32_t flags)
{
    uint32_t f = OS_FILE_INPUT | OS_FILE_RDONLY;
    if (flags & DD_IFLAG_DIRECT) f |= OS_FILE_DIRECT;
    if (flags & DD_IFLAG_PROBE) f |= BD_OPEN_PROBE;
    if (flags & DD_IFLAG_VSS) f |= OS_FILE_VSS;
    return f;
}

uint32_t dd_out_oflag(int32_t mode, uint32_t flags)
{
    uint32_t f;
    uint32_t direct = (flags & DD_OFLAG_DIRECT) ? OS_FILE_DIRECT : 0;
    switch (mode) {
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
        f = OS_FILE_RDONLY;
        break;
    case DD_MODE_CLEAR:
    case DD_MODE_SYNC:
        f = OS_FILE_RDWR | direct;
        break;
    default:
        if (flags & (DD_CONV_NOTRUNC | DD_CONV_RESUME))
            f = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND | direct;
        else
            f = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC | direct;
        break;
    }
    if (flags & DD_OFLAG_PROBE) f |= BD_OPEN_PROBE;
    return f;
}

// Flags an output open implies for the rest of the job.
static void out_mode_flags(dd_ctx *ctx)
{
    switch (ctx->mode) {
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
    case DD_MODE_CLEAR:
    case DD_MODE_SYNC:
        dd_flags_set(ctx, DD_CONV_NOTRUNC);
        break;
    default:
        if (ctx->flags & DD_CONV_RESUME) dd_flags_set(ctx, DD_CONV_NOTRUNC);
        break;
    }
}

static int dev_info(dd_ctx *ctx, bd_dev *dev, const char *name, bd_dev_info *info)
{
    if (bd_info(dev, info) == 0) return 0;
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "bd_info [%s] error: %s\n", disp(name, d), bd_get_errstr(dev));
    (void)ctx;
    return DD_ERR_FATAL;
}

static void log_info(const char *side, const bd_dev_info *info)
{
    dd_log(LOG2_DBG, "itype: %d [%s] sector_size=%d info=[%s]\n", info->kind, info->type_name, info->sector, info->info);
    dd_log(LOG2_DBG, "%s [%s] vol_offset=%lld %lld [%s]\n", side, info->type_name,
           static_cast<long long>(info->vol_start), static_cast<long long>(info->size),
           info->size_type_name ? info->size_type_name : "");
}

static bool is_remote(const bd_dev *dev)
{
    return dev != NULL && dev->drv != NULL && dev->drv->id == BD_DRV_QVSD;
}

// A packed block goes to and from a storage server as one frame, whose
// lengths stop below 16 MiB; packed, a block may take twice its length.
static const int64_t DD_REMOTE_PACK_MAX = 8 << 20;

// Packed transport moves stored blocks one per call, so it is kept only
// where every call moves one whole block at a block-aligned offset and the
// job moves what a plain copy would: both offsets on block boundaries, and
// a count whose bytes are whole blocks. Blocks over 8 MiB move unpacked
// with a remote device.
static bool pack_fits(const dd_ctx *ctx, int64_t bl, int first)
{
    if (bl < 1 || bl > DD_STEP_MAX / 2) return false;
    if (bl > DD_REMOTE_PACK_MAX && (is_remote(ctx->in_dev) || is_remote(ctx->out_dev))) return false;
    if (ctx->in_off % bl != 0 || ctx->out_off % bl != 0) return false;
    if (first && (ctx->flags & DD_FLAG_COUNT) && ctx->count >= 0) {
        int64_t bytes;
        if (__builtin_mul_overflow(ctx->count, ctx->ibs, &bytes) || bytes % bl != 0) return false;
    }
    return true;
}

// A compressed image takes whole blocks of its own block length, and any
// shorter block as its last. Without packed transport a copy gives it
// blocks of obs: a new image gets obs as its block length (and the input's
// sector size), an existing one must have it, and short reads are gathered
// into full blocks before they are written.
static int image_blocks(dd_ctx *ctx, int first)
{
    if (ctx->out_dev == NULL || ctx->out_dev->drv == NULL || ctx->out_dev->drv->id != BD_DRV_QVZ) return 0;
    char d[URL_MAX_LEN];
    bd_pack_param p{};
    if (bd_get_pack_param(ctx->out_dev, &p) != 0) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "bd_get_pack_param [%s] error: %s\n", disp(ctx->out_name, d),
                         bd_get_errstr(ctx->out_dev));
        return DD_ERR_FATAL;
    }
    if (p.new_image) {
        p.block_len = ctx->obs;
        if (ctx->has_in && ctx->in_sector > 0) p.sector = ctx->in_sector;
        if (bd_set_pack_param(ctx->out_dev, &p) != 0) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "bd_set_pack_param [%s] block_len=%lld error: %s\n",
                             disp(ctx->out_name, d), static_cast<long long>(ctx->obs), bd_get_errstr(ctx->out_dev));
            return DD_ERR_FATAL;
        }
    } else if (p.block_len != ctx->obs) {
        os_color_fprintf(stderr, DD_COLOR_ERR,
                         "out [%s] block_len=%lld obs=%lld error: the image takes blocks of its own length\n",
                         disp(ctx->out_name, d), static_cast<long long>(p.block_len), static_cast<long long>(ctx->obs));
        return DD_ERR_FATAL;
    }
    if (first && ctx->out_buf == ctx->in_buf) {
        void *buf = os_malloc_align(static_cast<size_t>(ctx->obs),
                                    static_cast<size_t>(mem_pagesize > 0 ? mem_pagesize : 4096));
        if (buf == NULL) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
            return DD_ERR_FATAL;
        }
        ctx->out_buf = static_cast<uint8_t *>(buf);
        dd_flags_set(ctx, DD_FLAG_OBS_DIFF);
    }
    return 0;
}

// The running digests of status=md5 and status=sha1 would cover packed
// bytes, which are neither the data nor the stored blocks: both go.
static void drop_digests(dd_ctx *ctx)
{
    static const struct {
        uint32_t flag;
        const char *line;
    } drops[] = {
        {DD_STATUS_MD5, "Pack Mode not support calculating md5\n"},
        {DD_STATUS_SHA1, "Pack Mode not support calculating sha1\n"},
    };
    for (const auto &r : drops) {
        if (!(ctx->flags & r.flag)) continue;
        dd_flags_clear(ctx, r.flag);
        dd_log(LOG2_WARN, "%s", r.line);
    }
    mutex_lock(ctx->lock);
    if (ctx->digest != NULL && ctx->digest->free != NULL) ctx->digest->free(ctx);
    ctx->digest = NULL;
    mutex_unlock(ctx->lock);
}

int dd_pack_mode(dd_ctx *ctx, int first)
{
    // A re-open keeps the buffers and steps of the first agreement.
    const bool was_on = !first && ctx->pack.on == 1;
    bool on = false;
    // The stream cipher works on the data as read; a packed block is not
    // that data, and ciphering it would corrupt the output.
    if (!ctx->disable_pack_transport && ctx->crypt == NULL) {
        ctx->pack.sector = ctx->in_sector;
        ctx->pack.block_len = ctx->user_ibs;
        if (bd_set_best_pack_mode(ctx->in_dev, ctx->out_dev, &ctx->pack) == -1) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "bd_set_best_pack_mode failed\n");
            return DD_ERR_FATAL;
        }
        on = ctx->pack.on == 1 && (first || was_on) && pack_fits(ctx, ctx->pack.block_len, first);
    }
    if (!on) {
        bd_pack_mode_off(ctx->in_dev, ctx->out_dev);
        ctx->pack.on = 0;
        return image_blocks(ctx, first);
    }
    if (!first) return 0;
    dd_log(LOG2_INFO, "pack mode start...\n");
    if (ctx->digest != NULL || (ctx->flags & (DD_STATUS_MD5 | DD_STATUS_SHA1))) drop_digests(ctx);
    const int64_t len = ctx->pack.block_len;
    // A count was given in the user's blocks; the steps are now stored blocks.
    if ((ctx->flags & DD_FLAG_COUNT) && ctx->count >= 0) ctx->count = ctx->count * ctx->ibs / len;
    void *buf = os_malloc_align(static_cast<size_t>(2 * len), static_cast<size_t>(mem_pagesize > 0 ? mem_pagesize : 4096));
    if (buf == NULL) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(2 * len));
        return DD_ERR_FATAL;
    }
    if (ctx->out_buf != NULL && ctx->out_buf != ctx->in_buf) os_free_align(ctx->out_buf);
    if (ctx->in_buf != NULL) os_free_align(ctx->in_buf);
    dd_flags_clear(ctx, DD_FLAG_OBS_DIFF);
    ctx->in_buf = ctx->out_buf = static_cast<uint8_t *>(buf);
    ctx->ibs = ctx->obs = len;
    return 0;
}

// A stream cannot be positioned: the bytes before the input offset are
// read and dropped. Jobs without a copy buffer (hash, byte count) drop
// them through one of their own.
static int skip_stream(dd_ctx *ctx)
{
    int64_t chunk = ctx->ibs;
    std::unique_ptr<void, void (*)(void *)> own(nullptr, os_free);
    void *buf = ctx->in_buf;
    if (buf == NULL) {
        chunk = min64(ctx->in_off, 1 << 20);
        own.reset(os_malloc(static_cast<size_t>(chunk)));
        buf = own.get();
        if (buf == NULL) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(chunk));
            return DD_ERR_FATAL;
        }
    }
    int64_t left = ctx->in_off;
    while (left > 0) {
        if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
        int64_t n = bd_pread(ctx->in_dev, buf, min64(left, chunk), -1);
        // A stop cuts a wait on the stream short; that is no read error.
        if (n < 0 && dd_is_stopped(ctx)) return DD_ERR_STOPPED;
        if (n < 0) {
            char d[URL_MAX_LEN];
            os_color_fprintf(stderr, DD_COLOR_ERR, "read [%s] offset=%lli bs=%d errno=%d error: %s\n",
                             disp(ctx->in_url, d), static_cast<long long>(ctx->in_off - left),
                             static_cast<int>(min64(left, chunk)), bd_get_errno(ctx->in_dev),
                             bd_get_errstr(ctx->in_dev));
            return DD_ERR_READ;
        }
        if (n == 0) {
            dd_log(LOG2_WARN, "cannot skip to offset %lld: the input ended at %lld\n",
                   static_cast<long long>(ctx->in_off), static_cast<long long>(ctx->in_off - left));
            break;
        }
        left -= n;
    }
    return 0;
}

// A stream output that takes a position (the null device) is positioned.
// One that cannot be positioned (a pipe, a socket, a terminal) gets the
// gap before the output offset written as zeros, which is what a
// positioned write leaves in a file; a stop ends that as it ends a skip.
static int seek_stream(dd_ctx *ctx)
{
    if (bd_set_offset(ctx->out_dev, ctx->out_off) == 0) return 0;
    ctx->out_dev->err = pl_err{};  // the refused seek is no failure of the job
    int64_t chunk = min64(ctx->out_off, 1 << 20);
    void *zeros = os_zalloc(static_cast<size_t>(chunk));
    if (zeros == NULL) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(chunk));
        return DD_ERR_FATAL;
    }
    int rc = 0;
    for (int64_t left = ctx->out_off; left > 0 && rc == 0;) {
        if (dd_is_stopped(ctx)) {
            rc = DD_ERR_STOPPED;
            break;
        }
        // A device cipher enciphers the buffer in place and numbers its
        // units by offset: each block starts from zeros at its own offset.
        int64_t at = ctx->out_off - left;
        memset(zeros, 0, static_cast<size_t>(chunk));
        int64_t n = bd_pwritez(ctx->out_dev, zeros, min64(left, chunk), 0, at);
        if (n < 0 && dd_is_stopped(ctx)) {
            rc = DD_ERR_STOPPED;
            break;
        }
        if (n <= 0) {
            char d[URL_MAX_LEN];
            os_color_fprintf(stderr, DD_COLOR_ERR, "writing '%s' offset=%lli len=%d eno=%d error: %s\n",
                             disp(ctx->out_name, d), static_cast<long long>(ctx->out_off - left),
                             static_cast<int>(min64(left, chunk)), bd_get_errno(ctx->out_dev),
                             bd_get_errstr(ctx->out_dev));
            rc = dd_write_errno(ctx->out_url_kind, bd_get_errno(ctx->out_dev));
        }
        left -= n;
    }
    os_free(zeros);
    return rc;
}

void dd_calc_count(dd_ctx *ctx)
{
    int64_t bytes = -1;
    bool exact = false;
    if (ctx->has_in && ctx->in_size > 0) {
        bytes = max0(ctx->in_size - ctx->in_off);
        exact = true;
        // A fixed-size output takes what fits; a larger one takes all.
        if (ctx->has_out && ctx->out_size_type == BD_SIZE_FIXED) bytes = min64(bytes, max0(ctx->out_size - ctx->out_off));
    } else if (ctx->has_out && (ctx->out_size_type == BD_SIZE_FIXED || ctx->mode == DD_MODE_CLEAR)) {
        bytes = max0(ctx->out_size - ctx->out_off);
        // A stream input ends the job when it ends.
        exact = !ctx->has_in;
    }
    int64_t steps = bytes < 0 ? -1 : bytes / ctx->ibs + (bytes % ctx->ibs != 0);
    if (ctx->flags & DD_FLAG_COUNT) {
        int64_t n = ctx->count;
        int64_t limit;
        if (__builtin_mul_overflow(n, ctx->ibs, &limit)) limit = INT64_MAX;
        limit -= ctx->count_cut;
        steps = steps < 0 ? n : min64(steps, n);
        bytes = bytes < 0 ? limit : min64(bytes, limit);
    }
    mutex_lock(ctx->lock);
    ctx->count = steps;
    ctx->total = bytes;
    ctx->total_exact = exact ? 1 : 0;
    mutex_unlock(ctx->lock);
}

void dd_print_dev_lines(dd_ctx *ctx)
{
    char sz[64];
    if (ctx->has_in)
        fprintf(stderr, "in type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", ctx->in_info.type_name,
                static_cast<long long>(ctx->in_size), str_size_fmt(static_cast<uint64_t>(max0(ctx->in_size)), 0, sz, sizeof sz),
                static_cast<long long>(ctx->in_off), ctx->in_sector, ctx->in_info.info);
    if (ctx->has_out)
        fprintf(stderr, "out type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", ctx->out_info.type_name,
                static_cast<long long>(ctx->out_size), str_size_fmt(static_cast<uint64_t>(max0(ctx->out_size)), 0, sz, sizeof sz),
                static_cast<long long>(ctx->out_off), ctx->out_sector, ctx->out_info.info);
}

static int open_input(dd_ctx *ctx)
{
    pl_err err{};
    ctx->in_dev = bd_open2s(ctx->in_url, dd_in_oflag(ctx->flags), &ctx->in_cancel, &err);
    if (ctx->in_dev != NULL) return 0;
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "open [%s] error: %s\n", disp(ctx->in_name, d), pl_err_msg(&err));
    return dd_open_errno(&err);
}

// An output that takes only its next write cannot go on at a size inside
// a data unit of the stream cipher: the cipher would start a unit there,
// and the bytes below it cannot be written again.
static int inside_crypt_unit(dd_ctx *ctx)
{
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "open [%s] size=%lli error: the output ends inside a unit of the cipher\n",
                     disp(ctx->out_name, d), static_cast<long long>(ctx->out_size));
    return DD_ERR_FATAL;
}

// A retry onto an output that takes only its next write goes on where the
// output really stands: at its size, which may lie below the last whole
// step (an image keeps whole grains only) or above it.
static int follow_output(dd_ctx *ctx)
{
    if (!ctx->out_sequential || ctx->mode != DD_MODE_COPY || ctx->in_size_type == BD_SIZE_UNLIMITED) return 0;
    int64_t back = ctx->out_size - ctx->out_off0;
    if (back < 0 || (ctx->total_exact && back > ctx->total)) {
        char d[URL_MAX_LEN];
        os_color_fprintf(stderr, DD_COLOR_ERR, "open [%s] size=%lli error: the output does not hold what this job wrote\n",
                         disp(ctx->out_name, d), static_cast<long long>(ctx->out_size));
        return DD_ERR_FATAL;
    }
    if (ctx->crypt != NULL && back % DD_CRYPT_UNIT != 0) return inside_crypt_unit(ctx);
    dd_log(LOG2_INFO, "the output holds %lli bytes: the copy goes on at o_offset=%lli\n", static_cast<long long>(back),
           static_cast<long long>(ctx->out_size));
    dd_retry_move(ctx, back);
    return 0;
}

static int reopen(dd_ctx *ctx)
{
    if (ctx->has_in) dd_log(LOG2_DBG, "i_offset=%lli\n", static_cast<long long>(ctx->in_off));
    if (ctx->has_out) {
        // A re-open never truncates: the job goes on with what is there.
        ctx->out_oflag &= ~OS_FILE_TRUNC;
        char msg[PL_ERR_MSG_SIZE] = "";
        ctx->out_dev = bd_open_errmsg(ctx->out_url, ctx->out_oflag, &ctx->out_cancel, msg);
        if (ctx->out_dev == NULL) {
            char d[URL_MAX_LEN];
            os_color_fprintf(stderr, DD_COLOR_ERR, "open [%s] error: %s\n", disp(ctx->out_name, d), msg);
            return DD_ERR_OPEN;
        }
        dd_log(LOG2_DBG, "o_offset=%lli\n", static_cast<long long>(ctx->out_off));
        if (ctx->mode == DD_MODE_COPY) {
            int rc = dd_pack_mode(ctx, 0);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

// True when the output is the file standard output goes to (no of=,
// of=/dev/stdout, a pipe, or "> image" naming the output itself): lines
// printed on standard output would land among the data. A terminal or the
// null device as both is no harm, so character devices never count.
static bool output_is_stdout(const char *url)
{
    char path[OS_PATH_SIZE];
    struct stat so, out;
    if (url_get_path(url, path, sizeof path) != 0) return false;
    if (fstat(STDOUT_FILENO, &so) != 0 || stat(path, &out) != 0) return false;
    return so.st_dev == out.st_dev && so.st_ino == out.st_ino && !S_ISCHR(out.st_mode);
}

static int open_output_first(dd_ctx *ctx)
{
    char d[URL_MAX_LEN];
    ctx->out_oflag = dd_out_oflag(ctx->mode, ctx->flags);
    // Without notrunc, seek=N keeps the first N output blocks: the cut at
    // that point comes after the open, never from the open itself.
    if (ctx->mode == DD_MODE_COPY && ctx->seek != 0) ctx->out_oflag &= ~OS_FILE_TRUNC;
    out_mode_flags(ctx);
    if (ctx->mode == DD_MODE_COPY) {
        char ver[128];
        str_sprintf_s(ver, sizeof ver, "%s %s", g_app.app_name ? g_app.app_name : DD_APP_NAME,
                      g_app.app_ver ? g_app.app_ver : DD_APP_VER);
        if (url_set_query_int64(ctx->out_url, "fsize", ctx->in_size) != 0 ||
            url_set_query_int(ctx->out_url, "sector_size", ctx->in_sector) != 0 ||
            url_set_query_str(ctx->out_url, "acquiry_soft_ver", ver) != 0) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "open [%s] error: %s\n", disp(ctx->out_name, d), "URL too long");
            return DD_ERR_FATAL;
        }
    }
    char msg[PL_ERR_MSG_SIZE] = "";
    ctx->out_dev = bd_open_errmsg(ctx->out_url, ctx->out_oflag, &ctx->out_cancel, msg);
    if (ctx->out_dev == NULL && ctx->mode == DD_MODE_COPY) {
        // One more try. Under resume the output is never truncated here:
        // its data is what the job is to continue.
        msg[0] = '\0';
        ctx->out_dev = bd_open_errmsg(ctx->out_url, ctx->out_oflag, &ctx->out_cancel, msg);
    }
    if (ctx->out_dev == NULL) {
        // A stop cuts the wait for a named pipe's reader short.
        if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
        os_color_fprintf(stderr, DD_COLOR_ERR, "open [%s] error: %s\n", disp(ctx->out_name, d), msg);
        return DD_ERR_FATAL;
    }
    int rc = dev_info(ctx, ctx->out_dev, ctx->out_name, &ctx->out_info);
    if (rc != 0) return rc;
    ctx->out_size_type = ctx->out_info.size_type;
    ctx->out_size = ctx->out_info.size;
    ctx->out_sector = ctx->out_info.sector;
    ctx->out_fresh = (ctx->out_oflag & OS_FILE_TRUNC) || ctx->out_size == 0;
    ctx->out_sequential = ctx->out_dev->sequential;
    // read by a summary that SIGUSR1 may ask for at any time
    bool to_err = ctx->digest != NULL && output_is_stdout(ctx->out_url);
    mutex_lock(ctx->lock);
    ctx->digest_to_err = to_err;
    mutex_unlock(ctx->lock);
    log_info("out", &ctx->out_info);
    return 0;
}

static int offset_out_of_range(const char *what, int64_t n)
{
    os_color_fprintf(stderr, DD_COLOR_ERR, "%s=%lld error: offset out of range\n", what, static_cast<long long>(n));
    return DD_ERR_FATAL;
}

static int block_offset(int64_t n, int64_t unit, int64_t *out, const char *what)
{
    if (n < 0 || __builtin_mul_overflow(n, unit, out)) return offset_out_of_range(what, n);
    return 0;
}

// Resume: the output holds what the stopped run wrote from its seek point
// on, so the input goes on from its skip point by as many bytes and the
// output at its end. Without skip and seek both are the output's size.
// A count counts the steps of the whole job: the steps already there are
// taken off, and a step the output holds only in part is copied again
// from its start (the bytes it rewrites are the ones already there).
static int resume_offsets(dd_ctx *ctx)
{
    if (!(ctx->flags & DD_CONV_RESUME)) return 0;
    int64_t skip, seek;
    int rc = block_offset(ctx->skip, (dd_flags_get(ctx) & DD_IFLAG_SKIP_BYTES) ? 1 : ctx->ibs, &skip, "skip");
    if (rc == 0)
        rc = block_offset(ctx->seek, (dd_flags_get(ctx) & DD_OFLAG_SEEK_BYTES) ? 1 : ctx->obs, &seek, "seek");
    if (rc != 0) return rc;
    int64_t done = std::max<int64_t>(ctx->out_size - seek, 0);
    bool counted = (ctx->flags & DD_FLAG_COUNT) && ctx->count >= 0;
    // An output that takes only its next write goes on at its size. Under
    // the stream cipher the copy goes on from the start of a data unit, as
    // the stopped run enciphered it: such an output goes on only where one
    // starts (an unfinished image of whole grains ends on one), unless
    // nothing is left to copy.
    bool nothing_left = (ctx->in_size > 0 && done >= ctx->in_size - skip) || (counted && done / ctx->ibs >= ctx->count);
    bool at_size = ctx->out_sequential && (ctx->crypt == NULL || done % DD_CRYPT_UNIT == 0 || nothing_left);
    if (ctx->out_sequential && !at_size) return inside_crypt_unit(ctx);
    if (counted) {
        int64_t steps = std::min(done / ctx->ibs, ctx->count);
        if (!at_size) steps = dd_crypt_whole_steps(ctx, steps);
        ctx->count -= steps;
        // At the output's size the first step starts inside a step of the
        // count, and the count's bytes end where they ended.
        if (at_size && ctx->count > 0)
            ctx->count_cut = done - steps * ctx->ibs;
        else
            done = steps * ctx->ibs;
    } else if (ctx->crypt != NULL && !at_size) {
        done -= done % DD_CRYPT_UNIT;
    }
    if (__builtin_add_overflow(skip, done, &skip)) return offset_out_of_range("skip", ctx->skip);
    ctx->skip = skip;
    dd_flags_set(ctx, DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
    ctx->seek = seek + done;
    char d[URL_MAX_LEN];
    if ((ctx->in_size > 0 && ctx->in_size == ctx->skip) || (counted && ctx->count == 0)) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "file [%s] skip=%lld size=%ldd error: no data to copy\n",
                         disp(ctx->out_name, d), static_cast<long long>(ctx->skip), static_cast<long>(ctx->skip));
        return DD_ERR_NO_DATA;
    }
    if (ctx->skip > ctx->in_size && ctx->in_size_type != BD_SIZE_UNLIMITED) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "file [%s] skip=%lli size=%lli error: offset is larger than file size\n",
                         disp(ctx->out_name, d), static_cast<long long>(ctx->skip),
                         static_cast<long long>(ctx->in_size));
        return DD_ERR_NO_DATA;
    }
    return 0;
}

static int first_open(dd_ctx *ctx)
{
    char d[URL_MAX_LEN];
    int rc;
    if (ctx->has_in) {
        rc = dev_info(ctx, ctx->in_dev, ctx->in_name, &ctx->in_info);
        if (rc != 0) return rc;
        ctx->in_size_type = ctx->in_info.size_type;
        ctx->in_size = ctx->in_info.size;
        ctx->in_sector = ctx->in_info.sector;
        log_info("in", &ctx->in_info);
        if (ctx->flags & DD_CONV_BAD_READ) {
            int64_t sector = ctx->in_sector > 0 ? ctx->in_sector : 512;
            ctx->bad_chunk = static_cast<int32_t>(min64(static_cast<int64_t>(ctx->bad_skip_sectors) * sector, ctx->ibs));
            if (ctx->ibs % sector != 0) {
                os_color_fprintf(stderr, DD_COLOR_ERR, "ibs=%d ibs must be sector_size (%d) aligned\n",
                                 static_cast<int>(ctx->ibs), static_cast<int>(sector));
                return DD_ERR_FATAL;
            }
        }
    }
    if (ctx->has_out) {
        rc = open_output_first(ctx);
        if (rc != 0) return rc;
    }
    rc = resume_offsets(ctx);
    if (rc != 0) return rc;

    // A window (a volume or a sector offset) shows part of a device whose
    // other bytes are not the job's: it is never cut.
    if (ctx->has_out && ctx->seek != 0 && !(dd_flags_get(ctx) & DD_CONV_NOTRUNC) &&
        ctx->out_size_type == BD_SIZE_EXTENSIBLE && !ctx->out_dev->windowed) {
        int64_t len;
        rc = block_offset(ctx->seek, (ctx->flags & DD_OFLAG_SEEK_BYTES) ? 1 : ctx->obs, &len, "seek");
        if (rc != 0) return rc;
        if (bd_truncate(ctx->out_dev, len) != 0) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "truncate [%s] error: %s\n", disp(ctx->out_name, d),
                             bd_get_errstr(ctx->out_dev));
            return DD_ERR_FATAL;
        }
        ctx->out_fresh = 1;
    }
    if (ctx->has_in && ctx->skip != 0) {
        int64_t unit = (dd_flags_get(ctx) & DD_IFLAG_SKIP_BYTES) ? 1 : ctx->ibs;
        rc = block_offset(ctx->skip, unit, &ctx->in_off, "skip");
        if (rc != 0) return rc;
        dd_log(LOG2_VERB, "ctx->skip: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->skip),
               static_cast<long long>(ctx->in_off), static_cast<int>(unit));
    }
    if (ctx->has_out && ctx->seek != 0) {
        int64_t unit = (dd_flags_get(ctx) & DD_OFLAG_SEEK_BYTES) ? 1 : ctx->obs;
        rc = block_offset(ctx->seek, unit, &ctx->out_off, "seek");
        if (rc != 0) return rc;
        dd_log(LOG2_VERB, "ctx->seek: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->seek),
               static_cast<long long>(ctx->out_off), static_cast<int>(unit));
        // A disk ends where it ends: writing there would fail, and writing
        // the gap to get there would overwrite the whole device.
        if (ctx->out_size_type == BD_SIZE_FIXED && ctx->out_off > ctx->out_size) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "seek [%s] offset=%lli size=%lli error: cannot seek past the end\n",
                             disp(ctx->out_name, d), static_cast<long long>(ctx->out_off),
                             static_cast<long long>(ctx->out_size));
            return DD_ERR_FATAL;
        }
    }
    if (ctx->mode == DD_MODE_COPY && dd_pack_mode(ctx, 1) != 0) return DD_ERR_FATAL;
    if (ctx->has_in && ctx->in_size_type == BD_SIZE_UNLIMITED && ctx->in_off > 0) {
        rc = skip_stream(ctx);
        if (rc != 0) return rc;
    }
    if (ctx->mode == DD_MODE_COPY && ctx->out_size_type == BD_SIZE_UNLIMITED && ctx->out_off > 0) {
        rc = seek_stream(ctx);
        if (rc != 0) return rc;
    }
    return 0;
}

int dd_init_in_out3(dd_ctx *ctx)
{
    char d[URL_MAX_LEN];
    int rc;
    if (ctx->has_in) {
        rc = open_input(ctx);
        if (rc != 0) return rc;
    } else {
        ctx->in_size_type = BD_SIZE_UNLIMITED;
    }
    bool first = ctx->opened == 0;
    rc = first ? first_open(ctx) : reopen(ctx);
    if (rc != 0) return rc;
    if (ctx->has_out) {
        int64_t size = bd_size(ctx->out_dev);
        if (size < 0) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "size [%s] error: %s\n", disp(ctx->out_name, d),
                             bd_get_errstr(ctx->out_dev));
            return DD_ERR_FATAL;
        }
        ctx->out_size = size;
    }
    if (!first) return follow_output(ctx);

    dd_print_dev_lines(ctx);
    ctx->in_off0 = ctx->in_off;
    ctx->out_off0 = ctx->out_off;
    dd_calc_count(ctx);
    if ((ctx->flags & DD_CONV_RESUME) && ctx->in_size > 0) {
        ctx->off_count = ctx->out_size / ctx->ibs + (ctx->out_size % ctx->ibs != 0);
        if (ctx->count >= 0) ctx->all_count = ctx->count + ctx->off_count;
        dd_log(LOG2_DBG, "all_count=%lli off_count=%lli\n", static_cast<long long>(ctx->all_count),
               static_cast<long long>(ctx->off_count));
    }
    if (ctx->retry_count == 0) ctx->retry_count = 1;
    ctx->opened = 1;
    return 0;
}
