// The image-library driver "smif": disk images through the libyal image
// libraries, one handler record per library (bd_smif2.cpp). VMDK, VHD and
// VHDX, QCOW 1 to 3 and split raw (.000, .001) are read only; EWF images
// (E01, S01, Ex01, L01, Lx01) are read, and E01 images are created.
//
// Reading: offsets at or past the image's size answer 0, a read across
// the end is short. An EWF read that meets a chunk whose stored checksum
// fails (and every chunk of a cut image) fails with -254 naming the
// sectors: the library itself answers such chunks with zeros.
//
// Creating an E01 image: only by an open that creates, truncates and may
// write; the old image of that name (every segment) is removed only after
// every check of the open passed. The image is written once from its start
// to its end: every write must be the next one (no resume, no seek), and
// the MD5 and SHA-1 of the written bytes, in write order, are stored at
// close. A last partial sector is completed with zeros, which the digests
// take too. Each digest has a thread of its own that works on a copy of a
// write's bytes while the library writes them and the next block is read.
// With compression the chunks of a long write are deflated side by side on
// a pool, from that copy, while the caller goes on; they reach the library
// in order, from the caller's thread, at the next write or at the close,
// whose failure to hand them over fails that call. The library writes an
// upper-case extension; a name that differs only in case is given to the
// image when it closes.
//
// Sector size: the library's for EWF and VHD, else the block layer's (512
// unless the URL asks for another). A library handle is not safe for two
// threads at once: every library call on a handle holds the handle's lock.
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "bd_int.h"

namespace {

enum : int {
    SMIF_SETUP_NONE = 0,
    SMIF_SETUP_DONE = 1,
    SMIF_SETUP_FAILED = 2,
};
std::atomic<int> g_smif_state{SMIF_SETUP_NONE};

const char smif_probe_list[] = "*.000;*.001;*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.l01;*.lx01;*.qcow;*.qcow2;*.qcow3";
const char dashes[] = "--------------------------------------------\n";

// EWF header items: query key, header identifier.
struct ewf_header_item {
    const char *key;
    const char *id;
};
const ewf_header_item ewf_headers[] = {
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

// zlib levels of pack_level 0 to 2: none (the library's own writes), fast, best.
const int ewf_zlevels[] = {0, Z_BEST_SPEED, Z_BEST_COMPRESSION};

// Writes at least this long go to the digest threads and the pool; up to
// EWF_COPY_MAX their bytes are copied, so that neither needs to be waited
// for before the write returns.
constexpr int64_t EWF_SPREAD_MIN = 128 * 1024;
constexpr int64_t EWF_COPY_MAX = 16 << 20;

struct smif_handle;

// One chunk of a write: deflated into out when that makes it shorter,
// else stored as it is with its checksum.
struct ewf_chunk {
    const uint8_t *data;
    uint32_t len;
    uint32_t out_len;   // 0: stored as it is
    uint32_t checksum;  // Adler-32 of the data, or the deflate stream's trailer
    uint8_t *out;
};

// One pool task: chunks taken from the shared list until none is left,
// with a deflate state of its own.
struct ewf_task {
    smif_handle *h;
    z_stream zs;
    bool zs_ready;
};

// A thread that runs one digest (1 MD5, 2 SHA-1) over the bytes handed to
// it, in the order they were handed: up to EWF_DIGEST_QUEUE writes wait
// for it, so a thread woken late catches up on the next write.
constexpr int EWF_DIGEST_QUEUE = 2;
struct ewf_digester {
    smif_handle *h;
    int which;
    os_thread *thread;
    std::mutex m;
    std::condition_variable cv;
    const uint8_t *buf[EWF_DIGEST_QUEUE];
    int64_t len[EWF_DIGEST_QUEUE];
    int head;     // the next one to digest
    int pending;  // handed and not yet digested
    bool stop;
};

// State of an E01 image being created.
struct ewf_out {
    thread_pool *pool;    // deflating; none without compression
    int32_t ntasks;       // pool workers + the caller
    ewf_task *tasks;      // ntasks records; the caller's is the last
    ewf_digester dg[2];
    uint8_t *copy[EWF_DIGEST_QUEUE];  // the bytes the digest threads and the pool work on
    int64_t copy_cap[EWF_DIGEST_QUEUE];
    int copy_next;
    int zlevel;
    uint32_t chunk;       // the image's chunk size
    uint32_t sector;
    uint8_t *carry;       // a partial chunk that later writes complete
    uint32_t carry_len;
    ewf_chunk *chunks;    // the chunks of the current write
    uint8_t *outs;        // cap buffers of chunk bytes
    size_t cap;
    size_t nchunks;
    bool batch_pending;   // the chunks are being deflated on the pool
    int64_t queued;       // their bytes, not yet handed to the library
    std::atomic<size_t> next_chunk;
    std::atomic<int> zfail;
    char given[OS_PATH_SIZE];  // the name the caller gave
    char made[OS_PATH_SIZE];   // the first segment the library writes
};

void *digester_main(void *arg);

struct smif_handle {
    intptr_t *lib;
    const libyal_smif *yal;
    uint32_t flags;
    pl_md5_ctx *md5;
    pl_sha1_ctx *sha1;
    ewf_out *out;
    uint32_t sector;   // for the damaged-chunk check of reads
    std::mutex lock;
};

// ---- library errors ---------------------------------------------------------------------

// The library's message after its first ":" into err (never an empty text);
// the error is freed.
void yal_err(const libyal_smif *y, intptr_t **e, pl_err *err)
{
    char msg[4096] = "";
    if (*e && y->error_sprint(*e, msg, sizeof(msg)) < 0) msg[0] = '\0';
    msg[sizeof(msg) - 1] = '\0';
    const char *t = strchr(msg, ':');
    t = t ? t + 1 : msg;
    t += strspn(t, " \t");
    size_t n = strcspn(t, "\r\n");
    if (n == 0)
        PL_ERR_SET(err, -1, "lib%s call failed", y->name);
    else
        PL_ERR_SET(err, -1, "%.*s", static_cast<int>(n), t);
    y->error_free(e);
}

// Logs the library's backtrace of e at err level, between dashed lines
// when asked; e is kept.
void yal_backtrace(const libyal_smif *y, intptr_t *e, bool framed)
{
    if (!e) return;
    char *bt = static_cast<char *>(os_malloc(8192));
    if (!bt) return;
    if (y->error_backtrace_sprint(e, bt, 8192) < 0) bt[0] = '\0';
    bt[8191] = '\0';
    if (framed) {
        bd_log(LOG2_ERR, "%s", dashes);
        bd_log(LOG2_ERR, "%s", bt);
        bd_log(LOG2_ERR, "%s", dashes);
    } else {
        bd_log(LOG2_ERR, "%s\n", bt);
    }
    os_free(bt);
}

// A library step of the open that did not answer as it should.
void step_fail(bd_dev *dev, const libyal_smif *y, const char *line, intptr_t **e)
{
    bd_log(LOG2_DBG, "%s", line);
    yal_backtrace(y, *e, true);
    yal_err(y, e, &dev->err);
}

// ---- handle life ----------------------------------------------------------------------------

void digesters_stop(ewf_out *o)
{
    for (ewf_digester &d : o->dg) {
        if (!d.thread) continue;
        {
            std::lock_guard<std::mutex> g(d.m);
            d.stop = true;
        }
        d.cv.notify_all();
        os_thread_wait(d.thread, -1, nullptr);
        os_thread_exit(d.thread);
        d.thread = nullptr;
    }
}

void out_free(ewf_out *o)
{
    if (!o) return;
    digesters_stop(o);
    if (o->pool) thread_ctx_exit(o->pool);
    if (o->tasks) {
        for (int32_t i = 0; i < o->ntasks; i++)
            if (o->tasks[i].zs_ready) deflateEnd(&o->tasks[i].zs);
        os_free(o->tasks);
    }
    os_free(o->carry);
    for (uint8_t *c : o->copy) os_free(c);
    os_free(o->chunks);
    os_free(o->outs);
    o->~ewf_out();
    os_free(o);
}

void handle_free(smif_handle *h)
{
    if (!h) return;
    os_free(h->md5);
    os_free(h->sha1);
    out_free(h->out);
    h->~smif_handle();
    os_free(h);
}

// Closes and frees the library handle; false when the library's close
// failed (its backtrace is logged). The caller holds the lock or owns h alone.
bool lib_close(smif_handle *h, bool opened, pl_err *err)
{
    if (!h->lib) return true;
    intptr_t *e = nullptr;
    bool ok = true;
    if (opened && h->yal->close(h->lib, &e) != 0) {
        yal_backtrace(h->yal, e, false);
        if (err) yal_err(h->yal, &e, err);
        ok = false;
    }
    h->yal->error_free(&e);
    h->yal->free(&h->lib, &e);
    h->yal->error_free(&e);
    h->lib = nullptr;
    return ok;
}

// ---- probe and open -----------------------------------------------------------------------

int bdrv_smif_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    if (url_get_type(url) != URL_TYPE_FILE) return -1;
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0) return -1;
    char list[sizeof(smif_probe_list)];
    memcpy(list, smif_probe_list, sizeof(list));
    for (char *save = nullptr, *pat = strtok_r(list, ";", &save); pat; pat = strtok_r(nullptr, ";", &save))
        if (pl_glob_match(pat, path, 1, 0)) return 0;
    return -1;
}

// How an open goes on after the flags are checked.
enum smif_mode { SMIF_READ, SMIF_CREATE };

int check_flags(bd_dev *dev, const libyal_smif *y, uint32_t flags, smif_mode *mode)
{
    *mode = SMIF_READ;
    const bool writable = !(flags & OS_FILE_RDONLY) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR));
    if (y->id != SMIF_EWF) {
        if ((flags & 7u) == OS_FILE_RDONLY) return 0;
        PL_ERR_SET(&dev->err, -1, "Only read-only operations are supported");
        return -1;
    }
    if (flags & OS_FILE_APPEND) {
        PL_ERR_SET(&dev->err, -1, "This format does not support resume");
        return -1;
    }
    if (!writable) return 0;
    if (!(flags & OS_FILE_CREATE)) {
        PL_ERR_SET(&dev->err, -1, "Only supports creating and writing files");
        return -1;
    }
    // Opening an image to write more of it would start it anew (a retry's
    // re-open, a seek, a window): the image written so far stays instead.
    if (!(flags & OS_FILE_TRUNC)) {
        PL_ERR_SET(&dev->err, -1, "This format does not support resume");
        return -1;
    }
    *mode = SMIF_CREATE;
    return 0;
}

// The checks of a creating open that need no library: the name, the
// compression level and the header values.
int check_create(bd_dev *dev, const char *url, const char *path, int *pack_level)
{
    const char *base = path_basename(path);
    const char *dot = strrchr(base, '.');
    if (!dot || strcasecmp(dot, ".e01") != 0) {
        PL_ERR_SET(&dev->err, -1, "only E01 images can be created");
        return -1;
    }
    char v[URL_MAX_LEN];
    url_get_query(url, "pack_level", "0", v, sizeof(v));
    char *end = nullptr;
    errno = 0;
    long level = v[0] ? strtol(v, &end, 10) : 0;
    if ((v[0] && (end == v || *end != '\0' || errno == ERANGE)) || level < 0 ||
        level >= static_cast<long>(sizeof(ewf_zlevels) / sizeof(ewf_zlevels[0]))) {
        PL_ERR_SET(&dev->err, -1, "url param %s=%s invalid", "pack_level", v);
        return -1;
    }
    *pack_level = static_cast<int>(level);
    // The library keeps header values as tab-separated lines: a tab or a
    // line break inside a value would shift every value after it.
    for (const ewf_header_item &it : ewf_headers) {
        url_get_query(url, it.key, "", v, sizeof(v));
        if (strpbrk(v, "\t\r\n") == nullptr) continue;
        char shown[URL_MAX_LEN];
        if (str_escape_url_args(v, shown, sizeof(shown)) != 0) shown[0] = '\0';
        PL_ERR_SET(&dev->err, -1, "url param %s=%s invalid", it.key, shown);
        return -1;
    }
    return 0;
}

// Removes the image a creating open replaces: every segment the library
// finds for the name in either case of its extension, then the file
// itself. 0, or -1 with err filled.
int remove_old_image(bd_dev *dev, const libyal_smif *y, const char *path)
{
    char other[OS_PATH_SIZE];
    if (str_safecopy(other, sizeof(other), path) != 0) {
        PL_ERR_SET(&dev->err, -2, "path too long");
        return -1;
    }
    char *ext = strrchr(path_basename(other), '.');
    for (char *p = ext; p && *p; p++) *p = static_cast<char>(isupper(*p) ? tolower(*p) : toupper(*p));
    for (const char *name : {path, static_cast<const char *>(other)}) {
        char **names = nullptr;
        int count = 0;
        intptr_t *e = nullptr;
        if (y->glob_format(name, strlen(name), SMIF_EWF_FORMAT_UNKNOWN, &names, &count, &e) != 1) {
            y->error_free(&e);
            continue;
        }
        int rc = 0;
        for (int i = 0; i < count && rc == 0; i++) {
            if (os_remove(names[i]) != 0 && errno != ENOENT) {
                int eno = errno;
                PL_ERR_SET(&dev->err, -1, "remove [%s] error: %s", names[i], strerror(eno));
                rc = -1;
            }
        }
        y->glob_free(names, count, &e);
        y->error_free(&e);
        if (rc != 0) return -1;
    }
    if (os_remove(path) != 0 && errno != ENOENT) {
        int eno = errno;
        PL_ERR_SET(&dev->err, -1, "remove [%s] error: %s", path, strerror(eno));
        return -1;
    }
    return 0;
}

// The state of an image being created: digests, carry buffer, pool.
int out_setup(bd_dev *dev, smif_handle *h, const char *path, int pack_level)
{
    auto *o = static_cast<ewf_out *>(os_zalloc(sizeof(ewf_out)));
    if (!o) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return -1;
    }
    new (o) ewf_out{};
    h->out = o;
    o->zlevel = ewf_zlevels[pack_level];
    str_safecopy(o->given, sizeof(o->given), path);
    h->md5 = static_cast<pl_md5_ctx *>(os_zalloc(sizeof(pl_md5_ctx)));
    h->sha1 = static_cast<pl_sha1_ctx *>(os_zalloc(sizeof(pl_sha1_ctx)));
    if (!h->md5 || !h->sha1) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return -1;
    }
    pl_md5_init(h->md5);
    pl_sha1_init(h->sha1);
    for (int i = 0; i < 2; i++) {
        ewf_digester &d = o->dg[i];
        d.h = h;
        d.which = i + 1;
        d.thread = os_thread_init(i == 0 ? "ewf_md5" : "ewf_sha1", digester_main, &d, 0);
        if (!d.thread) {
            PL_ERR_SET(&dev->err, -1, "digest thread start failed");
            return -1;
        }
    }
    // Deflating takes every processor.
    thread_pool_param p{0, "ewf_thread_pool", nullptr};
    if (o->zlevel) {
        o->pool = thread_pool_init(&p);
        if (!o->pool) {
            PL_ERR_SET(&dev->err, -1, "ewf_thread_pool start failed");
            return -1;
        }
    }
    o->ntasks = (o->pool ? p.nthreads : 0) + 1;
    o->tasks = static_cast<ewf_task *>(os_zalloc(sizeof(ewf_task) * static_cast<size_t>(o->ntasks)));
    if (!o->tasks) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return -1;
    }
    for (int32_t i = 0; i < o->ntasks; i++) o->tasks[i].h = h;
    return 0;
}

// Steps 8 and 10 of a creating open, in the library's order: the format
// first, then the sector size, one segment file, compression and the
// header values.
bool create_setup(bd_dev *dev, smif_handle *h, const char *url, int pack_level)
{
    const libyal_smif *y = h->yal;
    intptr_t *e = nullptr;
    if (y->set_format(h->lib, SMIF_EWF_FORMAT_ENCASE6, &e) != 1) {
        step_fail(dev, y, "ewf_set_format failed\n", &e);
        return false;
    }
    if (dev->sector == 0) dev->sector = 512;
    if (y->set_bytes_per_sector(h->lib, dev->sector, &e) != 1) {
        step_fail(dev, y, "set_bytes_per_sector failed\n", &e);
        return false;
    }
    if (y->set_maximum_segment_size(h->lib, 0, &e) != 1) {
        step_fail(dev, y, "ewf_set_maximum_segment_size failed\n", &e);
        return false;
    }
    if (y->set_compression_method && y->set_compression_method(h->lib, 1, &e) != 1) {
        step_fail(dev, y, "ewf_set_compression_method failed\n", &e);
        return false;
    }
    if (y->set_compression_values(h->lib, static_cast<int8_t>(pack_level), 1, &e) != 1) {
        step_fail(dev, y, "ewf_set_compression_values failed\n", &e);
        return false;
    }
    char v[URL_MAX_LEN];
    for (const ewf_header_item &it : ewf_headers) {
        url_get_query(url, it.key, "", v, sizeof(v));
        if (!v[0]) continue;
        y->set_utf8_header_value(h->lib, reinterpret_cast<const uint8_t *>(it.id), strlen(it.id),
                                 reinterpret_cast<const uint8_t *>(v), strlen(v), &e);
        y->error_free(&e);
    }
    uint32_t chunk = 0;
    if (y->get_chunk_size(h->lib, &chunk, &e) != 1) {
        step_fail(dev, y, "ewf_get_chunk_size failed\n", &e);
        return false;
    }
    if (chunk == 0 || chunk % dev->sector != 0 || chunk > (64u << 20)) {
        PL_ERR_SET(&dev->err, -1, "chunk size %u unusable", chunk);
        return false;
    }
    ewf_out *o = h->out;
    o->chunk = chunk;
    o->sector = dev->sector;
    o->carry = static_cast<uint8_t *>(os_malloc(chunk));
    if (!o->carry) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return false;
    }
    bd_log(LOG2_DBG, "fsize=%lld ###", (long long)dev->size);
    return true;
}

// Step 7 by kind: the library handle opened for reading, or created.
bool open_by_kind(bd_dev *dev, smif_handle *h, const char *path, smif_mode mode)
{
    const libyal_smif *y = h->yal;
    intptr_t *e = nullptr;
    if (mode == SMIF_CREATE) {
        char base[OS_PATH_SIZE];
        str_safecopy(base, sizeof(base), path);
        path_strip_ext(base);
        if (str_sprintf_s(h->out->made, sizeof(h->out->made), "%s.E01", base) >= (int)sizeof(h->out->made)) {
            PL_ERR_SET(&dev->err, -2, "path too long");
            return false;
        }
        os_mkdirs_parent(path);
        char *names[1] = {base};
        if (y->open_list(h->lib, names, 1, SMIF_ACCESS_WRITE, &e) != 1) {
            step_fail(dev, y, "handle_glob_open failed\n", &e);
            return false;
        }
        return true;
    }
    if (!y->open_list) {
        if (y->open(h->lib, path, SMIF_ACCESS_READ, &e) != 1) {
            step_fail(dev, y, "handle_open failed\n", &e);
            return false;
        }
        return true;
    }
    char **names = nullptr;
    int count = 0;
    int rc = y->glob ? y->glob(path, strlen(path), &names, &count, &e)
                     : y->glob_format(path, strlen(path), SMIF_EWF_FORMAT_UNKNOWN, &names, &count, &e);
    if (rc != 1) {
        step_fail(dev, y, y->glob ? "smraw_glob failed\n" : "ewf_glob failed\n", &e);
        return false;
    }
    rc = y->open_list(h->lib, names, count, SMIF_ACCESS_READ, &e);
    if (rc != 1) step_fail(dev, y, "handle_glob_open failed\n", &e);
    intptr_t *fe = nullptr;
    y->glob_free(names, count, &fe);
    y->error_free(&fe);
    return rc == 1;
}

void *bdrv_smif_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    if (g_smif_state.load() == SMIF_SETUP_FAILED) {
        PL_ERR_SET(&dev->err, -1, "libyal init failed\n");
        return nullptr;
    }
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0 || !path[0]) return nullptr;
    path_normalize(path);
    const libyal_smif *y = libyal_smif_lookup(path);
    if (!y) {
        PL_ERR_SET(&dev->err, -1, "libyal drv init failed\n");
        return nullptr;
    }
    smif_mode mode;
    if (check_flags(dev, y, a->flags, &mode) != 0) return nullptr;
    int pack_level = 0;
    if (mode == SMIF_CREATE && check_create(dev, url, path, &pack_level) != 0) return nullptr;

    auto *h = static_cast<smif_handle *>(os_zalloc(sizeof(smif_handle)));
    if (!h) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    new (h) smif_handle{};
    h->yal = y;
    h->flags = a->flags;
    bool opened = false;
    intptr_t *e = nullptr;
    if (mode == SMIF_CREATE && out_setup(dev, h, path, pack_level) != 0) goto fail;
    if (y->initialize(&h->lib, &e) != 1) {
        step_fail(dev, y, "handle_init failed\n", &e);
        goto fail;
    }
    if (mode == SMIF_CREATE && remove_old_image(dev, y, path) != 0) goto fail;
    if (!open_by_kind(dev, h, path, mode)) goto fail;
    opened = true;
    if (mode == SMIF_CREATE && !create_setup(dev, h, url, pack_level)) goto fail;
    if (mode == SMIF_READ) {
        uint64_t size = 0;
        if (y->get_media_size(h->lib, &size, &e) != 1) {
            step_fail(dev, y, "get_msize failed\n", &e);
            goto fail;
        }
        if (size > static_cast<uint64_t>(INT64_MAX)) {
            PL_ERR_SET(&dev->err, -1, "media size %llu out of range", (unsigned long long)size);
            goto fail;
        }
        dev->size = static_cast<int64_t>(size);
    }
    if (y->open_extent_data_files) {
        if (y->open_extent_data_files(h->lib, &e) != 1) {
            step_fail(dev, y, "handle_openex failed\n", &e);
            goto fail;
        }
    } else if (y->get_bytes_per_sector) {
        uint32_t bytes = 0;
        if (y->get_bytes_per_sector(h->lib, &bytes, &e) != 1) {
            step_fail(dev, y, "get_sector_size failed\n", &e);
            goto fail;
        }
        if (bytes != 0) dev->sector = bytes;
    }
    if (dev->sector == 0) dev->sector = 512;
    h->sector = dev->sector;
    return h;
fail:
    lib_close(h, opened, nullptr);
    handle_free(h);
    return nullptr;
}

// ---- reads -------------------------------------------------------------------------------

// The damaged chunks the library has met so far that lie in the sectors
// of [offset, offset + len): false with err filled when there is one.
bool read_is_sound(bd_dev *dev, smif_handle *h, int64_t offset, int64_t len)
{
    const libyal_smif *y = h->yal;
    intptr_t *e = nullptr;
    uint32_t count = 0;
    if (y->get_number_of_checksum_errors(h->lib, &count, &e) != 1) {
        yal_err(y, &e, &dev->err);
        return false;
    }
    if (count == 0) return true;
    const uint64_t first = static_cast<uint64_t>(offset) / h->sector;
    const uint64_t last = static_cast<uint64_t>(offset + len - 1) / h->sector;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t start = 0, n = 0;
        if (y->get_checksum_error(h->lib, i, &start, &n, &e) != 1) {
            yal_err(y, &e, &dev->err);
            return false;
        }
        if (n == 0 || start > last || start + n - 1 < first) continue;
        lo = std::min(lo, std::max(start, first));
        hi = std::max(hi, std::min(start + n - 1, last));
    }
    if (lo > hi) return true;
    PL_ERR_SET(&dev->err, -254, "Device i/o: CRC error. at sector(s): %llu - %llu", (unsigned long long)lo,
               (unsigned long long)hi);
    return false;
}

int64_t bdrv_smif_read(bd_dev *dev, void *hp, int64_t offset, void *buf, int64_t len)
{
    auto *h = static_cast<smif_handle *>(hp);
    if (offset < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    if (len == 0 || offset >= dev->size) return 0;
    std::lock_guard<std::mutex> g(h->lock);
    if (!h->yal->read_buffer_at_offset) {
        PL_ERR_SET(&dev->err, -12, "The request function is not implemented.");
        return -1;
    }
    intptr_t *e = nullptr;
    ssize_t n = h->yal->read_buffer_at_offset(h->lib, buf, static_cast<size_t>(len), offset, &e);
    if (n < 0) {
        // A chunk the library found damaged before fails outright when it
        // is read again (EWF): still a CRC error at its sectors.
        const bool listed = h->yal->get_number_of_checksum_errors &&
                            !read_is_sound(dev, h, offset, std::min(len, dev->size - offset));
        if (listed) {
            h->yal->error_free(&e);
        } else {
            yal_err(h->yal, &e, &dev->err);
        }
        return -1;
    }
    h->yal->error_free(&e);
    if (n > len) {
        PL_ERR_SET(&dev->err, -1, "library read %lld bytes for %lld", (long long)n, (long long)len);
        return -1;
    }
    if (n > 0 && h->yal->get_number_of_checksum_errors && !read_is_sound(dev, h, offset, n)) return -1;
    return n;
}

// ---- writes of an image being created ---------------------------------------------------------

void digest(smif_handle *h, int which, const uint8_t *p, int64_t len)
{
    constexpr int64_t piece = 1 << 30;
    for (int64_t at = 0; at < len; at += piece) {
        auto n = static_cast<uint32_t>(std::min(piece, len - at));
        if (which == 1)
            pl_md5_update(h->md5, p + at, n);
        else
            pl_sha1_update(h->sha1, p + at, n);
    }
}

// Deflates one chunk; a chunk that would not shrink is stored as it is.
bool deflate_chunk(ewf_task *t, int zlevel, ewf_chunk *c)
{
    if (!t->zs_ready) {
        memset(&t->zs, 0, sizeof(t->zs));
        if (deflateInit(&t->zs, zlevel) != Z_OK) return false;
        t->zs_ready = true;
    } else if (deflateReset(&t->zs) != Z_OK) {
        return false;
    }
    c->out_len = 0;
    if (c->len > 1) {
        t->zs.next_in = const_cast<Bytef *>(c->data);
        t->zs.avail_in = c->len;
        t->zs.next_out = c->out;
        t->zs.avail_out = c->len - 1;
        int rc = deflate(&t->zs, Z_FINISH);
        if (rc == Z_STREAM_END) {
            c->out_len = static_cast<uint32_t>(t->zs.total_out);
            // The stream ends in its own Adler-32, read as the library reads it.
            memcpy(&c->checksum, c->out + c->out_len - 4, 4);
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    }
    c->checksum = static_cast<uint32_t>(adler32(1, c->data, c->len));
    return true;
}

void take_chunks(ewf_task *t)
{
    ewf_out *o = t->h->out;
    for (;;) {
        size_t i = o->next_chunk.fetch_add(1);
        if (i >= o->nchunks) return;
        if (!deflate_chunk(t, o->zlevel, &o->chunks[i])) o->zfail.store(1);
    }
}

void write_task(void *arg)
{
    take_chunks(static_cast<ewf_task *>(arg));
}

void *digester_main(void *arg)
{
    auto *d = static_cast<ewf_digester *>(arg);
    std::unique_lock<std::mutex> g(d->m);
    for (;;) {
        d->cv.wait(g, [d] { return d->pending > 0 || d->stop; });
        if (d->pending == 0) return nullptr;
        const uint8_t *buf = d->buf[d->head];
        const int64_t len = d->len[d->head];
        g.unlock();
        digest(d->h, d->which, buf, len);
        g.lock();
        d->head = (d->head + 1) % EWF_DIGEST_QUEUE;
        d->pending--;
        d->cv.notify_all();
    }
}

// Waits until each digest thread has at most `left` writes to go.
void digests_wait(ewf_out *o, int left)
{
    for (ewf_digester &d : o->dg) {
        std::unique_lock<std::mutex> g(d.m);
        d.cv.wait(g, [&d, left] { return d.pending <= left; });
    }
}

void digests_join(ewf_out *o)
{
    digests_wait(o, 0);
}

void digests_post(ewf_out *o, const uint8_t *buf, int64_t len)
{
    for (ewf_digester &d : o->dg) {
        {
            std::lock_guard<std::mutex> g(d.m);
            const int at = (d.head + d.pending) % EWF_DIGEST_QUEUE;
            d.buf[at] = buf;
            d.len[at] = len;
            d.pending++;
        }
        d.cv.notify_all();
    }
}

// A copy slot holding head and then buf, once no queued digest reads it;
// NULL for a write too long to copy (or no memory for one).
uint8_t *copy_slot(ewf_out *o, const uint8_t *head, int64_t head_len, const uint8_t *buf, int64_t len)
{
    if (len > EWF_COPY_MAX) return nullptr;
    const int64_t all = head_len + len;
    digests_wait(o, EWF_DIGEST_QUEUE - 1);
    const int slot = o->copy_next;
    if (all > o->copy_cap[slot]) {
        os_free(o->copy[slot]);
        o->copy[slot] = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(all)));
        o->copy_cap[slot] = o->copy[slot] ? all : 0;
        if (!o->copy[slot]) return nullptr;
    }
    if (head_len > 0) memcpy(o->copy[slot], head, static_cast<size_t>(head_len));
    memcpy(o->copy[slot] + head_len, buf, static_cast<size_t>(len));
    o->copy_next = (slot + 1) % EWF_DIGEST_QUEUE;
    return o->copy[slot];
}

// Starts the digests of a write, after those of the writes before it. A
// short write is digested here; a long one by the digest threads, on a
// copy of its bytes when it is not too long for one. False when the
// threads work on the caller's bytes: then they must be joined before the
// write returns.
bool digests_start(smif_handle *h, const uint8_t *buf, int64_t len)
{
    ewf_out *o = h->out;
    if (len < EWF_SPREAD_MIN) {
        digests_join(o);
        digest(h, 1, buf, len);
        digest(h, 2, buf, len);
        return true;
    }
    const uint8_t *copy = copy_slot(o, nullptr, 0, buf, len);
    if (!copy) digests_wait(o, EWF_DIGEST_QUEUE - 1);
    digests_post(o, copy ? copy : buf, len);
    return copy != nullptr;
}

// Deflates the current chunks, on the pool when there are several, the
// caller taking its share.
void deflate_chunks(smif_handle *h)
{
    ewf_out *o = h->out;
    o->next_chunk.store(0);
    ewf_task *mine = &o->tasks[o->ntasks - 1];
    if (o->pool && o->nchunks > 1) {
        const size_t helpers = std::min<size_t>(static_cast<size_t>(o->ntasks - 1), o->nchunks - 1);
        size_t handed = 0;
        for (size_t i = 0; i < helpers; i++, handed++)
            if (thead_ctx_create(o->pool, write_task, &o->tasks[i]) != 0) break;
        take_chunks(mine);
        if (handed > 0) thread_pool_wait_idle(o->pool, -1);
        return;
    }
    take_chunks(mine);
}

// Room for n chunk records and their output buffers.
bool chunks_room(ewf_out *o, size_t n)
{
    if (n <= o->cap) return true;
    size_t cap = std::max(n, o->cap * 2);
    auto *c = static_cast<ewf_chunk *>(os_malloc(sizeof(ewf_chunk) * cap));
    auto *b = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(o->chunk) * cap));
    if (!c || !b) {
        os_free(c);
        os_free(b);
        return false;
    }
    os_free(o->chunks);
    os_free(o->outs);
    o->chunks = c;
    o->outs = b;
    o->cap = cap;
    return true;
}

// Hands the current chunks to the library in order.
bool put_chunks(bd_dev *dev, smif_handle *h)
{
    ewf_out *o = h->out;
    const libyal_smif *y = h->yal;
    for (size_t i = 0; i < o->nchunks; i++) {
        ewf_chunk *c = &o->chunks[i];
        uint8_t sum[4];
        memcpy(sum, &c->checksum, 4);
        intptr_t *e = nullptr;
        const bool packed = c->out_len != 0;
        const size_t size = packed ? c->out_len : c->len;
        ssize_t n = y->write_chunk(h->lib, packed ? c->out : c->data, size, c->len, packed ? 1 : 0, sum,
                                   c->checksum, packed ? 0 : 1, &e);
        if (n < 0) {
            yal_backtrace(y, e, false);
            yal_err(y, &e, &dev->err);
            return false;
        }
        y->error_free(&e);
        if (static_cast<size_t>(n) != size) {
            PL_ERR_SET(&dev->err, -1, "image took %lld of a %zu-byte chunk", (long long)n, size);
            return false;
        }
    }
    return true;
}

// The chunks of the write before, deflated by now, handed to the library.
bool batch_finish(bd_dev *dev, smif_handle *h)
{
    ewf_out *o = h->out;
    if (!o->batch_pending) return true;
    thread_pool_wait_idle(o->pool, -1);
    o->batch_pending = false;
    o->queued = 0;
    bool ok = o->zfail.load() == 0;
    if (!ok) PL_ERR_SET(&dev->err, -1, "deflate failed");
    if (ok) ok = put_chunks(dev, h);
    o->nchunks = 0;
    return ok;
}

// A long write is copied, after the carry, into a slot; its whole chunks
// are deflated on the pool while the caller goes on, and handed to the
// library at the next write (or the close). False when it cannot be
// copied: then it takes the path below.
bool batch_start(bd_dev *dev, smif_handle *h, const uint8_t *buf, int64_t len, bool *taken)
{
    ewf_out *o = h->out;
    *taken = false;
    if (!o->pool || len < EWF_SPREAD_MIN) return true;
    uint8_t *slot = copy_slot(o, o->carry, o->carry_len, buf, len);
    if (!slot) return true;
    digests_post(o, slot + o->carry_len, len);
    *taken = true;
    const int64_t all = o->carry_len + len;
    const size_t n = static_cast<size_t>(all / o->chunk);
    const int64_t tail = all - static_cast<int64_t>(n) * o->chunk;
    memcpy(o->carry, slot + all - tail, static_cast<size_t>(tail));
    o->carry_len = static_cast<uint32_t>(tail);
    if (n == 0) return true;
    if (!chunks_room(o, n)) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return false;
    }
    for (size_t i = 0; i < n; i++) o->chunks[i] = {slot + i * o->chunk, o->chunk, 0, 0, o->outs + i * o->chunk};
    o->nchunks = n;
    o->queued = static_cast<int64_t>(n) * o->chunk;
    o->zfail.store(0);
    o->next_chunk.store(0);
    const size_t helpers = std::min<size_t>(static_cast<size_t>(o->ntasks - 1), n);
    size_t handed = 0;
    for (size_t i = 0; i < helpers; i++, handed++)
        if (thead_ctx_create(o->pool, write_task, &o->tasks[i]) != 0) break;
    if (handed == 0) take_chunks(&o->tasks[o->ntasks - 1]);
    o->batch_pending = true;
    return true;
}

// The chunk path of a write: the chunks of the write before go to the
// library first; a long write then goes to the pool, any other is done
// here: the carry completed first, whole chunks from the caller's buffer,
// the rest kept for the next write.
bool write_chunks(bd_dev *dev, smif_handle *h, const uint8_t *buf, int64_t len)
{
    ewf_out *o = h->out;
    if (!batch_finish(dev, h)) return false;
    bool taken = false;
    if (!batch_start(dev, h, buf, len, &taken)) return false;
    if (taken) return true;
    int64_t fill = std::min<int64_t>(o->chunk - o->carry_len, len);
    if (o->carry_len == 0) fill = 0;
    const int64_t whole = (len - fill) / o->chunk;
    const bool carry_done = fill > 0 && o->carry_len + fill == o->chunk;
    const size_t n = static_cast<size_t>(whole) + (carry_done ? 1 : 0);
    if (!chunks_room(o, n)) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return false;
    }
    if (fill > 0) memcpy(o->carry + o->carry_len, buf, static_cast<size_t>(fill));
    size_t k = 0;
    if (carry_done) o->chunks[k++] = {o->carry, o->chunk, 0, 0, nullptr};
    for (int64_t i = 0; i < whole; i++) o->chunks[k++] = {buf + fill + i * o->chunk, o->chunk, 0, 0, nullptr};
    for (size_t i = 0; i < n; i++) o->chunks[i].out = o->outs + i * o->chunk;
    o->nchunks = n;
    o->zfail.store(0);
    const bool copied = digests_start(h, buf, len);
    deflate_chunks(h);
    if (!copied) digests_join(o);
    if (o->zfail.load()) {
        PL_ERR_SET(&dev->err, -1, "deflate failed");
        return false;
    }
    if (!put_chunks(dev, h)) return false;
    o->nchunks = 0;
    if (carry_done)
        o->carry_len = 0;
    else
        o->carry_len += static_cast<uint32_t>(fill);
    const int64_t tail = len - fill - whole * o->chunk;
    if (tail > 0) {
        memcpy(o->carry + o->carry_len, buf + len - tail, static_cast<size_t>(tail));
        o->carry_len += static_cast<uint32_t>(tail);
    }
    return true;
}

// The library's own write of [buf, buf + len) at its offset, the digests
// beside it.
bool write_plain(bd_dev *dev, smif_handle *h, const uint8_t *buf, int64_t len)
{
    const libyal_smif *y = h->yal;
    intptr_t *e = nullptr;
    const bool copied = digests_start(h, buf, len);
    ssize_t n = y->write_buffer(h->lib, buf, static_cast<size_t>(len), &e);
    if (!copied) digests_join(h->out);
    if (n < 0) {
        yal_backtrace(y, e, false);
        yal_err(y, &e, &dev->err);
        return false;
    }
    y->error_free(&e);
    if (n != len) {
        PL_ERR_SET(&dev->err, -1, "image took %lld of %lld bytes", (long long)n, (long long)len);
        return false;
    }
    return true;
}

int64_t bdrv_smif_write(bd_dev *dev, void *hp, int64_t offset, const void *buf, int64_t len)
{
    auto *h = static_cast<smif_handle *>(hp);
    if (!h->out) {
        PL_ERR_SET(&dev->err, -1, "Only read-only operations are supported");
        return -1;
    }
    std::lock_guard<std::mutex> g(h->lock);
    ewf_out *o = h->out;
    int64_t at = 0;
    intptr_t *e = nullptr;
    if (h->yal->get_offset(h->lib, &at, &e) != 1) {
        yal_err(h->yal, &e, &dev->err);
        return -1;
    }
    // The image takes its bytes in order only: anything else would leave
    // a hole the library fills with nothing, and spoil its close.
    at += o->queued + o->carry_len;
    if (offset != at) {
        PL_ERR_SET(&dev->err, -1, "offset=%lld is not the next write offset %lld", (long long)offset, (long long)at);
        return -1;
    }
    if (len == 0) return 0;
    const auto *p = static_cast<const uint8_t *>(buf);
    if (!(o->zlevel ? write_chunks(dev, h, p, len) : write_plain(dev, h, p, len))) return -1;
    dev->size = std::max(dev->size, offset + len);
    return len;
}

// The end of the written bytes: zeros up to the sector's end (the library
// keeps whole sectors only), digested like the data, and the last chunk.
bool finish_data(bd_dev *dev, smif_handle *h)
{
    ewf_out *o = h->out;
    int64_t end = 0;
    intptr_t *e = nullptr;
    if (h->yal->get_offset(h->lib, &end, &e) != 1) {
        yal_err(h->yal, &e, &dev->err);
        return false;
    }
    end += o->carry_len;
    uint8_t zeros[4096] = {};
    const uint32_t part = static_cast<uint32_t>(end % o->sector);
    uint32_t pad = part ? o->sector - part : 0;
    if (!o->zlevel) {
        while (pad > 0) {
            uint32_t n = std::min<uint32_t>(pad, sizeof(zeros));
            if (!write_plain(dev, h, zeros, n)) return false;
            pad -= n;
        }
        return true;
    }
    if (pad > 0) {
        // A sector-aligned chunk size leaves the carry room for the pad.
        memset(o->carry + o->carry_len, 0, pad);
        digests_start(h, o->carry + o->carry_len, pad);
        o->carry_len += pad;
    }
    if (o->carry_len == 0) return true;
    if (!chunks_room(o, 1)) {
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return false;
    }
    o->chunks[0] = {o->carry, o->carry_len, 0, 0, o->outs};
    o->nchunks = 1;
    if (!deflate_chunk(&o->tasks[o->ntasks - 1], o->zlevel, &o->chunks[0])) {
        PL_ERR_SET(&dev->err, -1, "deflate failed");
        return false;
    }
    bool ok = put_chunks(dev, h);
    o->nchunks = 0;
    o->carry_len = 0;
    return ok;
}

// Stores one digest as lower-case hex under its identifier.
bool store_digest(smif_handle *h, const char *id, const uint8_t *d, size_t n, pl_err *err)
{
    char hex[2 * PL_SHA1_LEN + 1];
    str_bin_to_hex(d, n, hex, sizeof(hex));
    intptr_t *e = nullptr;
    if (h->yal->set_utf8_hash_value(h->lib, reinterpret_cast<const uint8_t *>(id), strlen(id),
                                    reinterpret_cast<const uint8_t *>(hex), 2 * n, &e) == 1)
        return true;
    yal_backtrace(h->yal, e, false);
    yal_err(h->yal, &e, err);
    return false;
}

// ---- close, size, control -----------------------------------------------------------------

int bdrv_smif_close(void *hp)
{
    auto *h = static_cast<smif_handle *>(hp);
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(h->lock);
        pl_err err{};
        bd_dev scratch{};
        // An image being created gets its last bytes and its digests; any
        // failure here leaves an image that does not hold what was written.
        if (h->out && h->lib) {
            if (!batch_finish(&scratch, h) || !finish_data(&scratch, h)) {
                bd_log(LOG2_ERR, "[%s] last data: %s\n", h->out->given, pl_err_msg(&scratch.err));
                rc = -1;
            }
            digests_join(h->out);
            uint8_t md5[PL_MD5_LEN], sha1[PL_SHA1_LEN];
            pl_md5_final(h->md5, md5);
            pl_sha1_final(h->sha1, sha1);
            if (!store_digest(h, "MD5", md5, sizeof(md5), &err) || !store_digest(h, "SHA1", sha1, sizeof(sha1), &err)) {
                bd_log(LOG2_ERR, "[%s] hash values: %s\n", h->out->given, pl_err_msg(&err));
                rc = -1;
            }
        }
        if (!lib_close(h, true, &err)) {
            bd_log(LOG2_ERR, "close [%s]: %s\n", h->out ? h->out->given : h->yal->name, pl_err_msg(&err));
            if (h->out) rc = -1;
        }
        if (h->out && rc == 0 && strcmp(h->out->made, h->out->given) != 0 &&
            rename(h->out->made, h->out->given) != 0) {
            bd_log(LOG2_ERR | LOG2_ERRNO, "rename [%s] to [%s] error: ", h->out->made, h->out->given);
            rc = -1;
        }
    }
    handle_free(h);
    return rc;
}

int64_t bdrv_smif_size(bd_dev *dev, void *)
{
    return dev->size;
}

int bdrv_smif_ioctl(bd_dev *dev, void *hp, int code, void *arg, int64_t)
{
    auto *h = static_cast<smif_handle *>(hp);
    switch (code) {
    case BLOCK_FINISH:
        return 0;
    case BLOCK_GET_PACK_CAP:
        *static_cast<int32_t *>(arg) = 0;
        return 0;
    case BLOCK_GET_POS_INFO: {
        auto *p = static_cast<bd_pos_info *>(arg);
        p->type = h->out ? BD_KIND_FILE : BD_KIND_BDEV;
        str_sprintf_s(p->info, sizeof(p->info), "bd_type=%s", h->yal->name);
        return 0;
    }
    default:
        PL_ERR_SET(&dev->err, -37, "Not supported.");
        return -1;
    }
}

const bd_drv bd_smif_desc = {
    .id = BD_DRV_SMIF, .plugin = nullptr, .name = "smif",
    .bdrv_probe = bdrv_smif_probe, .bdrv_open = bdrv_smif_open, .bdrv_close = bdrv_smif_close,
    .bdrv_read = bdrv_smif_read, .bdrv_readz = nullptr, .bdrv_write = bdrv_smif_write, .bdrv_writez = nullptr,
    .bdrv_size = bdrv_smif_size, .bdrv_ioctl = bdrv_smif_ioctl, .bdrv_exit = nullptr,
};

}  // namespace

const bd_drv *bd_smif_drv(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_smif_state.store(libyal_smif_init() < 0 ? SMIF_SETUP_FAILED : SMIF_SETUP_DONE);
    });
    return &bd_smif_desc;
}
