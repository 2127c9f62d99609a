// The image cache: a write-back overlay over a raw block device. The raw
// device is only ever read; every block written goes into a cache file (or
// into memory) instead, and reads take cached blocks from the overlay and
// all others from the raw device.
//
// A device URL asks for it with the query item "wcache" (the cache file, or
// "memory"); a project file ".qvi" (ini text) names a raw device and a cache
// file, so the same overlay opens again later. A "wcache" open writes that
// project file next to the cache file.
//
// Cache file, all fields in the byte order the magic names ("QVI0"
// little-endian, "QVI1" big-endian): magic, major 1 (u16), minor 0 (u16),
// sector size (u32), block size (u32), raw size (u64); then one u64 index
// entry per block (0: not cached, else the file offset of the block's
// copy); then whole block copies, appended in the order blocks were first
// written. Header and index are written with the first write; a block's
// entry is written only after its copy, so the file is consistent after
// every write.
//
// This library sits below the block layer: it reaches the raw device only
// through the calls the block layer's driver hands to qvi_cache_ops_init.
//
// Threads: reads may come from several threads at once (the hashing pool
// reads one device from many); filling the cache from reads is done under
// the cache's lock. Writes come from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal.h"

#define QVI_TAG "qvi"
#define qvi_log(level, ...) LOG2_AT((level), QVI_TAG, __VA_ARGS__)

#define QVI_HEAD_SIZE 24
#define QVI_BLOCK_SIZE 0x100000u      // block size of the caches this system makes
#define QVI_BLOCK_MAX (1u << 30)      // larger blocks are refused: lengths here are 32-bit
#define QVI_CHAIN_MAX 8               // caches whose raw device is itself a cache
#define QVI_MEMORY "memory"           // cache file text of a cache kept in memory
#define QVI_PROJ_TYPE "cache_wfile"

// ---- the raw device ----------------------------------------------------------------
// The block layer's calls the cache opens and reads its raw device with.
struct qvi_raw_ops {
    // The open device, or NULL with err filled.
    void *(*open)(const char *url, uint32_t flags, net_abort_ops *abort, pl_err *err);
    int (*close)(void *raw);
    // Bytes read, or -1 (the reason through error).
    int64_t (*pread)(void *raw, void *buf, int64_t len, int64_t offset);
    // Size in bytes and sector size; 0, or -1 with err filled.
    int (*info)(void *raw, int64_t *size, int32_t *sector, pl_err *err);
    // Copies the device's last error into err.
    void (*error)(void *raw, pl_err *err);
};

// ---- the cache ("cache_wfile") --------------------------------------------------------
struct qvi_head {
    char magic[4];
    uint16_t major;
    uint16_t minor;
    uint32_t sector;
    uint32_t block;
    uint64_t raw_size;
};

struct qvi_wcache;

// Open parameters of a cache.
struct qvi_cache_param {
    const char *raw_url;     // the wcache URL, or a project's raw_file value
    const char *dev_url;     // the device text as given (project file, default name)
    const char *cache_file;  // the cache file text: a path, "memory", or empty for the default name
    const char *proj_path;   // the project file, NULL for a wcache URL
    const char *proj_query;  // the project URL's text after "?", or ""
    uint32_t flags;          // open flags of the device
    uint64_t max_size;       // wcache_max_size; 0 = no limit
    uint8_t cache_read;      // wcache_read: blocks read from the raw device are cached too
    net_abort_ops *abort;
    pl_err *err;             // borrowed for the cache's life
};

// One table per cache type; the only one is "cache_wfile". Edges: offsets
// and lengths must be multiples of the sector size (a request that ends at
// the raw size may have any length) inside the raw size, else -2; a length
// of 0 answers 0. Failures answer -1 (NULL for open) with the parcel filled.
struct qvi_cache_ops {
    const char *name;
    qvi_wcache *(*open)(const qvi_cache_param *p);
    int (*close)(qvi_wcache *c);
    int64_t (*size)(qvi_wcache *c);
    int32_t (*sector_size)(qvi_wcache *c);
    int64_t (*pread)(qvi_wcache *c, void *buf, int64_t len, int64_t offset);
    int64_t (*pwrite)(qvi_wcache *c, const void *buf, int64_t len, int64_t offset);
    int (*fsync)(qvi_wcache *c);
};

// Installs the raw-device calls; before it every open fails with -37.
void qvi_cache_ops_init(const qvi_raw_ops *raw);
const qvi_cache_ops *qvi_wfile_ops(void);

qvi_wcache *libfcache_open(const qvi_cache_param *p);
int libfcache_close(qvi_wcache *c);
int64_t libfcache_get_size(qvi_wcache *c);
int32_t libfcache_get_sector_size(qvi_wcache *c);
int64_t libfcache_pread(qvi_wcache *c, void *buf, int64_t len, int64_t offset);
int64_t libfcache_pwrite(qvi_wcache *c, const void *buf, int64_t len, int64_t offset);
// 0 when the cache file was flushed (or there is none), else -1.
int libfcache_fsync(qvi_wcache *c);

// ---- open by URL or project: the plugin table's operations --------------------------
// Slot for slot the operations of a plugin driver's table (block.h); the
// handle is the image.
void *qvi_open(const char *url, uint32_t flags, net_abort_ops *abort, pl_err *err, const char *dev_url);
int qvi_close(void *image);
int64_t qvi_get_size(void *image);
int32_t qvi_get_sector_size(void *image);
int32_t qvi_pread(void *image, void *buf, int32_t len, int64_t offset);
int32_t qvi_pwrite(void *image, const void *buf, int32_t len, int64_t offset);
int32_t qvi_sync(void *image);

// Whether a URL asks for a cache: the query item "wcache" (any value), or a
// plain path ending in ".qvi" (case ignored).
bool qvi_is_cache_url(const char *url);

// ---- project file and names ----------------------------------------------------------
// Writes the project file (missing parent folders made): raw_url as raw_file,
// the cache path as cache_file (only its name when it lies in the project's
// folder). 0, or -1 with errno set (EINVAL: a value the ini text cannot hold).
int qvi_create_wcache_proj(const char *proj, const char *raw_url, const char *cache_path);
// The raw_file value of a device text, in place (URL_MAX_LEN bytes): without
// the cache's items, flags, the cipher, the engine's copy items and every
// secret (items and the password of the URL's user); a plain path made
// absolute. 0, or -1 when it does not fit.
int qvi_proj_raw_file(char *url, size_t size);
// The default cache file name of a device: "%x.cache" of the CRC-32 of the
// device text without the items wcache, wcache_read, wcache_max_size, flags,
// fsize, sector_size and acquiry_soft_ver. 0, or -1 when buf is too small
// or the text too long.
int qvi_cache_name(const char *url, char *buf, size_t size);
// Drops the query items with one of the n keys (and, with secrets, every
// item whose key is a secret) from a URL text in place (URL_MAX_LEN bytes);
// a query left empty loses its "?".
void qvi_url_drop_items(char *url, const char *const *keys, size_t n, bool secrets);
