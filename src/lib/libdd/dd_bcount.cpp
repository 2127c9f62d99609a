// The byte-count job: the table of byte values of the input.
//
// Every step hands one range of ibs x bs_count bytes to the input device,
// which counts it with its own positioned reads (locally with the byte
// counter, on a pool or one consumer thread, or on the storage server) and
// gives back the running counts text. The text is kept in the job's set-up
// record, so a device re-opened after a failure continues from the last
// complete step; the table printed at the end is made from it.
#include <cstdio>
#include <cstring>

#include "dd_clear.h"

int64_t dd_bcount_text_total(const char *text)
{
    if (text == NULL || text[0] == '\0') return -1;
    uint64_t counts[256];
    if (file_bcount_parse_ctx(text, counts) != 256) return -1;
    uint64_t total = 0;
    for (uint64_t n : counts) total += n;
    return total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(total);
}

namespace {

dd_bcount_state *state(dd_ctx *ctx)
{
    return static_cast<dd_bcount_state *>(ctx->bcount_st);
}

int bcount_setup(dd_ctx *ctx, const dd_args *args)
{
    auto *st = static_cast<dd_bcount_state *>(os_zalloc(sizeof(dd_bcount_state)));
    if (st == NULL) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(sizeof(dd_bcount_state)));
        return 1;
    }
    st->bcount_mode = static_cast<uint32_t>(args->bcount_mode);
    st->bs = args->ibs;
    st->use_threads = (args->flags & DD_CONV_CAL_ONE_TASK) ? 0 : 1;
    st->force_local = (args->flags & DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
    st->bs_count = static_cast<uint32_t>(args->bs_count > 0 ? args->bs_count : 1);
    ctx->bcount_st = st;
    ctx->ibs = ctx->obs = static_cast<int64_t>(args->ibs) * static_cast<int64_t>(st->bs_count);

    dd_print_settings(ctx);
    fprintf(stderr, "bcount_mode=u8\n");
    fprintf(stderr, "bcount_bs_count=[%d]\n", static_cast<int>(st->bs_count));
    fprintf(stderr, "block_size=[%d]\n", args->ibs);
    char d[URL_MAX_LEN];
    dd_log(LOG2_INFO | LOG2_BSV_ONLY, "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n",
           url_safe_hide_fmt(ctx->in_url, d), static_cast<int>(st->bs_count));
    return 0;
}

// After every open: the device's counter, continuing from the running text.
int bcount_open(dd_ctx *ctx, int)
{
    dd_bcount_state *st = state(ctx);
    if (bd_count_init(ctx->in_dev, st) == 0) return DD_OK;
    char d[URL_MAX_LEN];
    int code = bd_get_errno(ctx->in_dev);
    os_color_fprintf(stderr, DD_COLOR_ERR, "bd_count_init [%s] error: %s\n", url_safe_hide_fmt(ctx->in_name, d),
                     bd_get_errstr(ctx->in_dev));
    // A set-up the device refuses (no memory, no threads, not supported)
    // does not get better by trying again.
    if (code == -2 || code == -37 || code == -8 || code == 0) return DD_ERR_FATAL;
    return dd_cal_errno(ctx->in_dev);
}

// One range: the bytes counted, 0 at the input's end, or an engine result.
int64_t bcount_step(dd_ctx *ctx)
{
    dd_bcount_state *st = state(ctx);
    int64_t len = ctx->ibs;
    if (ctx->count != -1 && ctx->in_size > 0 && ctx->in_size - ctx->in_off < len) len = ctx->in_size - ctx->in_off;
    if (len <= 0) return 0;
    char text[BD_COUNT_TEXT_SIZE] = "";
    int rc = bd_count_cal(ctx->in_dev, ctx->in_off, len, text, sizeof text, NULL);
    if (rc != 0) {
        // The end of an input whose size nobody knew is the end of the job:
        // what was counted before it stands, and the table is printed.
        if (bd_get_errno(ctx->in_dev) == -110 && ctx->in_size <= 0) return 0;
        // A stop cuts a wait on a stream short; that is no read error.
        if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
        char d[URL_MAX_LEN];
        os_color_fprintf(stderr, DD_COLOR_ERR, "bd_count_cal [%s] offset=%lld error: %s\n",
                         url_safe_hide_fmt(ctx->in_name, d), static_cast<long long>(ctx->in_off),
                         bd_get_errstr(ctx->in_dev));
        return dd_cal_errno(ctx->in_dev);
    }
    // The counts say how far the range got: an input of unknown size may
    // end inside it.
    int64_t before = dd_bcount_text_total(st->text);
    int64_t after = dd_bcount_text_total(text);
    int64_t done = len;
    if (after >= 0) done = after - (before > 0 ? before : 0);
    if (done < 0 || done > len) done = len;
    // The signal thread may print the table at any time.
    mutex_lock(ctx->lock);
    memcpy(st->text, text, sizeof st->text);
    mutex_unlock(ctx->lock);
    return done;
}

// Called with ctx->lock held (the summary), also from the signal thread.
int bcount_report(dd_ctx *ctx, int)
{
    dd_bcount_state *st = state(ctx);
    if (st == NULL) return 0;
    char *table;
    if (st->text[0] == '\0') {
        // Nothing counted yet (an empty input): a table of zeros.
        const uint64_t zeros[257] = {};
        table = file_bcount_report_table(zeros);
    } else {
        table = file_bcount_report(st->text);
    }
    if (table == NULL) {
        dd_log(LOG2_ERR, "file_bcount_report failed\n");
        return 0;
    }
    fputs(table, stderr);
    os_free(table);
    return 0;
}

void bcount_free(dd_ctx *ctx)
{
    mutex_lock(ctx->lock);
    void *st = ctx->bcount_st;
    ctx->bcount_st = NULL;
    mutex_unlock(ctx->lock);
    os_free(st);
}

}  // namespace

const dd_mode_ops g_dd_mode_bcount = {.mode = DD_MODE_BCOUNT,
                                      .name = "byte count",
                                      .job_word = "bcount",
                                      .has_in = 1,
                                      .has_out = 0,
                                      .setup = bcount_setup,
                                      .open = bcount_open,
                                      .step = bcount_step,
                                      .report = bcount_report,
                                      .free = bcount_free};
