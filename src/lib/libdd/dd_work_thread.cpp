// The worker "dd_work": open or re-open the devices, run steps until the
// job is done, a step fails or a stop is requested, finish the job, close
// the devices, decide on a retry, print the summary.
#include "dd.h"

#include <atomic>
#include <cstring>

static bool is_copy(const dd_ctx *ctx)
{
    return ctx->mode == DD_MODE_COPY;
}

// Sleeps ms in short slices; false when a stop request cut it short.
static bool nap(dd_ctx *ctx, int64_t ms)
{
    int64_t end = os_clock_ms() + ms;
    for (;;) {
        if (dd_is_stopped(ctx)) return false;
        int64_t left = end - os_clock_ms();
        if (left <= 0) return true;
        os_msleep(static_cast<int>(left < 100 ? left : 100));
    }
}

static int64_t steps_done(const dd_ctx *ctx)
{
    return ctx->r_full + ctx->r_part;
}

// Input bytes taken into the copy so far.
static int64_t consumed(const dd_ctx *ctx)
{
    return ctx->in_off - ctx->in_off0;
}

static bool job_done(const dd_ctx *ctx)
{
    // A copy of a known size ends at its byte total, which also holds after
    // a retry that put the input back inside a step.
    if (is_copy(ctx) && ctx->total_exact) return consumed(ctx) >= ctx->total;
    return ctx->count != -1 && steps_done(ctx) >= ctx->count;
}

// Input steps whose bytes have all reached the output.
static int64_t steps_written(const dd_ctx *ctx)
{
    return (ctx->out_bytes - ctx->pad_bytes) / ctx->ibs;
}

// Notes the bad bytes the read step just counted, and forgets those of
// steps that are written by now.
static void note_step_bad(dd_ctx *ctx, int64_t bad_before)
{
    const int64_t done = dd_crypt_whole_steps(ctx, steps_written(ctx));
    std::erase_if(ctx->step_bad, [done](const auto &b) { return b.first < done; });
    if (ctx->bad_bytes > bad_before) ctx->step_bad.emplace_back(consumed(ctx) / ctx->ibs, ctx->bad_bytes - bad_before);
}

// Writes the gathered output block.
static int flush_out(dd_ctx *ctx)
{
    int rc = dd_write_step(ctx, ctx->out_buf, ctx->out_fill, 0);
    if (rc < 0) return rc;
    mutex_lock(ctx->lock);
    ctx->pad_bytes += ctx->out_pad;
    mutex_unlock(ctx->lock);
    ctx->out_fill = 0;
    ctx->out_pad = 0;
    return 0;
}

// Pours bytes into the output block, writing it each time it is full.
static int pour(dd_ctx *ctx, const uint8_t *src, int64_t len, bool pad)
{
    while (len > 0) {
        // A whole output block in the read buffer goes out from there.
        if (ctx->out_fill == 0 && len >= ctx->obs && !pad) {
            int rc = dd_write_step(ctx, const_cast<uint8_t *>(src), ctx->obs, 0);
            if (rc < 0) return rc;
            src += ctx->obs;
            len -= ctx->obs;
            continue;
        }
        int64_t n = ctx->obs - ctx->out_fill;
        if (n > len) n = len;
        memcpy(ctx->out_buf + ctx->out_fill, src, static_cast<size_t>(n));
        ctx->out_fill += n;
        if (pad) ctx->out_pad += n;
        src += n;
        len -= n;
        if (ctx->out_fill == ctx->obs) {
            int rc = flush_out(ctx);
            if (rc < 0) return rc;
        }
    }
    return 0;
}

// Writes len bytes of in_buf followed by pad zeros that conv=sync put
// there.
static int put_out(dd_ctx *ctx, int64_t len, int64_t pad, int64_t packed)
{
    if (!(dd_flags_get(ctx) & DD_FLAG_OBS_DIFF)) {
        if (len + pad == 0) return 0;
        int rc = dd_write_step(ctx, ctx->in_buf, len + pad, packed);
        if (rc < 0) return rc;
        mutex_lock(ctx->lock);
        ctx->pad_bytes += pad;
        mutex_unlock(ctx->lock);
        return 0;
    }
    int rc = pour(ctx, ctx->in_buf, len, false);
    if (rc == 0) rc = pour(ctx, ctx->in_buf + len, pad, true);
    return rc;
}

// The write half of a copy step: len bytes read into in_buf. Under the
// stream cipher the step writes the data units it completed, which need
// not be the bytes it read.
static int copy_write(dd_ctx *ctx, int64_t len, int64_t packed)
{
    int64_t ready = ctx->crypt != NULL ? ctx->crypt_ready : len;
    int64_t pad = 0;
    if (len < ctx->ibs && (ctx->flags & DD_CONV_SYNC) && packed == 0) {
        pad = ctx->ibs - len;
        memset(ctx->in_buf + ready, 0, static_cast<size_t>(pad));
    }
    return put_out(ctx, ready, pad, packed);
}

// Length of a step of a job without input (a clear).
static int64_t out_only_len(const dd_ctx *ctx)
{
    int64_t len = ctx->ibs;
    if (ctx->out_size > 0) {
        int64_t left = ctx->out_size - ctx->out_off;
        if (left < len) len = left > 0 ? left : 0;
    }
    return len;
}

static bool out_is_file_drv(const dd_ctx *ctx)
{
    return ctx->out_dev != NULL && ctx->out_dev->drv != NULL && ctx->out_dev->drv->id == BD_DRV_FILE;
}

// The finishing call of a complete copy. On a local file it cuts the file
// at the highest end written, which must never shorten an output that this
// job did not create or truncate, and means nothing for a disk.
static void copy_finish(dd_ctx *ctx)
{
    if (out_is_file_drv(ctx) && !(ctx->out_size_type == BD_SIZE_EXTENSIBLE && ctx->out_fresh)) return;
    if (bd_ioctl(ctx->out_dev, BLOCK_FINISH, NULL, 0) < 0 && bd_get_errno(ctx->out_dev) != -37) {
        char d[URL_MAX_LEN];
        dd_log(LOG2_WARN, "BLOCK_FINISH [%s] error: %s\n", url_safe_hide_fmt(ctx->out_name, d),
               bd_get_errstr(ctx->out_dev));
    }
}

static int end_actions(dd_ctx *ctx, int ret)
{
    if (ctx->ops->end != NULL) return ctx->ops->end(ctx, ret);
    if (!is_copy(ctx)) return ret;
    int64_t tail = dd_crypt_tail(ctx);
    if (tail != 0) {
        ret = put_out(ctx, tail, 0, 0);
        if (ret < 0) return ret;
    }
    if (ctx->out_fill != 0) {
        ret = flush_out(ctx);
        if (ret < 0) return ret;
    }
    int64_t moved = ctx->out_bytes - ctx->pad_bytes;
    // An input of unknown size is complete when it has ended.
    if (ctx->total_exact ? moved == ctx->total : true) copy_finish(ctx);
    return ret;
}

// After a successful step: offsets, record counts, progress, cool-down.
static int after_step(dd_ctx *ctx, int64_t len)
{
    mutex_lock(ctx->lock);
    ctx->in_off += len;
    if (len == ctx->ibs)
        ctx->r_full++;
    else
        ctx->r_part++;
    mutex_unlock(ctx->lock);
    ctx->retry_tries = 0;
    if (!(ctx->flags & DD_STATUS_NONE)) dd_print_progress(ctx, steps_done(ctx), -1, -1);
    if (ctx->cool_work_ms != 0) return dd_cool_down(ctx);
    return 0;
}

// The step loop. *write_failed tells a failed write (its bytes were taken
// from the input) from other failures.
static int run_steps(dd_ctx *ctx, bool *write_failed)
{
    int ret = 0;
    for (;;) {
        if (job_done(ctx)) break;
        if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
        int64_t len;
        int64_t packed = 0;
        if (ctx->ops->step != NULL) {
            len = ctx->ops->step(ctx);
            if (len < 0) return static_cast<int>(len);
            if (len == 0) break;
        } else if (ctx->has_in) {
            const int64_t bad_before = ctx->bad_bytes;
            len = dd_read_step(ctx, ctx->pack.on ? &packed : NULL);
            // A read that fails after filling some chunks may be retried too.
            if (is_copy(ctx)) note_step_bad(ctx, bad_before);
            if (len < 0) return static_cast<int>(len);
            if (len == 0) break;
        } else {
            len = out_only_len(ctx);
            if (len == 0) break;
        }
        int rc;
        if (is_copy(ctx))
            rc = copy_write(ctx, len, packed);
        else if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN || ctx->mode == DD_MODE_SYNC)
            rc = 0;
        else
            rc = dd_write_step(ctx, ctx->in_buf, len, 0);
        if (rc < 0) {
            *write_failed = true;
            return rc;
        }
        rc = after_step(ctx, len);
        if (rc < 0) return rc;
    }
    return end_actions(ctx, ret);
}

// False when the output failed to close: what was written may not have
// reached it.
static bool close_devices(dd_ctx *ctx)
{
    bool out_ok = true;
    char d[URL_MAX_LEN];
    if (ctx->in_dev != NULL) {
        if (bd_close(ctx->in_dev) != 0)
            os_color_fprintf(stderr, DD_COLOR_ERR, "close file %s error\n", url_safe_hide_fmt(ctx->in_name, d));
        ctx->in_dev = NULL;
    }
    if (ctx->out_dev != NULL) {
        dd_log(LOG2_DBG, "Closing file for writing, please wait...\n");
        if (bd_close(ctx->out_dev) != 0) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "close file %s error\n", url_safe_hide_fmt(ctx->out_name, d));
            out_ok = false;
        }
        ctx->out_dev = NULL;
    }
    return out_ok;
}

int dd_retry_check(dd_ctx *ctx, int ret, int64_t now_ms)
{
    if (dd_is_stopped(ctx)) return 0;
    if (ctx->out_bytes == 0) return 0;
    if (ret == DD_OK || ret == DD_ERR_FATAL || ret == DD_ERR_DIFF) {
        dd_log(LOG2_DBG, "dd_work_imp ret=%d break\n", ret);
        return 0;
    }
    if (ctx->flags & DD_CONV_NOERROR) return 0;
    if (ctx->retry_mode == 2) {
        int32_t before = ctx->retry_tries++;
        return before > ctx->retry_count ? 0 : 1;
    }
    if (ctx->retry_mode == 1) {
        if (ctx->retry_tries++ == 0) ctx->retry_deadline_ms = now_ms + ctx->retry_timeout_ms;
        return now_ms > ctx->retry_deadline_ms ? 0 : 1;
    }
    return 0;
}

void dd_retry_rewind(dd_ctx *ctx)
{
    if (!is_copy(ctx) || ctx->in_size_type == BD_SIZE_UNLIMITED) return;
    // An image writer holds what it holds, which may end below or above the
    // last whole step: the re-open learns where and goes on there.
    if (ctx->out_sequential) return;
    // Bytes gathered but not written and the rest of a step whose write
    // failed are read again: both sides go back to the last step whose
    // bytes all reached the output. Steps keep their boundaries, so
    // conv=sync pads the same blocks as a run without failures; under the
    // stream cipher they go back to a step that ends a data unit.
    dd_retry_move(ctx, dd_crypt_whole_steps(ctx, steps_written(ctx)) * ctx->ibs);
}

void dd_retry_move(dd_ctx *ctx, int64_t back)
{
    // Bad bytes of the steps read again are taken back; the new reads
    // count them.
    int64_t steps = back / ctx->ibs;
    int64_t recount = 0;
    for (const auto &b : ctx->step_bad)
        if (b.first >= steps) recount += b.second;
    std::erase_if(ctx->step_bad, [steps](const auto &b) { return b.first >= steps; });
    mutex_lock(ctx->lock);
    ctx->bad_bytes -= recount;
    ctx->in_off = ctx->in_off0 + back;
    ctx->out_off = ctx->out_off0 + back;
    ctx->out_bytes = back;
    ctx->pad_bytes = 0;
    ctx->r_full = steps;
    ctx->r_part = back % ctx->ibs != 0;
    ctx->w_full = back / ctx->obs;
    ctx->w_part = back % ctx->obs != 0;
    mutex_unlock(ctx->lock);
    ctx->out_fill = 0;
    ctx->out_pad = 0;
    ctx->crypt_ready = 0;
    ctx->crypt_held = 0;
}

int dd_cool_down(dd_ctx *ctx)
{
    int64_t now = os_clock_ms();
    if (now - ctx->rest_end_ms < ctx->cool_work_ms) return 0;
    int64_t countdown = ctx->cool_rest_ms / 1000;
    int rounds = 0;
    int64_t rest_start = now;
    for (;;) {
        if (rounds != 30) {
            // A stop ends the job as stopped, also in the middle of a rest.
            if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
            if (os_clock_ms() - rest_start < ctx->cool_rest_ms) {
                if (!nap(ctx, 1000)) return DD_ERR_STOPPED;
                if (!(ctx->flags & DD_STATUS_NONE))
                    dd_print_progress(ctx, steps_done(ctx), -1, static_cast<int>(countdown));
                countdown--;
                rounds++;
                continue;
            }
        }
        if (os_clock_ms() - rest_start >= ctx->cool_rest_ms) {
            ctx->rest_end_ms = os_clock_ms();
            return 0;
        }
        // Keep remote connections alive through a long rest.
        for (bd_dev *dev : {ctx->in_dev, ctx->out_dev}) {
            int kind = dev == ctx->in_dev ? ctx->in_url_kind : ctx->out_url_kind;
            if (dev != NULL && kind == URL_TYPE_QVP && bd_size(dev) < 0) return DD_ERR_READ;
        }
        rounds = 0;
    }
}

int dd_work_thread_imp(dd_ctx *ctx)
{
    dd_log(LOG2_DBG, "==>\n");
    if (ctx->disable_os_hibernate) os_hibernate_disable();
    std::atomic_ref<int32_t>(ctx->running).store(1);
    int ret;
    for (;;) {
        bool write_failed = false;
        int first = ctx->opened == 0 ? 1 : 0;
        ret = dd_init_in_out3(ctx);
        if (ret == 0 && ctx->ops->open != NULL) ret = ctx->ops->open(ctx, first);
        if (ret == 0) {
            dd_log(LOG2_DBG, "ctx->ibs:%u ctx->obs:%u\n", static_cast<unsigned>(ctx->ibs),
                   static_cast<unsigned>(ctx->obs));
            dd_log(LOG2_DBG, "ctx->count: %lli\n", static_cast<long long>(ctx->count));
            dd_log(LOG2_VERB, "start...\n");
            ctx->rest_end_ms = os_clock_ms();
            ret = run_steps(ctx, &write_failed);
        }
        dd_log(LOG2_DBG, "ret=%d\n", ret);
        // A failed sync is reported once and then forgotten by the system:
        // the output's bytes are in doubt, and neither a retry nor a later
        // resume may build on them.
        if (!close_devices(ctx)) ret = DD_ERR_FATAL;
        if (!dd_retry_check(ctx, ret, os_clock_ms())) break;
        if (write_failed && ctx->in_size_type == BD_SIZE_UNLIMITED) {
            // A stream cannot give the failed step's bytes again.
            dd_log(LOG2_WARN, "no retry: the input cannot be read again\n");
            break;
        }
        dd_log(LOG2_INFO, "retry %d in %d seconds, ret=%d\n", ctx->retry_tries, ctx->retry_delay_s, ret);
        if (!nap(ctx, static_cast<int64_t>(ctx->retry_delay_s) * 1000)) break;
        dd_retry_rewind(ctx);
    }
    // Whatever failed on the way, a requested stop is what ended the job.
    if (ret != DD_OK && dd_is_stopped(ctx)) ret = DD_ERR_STOPPED;

    if (!(ctx->flags & DD_STATUS_NONE)) dd_print_result(ctx, ret);

    if (ctx->ops->result != NULL) {
        ret = ctx->ops->result(ctx, ret);
    } else if (is_copy(ctx) && ret == DD_OK && ctx->total_exact) {
        if (ctx->out_bytes - ctx->pad_bytes != ctx->total) ret = DD_ERR_FATAL;
    }

    dd_close_now(ctx);
    if (ctx->disable_os_hibernate) os_hibernate_restore();
    ctx->result = ret;
    std::atomic_ref<int32_t>(ctx->running).store(0);
    pcond_signal(ctx->done_ev);
    dd_log(LOG2_DBG, "ret=%d <==\n", ret);
    return ret;
}

void *dd_work_thread(void *arg)
{
    int ret = dd_work_thread_imp(static_cast<dd_ctx *>(arg));
    return reinterpret_cast<void *>(static_cast<intptr_t>(ret));
}
