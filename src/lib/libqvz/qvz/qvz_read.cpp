// Reading: locating a block from its uncompressed offset (the cursor for
// sequential reads, else the nearest index point and a walk over the
// length words from there), reading it packed or unpacked, and byte
// ranges through a one-block cache.
//
// A block the header's file_len counts must be there: one missing (the
// file or the blocks end early), cut short, of length 0 or that does not
// unpack to its length is a damaged block (-250), never the end of the
// data; a length word beyond twice the block length is -148.
#include <algorithm>

#include "qvz_int.h"

// Returns 1 with the word decoded in the image's byte order, 0 when the file ends exactly at foff,
// 2 when it ends inside the word, and -1 on a read error, where callers take the cause from errno.
// *word is set only on 1, so a caller must test for 1 and not just for nonzero.
int qvz_read_word(qvz_image *img, int64_t foff, uint32_t *word)
{
    uint8_t b[4];
    int64_t got = 0;
    while (got < 4) {
        int64_t n = os_file_pread(img->file, b + got, 4 - got, foff + got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    if (got == 0) return 0;
    if (got < 4) return 2;
    *word = qvz_get32(b, img->endian);
    return 1;
}

static bool read_only(const qvz_image *img)
{
    return !(img->oflag & OS_FILE_RDWR);
}

// Returns -1 as int64_t so that a reading function can set the code and leave in one statement.
static int64_t damaged(qvz_image *img)
{
    qvz_err_code(img->err, -250);
    return -1;
}

static int64_t baby(qvz_image *img)
{
    qvz_err_code(img->err, -148);
    return -1;
}

// Walks from the nearest known block to the one at offset; the cursor
// then stands on it.
static int64_t walk_to(qvz_image *img, int64_t offset)
{
    // offset must be a multiple of the block length and below file_len, which qvz_preadz_imp has
    // checked. Otherwise u would step past it and the cursor would pair offset with the wrong
    // block.
    const uint64_t bl = img->head.block_len;
    off_cache_entry p = img->index_on ? off_cache_lookup(&img->index, static_cast<uint64_t>(offset))
                                      : off_cache_entry{0, 0};
    // A foff of 0 means no index point was found: no block can start there, as the header comes
    // first. The walk then begins at the first block, right after the header.
    uint64_t u = p.foff ? p.uoff : 0;
    uint64_t f = p.foff ? p.foff : QVZ_HEAD_SIZE;
    if (u > static_cast<uint64_t>(offset)) {
        qvz_log(LOG2_ERR, "op.boff=%llu > offset=%llu error\n", (unsigned long long)u, (unsigned long long)offset);
        return baby(img);
    }
    // Each pass reads one length word and jumps over its block. With 65536-byte blocks, going from
    // an index point at 65536 to offset 196608 takes two passes.
    while (u < static_cast<uint64_t>(offset)) {
        uint32_t w = 0;
        int r = qvz_read_word(img, static_cast<int64_t>(f), &w);
        if (r < 0) {
            qvz_err_errno(img->err, errno);
            return -1;
        }
        if (r != 1 || (w & QVZ_TRAILER_BIT)) {
            qvz_log(LOG2_DBG, "offset=%llu foffset=%llu: the blocks end before it\n", (unsigned long long)u,
                    (unsigned long long)f);
            return damaged(img);
        }
        uint32_t zlen = w & ~QVZ_TRAILER_BIT;
        // Checked before zlen moves f, since a wild length would send the walk to an arbitrary
        // place in the file.
        if (zlen > 2 * bl) {
            qvz_log(LOG2_ERR, "zlen=0x%x data baby error!\n", zlen);
            return baby(img);
        }
        // Only the last block can be shorter than bl, and the walk stops before passing it, so
        // each block passed counts in full.
        u += bl;
        f += static_cast<uint64_t>(qvz_block_size(zlen));
        if (img->index_on) off_cache_record(&img->index, u, f);
    }
    // Set only once the walk has succeeded; a failed one leaves the cursor where it was.
    img->cursor = {static_cast<int64_t>(f), offset};
    return 0;
}

// Returns the uncompressed length of the block at offset and puts its packed length in *zlen_out;
// 0 means the end of the data or a cap of 0, -1 an error. With read false only the length word is
// looked at, and dst may be null.
int64_t qvz_preadz_imp(qvz_image *img, int64_t offset, void *dst, int64_t cap, int64_t *zlen_out, bool read)
{
    chk_assert_ret(img && zlen_out && (!read || dst), -1);
    // Blocks on their way to the file are there before anything is read.
    if (img->wpool && qvz_drain(img) != 0) return -1;
    if (qvz_pack_init(img) != 0) return -1;
    if (cap == 0) return 0;
    if (offset == -1) offset = img->cursor.uoff;
    const int64_t file_len = img->head.file_len;
    // Tested before the alignment, because the cursor after a short last block is not on a block
    // boundary. With file_len 150000 and 65536-byte blocks, the block at 131072 has 18928 bytes
    // and leaves the cursor at 150000, which must give 0 and not an error.
    if (offset >= file_len) {
        qvz_log(LOG2_DBG, "offset=%llu>=f_len return 0\n", (unsigned long long)offset);
        return 0;
    }
    const int64_t bl = img->head.block_len;
    if (offset < 0 || offset % bl != 0) {
        qvz_err(img, -2, "offset=%lld is not a multiple of block_len=%lld", (long long)offset, (long long)bl);
        return -1;
    }
    if (offset == 0) {
        img->cursor = {QVZ_HEAD_SIZE, 0};
    } else if (offset == img->cursor.uoff) {
        // The cursor already knows where this block starts, so no walk is needed; recording it
        // lets sequential reads fill the index as they go.
        if (img->index_on) off_cache_record(&img->index, static_cast<uint64_t>(offset),
                                            static_cast<uint64_t>(img->cursor.foff));
    } else if (walk_to(img, offset) != 0) {
        return -1;
    }

    const int64_t ulen = std::min(bl, file_len - offset);
    const int64_t foff = img->cursor.foff;
    uint32_t w = 0;
    int r;
    // The previous read may have brought this length word along. It counts only if it came from
    // this very file position, as the caller may have jumped elsewhere since.
    if (img->ahead.valid && img->ahead.foff == foff) {
        w = img->ahead.word;
        r = 1;
    } else {
        r = qvz_read_word(img, foff, &w);
    }
    // Dropped whether it was used or not, so that a word from an earlier read cannot outlive this
    // call.
    img->ahead.valid = 0;
    if (r < 0) {
        qvz_err_errno(img->err, errno);
        return -1;
    }
    if (r == 0) {
        qvz_log(LOG2_DBG, "offset=%llu foffset=%llu pread ret=0\n", (unsigned long long)offset,
                (unsigned long long)foff);
        return damaged(img);
    }
    if (r != 1) return damaged(img);
    const int64_t zlen = w & ~QVZ_TRAILER_BIT;
    if (w & QVZ_TRAILER_BIT) {
        if (zlen > 2 * bl)
            qvz_log(LOG2_ERR, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)offset,
                    (unsigned long long)foff, static_cast<unsigned>(zlen));
        else
            qvz_log(LOG2_DBG, "offset=%llu foffset=%llu last_file_off ret=0\n", (unsigned long long)offset,
                    (unsigned long long)foff);
        return damaged(img);
    }
    if (zlen == 0) {
        qvz_log(LOG2_DBG, "zlen==0 bad block\n");
        // The empty block still takes its two length words.
        img->cursor = {foff + qvz_block_size(0), offset + ulen};
        return damaged(img);
    }
    if (zlen > 2 * bl) {
        qvz_log(LOG2_ERR, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)offset,
                (unsigned long long)foff, static_cast<unsigned>(zlen));
        return baby(img);
    }
    // Worked out before the data is read, so that the damaged cases below can also step over the
    // block and a sequential reader can go on after it. An oversized length word gives no such
    // position, so there the cursor stays.
    const qvz_cursor next = {foff + qvz_block_size(zlen), offset + ulen};
    if (read) {
        if (zlen > cap) {
            // Room sized by the file: such a block cannot be there whole.
            if (read_only(img) && foff + 4 + zlen > img->file_size) {
                img->cursor = next;
                return damaged(img);
            }
            // The cursor stays on this block, so the call can be repeated with more room.
            qvz_err(img, -148, "zlen=%lld is longer than the %lld bytes of room", (long long)zlen, (long long)cap);
            return -1;
        }
        // A reader also takes the padding, the second length word and the
        // next block's length word in the same read, when there is room:
        // a sequential read then costs one call per block.
        const int64_t size = qvz_block_size(zlen);
        // size counts from foff but the read starts 4 bytes later, so size bytes end just after
        // the next block's length word.
        const int64_t want = read_only(img) && size <= cap ? size : zlen;
        int64_t got = 0;
        while (got < want) {
            int64_t n = os_file_pread(img->file, static_cast<uint8_t *>(dst) + got, want - got, foff + 4 + got);
            if (n < 0) {
                qvz_err_errno(img->err, errno);
                return -1;
            }
            if (n == 0) break;
            got += n;
        }
        // Measured against zlen and not want: the packed bytes are enough, even if the file ends
        // before the words that follow them.
        if (got < zlen) {
            img->cursor = next;
            return damaged(img);
        }
        if (want == size && got == size) {
            img->ahead = {1, next.foff, qvz_get32(static_cast<uint8_t *>(dst) + size - 4, img->endian)};
        }
    }
    if (ulen == 0)
        qvz_log(LOG2_DBG, "offset=%llu foffset=%llu blen=0!!\n", (unsigned long long)offset, (unsigned long long)foff);
    *zlen_out = zlen;
    img->cursor = next;
    return ulen;
}

int64_t qvz_preadz(qvz_image *img, int64_t offset, void *dst, int64_t cap, int64_t *zlen)
{
    return qvz_preadz_imp(img, offset, dst, cap, zlen, true);
}

// Allocates the one-block buffer on first use and keeps it in the image. qvz_pread_block knows it
// by its address.
static int block_buf(qvz_image *img)
{
    if (img->block_buf) return 0;
    img->block_buf = static_cast<uint8_t *>(os_malloc_align(img->head.block_len, 64));
    if (img->block_buf) return 0;
    qvz_err_code(img->err, -8);
    return -1;
}

// Reads the packed block into the image's pack_buf and unpacks it into dst. cap must hold the
// whole uncompressed block, or the unpacking fails and the block is reported as damaged.
int64_t qvz_pread_block(qvz_image *img, int64_t boff, void *dst, int64_t cap)
{
    chk_assert_ret(img && dst, -1);
    if (qvz_pack_init(img) != 0) return -1;
    // Only a block unpacked into the image's own buffer is remembered; a caller's buffer may
    // change after the return.
    const bool cached = dst == img->block_buf;
    if (cached && img->cache.valid && img->cache.boff == boff) return img->cache.len;
    if (qvz_pack_buf(img) != 0) return -1;
    int64_t zlen = 0;
    int64_t n = qvz_preadz_imp(img, boff, img->pack_buf, img->pack_cap, &zlen, true);
    if (n <= 0) return n < 0 ? -1 : 0;
    // Unpacking overwrites the buffer, so the old entry has to go first; if it fails, no
    // half-written block is taken for a cached one.
    if (cached) img->cache.valid = 0;
    int64_t u = zcomp_unpack(&img->codec, img->pack_buf, zlen, dst, cap);
    if (u != n) {
        qvz_log(LOG2_DBG, "boff=%lld zlen=%lld unpacked to %lld, not %lld\n", (long long)boff, (long long)zlen,
                (long long)u, (long long)n);
        return damaged(img);
    }
    if (cached) img->cache = {1, boff, u};
    return u;
}

// Splits the range into a partial first block, whole blocks unpacked straight into dst, and a
// partial last block. With 65536-byte blocks, offset 100000 and len 200000 give 31072 bytes from
// the first block, two whole blocks, then 37856 bytes from the last.
int64_t qvz_pread(qvz_image *img, int64_t offset, void *dst, int64_t len)
{
    chk_assert_ret(img && (dst || len == 0) && len >= 0, -1);
    if (img->wpool && qvz_drain(img) != 0) return -1;
    if (qvz_pack_init(img) != 0) return -1;
    if (offset == -1) offset = img->position;
    const int64_t file_len = img->head.file_len;
    if (offset < 0) {
        qvz_err_code(img->err, -2);
        return -1;
    }
    if (offset >= file_len) return 0;
    const int64_t n = std::min(len, file_len - offset);
    if (n == 0) return 0;
    const int64_t bl = img->head.block_len;
    auto *out = static_cast<uint8_t *>(dst);

    // One whole block needs no copy. A shorter n qualifies only if the request reaches the end of
    // the data, since n is then the entire last block; otherwise dst would be too small to unpack
    // into.
    if (offset % bl == 0 && (n == bl || (n < bl && len >= file_len - offset))) {
        int64_t r = qvz_pread_block(img, offset, out, n);
        if (r > 0) img->position = offset + r;
        return r;
    }
    int64_t done = 0, at = offset;
    bool ended = false;
    if (at % bl != 0) {
        const int64_t lead = at % bl;
        if (block_buf(img) != 0) return -1;
        int64_t r = qvz_pread_block(img, at - lead, img->block_buf, bl);
        if (r < 0) return -1;
        // Limited to n as well, for a range that ends inside the block it starts in.
        int64_t take = std::clamp<int64_t>(r - lead, 0, n);
        memcpy(out, img->block_buf + lead, static_cast<size_t>(take));
        done = take;
        at += take;
        // A block shorter than bl is the last one, so nothing may be read after it.
        ended = r < bl;
    }
    while (!ended && n - done >= bl) {
        int64_t r = qvz_pread_block(img, at, out + done, bl);
        // An error returns -1 even if earlier blocks were copied, and the position does not move.
        if (r < 0) return -1;
        done += r;
        at += r;
        ended = r < bl;
    }
    if (!ended && done < n) {
        if (block_buf(img) != 0) return -1;
        // Going through block_buf leaves this block cached, so a following read that starts inside
        // it need not unpack it again.
        int64_t r = qvz_pread_block(img, at, img->block_buf, bl);
        if (r < 0) return -1;
        int64_t take = std::min(r, n - done);
        memcpy(out + done, img->block_buf, static_cast<size_t>(take));
        done += take;
    }
    img->position = offset + done;
    return done;
}
