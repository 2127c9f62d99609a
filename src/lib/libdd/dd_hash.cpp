// The hash job: the digests of the input, whole-stream or per block.
//
// Every step hands one range of ibs x bs_count bytes to the input device,
// which hashes it with its own positioned reads (locally with the range
// hasher, or on the storage server) and gives back the running
// saved-context text. The text is kept in the job's set-up record, so a
// device re-opened after a failure continues from the last complete step.
// At the end the digest of every selected mode is fetched and printed.
#include "dd_hash.h"

#include <cstdio>
#include <cstring>

namespace {

dd_hash_st *state(dd_ctx *ctx)
{
    return static_cast<dd_hash_st *>(ctx->hash_st);
}

// Order of the fetch (and of the saved texts): file_hash_modes. Order of
// the printed lines: the report order below.
struct print_row {
    uint32_t bit;
    const char *fmt;
};
const print_row print_rows[] = {
    {FILE_HASH_MD5, "MD5: %s\n"},       {FILE_HASH_PMD5, "PMD5: %s\n"},       {FILE_HASH_XXH3, "XXH3: %s\n"},
    {FILE_HASH_PXXH3, "PXXH3: %s\n"},   {FILE_HASH_SHA1, "SHA1: %s\n"},       {FILE_HASH_PSHA1, "PSHA1: %s\n"},
    {FILE_HASH_SHA256, "SHA256: %s\n"}, {FILE_HASH_PSHA256, "PSHA256: %s\n"}, {FILE_HASH_SM3, "SM3: %s\n"},
    {FILE_HASH_PSM3, "PSM3: %s\n"},     {FILE_HASH_SHA512, "SHA512: %s\n"},   {FILE_HASH_PSHA512, "PSHA512: %s\n"},
};

int mode_index(uint32_t bit)
{
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++)
        if (file_hash_modes[i].bit == bit) return i;
    return -1;
}

int hash_setup(dd_ctx *ctx, const dd_args *args)
{
    auto *st = static_cast<dd_hash_st *>(os_zalloc(sizeof(dd_hash_st)));
    if (st == NULL) {
        dd_log(LOG2_ERR, "malloc [%u] fail\n", static_cast<unsigned>(sizeof(dd_hash_st)));
        return 1;
    }
    ctx->hash_st = st;
    bd_hash_param &p = st->param;
    // The option parser never leaves a hash job without a digest; a caller
    // that does gets MD5 rather than a job that hashes nothing.
    p.hash_mode = args->hash_mode > 0 ? static_cast<uint32_t>(args->hash_mode) & FILE_HASH_ALL : FILE_HASH_MD5;
    p.bs = args->ibs;
    p.use_threads = (args->flags & DD_CONV_CAL_ONE_TASK) ? 0 : 1;
    p.force_local = (args->flags & DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
    p.bs_count = static_cast<uint32_t>(args->bs_count > 0 ? args->bs_count : 1);
    ctx->ibs = ctx->obs = static_cast<int64_t>(args->ibs) * static_cast<int64_t>(p.bs_count);

    const char *names = file_hash_mode_names(p.hash_mode);
    dd_print_settings(ctx);
    fprintf(stderr, "hash_mode=[%s]\n", names);
    fprintf(stderr, "hash_bs_count=[%d]\n", static_cast<int>(p.bs_count));
    fprintf(stderr, "block_size=[%d]\n", args->ibs);
    char d[URL_MAX_LEN];
    dd_log(LOG2_INFO | LOG2_BSV_ONLY, "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n", url_safe_hide_fmt(ctx->in_url, d),
           names, static_cast<int>(p.bs_count));
    return 0;
}

// After every open: the device's hasher, continuing from the running text.
int hash_open(dd_ctx *ctx, int)
{
    dd_hash_st *st = state(ctx);
    st->param.text[sizeof st->param.text - 1] = '\0';
    if (bd_hash_init(ctx->in_dev, &st->param) == 0) return 0;
    char d[URL_MAX_LEN];
    int code = bd_get_errno(ctx->in_dev);
    os_color_fprintf(stderr, DD_COLOR_ERR, "bd_hash_init [%s] error: %s\n", url_safe_hide_fmt(ctx->in_name, d),
                     bd_get_errstr(ctx->in_dev));
    // A set-up the device refuses (bad saved text, unknown mode, no
    // memory) does not get better by trying again.
    if (code == -2 || code == -37 || code == -8) return DD_ERR_FATAL;
    return dd_cal_errno(ctx->in_dev);
}

bool remote_input(const dd_ctx *ctx)
{
    return ctx->in_url_kind == URL_TYPE_QVP && !state(const_cast<dd_ctx *>(ctx))->param.force_local;
}

// One range: the bytes hashed, 0 at the input's end, or an engine result.
int64_t hash_step(dd_ctx *ctx)
{
    dd_hash_st *st = state(ctx);
    int64_t len = ctx->ibs;
    if (ctx->count != -1 && ctx->in_size > 0 && ctx->in_size - ctx->in_off < len) len = ctx->in_size - ctx->in_off;
    if (len <= 0) return 0;
    // A local device reports the bytes it hashed: fewer than asked when an
    // input of unknown size ended inside the range.
    int64_t done = -1;
    int rc = bd_hash_cal(ctx->in_dev, ctx->in_off, len, st->param.text, sizeof st->param.text,
                         remote_input(ctx) ? NULL : &done);
    if (rc == 0) {
        if (done < 0 || done > len) done = len;
        return done;
    }
    int code = bd_get_errno(ctx->in_dev);
    // The end of an input whose size nobody knew is the end of the job:
    // what was hashed before it counts, and the digests are printed.
    if (code == -110 && ctx->in_size <= 0) return done > 0 && done <= len ? done : 0;
    // A stop cuts a wait on a stream short; that is no read error.
    if (dd_is_stopped(ctx)) return DD_ERR_STOPPED;
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "bd_hash_cal [%s] offset=%lld error: %s\n",
                     url_safe_hide_fmt(ctx->in_name, d), static_cast<long long>(ctx->in_off),
                     bd_get_errstr(ctx->in_dev));
    return dd_cal_errno(ctx->in_dev);
}

int hash_end(dd_ctx *ctx, int result)
{
    if (result != DD_OK) return result;
    return dd_hash_fetch(ctx);
}

int hash_report(dd_ctx *ctx, int result)
{
    if (result == DD_OK) dd_hash_print(ctx);
    return 0;
}

void hash_free(dd_ctx *ctx)
{
    os_free(ctx->hash_st);
    ctx->hash_st = NULL;
}

}  // namespace

int dd_hash_fetch(dd_ctx *ctx)
{
    dd_hash_st *st = state(ctx);
    uint32_t modes = st->param.hash_mode;
    uint8_t got[FILE_HASH_MODE_COUNT][FILE_HASH_MAX_DIGEST] = {};
    uint32_t fetched = 0;
    int ret = DD_OK;
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
        const file_hash_mode_info &m = file_hash_modes[i];
        if (!(modes & m.bit)) continue;
        if (bd_hash_get(ctx->in_dev, static_cast<int32_t>(m.bit), got[i], m.len) == 0) {
            fetched |= m.bit;
            continue;
        }
        char d[URL_MAX_LEN];
        os_color_fprintf(stderr, DD_COLOR_ERR, "bd_hash_get [%s] mode=%s error: %s\n",
                         url_safe_hide_fmt(ctx->in_name, d), m.name, bd_get_errstr(ctx->in_dev));
        ret = DD_ERR_READ;
    }
    // The signal thread may print a summary at any time: the digests
    // appear whole or not at all.
    mutex_lock(ctx->lock);
    memcpy(st->digest, got, sizeof got);
    st->fetched = fetched;
    mutex_unlock(ctx->lock);
    return ret;
}

int dd_hash_lookup_line(const char *sha256_hex, char *out, size_t size)
{
    return str_sprintf_s(out, size, "https://www.virustotal.com/gui/file/%s/detection\n", sha256_hex);
}

void dd_hash_print(dd_ctx *ctx)
{
    dd_hash_st *st = state(ctx);
    if (st == NULL) return;
    char hex[2 * FILE_HASH_MAX_DIGEST + 1];
    for (const print_row &r : print_rows) {
        if (!(st->fetched & r.bit)) continue;
        int i = mode_index(r.bit);
        str_bin_to_hex(st->digest[i], file_hash_modes[i].len, hex, sizeof hex);
        os_color_fprintf(stdout, DD_COLOR_RESULT, r.fmt, hex);
    }
    if (st->fetched & FILE_HASH_SHA256) {
        int i = mode_index(FILE_HASH_SHA256);
        str_bin_to_hex(st->digest[i], PL_SHA256_LEN, hex, sizeof hex);
        char line[256];
        if (dd_hash_lookup_line(hex, line, sizeof line) > 0) os_color_fprintf(stdout, DD_COLOR_RESULT, "%s", line);
    }
    fflush(stdout);
}

const dd_mode_ops g_dd_mode_hash = {.mode = DD_MODE_HASH,
                                    .name = "hash",
                                    .job_word = "hash",
                                    .has_in = 1,
                                    .has_out = 0,
                                    .setup = hash_setup,
                                    .open = hash_open,
                                    .step = hash_step,
                                    .end = hash_end,
                                    .report = hash_report,
                                    .free = hash_free};
