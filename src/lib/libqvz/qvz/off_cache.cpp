// The in-memory offset index: the file offset of the block that starts
// each index interval, as far as it is known. Entry 0 is the first block;
// the others come from the trailer, the side file or the blocks a read
// walked past, and the index only ever grows in order.
#include <algorithm>

#include "qvz_int.h"

int off_cache_init(off_cache_index *index, int64_t file_len, uint64_t off_blksize, uint64_t block_len)
{
    chk_assert_ret(index && file_len >= 0, -1);
    *index = off_cache_index{};
    if (off_blksize == 0) off_blksize = QVZ_OFF_BLKSIZE;
    index->step = block_len == 0 ? 0 : block_len * (off_blksize / block_len);
    // An interval shorter than one block: the image is read by walking.
    if (index->step == 0) return 0;
    uint64_t cap = static_cast<uint64_t>(file_len) / index->step + 1;
    if (cap > INT32_MAX) return -1;
    index->entries = static_cast<off_cache_entry *>(os_calloc(cap, sizeof(off_cache_entry)));
    if (!index->entries) return -1;
    index->capacity = static_cast<int32_t>(cap);
    for (uint64_t i = 0; i < cap; i++) index->entries[i].uoff = i * index->step;
    index->count = 1;
    return 0;
}

void off_cache_free(off_cache_index *index)
{
    if (!index) return;
    os_free(index->entries);
    *index = off_cache_index{};
}

void off_cache_record(off_cache_index *index, uint64_t uoff, uint64_t foff)
{
    if (!index->entries || uoff == 0 || index->count >= index->capacity) return;
    off_cache_entry &e = index->entries[index->count];
    if (e.uoff != uoff) return;
    e.foff = foff;
    index->count++;
}

off_cache_entry off_cache_lookup(const off_cache_index *index, uint64_t uoff)
{
    if (!index->entries || uoff == 0 || uoff < index->step) return {0, 0};
    int64_t i = std::min<int64_t>(static_cast<int64_t>(uoff / index->step), index->count);
    i = std::min<int64_t>(i, index->capacity - 1);
    for (; i > 0; i--)
        if (index->entries[i].foff != 0) return index->entries[i];
    return {0, 0};
}

bool off_cache_entries_ok(const uint8_t *buf, int64_t len, int endian, uint64_t limit)
{
    if (len < 0 || len % 8 != 0) return false;
    uint64_t prev = QVZ_HEAD_SIZE;
    for (int64_t at = 0; at < len; at += 8) {
        uint64_t v = qvz_get64(buf + at, endian);
        if (v % 4 != 0 || v <= prev || v >= limit) {
            qvz_log(LOG2_DBG, "entry %lld=%llu error (after %llu, limit %llu)\n", (long long)(at / 8 + 1),
                    (unsigned long long)v, (unsigned long long)prev, (unsigned long long)limit);
            return false;
        }
        prev = v;
    }
    return true;
}

int off_cache_set_buf(off_cache_index *index, int mode, int endian, const uint8_t *buf, int64_t length,
                      uint64_t limit)
{
    chk_assert_ret(index && mode == OFF_CACHE_LOAD && (buf || length == 0), -2);
    if (index->capacity == 0) return 0;
    int64_t n = length / 8;
    if (n >= index->capacity) {
        qvz_log(LOG2_DBG, "last_idx=%d max_idx=%d\n", static_cast<int>(n + 1), index->capacity);
        return -2;
    }
    if (!off_cache_entries_ok(buf, n * 8, endian, limit)) return -2;
    for (int64_t j = 1; j <= n; j++) index->entries[j].foff = qvz_get64(buf + (j - 1) * 8, endian);
    index->count = static_cast<int32_t>(n + 1);
    return 0;
}
