// The clear job: overwrites the output with a fill byte or random data.
//
// The job has no input: every step is one fill write of the step's length
// at the output offset, done by the device itself (the fill-pattern writer
// for local devices, the server for a remote one). The engine caps the
// last step at the output's size, so the output never grows.
#include "dd_clear.h"

#include <cstdio>

namespace {

dd_clear_state *clear_state(dd_ctx *ctx)
{
    return static_cast<dd_clear_state *>(ctx->clear_st);
}

int clear_setup(dd_ctx *ctx, const dd_args *args)
{
    // The fill writer knows byte values and random data, nothing else: a
    // value outside them must not reach the device as something else.
    if (args->clear_chr < 0 || args->clear_chr > DD_CLEAR_RANDOM) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "clear_mode=%x error range: [00-100]\n",
                         static_cast<unsigned>(args->clear_chr));
        dd_log(LOG2_ERR, "clear_mode=%d out of range\n", args->clear_chr);
        return 1;
    }
    auto *st = static_cast<dd_clear_state *>(os_zalloc(sizeof(dd_clear_state)));
    if (st == NULL) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(sizeof(dd_clear_state)));
        return 1;
    }
    st->clear_chr = args->clear_chr;
    st->bs = args->ibs;
    st->bs_count = args->bs_count > 0 ? args->bs_count : 1;
    ctx->clear_st = st;
    ctx->ibs = ctx->obs = st->bs * st->bs_count;

    dd_print_settings(ctx);
    if (st->clear_chr == DD_CLEAR_RANDOM)
        fprintf(stderr, "clear_chr=[RANDOM]\n");
    else
        fprintf(stderr, "clear_chr=[%02X]\n", static_cast<unsigned>(st->clear_chr));
    fprintf(stderr, "clear_bs_count=[%d]\n", st->bs_count);
    fprintf(stderr, "block_size=[%d]\n", args->ibs);
    char d[URL_MAX_LEN];
    dd_log(LOG2_INFO | LOG2_BSV_ONLY, "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n",
           url_safe_hide_fmt(ctx->out_url, d), args->ibs, st->clear_chr, st->bs_count);
    return 0;
}

// Every open gets a fresh device record: its fill state is made again.
int clear_open(dd_ctx *ctx, int)
{
    dd_clear_state *st = clear_state(ctx);
    if (bd_pwritex_init(ctx->out_dev, st->clear_chr, st->bs) == 0) return DD_OK;
    char d[URL_MAX_LEN];
    int code = bd_get_errno(ctx->out_dev);
    os_color_fprintf(stderr, DD_COLOR_ERR, "pwritex_init [%s] mode=%x bs=%lld eno=%d error: %s\n",
                     url_safe_hide_fmt(ctx->out_name, d), static_cast<unsigned>(st->clear_chr),
                     static_cast<long long>(st->bs), code, bd_get_errstr(ctx->out_dev));
    return dd_write_errno(ctx->out_url_kind, code);
}

// A failed fill write at off, reported; its engine result.
int clear_error(dd_ctx *ctx, const dd_clear_state *st, int64_t off)
{
    char d[URL_MAX_LEN];
    int code = bd_get_errno(ctx->out_dev);
    os_color_fprintf(stderr, DD_COLOR_ERR, "pwritex [%s] offset=%lli mode=%x eno=%d error: %s\n",
                     url_safe_hide_fmt(ctx->out_name, d), static_cast<long long>(off),
                     static_cast<unsigned>(st->clear_chr), code, bd_get_errstr(ctx->out_dev));
    return dd_write_errno(ctx->out_url_kind, code);
}

int64_t clear_write(dd_ctx *ctx, void *, int64_t len)
{
    dd_clear_state *st = clear_state(ctx);
    int64_t n = bd_pwritex(ctx->out_dev, st->clear_chr, len, ctx->out_off);
    if (n < 0) return clear_error(ctx, st, ctx->out_off);
    if (n != len) {
        // A step the device took only in part would otherwise count as
        // done: the job would end early and report the clear complete.
        // The bytes it did take are left uncounted; a retry writes the
        // whole step again (a local file first names its reason).
        int rc = dd_short_write(ctx, len, n);
        if (!dd_short_write_again(ctx)) return rc;
        int64_t m = bd_pwritex(ctx->out_dev, st->clear_chr, len - n, ctx->out_off + n);
        if (m < 0) return clear_error(ctx, st, ctx->out_off + n);
        if (m != len - n) return rc;
        return len;
    }
    return n;
}

void clear_free(dd_ctx *ctx)
{
    os_free(ctx->clear_st);
    ctx->clear_st = NULL;
}

}  // namespace

const dd_mode_ops g_dd_mode_clear = {.mode = DD_MODE_CLEAR,
                                     .name = "clear",
                                     .job_word = "clear",
                                     .has_in = 0,
                                     .has_out = 1,
                                     .setup = clear_setup,
                                     .open = clear_open,
                                     .write = clear_write,
                                     .free = clear_free};
