// Record schemas: "name-type" entries separated by ",", the string entry
// naming several fields joined by "|". A descriptor reads a record's
// fields by index or name; string fields after the first are found by
// walking the record's texts, never beyond the record's length.
#include <cstring>
#include <string_view>

#include "bsv.h"

// A schema text is parsed twice by value_get_info, first to count the fields and then to fill the
// array that bsv_value_init sized from that count. Number fields have offsets fixed by the schema,
// while later string fields are located anew in each record. Lookup by name turns into an index
// and goes through bsv_value_get. Reading also writes to the descriptor (last_rec and string
// offsets), so threads that share one need a lock of their own.
#define bsv_log(level, ...) log2_printf(NULL, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

struct bsv_type_row {
    const char *word;
    int32_t type;
    int32_t size;
};
static const bsv_type_row bsv_type_rows[] = {
    {"u8", VALUE_TYPE_U8, 1},
    {"u16", VALUE_TYPE_U16, 2},
    {"u32", VALUE_TYPE_U32, 4},
    {"u64", VALUE_TYPE_U64, 8},
    {"str", VALUE_TYPE_STRING, -1},
};

static void val_set(bsv_val *v, std::string_view name, int32_t type, int32_t size, int32_t offset)
{
    // A name longer than 31 bytes is cut to leave room for the NUL. The view is not NUL-ended,
    // hence the copy by length.
    size_t n = name.size() < sizeof v->name - 1 ? name.size() : sizeof v->name - 1;
    memcpy(v->name, name.data(), n);
    v->name[n] = 0;
    v->type = type;
    v->size = size;
    v->offset = offset;
}

// Both passes run the same code, so the count and the filled entries agree. For
// "sec-u64,usec-u32,tag|msg-str" the offsets are 0, 8, 12 and -1, and the result is 4.
int value_get_info(bsv_value *ctx, const char *schema)
{
    if (!schema) return -1;
    std::string_view rest = schema;
    int count = 0;
    int32_t offset = 0;
    if (ctx) ctx->str_idx = -1;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        size_t dash = entry.find('-');
        // An empty schema or a trailing comma also ends here, since an empty entry has no dash.
        if (dash == std::string_view::npos) {
            bsv_log(LOG2_ERR, "buf=[%.*s] info=[%s] error\n", (int)entry.size(), entry.data(), schema);
            return -1;
        }
        std::string_view name = entry.substr(0, dash), word = entry.substr(dash + 1);
        const bsv_type_row *row = NULL;
        for (const bsv_type_row &r : bsv_type_rows)
            if (word == r.word) row = &r;
        if (!row) {
            bsv_log(LOG2_ERR, "type=[%.*s] error\n", (int)word.size(), word.data());
            return -1;
        }
        if (row->type != VALUE_TYPE_STRING) {
            if (ctx) val_set(&ctx->val[count], name, row->type, row->size, offset);
            offset += row->size;
            count++;
        } else {
            bool first = true;
            for (;;) {
                size_t bar = name.find('|');
                if (ctx) {
                    if (first && ctx->str_idx < 0) ctx->str_idx = count;
                    // Only the first string field starts at a place the schema alone can tell. The
                    // others depend on the lengths of the texts before them and keep -1 until
                    // value_str passes them.
                    val_set(&ctx->val[count], name.substr(0, bar), VALUE_TYPE_STRING, -1,
                            first && ctx->str_idx == count ? offset : -1);
                }
                first = false;
                count++;
                if (bar == std::string_view::npos) break;
                name = name.substr(bar + 1);
            }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return count;
}

bsv_value *bsv_value_init(const char *schema, int swap)
{
    int n = value_get_info(NULL, schema);
    if (n < 0) {
        bsv_log(LOG2_DBG, "value_get_info failed\n");
        return NULL;
    }
    bsv_value *ctx = (bsv_value *)os_zalloc(sizeof *ctx);
    if (!ctx) return NULL;
    // The map is set up before the first jump to fail, because bsv_value_exit tears it down on
    // that path too.
    str_map_init(&ctx->names, STR_MAP_KEY_COPY);
    ctx->schema = os_strdup(schema);
    ctx->val = (bsv_val *)os_zalloc(sizeof(bsv_val) * (size_t)(n ? n : 1));
    ctx->swap = swap;
    if (!ctx->schema || !ctx->val || value_get_info(ctx, schema) != n) goto fail;
    ctx->count_idx = n;
    // Index + 1 is stored so that field 0 differs from the 0 of a name not found.
    for (int i = 0; i < n; i++)
        if (str_map_add(&ctx->names, ctx->val[i].name, (const void *)(intptr_t)(i + 1)) != 0) goto fail;
    str_map_sort(&ctx->names);
    return ctx;
fail:
    bsv_value_exit(ctx);
    return NULL;
}

void bsv_value_exit(bsv_value *ctx)
{
    pl_assert(ctx!=NULL);
    str_map_exit(&ctx->names);
    os_free(ctx->val);
    os_free(ctx->schema);
    os_free(ctx);
}

// Address of string field idx inside rec, or NULL when the record ends
// before that text does. The walk notes the offsets it finds.
static const char *value_str(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    const char *base = (const char *)rec;
    int first = ctx->str_idx;
    if (first < 0 || idx < first) return NULL;
    int64_t off = ctx->val[first].offset;
    // Each call walks again from the first string, as offsets noted for another record may not fit
    // this one. In a log record the tag starts at 21; with "disk" there, its NUL is at 25 and
    // tid_name starts at 26.
    for (int i = first;; i++) {
        if (off < 0 || (size_t)off >= len) return NULL;
        ctx->val[i].offset = (int32_t)off;
        const char *end = (const char *)memchr(base + off, 0, len - (size_t)off);
        // A text whose NUL is not within len is refused, so a returned address can be read as a C
        // string without leaving the record.
        if (!end) return NULL;
        if (i == idx) return base + off;
        off = end - base + 1;
    }
}

static uint64_t value_num(const bsv_value *ctx, const void *rec, size_t len, int idx)
{
    const bsv_val &v = ctx->val[idx];
    // The whole number must lie inside the record: a u32 at offset 8 needs at least 12 bytes. A
    // short record gives 0, which the caller cannot tell from a stored zero.
    if (v.offset < 0 || (size_t)v.offset + (size_t)v.size > len) return 0;
    switch (v.type) {
    case VALUE_TYPE_U8: return ((const uint8_t *)rec)[v.offset];
    case VALUE_TYPE_U16: return mem_endian_get16(ctx->swap, rec, (size_t)v.offset);
    case VALUE_TYPE_U32: return mem_endian_get32(ctx->swap, rec, (size_t)v.offset);
    case VALUE_TYPE_U64: return mem_endian_get64(ctx->swap, rec, (size_t)v.offset);
    default: return 0;
    }
}

uint64_t bsv_value_get(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    chk_assert_ret(ctx != NULL && rec != NULL, 0);
    chk_assert_ret(idx<ctx->count_idx, 0);
    if (idx < 0) return 0;
    ctx->last_rec = rec;
    // The address points into rec itself, not to a copy, so it is good only while the record's
    // memory is.
    if (ctx->val[idx].type == VALUE_TYPE_STRING) return (uint64_t)(uintptr_t)value_str(ctx, rec, len, idx);
    return value_num(ctx, rec, len, idx);
}

uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    // Keeps the low 32 bits: a u64 field holding 0x100000005 reads as 5.
    return (uint32_t)bsv_value_get_u64(ctx, rec, len, idx);
}

uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, size_t len, int idx)
{
    chk_assert_ret(ctx != NULL && rec != NULL, 0);
    chk_assert_ret(idx < ctx->count_idx, 0);
    if (idx < 0) return 0;
    // Unlike bsv_value_get, string fields are refused here, so an address is never handed out as a
    // number.
    chk_assert_ret(ctx->val[idx].type!=VALUE_TYPE_STRING, 0);
    ctx->last_rec = rec;
    return value_num(ctx, rec, len, idx);
}

int bsv_value_get_by_name(bsv_value *ctx, const void *rec, size_t len, const char *name, bsv_field *out)
{
    chk_assert_ret(ctx != NULL && name != NULL && out != NULL, -1);
    intptr_t at = (intptr_t)str_map_get(&ctx->names, name);
    if (at <= 0) return -1;
    int idx = (int)(at - 1);
    out->type = ctx->val[idx].type;
    out->num = 0;
    out->str = NULL;
    // The result stays 0 even when the record is too short for the field: num is then 0 or str
    // NULL. Only an unknown name or a failed argument check gives -1.
    uint64_t v = bsv_value_get(ctx, rec, len, idx);
    if (out->type == VALUE_TYPE_STRING)
        out->str = (const char *)(uintptr_t)v;
    else
        out->num = v;
    return 0;
}
