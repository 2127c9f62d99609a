// Extent chain transfer passes: reading a side, writing side1, and the
// batches of chained requests with their reply parsing.
//
// Extents whose request or reply entry fits one buffer go into batches;
// the rest move as plain positioned transfers in pieces of at most bufsize
// bytes. Every byte count that comes back from a device is checked against
// the extent it belongs to before anything is copied, and a transfer that
// moves fewer bytes than asked fails the pass: an extent that was not
// fully read or written must never pass for equal or synced.
#include <atomic>
#include <climits>
#include <cstring>

#include "tframe/pl_chain.h"

namespace {

constexpr int le_swap = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Extent offsets and lengths are 31-bit, so this keeps every
// base + offset + length inside the signed 64-bit range.
constexpr uint64_t BASE_MAX = (uint64_t)INT64_MAX - ((uint64_t)1 << 32);

// stop, err and the pending extent are shared by the two read passes of a
// diff, which run on two threads.
void store32(int32_t *p, int32_t v)
{
    std::atomic_ref<int32_t>(*p).store(v, std::memory_order_relaxed);
}

int32_t load32(int32_t *p)
{
    return std::atomic_ref<int32_t>(*p).load(std::memory_order_relaxed);
}

file_chain_extent *ext_at(const file_chain_side *s, uint64_t i)
{
    return static_cast<file_chain_extent *>(s->extents->items[i]);
}

void clear_batch(file_chain_side *s)
{
    s->reply_need = 0;
    s->req_used = 0;
    s->first = 0;
    s->entries = 0;
}

int32_t piece_max(const file_chain *c)
{
    return c->bufsize > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)c->bufsize;
}

// Answers non-zero to stop the pass.
int call_progress(file_chain *c, file_chain_side *s)
{
    if (!c->progress) return load32(&c->stop);
    int stop = c->progress(c, s);
    store32(&c->stop, stop);
    return stop;
}

// Reports a failed transfer once and answers the pass's result. err is
// read right after the callback: the other pass of a diff may clear it.
int fail(file_chain *c, file_chain_side *s, const char *op, uint32_t is_read, uint64_t off)
{
    s->op = op;
    s->is_read = is_read;
    s->fail_off = off;
    if (c->error) c->error(c, s);
    int e = load32(&c->err);
    return e ? e : -1;
}

void batch_start(file_chain_side *s, uint64_t index)
{
    mem_endian_put64(le_swap, s->req, 0, s->base);
    s->first = index;
    s->req_used = FILE_CHAIN_BASE_SIZE;
}

bool side_ready(const file_chain *c, const file_chain_side *s, uint64_t base)
{
    if (!s->extents) {
        pl_log(LOG2_ERR, "error: extent list missing (chain not begun)");
        return false;
    }
    if (base > BASE_MAX) {
        pl_log(LOG2_ERR, "base=%llu error: offset out of range", (unsigned long long)base);
        return false;
    }
    (void)c;
    return true;
}

// Whether an extent's reply entry fits an empty reply buffer and its
// request entry an empty request.
bool read_batchable(const file_chain *c, const file_chain_extent *e)
{
    uint64_t B = c->bufsize;
    return B >= FILE_CHAIN_BASE_SIZE + FILE_CHAIN_ENTRY_SIZE && (uint64_t)e->length + FILE_CHAIN_COUNT_SIZE < B;
}

bool write_batchable(const file_chain *c, const file_chain_extent *e)
{
    uint64_t B = c->bufsize;
    return B >= FILE_CHAIN_BASE_SIZE + FILE_CHAIN_ENTRY_SIZE &&
           (uint64_t)e->length <= B - FILE_CHAIN_BASE_SIZE - FILE_CHAIN_ENTRY_SIZE;
}

void set_total(int64_t *out, int32_t total)
{
    if (out) *out = total;
}

}  // namespace

// ---- plain transfers of one extent -------------------------------------------------------
// Both answer 0 when the extent is done, 1 when progress asked to stop,
// or the pass's error.

int file_chain_pread_extent(file_chain *chain, file_chain_side *side, file_chain_extent *ext)
{
    const int32_t max = piece_max(chain);
    int32_t done = 0;
    while (done < ext->length) {
        int32_t piece = ext->length - done < max ? ext->length - done : max;
        int64_t off = (int64_t)side->base + ext->offset + done;
        int64_t n = piece;
        if (!chain->dry_run) n = chain->pread(side->dev, ext->data + done, piece, off);
        if (n < 0) return fail(chain, side, "pread", 1, side->base);
        if (n > piece) {
            pl_log(LOG2_ERR, "off=%lld len=%d got=%lld error: read more than asked", (long long)off, piece,
                   (long long)n);
            return fail(chain, side, "pread", 1, side->base);
        }
        ext->got += (int32_t)n;
        side->rd_step += (int32_t)n;
        side->rd_total += (int32_t)n;
        done += (int32_t)n;
        if (n < piece) {
            pl_log(LOG2_ERR, "off=%lld len=%d got=%lld error: short read", (long long)off, piece, (long long)n);
            return fail(chain, side, "pread", 1, (uint64_t)(off + n));
        }
        if (done >= ext->length) break;
        if (call_progress(chain, side)) return 1;
    }
    return 0;
}

int file_chain_pwrite_extent(file_chain *chain, file_chain_side *side, file_chain_extent *ext)
{
    const int32_t max = piece_max(chain);
    int32_t done = 0;
    while (done < ext->length) {
        int32_t piece = ext->length - done < max ? ext->length - done : max;
        int64_t off = (int64_t)side->base + ext->offset + done;
        int64_t n = piece;
        if (!chain->dry_run) n = chain->pwrite(side->dev, ext->data + done, piece, off);
        if (n < 0) return fail(chain, side, "pwrite", 0, (uint64_t)(off + piece));
        if (n > piece) {
            pl_log(LOG2_ERR, "off=%lld len=%d put=%lld error: wrote more than asked", (long long)off, piece,
                   (long long)n);
            return fail(chain, side, "pwrite", 0, (uint64_t)(off + piece));
        }
        ext->put += (int32_t)n;
        side->wr_step += (int32_t)n;
        side->wr_total += (int32_t)n;
        done += (int32_t)n;
        if (n < piece) {
            pl_log(LOG2_ERR, "off=%lld len=%d put=%lld error: short write", (long long)off, piece, (long long)n);
            return fail(chain, side, "pwrite", 0, (uint64_t)(off + n));
        }
        if (done >= ext->length) break;
        if (call_progress(chain, side)) return 1;
    }
    return 0;
}

// ---- batches -------------------------------------------------------------------------------

namespace {

// Logs under the public function that sent the batch, as a line of that
// function would (the logger may prefix the function's name).
#define batch_log(fn, ...) log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, (fn), __VA_ARGS__)

// Sends side's batch and takes the reply apart. A chain-read reply
// (has_data) carries each entry's bytes behind its count; a chain-write
// reply is the counts alone. fn names the caller for the log lines.
int send_batch(void *dev, file_chain *chain, file_chain_side *side, bool has_data, const char *fn)
{
    const char *op = has_data ? "cpread" : "cpwrite";
    const uint32_t is_read = has_data ? 1 : 0;
    const int64_t cap = (int64_t)chain->bufsize;
    const int64_t used = (int64_t)side->req_used;
    int64_t n;
    if (chain->dry_run) {
        auto serve = has_data ? file_chain_cpread_buf : file_chain_cpwrite_buf;
        n = serve(NULL, NULL, side->req, used, side->reply, cap, NULL);
    } else {
        n = (has_data ? chain->cpread : chain->cpwrite)(dev, side->req, used, side->reply, cap);
    }
    if (n < 0) return fail(chain, side, op, is_read, side->base);
    if (n > cap) {
        batch_log(fn, "blen=%lld error: reply larger than its buffer", (long long)n);
        return -1;
    }

    int32_t *step = has_data ? &side->rd_step : &side->wr_step;
    int32_t *total = has_data ? &side->rd_total : &side->wr_total;
    const uint8_t *p = side->reply;
    int64_t left = n;
    uint64_t i = 0;
    file_chain_extent *shortx = NULL;
    while (left > 0) {
        if (left < FILE_CHAIN_COUNT_SIZE) {
            batch_log(fn, "blen=%d error: Not Enough Data", (int)left);
            return -1;
        }
        // i grows by one per entry, so here it is the entry count.
        if (i >= side->entries) {
            batch_log(fn, "idx=%d error: Too much Data", (int)i);
            return -1;
        }
        file_chain_extent *e = ext_at(side, side->first + i);
        int32_t cnt = (int32_t)mem_endian_get32(le_swap, p, 0);
        const int64_t body = has_data ? cnt : 0;
        if (cnt < 0 || cnt > e->length || body > left - FILE_CHAIN_COUNT_SIZE) {
            batch_log(fn, "len=%d error: Data may be incorrect or incomplete", cnt);
            return -1;
        }
        if (has_data) memcpy(e->data, p + FILE_CHAIN_COUNT_SIZE, (size_t)cnt);
        *(has_data ? &e->got : &e->put) = cnt;
        *step += cnt;
        *total += cnt;
        p += FILE_CHAIN_COUNT_SIZE + body;
        left -= FILE_CHAIN_COUNT_SIZE + body;
        i++;
        if (cnt < e->length) {
            shortx = e;
            break;
        }
    }
    if (!shortx && i < side->entries) shortx = ext_at(side, side->first + i);
    if (shortx) {
        // The reply ends at a short entry; the extents behind it keep 0.
        int32_t done = has_data ? shortx->got : shortx->put;
        batch_log(fn,
                  has_data ? "off=%d len=%d got=%d error: short chain read"
                           : "off=%d len=%d put=%d error: short chain write",
                  shortx->offset, shortx->length, done);
        return fail(chain, side, op, is_read, side->base + (uint64_t)shortx->offset + (uint64_t)done);
    }
    clear_batch(side);
    return 0;
}

#undef batch_log

}  // namespace

int file_chain_pread_buf(void *dev, file_chain *chain, file_chain_side *side)
{
    chk_assert_ret(chain && side, -1);
    if (side->entries == 0) return 0;
    chk_assert_ret(side->extents && side->first + side->entries <= side->extents->count, -1);
    return send_batch(dev, chain, side, true, __func__);
}

int file_chain_pwrite_buf(void *dev, file_chain *chain, file_chain_side *side)
{
    chk_assert_ret(chain && side, -1);
    if (side->entries == 0) return 0;
    chk_assert_ret(side->extents && side->first + side->entries <= side->extents->count, -1);
    return send_batch(dev, chain, side, false, __func__);
}

// ---- passes --------------------------------------------------------------------------------

int file_chain_read_side(void *dev, file_chain *chain, file_chain_side *side, uint64_t base)
{
    side->dev = dev;
    side->rd_step = 0;
    side->rd_total = 0;
    side->base = base;
    store32(&chain->stop, 0);
    store32(&chain->err, 0);
    store32(&chain->pend_off, 0);
    store32(&chain->pend_len, 0);
    clear_batch(side);
    if (!side_ready(chain, side, base)) return -1;

    ptr_vector *v = side->extents;
    for (uint64_t i = 0; i < v->count; i++) {
        file_chain_extent *e = ext_at(side, i);
        int r;
        if (chain->chain_rd && read_batchable(chain, e)) {
            uint64_t need = e->length + FILE_CHAIN_COUNT_SIZE;
            if (side->entries != 0 &&
                (side->req_used + FILE_CHAIN_ENTRY_SIZE > chain->bufsize || side->reply_need + need > chain->bufsize)) {
                if ((r = file_chain_pread_buf(dev, chain, side)) < 0) return r;
            }
            if (side->entries == 0) batch_start(side, i);
            mem_endian_put32(le_swap, side->req, side->req_used, (uint32_t)e->offset);
            mem_endian_put32(le_swap, side->req, side->req_used + 4, (uint32_t)e->length);
            side->req_used += FILE_CHAIN_ENTRY_SIZE;
            side->reply_need += need;
            side->entries++;
        } else {
            if (chain->chain_rd && (r = file_chain_pread_buf(dev, chain, side)) < 0) return r;
            r = file_chain_pread_extent(chain, side, e);
            if (r < 0) return r;
            if (r > 0) return 0;
        }
        // A stop leaves a batch still pending unsent.
        if (call_progress(chain, side)) return 0;
    }
    int r = file_chain_pread_buf(dev, chain, side);
    if (r < 0) return r;
    call_progress(chain, side);
    return 0;
}

int file_chain_pread(void *dev, file_chain *chain, uint64_t base, int64_t *total)
{
    chk_assert_ret(chain && chain->side1, -1);
    int r = file_chain_read_side(dev, chain, chain->side1, base);
    set_total(total, chain->side1->rd_total);
    return r;
}

int file_chain_pread2(void *dev, file_chain *chain, uint64_t base, int64_t *total)
{
    chk_assert_ret(chain, -1);
    file_chain_side *fctx = chain->side2;
    pl_assert(fctx!=NULL);
    int r = file_chain_read_side(dev, chain, fctx, base);
    set_total(total, fctx->rd_total);
    return r;
}

int file_chain_pwrite(void *dev, file_chain *chain, uint64_t base, int64_t *total)
{
    chk_assert_ret(chain && chain->side1, -1);
    file_chain_side *side = chain->side1;
    side->dev = dev;
    side->wr_step = 0;
    side->wr_total = 0;
    side->base = base;
    // A read pass stopped with a batch pending must not leak its entries
    // into the write requests.
    clear_batch(side);
    set_total(total, 0);
    if (!side_ready(chain, side, base)) return -1;

    ptr_vector *v = side->extents;
    int r;
    for (uint64_t i = 0; i < v->count; i++) {
        file_chain_extent *e = ext_at(side, i);
        if (chain->chain_wr && write_batchable(chain, e)) {
            if (side->entries != 0 && side->req_used + FILE_CHAIN_ENTRY_SIZE + (uint64_t)e->length > chain->bufsize) {
                if ((r = file_chain_pwrite_buf(dev, chain, side)) < 0) goto out;
            }
            if (side->entries == 0) batch_start(side, i);
            mem_endian_put32(le_swap, side->req, side->req_used, (uint32_t)e->offset);
            mem_endian_put32(le_swap, side->req, side->req_used + 4, (uint32_t)e->length);
            memcpy(side->req + side->req_used + FILE_CHAIN_ENTRY_SIZE, e->data, (size_t)e->length);
            side->req_used += FILE_CHAIN_ENTRY_SIZE + (uint64_t)e->length;
            side->entries++;
        } else {
            if (chain->chain_wr && (r = file_chain_pwrite_buf(dev, chain, side)) < 0) goto out;
            r = file_chain_pwrite_extent(chain, side, e);
            if (r != 0) {
                if (r > 0) r = 0;
                goto out;
            }
        }
        if (call_progress(chain, side)) {
            r = 0;
            goto out;
        }
    }
    if ((r = file_chain_pwrite_buf(dev, chain, side)) < 0) goto out;
    call_progress(chain, side);
    r = 0;
out:
    set_total(total, side->wr_total);
    return r;
}
