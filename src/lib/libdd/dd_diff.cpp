// The compare jobs: diff by per-block digests, binary diff, and the parts
// of sync they share (set-up, device preparation, the step, the pool
// tasks, the block walk and the chain callbacks). The sync-only pieces are
// in dd_sync.cpp.
//
// Chunks are always compared block by block on their per-block digest
// lists: the running digest texts of the per-block modes are sums that do
// not change when blocks trade places, so they can tell nothing on their
// own.
#include "dd_diff.h"

#include <atomic>
#include <cstring>

namespace {

// Modes that yield one digest per block instead of one for the whole stream. block_modes masks the
// asked modes with this set, so a new per-block mode has to be added here before a job can select
// it.
constexpr uint32_t per_block_modes = FILE_HASH_PMD5 | FILE_HASH_PSHA1 | FILE_HASH_PSHA256 | FILE_HASH_PSHA512 |
                                     FILE_HASH_PSM3 | FILE_HASH_PXXH3;

int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

// Clamps to zero, so that an offset past a device's end counts as nothing left instead of a
// negative length.
int64_t max0(int64_t v)
{
    return v > 0 ? v : 0;
}

char *disp(const char *name, char *out)
{
    return url_safe_hide_fmt(name, out);
}

bool is_sync(const dd_ctx *ctx)
{
    return ctx->mode == DD_MODE_SYNC;
}

// The two read tasks of a digest diff work on one chain, so its error word is stored through an
// atomic reference. Relaxed order keeps the value whole but orders no other data around it.
void store32(int32_t *p, int32_t v)
{
    std::atomic_ref<int32_t>(*p).store(v, std::memory_order_relaxed);
}

// The stop request as the pool threads may read it; the worker marks the
// flag word itself when it sees the request.
bool stop_asked(dd_ctx *ctx)
{
    return ctx->stop_req.load(std::memory_order_acquire) != 0;
}

// Page-aligned memory, with 4096 as the alignment when mem_pagesize is not set. It has to go back
// through os_free_align, as diff_free does, not through os_free.
void *page_buf(int64_t size)
{
    return os_malloc_align(static_cast<size_t>(size), static_cast<size_t>(mem_pagesize > 0 ? mem_pagesize : 4096));
}

// ---- the devices as the chain sees them -------------------------------------------------

int64_t chain_dev_pread(void *dev, void *buf, int64_t len, int64_t offset)
{
    // The chain holds devices as void pointers. The casts in these four adapters are valid because
    // the callers here pass ctx->in_dev or ctx->out_dev to the chain functions.
    return bd_pread(static_cast<bd_dev *>(dev), buf, len, offset);
}

int64_t chain_dev_pwrite(void *dev, void *buf, int64_t len, int64_t offset)
{
    return bd_pwrite(static_cast<bd_dev *>(dev), buf, len, offset);
}

int64_t chain_dev_cpread(void *dev, const void *req, int64_t req_len, void *reply, int64_t reply_cap)
{
    return bd_chain_pread(static_cast<bd_dev *>(dev), req, req_len, reply, reply_cap);
}

int64_t chain_dev_cpwrite(void *dev, const void *req, int64_t req_len, void *reply, int64_t reply_cap)
{
    return bd_chain_pwrite(static_cast<bd_dev *>(dev), req, req_len, reply, reply_cap);
}

// ---- set-up --------------------------------------------------------------------------------

const char *mode_names(uint32_t modes)
{
    // Zero is still possible at set-up, when no mode was asked for; choose_modes replaces it at
    // the first open and prints its choice then.
    return modes == 0 ? "auto" : file_hash_mode_names(modes);
}

void print_settings(dd_ctx *ctx, const dd_args *args, const diff_st *st)
{
    dd_print_settings(ctx);
    if (ctx->mode == DD_MODE_SYNC) {
        fprintf(stderr, "sync_hash_mode=[%s]\n", mode_names(st->in_hash.hash_mode));
        fprintf(stderr, "sync_hash_bs_count=[%d]\n", args->bs_count);
        fprintf(stderr, "sync_hash_bs=[%d]\n", args->mbs);
    } else {
        // args->mode is the mode asked for and ctx->mode the one in force, so a job asked for as
        // plain diff prints both: auto here, and the real mode below.
        if (args->mode == DD_MODE_DIFF) fprintf(stderr, "diff_mode=[auto]\n");
        if (ctx->mode == DD_MODE_DIFF_HASH) {
            fprintf(stderr, "diff_real_mode=[hash]\n");
            fprintf(stderr, "diff_hash_mode=[%s]\n", mode_names(st->in_hash.hash_mode));
            fprintf(stderr, "diff_hash_bs_count=[%d]\n", args->bs_count);
            fprintf(stderr, "diff_hash_bs=[%d]\n", args->mbs);
        } else {
            fprintf(stderr, "diff_real_mode=[bin]\n");
        }
        fprintf(stderr, "diff_max=%u\n", st->max);
    }
    fprintf(stderr, "block_size=[%d]\n", args->ibs);

    // Both names are arguments of one log call, so each needs its own buffer.
    char din[URL_MAX_LEN], dout[URL_MAX_LEN];
    if (ctx->mode == DD_MODE_SYNC)
        dd_log(LOG2_INFO | LOG2_BSV_ONLY, "in=[%s] out=[%s] sync_mode\n", disp(ctx->in_url, din),
               disp(ctx->out_url, dout));
    else
        dd_log(LOG2_INFO | LOG2_BSV_ONLY, "in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", disp(ctx->in_url, din),
               disp(ctx->out_url, dout), ctx->mode == DD_MODE_DIFF_HASH ? "hash" : "bin", st->max);
}

// Fills one side's hash record. Both sides must get the same block size and modes, or their lists
// could not be compared item by item. The record stays in diff_st for the whole job and is handed
// to bd_hash_init again at every open.
void hash_param_init(bd_hash_param *p, const dd_args *args, uint32_t modes)
{
    memset(p, 0, sizeof *p);
    p->hash_mode = modes;
    // The digest block is mbs, not the copy block ibs. One chunk covers bs_count of these blocks.
    p->bs = args->mbs;
    p->use_threads = (args->flags & DD_CONV_CAL_ONE_TASK) ? 0 : 1;
    p->force_local = (args->flags & DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
    p->bs_count = static_cast<uint32_t>(args->bs_count);
}

// The digest modes a job hashes with. Only per-block digests can find
// the blocks that differ; whole-stream modes beside them would only make
// the hasher give up its threads.
uint32_t block_modes(uint32_t asked)
{
    // Zero stays zero, which leaves the choice to choose_modes once the devices are open.
    if (asked == 0) return 0;
    // Drops whole-stream modes: PMD5 asked together with one of them leaves PMD5 alone. If only
    // whole-stream modes were asked for, nothing is left and PMD5 stands in.
    uint32_t m = asked & per_block_modes;
    return m != 0 ? m : FILE_HASH_PMD5;
}

// The text of the per-block lists of one chunk: every selected per-block
// mode gives one line with a digest per block.
int64_t list_size_for(uint32_t modes, int32_t bs_count)
{
    int64_t per_block = 0;
    // Each digest takes two hex characters per byte plus one separator: a 16-byte digest needs 2 *
    // 16 + 1 = 33 characters per block. Several selected modes add up.
    for (const file_hash_mode_info &m : file_hash_modes)
        if ((modes & m.bit) && m.per_block) per_block += 2 * static_cast<int64_t>(m.len) + 1;
    // The extra 64 characters per known mode leave room around the digests of each line, and the
    // last 1 is for the terminator. The result is raised to 256 characters per block when it comes
    // out smaller.
    int64_t need = per_block * bs_count + 64 * FILE_HASH_MODE_COUNT + 1;
    int64_t least = static_cast<int64_t>(bs_count) * 256;
    return need > least ? need : least;
}

// ---- device preparation ------------------------------------------------------------------

int choose_modes(dd_ctx *ctx, diff_st *st)
{
    char d[URL_MAX_LEN];
    uint32_t modes = st->in_hash.hash_mode;
    // An explicit choice skips the device queries, so a device that cannot compute it shows up
    // later, when the hashing is set up or run.
    if (modes == 0) {
        uint64_t algo[2] = {0, 0};
        struct {
            bd_dev *dev;
            const char *name;
        } sides[] = {{ctx->in_dev, ctx->in_name}, {ctx->out_dev, ctx->out_name}};
        for (int i = 0; i < 2; i++) {
            // Digests computed here (conv=cal_force_local) are this
            // program's to choose: only a device that computes them itself
            // is asked what it can.
            if (st->in_hash.force_local) {
                algo[i] = BD_HASH_ALGO_ALL;
                continue;
            }
            if (bd_ioctl(sides[i].dev, BLOCK_GET_HASH_ALGO, &algo[i], sizeof algo[i]) != 0) {
                os_color_fprintf(stderr, DD_COLOR_ERR, "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n",
                                 disp(sides[i].name, d), bd_get_errstr(sides[i].dev));
                return DD_ERR_FATAL;
            }
        }
        // The lists are compared as text, so both sides must use the same digest. XXH3 is taken
        // only if both report it; one side without it moves both to PMD5.
        if ((algo[0] & FILE_HASH_PXXH3) && (algo[1] & FILE_HASH_PXXH3)) {
            modes = FILE_HASH_PXXH3;
            fprintf(stderr, "real_hash_mode=xxh3_128\n");
        } else {
            // A whole-stream digest cannot tell which blocks differ.
            modes = FILE_HASH_PMD5;
            fprintf(stderr, "real_hash_mode=pmd5\n");
        }
    }
    // Written back into both records before hash_init passes them to the devices, so the two sides
    // cannot end up with different modes.
    st->in_hash.hash_mode = modes;
    st->out_hash.hash_mode = modes;
    // The list size depends on the final modes, which is why this buffer is allocated at the first
    // open and not in diff_setup. diff_st owns it and diff_free releases it.
    st->list_size = list_size_for(modes, st->bs_count);
    st->list_buf = static_cast<char *>(os_malloc(static_cast<size_t>(st->list_size)));
    if (st->list_buf == NULL) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(st->list_size));
        return DD_ERR_FATAL;
    }
    return 0;
}

int hash_init(dd_ctx *ctx, bd_dev *dev, const char *name, bd_hash_param *param)
{
    char d[URL_MAX_LEN];
    if (bd_hash_init(dev, param) != 0) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "bd_hash_init [%s] error: %s\n", disp(name, d), bd_get_errstr(dev));
        return DD_ERR_FATAL;
    }
    // Starts the per-block list on a server; nothing for a local device.
    if (bd_hash_bs_get(dev, NULL, 0) != 0)
        os_color_fprintf(stderr, DD_COLOR_ERR, "bd_hash_bs_get [%s] error: %s\n", disp(name, d), bd_get_errstr(dev));
    (void)ctx;
    return 0;
}

// ---- pool tasks --------------------------------------------------------------------------

struct side_ref {
    // Borrowed pointers into the context and its diff state, collected so that one task body can
    // serve either device. Nothing here is owned, and the offset is a copy taken when the task
    // starts.
    bd_dev *dev;
    const char *name;
    int64_t off;
    bd_hash_param *hash;
    // Where the task leaves its error code, in_err or out_err. diff_thread_pool_wait_check reads
    // it after the pool is idle.
    int32_t *err;
};

// Side 0 is the input, any other value the output. The offsets come from the context, so they must
// not move while tasks are queued or running.
side_ref side_of(dd_ctx *ctx, int side)
{
    diff_st *st = diff_state(ctx);
    if (side == 0) return {ctx->in_dev, ctx->in_name, ctx->in_off, &st->in_hash, &st->in_err};
    return {ctx->out_dev, ctx->out_name, ctx->out_off, &st->out_hash, &st->out_err};
}

// Hashes st->len bytes of one device on a pool thread and carries the running digest text forward
// in that side's record. The per-block list is fetched later, by fetch_list. A failure is printed
// here and left in the side's error word, since a pool task has no return value.
void hash_task(diff_task *t)
{
    diff_st *st = diff_state(t->ctx);
    side_ref s = side_of(t->ctx, t->side);
    if (bd_hash_cal(s.dev, s.off, st->len, s.hash->text, sizeof s.hash->text, NULL) == 0) return;
    *s.err = dd_cal_errno(s.dev);
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "bd_hash_cal [%s] offset=%lld error: %s\n", disp(s.name, d),
                     static_cast<long long>(s.off), bd_get_errstr(s.dev));
}

// Reads the whole chunk unless the device ends first: a short read is
// followed by further reads.
void read_task(diff_task *t)
{
    dd_ctx *ctx = t->ctx;
    diff_st *st = diff_state(ctx);
    side_ref s = side_of(ctx, t->side);
    // The input is read into the engine's own buffer and the output into cmp_buf, so the two tasks
    // can run at once without sharing memory.
    uint8_t *buf = t->side == 0 ? ctx->in_buf : st->cmp_buf;
    int64_t got = 0;
    // Each pass asks for what is still missing: with 4096 bytes wanted and 1000 read, the next
    // read asks for 3096 bytes at offset + 1000.
    while (got < st->len) {
        int64_t n = dd_pread_imp(ctx, s.dev, buf + got, st->len - got, s.off + got);
        if (n < 0) {
            *s.err = static_cast<int32_t>(n);
            // The bytes read before the error remain counted in got and are still stored as this
            // side's length below.
            break;
        }
        // Zero means the end of the device. The shorter length is no error; diff_sync sees it and
        // reduces the step.
        if (n == 0) break;
        got += n;
    }
    (t->side == 0 ? st->in_len : st->out_len) = got;
}

// Loads one device's differing extents into the shared chain, the input through file_chain_pread
// and the output through file_chain_pread2. In this task in_len and out_len carry a result code,
// not a byte count; dd_diff_or_sync reads them that way after queue_pair returns.
void chain_read_task(diff_task *t)
{
    dd_ctx *ctx = t->ctx;
    diff_st *st = diff_state(ctx);
    side_ref s = side_of(ctx, t->side);
    int rc = t->side == 0 ? file_chain_pread(s.dev, &st->chain, static_cast<uint64_t>(s.off), NULL)
                          : file_chain_pread2(s.dev, &st->chain, static_cast<uint64_t>(s.off), NULL);
    // Kept apart from the task errors: a failed chain pass is never filled
    // and never goes on.
    (t->side == 0 ? st->in_len : st->out_len) = rc;
}

// Runs one task per device in parallel and returns when both are done. The task records live in
// diff_st, not on this stack, and hold only the context and the side; everything else, st->len
// included, must be set before the call.
int queue_pair(dd_ctx *ctx, thread_pool_fn in_fn, thread_pool_fn out_fn)
{
    diff_st *st = diff_state(ctx);
    // Cleared before anything is queued, because the tasks write these words from other threads
    // and only on failure. An old error would otherwise be taken for one of this step.
    st->in_err = st->out_err = 0;
    st->tasks[0] = {ctx, 0};
    st->tasks[1] = {ctx, 1};
    if (thead_ctx_create(ctx->pool, in_fn, &st->tasks[0]) != 0) {
        dd_log(LOG2_ERR, "thead_ctx_create error\n");
        return DD_ERR_FATAL;
    }
    if (thead_ctx_create(ctx->pool, out_fn, &st->tasks[1]) != 0) {
        dd_log(LOG2_ERR, "thead_ctx_create error\n");
        // The first task may still be running on the devices.
        thread_pool_wait_idle(ctx->pool, -1);
        return DD_ERR_FATAL;
    }
    return diff_thread_pool_wait_check(ctx);
}

// ---- per-block lists ---------------------------------------------------------------------

int fetch_list(dd_ctx *ctx, bd_dev *dev, const char *name, str_vector *v)
{
    diff_st *st = diff_state(ctx);
    char d[URL_MAX_LEN];
    // Emptied first, so that a call which writes nothing cannot leave the previous chunk's or the
    // other device's list to be parsed.
    st->list_buf[0] = '\0';
    if (bd_hash_bs_get(dev, st->list_buf, st->list_size) != 0) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "bd_hash_bs_get [%s] error: %s\n", disp(name, d), bd_get_errstr(dev));
        return dd_cal_errno(dev);
    }
    // The parser reads a C string; this bounds it even if the reply filled the whole buffer.
    st->list_buf[st->list_size - 1] = '\0';
    if (file_hash_parse_record(st->list_buf, v) < 0) {
        dd_log(LOG2_ERR, "return hash_item error");
        return DD_ERR_FATAL;
    }
    return 0;
}

}  // namespace

// ---- slots ---------------------------------------------------------------------------------

int diff_setup(dd_ctx *ctx, const dd_args *args)
{
    bool by_digest = ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_SYNC;
    if (by_digest) {
        // Has to come before the remainder below, which would divide by zero for an mbs of 0.
        if (args->mbs <= 0) {
            dd_log(LOG2_ERR, "hash_bs must > 0");
            return 1;
        }
        // A block size of 1 MiB passes with 64 KiB digest blocks (16 of them) and is refused with
        // 100 KiB ones, as 1024 is not a multiple of 100.
        if (args->ibs % args->mbs != 0) {
            dd_log(LOG2_ERR, "hash_bs=%d bs/hash_bs Must be a multiple", args->mbs);
            return 1;
        }
        if (args->bs_count < 1) {
            dd_log(LOG2_ERR, "bs_count=%d error range: [1-%d]", args->bs_count, INT32_MAX);
            return 1;
        }
    }
    auto *st = static_cast<diff_st *>(os_zalloc(sizeof(diff_st)));
    if (st == NULL) {
        os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(sizeof(diff_st)));
        return 1;
    }
    // Stored in the context before the remaining allocations, so that diff_free can find and
    // release a half-built state. The record is zeroed, which leaves members not yet set as null.
    ctx->diff_st = st;
    str_vector_init(&st->in_list, STR_VEC_BORROW);
    str_vector_init(&st->out_list, STR_VEC_BORROW);
    st->kind = args->diff_kind == DD_DIFF_KIND_BLOCK ? DD_DIFF_KIND_BLOCK : DD_DIFF_KIND_BYTE;
    // A zero or negative limit from the arguments is stored as 0, so the conversion to unsigned
    // cannot turn -1 into a huge count.
    st->max = static_cast<uint32_t>(args->diff_max_count > 0 ? args->diff_max_count : 0);
    st->use_chain = by_digest;
    st->bs_count = args->bs_count;
    st->copy_bs = args->ibs;
    hash_param_init(&st->in_hash, args, block_modes(static_cast<uint32_t>(args->hash_mode)));
    hash_param_init(&st->out_hash, args, block_modes(static_cast<uint32_t>(args->hash_mode)));

    // A sync records no differences, so its recorder stays null. diff_result and diff_progress
    // test for that.
    if (!is_sync(ctx)) {
        st->recorder = mem_diff_malloc(static_cast<uint32_t>(st->kind), st->max);
        if (st->recorder == NULL) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "mem_diff_malloc fail\n");
            return 1;
        }
    }
    // Only the binary diff holds a whole step of both devices in memory; the digest jobs read just
    // the extents that differ.
    if (ctx->mode == DD_MODE_DIFF_BIN) {
        st->cmp_buf = static_cast<uint8_t *>(page_buf(args->ibs));
        if (st->cmp_buf == NULL) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(args->ibs));
            return 1;
        }
    }
    if (is_sync(ctx)) {
        st->copy_buf = static_cast<uint8_t *>(page_buf(args->ibs));
        if (st->copy_buf == NULL) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(args->ibs));
            return 1;
        }
    }
    if (st->use_chain) {
        file_chain &c = st->chain;
        // A digest diff loads the extents from both devices to compare them; a sync reads them
        // from the input and writes them to the output.
        c.two_sides = ctx->mode == DD_MODE_DIFF_HASH;
        c.pread = chain_dev_pread;
        c.pwrite = chain_dev_pwrite;
        c.cpread = chain_dev_cpread;
        c.cpwrite = chain_dev_cpwrite;
        c.progress = dd_chain_progress;
        c.error = dd_chain_error;
        // The callbacks get nothing but the chain and the side, and find the job through this
        // pointer.
        c.user = ctx;
        c.bufsize = static_cast<uint64_t>(args->ibs);
        // A chain batch goes to a storage server as one frame, whose
        // lengths stop below 16 MiB.
        const uint64_t remote_max = 8 << 20;
        // One remote side is enough to cap the batch: with a block size of 32 MiB the buffer
        // becomes 8 MiB, while two local devices keep the 32 MiB.
        if ((ctx->in_url_kind == URL_TYPE_QVP || ctx->out_url_kind == URL_TYPE_QVP) && c.bufsize > remote_max)
            c.bufsize = remote_max;
        if (file_chain_init(&c) != 0) {
            os_color_fprintf(stderr, DD_COLOR_ERR, "malloc [%u] fail\n", static_cast<unsigned>(args->ibs));
            return 1;
        }
    }
    // Printed before ctx->ibs and ctx->obs are replaced by the chunk size below, so
    // dd_print_settings still sees the values from before.
    print_settings(ctx, args, st);
    // The engine's step becomes one chunk: 16 blocks of 65536 bytes give 1048576. The cast comes
    // before the multiplication because two 32-bit factors can overflow, as 65536 * 65536 does.
    if (by_digest) ctx->ibs = ctx->obs = static_cast<int64_t>(args->bs_count) * args->mbs;
    return 0;
}

int diff_open(dd_ctx *ctx, int)
{
    // The first open settles sizes, chain use and digest modes; later opens only restore the
    // sizes. The hash set-up at the end is repeated each time, because it belongs to the device.
    diff_st *st = diff_state(ctx);
    if (!st->opened) {
        if (!is_sync(ctx) && ctx->in_size != ctx->out_size) {
            // Only what both devices hold is compared.
            mem_diff_set_status(st->recorder, MDIFF_UNEQUAL_LEN);
            // An input of 10 MiB against an output of 8 MiB is compared over 8 MiB, and the step
            // count is worked out again from that. The unequal-length status set above still makes
            // the difference known in the result.
            int64_t both = min64(ctx->in_size, ctx->out_size);
            ctx->in_size = ctx->out_size = both;
            dd_calc_count(ctx);
        }
        // Saved after the trimming above, so a re-open restores the common length and not the
        // devices' own sizes.
        st->in_size0 = ctx->in_size;
        st->out_size0 = ctx->out_size;
        if (st->use_chain) {
            st->in_chain = bd_is_file(ctx->in_dev) == 1;
            st->out_chain = bd_is_file(ctx->out_dev) == 1;
            // A diff reads both devices with the same chain settings.
            st->chain.chain_rd = is_sync(ctx) ? st->in_chain : (st->in_chain && st->out_chain);
            st->chain.chain_wr = is_sync(ctx) ? st->out_chain : 0;
            // Must precede hash_init, which sends the chosen modes to the devices. Running it only
            // once also keeps list_buf from being allocated again.
            int rc = choose_modes(ctx, st);
            if (rc != 0) return rc;
        }
        // Set after everything above has succeeded, so a failed first open is not mistaken for a
        // finished one.
        st->opened = 1;
    } else {
        // A re-open reads the sizes again; the job keeps working with the
        // ones it started with.
        ctx->in_size = st->in_size0;
        ctx->out_size = st->out_size0;
    }
    if (!st->use_chain) return 0;
    int rc = hash_init(ctx, ctx->in_dev, ctx->in_name, &st->in_hash);
    if (rc == 0) rc = hash_init(ctx, ctx->out_dev, ctx->out_name, &st->out_hash);
    return rc;
}

int64_t diff_step(dd_ctx *ctx)
{
    // Gives the engine the bytes handled, or the negative error code in their place. Zero means
    // that neither device has anything left for this job.
    int64_t moved = 0;
    int rc = diff_sync(ctx, &moved);
    return rc < 0 ? rc : moved;
}

void diff_free(dd_ctx *ctx)
{
    diff_st *st = diff_state(ctx);
    // Covers a set-up that failed before its state was stored, and a second call, since the
    // pointer is cleared at the end.
    if (st == NULL) return;
    file_chain_exit(&st->chain);
    mem_diff_free(st->recorder);
    if (st->copy_buf) os_free_align(st->copy_buf);
    if (st->cmp_buf) os_free_align(st->cmp_buf);
    os_free(st->list_buf);
    str_vector_clear(&st->in_list);
    str_vector_clear(&st->out_list);
    os_free(st);
    ctx->diff_st = NULL;
}

// ---- the step ------------------------------------------------------------------------------

int diff_sync(dd_ctx *ctx, int64_t *moved)
{
    diff_st *st = diff_state(ctx);
    *moved = 0;
    int64_t len = ctx->ibs;
    int64_t tail = 0;
    // With an unlimited input there is no size to count down, so a full step is tried and the tail
    // stays 0.
    if (ctx->in_size_type != BD_SIZE_UNLIMITED) {
        int64_t in_left = max0(ctx->in_size - ctx->in_off);
        int64_t out_left = max0(ctx->out_size - ctx->out_off);
        if (is_sync(ctx)) {
            // What lies beyond the output's end is copied, not compared;
            // a device of fixed size takes no more than it holds.
            int64_t step = min64(ctx->ibs, in_left);
            if (ctx->out_size_type == BD_SIZE_FIXED) step = min64(step, out_left);
            // Splits the step at the output's end. With 1 MiB to do and 256 KiB of output left, a
            // growing output compares 256 KiB and copies a tail of 768 KiB. For a fixed-size
            // output the step was already cut to 256 KiB, so the tail is 0.
            len = min64(step, out_left);
            tail = step - len;
        } else {
            len = min64(ctx->ibs, min64(in_left, out_left));
        }
    }
    dd_log(LOG2_VERB, "off=%lld len=%d", static_cast<long long>(ctx->in_off), static_cast<int>(len));
    // Both must be zero to finish: in a sync, len is 0 once the output has ended while the tail
    // still has input to copy.
    if (len == 0 && tail == 0) return 0;
    // The pool tasks take their length from here, so it is set before either is queued.
    st->len = len;

    int rc = 0;
    if (len != 0) {
        if (st->use_chain) {
            rc = queue_pair(ctx, diff_hash_in_task, diff_hash_out_task);
            if (rc != 0) return rc;
            rc = dd_diff_or_sync(ctx, len);
            if (rc < 0) return rc;
        } else {
            // Reset so that lengths left from the previous step cannot be taken for this one's.
            st->in_len = st->out_len = 0;
            rc = queue_pair(ctx, diff_read_in_task, diff_read_out_task);
            if (rc != 0) return rc;
            mutex_lock(ctx->lock);
            int r = mem_diff_add_buf(st->recorder, static_cast<uint64_t>(ctx->in_off), ctx->in_buf, st->in_len,
                                     st->cmp_buf, st->out_len);
            mutex_unlock(ctx->lock);
            if (r == MDIFF_NOMEM) {
                dd_log(LOG2_ERR, "mem_diff_add_buf error: no memory\n");
                return DD_ERR_FATAL;
            }
            // One device ended early: both were read to their ends, so the
            // job is over.
            if (st->in_len != len || st->out_len != len) len = min64(st->in_len, st->out_len);
        }
    }
    if (tail != 0) {
        // The tail starts right after the compared part on both devices, hence the same len added
        // to both offsets.
        rc = sync_copy_tail(ctx, ctx->in_off + len, ctx->out_off + len, tail);
        if (rc < 0) return rc;
    }
    int64_t n = len + tail;
    mutex_lock(ctx->lock);
    // Only the output offset moves here; the input offset is left alone and the byte count goes
    // back to the caller through moved. A step that fails returns earlier, with offsets and
    // counters unchanged.
    ctx->out_off += n;
    if (n == ctx->obs)
        ctx->w_full++;
    else if (n != 0)
        ctx->w_part++;
    ctx->out_bytes += n;
    // Counts compared bytes only, without the copied tail; diff_report passes this total to the
    // summary.
    st->compared += len;
    mutex_unlock(ctx->lock);
    *moved = n;
    return 0;
}

// Waits for both tasks, then turns their error words into one result. It does not return while a
// task could still be running, because the tasks use the devices, the buffers and diff_st.
int diff_thread_pool_wait_check(dd_ctx *ctx)
{
    diff_st *st = diff_state(ctx);
    bool idle = false;
    bool stopped = false;
    // 120 s in all; the pool wakes the wait as soon as it is idle, so the
    // slices only set how soon a stop request is seen.
    for (int i = 0; i < 12000; i++) {
        if (thread_pool_wait_idle(ctx->pool, 10) == 0) {
            idle = true;
            break;
        }
        if (dd_is_stopped(ctx)) {
            stopped = true;
            break;
        }
    }
    if (!idle) {
        if (!stopped) {
            dd_log(LOG2_ERR, "thread_pool_wait_idle timeout\n");
            // The tasks still hold the devices: ask them to give up, and
            // let nothing close a device under them.
            ctx->in_cancel.stop.store(1);
            ctx->out_cancel.stop.store(1);
        }
        // Reached after a stop as well as after the timeout. The wait has no limit, so the return
        // can come well after the 120 seconds.
        thread_pool_wait_idle(ctx->pool, -1);
        return stopped ? DD_ERR_STOPPED : DD_ERR_FATAL;
    }
    struct {
        int32_t err;
        bd_dev *dev;
    } sides[] = {{st->in_err, ctx->in_dev}, {st->out_err, ctx->out_dev}};
    // The input is looked at first, so its error wins when both sides failed. An input error that
    // the check turns into 0 still lets the output's error be examined.
    for (auto &s : sides) {
        if (s.err == 0) continue;
        if (ctx->flags & DD_CONV_NOERROR) return s.err;
        int rc = dd_read_fill_check(bd_get_errno(s.dev));
        if (rc != 0) return rc;
    }
    return 0;
}

int dd_diff_or_sync(dd_ctx *ctx, int64_t length)
{
    diff_st *st = diff_state(ctx);
    // Both lists must belong to the chunk just hashed, so this runs after the two hash tasks and
    // before the next step.
    int rc = fetch_list(ctx, ctx->in_dev, ctx->in_name, &st->in_list);
    if (rc == 0) rc = fetch_list(ctx, ctx->out_dev, ctx->out_name, &st->out_list);
    if (rc != 0) return rc;
    const int64_t mbs = ctx->mbs;
    // Rounds up, so a partial last block counts: 150000 bytes in blocks of 65536 give 215535 /
    // 65536 = 3.
    const uint64_t blocks = static_cast<uint64_t>((length + mbs - 1) / mbs);
    // A list index is used as the block number below. With a missing or extra item, digests of
    // different places would be compared, or the loop would run past a list's end.
    if (st->in_list.count != blocks || st->out_list.count != blocks) {
        dd_log(LOG2_ERR, "blocks=%llu/%llu need=%llu error: per-block lists do not match the chunk\n",
               static_cast<unsigned long long>(st->in_list.count), static_cast<unsigned long long>(st->out_list.count),
               static_cast<unsigned long long>(blocks));
        return DD_ERR_FATAL;
    }

    file_chain *chain = &st->chain;
    if (file_chain_begin(chain) != 0) return DD_ERR_FATAL;
    // For differences counted by block the digests already tell everything, so such blocks go
    // straight to the recorder and no data is read again.
    const bool record_blocks = !is_sync(ctx) && st->kind == DD_DIFF_KIND_BLOCK;
    bool any = false;
    for (uint64_t i = 0; i < blocks && rc == 0; i++) {
        // The stop flag is looked at on blocks 0, 64, 128 and so on, which keeps the check cheap
        // for long lists.
        if ((i & 63) == 0 && dd_is_stopped(ctx)) {
            rc = DD_ERR_STOPPED;
            break;
        }
        if (strcmp(st->in_list.items[i], st->out_list.items[i]) == 0) continue;
        int64_t at = static_cast<int64_t>(i) * mbs;
        // Cuts the last block to the chunk: in the 150000-byte example block 2 starts at 131072
        // and has 18928 bytes.
        int64_t blen = min64(length - at, mbs);
        if (record_blocks) {
            mutex_lock(ctx->lock);
            int r = mem_diff_add_bs(st->recorder, static_cast<uint64_t>(ctx->in_off + at), blen);
            mutex_unlock(ctx->lock);
            if (r == MDIFF_NOMEM) rc = DD_ERR_FATAL;
        } else if (file_chain_add_extent(chain, static_cast<int32_t>(at), static_cast<int32_t>(blen)) != 0) {
            rc = DD_ERR_FATAL;
        }
        any = true;
    }
    // A zero-length extent follows the last real one, even if no block differed. After an error or
    // a stop it is left out, as the chain is not used any further.
    if (rc == 0 && file_chain_add_extent(chain, 0, 0) != 0) rc = DD_ERR_FATAL;

    if (rc == 0 && any && !record_blocks) {
        if (is_sync(ctx)) {
            // The order matters: the differing extents are loaded from the input in full before
            // any of them is written to the output.
            rc = file_chain_pread(ctx->in_dev, chain, static_cast<uint64_t>(ctx->in_off), NULL);
            // A stopped pass leaves extents unread: nothing of them is written.
            if (rc == 0 && dd_is_stopped(ctx)) rc = DD_ERR_STOPPED;
            if (rc == 0) rc = file_chain_pwrite(ctx->out_dev, chain, static_cast<uint64_t>(ctx->out_off), NULL);
        } else {
            rc = queue_pair(ctx, diff_chain_read_in, diff_chain_read_out);
            // Result codes here, left by chain_read_task. queue_pair itself does not see them,
            // because that task leaves the error words alone.
            if (rc == 0) rc = static_cast<int>(st->in_len);
            if (rc == 0) rc = static_cast<int>(st->out_len);
            if (rc == 0 && dd_is_stopped(ctx)) rc = DD_ERR_STOPPED;
            if (rc == 0) {
                mutex_lock(ctx->lock);
                int r = file_chain_diff(chain, st->recorder);
                mutex_unlock(ctx->lock);
                if (r == MDIFF_NOMEM || r == -1) rc = DD_ERR_FATAL;
            }
        }
        if (rc == 0 && dd_is_stopped(ctx)) rc = DD_ERR_STOPPED;
    }
    // Every path after file_chain_begin comes through here, errors and stops included. New code
    // between the two must set rc and not return directly.
    file_chain_end(chain);
    return rc == -100 ? 0 : rc;
}

// ---- pool tasks --------------------------------------------------------------------------

void diff_hash_in_task(void *arg)
{
    // The pool takes functions of a void pointer. The side comes from the diff_task record, so the
    // in and out variants have the same body and must be queued with the matching record.
    hash_task(static_cast<diff_task *>(arg));
}

void diff_hash_out_task(void *arg)
{
    hash_task(static_cast<diff_task *>(arg));
}

void diff_read_in_task(void *arg)
{
    read_task(static_cast<diff_task *>(arg));
}

void diff_read_out_task(void *arg)
{
    read_task(static_cast<diff_task *>(arg));
}

void diff_chain_read_in(void *arg)
{
    chain_read_task(static_cast<diff_task *>(arg));
}

void diff_chain_read_out(void *arg)
{
    chain_read_task(static_cast<diff_task *>(arg));
}

// ---- chain callbacks -----------------------------------------------------------------------

int dd_chain_progress(file_chain *chain, file_chain_side *side)
{
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    diff_st *st = diff_state(ctx);
    // wr_step is what was written since the last call. It is added to the synced total and then
    // zeroed, so no byte is counted twice.
    if (is_sync(ctx) && side->wr_step != 0) {
        mutex_lock(ctx->lock);
        st->synced += side->wr_step;
        mutex_unlock(ctx->lock);
        side->wr_step = 0;
    }
    if (!(dd_flags_get(ctx) & DD_STATUS_NONE)) dd_print_progress(ctx, ctx->r_full + ctx->r_part, -1, -1);
    if (stop_asked(ctx)) {
        // The error is stored before the non-zero return, so whoever ends the pass finds a stop as
        // its cause and not a device failure.
        store32(&chain->err, DD_ERR_STOPPED);
        return 1;
    }
    return 0;
}

int dd_chain_error(file_chain *chain, file_chain_side *side)
{
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    // The side is recognised by its device pointer; anything that is not the input is reported as
    // the output.
    bool input = side->dev == ctx->in_dev;
    bd_dev *dev = input ? ctx->in_dev : ctx->out_dev;
    int kind = input ? ctx->in_url_kind : ctx->out_url_kind;
    int code = bd_get_errno(dev);
    // A device that took or gave only part of an extent has no error of
    // its own to show.
    const char *text = code != 0 ? bd_get_errstr(dev) : side->is_read ? "short read" : "short write";
    char d[URL_MAX_LEN];
    os_color_fprintf(stderr, DD_COLOR_ERR, "%s [%s] offset=%lli errno=%d error: %s\n", side->op,
                     disp(input ? ctx->in_name : ctx->out_name, d), static_cast<long long>(side->fail_off), code, text);
    // The output of a diff is only read: its failures are read failures.
    int err = side->is_read ? dd_read_errno(kind, code) : dd_write_errno(kind, code);
    // A stop request takes precedence over the device's own error, so an interrupted transfer ends
    // the job as stopped.
    if (stop_asked(ctx)) err = DD_ERR_STOPPED;
    store32(&chain->err, err);
    return 0;
}

// ---- report and result --------------------------------------------------------------------

int diff_report(dd_ctx *ctx)
{
    // Needs a recorder, so it is meant for the diff modes and not for sync. Results go to stdout,
    // while settings and errors go to stderr.
    diff_st *st = diff_state(ctx);
    mem_diff *rec = st->recorder;
    int status = mem_diff_get_status(rec);
    int ret = mem_diff_result(status);
    os_color_fprintf(stdout, DD_COLOR_RESULT, "%s", mem_diff_same_text(status));
    if (mem_diff_get_record_count(rec) > 0) {
        os_color_fprintf(stdout, DD_COLOR_RESULT, "Offsets:\n");
        lbuf_iter it;
        lbuf_iter_init(mem_diff_get_list(rec), &it);
        char line[128];
        for (void *item; (item = lbuf_iter_next(&it)) != NULL;)
            if (mem_diff_rec_text(rec, item, line, sizeof line) > 0) os_color_fprintf(stdout, DD_COLOR_RESULT, "%s", line);
    }
    // After a stop the summary is left out, since its totals would cover only part of the devices.
    // Offsets already found are still listed above.
    if (status != MDIFF_STOPPED) {
        char line[256];
        if (mem_diff_summary_text(rec, st->compared, line, sizeof line) > 0)
            os_color_fprintf(stdout, DD_COLOR_RESULT, "%s", line);
    }
    fflush(stdout);
    return dd_is_stopped(ctx) ? DD_ERR_STOPPED : ret;
}

int diff_result(dd_ctx *ctx, int result)
{
    diff_st *st = diff_state(ctx);
    // An engine error passes through unchanged; only a job that ended well gets its result from
    // the comparison, so differences cannot hide a failure.
    if (result != DD_OK || st == NULL || st->recorder == NULL) return result;
    return mem_diff_result(mem_diff_get_status(st->recorder));
}

namespace {

int diff_report_slot(dd_ctx *ctx, int)
{
    // The report's return value is dropped on purpose of this slot's own 0; the job's result comes
    // from diff_result.
    if (ctx->diff_st != NULL) diff_report(ctx);
    return 0;
}

void diff_progress(dd_ctx *ctx, char *line, size_t size)
{
    diff_st *st = diff_state(ctx);
    // Leaves the line as it is when there is nothing to count yet.
    if (st == NULL || st->recorder == NULL) return;
    char sz[32];
    int64_t bytes = mem_diff_get_bytes(st->recorder);
    str_size_fmt(static_cast<uint64_t>(max0(bytes)), 0, sz, sizeof sz);
    strcat_printf(line, size, " diff_count=%lli (%s)", static_cast<long long>(mem_diff_get_count(st->recorder)), sz);
}

}  // namespace

// The step does all the work, so the write slot stays empty. Both diff rows share the same
// functions, which tell the modes apart through ctx->mode.
const dd_mode_ops g_dd_mode_diff_hash = {
    .mode = DD_MODE_DIFF_HASH,
    .name = "diff",
    .job_word = "diff_hash",
    .has_in = 1,
    .has_out = 1,
    .setup = diff_setup,
    .open = diff_open,
    .step = diff_step,
    .write = nullptr,
    .end = nullptr,
    .report = diff_report_slot,
    .progress = diff_progress,
    .result = diff_result,
    .free = diff_free,
};

// Differs from the digest row in its names and in having no progress slot, so a binary diff adds
// no diff_count to the progress line.
const dd_mode_ops g_dd_mode_diff_bin = {
    .mode = DD_MODE_DIFF_BIN,
    .name = "binary diff",
    .job_word = "diff_bin",
    .has_in = 1,
    .has_out = 1,
    .setup = diff_setup,
    .open = diff_open,
    .step = diff_step,
    .write = nullptr,
    .end = nullptr,
    .report = diff_report_slot,
    .progress = nullptr,
    .result = diff_result,
    .free = diff_free,
};
