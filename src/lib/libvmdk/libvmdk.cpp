// The stream-optimized VMDK writer (layout and contract in vmdk.h).
//
// A grain's table entry is set only after its whole record is in the file,
// and a grain whose record failed stays buffered with entry 0, so the next
// write, the close or a resume writes it again. The header at close never
// names a resume offset that covers a grain not written.
//
// Grains are deflated in slots, each with a zlib stream and an output
// buffer of its own; the whole grains of one call fill the slots, the
// caller's thread and the pool's workers take them one at a time until
// none is left (a worker held up elsewhere delays one grain, not the
// batch), and the records are then written in grain order from the
// caller's thread. Records, tables, descriptor and header all go out with
// positioned writes.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "vmdk.h"

namespace {

constexpr uint64_t SECTOR_LIMIT = uint64_t{1} << 32;  // sector numbers of the format are 32-bit
constexpr int32_t SLOTS_MIN = 16;                     // the grains of a 1 MiB write in one batch
constexpr int32_t SLOTS_MAX = 64;
constexpr int32_t THREADS_MAX = 32;
constexpr const char *POOL_NAME = "vmdk_thread_pool";

// One grain on its way to the file.
struct vmdk_slot {
    z_stream zs;
    bool z_ready;
    uint8_t *out;          // marker room, then the zlib stream, then padding
    uint32_t out_size;
    int64_t grain;         // index in the virtual disk
    const uint8_t *src;    // the grain's bytes: the caller's buffer or the grain buffer
    uint32_t len;
    uint32_t clen;         // zlib stream length
    bool zero;             // all bytes zero: no record
    int rc;                // 0, or which zlib call failed
};

enum slot_rc { SLOT_OK = 0, SLOT_RESET_FAILED = 1, SLOT_DEFLATE_FAILED = 2 };

// The batch being deflated. Tickets count grains over all batches; the
// state word holds the batch's end ticket (high half) and the next ticket
// (low half), so a worker that comes late finds nothing left to take, or
// takes a grain of the batch that is running, never one twice.
struct vmdk_batch {
    std::atomic<uint64_t> state;
    uint32_t base;                // the batch's first ticket
    std::atomic<int32_t> done;    // grains of the batch deflated
    int32_t count;
    pcond *all_done;              // signalled by whoever deflates the last grain
    vmdk_slot *slots;
};

}  // namespace

struct vmdk_writer {
    // header values
    uint32_t version;
    uint32_t flags;
    uint32_t gtes_per_gt;
    uint16_t compress_alg;
    uint8_t unclean;
    uint64_t capacity;
    uint64_t grain_sectors;
    uint64_t desc_offset;
    uint64_t desc_sectors;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t overhead;
    // resume state of an existing header
    uint64_t resume_offset;
    uint32_t stored_next_free;
    int32_t stored_level;
    // table geometry
    uint64_t total_grains;
    uint32_t gt_count;
    uint32_t gd_sectors;
    uint32_t gt_sectors;
    uint64_t full_grains;
    uint32_t last_grain_bytes;
    // directory sectors, then every grain table
    uint8_t *tables;
    size_t tables_size;
    uint8_t *gt;
    uint64_t gd_sector;
    uint64_t gt_sector;
    // Where the next record goes. The format keeps it in 32 bits; it is
    // held wider so the check against that limit cannot wrap.
    uint64_t next_free;
    // deflate
    bool z_ready;
    vmdk_slot *slots;
    int32_t nslots;
    int32_t nbatch;        // slots filled for the batch being gathered
    thread_pool *pool;     // NULL: deflate on the caller's thread
    int32_t nthreads;      // deflating threads, the caller's included
    vmdk_batch batch;
    // file
    os_file *file;
    char *path;            // normalised, new images only
    pl_err *err;
    // the buffered grain
    uint8_t *grain;
    int64_t cur_grain;     // -1 none
    uint32_t valid_start;
    uint32_t valid_end;
    bool grain_queued;     // the grain buffer is in the batch being gathered
    // state
    bool is_new;
    bool finished;
    bool read_only;
    uint64_t grain_bytes;
    int64_t fsize;
    int64_t w_offset;
    int32_t level;
    uint32_t cid;
    uint32_t long_id[3];
};

namespace {

// ---- byte order --------------------------------------------------------------------------
void put_le(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

uint64_t div_up(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

bool pow2(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// ---- errors ----------------------------------------------------------------------------------
// The parcel from errno: its status code and text (the system's text for
// an errno without a code).
int errno_fail(pl_err *err, int eno)
{
    int code = os_verr_get(eno);
    if (code == 0 || code == -1) {
        char text[256];
        PL_ERR_SET(err, -1, "%s", eno ? os_errno_str_r(eno, text, sizeof(text)) : "i/o error");
    } else {
        PL_ERR_SET(err, code, "%s", verr2str(code));
    }
    return -1;
}

int bad_head(pl_err *err, const char *what)
{
    PL_ERR_SET(err, -147, "Invalid file head data. (%s)", what);
    return -1;
}

// ---- file i/o -----------------------------------------------------------------------------------
int safe_write(vmdk_writer *w, const void *data, size_t len, uint64_t offset)
{
    errno = 0;
    int64_t n = os_file_pwrit(w->file, data, static_cast<int64_t>(len), static_cast<int64_t>(offset));
    if (n == static_cast<int64_t>(len)) return 0;
    if (n < 0) return errno_fail(w->err, errno);
    vmdk_log(LOG2_ERR, "Short write. Disk full?\n");
    PL_ERR_SET(w->err, -152, "Short write. Disk full?");
    return -1;
}

int safe_pread(vmdk_writer *w, void *buf, size_t len, uint64_t offset)
{
    size_t done = 0;
    auto *p = static_cast<uint8_t *>(buf);
    while (done < len) {
        errno = 0;
        int64_t n = os_file_pread(w->file, p + done, static_cast<int64_t>(len - done),
                                  static_cast<int64_t>(offset + done));
        if (n < 0) return errno_fail(w->err, errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == len) return 0;
    vmdk_log(LOG2_ERR, "Short read, %zu instead of %zu\n", done, len);
    PL_ERR_SET(w->err, -147, "Short read, %zu instead of %zu", done, len);
    return -1;
}

// ---- tables ---------------------------------------------------------------------------------------
uint32_t entry_get(const vmdk_writer *w, int64_t g)
{
    return static_cast<uint32_t>(get_le(w->gt + 4 * g, 4));
}

void entry_set(vmdk_writer *w, int64_t g, uint32_t sector)
{
    put_le(w->gt + 4 * g, sector, 4);
}

uint32_t grain_len(const vmdk_writer *w, int64_t g)
{
    return static_cast<uint64_t>(g) < w->full_grains ? static_cast<uint32_t>(w->grain_bytes) : w->last_grain_bytes;
}

// Geometry of the tables from capacity, grain size and entries per table,
// and the zeroed table buffer.
int init_tables(vmdk_writer *w)
{
    if (w->grain_sectors < 1 || w->grain_sectors > VMDK_GRAIN_SECTORS || !pow2(w->grain_sectors))
        return bad_head(w->err, "grain size");
    if (w->gtes_per_gt < 128 || !pow2(w->gtes_per_gt)) return bad_head(w->err, "entries per grain table");
    w->grain_bytes = w->grain_sectors * VMDK_SECTOR;
    w->full_grains = w->capacity / w->grain_sectors;
    w->last_grain_bytes = static_cast<uint32_t>((w->capacity % w->grain_sectors) * VMDK_SECTOR);
    w->total_grains = w->full_grains + (w->last_grain_bytes != 0);
    uint64_t gts = div_up(w->total_grains, w->gtes_per_gt);
    uint64_t gt_sectors = div_up(uint64_t{w->gtes_per_gt} * 4, VMDK_SECTOR);
    uint64_t gd_sectors = div_up(gts * 4, VMDK_SECTOR);
    // The table buffer is held in memory whole: a count no sector number
    // can address is refused before anything is allocated.
    if (gts > UINT32_MAX || gt_sectors > UINT32_MAX || gd_sectors > UINT32_MAX ||
        gts * gt_sectors + gd_sectors >= SECTOR_LIMIT)
        return bad_head(w->err, "grain tables too large");
    w->gt_count = static_cast<uint32_t>(gts);
    w->gt_sectors = static_cast<uint32_t>(gt_sectors);
    w->gd_sectors = static_cast<uint32_t>(gd_sectors);
    uint64_t bytes = (gts * gt_sectors + gd_sectors) * VMDK_SECTOR;
    if (bytes > SIZE_MAX) return bad_head(w->err, "grain tables too large");
    w->tables_size = static_cast<size_t>(bytes);
    w->tables = static_cast<uint8_t *>(os_zalloc(w->tables_size));
    if (!w->tables) {
        PL_ERR_SET(w->err, -8, "Memory allocation failed.");
        return -1;
    }
    w->gt = w->tables + size_t{w->gd_sectors} * VMDK_SECTOR;
    return 0;
}

// ---- deflate ---------------------------------------------------------------------------------------
int32_t pick_threads(int32_t n)
{
    if (n <= 0) n = std::max(os_cpu_count(), 1);
    return std::min(n, THREADS_MAX);
}

int init_zlib(vmdk_writer *w)
{
    w->grain = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(w->grain_bytes)));
    w->cur_grain = -1;
    w->nslots = w->nthreads == 1 ? 1 : std::clamp(2 * w->nthreads, SLOTS_MIN, SLOTS_MAX);
    w->slots = static_cast<vmdk_slot *>(os_calloc(static_cast<size_t>(w->nslots), sizeof(vmdk_slot)));
    if (!w->grain || !w->slots) goto nomem;
    for (int32_t i = 0; i < w->nslots; i++) {
        vmdk_slot *s = &w->slots[i];
        if (deflateInit(&s->zs, w->level) != Z_OK) goto nomem;
        s->z_ready = true;
        uLong bound = deflateBound(&s->zs, static_cast<uLong>(w->grain_bytes));
        uint64_t size = (uint64_t{bound} + VMDK_MARKER_SIZE + VMDK_SECTOR - 1) / VMDK_SECTOR * VMDK_SECTOR;
        if (size > UINT32_MAX) goto nomem;
        s->out_size = static_cast<uint32_t>(size);
        s->out = static_cast<uint8_t *>(os_malloc(s->out_size));
        if (!s->out) goto nomem;
    }
    w->batch.slots = w->slots;
    if (w->nthreads > 1) {
        // The caller's thread deflates too.
        thread_pool_param prm{w->nthreads - 1, POOL_NAME, nullptr};
        w->batch.all_done = pcond_new();
        if (w->batch.all_done) w->pool = thread_pool_init(&prm);
        if (!w->pool) vmdk_log(LOG2_WARN, "thread_pool_init failed: grains are deflated on one thread\n");
    }
    w->z_ready = true;
    return 0;
nomem:
    PL_ERR_SET(w->err, -8, "Memory allocation failed.");
    return -1;
}

void deflate_task(void *arg)
{
    auto *s = static_cast<vmdk_slot *>(arg);
    s->zero = mem_is_fill(s->src, 0, s->len) != 0;
    if (s->zero) return;
    if (deflateReset(&s->zs) != Z_OK) {
        s->rc = SLOT_RESET_FAILED;
        return;
    }
    s->zs.next_in = const_cast<Bytef *>(s->src);
    s->zs.avail_in = s->len;
    s->zs.next_out = s->out + VMDK_MARKER_SIZE;
    s->zs.avail_out = s->out_size - VMDK_MARKER_SIZE;
    if (deflate(&s->zs, Z_FINISH) != Z_STREAM_END) {
        s->rc = SLOT_DEFLATE_FAILED;
        return;
    }
    s->clen = s->out_size - VMDK_MARKER_SIZE - s->zs.avail_out;
    s->rc = SLOT_OK;
}

// Takes the batch's grains one at a time until none is left.
void batch_take(vmdk_batch *b)
{
    uint64_t st = b->state.load(std::memory_order_acquire);
    for (;;) {
        uint32_t next = static_cast<uint32_t>(st), end = static_cast<uint32_t>(st >> 32);
        if (next == end) return;
        if (!b->state.compare_exchange_weak(st, st + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        // The batch cannot change before this grain is counted done; once
        // it is, the caller may start the next one.
        const int32_t count = b->count;
        deflate_task(&b->slots[next - b->base]);
        if (b->done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) pcond_signal(b->all_done);
        st = b->state.load(std::memory_order_acquire);
    }
}

void batch_task(void *arg)
{
    batch_take(static_cast<vmdk_batch *>(arg));
}

void deflate_batch(vmdk_writer *w, int32_t n)
{
    if (!w->pool || n == 1) {
        for (int32_t i = 0; i < n; i++) deflate_task(&w->slots[i]);
        return;
    }
    vmdk_batch *b = &w->batch;
    uint32_t base = static_cast<uint32_t>(b->state.load(std::memory_order_relaxed));
    // Tickets start again from 0 long before they would wrap, once no
    // worker is left that could still look at the old ones.
    if (base >= 0x80000000u) {
        thread_pool_wait_idle(w->pool, -1);
        base = 0;
    }
    b->base = base;
    b->count = n;
    b->done.store(0, std::memory_order_relaxed);
    pcond_reset(b->all_done);
    // Publishes the slots with the new end ticket.
    b->state.store(uint64_t{base + static_cast<uint32_t>(n)} << 32 | base, std::memory_order_release);
    int32_t helpers = std::min(n - 1, w->nthreads - 1);
    for (int32_t i = 0; i < helpers; i++) thead_ctx_create(w->pool, batch_task, b);
    batch_take(b);
    while (b->done.load(std::memory_order_acquire) != n) pcond_wait(b->all_done, 1);
}

// Writes one deflated grain's record and then sets its entry.
int write_slot(vmdk_writer *w, vmdk_slot *s)
{
    if (s->rc == SLOT_RESET_FAILED) {
        vmdk_log(LOG2_ERR, "DeflateReset failed\n");
        PL_ERR_SET(w->err, -1, "grain %lld: DeflateReset failed", static_cast<long long>(s->grain));
        return -1;
    }
    if (s->rc == SLOT_DEFLATE_FAILED) {
        vmdk_log(LOG2_ERR, "Deflate failed\n");
        PL_ERR_SET(w->err, -1, "grain %lld: Deflate failed", static_cast<long long>(s->grain));
        return -1;
    }
    if (entry_get(w, s->grain) != 0) {
        vmdk_log(LOG2_ERR, "Cannot update already written grain\n");
        PL_ERR_SET(w->err, -1, "grain %lld: Cannot update already written grain", static_cast<long long>(s->grain));
        return -1;
    }
    if (s->zero) return 0;
    uint32_t rec = (VMDK_MARKER_SIZE + s->clen + VMDK_SECTOR - 1) / VMDK_SECTOR * VMDK_SECTOR;
    uint64_t nsec = rec / VMDK_SECTOR;
    // The next free sector after this record must still be a 32-bit number.
    if (w->next_free + nsec >= SECTOR_LIMIT) {
        vmdk_log(LOG2_ERR, "grain %lld at sector %llu + %llu: past the 32-bit sector limit\n",
                 static_cast<long long>(s->grain), static_cast<unsigned long long>(w->next_free),
                 static_cast<unsigned long long>(nsec));
        PL_ERR_SET(w->err, -1, "grain %lld: the image would reach past sector %llu, which VMDK cannot address",
                   static_cast<long long>(s->grain), static_cast<unsigned long long>(SECTOR_LIMIT - 1));
        return -1;
    }
    put_le(s->out, static_cast<uint64_t>(s->grain) * w->grain_sectors, 8);
    put_le(s->out + 8, s->clen, 4);
    memset(s->out + VMDK_MARKER_SIZE + s->clen, 0, rec - VMDK_MARKER_SIZE - s->clen);
    if (safe_write(w, s->out, rec, w->next_free * VMDK_SECTOR) != 0) return -1;
    entry_set(w, s->grain, static_cast<uint32_t>(w->next_free));
    w->next_free += nsec;
    return 0;
}

int64_t grain_end(const vmdk_writer *w, int64_t g, uint32_t len)
{
    return std::min<int64_t>(g * static_cast<int64_t>(w->grain_bytes) + len, w->fsize);
}

// Deflates the gathered grains and writes their records in grain order;
// the write offset follows every grain taken. A grain whose record fails
// becomes the buffered grain (entry 0, written again later), and the
// grains after it are not taken.
int run_batch(vmdk_writer *w)
{
    int32_t n = w->nbatch;
    if (n == 0) return 0;
    w->nbatch = 0;
    deflate_batch(w, n);
    for (int32_t i = 0; i < n; i++) {
        vmdk_slot *s = &w->slots[i];
        if (write_slot(w, s) != 0) {
            if (s->src != w->grain) memcpy(w->grain, s->src, s->len);
            w->cur_grain = s->grain;
            w->valid_start = 0;
            w->valid_end = s->len;
            w->grain_queued = false;
            w->w_offset = std::max(w->w_offset, grain_end(w, s->grain, s->len));
            return -1;
        }
        if (s->src == w->grain) {
            w->cur_grain = -1;
            w->grain_queued = false;
        }
        w->w_offset = std::max(w->w_offset, grain_end(w, s->grain, s->len));
    }
    return 0;
}

int queue_grain(vmdk_writer *w, int64_t g, const uint8_t *src, uint32_t len)
{
    vmdk_slot *s = &w->slots[w->nbatch++];
    s->grain = g;
    s->src = src;
    s->len = len;
    s->clen = 0;
    s->zero = false;
    s->rc = SLOT_OK;
    if (src == w->grain) w->grain_queued = true;
    return w->nbatch == w->nslots ? run_batch(w) : 0;
}

// The buffered grain made whole: zeros where nothing was written, for a
// grain that has no record yet.
int fill_grain(vmdk_writer *w)
{
    uint32_t len = grain_len(w, w->cur_grain);
    if (w->valid_start == 0 && w->valid_end >= len) return 0;
    if (entry_get(w, w->cur_grain) != 0) {
        vmdk_log(LOG2_ERR, "Unimplemented read-modify-write.\n");
        PL_ERR_SET(w->err, -37, "grain %lld: Unimplemented read-modify-write.", static_cast<long long>(w->cur_grain));
        return -1;
    }
    if (w->valid_end <= w->valid_start) {
        memset(w->grain, 0, len);
    } else {
        memset(w->grain, 0, w->valid_start);
        memset(w->grain + w->valid_end, 0, len - w->valid_end);
    }
    w->valid_start = 0;
    w->valid_end = len;
    return 0;
}

int flush_grain(vmdk_writer *w)
{
    if (w->cur_grain < 0 || w->valid_end <= w->valid_start) return 0;
    if (w->grain_queued) return run_batch(w);
    if (run_batch(w) != 0) return -1;
    if (fill_grain(w) != 0) return -1;
    if (queue_grain(w, w->cur_grain, w->grain, w->valid_end) != 0) return -1;
    return run_batch(w);
}

// ---- header and descriptor ----------------------------------------------------------------------
void encode_head(const vmdk_writer *w, bool finished, uint64_t resume, uint32_t next_free, uint8_t h[VMDK_HEAD_SIZE])
{
    memset(h, 0, VMDK_HEAD_SIZE);
    memcpy(h, finished ? "KDMV" : "kdmv", 4);
    put_le(h + 4, w->version, 4);
    put_le(h + 8, w->flags, 4);
    put_le(h + 12, w->capacity, 8);
    put_le(h + 20, w->grain_sectors, 8);
    put_le(h + 28, w->desc_offset, 8);
    put_le(h + 36, w->desc_sectors, 8);
    put_le(h + 44, w->gtes_per_gt, 4);
    put_le(h + 48, w->rgd_offset, 8);
    put_le(h + 56, w->gd_offset, 8);
    put_le(h + 64, w->overhead, 8);
    h[72] = w->unclean;
    h[73] = 0x0A;
    h[74] = 0x20;
    h[75] = 0x0D;
    h[76] = 0x0A;
    put_le(h + 77, w->compress_alg, 2);
    put_le(h + VMDK_RESUME_AT, resume, 8);
    put_le(h + VMDK_NEXT_FREE_AT, next_free, 4);
    h[VMDK_LEVEL_AT] = static_cast<uint8_t>(w->level);
}

uint32_t cylinders(uint64_t capacity)
{
    if (capacity > VMDK_CYL_MAX_SECTORS) return 65535;
    return static_cast<uint32_t>(div_up(capacity, 16065));
}

// The descriptor text; its length, or -1 when it does not fit size.
int build_descriptor(const vmdk_writer *w, char *out, size_t size)
{
    int n = str_sprintf_s(out, size,
                          "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
                          "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
                          "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\n"
                          "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%u\"\n"
                          "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
                          "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\nddb.toolsVersion = \"%s\"",
                          w->cid, static_cast<unsigned long long>(w->capacity), path_basename(w->path), w->long_id[0],
                          w->long_id[1], w->long_id[2], w->cid, cylinders(w->capacity), "2147483647");
    return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

// The content id is never one of the two largest 32-bit values.
int draw_ids(vmdk_writer *w)
{
    uint32_t v[4];
    do {
        if (rand_get_secure(v, sizeof(v)) != 0) {
            PL_ERR_SET(w->err, -1, "no random content id: the system's random source failed");
            return -1;
        }
    } while (v[0] >= 0xFFFFFFFEu);
    w->cid = v[0];
    memcpy(w->long_id, v + 1, sizeof(w->long_id));
    return 0;
}

// A name the descriptor carries between double quotes on one line.
bool name_fits_descriptor(const char *name)
{
    if (!*name) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p < 0x20 || *p == '"' || *p == 0x7F) return false;
    return true;
}

// ---- open --------------------------------------------------------------------------------------------
int init_new_head(vmdk_writer *w, const char *path)
{
    w->path = os_strdup(path);
    if (!w->path) {
        PL_ERR_SET(w->err, -8, "Memory allocation failed.");
        return -1;
    }
    path_normalize(w->path);
    if (!name_fits_descriptor(path_basename(w->path))) {
        PL_ERR_SET(w->err, -2, "[%s]: an image name must not hold double quotes or control characters",
                   path_basename(w->path));
        return -1;
    }
    w->version = VMDK_VERSION;
    w->flags = VMDK_FLAGS;
    w->gtes_per_gt = VMDK_GT_ENTRIES;
    w->compress_alg = VMDK_COMPRESS_DEFLATE;
    w->grain_sectors = VMDK_GRAIN_SECTORS;
    w->capacity = div_up(static_cast<uint64_t>(w->fsize), VMDK_SECTOR);
    if (init_tables(w) != 0) return -1;
    w->desc_offset = VMDK_DESC_OFFSET;
    w->desc_sectors = VMDK_DESC_SECTORS;
    w->gd_offset = w->gd_sector = VMDK_DESC_OFFSET + VMDK_DESC_SECTORS;
    w->gt_sector = w->gd_sector + w->gd_sectors;
    for (uint32_t i = 0; i < w->gt_count; i++)
        put_le(w->tables + 4 * size_t{i}, w->gt_sector + uint64_t{i} * w->gt_sectors, 4);
    w->overhead = w->next_free = w->gt_sector + uint64_t{w->gt_count} * w->gt_sectors;
    char desc[VMDK_DESC_SECTORS * VMDK_SECTOR];
    if (draw_ids(w) != 0) return -1;
    if (build_descriptor(w, desc, sizeof(desc)) < 0) {
        PL_ERR_SET(w->err, -2, "[%s]: the descriptor does not fit its %d sectors", path_basename(w->path),
                   VMDK_DESC_SECTORS);
        return -1;
    }
    if (init_zlib(w) != 0) return -1;
    w->is_new = true;
    w->w_offset = 0;
    return 0;
}

int init_old_head(vmdk_writer *w, int64_t file_size)
{
    uint8_t h[VMDK_HEAD_SIZE];
    if (safe_pread(w, h, sizeof(h), 0) != 0) return -1;
    if (memcmp(h, "KDMV", 4) == 0) {
        w->finished = true;
    } else if (memcmp(h, "kdmv", 4) != 0) {
        PL_ERR_SET(w->err, -147, "Invalid file head data. (magic %02x %02x %02x %02x is neither KDMV nor kdmv: "
                   "not an image this writer closed)", h[0], h[1], h[2], h[3]);
        return -1;
    }
    w->version = static_cast<uint32_t>(get_le(h + 4, 4));
    w->flags = static_cast<uint32_t>(get_le(h + 8, 4));
    if (w->version > VMDK_VERSION) return bad_head(w->err, "version above 3");
    if (w->flags > VMDK_FLAGS_MAX) return bad_head(w->err, "unknown flags");
    if ((w->flags & VMDK_FLAG_NL_CHECK) && !(h[73] == 0x0A && h[74] == 0x20 && h[75] == 0x0D && h[76] == 0x0A))
        return bad_head(w->err, "line-end check characters");
    if ((w->flags & VMDK_FLAG_MARKERS) && !(w->flags & VMDK_FLAG_COMPRESSED))
        return bad_head(w->err, "grain markers without compressed grains");
    w->capacity = get_le(h + 12, 8);
    w->grain_sectors = get_le(h + 20, 8);
    w->desc_offset = get_le(h + 28, 8);
    w->desc_sectors = get_le(h + 36, 8);
    w->gtes_per_gt = static_cast<uint32_t>(get_le(h + 44, 4));
    w->rgd_offset = get_le(h + 48, 8);
    w->gd_offset = get_le(h + 56, 8);
    w->overhead = get_le(h + 64, 8);
    w->unclean = h[72];
    w->compress_alg = static_cast<uint16_t>(get_le(h + 77, 2));
    w->resume_offset = get_le(h + VMDK_RESUME_AT, 8);
    w->stored_next_free = static_cast<uint32_t>(get_le(h + VMDK_NEXT_FREE_AT, 4));
    w->stored_level = h[VMDK_LEVEL_AT];

    // The capacity is fsize rounded up to whole sectors.
    uint64_t want = div_up(static_cast<uint64_t>(w->fsize), VMDK_SECTOR);
    if (w->capacity != want) {
        vmdk_log(LOG2_ERR, "n_fize=%ld != o_fize=%ld\n", static_cast<long>(w->fsize), static_cast<long>(w->capacity));
        PL_ERR_SET(w->err, -2, "n_fize=%ld != o_fize=%ld: the image holds %llu sectors, fsize=%lld needs %llu",
                   static_cast<long>(w->fsize), static_cast<long>(w->capacity),
                   static_cast<unsigned long long>(w->capacity), static_cast<long long>(w->fsize),
                   static_cast<unsigned long long>(want));
        return -1;
    }
    if (w->resume_offset >= static_cast<uint64_t>(w->fsize)) {
        vmdk_log(LOG2_ERR, "w_offset=%ld > o_fize=%ld\n", static_cast<long>(w->resume_offset),
                 static_cast<long>(w->capacity));
        PL_ERR_SET(w->err, -2, "w_offset=%ld > o_fize=%ld: the resume offset lies past the image's end",
                   static_cast<long>(w->resume_offset), static_cast<long>(w->capacity));
        return -1;
    }
    if (w->stored_level > VMDK_LEVEL_MAX) return bad_head(w->err, "deflate level");
    if (w->level != w->stored_level) {
        vmdk_log(LOG2_WARN, "zflag=%d !=old_zflag=%d\n", w->level, w->stored_level);
        w->level = w->stored_level;
    }
    if (w->desc_sectors >= SECTOR_LIMIT) return bad_head(w->err, "descriptor size");
    if (init_tables(w) != 0) return -1;
    w->gd_sector = w->desc_sectors + 1;
    w->gt_sector = w->gd_sector + w->gd_sectors;
    const uint64_t file_sectors = static_cast<uint64_t>(file_size) / VMDK_SECTOR;
    const uint64_t tables_end = w->gt_sector + uint64_t{w->gt_count} * w->gt_sectors;
    if (tables_end > file_sectors) return bad_head(w->err, "grain tables past the file's end");
    if (!w->finished) {
        // Only a resume state this writer could have left is continued.
        if ((w->flags & (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS)) != (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS) ||
            w->compress_alg != VMDK_COMPRESS_DEFLATE)
            return bad_head(w->err, "an unfinished image without compressed grains and markers");
        if (w->desc_offset != VMDK_DESC_OFFSET || w->gd_offset != w->gd_sector)
            return bad_head(w->err, "descriptor or grain directory not where this writer puts them");
        if (w->resume_offset % w->grain_bytes != 0) return bad_head(w->err, "resume offset not a whole number of grains");
        if (w->overhead < tables_end || w->stored_next_free < w->overhead || w->stored_next_free > file_sectors)
            return bad_head(w->err, "next free sector outside the overhead and the file's end");
    }
    if (safe_pread(w, w->tables, w->tables_size, w->gd_sector * VMDK_SECTOR) != 0) return -1;
    if (w->finished) {
        // Every write is refused or answers 0; nothing is changed.
        w->w_offset = w->fsize;
        return 0;
    }
    // Grains at or past the resume point are written again: an entry left
    // there by a close that did not get to its header is dropped.
    for (uint64_t g = w->resume_offset / w->grain_bytes; g < w->total_grains; g++) entry_set(w, static_cast<int64_t>(g), 0);
    w->w_offset = static_cast<int64_t>(w->resume_offset);
    w->next_free = w->stored_next_free;
    return init_zlib(w);
}

void writer_free(vmdk_writer *w)
{
    if (w->pool) thread_ctx_exit(w->pool);
    if (w->batch.all_done) pcond_free(w->batch.all_done);
    if (w->slots) {
        for (int32_t i = 0; i < w->nslots; i++) {
            if (w->slots[i].z_ready) deflateEnd(&w->slots[i].zs);
            os_free(w->slots[i].out);
        }
        os_free(w->slots);
    }
    os_free(w->grain);
    os_free(w->tables);
    os_free(w->path);
    w->~vmdk_writer();
    os_free(w);
}

// Closes the file; false with the parcel filled when the close failed.
bool close_file(vmdk_writer *w)
{
    if (!w->file) return true;
    errno = 0;
    bool ok = os_file_close(w->file);
    int eno = errno;
    w->file = nullptr;
    if (!ok) errno_fail(w->err, eno);
    return ok;
}

bool sync_file(vmdk_writer *w)
{
    errno = 0;
    if (os_file_fsync(w->file)) return true;
    errno_fail(w->err, errno);
    return false;
}

}  // namespace

vmdk_writer *vmdk_open2(const char *url, uint32_t flags, pl_err *err, int32_t nthreads)
{
    chk_assert_ret(url && err, nullptr);
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0 || !path[0]) {
        PL_ERR_SET(err, -2, "%s", verr2str(-2));
        return nullptr;
    }
    int64_t fsize = url_get_query_int64(url, "fsize", 0);
    int sector = url_get_query_int(url, "sector_size", VMDK_SECTOR);
    int level = url_get_query_int(url, "pack_level", 0);
    if (fsize <= 0) {
        PL_ERR_SET(err, -2, "Only supports read-only");
        return nullptr;
    }
    if (sector != VMDK_SECTOR) vmdk_log(LOG2_WARN, "sector_size=%d vmdk Only supports 512\n", sector);
    if (level < 0 || level > VMDK_LEVEL_MAX) {
        PL_ERR_SET(err, -2, "pack_level=%d: Invalid parameter. (a deflate level from 0 to 9)", level);
        return nullptr;
    }
    void *mem = os_malloc(sizeof(vmdk_writer));
    auto *w = mem ? new (mem) vmdk_writer() : nullptr;
    if (!w) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    w->err = err;
    w->fsize = fsize;
    w->level = level;
    w->cur_grain = -1;
    w->nthreads = pick_threads(nthreads);
    // Positioned writes must land at their offsets: no append.
    uint32_t oflags = flags;
    w->read_only = (flags & OS_FILE_RDONLY) || !(flags & (OS_FILE_WRONLY | OS_FILE_RDWR));
    if (!w->read_only) oflags = (flags & ~(OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_APPEND)) | OS_FILE_RDWR;
    errno = 0;
    w->file = os_file_open(path, oflags);
    int64_t size = -1;
    if (!w->file) {
        errno_fail(err, errno);
        goto fail;
    }
    errno = 0;
    size = os_file_size(w->file);
    if (size < 0) {
        errno_fail(err, errno);
        goto fail;
    }
    if (size > 0 && size < VMDK_HEAD_SIZE) {
        PL_ERR_SET(err, -147, "Invalid file head data.");
        goto fail;
    }
    if ((size == 0 ? init_new_head(w, path) : init_old_head(w, size)) != 0) goto fail;
    return w;
fail:
    {
        // The open's own failure stays in the parcel, not the close's.
        pl_err keep = *err;
        close_file(w);
        *err = keep;
    }
    writer_free(w);
    return nullptr;
}

vmdk_writer *vmdk_open(const char *url, uint32_t flags, pl_err *err)
{
    return vmdk_open2(url, flags, err, 0);
}

int64_t vmdk_writer_size(vmdk_writer *w)
{
    chk_assert_ret(w, -1);
    return w->finished ? w->fsize : w->w_offset;
}

int32_t vmdk_writer_kind(vmdk_writer *w)
{
    chk_assert_ret(w, -1);
    return w->finished ? 5 : 2;
}

int32_t vmdk_pwrite(vmdk_writer *w, const void *buf, int32_t len, int64_t pos)
{
    chk_assert_ret(w && (buf || len == 0) && len >= 0 && pos >= 0, -1);
    if (pos < w->w_offset) {
        vmdk_log(LOG2_ERR, "pos=%ld < w_offset=%ld\n", static_cast<long>(pos), static_cast<long>(w->w_offset));
        PL_ERR_SET(w->err, -2, "Only supports tail write data");
        return -1;
    }
    if (pos >= w->fsize) {
        if (pos > w->fsize) vmdk_log(LOG2_ERR, "pos=%ld > fsize=%ld\n", static_cast<long>(pos), static_cast<long>(w->fsize));
        return 0;
    }
    // A write that skips ahead would leave grains of zeros where the data
    // was: a retry goes on where the image stands, never past it.
    if (pos > w->w_offset) {
        vmdk_log(LOG2_ERR, "pos=%ld > w_offset=%ld\n", static_cast<long>(pos), static_cast<long>(w->w_offset));
        PL_ERR_SET(w->err, -2, "Only supports tail write data");
        return -1;
    }
    if (!w->z_ready) {
        PL_ERR_SET(w->err, -12, "The request function is not implemented.");
        return -1;
    }
    const int64_t n = std::min<int64_t>(len, w->fsize - pos);
    const auto *p = static_cast<const uint8_t *>(buf);
    const int64_t gb = static_cast<int64_t>(w->grain_bytes);
    for (int64_t done = 0; done < n;) {
        const int64_t at = pos + done;
        const int64_t g = at / gb;
        const uint32_t off = static_cast<uint32_t>(at % gb);
        const uint32_t glen = grain_len(w, g);
        const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(n - done, glen - off));
        if (off == 0 && piece == glen && (w->cur_grain < 0 || w->grain_queued)) {
            // A whole grain in the caller's buffer: deflated from there.
            if (queue_grain(w, g, p + done, glen) != 0) return -1;
        } else {
            if (w->grain_queued && run_batch(w) != 0) return -1;
            if (w->cur_grain >= 0 && w->cur_grain != g && flush_grain(w) != 0) return -1;
            if (w->cur_grain < 0) {
                w->cur_grain = g;
                w->valid_start = w->valid_end = 0;
            }
            if (w->valid_end > w->valid_start && (off + piece < w->valid_start || off > w->valid_end) &&
                fill_grain(w) != 0)
                return -1;
            memcpy(w->grain + off, p + done, piece);
            if (w->valid_end <= w->valid_start || off < w->valid_start) w->valid_start = off;
            w->valid_end = std::max(w->valid_end, off + piece);
            w->w_offset = std::max(w->w_offset, at + piece);
            if (w->valid_start == 0 && w->valid_end == glen && queue_grain(w, g, w->grain, glen) != 0) return -1;
        }
        done += piece;
    }
    if (run_batch(w) != 0) return -1;
    // The image's last bytes: its last grain goes out now, not at close.
    if (w->w_offset == w->fsize && flush_grain(w) != 0) return -1;
    return static_cast<int32_t>(n);
}

int vmdk_writer_close(vmdk_writer *w)
{
    if (!w) return 0;
    int rc = 0;
    if (w->finished || w->read_only || !w->z_ready) {
        if (!close_file(w)) rc = -1;
        writer_free(w);
        return rc;
    }
    const int64_t gb = static_cast<int64_t>(w->grain_bytes);
    // The first byte whose grain has no record: a partial grain is dropped
    // (a resume writes it again), a whole one is flushed first.
    int64_t unwritten = w->w_offset;
    if (w->cur_grain >= 0 && w->valid_end > w->valid_start) {
        if (w->w_offset % gb == 0 || w->w_offset == w->fsize) {
            if (flush_grain(w) != 0) rc = -1;
        }
        if (w->cur_grain >= 0) unwritten = w->cur_grain * gb;
    }
    bool finished = rc == 0 && unwritten == w->fsize;
    if (finished) {
        uint8_t marker[VMDK_SECTOR] = {};
        if (safe_write(w, marker, sizeof(marker), w->next_free * VMDK_SECTOR) != 0) {
            rc = -1;
            finished = false;
        }
    }
    uint64_t resume = static_cast<uint64_t>(std::min(w->w_offset, unwritten) / gb * gb);
    // An image whose every grain is written but that did not get its end
    // marker goes on at its last grain, which a resume writes again.
    if (!finished && resume >= static_cast<uint64_t>(w->fsize)) resume = (w->total_grains - 1) * w->grain_bytes;
    // Tables and descriptor first, and on the disk before the header that
    // names them.
    int step = safe_write(w, w->tables, w->tables_size, w->gd_sector * VMDK_SECTOR);
    if (step == 0 && w->is_new) {
        char desc[VMDK_DESC_SECTORS * VMDK_SECTOR];
        int len = build_descriptor(w, desc, sizeof(desc));
        step = len < 0 ? -1 : safe_write(w, desc, static_cast<size_t>(len), w->desc_offset * VMDK_SECTOR);
    }
    if (step == 0 && !sync_file(w)) step = -1;
    if (step == 0) {
        uint8_t h[VMDK_HEAD_SIZE];
        if (finished)
            encode_head(w, true, 0, 0, h);
        else
            encode_head(w, false, resume, static_cast<uint32_t>(w->next_free), h);
        step = safe_write(w, h, sizeof(h), 0);
        if (step == 0 && !sync_file(w)) step = -1;
    }
    if (step != 0) rc = -1;
    if (!close_file(w)) rc = -1;
    writer_free(w);
    return rc;
}

void *vmdk_plugin_open(const char *url, uint32_t flags, net_abort_ops *, pl_err *err, const char *)
{
    return vmdk_open(url, flags, err);
}
