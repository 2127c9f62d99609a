// Read cache of the range hasher: blocks smaller than the cache are served
// from one read of the cache's size, so a small block size does not turn
// into many small reads of the source. Reads never go past the size limit;
// requests of at least the cache's size bypass it, after the cached bytes
// that begin where they do.
#include <algorithm>
#include <cstring>

#include "hash/file_hash_int.h"

file_hash_cache *file_hash_cache_new(uint64_t size, uint64_t limit, void *source, file_hash_read_fn read)
{
    chk_assert_ret(size > 0 && read != NULL, NULL);
    file_hash_cache *c = (file_hash_cache *)os_zalloc(sizeof(file_hash_cache));
    if (!c) return NULL;
    c->buf = (uint8_t *)os_malloc_align(size, FILE_HASH_ALIGN);
    if (!c->buf) {
        os_free(c);
        return NULL;
    }
    c->size = size;
    c->limit = limit;
    c->source = source;
    c->read = read;
    return c;
}

void file_hash_cache_free(file_hash_cache *cache)
{
    if (!cache) return;
    os_free_align(cache->buf);
    os_free(cache);
}

namespace {

// Bytes that may be read at offset: at most want, never past the limit.
uint64_t clamp_to_limit(const file_hash_cache *c, uint64_t want, int64_t offset)
{
    if (c->limit == 0) return want;
    if ((uint64_t)offset >= c->limit) return 0;
    return std::min(want, c->limit - (uint64_t)offset);
}

// One call of the source's reader; a count beyond what was asked is a
// broken reader and counts as a failed read.
int64_t source_read(file_hash_cache *c, void *dst, uint64_t n, int64_t offset)
{
    int64_t r = c->read(c->source, dst, (int64_t)n, offset);
    if (r > (int64_t)n) {
        pl_log(LOG2_ERR, "read ret=%lld > len=%llu\n", (long long)r, (unsigned long long)n);
        return -1;
    }
    return r < 0 ? -1 : r;
}

}  // namespace

int64_t file_hash_cache_read(file_hash_cache *cache, void *dst, uint64_t n, int64_t offset)
{
    chk_assert_ret(cache != NULL && dst != NULL && offset >= 0, -1);
    chk_assert_ret(n <= (uint64_t)INT64_MAX, -1);
    if (n == 0) return 0;
    uint8_t *out = (uint8_t *)dst;
    if (n >= cache->size) {
        // Bytes the cache holds at offset have been taken from the source
        // already; a stream cannot give them again, so they go first (the
        // caller reads on for the rest).
        if (cache->len > 0 && (uint64_t)offset == cache->off + cache->pos && cache->pos < (uint64_t)cache->len) {
            uint64_t m = std::min(n, (uint64_t)cache->len - cache->pos);
            memcpy(out, cache->buf + cache->pos, m);
            cache->pos += m;
            if (cache->pos >= (uint64_t)cache->len) cache->len = 0;
            return (int64_t)m;
        }
        cache->len = 0;
        uint64_t want = clamp_to_limit(cache, n, offset);
        return want ? source_read(cache, out, want, offset) : 0;
    }
    uint64_t done = 0;
    for (int round = 0; round < 2; round++) {
        uint64_t left = n - done;
        int64_t at = offset + (int64_t)done;
        if (cache->len == 0) {
            uint64_t want = clamp_to_limit(cache, cache->size, at);
            int64_t got = 0;
            if (want > 0) {
                got = source_read(cache, cache->buf, want, at);
                if (got < 0) return -1;
            }
            uint64_t m = std::min(left, (uint64_t)got);
            memcpy(out + done, cache->buf, m);
            cache->off = (uint64_t)at;
            cache->pos = m;
            cache->len = (uint64_t)got == left ? 0 : got;
            return (int64_t)(done + m);
        }
        if ((uint64_t)at == cache->off + cache->pos) {
            uint64_t m = std::min(left, (uint64_t)cache->len - cache->pos);
            memcpy(out + done, cache->buf + cache->pos, m);
            cache->pos += m;
            done += m;
            if (cache->pos >= (uint64_t)cache->len) cache->len = 0;
            if (done == n) return (int64_t)n;
            continue;
        }
        cache->len = 0;
    }
    return (int64_t)done;
}
