// Opening, writing and closing images.
//
// Writes go strictly at the end: every block is appended at tail, and a
// failed write cuts the file back to tail, so the image stays a sequence
// of whole blocks. The side file records the file offset of the block
// that starts each index interval.
#include <algorithm>
#include <climits>

#include "qvz_int.h"

// An errno without a mapped code becomes -1, because code 0 is read elsewhere as no error
// recorded.
void qvz_err_errno(pl_err *err, int eno)
{
    int code = os_verr_get(eno);
    char text[256];
    PL_ERR_SET(err, code == 0 ? -1 : code, "%s", os_errno_str_r(eno, text, sizeof(text)));
}

void qvz_err_code(pl_err *err, int code)
{
    PL_ERR_SET(err, code, "%s", "");
}

// Lays the fields out one by one at fixed offsets, so neither struct padding nor the machine's
// byte order reaches the file. Magic and GUID are plain bytes and ignore endian. Offset 24
// (file_len) and offset 40 (off_cache) are also written alone by qvz_update_len and cut_trailer,
// so a change of layout must reach those too.
void qvz_head_encode(const qvz_head *h, int endian, uint8_t out[QVZ_HEAD_SIZE])
{
    memset(out, 0, QVZ_HEAD_SIZE);
    memcpy(out, h->magic, 4);
    qvz_put16(out + 4, h->major_ver, endian);
    qvz_put16(out + 6, h->minor_ver, endian);
    qvz_put32(out + 8, h->pack_type, endian);
    qvz_put32(out + 12, h->block_len, endian);
    qvz_put32(out + 16, h->sector_size, endian);
    qvz_put32(out + 20, h->reserved, endian);
    qvz_put64(out + 24, static_cast<uint64_t>(h->file_len), endian);
    qvz_put32(out + 32, h->off_blksize, endian);
    qvz_put32(out + 36, h->reserved2, endian);
    qvz_put64(out + 40, static_cast<uint64_t>(h->off_cache), endian);
    memcpy(out + 48, h->guid, QVZ_GUID_SIZE);
}

// Mirror of qvz_head_encode; the two offset lists must stay equal. Nothing is checked here,
// read_header does that on the result.
static void head_decode(const uint8_t in[QVZ_HEAD_SIZE], int endian, qvz_head *h)
{
    memcpy(h->magic, in, 4);
    h->major_ver = qvz_get16(in + 4, endian);
    h->minor_ver = qvz_get16(in + 6, endian);
    h->pack_type = qvz_get32(in + 8, endian);
    h->block_len = qvz_get32(in + 12, endian);
    h->sector_size = qvz_get32(in + 16, endian);
    h->reserved = qvz_get32(in + 20, endian);
    h->file_len = static_cast<int64_t>(qvz_get64(in + 24, endian));
    h->off_blksize = qvz_get32(in + 32, endian);
    h->reserved2 = qvz_get32(in + 36, endian);
    h->off_cache = static_cast<int64_t>(qvz_get64(in + 40, endian));
    memcpy(h->guid, in + 48, QVZ_GUID_SIZE);
}

// Relies on the flags qvz_open stored: it sets OS_FILE_RDONLY on every open that is not for
// writing.
static bool writable(const qvz_image *img)
{
    return !(img->oflag & OS_FILE_RDONLY);
}

// One entry per interval start plus one. With a step of 4194304 and file_len 10485760 the division
// gives 2, so 3 entries cover the starts 0, 4194304 and 8388608. A step of 0 means no index.
int64_t qvz_index_capacity(const qvz_image *img)
{
    uint64_t step = qvz_step(img->head.off_blksize, img->head.block_len);
    return step == 0 ? 0 : img->head.file_len / static_cast<int64_t>(step) + 1;
}

// Reads exactly len bytes at offset: len, a shorter count at the end of
// the file, or -1 with errno.
static int64_t read_full(os_file *f, void *buf, int64_t len, int64_t offset)
{
    int64_t done = 0;
    while (done < len) {
        int64_t n = os_file_pread(f, static_cast<uint8_t *>(buf) + done, len - done, offset + done);
        if (n < 0) return -1;
        // A read of 0 bytes is the end of the file; without this break the loop would not end.
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Also clears up half-built images from qvz_open, whose unset members are zero from os_zalloc. The
// pool was made from img, so it goes before the side file, the codec, the buffers and the file.
static void image_free(qvz_image *img)
{
    if (!img) return;
    qvz_wpool_free(img->wpool);
    write_cache_info_close(&img->side);
    off_cache_free(&img->index);
    zcomp_close(&img->codec);
    os_free_align(img->block_buf);
    os_free_align(img->pack_buf);
    os_free(img->trailer);
    os_free(img->off_path);
    if (img->file) os_file_close(img->file);
    os_free(img);
}

// A new image in an empty file: header values of this system, nothing
// written until the first block.
static int new_image(qvz_image *img)
{
    qvz_head &h = img->head;
    memcpy(h.magic, QVZ_MAGIC_LE, 4);
    h.major_ver = 1;
    h.minor_ver = 0;
    h.pack_type = ZCOMP_LZ4;
    // Length 0 makes check_append refuse any data, so qvz_set_block_len has to come before the
    // first write.
    h.block_len = 0;
    h.sector_size = 512;
    h.file_len = 0;
    h.off_blksize = QVZ_OFF_BLKSIZE;
    h.off_cache = 0;
    // A missing GUID stops only a writable image; a reader of an empty file will not store one.
    if (guid_get_buf(h.guid, QVZ_GUID_SIZE) != 0 && writable(img)) {
        qvz_err(img, -1, "no random source for the image GUID");
        return -1;
    }
    img->endian = 0;
    img->is_new = 1;
    // Makes qvz_prepare_append write the header ahead of the first block, so an image opened and
    // closed without data leaves an empty file.
    img->head_pending = 1;
    return 0;
}

// Steps 5 to 8 of the open: the header of an existing image and what it
// must satisfy before anything is sized by it.
static int read_header(qvz_image *img, int64_t size)
{
    uint8_t raw[QVZ_HEAD_SIZE];
    int64_t n = read_full(img->file, raw, sizeof(raw), 0);
    if (n < 0) {
        qvz_err_errno(img->err, errno);
        return -1;
    }
    if (n < QVZ_HEAD_SIZE) {
        qvz_err_code(img->err, -147);
        return -1;
    }
    // The magic settles the byte order and so has to be matched before any number in the header is
    // decoded.
    if (memcmp(raw, QVZ_MAGIC_LE, 4) == 0) {
        img->endian = 0;
    } else if (memcmp(raw, QVZ_MAGIC_BE, 4) == 0) {
        img->endian = 1;
    } else {
        qvz_err_code(img->err, -3);
        return -1;
    }
    qvz_head &h = img->head;
    head_decode(raw, img->endian, &h);
    // Must precede the divisions by block_len below; 0 would divide by zero.
    if (h.block_len < 1 || h.block_len > QVZ_BLOCK_LEN_MAX) {
        qvz_log(LOG2_ERR, "block_len=%u error\n", h.block_len);
        qvz_err_code(img->err, -147);
        return -1;
    }
    if (h.file_len < 0) {
        qvz_log(LOG2_ERR, "file_len=%lld < 0 error\n", (long long)h.file_len);
        qvz_err_code(img->err, -147);
        return -1;
    }
    if (h.off_cache < 0) {
        qvz_log(LOG2_ERR, "off_cache=%lld < 0 error\n", (long long)h.off_cache);
        qvz_err_code(img->err, -147);
        return -1;
    }
    // Every block takes at least 12 bytes of the file, and the index one
    // entry per interval: a file_len the file cannot hold would size
    // buffers and walks by what the header claims.
    int64_t blocks = h.file_len / h.block_len + (h.file_len % h.block_len != 0);
    // With 1200 bytes after the header the limit is 1200 / 12 + 1 = 101 blocks. A header claiming
    // file_len 10485760 at block_len 65536 needs 160 blocks and is refused.
    int64_t most = (size - QVZ_HEAD_SIZE) / 12 + 1;
    if (blocks > most) {
        qvz_log(LOG2_ERR, "file_len=%lld block_len=%u: %lld blocks, the file holds at most %lld\n",
                (long long)h.file_len, h.block_len, (long long)blocks, (long long)most);
        PL_ERR_SET(img->err, -147, "file_len=%lld needs %lld blocks, a %lld-byte file holds at most %lld",
                   (long long)h.file_len, (long long)blocks, (long long)size, (long long)most);
        return -1;
    }
    // Index positions are kept in 32-bit signed integers, as side.last_idx shows.
    if (qvz_index_capacity(img) > INT32_MAX) {
        PL_ERR_SET(img->err, -147, "file_len=%lld off_blksize=%u: the index would have more than %d entries",
                   (long long)h.file_len, h.off_blksize, INT32_MAX);
        return -1;
    }
    // A bad trailer offset is not fatal: it is set to 0 and the image is taken as having no
    // trailer. For a 10000-byte file, 9960 passes (40 bytes left), 9950 fails because 50 is no
    // multiple of 8, and 9992 and above leave no room for an entry before the last 8 bytes.
    if (h.off_cache != 0) {
        if (h.off_cache < QVZ_HEAD_SIZE || h.off_cache >= size - 8) {
            qvz_log(LOG2_ERR, "off_cache=%llu error\n", (unsigned long long)h.off_cache);
            h.off_cache = 0;
        } else if ((size - h.off_cache) % 8 != 0) {
            qvz_log(LOG2_ERR, "off_cache=%llu error2\n", (unsigned long long)h.off_cache);
            h.off_cache = 0;
        }
    }
    // A short last block ends an image for good: file_len 100000 at block_len 65536 leaves 34464,
    // so nothing may follow it.
    img->no_append = h.file_len % h.block_len != 0;
    // Still counts a trailer, if there is one; cut_trailer moves tail back to where the trailer
    // began.
    img->tail = size;
    return 0;
}

// Opens the file, then either sets up a new image (size 0) or checks the header of an existing
// one. Readers load the index at once, while writers only have their tail checked and change
// nothing on disk until the first block.
qvz_image *qvz_open(const char *path, uint32_t oflag, pl_err *err)
{
    chk_assert_ret(path && err, nullptr);
    // Kept because the append bit is stripped from oflag below but still decides side_reset.
    const uint32_t caller = oflag;
    // OS_FILE_RDONLY wins over the write bits, and flags with none of the three open read-only.
    const bool rw = !(oflag & OS_FILE_RDONLY) && (oflag & (OS_FILE_WRONLY | OS_FILE_RDWR));
    oflag &= ~OS_FILE_PROBE;
    if (rw) {
        // Blocks are written at explicit offsets, never in append mode;
        // the tracked size makes the close sync what was written.
        oflag &= ~(OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_APPEND);
        oflag |= OS_FILE_RDWR | OS_FILE_TRACK;
    } else {
        oflag |= OS_FILE_RDONLY;
    }
    os_file *file = os_file_open(path, oflag);
    if (!file) {
        qvz_err_errno(err, errno);
        return nullptr;
    }
    auto *img = static_cast<qvz_image *>(os_zalloc(sizeof(qvz_image)));
    if (!img) {
        // Until img holds the file, nothing else would close it; from the assignment below on,
        // image_free does.
        os_file_close(file);
        qvz_err_code(err, -8);
        return nullptr;
    }
    img->file = file;
    img->oflag = oflag;
    // The pointer is kept and later calls report through it, so the caller's err must outlive the
    // image.
    img->err = err;
    // Only an open for writing with OS_FILE_APPEND keeps the existing side file; other writers
    // start a fresh one at their first block.
    img->side_reset = !((caller & OS_FILE_APPEND) && (caller & (OS_FILE_WRONLY | OS_FILE_RDWR)));
    img->cursor = {QVZ_HEAD_SIZE, 0};
    img->cache.boff = -1;
    if (os_asprintf(&img->off_path, "%s" QVZ_SIDE_SUFFIX, path) < 0) {
        // After a failed print the pointer's value cannot be relied on, and image_free would pass
        // it to os_free.
        img->off_path = nullptr;
        qvz_err_code(err, -8);
        image_free(img);
        return nullptr;
    }
    int64_t size = os_file_size(file);
    if (size < 0) {
        qvz_err_errno(err, errno);
        image_free(img);
        return nullptr;
    }
    img->file_size = size;
    // An empty file is a new image, but one with only part of a header is an error.
    if (size > 0 && size < QVZ_HEAD_SIZE) {
        qvz_err_code(err, -147);
        image_free(img);
        return nullptr;
    }
    if (size == 0) {
        if (new_image(img) != 0) {
            image_free(img);
            return nullptr;
        }
        return img;
    }
    if (read_header(img, size) != 0) {
        image_free(img);
        return nullptr;
    }
    qvz_head &h = img->head;
    if (!rw) {
        qvz_log(LOG2_DBG, "ro flag\n");
        if (qvz_off_cache_enable(img) < 0) {
            // If the loader recorded no code, the message falls back to naming the trailer.
            qvz_err(img, -8, "the index of the image cannot be loaded: %s",
                    err->code != 0 ? pl_err_msg(err) : "its trailer is damaged");
            image_free(img);
            return nullptr;
        }
    } else {
        // The side file is opened by the first block: an open that
        // writes nothing leaves the image and its side file as they were.
        if (qvz_check_tail(img) != 0) {
            image_free(img);
            return nullptr;
        }
    }
    qvz_log(LOG2_DBG, "endian=%d major_ver=%u minor_ver=%u\n", img->endian, h.major_ver, h.minor_ver);
    qvz_log(LOG2_DBG, "pack_type=%u block_len=%u  read_only=%u\n", h.pack_type, h.block_len, img->no_append);
    qvz_log(LOG2_DBG, "file_len=%llu sector_size=%u\n", (unsigned long long)h.file_len, h.sector_size);
    qvz_log(LOG2_DBG, "off_cache=%llu off_cache_size=%u off_blksize=%u\n", (unsigned long long)h.off_cache,
            h.off_cache ? static_cast<unsigned>(size - h.off_cache - 8) : 0u, h.off_blksize);
    return img;
}

// Waits for the blocks handed to the pool. It answers -1 also for an earlier failure, so callers
// need not look at img->failed themselves.
int qvz_drain(qvz_image *img)
{
    if (!img->wpool) return img->failed ? -1 : 0;
    int64_t done = 0;
    if (qvz_wpool_drain(img->wpool, img->err, &done) == 0) return img->failed ? -1 : 0;
    // The blocks after the failed one never reached the file.
    img->failed = 1;
    // after_append counted pooled blocks when they were submitted; the length goes back to what
    // the pool reports as done.
    img->head.file_len = done;
    img->position = done;
    return -1;
}

// The image is freed whatever the result, so the handle is gone after -1 too; the reason is then
// in the err given to qvz_open.
int qvz_close(qvz_image *img)
{
    if (!img) return 0;
    qvz_log(LOG2_DBG, "h=0x%p oflag=%x\n", static_cast<void *>(img), img->oflag);
    int rc = 0;
    if (writable(img)) {
        if (qvz_drain(img) != 0) rc = -1;
        qvz_wpool_free(img->wpool);
        img->wpool = nullptr;
        // Written after the drain, when file_len has been corrected for blocks that failed, so the
        // header does not count them.
        if (img->len_dirty && !qvz_update_len(img, -1)) rc = -1;
        if (rc != 0) qvz_log(LOG2_ERR, "[%s] not all written: %s\n", img->file->path, pl_err_msg(img->err));
    }
    write_cache_info_close(&img->side);
    img->side_open = 0;
    // Closed here and not in image_free because a failed close can mean lost data and must reach
    // the caller. Setting img->file to null keeps image_free from closing it twice.
    bool closed = os_file_close(img->file);
    img->file = nullptr;
    if (!closed && writable(img)) {
        qvz_err_errno(img->err, errno);
        rc = -1;
    }
    image_free(img);
    return rc;
}

// Includes blocks the pool has accepted but perhaps not written yet.
int64_t qvz_size(qvz_image *img)
{
    chk_assert_ret(img, -1);
    qvz_log(LOG2_DBG, "file_len=%lld\n", (long long)img->head.file_len);
    return img->head.file_len;
}

// For a writer the end itself is allowed but nothing beyond it; a reader may be placed past the
// end. It does not steer block writes, which take their offset as an argument.
int qvz_set_offset(qvz_image *img, int64_t offset)
{
    chk_assert_ret(img, -1);
    if (offset < 0 || (writable(img) && offset > img->head.file_len)) {
        qvz_err(img, -2, "Offset cannot be greater than file length");
        return -1;
    }
    img->position = offset;
    return 0;
}

// Opens the codec on first use and does nothing afterwards, until qvz_set_pack_type clears
// codec_ready.
int qvz_pack_init(qvz_image *img)
{
    if (img->codec_ready) return 0;
    img->codec.name[0] = '\0';
    img->codec.id = static_cast<int32_t>(img->head.pack_type);
    if (zcomp_open_ex(&img->codec) != 0) {
        qvz_log(LOG2_DBG, "zcomp_open_ex pack_type=%d failed\n", static_cast<int>(img->head.pack_type));
        qvz_err_code(img->err, -2);
        return -1;
    }
    img->cache.boff = -1;
    img->codec_ready = 1;
    return 0;
}

// Allocated once and reused. A writer with block_len 65536 gets 131072 bytes, the most qvz_pwritez
// accepts, and 12 more for the length words and padding around the data. A reader of a 5000-byte
// file needs no more than 5000 plus 12.
int qvz_pack_buf(qvz_image *img)
{
    if (img->pack_buf) return 0;
    int64_t room = 2 * static_cast<int64_t>(img->head.block_len);
    // A reader never meets a stored block longer than its file.
    if (!writable(img)) room = std::min(room, std::max<int64_t>(img->file_size, 16));
    img->pack_buf = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(room + 12), 64));
    if (!img->pack_buf) {
        qvz_err_code(img->err, -8);
        return -1;
    }
    img->pack_cap = room;
    return 0;
}

// The packed bytes must already sit at frame + 4. The length word goes before them, zeros pad
// them, and the same word closes the block. On failure tail is unchanged and the file is cut back
// to it.
int qvz_append_frame(qvz_image *img, uint8_t *frame, int64_t zlen, int64_t uoff, pl_err *err)
{
    const int64_t size = qvz_block_size(zlen);
    const uint32_t word = static_cast<uint32_t>(zlen);
    qvz_put32(frame, word, img->endian);
    memset(frame + 4 + zlen, 0, static_cast<size_t>(size - 8 - zlen));
    qvz_put32(frame + size - 4, word, img->endian);
    for (int64_t done = 0; done < size;) {
        int64_t n = os_file_pwrit(img->file, frame + done, size - done, img->tail + done);
        // Writing 0 bytes counts as a failure (EIO), or the loop would repeat without progress.
        if (n <= 0) {
            // errno is saved first, since the cut below can overwrite it.
            int eno = n < 0 ? errno : EIO;
            // No partial block may stay behind the last whole one.
            if (!os_file_ftruncate(img->file, img->tail))
                qvz_log(LOG2_ERR | LOG2_ERRNO, "cut back to %lld error: ", (long long)img->tail);
            qvz_err_errno(err, eno);
            return -1;
        }
        done += n;
    }
    // Recorded once the block is whole and before tail moves, because the entry needs the block's
    // own start.
    write_cache_info_set(&img->side, static_cast<uint64_t>(uoff), static_cast<uint64_t>(img->tail));
    img->tail += size;
    return 0;
}

// The cut of a finished image before its first new block: the trailer's
// entries go into a fresh side file, the header stops pointing at the
// trailer, then the file ends where the trailer began.
static int cut_trailer(qvz_image *img)
{
    // The order matters: the entries are in the side file before the header lets go of the
    // trailer, and the pointer is cleared before the cut, so the header does not point past the
    // end of the file.
    qvz_head &h = img->head;
    if (write_cache_info_init(&img->side, img->off_path, h.guid, img->endian, h.off_blksize, h.block_len, true) != 0) {
        qvz_err_code(img->err, -113);
        return -1;
    }
    img->side_open = 1;
    if (img->trailer_len > 0) {
        // The entries keep their byte layout and follow the GUID at the start of the side file.
        int64_t n = os_file_pwrit(img->side.file, img->trailer, img->trailer_len, QVZ_GUID_SIZE);
        if (n != img->trailer_len) {
            qvz_err_errno(img->err, n < 0 ? errno : EIO);
            return -1;
        }
        // Entries are 8 bytes each: a 40-byte trailer gives 5.
        img->side.last_idx = static_cast<int32_t>(img->trailer_len / 8);
    }
    uint8_t zero[8] = {};
    // Offset 40 is off_cache in the header; eight zero bytes read as 0 in either byte order, so no
    // encoding is needed.
    if (os_file_pwrit(img->file, zero, 8, 40) != 8 || !os_file_ftruncate(img->file, h.off_cache)) {
        qvz_err_errno(img->err, errno);
        return -1;
    }
    // Must be taken before off_cache is cleared; the first new block overwrites where the trailer
    // stood.
    img->tail = h.off_cache;
    h.off_cache = 0;
    img->cut_pending = 0;
    os_free(img->trailer);
    img->trailer = nullptr;
    img->trailer_len = 0;
    return 0;
}

// Called before each block, but once the side file is open and the header written it has nothing
// left to do. It runs the trailer cut, or opens the side file, and then writes a pending header.
int qvz_prepare_append(qvz_image *img)
{
    if (img->cut_pending) {
        if (cut_trailer(img) != 0) return -1;
    } else if (!img->side_open) {
        qvz_head &h = img->head;
        if (write_cache_info_init(&img->side, img->off_path, h.guid, img->endian, h.off_blksize, h.block_len,
                                  img->head_pending || img->side_reset) != 0) {
            qvz_err_code(img->err, -113);
            return -1;
        }
        img->side_open = 1;
    }
    if (img->head_pending) {
        uint8_t raw[QVZ_HEAD_SIZE];
        qvz_head_encode(&img->head, img->endian, raw);
        if (os_file_pwrit(img->file, raw, sizeof(raw), 0) != QVZ_HEAD_SIZE) {
            qvz_err_errno(img->err, errno ? errno : EIO);
            // Emptying the file again keeps a partial header from making the next open fail;
            // head_pending stays set, so the next block tries once more.
            os_file_ftruncate(img->file, 0);
            return -1;
        }
        img->tail = QVZ_HEAD_SIZE;
        img->head_pending = 0;
    }
    return 0;
}

// What every block write must satisfy, in the order the checks are made.
static int check_append(qvz_image *img, int64_t offset, int64_t len)
{
    if (img->failed) {
        // The parcel still holds the failure that stopped the writes.
        if (img->err->code == 0) qvz_err(img, -1, "an earlier block of the image could not be written");
        return -1;
    }
    if (!writable(img)) {
        qvz_err_code(img->err, -10);
        return -1;
    }
    if (img->no_append) {
        qvz_err_code(img->err, -113);
        return -1;
    }
    // An offset of -1 means append; any other value must name the current end exactly.
    if (offset != -1 && offset != img->head.file_len) {
        qvz_err(img, -2, "Only supports tail write data");
        return -1;
    }
    if (len > img->head.block_len) {
        qvz_err(img, -2, "len=%lld is longer than the image's block_len=%u", (long long)len, img->head.block_len);
        return -1;
    }
    return 0;
}

// The caller's offset -1 or file_len, and len bytes just appended.
static void after_append(qvz_image *img, int64_t len)
{
    // For pooled blocks this runs at submission, so that the next block gets the right offset;
    // qvz_drain corrects it if a write fails.
    img->head.file_len += len;
    img->len_dirty = 1;
    img->position = img->head.file_len;
}

static int64_t write_packed(qvz_image *img, uint8_t *frame, int64_t len, int64_t zlen)
{
    // Pooled blocks have to be on the file first, because this path appends at img->tail itself
    // and would otherwise land among them.
    if (qvz_drain(img) != 0 || qvz_prepare_append(img) != 0) return -1;
    const int64_t uoff = img->head.file_len;
    const int64_t tail = img->tail;
    if (qvz_append_frame(img, frame, zlen, uoff, img->err) != 0) return -1;
    after_append(img, len);
    if (len < img->head.block_len) {
        // The last block: the header tells at once that the image is complete.
        img->no_append = 1;
        if (!qvz_update_len(img, -1)) {
            int code = img->err->code;
            // Takes the block off again and restores length, position and tail, so the file does
            // not end in a short block that its header does not count.
            os_file_ftruncate(img->file, tail);
            img->tail = tail;
            img->head.file_len = uoff;
            img->position = uoff;
            img->no_append = 0;
            img->err->code = code;
            return -1;
        }
    }
    return len;
}

// Full blocks go to the pool when there is one; a shorter block, or any block without a pool, is
// packed and written in the call.
int64_t qvz_pwrite(qvz_image *img, int64_t offset, const void *src, int64_t len)
{
    chk_assert_ret(img && (src || len == 0) && len >= 0, -1);
    // Returns before check_append, so an empty write succeeds even on an image that takes no data.
    if (len == 0) return 0;
    if (check_append(img, offset, len) != 0 || qvz_pack_init(img) != 0) return -1;
    const int64_t bl = img->head.block_len;
    if (len == bl && !img->wpool_tried) {
        // Marked before the attempt, so a pool that cannot be made is not tried again for each
        // block.
        img->wpool_tried = 1;
        img->wpool = qvz_wpool_new(img);
    }
    if (len == bl && img->wpool) {
        if (qvz_prepare_append(img) != 0) return -1;
        // Success means the block was accepted, not written; a write error shows in a later write,
        // a sync or the close.
        int rc = qvz_wpool_submit(img->wpool, src, len, img->head.file_len);
        if (rc != 0) {
            // Only -1 calls for a drain, which fetches the pool's error and sets file_len back;
            // other codes leave the pool as it is.
            if (rc == -1) qvz_drain(img);
            return -1;
        }
        after_append(img, len);
        return len;
    }
    if (qvz_pack_buf(img) != 0) return -1;
    // Packs 4 bytes in, leaving the front for the length word, so the block is framed without
    // another copy.
    int64_t z = zcomp_pack(&img->codec, src, len, img->pack_buf + 4, 2 * len);
    if (z <= 0) {
        qvz_err(img, -1, "zcomp_pack pack_type=%u len=%lld failed", img->head.pack_type, (long long)len);
        return -1;
    }
    return write_packed(img, img->pack_buf, len, z);
}

// Stores a block that is already packed. zlen 0 means the data is plain and goes through
// qvz_pwrite; len is the unpacked length, the one counted in file_len.
int64_t qvz_pwritez(qvz_image *img, int64_t offset, const void *packed, int64_t len, int64_t zlen)
{
    chk_assert_ret(img && (packed || zlen == 0) && len >= 0 && zlen >= 0, -1);
    if (zlen == 0) return qvz_pwrite(img, offset, packed, len);
    if (check_append(img, offset, len) != 0) return -1;
    if (len == 0) return 0;
    // Bounds the copy below: pack_buf holds twice block_len after its first 4 bytes.
    if (zlen > 2 * static_cast<int64_t>(img->head.block_len)) {
        qvz_err(img, -2, "zlen=%lld is longer than twice block_len=%u", (long long)zlen, img->head.block_len);
        return -1;
    }
    if (qvz_pack_buf(img) != 0) return -1;
    memcpy(img->pack_buf + 4, packed, static_cast<size_t>(zlen));
    return write_packed(img, img->pack_buf, len, zlen);
}

// Only a cut to 0 is supported. The image then restarts as new but keeps its block length, pack
// type and sector size.
bool qvz_truncate(qvz_image *img, int64_t length)
{
    chk_assert_ret(img, false);
    if (length != 0) {
        qvz_err_code(img->err, -12);
        return false;
    }
    // The result is ignored because the blocks are dropped anyway, but the pool must be idle
    // before the cut or a late write would put data back.
    qvz_drain(img);
    if (!os_file_ftruncate(img->file, 0)) {
        qvz_err_errno(img->err, errno);
        return false;
    }
    // The next block starts a new image: header first, a new GUID and a
    // fresh side file; the old side file describes blocks that are gone.
    write_cache_info_close(&img->side);
    img->side_open = 0;
    // A side file that does not exist is the normal case for some images; other errors are logged
    // and do not fail the cut.
    if (os_remove(img->off_path) != 0 && errno != ENOENT)
        qvz_log(LOG2_WARN | LOG2_ERRNO, "remove [%s] error: ", img->off_path);
    qvz_head &h = img->head;
    h.file_len = 0;
    h.off_cache = 0;
    if (guid_get_buf(h.guid, QVZ_GUID_SIZE) != 0) qvz_log(LOG2_WARN, "no random source for the new GUID\n");
    // Lifts the stop that an earlier write failure put on the image.
    img->failed = 0;
    img->no_append = 0;
    img->is_new = 1;
    img->head_pending = 1;
    img->cut_pending = 0;
    img->len_dirty = 0;
    // Stays 0 until qvz_prepare_append writes the header and moves tail behind it.
    img->tail = 0;
    img->position = 0;
    img->cursor = {QVZ_HEAD_SIZE, 0};
    img->cache.boff = -1;
    img->file_size = 0;
    return true;
}

// Drains first, since a sync covers only what has reached the file. The length in the header is
// not updated here.
bool qvz_sync(qvz_image *img)
{
    chk_assert_ret(img, false);
    if (qvz_drain(img) != 0) return false;
    if (!os_file_fsync(img->file)) {
        qvz_err_errno(img->err, errno);
        return false;
    }
    return true;
}

// Writes file_len alone into the stored header; -1 keeps the current value, anything else replaces
// it first.
bool qvz_update_len(qvz_image *img, int64_t length)
{
    chk_assert_ret(img, false);
    if (length != -1) img->head.file_len = length;
    if (img->head_pending) {
        // Nothing is on the file yet: the header goes with the first block.
        img->len_dirty = 0;
        return true;
    }
    uint8_t raw[8];
    qvz_put64(raw, static_cast<uint64_t>(img->head.file_len), img->endian);
    // Offset 24 is the place of file_len in qvz_head_encode.
    if (os_file_pwrit(img->file, raw, 8, 24) != 8) {
        qvz_log(LOG2_DBG, "os_file_pwrit 8 error\n");
        // A short write may leave errno at 0, in which case EIO is reported.
        qvz_err_errno(img->err, errno ? errno : EIO);
        return false;
    }
    img->len_dirty = 0;
    return true;
}

int qvz_set_block_len(qvz_image *img, int64_t len)
{
    chk_assert_ret(img, -1);
    // is_new is also set by qvz_truncate, so an emptied image can get another block length. This
    // refusal records no error.
    if (!img->is_new) return -1;
    // The maximum itself is refused, and 0 is accepted although no data fits a block of that
    // length.
    if (len < 0 || len >= QVZ_NEW_BLOCK_LEN_MAX) {
        qvz_log(LOG2_ERR, "len=%u error: max=%u\n", static_cast<unsigned>(len), QVZ_NEW_BLOCK_LEN_MAX);
        qvz_err(img, -2, "len=%u error: max=%u", static_cast<unsigned>(len), QVZ_NEW_BLOCK_LEN_MAX);
        return -1;
    }
    // A new image takes a block length only before its first block.
    if (!img->head_pending) {
        qvz_err(img, -2, "block_len=%u is fixed once a block is written", img->head.block_len);
        return -1;
    }
    img->head.block_len = static_cast<uint32_t>(len);
    return 0;
}

// ---- accessors -------------------------------------------------------------------------------

int64_t qvz_block_len(const qvz_image *img)
{
    return img->head.block_len;
}

int qvz_is_new(const qvz_image *img)
{
    return img->is_new ? 1 : 0;
}

int32_t qvz_pack_type(const qvz_image *img)
{
    return static_cast<int32_t>(img->head.pack_type);
}

// Changes the header in memory; it reaches the file only with a pending header, as qvz_update_len
// writes nothing but the length.
void qvz_set_pack_type(qvz_image *img, int32_t type)
{
    img->head.pack_type = static_cast<uint32_t>(type);
    // Reopened lazily with the new codec.
    zcomp_close(&img->codec);
    img->codec_ready = 0;
}

uint32_t qvz_sector_size(const qvz_image *img)
{
    return img->head.sector_size;
}

void qvz_set_sector_size(qvz_image *img, uint32_t size)
{
    // Reaches the file on the same terms as the pack type, with a header that is still pending.
    img->head.sector_size = size;
}

int64_t qvz_position(const qvz_image *img)
{
    return img->position;
}

// Turns fixed once a short block has ended the image, and back to a plain file after qvz_truncate.
int32_t qvz_pos_kind(const qvz_image *img)
{
    return img->no_append ? QVZ_KIND_FIXED : QVZ_KIND_FILE;
}
