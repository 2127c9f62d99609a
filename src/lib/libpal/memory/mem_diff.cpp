// Difference recorder: compares buffers of equal length and keeps the
// differences as byte records {offset, input byte, output byte} or block
// records {offset}, up to a limit. Past the limit differences are only
// counted; with MDIFF_STOP_LIMIT the recorder stops there instead.
//
// Counts and records accumulate over the whole job; the status tells the
// job's verdict (0 same, -1 no memory, -2 unequal lengths, -3 differences,
// -4 stopped at the limit).
#include <cstring>

#include "tframe/pl_chain.h"

// Two entry points, mem_diff_add_buf and mem_diff_add_buf_force, feed mem_diff_add, which writes
// byte records itself and hands differing blocks to mem_diff_add_bs. The mode is fixed at creation
// because it sets the item size of the record list. Each call updates counts, status and end
// offset in the shared context, which the getters read back. Those fields are changed without a
// lock, so calls on one recorder must not overlap.
static_assert(sizeof(mem_diff_byte_rec) == 16, "byte records are 16-byte items");
static_assert(sizeof(mem_diff_bs_rec) == 8, "block records are 8-byte items");

mem_diff *mem_diff_malloc(uint32_t flags, int64_t limit)
{
    auto *ctx = static_cast<mem_diff *>(os_zalloc(sizeof(mem_diff)));
    if (!ctx) return NULL;
    ctx->flag = (uint8_t)flags;
    ctx->limit = limit;
    lbuf_opt opt{};
    opt.name = "mem_diff";
    opt.item_size = (flags & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_rec) : sizeof(mem_diff_byte_rec);
    ctx->records = lbuf_new(&opt);
    if (!ctx->records) {
        os_free(ctx);
        return NULL;
    }
    return ctx;
}

int mem_diff_free(mem_diff *ctx)
{
    if (!ctx) return 0;
    lbuf_free(ctx->records);
    os_free(ctx);
    return 0;
}

// Counts one difference per block but adds the whole block length to the byte total: a block of
// 512 at offset 4096 adds 1 to count and 512 to diff_bytes, and moves end_off to 4608.
int mem_diff_add_bs(mem_diff *ctx, uint64_t offset, int64_t length)
{
    pl_assert(ctx->flag & MDIFF_BS_MODE);
    ctx->count++;
    ctx->diff_bytes += length;
    ctx->end_off = offset + (uint64_t)length;
    if (ctx->full) return 0;
    auto *rec = static_cast<mem_diff_bs_rec *>(lbuf_slab_malloc(ctx->records));
    if (!rec) {
        ctx->status = MDIFF_NOMEM;
        return -1;
    }
    rec->offset = offset;
    // The difference that reaches the limit is still recorded. With a limit of 3 the third record
    // is stored and then full is set; a limit of 1 or less fills at the first.
    if (ctx->count >= ctx->limit) {
        ctx->full = 1;
        if (ctx->flag & MDIFF_STOP_LIMIT) {
            ctx->status = MDIFF_STOPPED;
            return MDIFF_STOPPED;
        }
    }
    ctx->status = MDIFF_DIFFERENT;
    return 0;
}

int mem_diff_add(mem_diff *ctx, uint64_t offset, const void *in, int64_t in_len, const void *out, int64_t out_len,
                 int force)
{
    chk_assert_ret(ctx, -1);
    // Unequal lengths are settled before any byte is read, so neither counts nor records change.
    if (in_len != out_len) {
        ctx->status = MDIFF_UNEQUAL_LEN;
        return MDIFF_UNEQUAL_LEN;
    }
    chk_assert_ret(in_len >= 0, -1);
    chk_assert_ret(in_len == 0 || (in && out), -1);
    const auto *a = static_cast<const uint8_t *>(in);
    const auto *b = static_cast<const uint8_t *>(out);
    const size_t len = (size_t)in_len;

    if (ctx->flag & MDIFF_BS_MODE) {
        if (len && memcmp(a, b, len) != 0) return mem_diff_add_bs(ctx, offset, in_len);
        ctx->end_off = offset + len;
        return 0;
    }
    // force only skips the memcmp shortcut; the loop still ignores equal bytes, so the records
    // come out the same.
    if (len && (force || memcmp(a, b, len) != 0)) {
        for (size_t i = 0; i < len; i++) {
            if (a[i] == b[i]) continue;
            ctx->count++;
            ctx->diff_bytes++;
            // Keeps counting the remaining bytes once the list is full, so count can exceed the
            // number of records.
            if (ctx->full) continue;
            auto *rec = static_cast<mem_diff_byte_rec *>(lbuf_slab_malloc(ctx->records));
            if (!rec) {
                ctx->status = MDIFF_NOMEM;
                return -1;
            }
            rec->offset = offset + i;
            rec->in = a[i];
            rec->out = b[i];
            if (ctx->count < ctx->limit) {
                ctx->status = MDIFF_DIFFERENT;
                continue;
            }
            ctx->full = 1;
            if (ctx->flag & MDIFF_STOP_LIMIT) {
                ctx->status = MDIFF_STOPPED;
                return MDIFF_STOPPED;
            }
            ctx->status = MDIFF_DIFFERENT;
        }
    }
    ctx->end_off = offset + len;
    return 0;
}

int mem_diff_add_buf(mem_diff *ctx, uint64_t offset, const void *in, int64_t in_len, const void *out, int64_t out_len)
{
    return mem_diff_add(ctx, offset, in, in_len, out, out_len, 0);
}

int mem_diff_add_buf_force(mem_diff *ctx, uint64_t offset, const void *in, int64_t in_len, const void *out,
                           int64_t out_len)
{
    return mem_diff_add(ctx, offset, in, in_len, out, out_len, 1);
}

void mem_diff_set_status(mem_diff *ctx, int status)
{
    chk_assert_void(ctx);
    ctx->status = status;
}

int mem_diff_get_status(const mem_diff *ctx)
{
    chk_assert_ret(ctx, -1);
    return ctx->status;
}

// The list still belongs to the recorder and goes away with mem_diff_free.
lbuf *mem_diff_get_list(mem_diff *ctx)
{
    chk_assert_ret(ctx, NULL);
    return ctx->records;
}

int64_t mem_diff_get_record_count(const mem_diff *ctx)
{
    chk_assert_ret(ctx, 0);
    return (int64_t)lbuf_item_count(ctx->records);
}

int64_t mem_diff_get_count(const mem_diff *ctx)
{
    chk_assert_ret(ctx, 0);
    return ctx->count;
}

// End of the range set by the latest update, not a sum of compared bytes.
uint64_t mem_diff_get_offset(const mem_diff *ctx)
{
    chk_assert_ret(ctx, 0);
    return ctx->end_off;
}

// In block mode this sums whole block lengths, including bytes that were equal.
int64_t mem_diff_get_bytes(const mem_diff *ctx)
{
    chk_assert_ret(ctx, 0);
    return ctx->diff_bytes;
}
