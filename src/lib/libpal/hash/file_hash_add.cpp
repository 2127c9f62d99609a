// Order-independent combiner of per-block digests. Every byte position is
// summed over all digests added, so pool tasks may finish in any order and
// the result is a function of the multiset of block digests alone. The
// sums are what a saved context carries, so a hasher can stop and go on
// later, here or on the storage server.
#include <cstdio>
#include <cstring>

#include "hash/file_hash_int.h"
#include "memory/pl_mem.h"
#include "os/pl_os.h"

namespace {

// Keeps one 32-bit running sum per digest byte position and, once slots are set up, the raw
// digests by block index. Digests enter through mem_add_buf or mem_add_buf_run, which update
// slots, sums and count in one critical section. mem_add_final reduces the sums to a digest, while
// mem_add_get_sum writes them as text that set_sum reads back. Slots, sums and count are guarded
// by the combiner's own mutex, held through this scoped guard so that early returns release it
// too.
struct lock_guard {
    os_mutex *m;
    explicit lock_guard(os_mutex *mu) : m(mu) { mutex_lock(m); }
    ~lock_guard() { mutex_unlock(m); }
};

// The bounded-string layer's overflow line, for texts built here by hand.
void log_overflow(const char *func, size_t size, size_t need, const char *fmt)
{
    log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, func, "buf_size=%u need_size=%u fmt=[%s]\n",
                (unsigned)size, (unsigned)need, fmt);
}

int hex_val(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One item of a sums text: hex digits only, the value within 32 bits
// (leading zeros allowed). The text comes from a peer, so anything else is
// refused rather than read as 0.
bool parse_item(const char *p, size_t n, uint32_t *out)
{
    if (n == 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        int d = hex_val(p[i]);
        if (d < 0) return false;
        v = (v << 4) | (uint64_t)d;
        // Checked at each digit, so v never exceeds 36 bits and a long text cannot wrap:
        // "00000000f" gives 15, "1ffffffff" is refused at its ninth digit.
        if (v > UINT32_MAX) return false;
    }
    *out = (uint32_t)v;
    return true;
}

char *put_hex_byte(char *p, uint8_t b)
{
    static const char digits[] = "0123456789abcdef";
    p[0] = digits[b >> 4];
    p[1] = digits[b & 15];
    return p + 2;
}

}  // namespace

mem_add *mem_add_malloc(int len, int r_count, const char *text)
{
    chk_assert_ret(len > 0 && len <= FILE_HASH_MAX_DIGEST, NULL);
    chk_assert_ret(r_count >= 0, NULL);
    mem_add *ctx = (mem_add *)os_zalloc(sizeof(mem_add));
    if (!ctx) return NULL;
    ctx->len = len;
    ctx->sum = (uint32_t *)os_calloc((size_t)len, sizeof(uint32_t));
    ctx->lock = ctx->sum ? mutex_malloc() : NULL;
    // A missing sum array leaves lock NULL, so this one test covers both allocations.
    if (!ctx->lock || (r_count > 0 && mem_add_set_records(ctx, r_count) != 0)) {
        mem_add_free(ctx);
        return NULL;
    }
    // A refused text does not fail the creation: the combiner is returned with its sums at zero.
    if (text && text[0] && set_sum(ctx, text) != 0) pl_log(LOG2_ERR, "set_sum [%s] failed\n", text);
    return ctx;
}

int mem_add_set_records(mem_add *ctx, int r_count)
{
    chk_assert_ret(ctx != NULL, -1);
    chk_assert_ret(r_count > 0 && ctx->rec == NULL, -1);
    size_t hex_size = 2 * (size_t)ctx->len + 1;
    uint8_t *rec = (uint8_t *)os_calloc((size_t)r_count, (size_t)ctx->len);
    char *hex = (char *)os_zalloc(hex_size);
    // Both buffers exist before ctx is touched, so a failure leaves the combiner as it was.
    if (!rec || !hex) {
        os_free(rec);
        os_free(hex);
        return -1;
    }
    lock_guard g(ctx->lock);
    ctx->rec = rec;
    ctx->hex = hex;
    ctx->hex_size = hex_size;
    ctx->r_count = r_count;
    return 0;
}

int set_sum(mem_add *ctx, const char *text)
{
    chk_assert_ret(ctx != NULL, -1);
    chk_assert_ret(text != NULL, -1);
    // Parsed aside first, so a bad item halfway leaves the old sums whole.
    uint32_t vals[FILE_HASH_MAX_DIGEST];
    int n = 0;
    bool ok = true;
    const char *p = text;
    for (;;) {
        const char *e = strchr(p, ',');
        size_t k = e ? (size_t)(e - p) : strlen(p);
        // The count is tested first to keep writes inside vals. A trailing comma is refused: with
        // len 2, "1,2," fails on the count, with len 3 on the empty item.
        if (n >= ctx->len || !parse_item(p, k, &vals[n])) {
            ok = false;
            break;
        }
        n++;
        if (!e) break;
        p = e + 1;
    }
    lock_guard g(ctx->lock);
    // The count restarts even when the text is refused; only the sums are kept then.
    ctx->now_r_count = 0;
    if (!ok || n != ctx->len) return -1;
    memcpy(ctx->sum, vals, (size_t)n * sizeof(uint32_t));
    return 0;
}

void mem_add_buf(mem_add *ctx, const uint8_t *buf, int r_idx)
{
    pl_assert(buf != NULL);
    pl_assert(r_idx >= 0 && r_idx < ctx->r_count);
    lock_guard g(ctx->lock);
    if (ctx->rec) memcpy(ctx->rec + (size_t)r_idx * (size_t)ctx->len, buf, (size_t)ctx->len);
    // Unsigned sums wrap modulo 2^32, which keeps addition independent of order.
    for (int i = 0; i < ctx->len; i++) ctx->sum[i] += buf[i];
    ctx->now_r_count++;
}

void mem_add_buf_run(mem_add *ctx, const uint8_t *digests, int first, int count)
{
    if (count <= 0) return;
    pl_assert(digests != NULL);
    // Written as a subtraction because first + count could overflow an int.
    pl_assert(first >= 0 && first <= ctx->r_count - count);
    const size_t len = (size_t)ctx->len;
    lock_guard g(ctx->lock);
    if (ctx->rec) memcpy(ctx->rec + (size_t)first * len, digests, (size_t)count * len);
    for (int r = 0; r < count; r++) {
        const uint8_t *d = digests + (size_t)r * len;
        for (size_t i = 0; i < len; i++) ctx->sum[i] += d[i];
    }
    ctx->now_r_count += count;
}

int mem_add_final(mem_add *ctx, uint8_t *out, size_t size)
{
    chk_assert_ret(ctx != NULL && out != NULL, -1);
    if (size < (size_t)ctx->len) return -1;
    lock_guard g(ctx->lock);
    for (int i = 0; i < ctx->len; i++) {
        uint32_t s = ctx->sum[i];
        // Split by shifts, so the CRC sees the same bytes on any host: 0x1234 becomes 34 12 00 00.
        const uint8_t le[4] = {(uint8_t)s, (uint8_t)(s >> 8), (uint8_t)(s >> 16), (uint8_t)(s >> 24)};
        out[i] = hash_crc8(le, sizeof le, 0);
    }
    return 0;
}

int mem_add_get_sum(mem_add *ctx, char *buf, size_t size)
{
    chk_assert_ret(ctx != NULL && buf != NULL && size > 0, 0);
    // Eight hex digits and a comma per sum, plus the NUL, so snprintf never truncates.
    char tmp[FILE_HASH_MAX_DIGEST * 9 + 1];
    size_t n = 0;
    {
        lock_guard g(ctx->lock);
        for (int i = 0; i < ctx->len; i++) n += (size_t)snprintf(tmp + n, sizeof tmp - n, "%x,", ctx->sum[i]);
    }
    // Drops the last comma: sums 10 and 255 give "a,ff", which needs 5 bytes.
    if (n > 0) tmp[--n] = '\0';
    if (n + 1 > size) {
        log_overflow(__func__, size, n + 1, "%x,");
        buf[0] = '\0';
        return 0;
    }
    memcpy(buf, tmp, n + 1);
    return 0;
}

int mem_add_get_record_imp(mem_add *ctx, char *buf, size_t size)
{
    chk_assert_ret(ctx != NULL && buf != NULL && size > 0, -1);
    lock_guard g(ctx->lock);
    pl_assert(ctx->now_r_count <= ctx->r_count);
    // Slots 0 to n - 1 are printed, so the indices added must fill the slots from 0 without gaps.
    size_t n = (size_t)ctx->now_r_count;
    // With len 16 an item takes 33 bytes, so two records need 66, NUL included.
    size_t item = 2 * (size_t)ctx->len + 1;
    // Every record with its "|", the last "|" giving way to the NUL.
    size_t need = n ? n * item : 1;
    if (need > size) {
        log_overflow(__func__, size, need, "%s|");
        buf[0] = '\0';
        return -1;
    }
    char *p = buf;
    for (size_t r = 0; r < n; r++) {
        const uint8_t *d = ctx->rec + r * (size_t)ctx->len;
        for (int i = 0; i < ctx->len; i++) p = put_hex_byte(p, d[i]);
        *p++ = '|';
    }
    if (p > buf) p--;
    *p = '\0';
    return 0;
}

int mem_add_get_record(mem_add *ctx, char *buf, size_t size)
{
    // The result is dropped, so callers see an overflow only as an empty buf.
    mem_add_get_record_imp(ctx, buf, size);
    return 0;
}

void mem_add_clear(mem_add *ctx)
{
    chk_assert_void(ctx != NULL);
    lock_guard g(ctx->lock);
    // Only the count restarts; sums and slot bytes stay.
    ctx->now_r_count = 0;
}

int mem_add_free(mem_add *ctx)
{
    if (!ctx) return 0;
    // Members may be missing here, as mem_add_malloc also calls this on a half-built combiner. No
    // lock is taken, so no other thread may still use ctx.
    if (ctx->lock) mutex_free(ctx->lock);
    os_free(ctx->sum);
    os_free(ctx->rec);
    os_free(ctx->hex);
    os_free(ctx);
    return 0;
}
