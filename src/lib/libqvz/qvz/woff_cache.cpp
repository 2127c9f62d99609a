// The side file of an image being written: its GUID, then one 64-bit
// file offset (in the image's byte order) per index interval reached,
// appended as the blocks are. It turns into the image's trailer when the
// copy is complete; until then a reader takes its index from it.
#include <climits>

#include "qvz_int.h"

// Reads exactly len bytes or returns false. The end of the file and a read error look the same to
// the caller.
static bool read_at(os_file *f, void *buf, int64_t len, int64_t off)
{
    int64_t got = 0;
    while (got < len) {
        int64_t n = os_file_pread(f, static_cast<uint8_t *>(buf) + got, len - got, off + got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

// Does nothing when no file is open, so it can be called repeatedly. A null file is the closed
// state that write_cache_info_set tests for.
void write_cache_info_close(write_cache_info *w)
{
    if (!w || !w->file) return;
    os_file_close(w->file);
    w->file = nullptr;
}

// Continues an existing side file if its GUID matches, or starts a new one. w->file must be null
// or an open file on entry, because it is closed first; after a failure it is null.
int write_cache_info_init(write_cache_info *w, const char *path, const uint8_t guid[QVZ_GUID_SIZE], int endian,
                          uint64_t off_blksize, uint64_t block_len, bool reset)
{
    chk_assert_ret(w && path && guid, -1);
    write_cache_info_close(w);
    os_file *f = reset ? nullptr : os_file_open(path, OS_FILE_RDWR);
    // Reached on reset or when the file cannot be opened. A file that opens but holds another GUID
    // is refused below, not overwritten.
    if (!f) f = os_file_open(path, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    if (!f) {
        qvz_log(LOG2_ERR | LOG2_ERRNO, "os_file_open [%s] error: ", path);
        return -1;
    }
    int64_t size = os_file_size(f);
    bool ok = true;
    if (size < 0) {
        qvz_log(LOG2_ERR | LOG2_ERRNO, "os_file_size error: ");
        ok = false;
    } else if (size == 0) {
        if (os_file_pwrit(f, guid, QVZ_GUID_SIZE, 0) != QVZ_GUID_SIZE) {
            qvz_log(LOG2_ERR | LOG2_ERRNO, "os_file_pwrite error: ");
            ok = false;
        }
        // The GUID alone now counts as the size, which makes last_idx 0 below.
        size = QVZ_GUID_SIZE;
    } else if (size < QVZ_GUID_SIZE || size % 8 != 0 || size / 8 - 2 > INT32_MAX) {
        qvz_log(LOG2_ERR, "cache_file len=%lld error\n", (long long)size);
        ok = false;
    } else {
        uint8_t g[QVZ_GUID_SIZE];
        if (!read_at(f, g, sizeof(g), 0)) {
            qvz_log(LOG2_ERR | LOG2_ERRNO, "os_file_pread error: ");
            ok = false;
        } else if (memcmp(g, guid, QVZ_GUID_SIZE) != 0) {
            qvz_log(LOG2_ERR, "guid unequal error\n");
            ok = false;
        }
    }
    if (!ok) {
        os_file_close(f);
        return -1;
    }
    w->file = f;
    // Rounded down to whole blocks, as entries can only point at block starts: 1000000 with
    // 65536-byte blocks gives 983040. An interval shorter than a block gives 0, which turns
    // recording off.
    w->step = block_len == 0 ? 0 : off_blksize - off_blksize % block_len;
    // The number of entries present, the GUID taking the first two 8-byte units: a size of 40
    // gives 3.
    w->last_idx = static_cast<int32_t>(size / 8 - 2);
    w->endian = endian;
    qvz_log(LOG2_VERB, "ctx->last_idx=%d\n", w->last_idx);
    return 0;
}

// Called with block starts in rising order; offsets other than the next interval's are ignored
// with 0. Only a missing file gives -1.
int write_cache_info_set(write_cache_info *w, uint64_t uoff, uint64_t foff)
{
    if (!w || !w->file) return -1;
    // Interval 0 is the first block, which needs no entry.
    if (w->step == 0 || uoff != (static_cast<uint64_t>(w->last_idx) + 1) * w->step) return 0;
    uint8_t b[8];
    qvz_put64(b, foff, w->endian);
    // If the write fails, last_idx stays, so later intervals no longer match and the file keeps an
    // unbroken run of entries from the first.
    if (os_file_pwrit(w->file, b, 8, QVZ_GUID_SIZE + 8 * static_cast<int64_t>(w->last_idx)) != 8) {
        qvz_log(LOG2_ERR | LOG2_ERRNO, "error: ");
        return 0;
    }
    w->last_idx++;
    return 0;
}

// On 0 the caller owns *buf, which is null with *len 0 when the file holds just the GUID. The
// entries are handed over as stored, still in the image's byte order.
int write_cache_info_get(const char *path, const uint8_t guid[QVZ_GUID_SIZE], uint8_t **buf, int64_t *len,
                         int64_t max_len)
{
    chk_assert_ret(path && guid && buf && len, -1);
    *buf = nullptr;
    *len = 0;
    os_file *f = os_file_open(path, OS_FILE_RDONLY);
    if (!f) {
        qvz_log(LOG2_DBG | LOG2_ERRNO, "name=%s error: ", path);
        return -1;
    }
    // Stays -1 unless a branch below proves the file usable, so each refusal only has to fall
    // through to the close.
    int rc = -1;
    int64_t size = os_file_size(f);
    uint8_t g[QVZ_GUID_SIZE];
    if (size < 0) {
        qvz_log(LOG2_ERR | LOG2_ERRNO, "os_file_size error: ");
    } else if (size == QVZ_GUID_SIZE) {
        qvz_log(LOG2_DBG, "no off_cache data\n");
        rc = 0;
    } else if (size < QVZ_GUID_SIZE || size % 8 != 0) {
        qvz_log(LOG2_ERR, "cache_file len=%lld error\n", (long long)size);
    } else if (!read_at(f, g, sizeof(g), 0)) {
        qvz_log(LOG2_ERR | LOG2_ERRNO, "os_file_pread error: ");
    } else if (memcmp(g, guid, QVZ_GUID_SIZE) != 0) {
        // Another image's side file: no index from it.
    } else if (size - QVZ_GUID_SIZE > max_len) {
        // More entries than the image's data can have: not read at all.
        qvz_log(LOG2_DBG, "cache_file len=%lld: more than %lld bytes of entries\n", (long long)size,
                (long long)max_len);
    } else {
        // Above 0 here, since a file of just the GUID was dealt with earlier.
        int64_t n = size - QVZ_GUID_SIZE;
        auto *b = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(n)));
        if (b && read_at(f, b, n, QVZ_GUID_SIZE)) {
            *buf = b;
            *len = n;
            rc = 0;
        } else {
            os_free(b);
            qvz_log(LOG2_ERR | LOG2_ERRNO, "os_file_pread error: ");
        }
    }
    os_file_close(f);
    return rc;
}
