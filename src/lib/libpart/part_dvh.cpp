// The SGI disk volume header: 16 partition entries in sector 0, guarded by
// a magic number and a zero checksum over the header's 128 words.
#include "part_int.h"

namespace {

constexpr uint32_t DVH_MAGIC = 0x0BE5A941;
constexpr int DVH_PARTS = 312;
constexpr int DVH_PART_SIZE = 12;
constexpr int DVH_VOLUME_ENTRY = 10;  // the whole volume, no volume of its own

}  // namespace

int dvh_get_parts(part_ctx *c)
{
    uint8_t b[512];
    int rc = part_read(c, 0, b, sizeof(b));
    if (rc != 0) return rc == 1 ? PART_NONE : rc;
    if (part_be32(b) != DVH_MAGIC) return PART_NONE;
    uint32_t sum = 0;
    for (int i = 0; i < 128; i++) sum += part_be32(b + 4 * i);
    if (sum != 0) return PART_NONE;
    for (int i = 0; i < 16; i++) {
        const uint8_t *p = b + DVH_PARTS + i * DVH_PART_SIZE;
        uint32_t blocks = part_be32(p), first = part_be32(p + 4);
        if (blocks == 0 || i == DVH_VOLUME_ENTRY) continue;
        if (part_add(c, first, blocks, nullptr) != 0) return PART_FAIL;
    }
    return 0;
}
