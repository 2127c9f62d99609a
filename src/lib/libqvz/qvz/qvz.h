// The compressed block image "qvz": a 64-byte header, the data cut into
// blocks of one uncompressed length, each packed by itself with a codec of
// the codec layer and framed by its packed length, and at the end an
// index trailer of file offsets, one per index interval (128 MiB of data),
// so a reader jumps close to any block without reading those before it.
//
// File layout (fields after the magic in the byte order it names):
//   header   "QVZ0" (little-endian) or "QVZ1" (big-endian), major 1,
//            minor 0, pack_type (codec id), block_len, sector_size,
//            reserved, file_len (i64), off_blksize, reserved, off_cache
//            (i64, 0 = no trailer), GUID (16 bytes)
//   block    zlen (u32), zlen packed bytes, zero bytes to a multiple of
//            4, zlen again; blocks start at offset 64 and follow each other
//   trailer  0x80000000 | L, L / 8 u64 file offsets (entry j: the length
//            word of the block at j x step), the first word again; it ends
//            the file
// step is off_blksize rounded down to a multiple of block_len.
//
// Images are written at their end only, one block per call; a block
// shorter than block_len is the last one. While an image is written, the
// index grows in the side file "<path>_off" (the GUID, then the offsets);
// qvz_woff_cache_write_to_file turns it into the trailer and removes it.
// An unfinished image is read with the help of its side file.
//
// Offsets are uncompressed byte offsets; -1 means the image's position.
// Failures answer -1 (or NULL, false) with a status code and a message in
// the error parcel given at open. An image serves one thread at a time;
// full blocks may be written behind by a thread of the image's own, in
// order (qvz_sync, qvz_close and the finish wait for them).
#pragma once

#include <cstdint>

#include "pal.h"

#define QVZ_HEAD_SIZE 64
#define QVZ_MAGIC_LE "QVZ0"
#define QVZ_MAGIC_BE "QVZ1"
// Index interval of new images; 0 in a header reads as this.
#define QVZ_OFF_BLKSIZE 0x8000000u
// block_len a header may hold, and the bound below which a new image takes one.
#define QVZ_BLOCK_LEN_MAX (1u << 30)
#define QVZ_NEW_BLOCK_LEN_MAX 0x8000000u
// The trailer's length word: its top bit, and the bounds of L.
#define QVZ_TRAILER_BIT 0x80000000u
#define QVZ_TRAILER_MIN 8u
#define QVZ_TRAILER_MAX 104857600u
#define QVZ_SIDE_SUFFIX "_off"
#define QVZ_GUID_SIZE 16

// Position kinds of qvz_pos_kind.
#define QVZ_KIND_FILE 2      // takes further blocks
#define QVZ_KIND_FIXED 5     // complete: its data is not a whole number of blocks

struct qvz_image;

// ---- open, write, close (libqvz.cpp) ---------------------------------------------
// Opens an existing image, or starts a new one in an empty or new file.
// Write bits (2, 4) open the file read-write and never to append; the side
// file is kept only when the caller's flags hold append (0x10) with a
// write bit, else the first block starts it afresh. A read-only open loads
// the index (trailer, else the side file). A writable open of an existing
// image checks that the blocks its header counts end where the file (or
// its trailer) does.
qvz_image *qvz_open(const char *path, uint32_t oflag, pl_err *err);
// Waits for the blocks being written, writes file_len when it changed,
// closes the side file (it stays) and frees everything. 0, or -1 when a
// block or the header could not be written (logged).
int qvz_close(qvz_image *image);
int64_t qvz_size(qvz_image *image);
// A writable image refuses an offset beyond file_len (-2).
int qvz_set_offset(qvz_image *image, int64_t offset);
// Packs len bytes (1 to block_len) and appends them as one block at
// offset file_len (or -1); len, 0 for len 0, or -1.
int64_t qvz_pwrite(qvz_image *image, int64_t offset, const void *src, int64_t len);
// Appends one block already packed with the image's codec: zlen packed
// bytes that unpack to len; zlen 0 hands the bytes to qvz_pwrite.
int64_t qvz_pwritez(qvz_image *image, int64_t offset, const void *packed, int64_t len, int64_t zlen);
// Only length 0 (the image starts over empty); another length fails -12.
bool qvz_truncate(qvz_image *image, int64_t length);
// Writes the blocks on their way and flushes the file.
bool qvz_sync(qvz_image *image);
// Writes file_len (-1: the current one, else that value) into the header.
bool qvz_update_len(qvz_image *image, int64_t length);
// Only a new image takes a block length, below QVZ_NEW_BLOCK_LEN_MAX; 0 or -1.
int qvz_set_block_len(qvz_image *image, int64_t len);
// Opens the codec pack_type names; 0, or -1 (-2) when there is none.
int qvz_pack_init(qvz_image *image);
// The finish: the side file becomes the trailer and is removed; 0 or -1.
int qvz_woff_cache_write_to_file(qvz_image *image);

// Accessors of the driver.
int64_t qvz_block_len(const qvz_image *image);
int qvz_is_new(const qvz_image *image);
int32_t qvz_pack_type(const qvz_image *image);
void qvz_set_pack_type(qvz_image *image, int32_t type);
uint32_t qvz_sector_size(const qvz_image *image);
void qvz_set_sector_size(qvz_image *image, uint32_t size);
int64_t qvz_position(const qvz_image *image);
// QVZ_KIND_FIXED when the image takes no further block, else QVZ_KIND_FILE.
int32_t qvz_pos_kind(const qvz_image *image);

// ---- reading (qvz_read.cpp) ------------------------------------------------------------
// Bytes copied into dst (0 at or beyond file_len), or -1; advances the position.
int64_t qvz_pread(qvz_image *image, int64_t offset, void *dst, int64_t len);
// The block at offset (a multiple of block_len) as stored: its packed
// bytes in dst (at most cap of them: a longer block fails -148), their
// count in *zlen; answers the block's unpacked length, 0 at the end of
// the data, -1 on failure. The position does not move.
int64_t qvz_preadz(qvz_image *image, int64_t offset, void *dst, int64_t cap, int64_t *zlen);
// Locates the block (and with read reads it) as qvz_preadz does.
int64_t qvz_preadz_imp(qvz_image *image, int64_t offset, void *dst, int64_t cap, int64_t *zlen, bool read);
// The block at block offset boff unpacked into dst (cap bytes of room):
// its length, 0 at the end, -1 on failure.
int64_t qvz_pread_block(qvz_image *image, int64_t boff, void *dst, int64_t cap);

// ---- the index (qvz_inter.cpp) ---------------------------------------------------------
// Read-only opens: the in-memory index from the trailer or the side file.
int qvz_off_cache_enable(qvz_image *image);
// Loads the trailer into the index; 0, or -1/-2 for a trailer that does
// not pass its checks.
int qvz_off_cache_file(qvz_image *image);

// ---- in-memory offset index (off_cache.cpp) ----------------------------------------
struct off_cache_entry {
    uint64_t uoff;  // uncompressed offset: i x step
    uint64_t foff;  // file offset of that block's length word; 0 until known
};

struct off_cache_index {
    off_cache_entry *entries;  // capacity entries, owned
    int32_t capacity;          // file_len / step + 1; 0 when step is 0 (no index)
    int32_t count;             // valid entries; entry 0 stands for the first block
    uint64_t step;
};

#define OFF_CACHE_LOAD 1

// 0, or -1 when the entries cannot be allocated. A step of 0 (off_blksize
// below block_len) gives an index that knows nothing.
int off_cache_init(off_cache_index *index, int64_t file_len, uint64_t off_blksize, uint64_t block_len);
void off_cache_free(off_cache_index *index);
void off_cache_record(off_cache_index *index, uint64_t uoff, uint64_t foff);
off_cache_entry off_cache_lookup(const off_cache_index *index, uint64_t uoff);
// Loads length / 8 offsets (entries 1 on) in the image's byte order. Each
// must be a multiple of 4, above the one before (the first above 64)
// and below limit; more entries than the index holds, or any other bad
// one, answer -2 and load nothing.
int off_cache_set_buf(off_cache_index *index, int mode, int endian, const uint8_t *buf, int64_t length,
                      uint64_t limit);

// ---- the side file (woff_cache.cpp) -----------------------------------------------------
struct write_cache_info {
    os_file *file;
    int32_t last_idx;  // offsets stored so far
    int32_t endian;
    uint64_t step;
};

// Opens (reset: starts afresh) the side file of an image with that GUID.
// 0 or -1 (logged).
int write_cache_info_init(write_cache_info *w, const char *path, const uint8_t guid[QVZ_GUID_SIZE], int endian,
                          uint64_t off_blksize, uint64_t block_len, bool reset);
// Records file offset foff when uoff starts the next index interval; 0,
// or -1 without a file.
int write_cache_info_set(write_cache_info *w, uint64_t uoff, uint64_t foff);
// The offsets of the side file at path (after its GUID), in a new buffer
// the caller frees, when its GUID is guid and they are at most max_len
// bytes; 0 (with *buf NULL and *len 0 when there are none) or -1.
int write_cache_info_get(const char *path, const uint8_t guid[QVZ_GUID_SIZE], uint8_t **buf, int64_t *len,
                         int64_t max_len);
void write_cache_info_close(write_cache_info *w);
