// The Apple partition map: a driver descriptor ("ER") in block 0, then map
// entries ("PM") of 512 bytes in the blocks after it.
#include <cstring>

#include "part_int.h"

namespace {

constexpr uint16_t APPLE_DDM_MAGIC = 0x4552;
constexpr uint16_t APPLE_PM_MAGIC = 0x504D;

}  // namespace

int apple_get_parts(part_ctx *c)
{
    uint8_t b[512];
    int rc = part_read(c, 0, b, 4);
    if (rc != 0) return rc == 1 ? PART_NONE : rc;
    if (part_be16(b) != APPLE_DDM_MAGIC) {
        part_log(LOG2_DBG, "bad magic (found 0x%x; wanted 0x%x)\n", part_be16(b), APPLE_DDM_MAGIC);
        return PART_NONE;
    }
    const uint64_t bs = part_be16(b + 2);
    part_log(LOG2_DBG, "size(grub_apple_part)=%d\n", 512);
    // The entry count comes from the device: the map also ends at the
    // device's end, whatever the count says.
    uint64_t count = 0;
    for (uint64_t k = 1; count == 0 || k <= count; k++) {
        rc = part_read(c, static_cast<int64_t>(k * bs), b, sizeof(b));
        if (rc == PART_FAIL) return rc;
        if (rc == 1) break;
        if (part_be16(b) != APPLE_PM_MAGIC) {
            part_log(LOG2_DBG, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)k, part_be16(b),
                     APPLE_PM_MAGIC);
            break;
        }
        if (count == 0) count = part_be32(b + 4);
        char name[33];
        memcpy(name, b + 16, 32);
        name[32] = '\0';
        uint64_t start = part_be32(b + 8) * bs / c->sector, len = part_be32(b + 12) * bs / c->sector;
        if (part_add(c, start, len, name) != 0) return PART_FAIL;
    }
    return PART_NONE;
}
