// Declarations shared by the image library's own sources: the open image
// record, byte-order helpers, error helpers and the parallel writer.
#pragma once

#include <cerrno>
#include <cstring>

#include "qvz.h"
#include "zcomp.h"

#define QVZ_TAG "qvz"
#define qvz_log(level, ...) LOG2_AT((level), QVZ_TAG, __VA_ARGS__)

// The header, fields in host order.
struct qvz_head {
    char magic[4];
    uint16_t major_ver;
    uint16_t minor_ver;
    uint32_t pack_type;
    uint32_t block_len;
    uint32_t sector_size;
    uint32_t reserved;
    int64_t file_len;
    uint32_t off_blksize;
    uint32_t reserved2;
    int64_t off_cache;
    uint8_t guid[QVZ_GUID_SIZE];
};

struct qvz_cursor {
    int64_t foff;  // file offset of the next block's length word
    int64_t uoff;  // its uncompressed offset
};

// The length word of the block after the one last read, read with it.
struct qvz_ahead {
    uint8_t valid;
    int64_t foff;
    uint32_t word;
};

struct qvz_cache {
    uint8_t valid;
    int64_t boff;  // block offset of what block_buf holds; -1 none
    int64_t len;
};

struct qvz_wpool;

struct qvz_image {
    os_file *file;
    uint32_t oflag;
    int32_t endian;        // 0 "QVZ0", 1 "QVZ1"
    pl_err *err;           // the caller's parcel, borrowed
    char *off_path;        // "%s_off"
    uint8_t no_append;     // file_len not a multiple of block_len: complete
    uint8_t is_new;        // the open found an empty file
    uint8_t head_pending;  // the header is not written yet
    uint8_t index_on;
    uint8_t side_open;
    uint8_t len_dirty;
    int64_t tail;          // where the next block goes
    qvz_cursor cursor;
    int64_t position;
    qvz_head head;
    uint8_t codec_ready;
    zcomp_ctx codec;
    uint8_t *block_buf;    // one block; made by the first read that needs it
    uint8_t *pack_buf;     // one packed block, framed for writing
    int64_t pack_cap;      // room for packed bytes in pack_buf
    qvz_cache cache;
    qvz_ahead ahead;
    off_cache_index index;
    write_cache_info side;

    int64_t file_size;     // at open: bounds what a reader may find
    uint8_t side_reset;    // a writable open starts the side file afresh
    // A finished image opened for writing keeps its trailer until the
    // first new block: then the trailer's entries go into a fresh side
    // file and the file is cut where the trailer starts.
    uint8_t cut_pending;
    uint8_t *trailer;
    int64_t trailer_len;
    uint8_t failed;        // a block could not be written: later writes fail
    uint8_t wpool_tried;
    qvz_wpool *wpool;      // full blocks written behind, or NULL
};

// ---- byte order ---------------------------------------------------------------------------
inline uint32_t qvz_get32(const uint8_t *p, int endian)
{
    if (endian)
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

inline uint64_t qvz_get64(const uint8_t *p, int endian)
{
    uint64_t a = qvz_get32(p, endian), b = qvz_get32(p + 4, endian);
    return endian ? a << 32 | b : b << 32 | a;
}

inline uint16_t qvz_get16(const uint8_t *p, int endian)
{
    return static_cast<uint16_t>(endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

inline void qvz_put32(uint8_t *p, uint32_t v, int endian)
{
    for (int i = 0; i < 4; i++) p[endian ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void qvz_put64(uint8_t *p, uint64_t v, int endian)
{
    for (int i = 0; i < 8; i++) p[endian ? 7 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void qvz_put16(uint8_t *p, uint16_t v, int endian)
{
    for (int i = 0; i < 2; i++) p[endian ? 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes a block of zlen packed bytes occupies: both length words and the
// padding to a multiple of 4.
inline int64_t qvz_block_size(int64_t zlen)
{
    return (zlen + 11) & ~static_cast<int64_t>(3);
}

// Index interval of a header value, rounded down to whole blocks; 0 when
// the interval is shorter than one block.
inline uint64_t qvz_step(uint64_t off_blksize, uint64_t block_len)
{
    if (off_blksize == 0) off_blksize = QVZ_OFF_BLKSIZE;
    return block_len == 0 ? 0 : off_blksize - off_blksize % block_len;
}

// ---- errors ---------------------------------------------------------------------------------
#define qvz_err(img, code, ...) PL_ERR_SET((img)->err, (code), __VA_ARGS__)
// The status code of an errno value and its text.
void qvz_err_errno(pl_err *err, int eno);
// A failure whose status text is the whole message.
void qvz_err_code(pl_err *err, int code);

// ---- shared steps ---------------------------------------------------------------------------
void qvz_head_encode(const qvz_head *h, int endian, uint8_t out[QVZ_HEAD_SIZE]);
// pack_buf and its room for a packed block (2 x block_len), made once.
int qvz_pack_buf(qvz_image *img);
// Appends a framed block at tail: frame holds 4 bytes of room, the zlen
// packed bytes, then room for the padding and the second length word.
// Records the index point of uoff and moves tail. On failure the file is
// cut back to tail and err filled; -1.
int qvz_append_frame(qvz_image *img, uint8_t *frame, int64_t zlen, int64_t uoff, pl_err *err);
// Before the first block of an open: the side file (or, for a finished
// image, the cut at its trailer) and the header of a new image.
int qvz_prepare_append(qvz_image *img);
// The check of a writable open of an existing image (see qvz_open).
int qvz_check_tail(qvz_image *img);
// Reads and checks the trailer at off_cache: its entries in a new buffer.
int qvz_trailer_read(qvz_image *img, uint8_t **buf, int64_t *len);
// The capacity of the index an image's file_len gives: entries at most.
int64_t qvz_index_capacity(const qvz_image *img);
// The length word at foff: 1 read, 0 the file ends there, 2 it ends
// inside the word, -1 with errno.
int qvz_read_word(qvz_image *img, int64_t foff, uint32_t *word);
// Offsets as the trailer and the side file hold them: multiples of 4,
// each above the one before, the first above 64, all below limit.
bool off_cache_entries_ok(const uint8_t *buf, int64_t len, int endian, uint64_t limit);

// ---- writing behind (qvz_wpool.cpp) ---------------------------------------------------------
// NULL when the machine or the block length gives nothing to gain.
qvz_wpool *qvz_wpool_new(qvz_image *img);
// Packs one full block and hands it over to be appended; 0, -1 when an
// earlier block failed (then drain and look at the error), -2 when this
// one could not be packed (the error is set).
int qvz_wpool_submit(qvz_wpool *wp, const void *src, int64_t len, int64_t uoff);
// Waits until every block handed over is written or dropped; 0, or -1
// after a failure: err gets its reason, *done_len the data length the
// file holds.
int qvz_wpool_drain(qvz_wpool *wp, pl_err *err, int64_t *done_len);
void qvz_wpool_free(qvz_wpool *wp);
// Drains the image's writer: 0, or -1 with the image failed and its error set.
int qvz_drain(qvz_image *img);
