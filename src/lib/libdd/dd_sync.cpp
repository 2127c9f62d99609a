// The sync job: copies only the blocks whose digests differ (the step and
// the block walk are shared with the diff in dd_diff.cpp), copies the
// input beyond the output's end, and cuts the output where the input ends.
#include "dd_diff.h"

#include <cstring>

namespace {

int64_t max0(int64_t v)
{
    return v > 0 ? v : 0;
}

char *disp(const char *name, char *out)
{
    return url_safe_hide_fmt(name, out);
}

// The cut after a complete sync. Only a plain file can be cut, and only
// once the whole input went through: a sync ended early by a count has
// not looked at the output beyond that point, so it must not drop it.
int sync_end(dd_ctx *ctx, int result)
{
    if (result != DD_OK) return result;
    if (ctx->out_size_type != BD_SIZE_EXTENSIBLE || ctx->in_size_type == BD_SIZE_UNLIMITED) return result;
    // Nor is a window (the rest of its device is not the job's).
    if (ctx->out_dev->windowed) return result;
    if (ctx->in_off < ctx->in_size) return result;
    if (bd_truncate(ctx->out_dev, ctx->out_off) == 0) return result;
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "truncate [%s] error: %s\n", disp(ctx->out_name, d),
                     bd_get_errstr(ctx->out_dev));
    return dd_write_errno(ctx->out_url_kind, bd_get_errno(ctx->out_dev));
}

// "Check ... Sync ..." ends the summary (called with ctx->lock held).
int sync_report(dd_ctx *ctx, int)
{
    diff_st *st = diff_state(ctx);
    int64_t synced = st != NULL ? st->synced : 0;
    double secs = static_cast<double>(os_clock_ms() - ctx->start_ms) / 1000.0;
    if (secs <= 0) secs = 0.001;
    char dur[160], rate[64], csz[32], ssz[32], bad[96] = "";
    str_duration_fmt(dur, sizeof dur, secs);
    str_rate_fmt(rate, sizeof rate, static_cast<double>(ctx->out_bytes) / secs);
    if ((dd_flags_get(ctx) & DD_CONV_BAD_READ) || ctx->bad_bytes != 0) {
        char bsz[32];
        snprintf(bad, sizeof bad, "bad_bytes: %lli (%s), ", static_cast<long long>(ctx->bad_bytes),
                 str_size_fmt(static_cast<uint64_t>(max0(ctx->bad_bytes)), 0, bsz, sizeof bsz));
    }
    fprintf(stderr, "Check %llu (%s) Sync %llu (%s) Bytes, %s[%s], %s\n",
            static_cast<unsigned long long>(max0(ctx->out_bytes)),
            str_size_fmt(static_cast<uint64_t>(max0(ctx->out_bytes)), 0, csz, sizeof csz),
            static_cast<unsigned long long>(max0(synced)), str_size_fmt(static_cast<uint64_t>(max0(synced)), 0, ssz, sizeof ssz),
            bad, dur, rate);
    return 1;
}

void sync_progress(dd_ctx *ctx, char *line, size_t size)
{
    diff_st *st = diff_state(ctx);
    if (st == NULL) return;
    char sz[32];
    strcat_printf(line, size, " sync_bytes=%lli (%s)", static_cast<long long>(st->synced),
                  str_size_fmt(static_cast<uint64_t>(max0(st->synced)), 0, sz, sizeof sz));
}

}  // namespace

int sync_copy_tail(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t n)
{
    diff_st *st = diff_state(ctx);
    char d[URL_MAX_LEN];
    for (int64_t done = 0; done < n;) {
        int64_t bs = n - done < st->copy_bs ? n - done : st->copy_bs;
        int64_t got = 0;
        while (got < bs) {
            int64_t r = dd_pread_imp(ctx, ctx->in_dev, st->copy_buf + got, bs - got, in_off + done + got);
            if (r < 0) return static_cast<int>(r);
            if (r == 0) break;
            got += r;
        }
        if (got != bs) {
            // The input ended before its known size: what the output gets
            // would not be the input.
            int code = bd_get_errno(ctx->in_dev);
            os_color_fprintf(stderr, DD_COLOR_ERR, "pread [%s] offset=%lli bs=%d errno=%d error: %s\n",
                             disp(ctx->in_name, d), static_cast<long long>(in_off + done), static_cast<int>(bs), code,
                             "Reached the end of the file.");
            return dd_read_errno(ctx->in_url_kind, code);
        }
        int64_t put = bd_pwrite(ctx->out_dev, st->copy_buf, bs, out_off + done);
        if (put != bs) {
            int code = bd_get_errno(ctx->out_dev);
            os_color_fprintf(stderr, DD_COLOR_ERR, "pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n",
                             disp(ctx->out_name, d), static_cast<long long>(out_off + done), static_cast<int>(bs), code,
                             put < 0 ? bd_get_errstr(ctx->out_dev) : "short write");
            return put < 0 ? dd_write_errno(ctx->out_url_kind, code) : DD_ERR_WRITE;
        }
        done += bs;
        mutex_lock(ctx->lock);
        st->synced += bs;
        mutex_unlock(ctx->lock);
        if (done >= n) break;
        if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
        if (!(ctx->flags & DD_STATUS_NONE)) dd_print_progress(ctx, ctx->r_full + ctx->r_part, -1, -1);
    }
    return 0;
}

const dd_mode_ops g_dd_mode_sync = {
    .mode = DD_MODE_SYNC,
    .name = "sync",
    .job_word = "copied",
    .has_in = 1,
    .has_out = 1,
    .setup = diff_setup,
    .open = diff_open,
    .step = diff_step,
    .write = nullptr,
    .end = sync_end,
    .report = sync_report,
    .progress = sync_progress,
    .result = nullptr,
    .free = diff_free,
};
