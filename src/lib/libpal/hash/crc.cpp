// CRC-8, CRC-16, CRC-32 and the table hash. Their values end up in files,
// packets and thread names, so each follows one fixed parameter set.
#include <array>
#include <cstring>

#include "pal.h"

namespace {

constexpr std::array<uint8_t, 256> make_crc8_table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int k = 0; k < 8; k++) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i << 8;
        for (int k = 0; k < 8; k++) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

// Slicing-by-8: row 0 is the classic byte table, row k advances a byte
// that sits k positions further on, so eight bytes cost eight look-ups and
// no loop-carried shift chain.
using crc32_tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr crc32_tables make_crc32_tables()
{
    crc32_tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? ((c >> 1) ^ 0xEDB88320u) : (c >> 1);
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto crc8_table = make_crc8_table();
constexpr auto crc16_table = make_crc16_table();
constexpr auto crc32_table = make_crc32_tables();

inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint8_t hash_crc8(const void *data, size_t len, uint32_t initial)
{
    chk_assert_ret(data, 0);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t crc = static_cast<uint8_t>(initial);
    for (size_t i = 0; i < len; i++) crc = crc8_table[crc ^ p[i]];
    return crc;
}

uint16_t hash_crc16(const void *data, size_t len, uint16_t initial)
{
    // The register is kept byte-swapped by the callers' convention: swap in,
    // run the plain MSB-first CRC, swap out.
    chk_assert_ret(data || !len, initial);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint16_t crc = __builtin_bswap16(initial);
    for (size_t i = 0; i < len; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16_table[((crc >> 8) ^ p[i]) & 0xFF]);
    return __builtin_bswap16(crc);
}

uint32_t hash_crc32(const void *data, size_t len, uint32_t prev)
{
    chk_assert_ret(data || !len, prev);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t crc = ~prev;
    const auto &t = crc32_table;
    while (len >= 8) {
        uint32_t lo = load_le32(p) ^ crc;
        uint32_t hi = load_le32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

uint32_t hash_murmur2(const void *data, size_t len)
{
    if (!data || !len) return 0;
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t h = 0xbadcafeu ^ static_cast<uint32_t>(len);
    while (len >= 4) {
        uint32_t k = load_le32(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    switch (len) {
    case 3: h ^= uint32_t(p[2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(p[1]) << 8; [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}
