// Saved-context texts of the five own digests. Each context is described by
// a table of its fields in order; one writer and one reader walk the table.
// The texts go to and come from the storage server, so their form is fixed:
// items are "%x" (or "%llx" for 64-bit fields) joined by ",", every block
// byte included, also those past the fill point.
#include <cstddef>
#include <cstring>

#include "pal.h"

namespace {

enum field_kind : uint8_t { FK_U32, FK_U64, FK_U8 };

struct ctx_field {
    uint16_t off;
    field_kind kind;
    uint16_t count;
};

struct ctx_layout {
    size_t size;
    int items;
    const ctx_field *fields;
    size_t nfields;
};

constexpr ctx_field md5_fields[] = {
    {offsetof(pl_md5_ctx, state), FK_U32, 4},
    {offsetof(pl_md5_ctx, count), FK_U32, 2},
    {offsetof(pl_md5_ctx, block), FK_U8, 64},
};
constexpr ctx_field sha1_fields[] = {
    {offsetof(pl_sha1_ctx, state), FK_U32, 5},
    {offsetof(pl_sha1_ctx, count), FK_U32, 2},
    {offsetof(pl_sha1_ctx, block), FK_U8, 64},
};
constexpr ctx_field sha256_fields[] = {
    {offsetof(pl_sha256_ctx, bits), FK_U64, 1},
    {offsetof(pl_sha256_ctx, state), FK_U32, 8},
    {offsetof(pl_sha256_ctx, used), FK_U32, 1},
    {offsetof(pl_sha256_ctx, block), FK_U8, 64},
};
constexpr ctx_field sha512_fields[] = {
    {offsetof(pl_sha512_ctx, state), FK_U64, 8},
    {offsetof(pl_sha512_ctx, count), FK_U64, 2},
    {offsetof(pl_sha512_ctx, block), FK_U8, 128},
};
constexpr ctx_field sm3_fields[] = {
    {offsetof(pl_sm3_ctx, count), FK_U32, 2},
    {offsetof(pl_sm3_ctx, state), FK_U32, 8},
    {offsetof(pl_sm3_ctx, block), FK_U8, 64},
};

#define LAYOUT(type, fields, items) {sizeof(type), items, fields, sizeof(fields) / sizeof(fields[0])}
const ctx_layout md5_layout = LAYOUT(pl_md5_ctx, md5_fields, 70);
const ctx_layout sha1_layout = LAYOUT(pl_sha1_ctx, sha1_fields, 71);
const ctx_layout sha256_layout = LAYOUT(pl_sha256_ctx, sha256_fields, 74);
const ctx_layout sha512_layout = LAYOUT(pl_sha512_ctx, sha512_fields, 138);
const ctx_layout sm3_layout = LAYOUT(pl_sm3_ctx, sm3_fields, 74);
#undef LAYOUT

template <size_t N>
constexpr int field_items(const ctx_field (&f)[N])
{
    int k = 0;
    for (size_t i = 0; i < N; i++) k += f[i].count;
    return k;
}
static_assert(field_items(md5_fields) == 70 && field_items(sha1_fields) == 71 && field_items(sha256_fields) == 74 &&
              field_items(sha512_fields) == 138 && field_items(sm3_fields) == 74);

// Longest text: sha512 with 10 items of 16 digits and 128 of 2, plus commas.
constexpr size_t text_max = 10 * 17 + 128 * 3;

// "%llx" without the printf machinery; answers the end of the digits.
char *put_hex(char *p, uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = digits[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
    return p;
}

int ctx_get(const ctx_layout &lay, const void *ctx, char *buf, size_t size)
{
    chk_assert_ret(ctx != NULL && buf != NULL && size > 0, 0);
    char text[text_max + 1];
    char *p = text;
    auto base = (const uint8_t *)ctx;
    for (size_t i = 0; i < lay.nfields; i++) {
        const ctx_field &f = lay.fields[i];
        for (int k = 0; k < f.count; k++) {
            uint64_t v;
            if (f.kind == FK_U32) {
                uint32_t x;
                memcpy(&x, base + f.off + 4 * k, 4);
                v = x;
            } else if (f.kind == FK_U64) {
                memcpy(&v, base + f.off + 8 * k, 8);
            } else {
                v = base[f.off + k];
            }
            p = put_hex(p, v);
            *p++ = ',';
        }
    }
    p[-1] = '\0';  // the comma after the last item
    str_safecopy(buf, size, text);
    return 0;
}

// The text is cut into items in a copy; every item is read with the
// checked hex reader of its width into a copy of the context, which
// replaces the caller's only when all of it was read.
template <typename CTX>
int ctx_set(const ctx_layout &lay, CTX *ctx, const char *text, bool (*check)(const CTX &))
{
    chk_assert_ret(ctx != NULL && text != NULL, -1);
    int items = 1;
    for (const char *s = text; *s != '\0'; s++) items += *s == ',';
    if (items != lay.items) return -1;

    char *copy = os_strdup(text);
    if (copy == NULL) {
        pl_log(LOG2_ERR, "os_strdup failed len=%zu\n", strlen(text));
        return -1;
    }
    CTX tmp;
    memcpy(&tmp, ctx, sizeof tmp);
    auto base = (uint8_t *)&tmp;
    char *item = copy;
    for (size_t i = 0; i < lay.nfields; i++) {
        const ctx_field &f = lay.fields[i];
        for (int k = 0; k < f.count; k++) {
            char *end = strchr(item, ',');
            if (end != NULL) *end = '\0';
            if (f.kind == FK_U32) {
                uint32_t x = str_ato32x(item);
                memcpy(base + f.off + 4 * k, &x, 4);
            } else if (f.kind == FK_U64) {
                uint64_t x = str_ato64x(item);
                memcpy(base + f.off + 8 * k, &x, 8);
            } else {
                base[f.off + k] = str_ato8x(item);
            }
            item = end != NULL ? end + 1 : item + strlen(item);
        }
    }
    os_free(copy);
    if (check != NULL && !check(tmp)) return -1;
    memcpy(ctx, &tmp, sizeof tmp);
    return 0;
}

// The update trusts "bytes used" as the fill point of the block.
bool sha256_ok(const pl_sha256_ctx &c)
{
    if (c.used < 64) return true;
    pl_log(LOG2_ERR, "sha256 ctx refused: used=%u\n", c.used);
    return false;
}

} // namespace

int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *buf, size_t size)
{
    return ctx_get(md5_layout, ctx, buf, size);
}

int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text)
{
    return ctx_set<pl_md5_ctx>(md5_layout, ctx, text, NULL);
}

int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *buf, size_t size)
{
    return ctx_get(sha1_layout, ctx, buf, size);
}

int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text)
{
    return ctx_set<pl_sha1_ctx>(sha1_layout, ctx, text, NULL);
}

int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *buf, size_t size)
{
    return ctx_get(sha256_layout, ctx, buf, size);
}

int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text)
{
    return ctx_set<pl_sha256_ctx>(sha256_layout, ctx, text, sha256_ok);
}

int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *buf, size_t size)
{
    return ctx_get(sha512_layout, ctx, buf, size);
}

int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text)
{
    return ctx_set<pl_sha512_ctx>(sha512_layout, ctx, text, NULL);
}

int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *buf, size_t size)
{
    return ctx_get(sm3_layout, ctx, buf, size);
}

int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text)
{
    return ctx_set<pl_sm3_ctx>(sm3_layout, ctx, text, NULL);
}
