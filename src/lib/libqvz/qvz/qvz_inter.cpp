// The index across opens: enabling the in-memory index of a read-only
// open (trailer, else side file), the trailer's checks, the finish that
// turns the side file into the trailer, and the check a writable open
// makes before anything is appended.
#include <algorithm>

#include "qvz_int.h"

// Repeats short reads until len bytes are in or the file ends. A result below len therefore means
// the end of the file, and -1 means a read failed with errno set.
static int64_t read_exact(os_file *f, void *buf, int64_t len, int64_t off)
{
    int64_t got = 0;
    while (got < len) {
        int64_t n = os_file_pread(f, static_cast<uint8_t *>(buf) + got, len - got, off + got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    return got;
}

// A trailer check that failed: its dbg line, and the same text as the
// error's message.
#define trailer_bad(img, ...)                             \
    do {                                                  \
        qvz_log(LOG2_DBG, __VA_ARGS__);                   \
        qvz_err((img), -2, __VA_ARGS__);                  \
        (img)->err->msg[strcspn((img)->err->msg, "\n")] = '\0'; \
    } while (0)

// Checks run from cheap to costly: position, both length words, size, entry count, then the
// offsets themselves. Failed I/O or memory gives -1 and a trailer that breaks a rule gives -2.
// *buf stays NULL unless 0 is returned, and then the caller owns it.
int qvz_trailer_read(qvz_image *img, uint8_t **buf, int64_t *len)
{
    *buf = nullptr;
    *len = 0;
    int64_t size = os_file_size(img->file);
    if (size < 0) {
        qvz_err_errno(img->err, errno);
        return -1;
    }
    const int64_t oc = img->head.off_cache;
    if (oc < QVZ_HEAD_SIZE || oc >= size - 8) {
        trailer_bad(img, "off_cache=%lld is not below the file size %lld minus 8\n", (long long)oc, (long long)size);
        return -2;
    }
    uint32_t w1 = 0, w2 = 0;
    int r1 = qvz_read_word(img, oc, &w1), r2 = qvz_read_word(img, size - 4, &w2);
    if (r1 < 0 || r2 < 0) {
        qvz_err_errno(img->err, errno);
        return -1;
    }
    if (r1 != 1 || r2 != 1 || w1 != w2) {
        trailer_bad(img, "off_cache tlen=%x != tlen1=%x\n", w1, w2);
        return -2;
    }
    if (!(w1 & QVZ_TRAILER_BIT)) {
        trailer_bad(img, "off cache len data error\n");
        return -2;
    }
    const uint32_t tlen = w1 & ~QVZ_TRAILER_BIT;
    if (tlen < QVZ_TRAILER_MIN || tlen > QVZ_TRAILER_MAX) {
        trailer_bad(img, "tlen=%u off cache len data error2\n", tlen);
        return -2;
    }
    // The length must account for every byte from off_cache to the end of the file. With off_cache
    // 1000 and a file of 1024 bytes, two length words leave 16, so tlen has to be 16, which is two
    // offsets.
    if (static_cast<int64_t>(tlen) != size - oc - 8 || tlen % 8 != 0) {
        trailer_bad(img, "len=%u tlen=%u off cache len data error3\n", static_cast<unsigned>(size - oc - 8), tlen);
        return -2;
    }
    // Sized only once the index is known to hold that many entries.
    const int64_t cap = qvz_index_capacity(img);
    // Entry 0 is not stored, so an index of cap entries takes at most cap - 1 offsets. With a step
    // of 128 MiB and 300 MiB of data the capacity is 3, and a trailer of 24 bytes is refused.
    if (tlen / 8 >= cap) {
        trailer_bad(img, "last_idx=%d max_idx=%d\n", static_cast<int>(tlen / 8 + 1), static_cast<int>(cap));
        return -2;
    }
    auto *b = static_cast<uint8_t *>(os_malloc(tlen));
    if (!b) {
        qvz_err_code(img->err, -8);
        return -1;
    }
    int64_t n = read_exact(img->file, b, tlen, oc + 4);
    if (n != tlen) {
        if (n < 0) qvz_err_errno(img->err, errno);
        else trailer_bad(img, "trailer at %lld cut short\n", (long long)oc);
        os_free(b);
        return n < 0 ? -1 : -2;
    }
    // The blocks end where the trailer starts, so off_cache is the upper limit for an offset.
    if (!off_cache_entries_ok(b, tlen, img->endian, static_cast<uint64_t>(oc))) {
        trailer_bad(img, "the trailer at %lld holds an offset outside the blocks or out of order\n", (long long)oc);
        os_free(b);
        return -2;
    }
    *buf = b;
    *len = tlen;
    return 0;
}

// The index copies the offsets out of buf, so the buffer is freed here whatever the result.
int qvz_off_cache_file(qvz_image *img)
{
    uint8_t *buf = nullptr;
    int64_t len = 0;
    int rc = qvz_trailer_read(img, &buf, &len);
    if (rc == 0) rc = off_cache_set_buf(&img->index, OFF_CACHE_LOAD, img->endian, buf, len,
                                        static_cast<uint64_t>(img->head.off_cache));
    os_free(buf);
    return rc;
}

// A bad trailer fails the call, while a missing or bad side file does not: the index then knows
// only the first block and lookups answer zero.
int qvz_off_cache_enable(qvz_image *img)
{
    if (img->index_on) return 0;
    qvz_head &h = img->head;
    if (h.off_blksize == 0) h.off_blksize = QVZ_OFF_BLKSIZE;
    if (off_cache_init(&img->index, h.file_len, h.off_blksize, h.block_len) != 0) {
        qvz_err_code(img->err, -8);
        return -1;
    }
    // An interval shorter than a block gives no index: reads walk.
    if (img->index.capacity == 0) return 0;
    // Set before loading, so a later call returns 0 at once and does not try a failed load again.
    img->index_on = 1;
    if (h.off_cache != 0) {
        int rc = qvz_off_cache_file(img);
        if (rc < 0) qvz_log(LOG2_DBG, "qvz_off_cache_init_form_file failed\n");
        return rc;
    }
    qvz_log(LOG2_DBG, "load woff_name %s\n", img->off_path);
    uint8_t *buf = nullptr;
    int64_t len = 0;
    const int64_t room = (static_cast<int64_t>(img->index.capacity) - 1) * 8;
    // An image without a trailer has blocks up to its end, so here the file size is the limit for
    // offsets.
    if (write_cache_info_get(img->off_path, h.guid, &buf, &len, room) == 0 && len > 0) {
        int rc = off_cache_set_buf(&img->index, OFF_CACHE_LOAD, img->endian, buf, len,
                                   static_cast<uint64_t>(img->file_size));
        qvz_log(LOG2_DBG, "off_cache_set_buf woff_wlen=%u ret=%d\n", static_cast<unsigned>(len), rc);
    }
    os_free(buf);
    return 0;
}

// A trailer that begins at p and ends the file (the finish wrote it but
// not yet the header's pointer to it).
static bool trailer_at(qvz_image *img, int64_t p)
{
    uint32_t w1 = 0, w2 = 0;
    // The smallest trailer takes 16 bytes: two length words around one offset.
    if (p + 16 > img->file_size) return false;
    if (qvz_read_word(img, p, &w1) != 1 || qvz_read_word(img, img->file_size - 4, &w2) != 1) return false;
    uint32_t tlen = w1 & ~QVZ_TRAILER_BIT;
    return w1 == w2 && (w1 & QVZ_TRAILER_BIT) && tlen >= QVZ_TRAILER_MIN && tlen <= QVZ_TRAILER_MAX &&
           static_cast<int64_t>(tlen) == img->file_size - p - 8;
}

// Proves that file_len and the file agree before anything is appended, reading only length words
// and no packed data. When a trailer is present, it also sets up the cut that the first new block
// makes.
int qvz_check_tail(qvz_image *img)
{
    qvz_head &h = img->head;
    const uint64_t step = qvz_step(h.off_blksize, h.block_len);
    const int64_t cap = qvz_index_capacity(img);
    uint8_t *entries = nullptr;
    int64_t len = 0;
    if (h.off_cache != 0 && cap > 0) {
        if (qvz_trailer_read(img, &entries, &len) != 0) {
            qvz_err(img, -147, "the index trailer at off_cache=%lld is damaged: %s", (long long)h.off_cache,
                    pl_err_msg(img->err));
            return -1;
        }
    } else if (h.off_cache == 0 && cap > 0) {
        // The side file only shortens the walk. If it cannot be used, its entries are dropped and
        // the walk starts at the first block, offset 64.
        if (write_cache_info_get(img->off_path, h.guid, &entries, &len, (cap - 1) * 8) != 0 ||
            !off_cache_entries_ok(entries, len, img->endian, static_cast<uint64_t>(img->file_size))) {
            os_free(entries);
            entries = nullptr;
            len = 0;
        }
    }
    // From the last index point within file_len, the blocks file_len
    // counts must end where the file, or its trailer, begins.
    int64_t u = 0, f = QVZ_HEAD_SIZE;
    // Stored offset j - 1 belongs to index point j, as entry 0 is implied. With a step of 128 MiB,
    // 300 MiB of data and two offsets, j = 2 starts the walk at 256 MiB, leaving 44 MiB of blocks
    // to step over.
    for (int64_t j = len / 8; j >= 1; j--) {
        if (static_cast<uint64_t>(j) * step <= static_cast<uint64_t>(h.file_len)) {
            u = static_cast<int64_t>(j * step);
            f = static_cast<int64_t>(qvz_get64(entries + (j - 1) * 8, img->endian));
            break;
        }
    }
    const int64_t end_wanted = h.off_cache != 0 ? h.off_cache : img->file_size;
    bool ok = true;
    for (; u < h.file_len; u += h.block_len) {
        uint32_t w = 0;
        int r = qvz_read_word(img, f, &w);
        if (r < 0) {
            qvz_err_errno(img->err, errno);
            os_free(entries);
            return -1;
        }
        uint32_t zlen = w & ~QVZ_TRAILER_BIT;
        // The top bit marks a trailer's length word, so a block's word must not have it. Packed
        // data may be at most twice block_len, the room pack_buf gives it.
        if (r != 1 || (w & QVZ_TRAILER_BIT) || zlen > 2 * static_cast<uint64_t>(h.block_len)) {
            ok = false;
            break;
        }
        // Adds both length words and the padding: zlen 5 occupies 4 + 5 + 3 + 4 = 16 bytes.
        f += qvz_block_size(zlen);
        if (f > end_wanted) {
            ok = false;
            break;
        }
    }
    if (ok && f != end_wanted) {
        // trailer_at looks only at the length words and the size. The offsets are checked by
        // qvz_trailer_read below, and if they fail, the file is still to be cut at f, just without
        // entries to carry over.
        if (h.off_cache == 0 && trailer_at(img, f)) {
            // A finish that did not reach the header: the trailer stands.
            h.off_cache = f;
            os_free(entries);
            entries = nullptr;
            len = 0;
            if (qvz_trailer_read(img, &entries, &len) != 0) {
                entries = nullptr;
                len = 0;
            }
        } else {
            ok = false;
        }
    }
    if (!ok) {
        qvz_log(LOG2_ERR, "file_len=%lld: its blocks end at %lld, the file at %lld\n", (long long)h.file_len,
                (long long)f, (long long)end_wanted);
        qvz_err(img, -147, "file_len=%lld: the blocks it counts end at %lld, the file (or its trailer) at %lld",
                (long long)h.file_len, (long long)f, (long long)end_wanted);
        os_free(entries);
        return -1;
    }
    if (h.off_cache != 0) {
        // The file is not touched yet. The entries now belong to the image, and new blocks will go
        // where the trailer begins.
        img->cut_pending = 1;
        img->trailer = entries;
        img->trailer_len = len;
        img->tail = h.off_cache;
    } else {
        os_free(entries);
    }
    return 0;
}

// Draining comes first because tail and the side file are final only once the blocks written
// behind are in the file. After a trailer is written cut_pending is set, so calling this again
// without new blocks changes nothing.
int qvz_woff_cache_write_to_file(qvz_image *img)
{
    chk_assert_ret(img, -1);
    qvz_log(LOG2_VERB, "==>\n");
    if (qvz_drain(img) != 0) return -1;
    // Nothing was appended by this open: a new image stays empty, a
    // finished one keeps its trailer.
    if (img->cut_pending) return 0;
    write_cache_info_close(&img->side);
    img->side_open = 0;
    int rc = 0;
    if (!img->head_pending) {
        uint8_t *buf = nullptr;
        int64_t len = 0;
        const int64_t cap = qvz_index_capacity(img);
        // A capacity of 1 means the data is shorter than one index interval, so there is no offset
        // to store and the image gets no trailer.
        if (cap > 1 && write_cache_info_get(img->off_path, img->head.guid, &buf, &len, (cap - 1) * 8) == 0 &&
            len > 0) {
            if (!off_cache_entries_ok(buf, len, img->endian, static_cast<uint64_t>(img->tail))) {
                qvz_log(LOG2_WARN, "[%s] holds offsets the image does not have: no trailer\n", img->off_path);
            } else {
                // Stays -1 until both the trailer and the header field are written.
                rc = -1;
                const int64_t pos = img->tail;
                auto *t = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(len + 8)));
                if (!t) {
                    qvz_err_code(img->err, -8);
                } else {
                    const uint32_t word = QVZ_TRAILER_BIT | static_cast<uint32_t>(len);
                    qvz_put32(t, word, img->endian);
                    memcpy(t + 4, buf, static_cast<size_t>(len));
                    qvz_put32(t + 4 + len, word, img->endian);
                    uint8_t oc[8];
                    qvz_put64(oc, static_cast<uint64_t>(pos), img->endian);
                    // The trailer goes in before the header's off_cache field at byte 40 points to
                    // it. If the finish stops between the two writes, qvz_check_tail can still
                    // recognise the trailer by its position.
                    if (os_file_pwrit(img->file, t, len + 8, pos) != len + 8 ||
                        os_file_pwrit(img->file, oc, 8, 40) != 8) {
                        qvz_err_errno(img->err, errno ? errno : EIO);
                        // Cuts the file back to the end of the last block, so no partial trailer
                        // follows the data.
                        os_file_ftruncate(img->file, pos);
                    } else {
                        rc = 0;
                        // Blocks appended after this cut the trailer first.
                        img->head.off_cache = pos;
                        img->cut_pending = 1;
                        img->trailer = buf;
                        img->trailer_len = len;
                        // The image owns the entries now, and clearing buf keeps the os_free below
                        // from releasing them.
                        buf = nullptr;
                    }
                    os_free(t);
                }
            }
        }
        os_free(buf);
    }
    // Having no side file is normal here. Any other failure to remove it is only logged and leaves
    // the result as it is.
    if (os_remove(img->off_path) != 0 && errno != ENOENT)
        qvz_log(LOG2_WARN | LOG2_ERRNO, "remove [%s] error: ", img->off_path);
    return rc;
}
