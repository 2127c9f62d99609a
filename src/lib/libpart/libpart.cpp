// The probe: opens the device, asks the table readers in their order and
// fills the table; the volume lookup of the block layer's hook.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "part_int.h"

namespace {

// The index is the libpart_kind value, so the order here must follow that enum, from 0 for a plain
// volume to 5 for DVH.
const char *const kind_names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};

// Readers in probing order; the first that leaves volumes decides the kind
// (the DOS reader sets MBR or GPT itself).
struct part_reader {
    // PART_FAIL ends the whole probe; after any other result the volume count in the context
    // decides whether the next reader is tried.
    int (*get)(part_ctx *c);
    int32_t kind;
    const char *fail_text;
};
const part_reader readers[] = {
    {dvh_get_parts, LIBPART_DVH, "dvh_get_parts failed\n"},
    {amiga_get_parts, LIBPART_AMIGA, "amiga_get_parts failed\n"},
    {apple_get_parts, LIBPART_APPLE, "apple_get_parts failed\n"},
    {dos_get_parts, -1, "dos_get_parts failed\n"},
};

// Frees the context on every way out of the probe, including whatever volumes a failed reader had
// already added.
struct ctx_free {
    void operator()(part_ctx *c) const
    {
        bd_close(c->dev);
        os_free(c->buf);
        os_free(c->vols);
        os_free(c);
    }
};
using ctx_ptr = std::unique_ptr<part_ctx, ctx_free>;

// Smallest s for which 1 << s reaches v: 512 gives 9, 4096 gives 12, and 0 or 1 gives 0.
int shift_of(uint32_t v)
{
    int s = 0;
    while ((1u << s) < v) s++;
    return s;
}

// Opens and sizes the device; 0, or -1 with err filled.
int ctx_open(part_ctx *c, const char *url, uint32_t flags, bd_dev_info *info, pl_err *err)
{
    pl_err e{};
    c->dev = bd_open2s(url, flags, nullptr, &e);
    if (!c->dev) {
        // The buffer serves the log line alone, so when it cannot be allocated only that line is
        // lost and the open error is still passed on.
        std::unique_ptr<char[]> shown(new (std::nothrow) char[URL_MAX_LEN]);
        if (shown) part_log(LOG2_DBG, "open [%s] error: %s\n", url_safe_hide_fmt(url, shown.get()), pl_err_msg(&e));
        pl_err_copy(err, &e);
        return -1;
    }
    if (bd_info(c->dev, info) != 0) {
        pl_err_copy(err, &c->dev->err);
        return -1;
    }
    if (info->size < info->sector) {
        part_log(LOG2_DBG, "size=%llu sector_bytes=%u\n", (unsigned long long)info->size, (unsigned)info->sector);
        PL_ERR_SET(err, -1, "invalid image file size");
        return -1;
    }
    c->size = info->size;
    c->sector = static_cast<uint32_t>(info->sector);
    c->sector_shift = shift_of(c->sector);
    c->buf = static_cast<uint8_t *>(os_zalloc(c->sector));
    if (!c->buf) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return -1;
    }
    c->last_ebr = -1;
    return 0;
}

}  // namespace

// Gives 0 for a full read, 1 for a range outside the device with c->err left alone, and PART_FAIL
// with c->err filled when the device returns fewer bytes than asked. Comparing off with size - len
// avoids the overflow that off + len could have: with size 1000 and len 512 the last accepted
// offset is 488.
int part_read(part_ctx *c, int64_t off, void *buf, int64_t len)
{
    if (off < 0 || len < 0 || off > c->size - len) return 1;
    if (bd_pread_buf(c->dev, buf, len, off) == len) return 0;
    pl_err_copy(&c->err, &c->dev->err);
    return PART_FAIL;
}

// Appends one volume, with start and length in sectors. Growing moves the array, so a pointer into
// c->vols must not be kept across this call.
int part_add(part_ctx *c, uint64_t start, uint64_t length, const char *name)
{
    if (c->count == c->cap) {
        // Capacity goes 16, 32, 64 and so on; when doubling would pass INT32_MAX it becomes 0,
        // which takes the same path as a failed allocation and leaves the old array in place.
        int32_t cap = c->cap == 0 ? 16 : c->cap <= INT32_MAX / 2 ? c->cap * 2 : 0;
        auto *v = cap ? static_cast<libpart_entry *>(os_malloc(static_cast<size_t>(cap) * sizeof(libpart_entry)))
                      : nullptr;
        if (!v) {
            PL_ERR_SET(&c->err, -8, "Memory allocation failed.");
            return PART_FAIL;
        }
        if (c->count) memcpy(v, c->vols, static_cast<size_t>(c->count) * sizeof(libpart_entry));
        os_free(c->vols);
        c->vols = v;
        c->cap = cap;
    }
    libpart_entry &e = c->vols[c->count++];
    e.start = start;
    e.length = length;
    str_safecopy2(e.name, sizeof(e.name), name ? name : "");
    return 0;
}

// Logs and stores the formatted reason, cut to PL_ERR_MSG_SIZE, and returns PART_FAIL so that a
// reader can return this call directly.
int part_bad(part_ctx *c, const char *fmt, ...)
{
    char text[PL_ERR_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    part_log(LOG2_DBG, "%s\n", text);
    PL_ERR_SET(&c->err, -2, "%s", text);
    return PART_FAIL;
}

const char *libpart_kind_name(int32_t kind)
{
    return kind >= 0 && kind < static_cast<int32_t>(sizeof(kind_names) / sizeof(kind_names[0])) ? kind_names[kind]
                                                                                                 : "UNKOWN";
}

int libpart_get_flags(const char *url, uint32_t flags, libpart_table *table, pl_err *err)
{
    chk_assert_ret(url && table && err, -1);
    // Cleared before anything can fail, so a failed probe leaves null vols and a count of 0.
    memset(table, 0, sizeof(*table));
    table->kind_name = libpart_kind_name(LIBPART_VOLUME);
    ctx_ptr c(static_cast<part_ctx *>(os_zalloc(sizeof(part_ctx))));
    if (!c) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return -1;
    }
    bd_dev_info info;
    if (ctx_open(c.get(), url, OS_FILE_RDONLY | (flags & BD_OPEN_PROBE), &info, err) != 0) return -1;

    // The placeholder memory device holds no data to read a table from.
    if (c->dev->drv->id != BD_DRV_KMEM) {
        for (const part_reader &r : readers) {
            if (r.get(c.get()) == PART_FAIL) {
                part_log(LOG2_DBG, "%s", r.fail_text);
                pl_err_copy(err, &c->err);
                return -2;
            }
            // The count decides, not the return value: the Amiga reader may return PART_NONE at a
            // bad link after adding volumes, and those still win.
            if (c->count == 0) continue;
            if (r.kind >= 0) c->kind = r.kind;
            break;
        }
    }
    // The division drops a partial last sector: 1000000 bytes in 512-byte sectors give 1953
    // sectors.
    if (c->count == 0) {
        c->kind = LIBPART_VOLUME;
        if (part_add(c.get(), 0, static_cast<uint64_t>(c->size) / c->sector, "disk or volume") != 0) {
            pl_err_copy(err, &c->err);
            return -1;
        }
    }
    for (int32_t i = 0; i < c->count; i++)
        part_log(LOG2_DBG, "vol %d start=%llu length=%llu name=[%s]\n", i + 1, (unsigned long long)c->vols[i].start,
                 (unsigned long long)c->vols[i].length, c->vols[i].name);

    table->vols = c->vols;
    table->count = c->count;
    table->size = c->size;
    table->sector = static_cast<int32_t>(c->sector);
    table->kind = c->kind;
    table->kind_name = libpart_kind_name(c->kind);
    str_safecopy2(table->info, sizeof(table->info), info.info);
    // The table owns the array from here; without this reset ctx_free would free it on return.
    c->vols = nullptr;
    return 0;
}

int libpart_get(const char *url, libpart_table *table, pl_err *err)
{
    return libpart_get_flags(url, BD_OPEN_PROBE, table, err);
}

void libpart_free_vols(libpart_table *table)
{
    if (!table) return;
    os_free(table->vols);
    table->vols = nullptr;
    table->count = 0;
}

int libpart_get_vol(const char *url, uint32_t flags, int idx, int64_t *start, int64_t *len, pl_err *err)
{
    chk_assert_ret(url && start && len && err, -1);
    libpart_table t;
    if (libpart_get_flags(url, flags, &t, err) != 0) {
        // A caller that sees -1 must find a reason in err, so a failure that left code 0 gets a
        // general one.
        if (err->code == 0) PL_ERR_SET(err, -2, "no partition table read");
        return -1;
    }
    int rc = -1;
    // The probe adds a whole-device volume when no reader finds any, so t.count is at least 1 here
    // and index 1 is accepted even without a table.
    if (idx < 1 || idx > t.count) {
        PL_ERR_SET(err, -2, "vol_idx=%d valid values: 1-%d", idx, t.count);
    } else {
        const libpart_entry &v = t.vols[idx - 1];
        uint64_t s, l;
        // Each product is checked twice because the results are signed: 2^54 sectors of 512 bytes
        // make 2^63, which fits uint64_t but not int64_t. The outputs are written only once both
        // values pass.
        if (__builtin_mul_overflow(v.start, static_cast<uint64_t>(t.sector), &s) || s > INT64_MAX ||
            __builtin_mul_overflow(v.length, static_cast<uint64_t>(t.sector), &l) || l > INT64_MAX) {
            PL_ERR_SET(err, -2, "vol_idx=%d [start=%llu length=%llu sectors of %d bytes] lies past 2^63 bytes", idx,
                       (unsigned long long)v.start, (unsigned long long)v.length, t.sector);
        } else {
            *start = static_cast<int64_t>(s);
            *len = static_cast<int64_t>(l);
            rc = 0;
        }
    }
    libpart_free_vols(&t);
    return rc;
}
