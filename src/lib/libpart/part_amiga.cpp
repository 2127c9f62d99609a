// The Amiga rigid disk block (in one of the first 16 blocks) and the
// linked list of partition blocks it points to.
#include <cstring>

#include "part_int.h"

namespace {

constexpr uint32_t AMIGA_END = 0xFFFFFFFF;
constexpr int AMIGA_RDB_BLOCKS = 15;  // blocks 0 to 14 may hold it

// The sum of the block's first N big-endian words (N its word count, at
// most 128) is 0.
bool sum_ok(const uint8_t *b)
{
    uint32_t n = part_be32(b + 4);
    if (n >= 128) n = 128;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += part_be32(b + 4 * i);
    return sum == 0;
}

bool is_block(const uint8_t *b, const char *id)
{
    return memcmp(b, id, 4) == 0 && sum_ok(b);
}

// One partition block into a volume: PART_FAIL for a cylinder range or
// offset that does not fit.
int add_part(part_ctx *c, uint32_t blk, const uint8_t *b)
{
    uint64_t surfaces = part_be32(b + 140), per_track = part_be32(b + 148);
    uint32_t lo = part_be32(b + 164), hi = part_be32(b + 168);
    if (hi < lo) return part_bad(c, "amiga partition block %u: high cylinder %u below low cylinder %u", blk, hi, lo);
    uint64_t per_cyl = surfaces * per_track, start, len;
    const uint64_t lim = static_cast<uint64_t>(INT64_MAX) >> c->sector_shift;
    if (__builtin_mul_overflow(per_cyl, lo, &start) || __builtin_mul_overflow(per_cyl, uint64_t{hi} - lo + 1, &len) ||
        start > lim || len > lim - start)
        return part_bad(c, "amiga partition block %u: cylinders %u-%u of %llu blocks lie past 2^63 bytes", blk, lo, hi,
                        (unsigned long long)per_cyl);
    return part_add(c, start, len, nullptr);
}

}  // namespace

int amiga_get_parts(part_ctx *c)
{
    part_log(LOG2_DBG, "sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
    uint8_t b[512];
    bool found = false;
    for (int blk = 0; blk < AMIGA_RDB_BLOCKS && !found; blk++) {
        int rc = part_read(c, static_cast<int64_t>(blk) << c->sector_shift, b, sizeof(b));
        if (rc == PART_FAIL) return rc;
        if (rc == 1) break;
        found = is_block(b, "RDSK");
    }
    if (!found) return PART_NONE;
    uint32_t next = part_be32(b + 28);
    if (next == AMIGA_END) return PART_NONE;
    // The list is links read from the device: bounded, and never walked
    // round a loop.
    uint32_t seen[LIBPART_MAX_TABLES];
    int walked = 0;
    while (next != AMIGA_END) {
        if (walked == LIBPART_MAX_TABLES) {
            part_log(LOG2_WARN, "partition list longer than %d blocks exit\n", LIBPART_MAX_TABLES);
            return PART_NONE;
        }
        for (int i = 0; i < walked; i++) {
            if (seen[i] != next) continue;
            part_log(LOG2_WARN, "partition list returns to block %u exit\n", next);
            return PART_NONE;
        }
        seen[walked++] = next;
        int rc = part_read(c, static_cast<int64_t>(next) << c->sector_shift, b, sizeof(b));
        if (rc == 1)
            return part_bad(c, "amiga partition block %u lies past the device end %lld", next, (long long)c->size);
        if (rc != 0) return rc;
        if (!is_block(b, "PART")) return PART_NONE;
        if (add_part(c, next, b) != 0) return PART_FAIL;
        next = part_be32(b + 16);
    }
    return 0;
}
