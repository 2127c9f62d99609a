// The cache "cache_wfile": the overlay of one raw device, with its blocks in
// a cache file or in memory (layout in qvi.h).
//
// Reads of uncached blocks go to the raw device, whose error passes through
// unchanged. The first write into a block copies the whole raw block once
// (a write that covers the block skips that copy); a block's index entry is
// set, in memory and in the file, only after its whole copy is in place,
// so a failed fill or write leaves the block uncached.
//
// Index entries are read without a lock and set with release order, so the
// reader that sees an entry sees the block behind it; fills and writes are
// made under the cache's lock. A cache that cannot be written (a read-only
// open of a cache file, or of none) never fills from reads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "qvi.h"

struct qvi_wcache {
    uint8_t cache_read;
    pl_err *err;
    void *raw;
    os_file *file;
    qvi_head head;
    uint8_t memory;
    uint8_t head_pending;
    uint8_t read_only;
    int8_t endian;
    uint64_t *index;
    uint64_t max_size;
    uint64_t filled;
    uint64_t count;
    uint8_t *block_buf;
    // Beside those: where the next block copy goes in the file, the cache
    // path for messages, and the lock fills and writes are made under.
    int64_t file_end;
    char *path;
    os_mutex *lock;
};

namespace {

const qvi_raw_ops *g_raw;

// Caches being opened on this thread, nested through their raw devices: a
// project whose raw device leads back to itself would otherwise recurse
// until the stack runs out.
thread_local int t_depth;

const char magic_le[4] = {'Q', 'V', 'I', '0'};
const char magic_be[4] = {'Q', 'V', 'I', '1'};

// ---- byte order ------------------------------------------------------------------------
void put_uint(uint8_t *p, uint64_t v, int bytes, bool be)
{
    for (int i = 0; i < bytes; i++) p[be ? bytes - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_uint(const uint8_t *p, int bytes, bool be)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(p[be ? bytes - 1 - i : i]) << (8 * i);
    return v;
}

void encode_head(const qvi_head &h, bool be, uint8_t out[QVI_HEAD_SIZE])
{
    memcpy(out, h.magic, 4);
    put_uint(out + 4, h.major, 2, be);
    put_uint(out + 6, h.minor, 2, be);
    put_uint(out + 8, h.sector, 4, be);
    put_uint(out + 12, h.block, 4, be);
    put_uint(out + 16, h.raw_size, 8, be);
}

// ---- index entries ---------------------------------------------------------------------
uint64_t entry_get(const qvi_wcache *c, uint64_t b)
{
    return std::atomic_ref<uint64_t>(c->index[b]).load(std::memory_order_acquire);
}

void entry_set(qvi_wcache *c, uint64_t b, uint64_t v)
{
    std::atomic_ref<uint64_t>(c->index[b]).store(v, std::memory_order_release);
}

// What read-fill has added, read outside the lock it grows under.
uint64_t filled_get(qvi_wcache *c)
{
    return std::atomic_ref<uint64_t>(c->filled).load(std::memory_order_relaxed);
}

// ---- errors ----------------------------------------------------------------------------
// The status code of an errno value (-1 for one without a code).
int errno_code(int eno)
{
    int code = os_verr_get(eno);
    return code == 0 ? -1 : code;
}

int fail_disk_full(qvi_wcache *c, pl_err *err)
{
    (void)c;
    PL_ERR_SET(err, -152, "Disk is full.");
    return -1;
}

// A failed cache-file write: logged with the system's reason, -152.
int write_failed(qvi_wcache *c, pl_err *err)
{
    qvi_log(LOG2_ERR | LOG2_ERRNO, "pwrit error: ");
    return fail_disk_full(c, err);
}

// The raw device answered less than asked: its own error passes through.
int raw_failed(qvi_wcache *c, pl_err *err, int64_t got, int64_t len, int64_t offset)
{
    pl_err e{};
    if (got < 0) g_raw->error(c->raw, &e);
    if (got >= 0 || e.code == 0)
        PL_ERR_SET(&e, -110, "raw device read %lld of %lld bytes at offset=%lld", (long long)std::max<int64_t>(got, 0),
                   (long long)len, (long long)offset);
    pl_err_copy(err, &e);
    return -1;
}

// ---- geometry --------------------------------------------------------------------------
// Bytes of the raw device that block b holds (the last block may be short).
int64_t block_len(const qvi_wcache *c, uint64_t b)
{
    uint64_t start = b * c->head.block;
    return static_cast<int64_t>(std::min<uint64_t>(c->head.block, c->head.raw_size - start));
}

// Offset and length inside the raw size, sector-aligned; a request that
// ends at the raw size may have any length.
bool request_ok(qvi_wcache *c, int64_t len, int64_t offset)
{
    const auto size = static_cast<int64_t>(c->head.raw_size);
    const int64_t sector = c->head.sector;
    if (offset < 0 || len < 0 || offset > size || len > size - offset) {
        PL_ERR_SET(c->err, -2, "offset=%lld len=%lld outside the raw size %lld: Invalid parameter.", (long long)offset,
                   (long long)len, (long long)size);
        return false;
    }
    if (offset % sector != 0 || (len % sector != 0 && offset + len != size)) {
        PL_ERR_SET(c->err, -2, "offset=%lld len=%lld not aligned to sector_size=%lld: Invalid parameter.",
                   (long long)offset, (long long)len, (long long)sector);
        return false;
    }
    return true;
}

bool writable(const qvi_wcache *c)
{
    return c->memory || (c->file && !c->read_only);
}

// ---- writing the cache file --------------------------------------------------------------
bool pwrit_all(os_file *f, const void *buf, int64_t len, int64_t offset)
{
    int64_t n = os_file_pwrit(f, buf, len, offset);
    if (n == len) return true;
    if (n >= 0) errno = ENOSPC;
    return false;
}

// Header and an index of zeros, written with the first block.
int write_head(qvi_wcache *c, pl_err *err)
{
    constexpr size_t chunk = 65536;
    std::unique_ptr<uint8_t, void (*)(void *)> buf(static_cast<uint8_t *>(os_zalloc(chunk)), os_free);
    if (!buf) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return -1;
    }
    encode_head(c->head, c->endian == 1, buf.get());
    const int64_t total = QVI_HEAD_SIZE + static_cast<int64_t>(c->count) * 8;
    for (int64_t at = 0; at < total;) {
        int64_t n = std::min<int64_t>(chunk, total - at);
        if (!pwrit_all(c->file, buf.get(), n, at)) return write_failed(c, err);
        if (at == 0) memset(buf.get(), 0, QVI_HEAD_SIZE);
        at += n;
    }
    c->head_pending = 0;
    return 0;
}

// Makes the copy of block b: the raw block with len bytes of data put at
// in (data may be NULL for a copy of the raw bytes alone), then its entry.
// Called under the lock.
int add_block(qvi_wcache *c, uint64_t b, const uint8_t *data, int64_t in, int64_t len, pl_err *err)
{
    const int64_t raw_len = block_len(c, b);
    const int64_t start = static_cast<int64_t>(b * c->head.block);
    const bool covers = data && in == 0 && len == raw_len;
    if (c->memory) {
        auto *p = static_cast<uint8_t *>(os_malloc(c->head.block));
        if (!p) {
            qvi_log(LOG2_ERR, "malloc %d failed\n", (int)c->head.block);
            return fail_disk_full(c, err);
        }
        if (!covers) {
            int64_t got = g_raw->pread(c->raw, p, raw_len, start);
            if (got != raw_len) {
                os_free(p);
                return raw_failed(c, err, got, raw_len, start);
            }
        }
        memset(p + raw_len, 0, static_cast<size_t>(c->head.block - raw_len));
        if (data) memcpy(p + in, data, static_cast<size_t>(len));
        entry_set(c, b, reinterpret_cast<uintptr_t>(p));
        return 0;
    }
    if (c->head_pending && write_head(c, err) != 0) return -1;
    const int64_t at = c->file_end;
    if (!os_file_ftruncate(c->file, at + c->head.block)) {
        qvi_log(LOG2_ERR | LOG2_ERRNO, "ftruncate error: ");
        return fail_disk_full(c, err);
    }
    const uint8_t *copy = data;
    if (!covers) {
        int64_t got = g_raw->pread(c->raw, c->block_buf, raw_len, start);
        if (got != raw_len) {
            os_file_ftruncate(c->file, at);
            return raw_failed(c, err, got, raw_len, start);
        }
        if (data) memcpy(c->block_buf + in, data, static_cast<size_t>(len));
        copy = c->block_buf;
    }
    uint8_t ent[8];
    put_uint(ent, static_cast<uint64_t>(at), 8, c->endian == 1);
    if (!pwrit_all(c->file, copy, raw_len, at) || !pwrit_all(c->file, ent, 8, QVI_HEAD_SIZE + 8 * static_cast<int64_t>(b))) {
        int eno = errno;
        // Not taken: the next block goes where this one would have.
        os_file_ftruncate(c->file, at);
        errno = eno;
        return write_failed(c, err);
    }
    c->file_end = at + c->head.block;
    entry_set(c, b, static_cast<uint64_t>(at));
    return 0;
}

// Read-fill of block b after a read from the raw device; whole holds the
// block's raw bytes when the read covered them. Failures are only logged:
// the read itself has its data.
void fill_block(qvi_wcache *c, uint64_t b, const uint8_t *whole)
{
    mutex_lock(c->lock);
    if (entry_get(c, b) == 0 && (c->max_size == 0 || c->filled < c->max_size)) {
        pl_err e{};
        if (add_block(c, b, whole, 0, whole ? block_len(c, b) : 0, &e) == 0)
            std::atomic_ref<uint64_t>(c->filled).store(c->filled + c->head.block, std::memory_order_relaxed);
        else
            qvi_log(LOG2_WARN, "read-fill of block %llu failed: %s\n", (unsigned long long)b, pl_err_msg(&e));
    }
    mutex_unlock(c->lock);
}

// ---- open ----------------------------------------------------------------------------------
struct open_work {
    char url[URL_MAX_LEN];
    char shown[URL_MAX_LEN];
    char path[PL_PATH_MAX];
    char base[PL_PATH_MAX];
    char tmp[PL_PATH_MAX];
    pl_err err;
};

struct cache_close {
    void operator()(qvi_wcache *c) const { libfcache_close(c); }
};
using cache_ptr = std::unique_ptr<qvi_wcache, cache_close>;

// The items the raw device must not see: the cache's own, and those the
// outer device applies (flags, window, cipher).
const char *const raw_drop_keys[] = {"wcache", "wcache_read", "wcache_max_size", "flags",
                                     "sector_off", "vol_idx", "alg", "key"};

// Step 1: the raw device's URL.
int raw_url(const qvi_cache_param *p, open_work *w)
{
    if (p->proj_path) {
        // A relative raw_file is taken from the project file's folder.
        str_safecopy2(w->base, sizeof(w->base), p->proj_path);
        path_dirname(w->base);
        if (path_is_absolute(p->raw_url)) w->base[0] = '\0';
        bool fits = str_sprintf_s(w->url, sizeof(w->url), "%s%s", w->base, p->raw_url) < static_cast<int>(sizeof(w->url));
        if (!fits || (p->proj_query[0] && url_add_query(w->url, p->proj_query) != 0)) {
            PL_ERR_SET(p->err, -2, "raw_file of [%s] too long", p->proj_path);
            return -1;
        }
        char shown_q[URL_MAX_LEN];
        char q[URL_MAX_LEN];
        str_sprintf_s(q, sizeof(q), "?%s", p->proj_query);
        qvi_log(LOG2_DBG, "raw_file=[%s] param=[%s]\n", url_safe_hide_fmt(p->raw_url, w->shown),
                p->proj_query[0] ? url_safe_hide_fmt(q, shown_q) : "");
    } else if (str_safecopy(w->url, sizeof(w->url), p->raw_url) != 0) {
        PL_ERR_SET(p->err, -2, "device URL too long");
        return -1;
    }
    qvi_url_drop_items(w->url, raw_drop_keys, sizeof(raw_drop_keys) / sizeof(raw_drop_keys[0]), false);
    url_safe_hide_fmt(w->url, w->shown);
    qvi_log(LOG2_DBG, "url=[%s]\n", w->shown);
    return 0;
}

// Step 2: the raw device, read-only.
int open_raw(qvi_wcache *c, const qvi_cache_param *p, open_work *w)
{
    if (t_depth >= QVI_CHAIN_MAX) {
        PL_ERR_SET(p->err, -2, "[%s]: more than %d caches over one another", w->shown, QVI_CHAIN_MAX);
        return -1;
    }
    const uint32_t flags = (p->flags & ~0x3Fu) | OS_FILE_RDONLY;
    t_depth++;
    c->raw = g_raw->open(w->url, flags, p->abort, &w->err);
    t_depth--;
    if (!c->raw) {
        qvi_log(LOG2_ERR, "bd_open2s url=%s oflag=0x%x error: %s\n", w->shown, flags, pl_err_msg(&w->err));
        pl_err_copy(p->err, &w->err);
        return -1;
    }
    int64_t size = 0;
    int32_t sector = 0;
    if (g_raw->info(c->raw, &size, &sector, p->err) != 0) return -1;
    if (size < 0) {
        PL_ERR_SET(p->err, -2, "[%s] has no size", w->shown);
        return -1;
    }
    c->head.raw_size = static_cast<uint64_t>(size);
    c->head.sector = static_cast<uint32_t>(sector);
    return 0;
}

// Step 4: the cache file's path in w->path; relative paths stay inside
// their folder (QV_CACHE, or the project's).
int cache_path(const qvi_cache_param *p, open_work *w)
{
    if (str_expand_pct_vars_s(p->cache_file, w->path, sizeof(w->path)) != 0) {
        PL_ERR_SET(p->err, -2, "cache_file=[%s] too long", p->cache_file);
        return -1;
    }
    if (!w->path[0]) {
        // A project names its raw device by raw_file, a wcache URL by itself.
        if (qvi_cache_name(p->proj_path ? p->raw_url : p->dev_url, w->path, sizeof(w->path)) != 0) {
            PL_ERR_SET(p->err, -2, "device URL too long for a cache name");
            return -1;
        }
        qvi_log(LOG2_DBG, "cache_file= use default\n");
    }
    path_normalize(w->path);
    qvi_log(LOG2_DBG, "cache_file_2=[%s]\n", w->path);
    if (!path_is_absolute(w->path)) {
        const char *dir;
        if (p->proj_path) {
            str_safecopy2(w->base, sizeof(w->base), p->proj_path);
            dir = path_dirname(w->base);
        } else {
            dir = os_getenv("QV_CACHE");
            if (!dir || !dir[0]) {
                PL_ERR_SET(p->err, -2, "cache_file=[%s] is relative: give an absolute path or set QV_CACHE", w->path);
                return -1;
            }
            qvi_log(LOG2_DBG, "t_path=[%s]\n", dir);
        }
        if (path_collapse_dots(w->tmp, sizeof(w->tmp), w->path) != 0 || strcmp(w->tmp, "..") == 0 ||
            strncmp(w->tmp, "../", 3) == 0) {
            PL_ERR_SET(p->err, -2, "cache_file=[%s] leaves the folder [%s]", w->path, dir);
            return -1;
        }
        const char *fmt = p->proj_path ? "%s%s" : "%s\\%s";
        if (str_sprintf_s(w->path, sizeof(w->path), fmt, dir, w->tmp) >= static_cast<int>(sizeof(w->path))) {
            PL_ERR_SET(p->err, -2, "cache_file=[%s] too long", w->tmp);
            return -1;
        }
        path_normalize(w->path);
    }
    // The project file is the cache path with ".qvi": it would be written
    // over the cache.
    if (str_iendswith(w->path, ".qvi")) {
        PL_ERR_SET(p->err, -2, "cache_file=[%s] must not end in .qvi", w->path);
        return -1;
    }
    return 0;
}

int errno_fail(pl_err *err, const char *fmt, const char *path)
{
    int eno = errno;
    char text[256];
    PL_ERR_SET(err, errno_code(eno), fmt, path, os_errno_str_r(eno, text, sizeof(text)));
    return -1;
}

// Step 6: the cache file (none for a read-only open of a missing one).
int open_file(qvi_wcache *c, const qvi_cache_param *p, const char *path)
{
    if (os_is_dir(path) == 1) {
        qvi_log(LOG2_ERR, "cache_file=[%s] is_dir\n", path);
        PL_ERR_SET(p->err, -2, "cache_file=[%s] is_dir", path);
        return -1;
    }
    uint32_t flags = OS_FILE_RDWR;
    if (!(p->flags & (OS_FILE_WRONLY | OS_FILE_RDWR))) {
        flags = 0x201;
        c->read_only = 1;
    }
    if (os_is_file(path) == -1) {
        if (c->read_only) return 0;
        flags |= OS_FILE_CREATE;
        os_mkdirs_parent(path);
    }
    c->file = os_file_open(path, flags);
    if (!c->file) {
        int eno = errno;
        qvi_log(LOG2_ERR | LOG2_ERRNO, "os_file_open url=%s oflag=0x%x error: ", path, flags);
        errno = eno;
        return errno_fail(p->err, "open %s failed [%s]", path);
    }
    return 0;
}

// Step 7: header and index of an existing cache file of size bytes.
int read_cache(qvi_wcache *c, int64_t size, uint64_t raw_size)
{
    uint8_t h[QVI_HEAD_SIZE];
    int64_t n = os_file_pread(c->file, h, sizeof(h), 0);
    if (n < 0) {
        int eno = errno;
        qvi_log(LOG2_ERR | LOG2_ERRNO, "os_file_pread url=%s error: ", c->path);
        errno = eno;
        return errno_fail(c->err, "read [%s] failed [%s]", c->path);
    }
    if (n < QVI_HEAD_SIZE) {
        PL_ERR_SET(c->err, -147, "[%s] invalid head", c->path);
        return -1;
    }
    if (memcmp(h, magic_le, 4) == 0) {
        c->endian = 0;
    } else if (memcmp(h, magic_be, 4) == 0) {
        c->endian = 1;
    } else {
        PL_ERR_SET(c->err, -3, "[%s] invalid magic", c->path);
        return -1;
    }
    qvi_log(LOG2_DBG, "endian=%d\n", c->endian);
    const bool be = c->endian == 1;
    memcpy(c->head.magic, h, 4);
    c->head.major = static_cast<uint16_t>(get_uint(h + 4, 2, be));
    c->head.minor = static_cast<uint16_t>(get_uint(h + 6, 2, be));
    c->head.sector = static_cast<uint32_t>(get_uint(h + 8, 4, be));
    c->head.block = static_cast<uint32_t>(get_uint(h + 12, 4, be));
    c->head.raw_size = get_uint(h + 16, 8, be);
    if (c->head.raw_size != raw_size) {
        PL_ERR_SET(c->err, -11, "[%s] mismatch file_size", c->path);
        return -1;
    }
    // A header that cannot describe a cache: every length below is taken
    // from it.
    const uint32_t s = c->head.sector;
    const uint32_t blk = c->head.block;
    if ((s != 512 && s != 1024 && s != 2048 && s != 4096) || blk == 0 || blk % s != 0 || blk > QVI_BLOCK_MAX) {
        PL_ERR_SET(c->err, -147, "[%s] invalid head: sector_size=%u block_size=%u", c->path, s, blk);
        return -1;
    }
    c->count = raw_size / blk + (raw_size % blk != 0);
    const int64_t index_end = QVI_HEAD_SIZE + static_cast<int64_t>(c->count) * 8;
    if (index_end > size) {
        PL_ERR_SET(c->err, -147, "[%s] invalid head_2", c->path);
        return -1;
    }
    const size_t blen = c->count * 8;
    c->index = static_cast<uint64_t *>(os_malloc(std::max<size_t>(blen, 8)));
    if (!c->index) {
        qvi_log(LOG2_ERR, "malloc blen=%zu alloc failed\n", blen);
        PL_ERR_SET(c->err, -8, "Memory allocation failed.");
        return -1;
    }
    n = os_file_pread(c->file, c->index, static_cast<int64_t>(blen), QVI_HEAD_SIZE);
    if (n < 0) return errno_fail(c->err, "read [%s] failed [%s]", c->path);
    if (n < static_cast<int64_t>(blen)) {
        PL_ERR_SET(c->err, -147, "[%s] invalid head_2", c->path);
        return -1;
    }
    // An entry into the header or the index would have the next write go
    // over them; one past the end would read what is not there.
    for (uint64_t b = 0; b < c->count; b++) {
        uint64_t e = get_uint(reinterpret_cast<const uint8_t *>(&c->index[b]), 8, be);
        c->index[b] = e;
        if (e != 0 && (e < static_cast<uint64_t>(index_end) || size < static_cast<int64_t>(blk) ||
                       e > static_cast<uint64_t>(size - blk))) {
            PL_ERR_SET(c->err, -147, "[%s] invalid index entry %llu=%llu", c->path, (unsigned long long)b,
                       (unsigned long long)e);
            return -1;
        }
    }
    c->file_end = size;
    return 0;
}

}  // namespace

void qvi_cache_ops_init(const qvi_raw_ops *raw)
{
    g_raw = raw;
}

qvi_wcache *libfcache_open(const qvi_cache_param *p)
{
    chk_assert_ret(p && p->raw_url && p->dev_url && p->cache_file && p->proj_query && p->err, nullptr);
    qvi_log(LOG2_DBG, "==>\n");
    if (!g_raw) {
        PL_ERR_SET(p->err, -37, "the image cache has no access to raw devices");
        return nullptr;
    }
    std::unique_ptr<open_work, void (*)(void *)> w(static_cast<open_work *>(os_malloc(sizeof(open_work))), os_free);
    cache_ptr c(static_cast<qvi_wcache *>(os_zalloc(sizeof(qvi_wcache))));
    if (!w || !c) {
        PL_ERR_SET(p->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    c->err = p->err;
    c->endian = -1;
    w->err = pl_err{};
    if (raw_url(p, w.get()) != 0 || open_raw(c.get(), p, w.get()) != 0) return nullptr;

    qvi_log(LOG2_DBG, "cache_file=[%s]\n", p->cache_file);
    c->memory = strcmp(p->cache_file, QVI_MEMORY) == 0;
    int64_t size = 0;
    if (!c->memory) {
        if (cache_path(p, w.get()) != 0) return nullptr;
        c->path = os_strdup(w->path);
        if (!c->path) {
            PL_ERR_SET(p->err, -8, "Memory allocation failed.");
            return nullptr;
        }
        if (open_file(c.get(), p, w->path) != 0) return nullptr;
        if (c->file) {
            size = os_file_size(c->file);
            if (size < 0) {
                errno_fail(p->err, "read [%s] failed [%s]", c->path);
                return nullptr;
            }
        }
    }
    const uint64_t raw_size = c->head.raw_size;
    if (size > 0) {
        if (read_cache(c.get(), size, raw_size) != 0) return nullptr;
    } else {
        // A new cache: made with its first write.
        memcpy(c->head.magic, magic_le, 4);
        c->head.major = 1;
        c->head.minor = 0;
        c->head.block = QVI_BLOCK_SIZE;
        c->endian = 0;
        c->count = raw_size / QVI_BLOCK_SIZE + (raw_size % QVI_BLOCK_SIZE != 0);
        c->head_pending = c->file != nullptr;
        c->file_end = QVI_HEAD_SIZE + static_cast<int64_t>(c->count) * 8;
        const size_t blen = c->count * 8;
        c->index = static_cast<uint64_t *>(os_zalloc(std::max<size_t>(blen, 8)));
        if (!c->index) {
            qvi_log(LOG2_ERR, "malloc blen=%zu alloc failed\n", blen);
            PL_ERR_SET(p->err, -8, "Memory allocation failed.");
            return nullptr;
        }
    }
    if (!c->memory) {
        c->block_buf = static_cast<uint8_t *>(os_malloc_align(c->head.block, 4096));
        if (!c->block_buf) {
            PL_ERR_SET(p->err, -8, "Memory allocation failed.");
            return nullptr;
        }
    }
    c->lock = mutex_malloc();
    if (!c->lock) {
        PL_ERR_SET(p->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    c->max_size = p->max_size;
    c->cache_read = p->cache_read;
    if (c->cache_read && !writable(c.get())) {
        qvi_log(LOG2_DBG, "wcache_read ignored: the cache is opened read-only\n");
        c->cache_read = 0;
    }
    qvi_log(LOG2_DBG, "cache_read=%d block_size=%d\n", c->cache_read, (int)c->head.block);

    // Step 5, once the cache stands: a failed open writes nothing.
    if (!p->proj_path && !c->memory) {
        // The project's name: the cache file's extension (of its name only)
        // replaced by ".qvi".
        str_safecopy2(w->base, sizeof(w->base), c->path);
        char *name = path_basename(w->base);
        char *dot = strrchr(name, '.');
        if (dot) *dot = '\0';
        str_safecopy2(w->tmp, sizeof(w->tmp), p->dev_url);
        if (str_safecat(w->base, sizeof(w->base), ".qvi") != 0 || qvi_proj_raw_file(w->tmp, sizeof(w->tmp)) != 0 ||
            qvi_create_wcache_proj(w->base, w->tmp, c->path) != 0)
            qvi_log(LOG2_ERR | LOG2_ERRNO, "qvi_create_wcache_proj error: ");
        qvi_log(LOG2_DBG, "cache_file_real=[%s]\n", c->path);
    }
    return c.release();
}

int libfcache_close(qvi_wcache *c)
{
    if (!c) return 0;
    if (c->raw) g_raw->close(c->raw);
    if (c->file) os_file_close(c->file);
    if (c->index && c->memory)
        for (uint64_t b = 0; b < c->count; b++)
            if (c->index[b]) os_free(reinterpret_cast<void *>(static_cast<uintptr_t>(c->index[b])));
    os_free(c->index);
    if (c->block_buf) os_free_align(c->block_buf);
    if (c->lock) mutex_free(c->lock);
    os_free(c->path);
    os_free(c);
    return 0;
}

int64_t libfcache_get_size(qvi_wcache *c)
{
    return static_cast<int64_t>(c->head.raw_size);
}

int32_t libfcache_get_sector_size(qvi_wcache *c)
{
    return static_cast<int32_t>(c->head.sector);
}

int64_t libfcache_pread(qvi_wcache *c, void *buf, int64_t len, int64_t offset)
{
    if (!request_ok(c, len, offset)) return -1;
    auto *out = static_cast<uint8_t *>(buf);
    const int64_t blk = c->head.block;
    for (int64_t done = 0; done < len;) {
        const int64_t at = offset + done;
        const auto b = static_cast<uint64_t>(at / blk);
        const int64_t in = at % blk;
        const int64_t n = std::min(len - done, blk - in);
        const uint64_t e = entry_get(c, b);
        if (e == 0) {
            int64_t got = g_raw->pread(c->raw, out + done, n, at);
            if (got != n) return raw_failed(c, c->err, got, n, at);
            if (c->cache_read && (c->max_size == 0 || filled_get(c) < c->max_size))
                fill_block(c, b, in == 0 && n == block_len(c, b) ? out + done : nullptr);
        } else if (c->memory) {
            memcpy(out + done, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(e)) + in, static_cast<size_t>(n));
        } else {
            int64_t got = os_file_pread(c->file, out + done, n, static_cast<int64_t>(e) + in);
            if (got != n) {
                qvi_log(LOG2_ERR | LOG2_ERRNO, "pread offset=%llilen=%d rlen=%d  error: ",
                        (long long)(static_cast<int64_t>(e) + in), (int)n, (int)got);
                PL_ERR_SET(c->err, -258, "%s", verr2str(-258));
                return -1;
            }
        }
        done += n;
    }
    return len;
}

int64_t libfcache_pwrite(qvi_wcache *c, const void *buf, int64_t len, int64_t offset)
{
    if (!request_ok(c, len, offset)) return -1;
    if (!writable(c)) {
        PL_ERR_SET(c->err, -149, "[%s] is opened read-only: The specified file is read only.",
                   c->path ? c->path : "cache");
        return -1;
    }
    const auto *in_buf = static_cast<const uint8_t *>(buf);
    const int64_t blk = c->head.block;
    int rc = 0;
    mutex_lock(c->lock);
    for (int64_t done = 0; done < len && rc == 0;) {
        const int64_t at = offset + done;
        const auto b = static_cast<uint64_t>(at / blk);
        const int64_t in = at % blk;
        const int64_t n = std::min(len - done, blk - in);
        const uint64_t e = entry_get(c, b);
        if (e == 0) {
            rc = add_block(c, b, in_buf + done, in, n, c->err);
        } else if (c->memory) {
            memcpy(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(e)) + in, in_buf + done, static_cast<size_t>(n));
        } else if (!pwrit_all(c->file, in_buf + done, n, static_cast<int64_t>(e) + in)) {
            rc = write_failed(c, c->err);
        }
        done += n;
    }
    mutex_unlock(c->lock);
    return rc == 0 ? len : -1;
}

int libfcache_fsync(qvi_wcache *c)
{
    if (!c->file) return 0;
    if (os_file_fsync(c->file)) return 0;
    return errno_fail(c->err, "fsync [%s] failed [%s]", c->path);
}

const qvi_cache_ops *qvi_wfile_ops(void)
{
    static const qvi_cache_ops ops = {
        .name = QVI_PROJ_TYPE, .open = libfcache_open, .close = libfcache_close,
        .size = libfcache_get_size, .sector_size = libfcache_get_sector_size,
        .pread = libfcache_pread, .pwrite = libfcache_pwrite, .fsync = libfcache_fsync,
    };
    return &ops;
}
