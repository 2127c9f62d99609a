// What the engine prints while and after it works: the progress line
// (rewritten in place at most once a second) and the summary with the
// record counts, also printed on request while the job runs.
#include "dd.h"

#include <cstring>

// Formats and prints a job's progress line and final summary on stderr from the counters in the
// job context. The progress path is throttled: it measures the rate since the last printed line,
// builds the text, pads it and leaves the cursor on that line. The summary first ends such an open
// line, then prints averages over the whole run. Both printers hold the context lock from reading
// the counters until the output is flushed, so their lines cannot mix and the shared line state
// stays consistent.
static int64_t max0(int64_t v)
{
    return v > 0 ? v : 0;
}

// Takes no lock itself; dd_print_progress calls it with the lock held. A non-negative rest_s wins
// over bad_off, and both win over the normal text, which has a percentage only when the step count
// is known.
int dd_progress_text(dd_ctx *ctx, int64_t count, int64_t bad_off, int rest_s, double rate, char *out, size_t size)
{
    char sz[32], rt[64], left[160];
    str_size_fmt(static_cast<uint64_t>(max0(ctx->out_bytes)), 0, sz, sizeof sz);
    long long bytes = static_cast<long long>(ctx->out_bytes);
    int n;
    if (rest_s >= 0) {
        n = snprintf(out, size, "%lli bytes (%s), SLEEP %dS", bytes, sz, rest_s);
    } else if (bad_off >= 0) {
        n = snprintf(out, size, "%lli bytes (%s), bad_sector_offset=%lli", bytes, sz, static_cast<long long>(bad_off));
    } else if (ctx->count == -1) {
        n = snprintf(out, size, "%lli bytes (%s), %s", bytes, sz, str_rate_fmt(rt, sizeof rt, rate));
    } else {
        int64_t done = count;
        int64_t all = ctx->count;
        // After a resume, count covers this run only, so the earlier steps go on both sides: 20 of
        // 60 steps with off_count 40 and all_count 100 shows 60%.
        if ((ctx->flags & DD_CONV_RESUME) && ctx->all_count > 0) {
            done += ctx->off_count;
            all = ctx->all_count;
        }
        double secs = rate > 0 ? static_cast<double>(ctx->ibs) * static_cast<double>(max0(all - done)) / rate : 0;
        int pct = all > 0 ? static_cast<int>(done * 100 / all) : 100;
        n = snprintf(out, size, "%lli bytes (%s), %s, %s, %d%%", bytes, sz, str_rate_fmt(rt, sizeof rt, rate),
                     str_duration_fmt(left, sizeof left, secs), pct);
        // The hook may change the text in place, so the length is measured again.
        if (ctx->ops != NULL && ctx->ops->progress != NULL) ctx->ops->progress(ctx, out, size);
        n = static_cast<int>(strlen(out));
    }
    // snprintf returns the length it wanted, which can exceed the buffer; the caller indexes with
    // this result.
    return n < static_cast<int>(size) ? n : static_cast<int>(size) - 1;
}

void dd_print_progress(dd_ctx *ctx, int64_t count, int64_t bad_off, int rest_s)
{
    if (ctx->flags & DD_STATUS_NOXFER) return;
    int64_t now = os_clock_ms();
    mutex_lock(ctx->lock);
    // The first call only sets the baseline, since no interval exists yet to take a rate from.
    if (ctx->progress_ms == 0) {
        ctx->progress_ms = now;
        ctx->progress_bytes = ctx->out_bytes;
        mutex_unlock(ctx->lock);
        return;
    }
    if (now - ctx->progress_ms < 1000) {
        mutex_unlock(ctx->lock);
        return;
    }
    double secs = static_cast<double>(now - ctx->progress_ms) / 1000.0;
    if (secs <= 0) secs = 0.001;
    double rate = static_cast<double>(ctx->out_bytes - ctx->progress_bytes) / secs;
    ctx->progress_ms = now;
    ctx->progress_bytes = ctx->out_bytes;

    char line[DD_PROGRESS_MAX + 2];
    line[0] = '\r';
    int n = 1 + dd_progress_text(ctx, count, bad_off, rest_s, rate, line + 1, DD_PROGRESS_MAX);
    // Blanks over what is left of a longer previous line.
    while (n < ctx->progress_len && n < DD_PROGRESS_MAX) line[n++] = ' ';
    line[n] = '\0';
    fputs(line, stderr);
    fflush(stderr);
    // The stored length includes the blanks: a 50-character line after one of 60 is kept as 60.
    ctx->progress_len = n;
    ctx->progress_open = 1;
    mutex_unlock(ctx->lock);
}

void dd_print_result(dd_ctx *ctx, int result)
{
    if (ctx == NULL) return;
    mutex_lock(ctx->lock);
    // A failure that moved no bytes gets no summary; a difference or an empty job still does.
    if (result != DD_OK && result != DD_ERR_DIFF && result != DD_ERR_NO_DATA && ctx->out_bytes == 0) {
        mutex_unlock(ctx->lock);
        return;
    }
    if (ctx->progress_open) {
        fputc('\n', stderr);
        ctx->progress_open = 0;
        ctx->progress_len = 0;
    }
    // drop_digests frees the digest under this same lock, so it cannot vanish during the print.
    if (ctx->digest != NULL) ctx->digest->print(ctx);
    const dd_mode_ops *ops = ctx->ops != NULL ? ctx->ops : dd_mode_ops_get(DD_MODE_COPY);
    bool copy = ctx->mode == DD_MODE_COPY;
    if (copy)
        fprintf(stderr, "%lli+%lli records in\n%lli+%lli records out\n", static_cast<long long>(ctx->r_full),
                static_cast<long long>(ctx->r_part), static_cast<long long>(ctx->w_full),
                static_cast<long long>(ctx->w_part));

    double secs = static_cast<double>(os_clock_ms() - ctx->start_ms) / 1000.0;
    if (secs <= 0) secs = 0.001;
    char dur[160], rate[64], sz[32], bad[96] = "";
    str_duration_fmt(dur, sizeof dur, secs);
    str_rate_fmt(rate, sizeof rate, static_cast<double>(ctx->out_bytes) / secs);
    uint32_t flags = dd_flags_get(ctx);
    if ((flags & DD_CONV_BAD_READ) || ctx->bad_bytes != 0) {
        char bsz[32];
        snprintf(bad, sizeof bad, "bad_bytes: %lli (%s), ", static_cast<long long>(ctx->bad_bytes),
                 str_size_fmt(static_cast<uint64_t>(max0(ctx->bad_bytes)), 0, bsz, sizeof bsz));
    }
    // A non-zero return means the hook's report replaces the closing lines below.
    if (ops->report != NULL && ops->report(ctx, result) != 0) {
        fflush(stderr);
        mutex_unlock(ctx->lock);
        return;
    }
    if (copy && result == DD_OK && ctx->total_exact) {
        // Padding is not input data: total 1000, out_bytes 1024 and pad_bytes 512 leave 488
        // missing.
        int64_t need = ctx->total - (ctx->out_bytes - ctx->pad_bytes);
        if (need > 0)
            os_color_fprintf(stderr, DD_COLOR_ERR, "need_bytes=%llu error: Unread completed\n",
                             static_cast<unsigned long long>(need));
    }
    str_size_fmt(static_cast<uint64_t>(max0(ctx->out_bytes)), 0, sz, sizeof sz);
    unsigned long long bytes = static_cast<unsigned long long>(max0(ctx->out_bytes));
    if (ctx->bad_bytes != 0)
        os_color_fprintf(stderr, DD_COLOR_ERR, "%llu bytes (%s) %s, %s[%s], %s\n", bytes, sz, ops->job_word, bad, dur,
                         rate);
    else
        fprintf(stderr, "%llu bytes (%s) %s, %s[%s], %s\n", bytes, sz, ops->job_word, bad, dur, rate);
    fflush(stderr);
    mutex_unlock(ctx->lock);
}
