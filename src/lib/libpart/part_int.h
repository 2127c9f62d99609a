// Declarations shared by the table readers: the probe context, bounded
// device reads, the volume list and big-endian fields.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "libpart.h"

#define PART_TAG "part"
#define part_log(level, ...) LOG2_AT((level), PART_TAG, __VA_ARGS__)

// Reader answers.
#define PART_NONE (-1)   // not this kind, or stopped
#define PART_FAIL (-2)   // a read failed or a table is out of range: the probe fails

struct part_ctx {
    bd_dev *dev;
    int64_t size;          // device size in bytes
    uint32_t sector;       // device sector size
    int sector_shift;      // its log2
    uint8_t *buf;          // one sector
    libpart_entry *vols;
    int32_t count;
    int32_t cap;
    int32_t kind;
    int64_t last_ebr;      // the last extended boot record visited, -1 none
    int tables;            // partition tables read in the chain
    pl_err err;            // why a reader answered PART_FAIL
};

// [off, off + len) of the device into buf through the one-sector bounce
// read: 0; 1 when the range does not lie inside the device (nothing is
// read); PART_FAIL when the read fails (c->err holds the device's error).
int part_read(part_ctx *c, int64_t off, void *buf, int64_t len);
// Appends a volume (name may be NULL); 0, or PART_FAIL when out of memory.
int part_add(part_ctx *c, uint64_t start, uint64_t length, const char *name);
// Logs the message at level dbg, sets it as c->err (-2) and answers PART_FAIL.
int part_bad(part_ctx *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int dvh_get_parts(part_ctx *c);
int amiga_get_parts(part_ctx *c);
int apple_get_parts(part_ctx *c);
int dos_get_parts(part_ctx *c);
int get_extended_parts(part_ctx *c, uint64_t first, uint64_t relative);
int gpt_get_parts(part_ctx *c);

inline uint16_t part_be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t part_be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

inline uint32_t part_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t part_le64(const uint8_t *p)
{
    return static_cast<uint64_t>(part_le32(p)) | static_cast<uint64_t>(part_le32(p + 4)) << 32;
}
