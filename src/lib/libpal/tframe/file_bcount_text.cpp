// The counter's texts: the counts text exchanged with the remote server
// (256 items "%llx" joined by ",", nothing else) and the histogram table
// the byte-count job prints.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "os/pl_os.h"
#include "string/pl_str.h"
#include "string/pl_str_buf.h"
#include "tframe/pl_bcount.h"

namespace {

// The item's value as str_ato64x reads it. Plain hex of up to 16 digits,
// what the counter writes, is read here directly: the texts are read once
// a range, and a range may be a few KiB.
uint64_t item_value(std::string_view item)
{
    if (!item.empty() && item.size() <= 16) {
        uint64_t v = 0;
        bool plain = true;
        for (char c : item) {
            uint8_t d = str_hex_digit_val(c);
            if (d > 15) {
                plain = false;
                break;
            }
            v = v << 4 | (uint64_t)d;
        }
        if (plain) return v;
    }
    return str_ato64x(std::string(item).c_str());
}

// Writes v as "%llx" does; answers the digits written (at most 16).
size_t put_hex(char *out, uint64_t v)
{
    char tmp[16];
    size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0);
    for (size_t k = 0; k < n; k++) out[k] = tmp[n - 1 - k];
    return n;
}

}  // namespace

int file_bcount_parse_ctx(const char *text, uint64_t counts[256])
{
    chk_assert_ret(text!=NULL, 0);
    std::string_view all(text);
    std::string_view items[256];
    int n = 0;
    size_t pos = 0;
    for (;;) {
        size_t comma = all.find(',', pos);
        std::string_view item = all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (n < 256) items[n] = item;
        n++;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (n != 256) return n;
    for (int i = 0; i < 256; i++) counts[i] = item_value(items[i]);
    return 256;
}

int file_bcount_get_ctx(file_bcount *ctx, char *buf, size_t size)
{
    chk_assert_ret(ctx!=NULL && buf!=NULL && size>0, -1);
    uint64_t counts[256];
    // Pool tasks add their tables under the lock; a copy keeps the text
    // consistent even if a late task is still finishing.
    if (ctx->lock) mutex_lock(ctx->lock);
    memcpy(counts, ctx->counts, sizeof counts);
    if (ctx->lock) mutex_unlock(ctx->lock);

    char text[256 * 17 + 1];
    size_t len = 0;
    for (int i = 0; i < 256; i++) {
        if (i) text[len++] = ',';
        len += put_hex(text + len, counts[i]);
    }
    text[len] = '\0';
    // The bounded copy logs an overflow and leaves buf empty.
    if (str_safecopy(buf, size, text) != 0) {
        PL_ERR_SET(ctx->errp, -41, "counts text needs %zu bytes, buffer holds %zu", len + 1, size);
        return -1;
    }
    return 0;
}

char *file_bcount_report_table(const uint64_t counts[257])
{
    chk_assert_ret(counts!=NULL, NULL);
    str_buf *b = str_buf_new();
    if (!b) return NULL;
    const double total = (double)counts[256];
    int rc = str_buf_printf(b, "Hex\tDec\tChr\tNo\t%%\n");
    for (int i = 0; i < 256 && rc >= 0; i++) {
        // 0/0 on this processor is a NaN with the sign bit set, which
        // printf shows as "-nan"; an empty count table reads "nan".
        double pct = counts[256] ? (double)counts[i] / total * 100 : std::numeric_limits<double>::quiet_NaN();
        char chr = i >= 32 && i <= 126 ? (char)i : '.';
        rc = str_buf_printf(b, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", i, i, chr, (unsigned long long)counts[i], pct);
    }
    if (rc < 0) {
        str_buf_free(b);
        return NULL;
    }
    return str_buf_detach(b);
}

char *file_bcount_report(const char *ctx_text)
{
    chk_assert_ret(ctx_text!=NULL, NULL);
    uint64_t counts[257] = {};
    int n = file_bcount_parse_ctx(ctx_text, counts);
    if (n != 256) {
        pl_log(LOG2_ERR, "counts text has %d items, not 256\n", n);
        return NULL;
    }
    for (int i = 0; i < 256; i++) counts[256] += counts[i];
    return file_bcount_report_table(counts);
}
