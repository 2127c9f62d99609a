// The byte-value counting loop behind both counter paths.
//
// A plain counts[byte]++ loop stalls whenever neighbouring bytes are equal
// (zero-filled disks, text): each increment waits for the store of the one
// before. Spreading consecutive bytes over four tables breaks that chain;
// the tables are summed into the caller's 64-bit counters at the end.
#include <cstring>

#include "tframe/pl_bcount.h"

namespace {

constexpr int TABLES = 4;
// Each 32-bit cell sees at most a quarter of a piece.
constexpr uint64_t PIECE = 1ULL << 30;

}  // namespace

void file_bcount_count_bytes(uint64_t *counts, const uint8_t *data, uint64_t length)
{
    uint32_t t[TABLES][256];
    const uint8_t *p = data;
    while (length) {
        uint64_t piece = length < PIECE ? length : PIECE;
        memset(t, 0, sizeof t);
        const uint8_t *end = p + (piece & ~(uint64_t)31);
// One 64-bit word: its eight bytes go round the four tables twice.
#define BCOUNT_WORD(x)                                                          \
    t[0][(uint8_t)(x)]++;         t[1][(uint8_t)((x) >> 8)]++;                  \
    t[2][(uint8_t)((x) >> 16)]++; t[3][(uint8_t)((x) >> 24)]++;                 \
    t[0][(uint8_t)((x) >> 32)]++; t[1][(uint8_t)((x) >> 40)]++;                 \
    t[2][(uint8_t)((x) >> 48)]++; t[3][(uint8_t)((x) >> 56)]++;
        for (; p < end; p += 32) {
            uint64_t a, b, c, d;
            memcpy(&a, p, 8);
            memcpy(&b, p + 8, 8);
            memcpy(&c, p + 16, 8);
            memcpy(&d, p + 24, 8);
            BCOUNT_WORD(a)
            BCOUNT_WORD(b)
            BCOUNT_WORD(c)
            BCOUNT_WORD(d)
        }
#undef BCOUNT_WORD
        for (uint64_t r = piece & 31; r; r--) t[r & 3][*p++]++;
        for (int v = 0; v < 256; v++) counts[v] += (uint64_t)t[0][v] + t[1][v] + t[2][v] + t[3][v];
        length -= piece;
    }
}
