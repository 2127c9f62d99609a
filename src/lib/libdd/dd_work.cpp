// Engine life cycle and set-up: the context, the option checks, the
// settings lines, the mode table, the worker start, the stop request, the
// join and the release of everything a job holds.
#include "dd.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

// ---- mode table ---------------------------------------------------------------------
// One row per job mode. Copy is the engine's own job and needs no slot; the
// other jobs bring their rows (set-up, steps and reports) from their own
// files. A row without set-up makes dd_work refuse the job rather than run
// it as something else.
static const dd_mode_ops dd_mode_copy = DD_MODE_ROW(DD_MODE_COPY, "copy", "copied", 1, 1);
// Lookup compares the mode field of the rows, so their order here carries no meaning; a job whose
// row is not listed falls back to copy in dd_mode_ops_get.
static const dd_mode_ops *const dd_mode_tab[] = {
    &dd_mode_copy, &g_dd_mode_clear, &g_dd_mode_hash, &g_dd_mode_diff_hash,
    &g_dd_mode_diff_bin, &g_dd_mode_sync, &g_dd_mode_bcount,
};

// The result is never NULL: a mode without a row gets the copy row, so callers can use the answer
// unchecked.
const dd_mode_ops *dd_mode_ops_get(int32_t mode)
{
    // A diff as the options give it is a diff by digests.
    if (mode == DD_MODE_DIFF) mode = DD_MODE_DIFF_HASH;
    for (const dd_mode_ops *row : dd_mode_tab)
        if (row->mode == mode) return row;
    return &dd_mode_copy;
}

static bool mode_is_copy(const dd_mode_ops *ops)
{
    return ops->mode == DD_MODE_COPY;
}

// ---- flags shared with the signal thread -------------------------------------------------
uint32_t dd_flags_get(const dd_ctx *ctx)
{
    // atomic_ref needs a non-const object, hence the cast; the word is only loaded, so a const
    // context is not changed.
    return std::atomic_ref<uint32_t>(const_cast<dd_ctx *>(ctx)->flags).load(std::memory_order_acquire);
}

void dd_flags_set(dd_ctx *ctx, uint32_t bits)
{
    // One atomic read-modify-write, so a bit that another thread changes at the same moment is not
    // lost, as it could be with a separate load and store.
    std::atomic_ref<uint32_t>(ctx->flags).fetch_or(bits, std::memory_order_acq_rel);
}

void dd_flags_clear(dd_ctx *ctx, uint32_t bits)
{
    std::atomic_ref<uint32_t>(ctx->flags).fetch_and(~bits, std::memory_order_acq_rel);
}

// Turns a request left by dd_stop into DD_FLAG_STOP in the flag word. The request is not reset
// here, so once it is seen each later call answers true as well; the test before the set spares
// repeated atomic writes.
bool dd_is_stopped(dd_ctx *ctx)
{
    if (ctx->stop_req.load(std::memory_order_acquire) == 0) return false;
    if (!(ctx->flags & DD_FLAG_STOP)) dd_flags_set(ctx, DD_FLAG_STOP);
    return true;
}

// ---- life cycle ---------------------------------------------------------------------------
dd_ctx *dd_open(void)
{
    // The braces zero the members that have no initialiser of their own. dd_close_now depends on
    // that: it tells by NULL which devices, buffers and modules were never set up.
    dd_ctx *ctx = new (std::nothrow) dd_ctx{};
    if (ctx == NULL) return NULL;
    ctx->lock = mutex_malloc();
    ctx->done_ev = pcond_new();
    // Either of the two may have failed, so each is tested again before it is freed.
    if (ctx->lock == NULL || ctx->done_ev == NULL) {
        if (ctx->lock != NULL) mutex_free(ctx->lock);
        if (ctx->done_ev != NULL) pcond_free(ctx->done_ev);
        delete ctx;
        return NULL;
    }
    // dd_read_step takes -1 as no count given; a 0 left here would instead be a count of nothing.
    ctx->count = -1;
    ctx->total = -1;
    ctx->ops = dd_mode_ops_get(DD_MODE_COPY);
    return ctx;
}

// Only stores atomics: it takes no lock and does not wait, so it can be called while dd_work holds
// ctx->lock during set-up. The cancel marks are stored before stop_req, whose release store pairs
// with the acquire load in dd_is_stopped: whoever sees the request also sees both marks.
int dd_stop(dd_ctx *ctx)
{
    if (ctx == NULL) return 0;
    ctx->in_cancel.stop.store(1);
    ctx->out_cancel.stop.store(1);
    // The flag word belongs to the worker; it marks the stop when it sees it.
    ctx->stop_req.store(1, std::memory_order_release);
    return 0;
}

// Builds in url, which must hold DD_URL_SIZE bytes, the address that is opened. If both proxy
// options are given, proxy wins and proxy_url is ignored; an empty string counts as not given. A
// result other than 0 makes setup_names fail.
int dd_url_add_proxy(const char *text, const dd_args *args, char *url)
{
    if (str_safecopy(url, DD_URL_SIZE, text) != 0) return -1;
    // A plain path never goes through a proxy.
    if (url_get_type(url) == URL_TYPE_FILE) return 0;
    if (args->proxy != NULL && args->proxy[0] != '\0') return url_set_query_str(url, "proxy", args->proxy);
    if (args->proxy_url != NULL && args->proxy_url[0] != '\0')
        return url_set_query_base64(url, "proxy_url", args->proxy_url);
    return 0;
}

// Page-aligned memory, with 4096 as the alignment while mem_pagesize is not set. It must be
// released with os_free_align, as dd_close_now does.
static void *page_buf(int64_t size)
{
    return os_malloc_align(static_cast<size_t>(size), static_cast<size_t>(mem_pagesize > 0 ? mem_pagesize : 4096));
}

static char *disp(const char *url, char *out)
{
    return url_safe_hide_fmt(url, out);
}

// Keeps two forms of each end: the name as the user gave it, for messages, and the URL with the
// proxy added. On failure, names already copied stay in the context until dd_close_now frees them.
static int setup_names(dd_ctx *ctx, const dd_args *args)
{
    const char *in = args->if_ ? args->if_ : "/dev/stdin";
    const char *out = args->of ? args->of : "/dev/stdout";
    ctx->in_name = os_strdup(in);
    ctx->out_name = os_strdup(out);
    if (ctx->in_name == NULL || ctx->out_name == NULL) return -1;
    if (dd_url_add_proxy(in, args, ctx->in_url) != 0 || dd_url_add_proxy(out, args, ctx->out_url) != 0) return -1;
    ctx->in_url_kind = url_get_type(ctx->in_url);
    ctx->out_url_kind = url_get_type(ctx->out_url);
    return 0;
}

// Needs has_in, has_out and the URLs, so dd_setup fills these before a mode's set-up runs.
void dd_print_settings(dd_ctx *ctx)
{
    char d[URL_MAX_LEN];
    if (ctx->has_in) fprintf(stderr, "in_file=[%s] dtype=[%s]\n", disp(ctx->in_url, d), bd_get_type_name(ctx->in_url));
    if (ctx->has_out)
        fprintf(stderr, "out_file=[%s] dtype=[%s]\n", disp(ctx->out_url, d), bd_get_type_name(ctx->out_url));
}

static void copy_settings(dd_ctx *ctx, const dd_args *args)
{
    int resume = (ctx->flags & DD_CONV_RESUME) ? 1 : 0;
    dd_print_settings(ctx);
    fprintf(stderr, "block_size=[%d]\n", args->ibs);
    fprintf(stderr, "is_contiue=[%d]\n", resume);
    // Two buffers, because both names are formatted for one call and a shared one would be
    // overwritten by the second.
    char din[URL_MAX_LEN], dout[URL_MAX_LEN];
    dd_log(LOG2_INFO | LOG2_BSV_ONLY, "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", disp(ctx->in_url, din),
           disp(ctx->out_url, dout), args->ibs, resume);
}

static void setup_bad_read(dd_ctx *ctx, const dd_args *args)
{
    if (!(args->flags & DD_CONV_BAD_READ)) return;
    ctx->flags |= DD_CONV_BAD_READ;
    // Zero and negative values both give 128, whereas for the retry count below only 0 is replaced
    // and a negative value is passed on.
    ctx->bad_skip_sectors = args->bad_skip_sectors > 0 ? args->bad_skip_sectors : 128;
    ctx->bad_retry_count = args->bad_retry_count != 0 ? args->bad_retry_count : 1;
    str_safecopy2(ctx->bad_fill_str, sizeof ctx->bad_fill_str, args->bad_fill_str);
}

// Mode 2 limits retries by number, mode 1 by time; with other values only the mode is stored.
static void setup_retry(dd_ctx *ctx, dd_args *args)
{
    ctx->retry_mode = args->retry_mode;
    if (args->retry_mode == 2) {
        ctx->retry_count = args->retry_open != 0 ? args->retry_open : 1;
        ctx->retry_delay_s = args->retry_delay_seconds != 0 ? args->retry_delay_seconds : 1;
    } else if (args->retry_mode == 1) {
        // Multiplied in 64 bits: 40000 minutes make 2400000000 ms, more than a signed 32-bit
        // integer holds.
        int64_t ms = static_cast<int64_t>(args->retry_timeout_minutes) * 60000;
        if (ms <= 0) {
            // Written back because the cap on the delay below is worked out from the minutes
            // again; a 0 left there would cap the delay at 0 seconds.
            args->retry_timeout_minutes = 1;
            ms = 60000;
        }
        ctx->retry_timeout_ms = ms;
        int64_t delay = args->retry_delay_seconds != 0 ? args->retry_delay_seconds : 5;
        int64_t most = static_cast<int64_t>(args->retry_timeout_minutes) * 60;
        // The delay never exceeds the whole timeout: with 1 minute and a delay of 90 seconds, most
        // is 60 and the delay becomes 60.
        ctx->retry_delay_s = static_cast<int32_t>(delay < most ? delay : most);
    }
}

// If the second allocation fails, the first stays in the context for dd_close_now to free.
static int setup_buffers(dd_ctx *ctx)
{
    // Room beside a whole step for the data unit that the stream cipher
    // keeps from the step before.
    ctx->in_buf = static_cast<uint8_t *>(page_buf(ctx->ibs + DD_CRYPT_UNIT));
    if (ctx->in_buf == NULL) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(ctx->ibs));
        return 1;
    }
    if (ctx->obs != ctx->ibs) {
        ctx->flags |= DD_FLAG_OBS_DIFF;
        ctx->out_buf = static_cast<uint8_t *>(page_buf(ctx->obs));
        if (ctx->out_buf == NULL) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
            return 1;
        }
    } else {
        // With equal sizes both pointers name one buffer, so a block is written from where it was
        // read. Whoever frees them must compare the pointers first, or the same memory is freed
        // twice.
        ctx->out_buf = ctx->in_buf;
    }
    return 0;
}

// Refuses a feature whose module is not part of this build.
static int refuse(const char *what)
{
    os_color_fprintf(stderr, DD_COLOR_ERR, "error: %s is not available in this build\n", what);
    dd_log(LOG2_ERR, "%s is not available\n", what);
    return 1;
}

// The environment variable alone switches the cipher on. Without it ctx->crypt stays NULL and
// dd_read_step takes the plain read path.
static int setup_crypt(dd_ctx *ctx)
{
    ctx->enc = 1;
    if (os_getenv("QV_CRYPT_NAME") == NULL) return 0;
    if (g_dd_crypt_ops == NULL) return refuse("the stream cipher (QV_CRYPT_NAME)");
    // Set before init runs, so dd_close_now calls the module's free even after a failed init; free
    // must cope with a half-built state.
    ctx->crypt = g_dd_crypt_ops;
    return ctx->crypt->init(ctx);
}

static int setup_digest(dd_ctx *ctx)
{
    if (!(ctx->flags & (DD_STATUS_MD5 | DD_STATUS_SHA1))) return 0;
    // For other jobs the digest bits are ignored without an error.
    if (ctx->ops->mode != DD_MODE_COPY) return 0;
    if (g_dd_digest_ops == NULL) return refuse((ctx->flags & DD_STATUS_MD5) ? "status=md5" : "status=sha1");
    ctx->digest = g_dd_digest_ops;
    return ctx->digest->init(ctx);
}

static int setup_copy(dd_ctx *ctx, const dd_args *args)
{
    copy_settings(ctx, args);
    return 0;
}

// Steps 1 to 12 of dd_work: checks, context, settings lines, mode state.
static int dd_setup(dd_ctx *ctx, dd_args *args)
{
    // Runs with ctx->lock held by dd_work, the mode's own set-up included. A failure returns 1 and
    // undoes nothing: what was made so far stays in the context until it is closed.
    if (args->ibs < 1) {
        dd_log(LOG2_ERR, "ibs=%lli error range: [1-%lli]\n", static_cast<long long>(args->ibs), LLONG_MAX);
        return 1;
    }
    if (args->obs < 1) {
        dd_log(LOG2_ERR, "ibs=%lli error range: [1-%lli]\n", static_cast<long long>(args->obs), LLONG_MAX);
        return 1;
    }
    // The word is accepted on the command line, but no step swaps bytes:
    // refuse it rather than report unswapped data as a success.
    if (args->flags & DD_CONV_SWAB) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "error: conv=swab is not supported\n");
        return 1;
    }
    ctx->ops = dd_mode_ops_get(args->mode);
    // Copy is exempt because its row has no set-up slot; setup_copy is called for it directly
    // further down.
    if (!mode_is_copy(ctx->ops) && ctx->ops->setup == NULL) {
        char what[64];
        str_sprintf_s(what, sizeof what, "the %s job", ctx->ops->name);
        return refuse(what);
    }
    ctx->has_in = ctx->ops->has_in;
    ctx->has_out = ctx->ops->has_out;
    if (setup_names(ctx, args) != 0) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "error: device name too long\n");
        return 1;
    }

    // Taken from the row, not from args: DD_MODE_DIFF has become DD_MODE_DIFF_HASH by now, and the
    // mode tests below rely on that.
    ctx->mode = ctx->ops->mode;
    // These two bits are engine state, set by dd_is_stopped and setup_buffers, so values from the
    // caller are dropped.
    ctx->flags = args->flags & ~(DD_FLAG_STOP | DD_FLAG_OBS_DIFF);
    ctx->count = (args->flags & DD_FLAG_COUNT) ? args->count : -1;
    ctx->ibs = args->ibs;
    ctx->user_ibs = args->ibs;
    ctx->obs = args->obs;
    ctx->mbs = args->mbs;
    ctx->seek = args->seek;
    ctx->skip = args->skip;
    ctx->disable_os_hibernate = args->disable_os_hibernate;
    ctx->disable_pack_transport = args->disable_pack_transport;
    ctx->cool_work_ms = args->cool_work_ms;
    ctx->cool_rest_ms = args->cool_rest_ms;
    ctx->start_ms = os_clock_ms();
    ctx->total = -1;
    if (ctx->flags & DD_CONV_OFF_BLOCKS) ctx->flags &= ~(DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
    // Since -1 means no count, other negative counts become 0: a count of -5 copies nothing
    // instead of everything.
    if (ctx->count < -1) ctx->count = 0;

    int rc = mode_is_copy(ctx->ops) ? setup_copy(ctx, args) : ctx->ops->setup(ctx, args);
    if (rc != 0) return 1;
    // Tested after the mode's set-up and before the buffers are allocated, so the limit applies to
    // the step sizes that set-up left in the context.
    if (ctx->ibs > DD_STEP_MAX || ctx->obs > DD_STEP_MAX) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "error: step of %lld bytes is larger than %lld bytes\n",
                         static_cast<long long>(ctx->ibs > ctx->obs ? ctx->ibs : ctx->obs), DD_STEP_MAX);
        return 1;
    }

    setup_bad_read(ctx, args);
    setup_retry(ctx, args);
    // Other modes get no buffers here; the sync job, for one, copies its tail through its own
    // copy_buf.
    if ((mode_is_copy(ctx->ops) || ctx->mode == DD_MODE_DIFF_BIN) && setup_buffers(ctx) != 0) return 1;
    if (ctx->ibs >= DD_STEP_WARN)
        os_color_fprintf(stderr, DD_COLOR_ERR, "warn: bs=%u is too large, timeout error may occur\n",
                         static_cast<unsigned>(ctx->ibs));
    if (setup_digest(ctx) != 0) return 1;
    if (setup_crypt(ctx) != 0) return 1;
    if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN || ctx->mode == DD_MODE_SYNC) {
        thread_pool_param p = {.nthreads = os_cpu_count(), .name = "dd_thread_pool", .extra = NULL};
        ctx->pool = thread_pool_init(&p);
        if (ctx->pool == NULL) {
            dd_log(LOG2_ERR, "thread_pool_init failed\n");
            return 1;
        }
    }
    return 0;
}

// Returns 0 only when the worker has started. After a 1 the context still exists and has to be
// released with dd_close.
int dd_work(dd_ctx *ctx, dd_args *args)
{
    chk_assert_ret(ctx != NULL && args != NULL, 1);
    // The signal thread may already print a summary of this context.
    mutex_lock(ctx->lock);
    int rc = dd_setup(ctx, args);
    mutex_unlock(ctx->lock);
    if (rc != 0) return 1;
    // Set before the thread starts. Set afterwards, it could overwrite the end mark of a worker
    // that finished at once, and dd_wait_stop would wait for good.
    std::atomic_ref<int32_t>(ctx->running).store(1);
    ctx->worker = os_thread_init2("dd_work", dd_work_thread, ctx, static_cast<int>(args->stack_size), NULL);
    if (ctx->worker == NULL) {
        std::atomic_ref<int32_t>(ctx->running).store(0);
        dd_log(LOG2_ERR | LOG2_ERRNO, "os_thread_init error: ");
        return 1;
    }
    return 0;
}

// Waits for the job's own end and does not ask it to stop. The running flag decides, not the
// event, so an early wake-up just checks again. A second call returns 1, because the handle is
// gone after the first join.
int dd_wait_stop(dd_ctx *ctx)
{
    chk_assert_ret(ctx != NULL, 1);
    if (ctx->worker == NULL) return 1;
    // Sleep until the worker says it is done rather than polling the
    // thread for the whole job; the join below then returns at once.
    while (std::atomic_ref<int32_t>(ctx->running).load() != 0) pcond_wait(ctx->done_ev, 1000);
    int32_t result = 0;
    int ret = os_thread_wait(ctx->worker, -1, &result);
    if (ret != 0) {
        dd_log(LOG2_ERR, "os_thread_wait ret=%d\n", ret);
        // A job whose end nobody saw has not succeeded.
        return 1;
    }
    os_thread_exit(ctx->worker);
    // Cleared so that dd_close does not join the same thread again.
    ctx->worker = NULL;
    return dd_exit_status(result);
}

// Must not run while the worker still uses the context. Released pointers are set to NULL, but ops
// stays, so a mode's free slot runs on each call.
void dd_close_now(dd_ctx *ctx)
{
    // The devices are closed first, while the names needed for the error message still exist.
    for (bd_dev **dev : {&ctx->in_dev, &ctx->out_dev}) {
        if (*dev == NULL) continue;
        const char *name = dev == &ctx->in_dev ? ctx->in_name : ctx->out_name;
        char d[URL_MAX_LEN];
        if (bd_close(*dev) != 0) os_color_fprintf(stderr, DD_COLOR_ERR, "close file %s error\n", disp(name, d));
        *dev = NULL;
    }
    if (ctx->out_buf != NULL && ctx->out_buf != ctx->in_buf) os_free_align(ctx->out_buf);
    ctx->out_buf = NULL;
    if (ctx->in_buf != NULL) os_free_align(ctx->in_buf);
    ctx->in_buf = NULL;
    dd_flags_clear(ctx, DD_FLAG_OBS_DIFF);
    if (ctx->ops != NULL && ctx->ops->free != NULL) ctx->ops->free(ctx);
    if (ctx->pool != NULL) thread_ctx_exit(ctx->pool);
    ctx->pool = NULL;
    os_free(ctx->in_name);
    os_free(ctx->out_name);
    ctx->in_name = ctx->out_name = NULL;
    // The signal thread may be printing the digests so far.
    mutex_lock(ctx->lock);
    if (ctx->digest != NULL && ctx->digest->free != NULL) ctx->digest->free(ctx);
    ctx->digest = NULL;
    mutex_unlock(ctx->lock);
    if (ctx->crypt != NULL && ctx->crypt->free != NULL) ctx->crypt->free(ctx);
    ctx->crypt = NULL;
}

// Stops the worker, joins it, then releases everything; ctx is invalid afterwards. The job's
// result is dropped here, so a caller who wants it must call dd_wait_stop first.
int dd_close(dd_ctx *ctx)
{
    if (ctx == NULL) return 0;
    dd_log(LOG2_VERB, "==>\n");
    dd_stop(ctx);
    if (ctx->worker != NULL) {
        dd_log(LOG2_VERB, "for_wait==>\n");
        // Ten rounds of 100 ms give the worker about one second to end by itself before it is
        // killed.
        for (int i = 0; i < 10 && std::atomic_ref<int32_t>(ctx->running).load() != 0; i++) os_msleep(100);
        if (std::atomic_ref<int32_t>(ctx->running).load() != 0) {
            dd_log(LOG2_WARN, "wait thread exit timeout\n");
            os_thread_kill(ctx->worker);
        }
        // The context is freed below: the worker must be gone first.
        int32_t result = 0;
        os_thread_wait(ctx->worker, -1, &result);
        os_thread_exit(ctx->worker);
        ctx->worker = NULL;
    }
    dd_close_now(ctx);
    // Freed after dd_close_now, which still takes this lock to release the digest.
    mutex_free(ctx->lock);
    pcond_free(ctx->done_ev);
    delete ctx;
    dd_log(LOG2_VERB, "<==\n");
    return 0;
}
