// The range hasher's mode table and its texts: saved contexts, per-block
// records, the lookup of one saved line, and the final digests. The texts
// go to and come from the storage server, so each is built exactly as the
// server builds it: one "name fields" line per selected mode in canonical
// order, lines joined by "\n" with none after the last.
#include <cstring>

#include "hash/file_hash_int.h"
#include "hash/pl_hash.h"
#include "string/pl_str.h"
#include "string/pl_str2.h"
#include "string/pl_str_buf.h"

// One table row index ties everything together: it selects the mode's bit and name, and the slot
// in the context arrays, with per-block rows using that index minus FILE_HASH_WHOLE_COUNT.
// Whole-stream modes go through the function table to a digest context, per-block modes to a
// mem_add list. The two text builders share ctx->text, clearing it before use and copying it out
// at the end, so they cannot run at once on the same ctx. Lookup and record parsing work on plain
// strings and need no hasher.
extern constexpr file_hash_mode_info file_hash_modes[FILE_HASH_MODE_COUNT] = {
    {FILE_HASH_MD5, "md5", PL_MD5_LEN, 0},
    {FILE_HASH_SHA1, "sha1", PL_SHA1_LEN, 0},
    {FILE_HASH_SHA256, "sha256", PL_SHA256_LEN, 0},
    {FILE_HASH_SHA512, "sha512", PL_SHA512_LEN, 0},
    {FILE_HASH_SM3, "sm3", PL_SM3_LEN, 0},
    {FILE_HASH_XXH3, "xxh3", PL_XXH3_128_LEN, 0},
    {FILE_HASH_PMD5, "pmd5", PL_MD5_LEN, 1},
    {FILE_HASH_PSHA1, "psha1", PL_SHA1_LEN, 1},
    {FILE_HASH_PSHA256, "psha256", PL_SHA256_LEN, 1},
    {FILE_HASH_PSHA512, "psha512", PL_SHA512_LEN, 1},
    {FILE_HASH_PSM3, "psm3", PL_SM3_LEN, 1},
    {FILE_HASH_PXXH3, "pxxh3", PL_XXH3_128_LEN, 1},
};

namespace {

// Runs at compile time, so a misplaced row stops the build instead of shifting indexes at run
// time. For example, row 7 (psha1) must be marked per-block and have the digest length of row 1
// (sha1).
constexpr bool table_is_sound()
{
    uint32_t all = 0;
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
        const file_hash_mode_info &m = file_hash_modes[i];
        if ((m.per_block != 0) != (i >= FILE_HASH_WHOLE_COUNT)) return false;
        if (i >= FILE_HASH_WHOLE_COUNT && m.len != file_hash_modes[i - FILE_HASH_WHOLE_COUNT].len) return false;
        // The overlap test must come before the bit is merged, or each row would collide with
        // itself.
        if (m.len > FILE_HASH_MAX_DIGEST || (all & m.bit)) return false;
        all |= m.bit;
    }
    // Catches a mode bit that is in FILE_HASH_ALL but has no row, or the reverse.
    return all == FILE_HASH_ALL;
}
static_assert(table_is_sound(), "whole-stream rows first, every bit once, per-block row i+6 mirrors row i");

// Gives NULL when the allocation fails, without calling INIT. The matching release in the function
// table is os_free, so the context must come from os_zalloc.
template <typename CTX, void (*INIT)(CTX *)>
void *make_ctx(void)
{
    CTX *c = (CTX *)os_zalloc(sizeof(CTX));
    if (c) INIT(c);
    return c;
}

// The own digests take 32- or 64-bit lengths; blocks are below 2^32 bytes.
#define ALGO(pfx, CTX)                                                                                  \
    file_hash_algo                                                                                      \
    {                                                                                                   \
        #pfx "_set_ctx", make_ctx<CTX, pfx##_init>, [](void *c) { os_free(c); },                        \
            [](void *c, const void *d, uint32_t n) { pfx##_update((CTX *)c, d, n); },                   \
            [](void *c, uint8_t *o) { pfx##_final((CTX *)c, o); },                                      \
            [](const void *c, char *b, size_t s) { return pfx##_get_ctx((const CTX *)c, b, s); },       \
            [](void *c, const char *t) { return pfx##_set_ctx((CTX *)c, t); },                          \
            [](const void *d, uint32_t n, uint8_t *o) { pfx##_calc(d, n, o); },                         \
    }

}  // namespace

// Indexed by the same i as the first rows of file_hash_modes, so the order here must follow that
// table; the static_assert does not check this. The last entry is written out because its state is
// made and released by the library's own new and free calls, not by make_ctx.
const file_hash_algo file_hash_algos[FILE_HASH_WHOLE_COUNT] = {
    ALGO(pl_md5, pl_md5_ctx),
    ALGO(pl_sha1, pl_sha1_ctx),
    ALGO(pl_sha256, pl_sha256_ctx),
    ALGO(pl_sha512, pl_sha512_ctx),
    ALGO(pl_sm3, pl_sm3_ctx),
    file_hash_algo{
        "pl_xxh3_128_set_ctx",
        [] { return (void *)pl_xxh3_128_new(); },
        [](void *c) { pl_xxh3_128_free((pl_xxh3_128_state *)c); },
        [](void *c, const void *d, uint32_t n) { pl_xxh3_128_update((pl_xxh3_128_state *)c, d, n); },
        [](void *c, uint8_t *o) { pl_xxh3_128_final((const pl_xxh3_128_state *)c, o); },
        [](const void *c, char *b, size_t s) { return pl_xxh3_128_get_ctx((const pl_xxh3_128_state *)c, b, s); },
        [](void *c, const char *t) { return pl_xxh3_128_set_ctx((pl_xxh3_128_state *)c, t); },
        [](const void *d, uint32_t n, uint8_t *o) { pl_xxh3_128_calc(d, n, o); },
    },
};

#undef ALGO

// Matches one exact bit: zero or a mask of two modes finds no row and gives NULL.
const file_hash_mode_info *file_hash_mode_find(uint32_t bit)
{
    for (const file_hash_mode_info &m : file_hash_modes)
        if (m.bit == bit) return &m;
    return NULL;
}

namespace {

// The builder's text into the caller's buffer without its final "\n". A
// builder that failed on the way gives an empty text rather than one with
// lines missing.
void put_text(file_hash *ctx, bool ok, char *buf, size_t size)
{
    const char *text = ok ? str_buf_data(ctx->text) : NULL;
    if (!text || str_safecopy(buf, size, text) != 0) {
        buf[0] = '\0';
        return;
    }
    size_t n = strlen(buf);
    // Each line was built with a closing newline, so the last character can be cut without looking
    // at it. The copy above still needs room for that newline: "md5 ab" takes 8 bytes, not 7.
    if (n) buf[n - 1] = '\0';
}

}  // namespace

// Returns 0 even when the text comes out empty, so a caller has to look at buf to see whether
// anything was saved. Selected modes without a context or list are left out.
int file_hash_get_ctx(file_hash *ctx, char *buf, size_t size)
{
    chk_assert_ret(ctx != NULL && buf != NULL && size > 0, 0);
    str_buf_clear(ctx->text);
    char field[FILE_HASH_FIELD_SIZE];
    bool ok = true;
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
        const file_hash_mode_info &m = file_hash_modes[i];
        if (!(ctx->modes & m.bit)) continue;
        // Resets the shared field so that a getter that writes nothing cannot leave the previous
        // mode's value under this name.
        field[0] = '\0';
        if (i < FILE_HASH_WHOLE_COUNT) {
            if (!ctx->ctx[i]) continue;
            file_hash_algos[i].get(ctx->ctx[i], field, sizeof field);
        } else {
            mem_add *c = ctx->comb[i - FILE_HASH_WHOLE_COUNT];
            if (!c) continue;
            mem_add_get_sum(c, field, sizeof field);
        }
        if (str_buf_printf(ctx->text, "%s %s\n", m.name, field) < 0) ok = false;
    }
    put_text(ctx, ok, buf, size);
    return 0;
}

// Reading drains: the lists are emptied as they are written out, so the next call reports only
// blocks added since. Without a buffer, the records of every list are dropped and no text is made.
int file_hash_get_record(file_hash *ctx, char *buf, size_t size)
{
    chk_assert_ret(ctx != NULL, 0);
    if (buf == NULL || size == 0) {
        for (mem_add *c : ctx->comb)
            if (c) mem_add_clear(c);
        return 0;
    }
    str_buf_clear(ctx->text);
    bool ok = true;
    for (int i = FILE_HASH_WHOLE_COUNT; i < FILE_HASH_MODE_COUNT; i++) {
        const file_hash_mode_info &m = file_hash_modes[i];
        mem_add *c = ctx->comb[i - FILE_HASH_WHOLE_COUNT];
        if (!(ctx->modes & m.bit) || !c) continue;
        // The caller's buffer doubles as scratch: the lists can be long.
        if (mem_add_get_record_imp(c, buf, size) != 0) ok = false;
        // After a failure no more lines are added, but the loop goes on so that the remaining
        // selected lists are cleared too.
        if (ok && str_buf_printf(ctx->text, "%s %s\n", m.name, buf) < 0) ok = false;
        mem_add_clear(c);
    }
    put_text(ctx, ok, buf, size);
    return 0;
}

// Writes one digest, that of the first row both selected in ctx and asked for in modes. Asking for
// sha1 and pmd5 together gives sha1, as its row comes first.
int file_hash_final(file_hash *ctx, uint32_t modes, uint8_t *out, size_t size)
{
    chk_assert_ret(ctx != NULL && out != NULL, -1);
    for (int i = 0; i < FILE_HASH_MODE_COUNT; i++) {
        const file_hash_mode_info &m = file_hash_modes[i];
        if (!(ctx->modes & m.bit & modes)) continue;
        // A buffer too small for that row ends the call; later rows with shorter digests are not
        // tried.
        if (size < m.len) return -1;
        if (i >= FILE_HASH_WHOLE_COUNT) {
            mem_add *c = ctx->comb[i - FILE_HASH_WHOLE_COUNT];
            return c ? mem_add_final(c, out, size) : -1;
        }
        if (!ctx->ctx[i]) return -1;
        // Most contexts are wiped or padded by their final, so the digest
        // is taken once and kept for a later call.
        if (!(ctx->final_done & m.bit)) {
            file_hash_algos[i].final(ctx->ctx[i], ctx->final_out[i]);
            // The xxh3 final takes a const state and can be repeated, so its digest is computed
            // afresh on each call and follows later updates. The other modes keep returning the
            // stored digest while their bit is set.
            if (m.bit != FILE_HASH_XXH3) ctx->final_done |= m.bit;
        }
        memcpy(out, ctx->final_out[i], m.len);
        return 0;
    }
    return -1;
}

// Returns 0 when found, -1 when there is no such mode or line, and -2 when out is too small; out
// is an empty string in both failures.
int file_hash_find_ctx(const char *saved, uint32_t mode, char *out, size_t size)
{
    chk_assert_ret(out != NULL && size > 0, -1);
    out[0] = '\0';
    const file_hash_mode_info *m = file_hash_mode_find(mode);
    if (!m || !saved) return -1;
    size_t nlen = strlen(m->name);
    for (const char *p = saved; *p;) {
        const char *e = strchr(p, '\n');
        size_t k = e ? (size_t)(e - p) : strlen(p);
        // The name has to start the line and be followed by a blank, so "md5" does not match
        // inside "pmd5 ...". Testing k first keeps p[nlen] within the line. For sha1 in "md5
        // ab\nsha1 cd", the second line has k = 7 and nlen = 4, so n = 2 and out needs 3 bytes.
        if (k > nlen && memcmp(p, m->name, nlen) == 0 && p[nlen] == ' ') {
            const char *rest = p + nlen + 1;
            size_t n = k - nlen - 1;
            if (n + 1 > size) {
                char head[32];
                str_safecopy2(head, sizeof head, rest);
                pl_log(LOG2_ERR, "buf_size=%u need_size=%u head=[%s]\n", (unsigned)size, (unsigned)(n + 1), head);
                return -2;
            }
            memcpy(out, rest, n);
            out[n] = '\0';
            return 0;
        }
        if (!e) break;
        p = e + 1;
    }
    return -1;
}

// Takes the first line of a record text, skips the name without checking it, and returns the
// splitter's result. "pmd5 aa|bb" passes the 5 characters "aa|bb" on to be split.
int file_hash_parse_record(const char *text, str_vector *v)
{
    chk_assert_ret(text != NULL && v != NULL, -1);
    const char *blank = strchr(text, ' ');
    if (!blank) return -1;
    const char *rest = blank + 1;
    const char *nl = strchr(rest, '\n');
    size_t len = nl ? (size_t)(nl - rest) : strlen(rest);
    // A line without blocks holds no digest, not one empty digest.
    uint32_t flags = v->flags;
    if (len == 0) v->flags |= STR_VEC_NO_EMPTY;
    int n = str_vector_split_imp(v, rest, len, "|", 0, 0);
    // The flag was meant for this split alone, so the caller's vector gets its own setting back.
    v->flags = flags;
    return n;
}

// A null ctx yields 0, which a caller cannot tell from a stored length of 0.
uint64_t file_hash_last_len(const file_hash *ctx)
{
    chk_assert_ret(ctx != NULL, 0);
    return ctx->last_len;
}
