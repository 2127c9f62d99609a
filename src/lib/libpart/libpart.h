// Partition tables: the volumes of a block device. Five table kinds are
// tried in a fixed order: the SGI disk volume header (DVH), the Amiga
// rigid disk block, the Apple partition map, and the DOS master boot
// record (MBR) with its chain of extended boot records, which hands a disk
// with a protective entry to the GUID partition table (GPT) reader. A
// device without a table is one volume over the whole device.
//
// The block layer reaches this module through its volume hook
// (g_bd_hooks.get_vol = libpart_get_vol, set at start-up): the device
// query item vol_idx picks a volume and the device then shows only its
// bytes.
//
// Bounds: everything read from a device is checked before it is used. A
// table that is out of range (a GPT entry size, array or LBA that does not
// fit, an Amiga cylinder range or offset that overflows) fails the probe
// like a read failure, never silently giving the whole device; links are
// followed at most 128 times (extended boot records, Amiga partition
// blocks), and a link back to a record already read stops the walk.
#pragma once

#include <cstdint>

#include "block.h"

enum libpart_kind : int32_t {
    LIBPART_VOLUME = 0,  // no table: the whole device
    LIBPART_MBR = 1,
    LIBPART_GPT = 2,
    LIBPART_APPLE = 3,
    LIBPART_AMIGA = 4,
    LIBPART_DVH = 5,
};

#define LIBPART_NAME_SIZE 256
#define LIBPART_INFO_SIZE 128
// Links followed at most, and tables read at most in one chain.
#define LIBPART_MAX_TABLES 128

// One volume, in sectors of the device's sector size.
struct libpart_entry {
    uint64_t start;
    uint64_t length;
    char name[LIBPART_NAME_SIZE];
};

// The result of a probe; libpart_free_vols frees its volumes.
struct libpart_table {
    libpart_entry *vols;
    int32_t count;
    int64_t size;        // device size in bytes
    int32_t sector;      // device sector size
    int32_t kind;
    const char *kind_name;
    char info[LIBPART_INFO_SIZE];  // the device's information text
};

// Probes the device url (opened read-only with image probing). 0; -1 when
// the device cannot be opened or sized; -2 when a read failed or a table
// is out of range. err says why.
int libpart_get(const char *url, libpart_table *table, pl_err *err);
// As libpart_get, opening the device read-only with the image probing
// bit of flags (so the volumes are those of the device the caller opens).
int libpart_get_flags(const char *url, uint32_t flags, libpart_table *table, pl_err *err);
void libpart_free_vols(libpart_table *table);
// Byte start and length of volume idx (1-based) of the device url: 0, or
// -1 with err filled ("vol_idx=%d valid values: 1-%d" for an index out of
// range). The block layer's volume hook.
int libpart_get_vol(const char *url, uint32_t flags, int idx, int64_t *start, int64_t *len, pl_err *err);
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"; "UNKOWN" otherwise.
const char *libpart_kind_name(int32_t kind);
// The name of a DOS partition type byte; "unknown type or empty" for a
// byte without a name.
const char *dos_type_name(uint8_t type);
